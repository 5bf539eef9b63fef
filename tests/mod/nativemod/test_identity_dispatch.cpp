// The session's receive path hands identity and monster messages to the mod object's identity
// records, and every line it writes to the remote visual trace carries one tick stamp; the
// equipment pass of such a record (no proxy) at rest and out of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mod/base/crash_context.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/engine.hpp"
#include "protocol/packet.hpp"
#include "tests/common/test_message.hpp"

using VekMP::VekNativeMod;

namespace {

// A scratch directory that lives as long as the process. The one instance below is built during
// static initialisation, so XDG_DATA_HOME already points into it before a fixture or a mod object
// exists, and its destructor removes the tree at exit. The fixture puts the folder of the running
// case under its root.
struct TempHome {
    std::filesystem::path root;
    TempHome() {
        char pattern[] = "/tmp/vek-identity-dispatch-XXXXXX";
        // mkdtemp writes the generated name over the X's in place, so the template has to be a
        // writable array and not a pointer to a literal.
        root = ::mkdtemp(pattern);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~TempHome() {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, since an exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
TempHome home;

using Message = vektest::TestMessage;
using VekMP::MessageType;

// Builds an armor message field by field at fixed byte offsets; the type given to put sets how
// many bytes are written. The byte at 24 follows the index: 1 for a non-zero index such as 3, and
// 0 for index 0.
Message armor(std::uint32_t player, std::uint32_t sequence, std::uint8_t index) {
    return Message(MessageType::ArmorIntent, 35)
        .put<std::uint32_t>(7, player)
        .put<std::uint32_t>(11, sequence)
        .put<std::uint8_t>(23, index)
        .put<std::uint8_t>(24, index != 0 ? 1 : 0)
        .put<std::uint16_t>(25, 1)
        .put<std::uint32_t>(27, 1);
}

// The values are distinct so that a swapped field shows up in the trace: the bytes at 24, 25 and
// 26 come back as skinR=200, skinG=150 and skinB=100, and the 16-bit value at 27 as preset=4. The
// last field ends at 29 + 2 = 31, the size of the message.
Message customization(std::uint32_t player, std::uint32_t revision) {
    return Message(MessageType::Customization, 31)
        .put<std::uint32_t>(7, player)
        .put<std::uint32_t>(11, revision)
        .put<std::uint8_t>(23, 3)  // skin colour and tattoo
        .put<std::uint8_t>(24, 200)
        .put<std::uint8_t>(25, 150)
        .put<std::uint8_t>(26, 100)
        .put<std::uint16_t>(27, 4)
        .put<std::uint16_t>(29, 1);
}

// The key is 64 bits wide and fills bytes 7 to 14, so the next field starts at 15. The same key
// must be used for a nameplate that is to belong to this monster.
Message monster_state(std::uint64_t key) {
    return Message(MessageType::MonsterState, 81)
        .put<std::uint64_t>(7, key)
        .put<std::uint32_t>(15, 1)
        .put<std::uint16_t>(27, 3)
        .put<std::uint16_t>(31, 3)  // present
        .put<float>(73, 40.0f)
        .put<float>(77, 80.0f);
}

Message monster_nameplate(std::uint64_t key, const char* name) {
    Message m(MessageType::MonsterNameplate, 122);
    m.put<std::uint64_t>(7, key).put<std::uint32_t>(15, 1);
    // The characters are copied without a terminator and without a bound check. The name starts at
    // byte 25 of 122, so a caller has 97 bytes at most.
    std::memcpy(m.bytes.data() + 25, name, std::strlen(name));
    return m;
}

// Returns the lines of a text file in order, blank ones included. A file that cannot be opened
// gives an empty list, so a trace that was never written fails a case at its line count and not
// here.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // getline removes the newline but leaves a carriage return, which would otherwise spoil
        // the exact comparisons at the end of a line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The text after the line's tick stamp ("tickMs=<digits> "), or "no stamp: <line>".
std::string after_stamp(const std::string& line) {
    // Index 7 is the first character after "tickMs=". For "tickMs=123 event=x" the loop moves i
    // from 7 to 10, the space, and the result starts at 11 with "event=x".
    std::size_t i = 7;
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // prefix test.
    if (line.rfind("tickMs=", 0) != 0) return "no stamp: " + line;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // An i still at 7 means that there were no digits. The bound is tested before line[i], so a
    // line that ends right after its digits is reported as unstamped and not read past its end.
    if (i == 7 || i >= line.size() || line[i] != ' ') return "no stamp: " + line;
    // One stamp is taken off and no more. A line stamped twice keeps its second "tickMs=" in the
    // returned text and so fails the comparison.
    return line.substr(i + 1);
}

// Gives each case a new mod object with player 1 as the local player and player 7 already in the
// registry as a remote one. Cases push raw messages through feed, which enters the session's own
// receive path, and then look at the records or at the trace file in the case's folder.
class IdentityDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        RC::Unreal::Engine::boot(5, 1);
        mod = std::make_unique<VekNativeMod>();
        // The folder is named after the running case, so the traces of different cases stay apart
        // and line counts can be exact.
        folder = home.root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(folder);  // a repeated case starts without the last run's trace
        VekMP::close_event_logs();
        std::filesystem::create_directories(folder);
        mod->config.runtime_folder = folder;
        mod->session.player_id = 1;
        mod->session.registry.find_or_create_player_state(7);
        // The thread running the test counts as the game thread. The customization case depends on
        // this: the same retirement call must do nothing from another thread and take effect from
        // this one.
        mod->game_thread_id = VekMP::current_thread_id();
    }
    // Dispatch runs on the calling thread, so its results can be checked as soon as this returns.
    // Channel 1 is the default because a first message about a monster is refused on channel 0.
    void feed(const Message& m, std::uint8_t channel = 1) {
        mod->session.dispatch_received_message(m.bytes.data(), m.bytes.size(), channel, nullptr);
    }
    // Reads the file again on every call, so the result is a snapshot: lines written afterwards
    // need another call.
    std::vector<std::string> trace() { return lines_of(folder / "remote-visual-trace.log"); }

    std::filesystem::path folder;
    std::unique_ptr<VekNativeMod> mod;
};

TEST_F(IdentityDispatch, ArmorAppearanceOfRemotePlayersOnly) {
    feed(armor(7, 1, 3));
    feed(armor(9, 1, 4));  // a player not joined yet: its record is made
    feed(armor(1, 1, 5));  // the local player's own acknowledgement stays with the session
    const auto& identity = mod->session.registry.find_player_state(7)->identity;
    EXPECT_EQ(identity.remote_armor_catalog_index, 3);
    EXPECT_EQ(identity.stage, u"received");
    ASSERT_NE(mod->session.registry.find_player_state(9), nullptr);
    EXPECT_EQ(mod->session.registry.find_player_state(9)->identity.remote_armor_catalog_index, 4);
    const auto lines = trace();
    // Three messages give two lines, for players 7 and 9. The local player's message must leave
    // nothing in the remote trace.
    ASSERT_EQ(lines.size(), 2u);
    // The line shows the record as it stood before the message: lastSequence=0 and
    // currentArmorIndex=0 stand beside the new armorIndex=3, although the record itself holds 3 by
    // now.
    EXPECT_EQ(after_stamp(lines[0]),
              "event=appearance-packet player=7 result=accepted sequence=1 lastSequence=0 armorIndex=3 "
              "currentArmorIndex=0 appliedArmorIndex=255 flags=1 contextPlayer=7");
}

TEST_F(IdentityDispatch, CustomizationAndMonstersReachTheModObject) {
    feed(customization(7, 2));
    feed(customization(1, 1));  // the local player's own customization too
    // The table is held by pointer and the checks below dereference it, so a missing table has to
    // stop the case here.
    ASSERT_NE(mod->customization_table, nullptr);
    EXPECT_EQ(mod->customization_table->entries.at(7).revision(), 2u);
    EXPECT_EQ(mod->customization_table->entries.count(1), 1u);
    const auto lines = trace();
    // Unlike armor, customization is traced and stored for the local player too, hence two lines
    // for two messages.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]),
              "event=customization-packet player=7 result=accepted revision=2 tattooEnabled=1 preset=4 "
              "skinEnabled=1 skinR=200 skinG=150 skinB=100 flags=3 catalogVersion=1 localPlayer=1");

    feed(monster_state(0x51), 0);  // a new monster needs the reliable channel
    feed(monster_state(0x52), 1);
    feed(monster_nameplate(0x52, "Scavenger"));
    EXPECT_EQ(mod->monster_messages.states.count(0x51), 0u);
    ASSERT_EQ(mod->monster_messages.states.count(0x52), 1u);
    EXPECT_TRUE(mod->monster_messages.states.at(0x52).needs_spawn);
    EXPECT_EQ(mod->monster_messages.nameplates.at(0x52).name, u"Scavenger");

    // Another thread may not touch the customization; the game thread's retirement without forget
    // keeps the entries and starts their restore and publication bookkeeping afresh.
    VekMP::CustomizationEntry& entry = mod->customization_table->entries.at(7);
    // These three fields are set to values that a fresh start would not leave, so that the checks
    // can tell a reset from a call that did nothing.
    entry.next_inspection_ms[0] = entry.next_inspection_ms[1] = 1e12;
    entry.publication_status = u"publication-pending";
    entry.role_dirty[0] = false;
    // The forgetting form is asked for here, the stronger of the two, and it still must leave both
    // entries and the dirty flag alone. Joining at once means that the checks do not race with the
    // thread.
    std::thread([&] { VekMP::retire_all_customization_ownership(*mod, true); }).join();
    EXPECT_EQ(mod->customization_table->entries.size(), 2u);
    EXPECT_FALSE(entry.role_dirty[0]);
    // Set after the other thread has finished, so the false values checked below can come from
    // nothing but the game thread's call.
    entry.body_result = entry.head_result = true;
    VekMP::retire_all_customization_ownership(*mod, false);
    EXPECT_EQ(mod->customization_table->entries.size(), 2u);
    EXPECT_TRUE(entry.role_dirty[0]);
    EXPECT_FALSE(entry.body_result);
    EXPECT_FALSE(entry.head_result);
    EXPECT_EQ(entry.next_inspection_ms[0], 0);
    EXPECT_EQ(entry.next_inspection_ms[1], 0);
    EXPECT_EQ(entry.publication_status, u"");
    // A session reset forgets the nameplates and gives back every player's customization (entries
    // that own no slot are forgotten); the monster states are the proxy pass's to remove.
    mod->session.reset_session_on_disconnect();
    EXPECT_TRUE(mod->monster_messages.nameplates.empty());
    EXPECT_TRUE(mod->customization_table->entries.empty());
    EXPECT_EQ(mod->monster_messages.states.count(0x52), 1u);
}

// These two messages are built as packet structs and sent as their raw bytes, so the struct layout
// itself is what the receive path reads.
TEST_F(IdentityDispatch, SkinAndBodyHeadLinesCarryOneStamp) {
    auto skin = VekMP::make_message<VekMP::SkinPacket>();
    skin.player_id = 7;
    skin.sequence = 4;
    skin.skin_index = 2;
    skin.kind = 1;
    auto body = VekMP::make_message<VekMP::BodyHeadPacket>();
    body.player_id = 7;
    body.sequence = 5;
    body.body_index = 10;
    body.head_index = 2;
    body.kind = 5;
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&skin), sizeof skin, 1, nullptr);
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&body), sizeof body, 1, nullptr);
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "event=skin-packet player=7 sequence=4 skinIndex=2 flags=0 localPlayer=1");
    EXPECT_EQ(after_stamp(lines[1]),
              "event=bodyhead-packet player=7 sequence=5 bodyIndex=10 headIndex=2 flags=0 localPlayer=1");
    const auto& identity = mod->session.registry.find_player_state(7)->identity;
    EXPECT_EQ(identity.remote_skin_catalog_index, 2);
    // The stage text is shared by both kinds of message and holds the latest one. The body message
    // came second, so its text stands while the skin index from the first message is kept.
    EXPECT_EQ(identity.stage, u"body-change-received");
}

// An accepted local skin or body/head message reaches the local identity's stage texts, also when
// it changes nothing (a newer sequence with the same values).
TEST_F(IdentityDispatch, LocalIdentityMessagesSetTheLocalStageTexts) {
    VekMP::LocalIdentityBlock& block = mod->local_identity.body;
    auto body = VekMP::make_message<VekMP::BodyHeadPacket>();
    body.player_id = 1;
    body.sequence = 1;
    body.body_index = 10;
    body.head_index = 2;
    body.kind = 5;
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&body), sizeof body, 1, nullptr);
    EXPECT_EQ(block.appearance_stage, u"authoritative-change-received");
    EXPECT_EQ(block.stage, u"authoritative-change-received");
    // Both texts are overwritten with another value first. Without this the second message could
    // leave them untouched and the checks would still pass.
    block.stage = block.appearance_stage = u"mutable-identity-applied";
    body.sequence = 2;
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&body), sizeof body, 1, nullptr);
    EXPECT_EQ(block.appearance_stage, u"authoritative-change-received") << "the same values again";
    EXPECT_EQ(block.stage, u"authoritative-change-received");

    // Both texts start from the same value again, so the skin message can be seen to change one
    // and leave the other.
    block.stage = block.appearance_stage = u"mutable-identity-applied";
    auto skin = VekMP::make_message<VekMP::SkinPacket>();
    skin.player_id = 1;
    skin.sequence = 1;
    skin.skin_index = 2;
    skin.kind = 1;
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&skin), sizeof skin, 1, nullptr);
    EXPECT_EQ(block.stage, u"authoritative-change-received");
    EXPECT_EQ(block.appearance_stage, u"mutable-identity-applied") << "a skin is no appearance change";
}

}  // namespace

// While the proxy's swapped mesh settles the animation pass of the player waits; a look that is
// only being changed does not hold it back.
TEST_F(IdentityDispatch, TheAnimationPassWaitsWhileASwappedMeshSettles) {
    // Selection comes first because selected_player_state returns whichever player was selected
    // last.
    ASSERT_TRUE(mod->session.select_player_state(7, false));
    VekMP::RemotePlayerState& r = mod->session.selected_player_state();
    VekMP::AppearanceVisualState& look = VekMP::remote_context(*mod).state(r).appearance;
    for (const bool settling : {true, false}) {
        SCOPED_TRACE(settling ? "settling" : "look changing");
        // The deadline lies 60 seconds ahead, so it cannot run out during the case; 0.0 stands for
        // no deadline. The look is dirty in both rounds, which leaves the deadline as the one
        // difference between them.
        look.ranged_blocked_until_ms = settling ? VekMP::remote_now_ms() + 60000.0 : 0.0;
        r.identity.dirty = true;
        r.animationPassArmed = true;
        VekMP::update_remote_equipment_transitions(*mod);
        // The pass clears the flag while the mesh settles and leaves it set otherwise. It is armed
        // again in each round, so the second round does not inherit the first one's result.
        EXPECT_EQ(r.animationPassArmed, !settling);
    }
}

// A look that is not pending is answered without the step's context, yet its breadcrumbs stay:
// the proxy with the bound mesh on the way in, "returned" on the way out.
TEST_F(IdentityDispatch, ASettledLookLeavesTheStepsBreadcrumbs) {
    ASSERT_TRUE(mod->session.select_player_state(7, false));
    VekMP::RemotePlayerState& r = mod->session.selected_player_state();
    r.proxy_actor = reinterpret_cast<void*>(0x1000);  // never dereferenced: the look is not pending
    auto* bound = reinterpret_cast<RC::Unreal::UObject*>(0x2000);
    VekMP::remote_context(*mod).state(r).locomotion.bound_mesh = bound;
    r.identity.dirty = false;
    // The count taken beforehand is also the index of the next breadcrumb, so the two new ones are
    // at before and before + 1 whatever earlier code has left.
    const std::uint32_t before = VekMP::crash_breadcrumb_count();
    VekMP::update_remote_appearance_visual(*mod);
    ASSERT_EQ(VekMP::crash_breadcrumb_count(), before + 2);
    const VekMP::CrashBreadcrumb& in = VekMP::crash_breadcrumb_slot(before);
    const VekMP::CrashBreadcrumb& out = VekMP::crash_breadcrumb_slot(before + 1);
    EXPECT_STREQ(in.op, "remote-appearance-visual");
    EXPECT_EQ(in.primary, 0x1000u);
    EXPECT_EQ(in.secondary, 0x2000u);
    EXPECT_EQ(in.value, 7u);
    EXPECT_STREQ(out.op, "returned");
    EXPECT_EQ(out.value, 7u);
    // Takes the made-up address out of the record again before the mod object is torn down.
    r.proxy_actor = nullptr;
}

// The equipment pass of a player with no bow and nothing of one left takes a short way. Each of
// what that way relies on, changed after a pass, makes the next pass do what the whole pass does.
TEST_F(IdentityDispatch, TheEquipmentPassAtRestNoticesEachChange) {
    ASSERT_TRUE(mod->session.select_player_state(7, false));
    VekMP::RemotePlayerState& r = mod->session.selected_player_state();
    VekMP::RemotePresentationRecord& state = VekMP::remote_context(*mod).state(r);
    r.identity.dirty = false;
    // This text belongs to the session and not to one player, so another player's pass can change
    // it while this player is at rest. That is what the first case imitates.
    std::u16string& ranged_stage = mod->session.ranged.ranged_stage;
    // One disturbance of the resting state and the check that the next pass dealt with it. The
    // functions capture the test's locals by reference, so a case must not outlive this test body.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> check;
    };
    // The cases run in order on the same player's records. A new one must therefore leave the
    // player at rest after its check, or the following cases start from a disturbed state.
    const std::vector<Case> cases = {
        {"another player's ranged status", [&] { ranged_stage = u"other-player"; },
         [&] { EXPECT_EQ(ranged_stage, u"ranged-visuals-hidden"); }},
        {"the nocked arrow handed to a shot", [&] { r.nocked_arrow.status = u"projectile-handoff"; },
         [&] { EXPECT_EQ(r.nocked_arrow.status, u"hidden"); }},
        {"the nocked arrow marked available", [&] { r.nocked_arrow.available = true; },
         [&] { EXPECT_FALSE(r.nocked_arrow.available); }},
        {"a nocked arrow component remembered",
         [&] { r.nocked_arrow.visual_component = reinterpret_cast<void*>(0x5000); },  // its handle names nothing
         [&] { EXPECT_EQ(r.nocked_arrow.visual_component, nullptr); }},
        {"the nocked arrow shown", [&] { r.nocked_arrow.visible = true; }, [&] { EXPECT_FALSE(r.nocked_arrow.visible); }},
        {"the nocked arrow placed in the hand", [&] { r.nocked_arrow.placement = 2; },
         [&] { EXPECT_EQ(r.nocked_arrow.placement, 0); }},
        {"the nocked arrow's parent", [&] { r.nocked_arrow.parent = reinterpret_cast<void*>(0x4000); },  // never dereferenced
         [&] { EXPECT_EQ(r.nocked_arrow.parent, nullptr); }},
        {"the nocked arrow's bound generation", [&] { r.nocked_arrow.bound_generation = 3; },
         [&] { EXPECT_EQ(r.nocked_arrow.bound_generation, 0); }},
        {"the nocked arrow's retry time", [&] { r.nocked_arrow.retry_ms = 5.0; }, [&] { EXPECT_EQ(r.nocked_arrow.retry_ms, 0.0); }},
        {"a shot on the arrow timeline",
         [&] {
             // The release time is the present moment, so the shot is not forgotten for being old.
             state.ranged.timeline_shot = 5;
             state.ranged.timeline_release_ms = VekMP::remote_tick_ms();
         },
         [&] { EXPECT_EQ(state.ranged.timeline_shot, 0u) << "forgotten: no bow drawn"; }},
        {"the bow string left drawn", [&] { state.bow.string_offset = -97.0f; },
         [&] { EXPECT_FLOAT_EQ(state.bow.string_offset, -16.5f); }},
        {"the bow string's phase", [&] { state.bow.string_code = 2; }, [&] { EXPECT_EQ(state.bow.string_code, 0); }},
        {"the bow binding's state", [&] { state.bow.state = 3; }, [&] { EXPECT_EQ(state.bow.state, 0); }},
        {"a bow mesh remembered", [&] { state.bow.mesh = reinterpret_cast<RC::Unreal::UObject*>(0x6000); },  // not paused: never dereferenced
         [&] { EXPECT_EQ(state.bow.mesh, nullptr); }},
        {"the bow binding's stage", [&] { state.bow.stage = u"component-bind-pending"; },
         [&] { EXPECT_EQ(state.bow.stage, u"inactive-rest"); }},
        {"an AimStart that no longer applies", [&] { r.aim_start_state[7] = 7; },
         [&] { EXPECT_EQ(r.aim_start_state[7], 0) << "the archery edges ran"; }},
        {"a held prop left of an interaction",
         [&] { r.items.held.attach_parent = reinterpret_cast<RC::Unreal::UObject*>(0x3000); },  // never dereferenced
         [&] { EXPECT_EQ(r.items.held.attach_parent, nullptr) << "released"; }},
        {"the look changing", [&] { r.identity.dirty = true; },
         [&] {
             // The pass waits on a dirty look but does not clean it, so the check clears the flag
             // itself; otherwise the remaining cases would run with the look still changing.
             EXPECT_EQ(ranged_stage, u"waiting-for-mutable-stabilization");
             r.identity.dirty = false;
         }},
        {"a settling deadline passed",
         [&] { state.appearance.ranged_blocked_until_ms = VekMP::remote_now_ms() - 1.0; },
         [&] {
             // The deadline was 1 ms in the past, so it blocks nothing any more, yet it is not
             // zero. The pass has to notice that leftover, clear it and record the stable stage.
             EXPECT_EQ(state.appearance.ranged_blocked_until_ms, 0.0);
             EXPECT_EQ(r.identity.equipment_hide_stage, u"stable-on-current-mesh");
         }},
    };
    // The first pass brings the new record to rest, so that the first case starts from the same
    // state as the later ones.
    VekMP::update_remote_equipment_transitions(*mod);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        VekMP::update_remote_equipment_transitions(*mod);
        c.check();
        // Runs after the check so that what a case left behind, such as the waiting text of a
        // changing look, is settled before the next change is made.
        VekMP::update_remote_equipment_transitions(*mod);  // at rest again
    }
}
