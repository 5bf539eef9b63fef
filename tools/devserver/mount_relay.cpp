// The devserver's part of the mount sync resource "vek_mount_native": offer, grant and revoke on
// command, ready and end from the player, and each observation relayed to the other players as
// that player's mount state.

#include <string>

#include "tools/devserver/game_server.hpp"

namespace VekMP::DevServer {

namespace {
// The first name is stamped on each event sent from here, the second goes out as the owner in a
// grant.
constexpr const char* kMountResource = "vek_mount_native";
constexpr const char* kTrialOwner = "vek_mount_devserver";
}  // namespace

// Takes its own copy of the arguments, so a caller may send the same list to several players. A
// message that can't be encoded is dropped without a word to the caller.
void GameServer::send_mount_event(Client& client, const std::string& event, std::vector<Net::EventArgument> arguments) {
    Net::ResourceEventMessage m;
    m.flags = Net::kResourceEventFromServer;
    m.resource = kMountResource;
    m.event = event;
    m.arguments = std::move(arguments);
    std::vector<std::uint8_t> bytes;
    if (!encode_resource_event_message(m, bytes)) return;
    send_to(client, bytes.data(), bytes.size(), true);
    enet_host_flush(host_);
}

// A word other than "mount-revoke" asks for a grant. That takes two rounds for a player who isn't
// ready: the offer goes out and the wish is noted, then on_mount_event calls back here once the
// player reports ready.
std::string GameServer::mount_command(Client& client, const std::vector<std::string>& words) {
    if (client.stage != Stage::welcomed) return "error not welcomed";
    if (words[0] == "mount-revoke") {
        // Grant number 0 stands for no grant, here and in the check below.
        if (client.mount_grant == 0) return "error no grant";
        send_mount_event(client, "vek:mountSync:revoke:v2", {Net::EventArgument(client.mount_grant)});
        events_("mount-revoke player=" + std::to_string(client.id) + " grant=" + std::to_string(client.mount_grant));
        client.mount_grant = 0;
        return "ok";
    }
    if (client.mount_grant != 0) return "error already granted";
    if (!client.mount_ready) {
        client.mount_grant_pending = true;
        send_mount_event(client, "vek:mountSync:offer:v2", {});
        events_("mount-offer player=" + std::to_string(client.id));
        return "ok offered";
    }
    client.mount_grant = next_mount_grant_++;
    send_mount_event(client, "vek:mountSync:grant:v2", {Net::EventArgument(client.mount_grant), Net::EventArgument(std::string(kTrialOwner))});
    events_("mount-grant player=" + std::to_string(client.id) + " grant=" + std::to_string(client.mount_grant));
    return "ok " + std::to_string(client.mount_grant);
}

void GameServer::on_mount_event(Client& client, const Net::ResourceEventMessage& m) {
    const std::string who = " player=" + std::to_string(client.id);
    if (m.event == "vek:mountSync:ready:v2" && m.arguments.empty()) {
        client.mount_ready = true;
        events_("mount-ready" + who);
        if (client.mount_grant_pending) {
            // Cleared before the call, so a repeated ready event doesn't ask for a second grant.
            // As mount_ready is already set, the call can't end in another offer.
            client.mount_grant_pending = false;
            mount_command(client, {"mount-grant"});
        }
        return;
    }
    if (m.event == "vek:mountSync:observe:v2" && m.arguments.size() == 30) {
        // The pointer is null when the argument is no integer; the observation is then still
        // relayed. A line is logged on a change of phase, not for each observation of a steady
        // stream.
        const auto* phase = std::get_if<std::int64_t>(&m.arguments[2]);
        if (phase != nullptr && *phase != client.mount_phase) {
            client.mount_phase = static_cast<int>(*phase);
            events_("mount-observe" + who + " phase=" + std::to_string(*phase));
        }
        // Kept for the end event, which brings no observation of its own and has to repeat the
        // last one to the others.
        client.mount_last = m.arguments;
        std::vector<Net::EventArgument> state = m.arguments;
        // The others get 32 arguments: the 30 observed, the player's id, and true while mounted or
        // false at the end.
        state.emplace_back(static_cast<std::int64_t>(client.id));
        state.emplace_back(true);
        for (auto& [peer, other] : clients_) {
            if (other.id != client.id && other.stage == Stage::welcomed) send_mount_event(other, "vek:mountSync:state:v2", state);
        }
        return;
    }
    if (m.event == "vek:mountSync:end:v2" && m.arguments.size() == 1) {
        events_("mount-end" + who);
        // Without a stored observation the others were told nothing since the last end, so there
        // is nothing to take back.
        if (client.mount_last.size() == 30) {
            std::vector<Net::EventArgument> state = client.mount_last;
            state.emplace_back(static_cast<std::int64_t>(client.id));
            state.emplace_back(false);
            for (auto& [peer, other] : clients_) {
                if (other.id != client.id && other.stage == Stage::welcomed) send_mount_event(other, "vek:mountSync:state:v2", state);
            }
        }
        // mount_ready stays set, so the next grant command succeeds without a new offer. The phase
        // goes back to -1 so that a first phase of 0 counts as a change and is logged.
        client.mount_grant = 0;
        client.mount_last.clear();
        client.mount_phase = -1;
        return;
    }
    events_("mount-event-ignored" + who + " event=" + m.event);
}

}  // namespace VekMP::DevServer
