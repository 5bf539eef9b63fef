-- demo-bridge: says hello to the server when the world is ready and answers the server's
-- greeting, so the demo shows events going both ways through the mod's pipe.
addEvent("demo:serverHello", true)
addEventHandler("demo:serverHello", root, function(text)
    outputDebugString("server says: " .. tostring(text))
    triggerServerEvent("demo:clientThanks", resourceRoot, "thanks")
end)
triggerServerEvent("demo:clientHello", resourceRoot, "hello from " .. getResourceName(getThisResource()))
outputDebugString("demo-bridge started")
