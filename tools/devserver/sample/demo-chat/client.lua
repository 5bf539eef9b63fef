-- demo-chat: the chat panel of the overlay. 'T' opens it, Return sends the line, Escape closes it.
-- A sent line goes to the server as "demo:say"; lines from the server arrive as "demo:line".
local panel = 0  -- the chat document; 0 without an overlay window

-- The server may raise "demo:line" in this resource.
addEvent("demo:line", true)

local function show_line(author, text)
    if panel == 0 then return false end
    return guiAppendText(panel, "messages", DemoChatLines.line(author, text), "chat-message")
end

-- Runs once every script of the resource has loaded, so the shared helpers exist.
addEventHandler("onClientResourceStart", resourceRoot, function()
    panel = guiLoadDocument("ui/chat.rml")
    if panel ~= 0 then
        guiShow(panel)
        guiRegisterChat(panel, "chat-panel", "chat-input")
        guiAppendText(panel, "messages", "Press T to chat", "system-message")
    end
    outputDebugString("demo-chat started, panel " .. tostring(panel))
    triggerServerEvent("demo:chatReady", resourceRoot, panel ~= 0)
end)

addEventHandler("onClientChatOpen", root, function()
    outputDebugString("chat open")
end)

addEventHandler("onClientChatClose", root, function()
    outputDebugString("chat closed")
end)

addEventHandler("onClientGuiSubmit", root, function(document, element, text)
    if element ~= "chat-input" then return end
    guiSetValue(panel, "chat-input", "")
    show_line("me", text)
    outputDebugString("said " .. text)
    triggerServerEvent("demo:say", resourceRoot, text)
end)

addEventHandler("demo:line", root, function(author, text)
    local shown = show_line(tostring(author), tostring(text))
    outputDebugString("line from " .. tostring(author) .. ": " .. tostring(text) .. " (shown " .. tostring(shown) .. ")")
end)

-- Tells the server once a minute how long this player has been here.
local minutes = 0
setTimer(function()
    minutes = minutes + 1
    triggerServerEvent("demo:present", resourceRoot, minutes)
end, 60000, 0)
