-- demo-welcome: the client side of the demo resource. It only builds the text of the welcome
-- panel from the shared greeting.
local greeting = DemoGreeting or { title = "Vek:MP demo", body = "Welcome" }

local function welcome_text(player_name)
    return greeting.body .. ", " .. (player_name or "traveller") .. "!"
end

DemoWelcome = { title = greeting.title, text = welcome_text }
