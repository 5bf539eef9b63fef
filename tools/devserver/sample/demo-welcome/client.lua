-- demo-welcome: the client side of the demo resource. It builds the text of the welcome panel
-- from the shared greeting and shows the panel.
local greeting = DemoGreeting or { title = "Vek:MP demo", body = "Welcome" }

local function welcome_text(player_name)
    return greeting.body .. ", " .. (player_name or "traveller") .. "!"
end

DemoWelcome = { title = greeting.title, text = welcome_text }

-- The welcome panel in the overlay (no panel without an overlay window).
local panel = guiLoadDocument("ui/welcome.rml")
if panel ~= 0 and guiShow(panel) then
    outputDebugString("welcome panel shown")
else
    outputDebugString("welcome panel not shown (no overlay window)")
end
