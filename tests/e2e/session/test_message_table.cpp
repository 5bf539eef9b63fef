// Every message type the server sends, with a valid body, through the real programs: vekmp-devserver
// sends it (control "message"/"send") to player B, a vek-sim-game with the mod library, while player
// A's proxy stands in B's world. Each row names the effect the message must have: a line of B's
// logs, a field of B's diagnostic files, a change in B's world dump, the devserver's or B's
// runtime's output. A row whose effect needs game state this table does not set up names the
// end-to-end test that shows it; its message is only sent, and B must take it without harm.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/packet.hpp"
#include "tests/common/test_message.hpp"
#include "protocol/resource_event.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/e2e/world/world_e2e.hpp"

namespace {

using namespace VekE2E;
using VekMP::MessageType;
using Msg = vektest::TestMessage;
using json = nlohmann::json;

// The ids follow join order: the test waits for Alice's welcome as player 1 before it starts Bob,
// who must then be welcomed as player 2. Many expected log texts below spell out player=1 or
// player=2, so the start order can't be swapped on its own.
constexpr std::uint32_t kA = 1, kB = 2;
constexpr std::uint32_t kApple = 0x55934d78u;  // an item of the game's catalogue
// Names the camp fire that the test writes into level.json as BP_Campfire_1. The WorldPolicy row
// sends the key of this path, so a rename has to be made in both places.
const std::string kFirePath = "/game/maps/simmap.simmap:persistentlevel.bp_campfire_1";

// The copy covers the whole buffer, header bytes included, so the header comes from the struct,
// which the rows fill through make_message. T must be trivially copyable and laid out exactly as
// on the wire, because sizeof(T) becomes the message length. Messages built with put() are written
// by absolute offset instead; their bodies start at byte 7, after the header.
template <class T>
Msg record(const T& message) {
    Msg m(T::kType, sizeof(T));
    std::memcpy(m.bytes.data(), &message, sizeof(T));
    return m;
}

// What the test can see of B, A and the devserver.
struct Seen {
    // The queries below keep no state: each one reads its file or log again. That lets an effect
    // be polled until it turns true, and also be asked beforehand whether it is still false.
    fs::path a, b, runtime_log;
    const DevServer* server = nullptr;

    fs::path runtime_folder() const { return b / "VekMultiplayer" / "runtime"; }
    bool main_has(const std::string& text) const { return count_of(main_log(b), text) > 0; }
    std::size_t main_count(const std::string& text) const { return count_of(main_log(b), text); }
    bool file_has(const std::string& name, const std::string& text) const {
        return read_text(runtime_folder() / name).find(text) != std::string::npos;
    }
    // With exceptions turned off, text that doesn't parse, such as a file caught half written,
    // gives a discarded value. That value is neither object nor array, so the callers' type checks
    // treat it as nothing seen yet and the next poll tries again.
    json file_json(const std::string& name) const { return json::parse(read_text(runtime_folder() / name), nullptr, false); }
    // B's newest world dump (rewritten twice a second).
    json dump() const { return json::parse(read_text(b / "world.json"), nullptr, false); }
    // A's proxy in B's world.
    json proxy() const {
        // Takes the first actor of the plain Character class; B's own pawn has a class of its own
        // and can't match. With one remote player in the world this is A, which is why the row
        // that announces player 7 comes after the last row that looks at the proxy.
        const json actors = dump();
        if (actors.is_array())
            for (const auto& actor : actors)
                if (actor.value("class", "") == "/Script/Engine.Character") return actor;
        // A null value, so that the callers' is_object() test fails both when no proxy exists and
        // when the dump couldn't be parsed.
        return json();
    }
    // The montage of an actor's mesh, "" when none.
    static std::string montage_of(const json& p) {
        // Anything missing on the way to the montage gives an empty string, in which no animation
        // name is found. An effect built on it therefore reads as not yet seen rather than
        // throwing.
        if (!p.is_object() || !p["mesh"].is_object() || !p["mesh"]["montage"].is_object()) return "";
        return p["mesh"]["montage"].value("asset", "");
    }
    std::string proxy_montage() const { return montage_of(proxy()); }
    // The montage B's own pawn plays.
    std::string pawn_montage() const {
        const json actors = dump();
        if (actors.is_array())
            for (const auto& actor : actors)
                if (actor.value("class", "") == "/Script/Vek.ThalozPlayerCharacter") return montage_of(actor);
        return "";
    }
    // The sequence on the upper body of A's proxy's melee overlay while it has weight, "" when none.
    std::string proxy_upper_body() const {
        // The sequence counts only while its alpha is above 0, so a name left in the variable
        // after the overlay has faded out isn't taken for a running animation. An absent alpha is
        // read as 0 and an absent sequence as null, and both give "".
        const json p = proxy();
        if (!p.is_object() || !p["mesh"].is_object() || !p["mesh"]["animInstance"].is_object()) return "";
        const json& vars = p["mesh"]["animInstance"]["variables"];
        if (!vars.is_object() || vars.value("VekMPUpperBodyAlpha", 0.0) <= 0.0 || !vars.value("VekMPUpperBodySequence", json()).is_string())
            return "";
        return vars["VekMPUpperBodySequence"].get<std::string>();
    }
    // The animation asset of A's proxy's single-node instance, "" when none.
    std::string proxy_asset() const {
        // Used for the downed pose, which shows as the CurrentAsset of the animation instance and
        // not as a montage.
        const json p = proxy();
        if (!p.is_object() || !p["mesh"].is_object() || !p["mesh"]["animInstance"].is_object()) return "";
        const json& vars = p["mesh"]["animInstance"]["variables"];
        return vars.is_object() && vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string() ? vars["CurrentAsset"].get<std::string>()
                                                                                                       : "";
    }
    // A number in B's combat diagnostic dump: group ("local", "remote", "lastHit") and member.
    double combat(const std::string& group, const std::string& member) const {
        // Returns -1 when the file, the group or a numeric member isn't there. The rows compare
        // with 77 and 80, so a missing value can't pass for a match; an effect that expects -1
        // could not be told from a missing value.
        const json j = file_json("native-combat-debug.json");
        if (!j.is_object() || !j[group].is_object() || !j[group][member].is_number()) return -1;
        return j[group][member].get<double>();
    }
    double progression(const std::string& member) const {
        // Same convention as combat(): -1 stands for a value that can't be read, and no row
        // expects it.
        const json j = file_json("player-progression-status.json");
        if (!j.is_object() || !j["local"].is_object() || !j["local"][member].is_number()) return -1;
        return j["local"][member].get<double>();
    }
};

struct Row {
    // Lets a row be written with three or four values in braces. A nullptr effect becomes an empty
    // std::function, which tests false, and the test loop then skips both waits for that row.
    Row(std::string n, std::vector<Msg> s, std::function<bool(const Seen&)> e, std::string waits = {})
        : name(std::move(n)), send(std::move(s)), effect(std::move(e)), waits_for(std::move(waits)) {}
    std::string name;
    std::vector<Msg> send;  // to B, in order; none when the server sends it on its own
    // Polled many times, before and after the send, so it has to be free of side effects. Before
    // the send it must be false or become so within 8 seconds, and afterwards it must become true
    // within 30.
    std::function<bool(const Seen&)> effect;
    // The end-to-end test that shows the effect with the game state it needs (the row has no
    // effect of its own): the message is sent and B must take it without harm.
    std::string waits_for;
};

// The text is captured by value because the returned function outlives this call. Logs only grow,
// so the text must contain something particular to its message, such as an id or a sequence; a
// line already there from joining would fail the row.
std::function<bool(const Seen&)> main_line(std::string text) {
    return [text](const Seen& s) { return s.main_has(text); };
}
// The file name is relative to B's runtime folder. The match is on raw text, so for the JSON files
// the spacing and a closing comma count as well: "Applied\": 1," does not match 10.
std::function<bool(const Seen&)> log_line(std::string file, std::string text) {
    return [file, text](const Seen& s) { return s.file_has(file, text); };
}
// For messages B answers: the line appears in the devserver's output after B has applied the
// message and reported back, so the row covers the whole round trip.
std::function<bool(const Seen&)> server_line(std::string text) {
    return [text](const Seen& s) { return s.server->output().find(text) != std::string::npos; };
}
// A valid message of a type that logs only its refusals: the valid one, a second later a refused
// one; the valid one was accepted when the refusal line is there once after both arrived.
std::vector<Msg> valid_then_refused(const Msg& valid, const Msg& refused) { return {valid, refused}; }
// The comparison is with exactly 1, not at least 1. If the valid message were refused too, it
// would leave its own line more than a second earlier and the count would reach 2. The loop's
// pauses between and after the two messages make this count reliable.
std::function<bool(const Seen&)> refused_once(std::string text) {
    return [text](const Seen& s) { return s.main_count(text) == 1; };
}

// An attack by A at its start: byte 35 holds 3 and byte 36 holds phase 3, the same pair the local
// capture test reads from a player's own swing. Callers pass a different action_id per row, so the
// second message isn't a repeat of the first.
Msg action(MessageType type, std::uint32_t action_id) {
    Msg m(type, 92);
    return m.put(7, kA).put(11, action_id).put(35, std::uint8_t{3}).put(36, std::uint8_t{3}).put(37, std::uint8_t{1})
        .put(41, std::uint16_t{0x30}).put(47, std::uint32_t{99});
}

// The attacker and target ids decide which side of the presentation is exercised: with A as target
// the proxy reacts, with B as target the local pawn and its health do. The request number differs
// between the two rows, and health_after is the value B is expected to take over.
Msg hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, float health_after) {
    Msg m(MessageType::HitResult, 78);
    m.put(7, attacker).put(11, target).put(15, request).put(31, std::uint8_t{1}).put(32, 10.0f).put(36, health_after);
    m.put(40, 100.0f).put(44, std::uint16_t{2}).put(46, std::uint8_t{1}).put(47, std::uint8_t{1}).put(50, std::uint32_t{1633});
    return m.put(66, 1.0f).put(74, 48.0f);
}

// State 0 is used for a living player and state 1 for a downed one, together with a matching
// health out of 100.
Msg life(std::uint32_t id, std::uint32_t revision, std::uint8_t state, float health) {
    Msg m(MessageType::LifeState, 47);
    return m.put(7, id).put(11, revision).put(31, health).put(35, 100.0f).put(39, state);
}

// Quantity 0 makes the form that B must refuse. Both forms carry the same item id, but the number
// at offset 15 goes from 1 to 2, so the refused message is not just a repeat of the accepted one.
Msg world_item(std::uint32_t quantity) {
    Msg m(MessageType::WorldItemState, 63);
    m.put(7, std::uint64_t{0xABCDEF}).put(15, std::uint32_t{quantity == 0 ? 2u : 1u}).put(27, kApple).put(31, quantity);
    return m.put(43, 100.0f).put(47, 200.0f).put(51, 50.0f).put(59, std::uint16_t{5});
}

// Kind 0 is the form to be refused, again with the same id and a higher number at offset 15. The
// nameplate messages use this id, 0x5151, as well, and their row follows the monster row.
Msg monster(std::uint16_t kind) {
    Msg m(MessageType::MonsterState, 81);
    m.put(7, std::uint64_t{0x5151}).put(15, std::uint32_t{kind == 0 ? 2u : 1u}).put(27, kind).put(31, std::uint16_t{3});
    return m.put(45, 300.0f).put(77, 50.0f).put(73, 50.0f);
}

// Byte 121 is the final byte of the 122-byte message. With 0 there the message is valid, and with
// 1 it must be refused, though the name is the same in both.
Msg nameplate(std::uint8_t last) {
    Msg m(MessageType::MonsterNameplate, 122);
    m.put(7, std::uint64_t{0x5151}).put(15, std::uint32_t{last == 0 ? 1u : 2u}).text(25, "Wolf");
    return m.put(121, last);
}

// Rows run in this order against one running B, and later ones build on what earlier ones left
// behind: a projectile is spawned before its updates, and player 7 joins before leaving. Ids and
// sequence numbers are chosen per row so that a log line can be tied to one message. When adding a
// row, check that its effect isn't already true because of a row above it.
std::vector<Row> table() {
    using VekMP::Net::ResourceEventMessage;
    std::vector<Row> rows;
    // Sent by the devserver on its own while the players join.
    rows.push_back({"2 Welcome and 58 DeviceIdentityChallenge", {}, main_line("ENet welcome player=2")});
    rows.push_back({"4 PlayerJoined (A)", {}, main_line("remote player joined registry player=1")});
    rows.push_back({"55 VoiceSessionTicket", {}, main_line("voice session started")});

    // The name differs from "Alice", the one A joined with, so the expected line can't stem from
    // the join itself.
    auto name = VekMP::make_message<VekMP::PlayerNamePacket>();
    name.player_id = static_cast<std::int32_t>(kA);
    std::memcpy(name.name, "Alicia", 6);
    rows.push_back({"32 PlayerName", {record(name)}, main_line("remote player name player=1 name=Alicia")});

    auto label = VekMP::make_message<VekMP::PlayerLabelPacket>();
    label.player_id = static_cast<std::int32_t>(kA);
    label.sequence = 1;
    label.flags = VekMP::kLabelHasText;
    std::memcpy(label.text, "Captain", 7);
    rows.push_back({"57 PlayerLabel", {record(label)}, nullptr, "tests/e2e/identity/test_nameplates_e2e (the label on the nameplate)"});

    // The sequence and index are repeated in the expected line; keep the two in step when changing
    // either.
    auto skin = VekMP::make_message<VekMP::SkinPacket>();
    skin.player_id = static_cast<std::int32_t>(kA);
    skin.sequence = 5;
    skin.skin_index = 2;
    skin.kind = 1;
    rows.push_back({"53 Skin", {record(skin)}, log_line("remote-visual-trace.log", "event=skin-packet player=1 sequence=5 skinIndex=2")});
    auto body = VekMP::make_message<VekMP::BodyHeadPacket>();
    body.player_id = static_cast<std::int32_t>(kA);
    body.sequence = 5;
    body.body_index = 3;
    body.head_index = 4;
    body.kind = 5;
    rows.push_back({"54 BodyHead", {record(body)}, log_line("remote-visual-trace.log", "event=bodyhead-packet player=1 sequence=5 bodyIndex=3")});
    Msg customization(MessageType::Customization, 31);
    customization.put(7, kA).put(11, std::uint32_t{3}).put(23, std::uint8_t{1}).put(24, std::uint8_t{200}).put(29, std::uint16_t{1});
    rows.push_back({"64 Customization", {customization},
                    log_line("remote-visual-trace.log", "event=customization-packet player=1 result=accepted revision=3")});

    // Addressed to B about itself. Flags 1 | 4 give 5, and the mute shows as B's voice being
    // reported as not enabled.
    auto peer = VekMP::make_message<VekMP::VoicePeerStatePacket>();
    peer.player_id = static_cast<std::int32_t>(kB);
    peer.flags = 1 | 4;  // allowed, muted
    peer.hearing_range = 1000.0f;
    peer.gain = 1.0f;
    rows.push_back({"56 VoicePeerState (B muted)", {record(peer)}, log_line("voice-debug.json", "\"enabled\": false")});

    // The values travel to B, are applied to its world and are read back in B's report, where
    // minute 600 must return unchanged.
    auto environment = VekMP::make_message<VekMP::WorldEnvironmentPacket>();
    environment.packetRevision = 5;
    environment.serverTimeMs = 5000;
    environment.day = 3;
    environment.minuteOfDay = 600;  // no minute duration: the clock stands, the read-back is exact
    environment.weather = 1;
    rows.push_back({"38 WorldEnvironment", {record(environment)}, server_line("environment-report player=2 revision=5 weather=1 minute=600")});

    // The fire starts lit in the level file, so there is a state to change, and the report must
    // count exactly one applied object.
    Msg policy(MessageType::WorldPolicy, 33);
    policy.put(23, world_object_key(kFirePath)).put(31, std::uint8_t{1}).put(32, std::uint8_t{0x08});  // the fire put out
    rows.push_back({"35 WorldPolicy", {policy}, log_line("world-policy-report.json", "\"worldObjectStatesApplied\": 1,")});

    Msg mechanism(MessageType::MechanismState, 86);
    mechanism.put(7, std::uint64_t{0x77}).put(15, std::uint32_t{1});
    // Applied only to a catalogued door of the session's epoch, which this level does not have.
    rows.push_back({"66 MechanismState", {mechanism}, nullptr, "test_mechanisms_e2e (doors in a level)"});

    // The third to fifth arguments are the target position, and 7 is the command's id. The
    // acknowledgement must name the same id and the x and y that were sent.
    ResourceEventMessage command;
    command.flags = VekMP::Net::kResourceEventFromServer;
    command.resource = "spawner";
    command.event = "vek:playerControl:v1";
    command.arguments = {std::string("set_position"), std::int64_t{7}, 40.0, 60.0, 90.0, 0.0};
    // The encoded length depends on the strings and arguments, so the message is encoded first and
    // its bytes then replace the Msg buffer as a whole. They must therefore form a complete
    // message, header included.
    std::vector<std::uint8_t> bytes;
    VekMP::Net::encode_resource_event_message(command, bytes);
    Msg event(MessageType::ResourceEvent, bytes.size());
    event.bytes = bytes;
    rows.push_back({"18 ResourceEvent (position command)", {event}, server_line("position-ack player=2 command=7 x=40 y=60")});

    // Both marks, the byte count 4321 and the revision text, are expected in the log of the client
    // runtime process, not in B's own logs.
    Msg catalog(MessageType::CatalogMetadata, 344);
    catalog.put(15, std::uint64_t{4321}).text(23, "table-revision");
    rows.push_back({"17 CatalogMetadata", {catalog},
                    [](const Seen& s) { return read_text(s.runtime_log).find("Received catalog metadata revision=table-revision bytes=4321") != std::string::npos; }});

    // The value 6 at offset 26 is 2 | 4, the drawn and valid flags that the local capture test
    // checks. The row comes before the attack rows, so A is already presented with a drawn weapon
    // when the attack arrives.
    Msg equipment(MessageType::EquipmentState, 36);
    equipment.put(7, kA).put(11, std::uint32_t{1000}).put(23, std::uint8_t{1}).put(24, std::uint8_t{1}).put(26, std::uint16_t{6});
    equipment.put(28, std::uint32_t{77}).put(32, 10.0f);
    rows.push_back({"9 EquipmentState", {equipment},
                    log_line("equipment-presentation.log", "stage=remote-equipment-receive player=1 sequence=1000")});
    rows.push_back({"8 Action (an attack on A's proxy)", {action(MessageType::Action, 5)},
                    [](const Seen& s) {
                        // The attack may show in either of two ways: as a montage on the proxy's
                        // mesh, or as a weighted sequence on the upper body overlay. Accepting
                        // just one of them would fail the row whenever the other is used.
                        return s.proxy_montage().find("A_Man_S1H_Un_A_") != std::string::npos ||
                               (s.proxy_upper_body().find("A_Man_S1H_") != std::string::npos &&
                                s.proxy_upper_body().find("_A_") != std::string::npos);
                    }});
    rows.push_back({"10 ActionRelay", {action(MessageType::ActionRelay, 6)}, nullptr,
                    "test_session_messages (the accepted action in B's action trace)"});
    // B strikes A: a directional hit montage on A's proxy.
    rows.push_back({"12 HitResult (A's proxy hit)", {hit(kB, kA, 1, 90.0f)},
                    [](const Seen& s) { return s.proxy_montage().find("_Hit_SupAr_") != std::string::npos; }});
    // A strikes B: B's health from the server and B's own hit reaction.
    rows.push_back({"12 HitResult (B hit)", {hit(kA, kB, 2, 77.0f)}, [](const Seen& s) {
                        // Both must hold in the same poll. The health target stays at 77, the
                        // health_after passed to hit(), while the montage is there only as long as
                        // it plays, so in practice the dump taken during the reaction decides.
                        return s.combat("local", "authoritativeHealthTarget") == 77 &&
                               s.pawn_montage().find("_Hit_SupAr_") != std::string::npos;
                    }});
    // The effect is the same montage text as in the row where B strikes A. The wait for a false
    // effect before sending keeps the earlier reaction from being counted for this message.
    Msg impact(MessageType::RangedImpact, 79);
    impact.put(7, std::uint32_t{900}).put(11, kB).put(15, kA).put(32, std::uint8_t{1}).put(67, 12.0f).put(71, 50.0f).put(75, 100.0f);
    rows.push_back({"46 RangedImpact (A's proxy hit)", {impact},
                    [](const Seen& s) { return s.proxy_montage().find("_Hit_SupAr_") != std::string::npos; }});

    // Phase 10 at offset 40 is the release, which is why the expected line is a release state.
    // Action 3 and shot 4 appear again in the projectile row that follows, which makes the two
    // messages one shot.
    Msg ranged(MessageType::RangedState, 91);
    ranged.put(7, kA).put(11, std::uint32_t{3}).put(15, std::uint32_t{4}).put(39, std::uint8_t{7}).put(40, std::uint8_t{10}).put(41, std::uint8_t{1});
    rows.push_back({"41 RangedState", {ranged}, log_line("ranged-sync.log", "stage=remote-release-state player=1 actionId=3")});
    // Projectile id 500 is shared with the update and clear messages below, so those reach B after
    // it has received the shot they refer to.
    Msg projectile(MessageType::RangedProjectile, 87);
    projectile.put(7, std::uint32_t{500}).put(11, kA).put(15, std::uint32_t{3}).put(19, std::uint32_t{4}).put(31, std::uint8_t{7});
    projectile.put(55, 1000.0f).put(67, -735.0f).put(75, 5.0f);
    rows.push_back({"43 RangedProjectile", {projectile},
                    log_line("ranged-sync.log", "stage=remote-projectile-received player=1 projectileId=500")});
    Msg shot_update(MessageType::RangedShotUpdate, 47);
    shot_update.put(7, std::uint32_t{500}).put(11, std::uint32_t{1}).put(23, 50.0f);
    rows.push_back({"44 RangedShotUpdate", {shot_update}, nullptr, "test_magic_presentation_e2e (arrows in flight)"});
    Msg shot_clear(MessageType::RangedShotClear, 20);
    shot_clear.put(7, std::uint32_t{500});
    rows.push_back({"45 RangedShotClear", {shot_clear}, nullptr, "test_magic_presentation_e2e (arrows in flight)"});
    Msg ranged_sync(MessageType::RangedSync, 95);
    ranged_sync.put(7, kA).put(11, std::uint32_t{41}).put(51, std::uint8_t{7}).put(52, std::uint8_t{2}).put(55, std::uint16_t{0x81});
    rows.push_back({"48 RangedSync", {ranged_sync}, nullptr, "test_local_ranged_magic (the hand edges of a bow)"});

    // Spell 2 runs through this whole group: the loadout readies it, the cast and the projectile
    // name it, and the impact ends it. Changing it means changing the expected lines of all these
    // rows.
    Msg loadout(MessageType::WeaponLoadout, 33);
    loadout.put(7, kA).put(11, std::uint32_t{3}).put(23, std::uint16_t{2}).put(27, std::uint16_t{2}).put(29, VekMP::kCatalogueCheckValue);
    rows.push_back({"19 WeaponLoadout", {loadout}, main_line("magic: remote rune visual attached player=1 spell=2")});
    // Cast id 6 links the three messages that follow from it, though at different offsets: 11
    // here, 15 in the spawn and 19 in the impact.
    Msg cast(MessageType::SpellCastState, 96);
    cast.put(7, kA).put(11, std::uint32_t{6}).put(35, std::uint16_t{2}).put(37, std::uint8_t{2}).put(38, std::uint8_t{1}).put(41, std::uint8_t{1});
    cast.put(48, 40.0f).put(52, 50.0f).put(68, 1.0f);
    rows.push_back({"21 SpellCastState", {cast}, log_line("remote-visual-trace.log", "event=remote-cast-state player=1 cast=6")});
    Msg spawn(MessageType::SpellProjectileSpawn, 65);
    spawn.put(7, std::uint32_t{10}).put(11, kA).put(15, std::uint32_t{6}).put(27, std::uint16_t{2}).put(29, std::uint8_t{1});
    spawn.put(45, 800.0f).put(57, 10.0f).put(61, 5.0f);
    rows.push_back({"23 SpellProjectileSpawn", {spawn}, main_line("magic: projectile spawn received id=10 owner=1 spell=2")});
    Msg spell_snapshot(MessageType::SpellProjectileSnapshot, 47);
    spell_snapshot.put(7, std::uint32_t{10}).put(11, std::uint32_t{1}).put(23, 80.0f).put(35, 800.0f);
    rows.push_back({"24 SpellProjectileSnapshot", {spell_snapshot}, nullptr, "test_magic_presentation_e2e (spell projectiles)"});
    Msg spell_despawn(MessageType::SpellProjectileDespawn, 20);
    spell_despawn.put(7, std::uint32_t{10});
    rows.push_back({"25 SpellProjectileDespawn", {spell_despawn}, nullptr, "test_magic_presentation_e2e (spell projectiles)"});
    // Sent after the despawn of projectile 10, so the row checks that the impact is received, not
    // that a projectile is still flying. No target is set, hence target=0 in the line, and byte 34
    // gives kind=2.
    Msg spell_impact(MessageType::SpellImpact, 73);
    spell_impact.put(7, std::uint32_t{10}).put(11, kA).put(19, std::uint32_t{6}).put(31, std::uint16_t{2}).put(34, std::uint8_t{2});
    spell_impact.put(37, 100.0f);
    rows.push_back({"26 SpellImpact", {spell_impact}, main_line("magic: impact received projectile=10 owner=1 target=0 kind=2")});
    Msg state_sync(MessageType::StateSync, 67);
    state_sync.put(7, kB).put(55, VekMP::kCatalogueCheckValue).put(59, 40.0f).put(63, 50.0f);
    rows.push_back({"27 StateSync (B's mana)", {state_sync}, nullptr, "test_player_authority (mana and progression corrections)"});

    Msg consumable(MessageType::ConsumableResult, 56);
    consumable.put(7, kB).put(11, std::uint32_t{1}).put(23, kApple).put(28, std::uint8_t{1}).put(30, std::uint16_t{1});
    consumable.put(32, 100.0f).put(36, 100.0f).put(40, 50.0f).put(44, 50.0f);
    // The result answers a pending intent, which the local consumable capture makes.
    rows.push_back({"30 ConsumableResult", {consumable}, nullptr, "test_consumables_armor (the server's result of an eaten apple)"});
    // The player id selects the path: with A's id the message is an appearance for the proxy,
    // while the same type with B's id, in the next row, goes to B's own armor authority.
    Msg armor(MessageType::ArmorIntent, 35);
    armor.put(7, kA).put(11, std::uint32_t{10}).put(23, std::uint8_t{3}).put(24, std::uint8_t{1}).put(25, std::uint16_t{1});
    rows.push_back({"33 ArmorIntent (A's armor)", {armor},
                    log_line("remote-visual-trace.log", "event=appearance-packet player=1 result=accepted sequence=10")});
    Msg own_armor(MessageType::ArmorIntent, 35);
    own_armor.put(7, kB).put(11, std::uint32_t{4}).put(23, std::uint8_t{3}).put(24, std::uint8_t{1}).put(25, std::uint16_t{1});
    own_armor.put(27, std::uint32_t{5});
    // B's own armor from the server without an intent of B's: canonical, and the restore begins.
    rows.push_back({"33 ArmorIntent (B's armor)", {own_armor},
                    log_line("armor-authority.log", "armor-authority server-force-or-reject-reset revision=5 canonical=3")});

    // Guild 5 here and guild 3 in the snapshot row differ on purpose in effect: each row needs a
    // value that wasn't there before its message.
    Msg delta(MessageType::ProgressionDelta, 39);
    delta.put(7, kB).put(15, std::uint32_t{50}).put(27, std::uint16_t{5}).put(29, std::uint8_t{2}).put(30, std::uint8_t{2});
    rows.push_back({"15 ProgressionDelta (B's guild)", {delta}, [](const Seen& s) { return s.progression("guildId") == 5; }});
    Msg snapshot(MessageType::ProgressionSnapshot, 521);
    // Bit 20 of the mask at offset 23 marks slot 20 of an array of four-byte values that begins at
    // 31, so 123 goes to 31 + 4 * 20 = 111. The revision 60 lies above the 50 used by the delta.
    snapshot.put(7, kB).put(11, std::uint32_t{60}).put(23, std::uint64_t{1} << 20).put(31 + 4 * 20, 123.0f).put(283, std::uint8_t{3});
    snapshot.put(284, std::uint8_t{2});
    rows.push_back({"16 ProgressionSnapshot (B)", {snapshot},
                    [](const Seen& s) { return s.progression("revision") == 60 && s.progression("guildId") == 3; }});

    Msg scripted(MessageType::ScriptedAnimation, 31);
    scripted.put(7, kA).put(11, std::uint32_t{1}).put(23, std::uint16_t{1}).put(25, std::uint16_t{3}).put(27, std::uint16_t{100});
    scripted.put(29, std::uint16_t{5});
    rows.push_back({"63 ScriptedAnimation", {scripted}, main_line("scripted animation remote state accepted player=1 revision=1 alias=")});
    // The valid item comes first and the one with quantity 0 second. The order matters, because
    // the refusal count is read after both and the refused message has to be the one that leaves
    // the line.
    rows.push_back({"49 WorldItemState", valid_then_refused(world_item(1), world_item(0)),
                    refused_once("authoritative world item state rejected")});
    rows.push_back({"51 MonsterState", valid_then_refused(monster(1), monster(0)), refused_once("authoritative monster state rejected")});
    rows.push_back({"60 MonsterNameplate", valid_then_refused(nameplate(0), nameplate(1)),
                    refused_once("authoritative monster nameplate state rejected")});

    // Reads the same health target as the HitResult row, which left it at 77. The value 80 has to
    // stay different from that one, or the effect would be true before the message is sent.
    rows.push_back({"36 LifeState (B)", {life(kB, 1, 0, 80.0f)},
                    [](const Seen& s) { return s.combat("local", "authoritativeHealthTarget") == 80; }});
    // Placed after the rows that look for attack and hit montages on the proxy, since from here on
    // A is shown as downed.
    rows.push_back({"36 LifeState (A downed)", {life(kA, 1, 1, 0.0f)},
                    [](const Seen& s) { return s.proxy_asset().find("Hit_Defeated_Push_Humanoid_") != std::string::npos; }});

    // A sequence of 2^30 is far ahead of a counter that steps once per snapshot in a run of this
    // length, so the message counts as newer than the snapshots A's game keeps sending. The x of
    // 4321 is a place A doesn't otherwise reach, and it is compared within 1 unit.
    auto moved = VekMP::make_message<VekMP::RemoteSnapshotPacket>();
    moved.player_id = kA;
    moved.sequence = 1u << 30;
    moved.position[0] = 4321.0f;
    moved.position[2] = 90.0f;
    rows.push_back({"3 RemoteSnapshot", {record(moved)}, [](const Seen& s) {
                        const json p = s.proxy();
                        return p.is_object() && std::abs(p["location"][0].get<double>() - 4321.0) < 1.0;
                    }});

    // B has to keep running after this one: two more rows follow, and the test ends by checking
    // that the process is alive.
    auto reason = VekMP::make_message<VekMP::DisconnectReasonPacket>();
    reason.reason_code = 1;
    std::memcpy(reason.reason_text, "table-notice", 12);
    rows.push_back({"37 DisconnectReason (not terminal)", {record(reason)}, main_line("server disconnected client: table-notice")});

    // Player 7 has no process behind it. It exists only through this message, and the next row
    // removes it again.
    auto joined = VekMP::make_message<VekMP::PlayerJoinedPacket>();
    joined.player_id = 7;
    rows.push_back({"4 PlayerJoined", {record(joined)}, main_line("remote player joined registry player=7")});
    auto left = VekMP::make_message<VekMP::PlayerLeftPacket>();
    left.player_id = 7;
    rows.push_back({"5 PlayerLeft", {record(left)}, main_line("remote player left registry player=7")});
    return rows;
}

// B's driver: a world dump twice a second.
std::string dump_script(const fs::path& file, int seconds) {
    // Counts frames at 60 a second: for 240 seconds it writes commands for frames 30, 60, up to
    // 14400, which is 480 dumps. They all go to the same file, so a reader finds the latest state.
    // If B runs slower than that, the dumps come less often.
    std::string script;
    for (int frame = 30; frame <= 60 * seconds; frame += 30) script += std::to_string(frame) + " dump " + file.string() + ";";
    return script;
}

// Brings up the devserver, A, B and B's client runtime in that order, waiting for a sign of
// readiness after each step, and then plays the table against them. The processes live through all
// rows, so the state carries over from one row to the next.
TEST(MessageTable, EveryServerMessageHasItsEffectOnTheRealLibrary) {
    TempFolder root;
    // Becomes XDG_RUNTIME_DIR for B and its runtime. The mode 0700 below is what the XDG base
    // directory specification asks of that directory: access for its owner alone.
    const fs::path run = root.path / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    // Port 0 lets the system choose free ports, so runs side by side don't collide. The chosen
    // numbers are read back from the server just below.
    DevServer server(root.path, {"--port", "0", "--control", "0", "--voice-port", "0", "--http-port", "0", "--resources",
                                 VEK_SOURCE_DIR "/tests/fixtures/runtime/bridge-resources"});
    const int port = server.port();
    const int control_port = server.port("control");
    const int http_port = server.port("http");
    ASSERT_GT(port, 0) << server.output();
    ASSERT_TRUE(server.saw("http catalog revision=", 10000)) << server.output();
    const std::string out = server.output();
    // The marker "http catalog revision=" is 22 characters long, so the revision starts right
    // after it, and 64 characters are taken. The search can't fail here, because the assertion
    // above has already seen the marker.
    const std::string revision = out.substr(out.find("http catalog revision=") + 22, 64);

    Seen seen;
    seen.a = root.path / "Alice";
    seen.b = root.path / "Bob";
    seen.runtime_log = root.path / "runtime.log";
    seen.server = &server;
    // The 240 seconds bound the whole table, not one row. Both games must still be running at the
    // end, so rows with long waits use up time that all the others share.
    auto a = start_player(seen.a, {"--seconds", "240"}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();

    // B: debug writes, a level with a camp fire, audio devices on files for voice, a runtime dir.
    fs::create_directories(seen.b);
    // The fire must be lit and carry the name that ends kFirePath, or the WorldPolicy row has
    // nothing to put out.
    write_text(root.path / "level.json", R"({"actors": [{"kind": "fire", "name": "BP_Campfire_1", "lit": true}]})");
    // 192000 zero bytes, a silent recording that SDL's disk audio driver hands to B as microphone
    // input. No sound hardware is needed, and what B plays goes to speaker.raw.
    write_text(root.path / "quiet.raw", std::string(48000 * 4, '\0'));
    // B is started by hand because it needs a level and a dump script of its own. What stands
    // before "--" is for vek-sim-game, and the connection options and the debug switch come after
    // it.
    std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--mod", VEK_BIN_DIR "/libVekMultiplayerNative.so", "--seconds", "240",
                                     "--level", (root.path / "level.json").string(), "--script-text",
                                     dump_script(seen.b / "world.json", 240), "--"};
    for (const auto& o : enet_options(port, "Bob")) args.push_back(o);
    args.push_back("-qavoDebugWrites=1");
    // The client runtime is started with this same map, so both processes use the same data and
    // runtime directories.
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", seen.b.string()},
                                                    {"XDG_RUNTIME_DIR", run.string()},
                                                    {"SDL_AUDIODRIVER", "disk"},
                                                    {"SDL_DISKAUDIOFILEIN", (root.path / "quiet.raw").string()},
                                                    {"SDL_DISKAUDIOFILE", (root.path / "speaker.raw").string()}};
    Process b(args, env, seen.b / "sim-output.txt");
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();
    // Needs B's process id, hence the start after B, and the address and revision of the catalog
    // that the devserver printed at startup.
    Process runtime({VEK_BIN_DIR "/vek_client_runtime", "--game-pid", std::to_string(b.pid()), "--resource-url",
                     "http://127.0.0.1:" + std::to_string(http_port), "--resource-revision", revision, "--cache-dir",
                     (root.path / "cache").string(), "--log", seen.runtime_log.string(), "--gameplay-status",
                     (seen.runtime_folder() / "native-startup-status.json").string()},
                    env, root.path / "runtime.txt");
    // The catalog row reads this process's log, so the table must not start before the runtime is
    // up.
    ASSERT_TRUE(wait_for([&] { return read_text(seen.runtime_log).find("client resources started") != std::string::npos; }, 60000))
        << read_text(seen.runtime_log);
    // Many rows look at A's proxy or address A by id. Waiting for it here keeps a slow join from
    // being reported as a failure of those rows.
    ASSERT_TRUE(wait_for([&] { return seen.proxy().is_object(); }, 30000)) << "A's proxy in B's world";

    // Failures are gathered as text instead of stopping the test, so one run shows every row that
    // went wrong, by name.
    std::string failures;
    for (const Row& row : table()) {
        // Before sending, the loop waits up to 8 seconds for the effect to be false, because a
        // montage from an earlier row may still be playing. Rows that send nothing skip this, as
        // their effect came about while the players joined.
        const auto effect = row.effect;
        // Each effect shows only after its message was sent.
        if (effect && !row.send.empty() && !wait_for([&] { return !effect(seen); }, 8000)) {
            failures += row.name + ": effect seen before the message was sent\n";
            // The message isn't sent in this case: with the effect already showing, its arrival
            // could prove nothing.
            continue;
        }
        // Messages go out in the order of the row, which the valid-then-refused pairs depend on. A
        // reply other than "ok" is recorded, and the row still goes on to its effect check.
        for (std::size_t i = 0; i < row.send.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the refusal line's one-second limit
            const std::string reply = control(control_port, "send 2 " + row.send[i].hex());
            if (reply != "ok") failures += row.name + ": send answered " + reply + "\n";
        }
        // A refusal line is written when its message arrives (well within a second).
        if (row.send.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // A loaded B takes a message, and dumps its world, late: generous waits.
        if (effect && !wait_for([&] { return effect(seen); }, 30000)) failures += row.name + ": no effect\n";
    }
    EXPECT_EQ(failures, "");
    // Checked before the kill signals below. For the rows without an effect this is the proof that
    // B took their messages without ending.
    EXPECT_TRUE(a->running());
    EXPECT_TRUE(b.running());
    a->kill(SIGTERM);
    b.kill(SIGTERM);
    for (const fs::path& home : {seen.a, seen.b}) {
        const std::string output = read_text(home / "sim-output.txt");
        // Finds the earlier of the two sanitizer markers. A marker that isn't there gives npos,
        // the largest value, so min ignores it, and the printed excerpt starts at the report, or
        // at the beginning of the output when neither is found.
        const std::size_t report = std::min(output.find("runtime error"), output.find("ERROR: "));
        EXPECT_TRUE(sanitizer_clean(output)) << output.substr(report == std::string::npos ? 0 : report, 4000);
    }
}

}  // namespace
