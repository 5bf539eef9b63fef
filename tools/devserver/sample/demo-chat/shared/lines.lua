-- demo-chat: how a chat line reads; shared by the client and the server side.
DemoChatLines = {}

function DemoChatLines.line(author, text)
    return author .. ": " .. text
end
