// The hooks the mod object hands its session are the real ones: the catalogue lookups answer from
// the catalogues, valid messages that need them are accepted, hits show reactions on the remote
// record and on the local character, and a hook still waiting for its subsystem says so once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mod/core/items_presentation.hpp"
#include "mod/items/items_services.hpp"
#include "mod/items/remote/held_item.hpp"
#include "tests/mod/nativemod/hit_result_message.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/core/diagnostics/ranged_debug.hpp"
#include "mod/base/text.hpp"
#include "mod/local/action_capture.hpp"
#include "mod/local/local_services.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/magic/remote_visual_clears.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/engine.hpp"
#include "modhost/mod.hpp"
#include "protocol/packet.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "tests/common/test_message.hpp"

using VekMP::VekNativeMod;

namespace {

struct DataHome {
    std::filesystem::path root;
    DataHome() {
        char pattern[] = "/tmp/vek-session-wiring-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~DataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
DataHome data_home;

using Message = vektest::TestMessage;
using VekMP::MessageType;

constexpr std::uint32_t kLocal = 1, kBob = 7;

std::uint32_t path_id(const std::u16string& path) { return VekMP::hash_object_path_id(path); }

Message hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, std::uint8_t kind, std::uint8_t direction,
            std::uint8_t variant) {
    return vektest::hit_result_message(attacker, target, request, kind, direction, variant);
}

class SessionWiring : public ::testing::Test {
protected:
    void SetUp() override {
        world = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        world->load_map();
        mod = std::make_unique<VekNativeMod>();
        folder = data_home.root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
        mod->config.runtime_folder = folder;
        mod->config.combat_visual = true;
        mod->session.combat_visual = true;
        mod->session.player_id = kLocal;
        mod->session.registry.find_or_create_player_state(kBob);
        mod->local_pawn = world->pawn();
    }
    void TearDown() override {
        mod.reset();
        world.reset();
    }
    void feed(const Message& m) {
        mod->session.dispatch_received_message(m.bytes.data(), m.bytes.size(), 1, nullptr);
        mod->session.clear_player_selection();
    }
    VekMP::RemotePlayerState& bob() { return *mod->session.registry.find_player_state(kBob); }
    // The server's Welcome for the local player, after the device proof.
    void welcome() {
        mod->session.device_proof_sent = true;
        auto message = VekMP::make_message<VekMP::WelcomePacket>();
        message.player_id = kLocal;
        message.server_time_ms = 1000;
        mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&message), sizeof message, 1, nullptr);
        ASSERT_EQ(mod->session.player_id, kLocal);
    }
    std::string stage() const {
        const auto& s = mod->session.combat.combat_stage;
        return std::string(s.begin(), s.end());
    }

    std::unique_ptr<VekSim::SimWorld> world;
    std::unique_ptr<VekNativeMod> mod;
    std::filesystem::path folder;
};

// A fixed render delay from the game's command line holds for the current record and the records held when the options
// are read and for every record made later, through the stream reset.
TEST_F(SessionWiring, AFixedRenderDelayHoldsForEveryRemoteRecord) {
    RC::SetCommandLine(u"game -qavoRenderDelayMs=150");
    mod->run_update_tick();
    RC::SetCommandLine(u"game");
    EXPECT_TRUE(mod->config.fixed_render_delay);
    EXPECT_EQ(bob().render_delay_ms, 150.0) << "a record held before the options were read";
    EXPECT_EQ(mod->session.registry.local_record().render_delay_ms, 150.0) << "the current record when the options were read";
    EXPECT_EQ(mod->session.registry.local_record().target_delay_ms, 150.0);
    const VekMP::RemotePlayerState& later = *mod->session.registry.find_or_create_player_state(9);
    EXPECT_EQ(later.render_delay_ms, 150.0) << "a record made later";
    EXPECT_EQ(later.target_delay_ms, 150.0);
    mod->session.reset_network_stream(9, false, "test");
    EXPECT_EQ(mod->session.registry.find_player_state(9)->render_delay_ms, 150.0);
}

// The player's stream reset takes its visuals down through the named clears (the orb actor is
// destroyed and the stage texts say so); across a world transition they are only forgotten.
TEST_F(SessionWiring, RemoteVisualClearsDestroyOrOnlyForget) {
    using namespace VekMP;
    RC::Unreal::UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    RC::Unreal::AActor* orb = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
    RemotePlayerState& r = bob();
    r.items.spell.visual.actor = orb;
    r.items.spell.floating.floating = true;
    r.orb_flag = 0;
    mod->session.reset_network_stream(kBob, false, "test");
    EXPECT_TRUE(orb->IsGarbage()) << "the orb actor is destroyed";
    EXPECT_EQ(r.items.spell.visual.actor, nullptr);
    EXPECT_FALSE(r.items.spell.floating.floating);
    EXPECT_EQ(r.orb_flag, 1);
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"destroyed");
    EXPECT_EQ(r.spell_visual_status[kPersistentStatus], u"cleared");
    for (int slot : {kFloatingStatus, kChargeStatus, kAuraStatus}) EXPECT_EQ(r.spell_visual_status[slot], u"cleared") << slot;

    // A world transition: the objects die with the world, the record only forgets them.
    RC::Unreal::AActor* second = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
    r.items.spell.visual.actor = second;
    r.ranged_shots[3].owner_id = kBob;
    clear_remote_magic_presentation(r, false);
    EXPECT_EQ(clear_remote_visuals_for_world_transition(r, false), u"visuals-cleared-for-world-transition");
    EXPECT_FALSE(second->IsGarbage()) << "nothing of the world is touched";
    EXPECT_EQ(r.items.spell.visual.actor, nullptr);
    EXPECT_EQ(r.spell_visual_status[kVisualStatus], u"cleared-for-world-transition");
    EXPECT_EQ(r.appearance_status[0], u"world-transition");
    EXPECT_EQ(r.ranged_shots[3].owner_id, 0u);
    EXPECT_EQ(clear_remote_visuals_for_world_transition(r, true), u"visuals-destroyed");
    EXPECT_EQ(r.appearance_status[0], u"visuals-destroyed");
    // The orb's clear alone leaves the rune at rest.
    r.spell_visual_status[kFloatingStatus] = u"native-rune-orbiting";
    clear_remote_spell_orb(r, false);
    EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"inactive");
}

// The magic and world clears with destroy take down every engine object the record holds (the
// persistent light and its orb, the floating rune's hand aura, spell projectiles, burns, ice pieces,
// arrows in flight); without, the objects stay in the world; either way the record forgets them and
// the bow is set up again.
// A player who leaves takes the visuals that are actors of their own with it (not parts of the
// proxy): an arrow in flight and an ice block piece.
TEST_F(SessionWiring, ALeavingPlayerTakesItsArrowsAndIcePiecesAlong) {
    using namespace VekMP;
    RC::Unreal::UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    RemotePlayerState& r = bob();
    RC::Unreal::AActor* arrow = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
    RC::Unreal::AActor* piece = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
    r.ranged_shots[4].actor = arrow;
    r.ranged_shots[4].shot_id = 3;
    r.ranged_shots[4].weapon_kind = 7;
    r.items.ice_pieces[0].actor = piece;
    r.items.ice_pieces[0].in_use = true;
    auto message = make_message<PlayerLeftPacket>();
    message.player_id = static_cast<std::int32_t>(kBob);
    mod->session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&message), sizeof message, 1, nullptr);
    EXPECT_EQ(mod->session.registry.find_player_state(kBob), nullptr);
    EXPECT_TRUE(arrow->IsGarbage()) << "the arrow in flight";
    EXPECT_TRUE(piece->IsGarbage()) << "the ice piece";
}

TEST_F(SessionWiring, MagicAndWorldClearsTakeEveryVisualDownOrOnlyForgetIt) {
    using namespace VekMP;
    RC::Unreal::UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    RC::Unreal::UClass* component_class = VekSim::find_class(u"/Script/Engine.StaticMeshComponent");
    // A cue actor that answers "OnRemove".
    int removes = 0;
    RC::Unreal::UClass* cue_class = RC::Unreal::Engine::ClassBuilder(u"/Game/Test/ClearCue.ClearCue_C", actor_class).finish();
    RC::Unreal::Engine::FunctionBuilder(cue_class, u"OnRemove").body([&removes](RC::Unreal::UObject*, RC::Unreal::Engine::Parms&) { ++removes; }).finish();
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroy" : "forget");
        RemotePlayerState& r = bob();
        // The cast visual: a stored cast state, a deferred one, the last ranged state.
        std::memcpy(r.spell_cast_state.data() + 11, "\x05\x00\x00\x00", 4);
        std::memcpy(r.deferred_visual_state.data() + 11, "\x06\x00\x00\x00", 4);
        r.deferredVisualPending = true;
        r.ranged_state[40] = 9;
        MessageCopy<96> default_cast{};
        reset_cast_record(default_cast);
        MessageCopy<91> default_ranged{};
        reset_ranged_record(default_ranged);
        RC::Unreal::AActor* cue = world->spawn_actor(cue_class, {0, 0, 0}, {0, 0, 0});
        r.items.spell.floating.legacy_cue = cue;
        r.orb_flag = 1;
        r.spell_visual_status[kFloatingStatus] = u"native-rune-orbiting";
        const int removes_before = removes;
        RC::Unreal::AActor* owner = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
        const auto component = [&](const char16_t* name) { return VekSim::create_component(owner, component_class, name); };
        RC::Unreal::UObject* light = component(u"Light");
        RC::Unreal::UObject* orb = component(u"Orb");
        RC::Unreal::UObject* projectile = component(u"Projectile");
        RC::Unreal::UObject* burn = component(u"Burn");
        RC::Unreal::UObject* hand = component(u"Hand");
        RC::Unreal::AActor* piece = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
        RC::Unreal::AActor* arrow = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
        PersistentLight& persistent = r.items.spell.persistent;
        persistent.light = light;
        persistent.orb = orb;
        persistent.retry_ms = 5;
        r.spell_visual_status[kPersistentStatus] = u"shown";
        FloatingRune& floating = r.items.spell.floating;
        floating.floating = true;
        floating.cast = 40;
        floating.hand.component = hand;
        r.spell_projectiles[2].actor = projectile;
        r.spell_projectiles[2].projectile_id = 9;
        r.items.impact.burns[1].effect = burn;
        r.items.impact.burns[1].in_use = true;
        r.items.ice_pieces[0].actor = piece;
        r.items.ice_pieces[0].in_use = true;
        r.ranged_shots[4].actor = arrow;
        r.ranged_shots[4].shot_id = 3;
        r.ranged_shots[4].weapon_kind = 8;
        r.items.ranged.refresh = r.items.ranged.quiver_refresh = false;
        r.items.ranged.quiver.component = component(u"Quiver");
        r.nocked_arrow.placement = 2;
        r.nocked_arrow.visible = true;
        r.nocked_arrow.visual_component = component(u"NockedArrow");
        r.nocked_arrow.parent = owner;

        clear_remote_magic_presentation(r, destroy);
        clear_remote_visuals_for_world_transition(r, destroy);
        const std::pair<const char*, RC::Unreal::UObject*> objects[] = {
            {"light", light}, {"orb", orb}, {"hand aura", hand}, {"projectile", projectile}, {"burn", burn}, {"ice piece", piece}, {"arrow", arrow}};
        for (const auto& [name, object] : objects) EXPECT_EQ(object->IsGarbage(), destroy) << name;
        EXPECT_FALSE(floating.floating);
        EXPECT_EQ(floating.cast, 0u);
        EXPECT_EQ(floating.hand.component, nullptr);
        EXPECT_EQ(persistent.light, nullptr);
        EXPECT_EQ(persistent.orb, nullptr);
        EXPECT_EQ(persistent.retry_ms, 0);
        EXPECT_EQ(r.spell_visual_status[kPersistentStatus], u"cleared");
        EXPECT_EQ(r.spell_projectiles[2].actor, nullptr);
        EXPECT_EQ(r.spell_projectiles[2].projectile_id, 0u);
        EXPECT_FALSE(r.items.impact.burns[1].in_use);
        EXPECT_EQ(r.items.impact.burns[1].effect, nullptr);
        EXPECT_FALSE(r.items.ice_pieces[0].in_use);
        EXPECT_EQ(r.items.ice_pieces[0].actor, nullptr);
        EXPECT_EQ(r.ranged_shots[4].actor, nullptr);
        EXPECT_EQ(r.ranged_shots[4].shot_id, 0u);
        EXPECT_EQ(r.ranged_shots[4].weapon_kind, 7);
        EXPECT_EQ(r.items.ranged.quiver.component, nullptr);
        EXPECT_EQ(r.nocked_arrow.visual_component, nullptr);
        EXPECT_EQ(r.nocked_arrow.parent, nullptr);
        EXPECT_EQ(r.nocked_arrow.placement, 0);
        EXPECT_FALSE(r.nocked_arrow.visible);
        EXPECT_TRUE(r.items.ranged.refresh && r.items.ranged.quiver_refresh) << "the bow is set up again";
        EXPECT_EQ(r.spell_cast_state, default_cast);
        EXPECT_EQ(r.deferred_visual_state, default_cast);
        EXPECT_FALSE(r.deferredVisualPending);
        EXPECT_EQ(r.ranged_state, default_ranged) << "the last ranged state is taken again";
        EXPECT_EQ(removes - removes_before, destroy ? 1 : 0) << "the cue is told it goes only when destroyed";
        EXPECT_EQ(r.items.spell.cue_removes_ran, 1u);
        EXPECT_EQ(cue->IsGarbage(), destroy);
        EXPECT_EQ(r.items.spell.floating.legacy_cue, nullptr);
        EXPECT_EQ(r.spell_visual_status[kFloatingStatus], u"cleared");
        if (!destroy) world->destroy_actor(cue);
    }
}

TEST_F(SessionWiring, CatalogueLookupsAnswerFromTheCatalogues) {
    VekMP::SessionServices& s = mod->session_services;
    std::string key;
    EXPECT_TRUE(s.find_ambient_action(3, &key));
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(s.find_ambient_action(0, &key));
    EXPECT_TRUE(s.is_catalogue_item(0x55934d78u));
    EXPECT_FALSE(s.is_catalogue_item(0x12345678u));
    EXPECT_GE(s.spell_projectile_max_level(2), 1) << "a projectile spell";
    EXPECT_EQ(s.spell_projectile_max_level(3), 0) << "heal launches nothing";
    EXPECT_TRUE(s.is_persistent_light_spell(1));
    EXPECT_FALSE(s.is_persistent_light_spell(2));
    const std::uint32_t swing = 0x6bf76424u;  // a catalogued one-handed attack montage
    const VekMP::AttackMontageEntry* entry = s.attack_montage_entry(3, 1, swing);
    ASSERT_NE(entry, nullptr);
    EXPECT_GT(entry->hit_window_start, 0.0f);
    EXPECT_EQ(s.attack_montage_entry(3, 2, swing), nullptr) << "not a two-handed montage";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.attack_montage_index(2, path_id(VekMP::untrained_attack_path(true, i).path)), i);
        EXPECT_EQ(s.attack_montage_index(1, path_id(VekMP::untrained_attack_path(true, i).path)), -1);
    }
    VekMP::RemotePlayerState& r = bob();
    r.equipmentWeapon = 7;
    r.equipmentInHand = true;
    EXPECT_EQ(s.equipment_presentation_class(r), 3) << "a bow in hand keeps melee actions out";
    EXPECT_EQ(s.current_weapon_kind(r), 7);
    r.equipmentInHand = false;
    EXPECT_EQ(s.current_weapon_kind(r), 0);
}

// The hand queries of the remote presentation decide the weapon a player acts with and the
// exclusive hand domain: a readied rune (the player's own loadout) and a drawn bow or crossbow
// (the resolved hand state, else the ranged sync) outrank the sword in hand.
TEST_F(SessionWiring, HandQueriesDecideTheWeaponAndTheHandDomain) {
    VekMP::SessionServices& s = mod->session_services;
    struct Case {
        const char* what;
        std::uint32_t loadout_player;
        std::uint16_t loadout_flags;
        std::uint8_t sync_kind;
        std::uint8_t sync_flags;
        bool hand_known;
        std::uint8_t hand_kind;
        std::uint8_t weapon, hand_class;
    } cases[] = {
        {"sword alone", 0, 0, 0, 0, false, 0, 1, VekMP::equipment_presentation_class(1, true, false, false, 0)},
        {"readied rune", kBob, 0x2, 0, 0, false, 0, 9, 4},
        {"rune not readied", kBob, 0x0, 0, 0, false, 0, 1, VekMP::equipment_presentation_class(1, true, false, false, 0)},
        {"another player's loadout", kLocal, 0x2, 0, 0, false, 0, 1, VekMP::equipment_presentation_class(1, true, false, false, 0)},
        {"bow drawn in the ranged sync", 0, 0, 7, 0x2, false, 0, 7, 3},
        {"crossbow in the hand state", 0, 0, 7, 0x2, true, 8, 8, 3},
    };
    for (const Case& c : cases) {
        VekMP::RemotePlayerState& r = bob();
        r.equipmentWeapon = 1;
        r.equipmentInHand = true;
        r.weapon_loadout.fill(0);
        r.ranged_sync.fill(0);
        std::memcpy(r.weapon_loadout.data() + 7, &c.loadout_player, 4);
        const std::uint16_t spell = 2;
        std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
        std::memcpy(r.weapon_loadout.data() + 27, &c.loadout_flags, 2);
        if (c.sync_kind != 0) std::memcpy(r.ranged_sync.data() + 7, &kBob, 4);
        r.ranged_sync[51] = c.sync_kind;
        r.ranged_sync[55] = c.sync_flags;
        r.handStateKnown = c.hand_known;
        r.handStateInHand = c.hand_known;
        r.handStateKind = c.hand_kind;
        EXPECT_EQ(s.current_weapon_kind(r), c.weapon) << c.what;
        EXPECT_EQ(s.equipment_presentation_class(r), c.hand_class) << c.what;
    }
    // Bob readies his rune with the sword still in hand: a relayed sword attack is refused.
    VekMP::RemotePlayerState& r = bob();
    r.ranged_sync.fill(0);
    r.handStateKnown = r.handStateInHand = false;
    std::memcpy(r.weapon_loadout.data() + 7, &kBob, 4);
    const std::uint16_t readied = 0x2;
    std::memcpy(r.weapon_loadout.data() + 27, &readied, 2);
    feed(Message(MessageType::ActionRelay, 92)
             .put<std::uint32_t>(7, kBob)
             .put<std::uint32_t>(11, 5)
             .put<std::uint8_t>(35, 3)
             .put<std::uint8_t>(36, 3)
             .put<std::uint8_t>(37, 1)
             .put<std::uint16_t>(41, 0x30)
             .put<std::uint32_t>(47, 99));
    EXPECT_EQ(bob().meleeDomainActionCancels, 1u);
    EXPECT_EQ(stage(), "remote-generic-action-rejected-by-exclusive-hand-domain");
    EXPECT_NE(bob().actionType, 3);
}

// The remote presentation's context is made once a tick, but what the tick's own steps change
// (the local pawn, the feed flag, the server clock, a dump request, the hook flag) is read on
// every call; the settings are read again on the next tick, or when the runtime became ready.
TEST_F(SessionWiring, RemoteContextReadsTheTicksChangingValuesOnEveryCall) {
    ASSERT_FALSE(mod->runtime_ready);
    mod->config.sync_distance = 555.0;
    mod->tick.fetch_add(1);
    EXPECT_EQ(VekMP::remote_context(*mod).settings.sync_distance, 555.0);
    mod->config.sync_distance = 666.0;
    mod->runtime_ready = true;  // the configuration read within the tick
    const VekMP::RemoteContext& ctx = VekMP::remote_context(*mod);
    EXPECT_EQ(ctx.settings.sync_distance, 666.0);
    EXPECT_EQ(ctx.local_pawn, world->pawn());
    EXPECT_FALSE(ctx.feed_in_progress);
    mod->local_pawn = nullptr;
    mod->in_anim_feed = true;
    mod->session.server_clock_known = true;
    mod->session.server_clock_offset_ms = 1234.5;
    mod->diagnostics.last_dump_request_tick = 42;
    mod->anim_pre_hook_installed = !mod->anim_pre_hook_installed;
    mod->config.sync_distance = 777.0;
    const VekMP::RemoteContext& again = VekMP::remote_context(*mod);  // the same tick
    EXPECT_EQ(again.local_pawn, nullptr);
    EXPECT_TRUE(again.feed_in_progress);
    EXPECT_TRUE(again.server_clock_known);
    EXPECT_EQ(again.server_clock_offset_ms, 1234.5);
    EXPECT_EQ(again.last_dump_request_tick, 42);
    EXPECT_EQ(again.last_debug_write_tick, 42u);
    EXPECT_EQ(again.anim_pre_hook_installed, mod->anim_pre_hook_installed);
    mod->tick.fetch_add(1);
    EXPECT_EQ(VekMP::remote_context(*mod).settings.sync_distance, 777.0);
    EXPECT_EQ(VekMP::remote_context(*mod).mod_tick, static_cast<std::uint64_t>(mod->tick.load()));
    mod->in_anim_feed = false;
    mod->local_pawn = world->pawn();
    mod->runtime_ready = false;
}

// The overlay class step keeps only a class: a live object of another kind loaded from the
// class's path is refused ("class-retention-rejected") and nothing is retained; the class itself
// is kept.
TEST_F(SessionWiring, TheOverlayClassStepKeepsOnlyAClass) {
    const std::u16string path = u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";
    if (RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path) != nullptr)
        GTEST_SKIP() << "an earlier case of this process loaded the class (ctest runs each case alone)";
    RC::Unreal::Engine::register_asset(path, [](RC::Unreal::UPackage* package, RC::Unreal::FName) -> RC::Unreal::UObject* {
        return RC::Unreal::NewObject(package, VekSim::find_class(u"/Script/Engine.AnimInstance"),
                                     RC::Unreal::FName(u"NotTheOverlayClass"));
    });
    const VekMP::OverlayClassLoad refused = VekMP::retain_melee_overlay_class(*mod, true);
    EXPECT_EQ(refused.stage, u"class-retention-rejected");
    EXPECT_TRUE(refused.load_live);
    EXPECT_FALSE(refused.retained);
    EXPECT_EQ(mod->overlay_class_handle, 0u);

    VekSim::register_remote_animation_assets();
    const VekMP::OverlayClassLoad kept = VekMP::retain_melee_overlay_class(*mod, true);
    EXPECT_EQ(kept.stage, u"soft-asset-loaded");
    EXPECT_TRUE(kept.retained);
}

// The overlay class is checked once in a dispatch: a class gone after the dispatch that found it
// live reads as gone in a callback of the same tick and in the next dispatch.
TEST_F(SessionWiring, RemoteContextSeesTheOverlayClassGoneAfterTheDispatchThatCheckedIt) {
    ASSERT_TRUE(VekMP::retain_melee_overlay_class(*mod, false).retained);
    const auto dispatch = [&] {
        mod->tick.fetch_add(1);
        ++mod->dispatch_count;
        mod->in_engine_tick_post = true;
    };
    dispatch();
    RC::Unreal::UClass* overlay = VekMP::remote_context(*mod).overlay_class;
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(VekMP::remote_context(*mod).overlay_class, overlay);
    mod->in_engine_tick_post = false;
    EXPECT_EQ(VekMP::remote_context(*mod).overlay_class, overlay) << "a callback after the dispatch";
    overlay->MarkAsGarbage();
    EXPECT_EQ(VekMP::remote_context(*mod).overlay_class, nullptr) << "a callback after the class went";
    dispatch();
    EXPECT_EQ(VekMP::remote_context(*mod).overlay_class, nullptr);
    mod->in_engine_tick_post = false;
}

// Another player's bow seen on the back, drawn and sheathed: the seed and the sheath re-arm the
// hand-edge template (the release fence of the presentation), the draw forgets the presentation's
// part of the last one-shot memory.
TEST_F(SessionWiring, RangedHandEdgesResetThePresentationsMemory) {
    VekMP::RangedPresentation& p = VekMP::remote_context(*mod).state(bob()).ranged;
    const auto hand_state = [&](std::uint32_t action, std::uint16_t flags) {
        feed(Message(MessageType::RangedState, 91)
                 .put<std::uint32_t>(7, kBob)
                 .put<std::uint32_t>(11, action)
                 .put<std::uint8_t>(39, 7)
                 .put<std::uint8_t>(40, 1)
                 .put<std::uint16_t>(45, flags)
                 .put<std::uint32_t>(47, 1234));
    };
    const auto remember = [&] {
        p.fence_until_ms = 99999;
        p.one_shot_path = 77;
        p.one_shot_weapon = 7;
        p.one_shot_transition = true;
    };
    remember();
    hand_state(1, 0x01);  // first seen on the back
    EXPECT_EQ(p.fence_until_ms, 0u);
    EXPECT_EQ(p.one_shot_path, 77u);
    remember();
    hand_state(2, 0x03);  // drawn
    EXPECT_EQ(p.one_shot_path, 0u);
    EXPECT_EQ(p.one_shot_weapon, 0u);
    EXPECT_FALSE(p.one_shot_transition);
    EXPECT_EQ(p.fence_until_ms, 99999u);
    remember();
    hand_state(3, 0x01);  // sheathed
    EXPECT_EQ(p.fence_until_ms, 0u);
    EXPECT_EQ(p.one_shot_path, 77u);
    EXPECT_EQ(bob().handEdgesQueued, 2u);
}

TEST_F(SessionWiring, MessagesThatNeedTheLookupsAreAccepted) {
    // A world item state of a catalogued item.
    feed(Message(MessageType::WorldItemState, 63)
             .put<std::uint64_t>(7, 0xABCDEF)
             .put<std::uint32_t>(15, 1)
             .put<std::uint32_t>(27, 0x55934d78u)
             .put<std::uint32_t>(31, 1)
             .put<std::uint16_t>(59, 5));
    EXPECT_EQ(mod->session.world_items.world_item_states_accepted, 1u);
    // A scripted animation of an ambient action on Bob.
    feed(Message(MessageType::ScriptedAnimation, 31)
             .put<std::uint32_t>(7, kBob)
             .put<std::uint32_t>(11, 1)
             .put<std::uint16_t>(23, 1)
             .put<std::uint16_t>(25, 3)
             .put<std::uint16_t>(27, 100)
             .put<std::uint16_t>(29, 5));
    EXPECT_EQ(bob().scripted_accepted, 1u);
    // A projectile of Bob's spell.
    feed(Message(MessageType::SpellProjectileSpawn, 65)
             .put<std::uint32_t>(7, 10)
             .put<std::uint32_t>(11, kBob)
             .put<std::uint32_t>(15, 1)
             .put<std::uint16_t>(27, 2)
             .put<std::uint8_t>(29, 1)
             .put<float>(57, 10.0f)
             .put<float>(61, 1.0f));
    EXPECT_TRUE(bob().spell_projectiles[0].live);
}

TEST_F(SessionWiring, RemoteHitReactsWithTheMontageOfItsWeaponAndDirection) {
    struct Case {
        std::uint8_t kind, direction, variant, weapon;
        bool in_hand;
        std::u16string path;
    };
    const Case cases[] = {
        {0, 1, 0, 2, true, VekMP::directional_hit_path(17).path},   // two-handed, back, right hand
        {1, 2, 1, 1, true, VekMP::directional_hit_path(14).path},   // one-handed, left, left hand
        {0, 3, 0, 2, false, VekMP::directional_hit_path(3).path},   // sheathed: bare hands
        {2, 1, 0, 4, true, VekMP::knockback_path(9).path},          // a knockback of a two-handed axe
    };
    std::uint32_t request = 100;
    for (const Case& c : cases) {
        VekMP::RemotePlayerState& r = bob();
        r.equipmentWeapon = c.weapon;
        r.equipmentInHand = c.in_hand;
        r.visualPending = r.visualActive = false;
        feed(hit(kLocal, kBob, ++request, c.kind, c.direction, c.variant));
        EXPECT_EQ(stage(), "hit-result-remote-reaction-pending") << request;
        EXPECT_EQ(bob().actionType, 7) << request;
        EXPECT_EQ(bob().montageId, path_id(c.path)) << request;
        EXPECT_GT(bob().presentation_hold_ms, 0u) << request;
    }
}

// A cast state that arrives during a hit reaction cannot be shown then; the spell pass shows it
// from the state it holds once the reaction is over.
TEST_F(SessionWiring, TheSpellPassShowsACastHeldBackByAHitReaction) {
    mod->config.magic_replication = true;
    mod->session.magic_replication = true;
    feed(hit(kLocal, kBob, 300, 0, 1, 0));
    ASSERT_EQ(bob().actionType, 7);
    const Message charge = Message(MessageType::SpellCastState, 96)
                               .put<std::uint32_t>(7, kBob)
                               .put<std::uint32_t>(11, 6)
                               .put<std::uint16_t>(35, 5)  // fire ball
                               .put<std::uint8_t>(37, 3)   // charging
                               .put<std::uint8_t>(38, 1)
                               .put<std::uint8_t>(41, 1);
    feed(charge);
    EXPECT_EQ(bob().actionType, 7) << "the reaction plays on";
    // The reaction ends.
    VekMP::RemotePlayerState& r = bob();
    r.actionType = r.phase = 0;
    r.visualPending = r.visualActive = false;
    int passes = 0;
    // The magic assets load one at a time, 35 ms apart.
    for (; passes < 200 && bob().actionType != 6; ++passes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ASSERT_TRUE(mod->session.select_player_state(kBob, false));
        VekMP::update_remote_spell_presentation(*mod);
        mod->session.clear_player_selection();
    }
    EXPECT_EQ(bob().actionType, 6) << "shown after " << passes << " passes "
                                    << std::string(VekMP::remote_presentation_of(*mod).action_stages.magic.begin(),
                                                   VekMP::remote_presentation_of(*mod).action_stages.magic.end())
                                    << " stored cast " << int(bob().spell_cast_state[11]) << " phase " << int(bob().spell_cast_state[37]);
    EXPECT_EQ(bob().visualEventId, 6u);
    EXPECT_TRUE(bob().visualPending);
}

// A rune whose unequip ends while its cast still plays: the spell pass of that tick ends the cast
// with it and gives the ground overlay back.
TEST_F(SessionWiring, AnUnequipThatEndsDuringACastEndsTheCastInTheSamePass) {
    mod->config.magic_replication = true;
    mod->session.magic_replication = true;
    VekMP::RemotePlayerState& r = bob();
    r.actionType = VekMP::kActionCast;
    r.actionWeapon = 9;
    r.actionId = 12;
    r.visualActive = true;
    const std::uint64_t now = VekMP::Platform::tick_count_ms();
    VekMP::begin_remote_rune_transition(r.items.spell.rune, VekMP::kRuneUnequipping, 5, now - 1700);
    const std::uint32_t restores = VekMP::remote_presentation_of(*mod).restores_during_action;
    ASSERT_TRUE(mod->session.select_player_state(kBob, false));
    VekMP::update_remote_spell_presentation(*mod);
    mod->session.clear_player_selection();
    EXPECT_EQ(r.items.spell.rune.state, VekMP::kRuneNone);
    EXPECT_FALSE(r.items.spell.rune.terminal) << "torn down once";
    EXPECT_EQ(r.actionType, 0) << "the cast ended with the rune";
    EXPECT_FALSE(r.visualActive);
    EXPECT_EQ(VekMP::remote_presentation_of(*mod).restores_during_action, restores + 1) << "the ground overlay was restored";
    EXPECT_EQ(mod->session.local_cast.magic_stage, u"remote-spell-presentation-reset");
}

TEST_F(SessionWiring, LocalHitPlaysTheReactionOfTheWeaponLastSent) {
    VekMP::EquipmentSent& sent = mod->local.combat.equipmentSent;
    sent.valid = true;
    sent.active = 2;
    sent.flags = 2;  // in hand
    EXPECT_EQ(mod->session_services.local_hit_weapon_kind(), 2);
    feed(hit(kBob, kLocal, 5, 0, 1, 0));
    EXPECT_EQ(stage(), "hit-result-local-montage-started");
    EXPECT_EQ(mod->session.combat.localHitVisualStarts, 1u);
    EXPECT_GT(mod->session.combat.hitVisualDuration, 0.0f);
    // The montage chosen was the two-handed back reaction.
    const auto choice = mod->session_services.choose_hit_reaction(0, 2, 1, 0);
    EXPECT_EQ(choice.montage_id, path_id(VekMP::directional_hit_path(17).path));
    sent.flags = 0;  // sheathed
    EXPECT_EQ(mod->session_services.local_hit_weapon_kind(), 0);
}

TEST_F(SessionWiring, LocalStateHooksReadAndClearTheLocalPlayer) {
    VekMP::SessionServices& s = mod->session_services;
    float health = -1, max_health = -1;
    ASSERT_EQ(s.read_local_health(health, max_health), VekMP::SessionServices::HealthRead::ok);
    EXPECT_GT(max_health, 0.0f);
    EXPECT_GE(health, 0.0f);
    mod->local_pawn = nullptr;
    EXPECT_EQ(s.read_local_health(health, max_health), VekMP::SessionServices::HealthRead::pawn_unavailable);

    VekMP::LocalCastState& cast = mod->session.local_cast;
    cast.activeCastId = 5;
    cast.repeatPending = cast.activeRepeat = cast.released = true;
    cast.repeatReadyMs = cast.launchMs = 99;
    s.reset_local_cast_state(u"local-cast-refused");
    EXPECT_EQ(cast.activeCastId, 0u);
    EXPECT_FALSE(cast.repeatPending || cast.activeRepeat || cast.released);
    EXPECT_EQ(cast.repeatReadyMs + cast.launchMs, 0u);
    EXPECT_EQ(cast.magic_stage, u"local-cast-refused");
}

// A Welcome numbers world-object observations anew and has every monster proxy and nameplate
// shown afresh; the end of the session also leaves each monster waiting for the server's next state.
TEST_F(SessionWiring, AWelcomeAndASessionEndRenewTheObservationAndMonsterRecords) {
    VekMP::ServerSession& session = mod->session;
    mod->observation_counter = 12;
    mod->monster_messages.states[5].settled = true;
    mod->monster_messages.nameplates[5].name = u"Scavenger";
    ASSERT_NO_FATAL_FAILURE(welcome());
    EXPECT_EQ(mod->observation_counter, 0u);
    EXPECT_TRUE(mod->monster_messages.nameplates.empty());
    EXPECT_FALSE(mod->monster_messages.states.at(5).settled);
    EXPECT_FALSE(mod->monster_messages.states.at(5).awaiting_state);

    mod->monster_messages.states[5].settled = true;
    session.reset_session_on_disconnect();
    EXPECT_TRUE(mod->monster_messages.states.at(5).awaiting_state);
    EXPECT_FALSE(mod->monster_messages.states.at(5).settled);
}

// A Welcome and the end of a session take down the local player's projectile visuals (an effect
// component deactivated and destroyed, a fallback sphere actor destroyed; the slot back to its
// defaults) and the Welcome forgets the spell actors the local tracking followed.
TEST_F(SessionWiring, AWelcomeAndASessionEndClearTheLocalProjectileVisuals) {
    using namespace VekMP;
    RC::Unreal::UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    auto arm = [&](SpellProjectileSlot& slot, RC::Unreal::UObject* visual, bool fallback) {
        slot.projectile_id = 70;
        slot.live = true;
        slot.scale = 40.0f;
        slot.actor = visual;
        slot.visual.fallback = fallback;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "Welcome" : "session end");
        RC::Unreal::AActor* sphere = world->spawn_actor(actor_class, {0, 0, 0}, {0, 0, 0});
        RC::Unreal::UObject* effect = RC::Unreal::NewObject(world->pawn(), VekSim::find_class(u"/Script/Niagara.NiagaraComponent"));
        RC::Unreal::Engine::fields(effect).set<bool>(u"bActive", true);
        auto& slots = mod->session.local_cast.projectiles;
        arm(slots[0], sphere, true);
        arm(slots[31], effect, false);
        mod->local.projectiles.actors[7].actor = sphere;
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(welcome());
            EXPECT_EQ(mod->local.projectiles.actors[7].actor, nullptr) << "the followed spell actors are forgotten";
        } else {
            mod->session.reset_session_on_disconnect();
        }
        EXPECT_TRUE(sphere->IsGarbage());
        EXPECT_TRUE(effect->IsGarbage());
        EXPECT_FALSE(RC::Unreal::Engine::fields(effect).get<bool>(u"bActive")) << "deactivated first";
        for (const SpellProjectileSlot& slot : {slots[0], slots[31]}) {
            EXPECT_EQ(slot.projectile_id, 0u);
            EXPECT_FALSE(slot.live);
            EXPECT_EQ(slot.actor, nullptr);
            EXPECT_EQ(slot.scale, 24.0f);
        }
    }
}

// A canonical restore due from the old session does not fire in the new one: the Welcome drops
// it with the old session's intents.
TEST_F(SessionWiring, AWelcomeDropsTheOldSessionsCanonicalRestore) {
    VekMP::ServerSession& session = mod->session;
    session.consumables.restore_at_ms = 1;  // due
    ASSERT_NO_FATAL_FAILURE(welcome());
    // The new session's canonical values arrive; nothing restores them before a consumption.
    session.progression.presentStatMask = 1ull << 20;
    session.progression.stats[20] = 80;
    session.progression.pendingStatMask = 0;
    VekMP::step_consumable_intents(session, world->pawn());
    EXPECT_EQ(session.progression.pendingStatMask, 0u);
    EXPECT_EQ(session.consumables.restore_at_ms, 0u);
    // Control: a restore due in this session is carried out.
    session.consumables.restore_at_ms = 1;
    VekMP::step_consumable_intents(session, world->pawn());
    EXPECT_EQ(session.progression.pendingStatMask, 1ull << 20);
}

// A scripted animation the server orders waits while the local player consumes: also while the
// hand still reaches for the item, when no action is recorded and only the consume task the
// capture's detection follows holds it back; once the meal is over it plays.
TEST_F(SessionWiring, AScriptedAnimationWaitsForTheConsumeTaskTheCaptureFollows) {
    VekSim::register_local_player_verbs();
    VekSim::register_world_item_verbs();
    RC::Unreal::UObject* carry = RC::Unreal::Engine::fields(world->pawn()).get<RC::Unreal::UObject*>(u"m_CarryComponent");
    // Frames of the game with the mod's capture and scripted presentation, on the wall clock.
    auto play = [&](const std::string& script, int ms, const std::function<void()>& each) {
        VekSim::Driver driver = VekSim::Driver::parse(script);
        const auto started = std::chrono::steady_clock::now();
        for (std::uint64_t i = 1; std::chrono::steady_clock::now() - started < std::chrono::milliseconds(ms); ++i) {
            driver.apply(*world, i);
            world->tick(1.0f / 60);
            VekMP::capture_local_combat(mod->session, mod->local.combat, mod->local.capture, 0.0, world->pawn(), {}, nullptr);
            VekMP::present_scripted_animation(*mod);
            if (each) each();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    play("1 give 20 1", 3000, {});  // the game's consume functions load at frame 150
    // The order (pray, once) arrives once the consumption has begun.
    const auto order_pray = [this] {
        VekMP::LocalScriptedState& order = mod->session.local_scripted;
        order.message.fill(0);
        const auto put = [&order](std::size_t at, auto value) { std::memcpy(order.message.data() + at, &value, sizeof value); };
        put(7, kLocal);
        put(11, std::uint32_t{5});
        put(23, std::uint16_t{1});
        put(25, std::uint16_t{2});
        put(29, std::uint16_t{1 | 4});
        order.received_ms = VekMP::Platform::tick_count_ms();
        order.stage = u"accepted-pending";
    };
    int reaching = 0;
    bool was_in_hand = false;
    play("1 quick-eat-reach 20", 350, [&] {
        const bool in_hand = RC::Unreal::Engine::fields(carry).get<RC::Unreal::UObject*>(u"m_EquippedItem") != nullptr;
        was_in_hand = was_in_hand || in_hand;
        if (was_in_hand || !mod->session.consumables.tracking.active) return;
        if (reaching++ == 0) order_pray();
        EXPECT_EQ(mod->local.capture.currentAction, 0);
        EXPECT_FALSE(VekMP::local_scripted_animation_running(*mod)) << "played while the hand reaches for the item";
    });
    EXPECT_GT(reaching, 3) << "the consume task is followed while the hand reaches for the item";
    // After the meal the order plays.
    bool played = false;
    play("", 4000, [&] { played = played || VekMP::local_scripted_animation_running(*mod); });
    EXPECT_TRUE(played);
}

}  // namespace

namespace {

// A local pawn on its mount (the armed pair's rider, not back on foot) is not captured at all:
// nothing is bound, read or sent; once the pair is gone the same call captures.
TEST_F(SessionWiring, TheCaptureDoesNothingWhileTheLocalPawnRides) {
    struct Disarm {
        ~Disarm() { VekMP::reset_local_mount_tracking(); }
    } disarm;
    VekMP::RidingTrial& riding = VekMP::mount_work().riding;
    riding.armed = true;
    riding.armed_human_ref = VekMP::capture_object_reference(world->pawn());
    riding.armed_human = riding.armed_human_ref.handle;
    ASSERT_TRUE(mod->session_services.local_pawn_mount_riding());
    for (int i = 0; i < 3; ++i) {
        world->tick(1.0f / 60);
        VekMP::capture_local_actions(*mod, world->pawn());
    }
    EXPECT_EQ(mod->local.capture.lastCaptureMs, 0.0) << "captured while riding";
    EXPECT_EQ(mod->local.combat.animInstance, nullptr);
    EXPECT_FALSE(mod->local.capture.firstCaptureDone);
    VekMP::reset_local_mount_tracking();
    VekMP::capture_local_actions(*mod, world->pawn());
    EXPECT_GT(mod->local.capture.lastCaptureMs, 0.0);
    EXPECT_NE(mod->local.combat.animInstance, nullptr);
    EXPECT_TRUE(mod->local.capture.firstCaptureDone);
}

// A hit kept by a mount pair: its riding log line carries the saddle check and is followed by the
// riding status line.
TEST_F(SessionWiring, AHitKeptByAMountPairWritesItsLineAndTheRidingStatus) {
    VekMP::set_mount_log_folder(folder);
    mod->session_services.preserve_hit_pair(7, true);
    std::ifstream in(folder / VekMP::EventLogName::kMountRiding);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("hit-pair-preserved attacker=7 terminal=1 saddleAttached=0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("status riding-trial=inactive"), std::string::npos) << lines[1];
    VekMP::set_mount_log_folder({});
}

// The item of a consume interaction is shown only while the interaction plays and inside its
// window; an interaction that ended, or another action, takes the item away.
TEST_F(SessionWiring, AHeldItemIsShownOnlyWhileItsInteractionPlays) {
    RC::Unreal::AActor* proxy = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    VekMP::RemotePlayerState& r = bob();
    const auto eating = [&r] {
        r.actionType = VekMP::kActionInteract;
        r.actionInteraction = 4;
        r.actionVisual = 1;
        r.actionItemId = VekMP::item_id_of_key("itfo_apple");
        r.actionStartMs = 1000;
        r.visualPending = true;
        r.visualActive = false;
    };
    eating();
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 2000);  // in the window, not playing yet
    ASSERT_TRUE(VekMP::held_prop_recorded(r.items.held));
    EXPECT_FALSE(r.items.held.visible);
    r.visualPending = false;
    r.visualActive = true;
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 2000);
    EXPECT_TRUE(r.items.held.visible);
    r.visualActive = false;  // over
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 2100);
    EXPECT_FALSE(VekMP::held_prop_recorded(r.items.held));
    eating();
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 2000);
    ASSERT_TRUE(VekMP::held_prop_recorded(r.items.held));
    r.actionType = VekMP::kActionAttack;  // another action
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 2100);
    EXPECT_FALSE(VekMP::held_prop_recorded(r.items.held));
}

// The item held during an interaction is attached again when the player's identity mesh
// generation changes (a new body mesh).
TEST_F(SessionWiring, AHeldItemFollowsTheIdentityMeshGeneration) {
    RC::Unreal::AActor* proxy = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    RC::Unreal::UObject* mesh = RC::Unreal::UObjectGlobals::FindObject(nullptr, proxy, std::u16string_view(u"CharacterMesh0"));
    ASSERT_NE(mesh, nullptr);
    VekMP::RemotePlayerState& r = bob();
    r.actionType = VekMP::kActionInteract;
    r.visualPending = true;
    r.actionInteraction = 4;  // eating
    r.actionVisual = 1;
    r.actionItemId = VekMP::item_id_of_key("itfo_apple");
    r.identity.mutable_generation = 1;
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 1000);
    ASSERT_NE(r.items.held.component, nullptr);
    EXPECT_EQ(r.items.held.attached_generation, 1u);
    r.identity.mutable_generation = 2;
    VekMP::update_remote_interaction_held_item(*mod, r, proxy, 1100);
    EXPECT_EQ(r.items.held.attached_generation, 2u);
}

// A new remote order starts the presentation's retry bookkeeping afresh: the wait and the
// revision given up on of the old order do not hold the new one back.
TEST_F(SessionWiring, ANewRemoteOrderForgetsTheOldOrdersRetryWait) {
    VekMP::ScriptedVisualRetry& retry = VekMP::remote_presentation_of(*mod).of(kBob).scripted;
    retry.failing_revision = 6;
    retry.attempts = 3;
    retry.next_retry_ms = ~0ull;
    retry.terminal_revision = 5;
    mod->session_services.reset_remote_scripted_progress(bob());
    EXPECT_EQ(retry.failing_revision, 0);
    EXPECT_EQ(retry.attempts, 0);
    EXPECT_EQ(retry.next_retry_ms, 0u);
    EXPECT_EQ(retry.terminal_revision, 0);
}

}  // namespace

namespace {

// The melee weapon step follows the proxy's hidden flag as the game sets it, call by call, and a
// new proxy in the record is read for itself.
TEST_F(SessionWiring, TheWeaponStepFollowsTheProxysHiddenFlag) {
    RC::Unreal::UClass* character = VekSim::find_class(u"/Script/Engine.Character");
    RC::Unreal::AActor* first = world->spawn_actor(character, {500, 0, 90}, {});
    RC::Unreal::AActor* second = world->spawn_actor(character, {700, 0, 90}, {});
    const auto mesh_of = [](RC::Unreal::AActor* proxy) {
        return RC::Unreal::UObjectGlobals::FindObject(nullptr, proxy, std::u16string_view(u"CharacterMesh0"));
    };
    VekMP::RemotePlayerState& r = bob();
    r.proxy_actor = first;
    r.equipmentWeapon = r.equippedWeapon = 1;
    r.equipmentInHand = r.hasEquippedWeapon = true;
    ASSERT_TRUE(VekMP::update_remote_weapon_component(*mod, r, mesh_of(first)));
    ASSERT_TRUE(r.items.weapon.shown);

    first->SetActorHiddenInGame(true);
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh_of(first))) << "hidden at the next call";
    EXPECT_EQ(r.items.weapon.status, u"hidden-with-proxy");
    EXPECT_FALSE(r.items.weapon.shown);
    first->SetActorHiddenInGame(false);
    EXPECT_TRUE(VekMP::update_remote_weapon_component(*mod, r, mesh_of(first))) << "shown again";

    second->SetActorHiddenInGame(true);
    r.proxy_actor = second;
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh_of(second))) << "the new proxy's own flag";
    r.proxy_actor = first;
    first->SetActorHiddenInGame(true);
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh_of(first)));
    world->destroy_actor(first);
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, nullptr));
    EXPECT_EQ(r.items.weapon.status, u"proxy-or-mesh-unavailable") << "a proxy that is gone is not hidden: the step itself lets go";
}

// A player with no weapon whose proxy is hidden: the step leaves the record as it is, even on the
// short way of a player with nothing of a weapon left.
TEST_F(SessionWiring, AHiddenProxysWeaponAtRestIsLeftAlone) {
    RC::Unreal::AActor* proxy = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    RC::Unreal::UObject* mesh = RC::Unreal::UObjectGlobals::FindObject(nullptr, proxy, std::u16string_view(u"CharacterMesh0"));
    VekMP::RemotePlayerState& r = bob();
    r.proxy_actor = proxy;
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh));
    ASSERT_EQ(r.items.weapon.status, u"hidden-no-equipped-melee-weapon");
    r.items.weapon.next_check_ms = 1.0;  // due
    proxy->SetActorHiddenInGame(true);
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh));
    EXPECT_EQ(r.items.weapon.next_check_ms, 1.0) << "nothing written while the proxy is hidden";
    proxy->SetActorHiddenInGame(false);
    EXPECT_FALSE(VekMP::update_remote_weapon_component(*mod, r, mesh));
    EXPECT_GT(r.items.weapon.next_check_ms, 1.0) << "shown: the check time moves";
}

}  // namespace

namespace {

// A readied rune or a drawn bow takes the hand: the sword Bob holds goes to his back, and comes
// back to the hand when the rune or the bow is put away.
TEST_F(SessionWiring, TheWeaponStepLeavesTheHandToARuneOrABow) {
    RC::Unreal::AActor* proxy = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    RC::Unreal::UObject* mesh = RC::Unreal::UObjectGlobals::FindObject(nullptr, proxy, std::u16string_view(u"CharacterMesh0"));
    VekMP::RemotePlayerState& r = bob();
    r.proxy_actor = proxy;
    r.equipmentWeapon = r.equippedWeapon = 1;
    r.equipmentInHand = r.hasEquippedWeapon = true;
    struct Case {
        const char* what;
        bool rune;
        std::uint8_t sync_kind;
        bool hand_known;
        std::uint8_t hand_kind;
        std::u16string_view socket;
    } cases[] = {
        {"sword in hand", false, 0, false, 0, u"weapon_rSocket"},
        {"readied rune", true, 0, false, 0, u"sword_holder_02Socket"},
        {"sword again", false, 0, false, 0, u"weapon_rSocket"},
        {"bow drawn in the ranged sync", false, 7, false, 0, u"sword_holder_02Socket"},
        {"crossbow in the hand state", false, 7, true, 8, u"sword_holder_02Socket"},
        {"bow put away", false, 0, false, 0, u"weapon_rSocket"},
    };
    for (const Case& c : cases) {
        r.weapon_loadout.fill(0);
        r.ranged_sync.fill(0);
        if (c.rune) {
            const std::uint16_t spell = 2, readied = 0x2;
            std::memcpy(r.weapon_loadout.data() + 7, &kBob, 4);
            std::memcpy(r.weapon_loadout.data() + 23, &spell, 2);
            std::memcpy(r.weapon_loadout.data() + 27, &readied, 2);
        }
        if (c.sync_kind != 0) {
            std::memcpy(r.ranged_sync.data() + 7, &kBob, 4);
            r.ranged_sync[51] = c.sync_kind;
            r.ranged_sync[55] = 0x2;
        }
        r.handStateKnown = r.handStateInHand = c.hand_known;
        r.handStateKind = c.hand_kind;
        EXPECT_TRUE(VekMP::update_remote_weapon_component(*mod, r, mesh)) << c.what;
        EXPECT_EQ(r.items.weapon.socket, c.socket) << c.what;
        EXPECT_EQ(r.items.weapon.last_in_hand, c.socket == u"weapon_rSocket") << c.what;
    }
}

}  // namespace

namespace {

// A pawn whose forward yaw cannot be read is held at the yaw of the last movement snapshot sent.
TEST_F(SessionWiring, ALocalHitPushFallsBackToTheYawLastSent) {
    mod->local.movement.lastSentYaw = 135.0;
    VekMP::LocalHitDisplacementPort port = VekMP::local_hit_displacement_port(*mod);
    port.forward_yaw = [] { return std::optional<double>(); };
    const Message push = hit(kBob, kLocal, 1073741825, 0, 1, 0).put<float>(66, 1.0f).put<float>(70, 0.0f).put<float>(74, 100.0f);
    VekMP::LocalHitDisplacement local;
    VekMP::start_local_hit_displacement(local, port, push.bytes.data(), 10000);
    ASSERT_EQ(local.stage, u"hit-displacement-local-started");
    EXPECT_TRUE(mod->session.freeze_anchor.valid);
    EXPECT_EQ(mod->session.freeze_anchor.yaw, 135.0);
}

// The local push arms the session's hit hold (the combat control lock) from its start and never
// shortens one already running; a drawn two-handed weapon takes 500 ms off a knockback's packet
// time, anything else 300 ms.
TEST_F(SessionWiring, TheLocalPushArmsTheHitHoldFromItsStart) {
    struct Case {
        const char* what;
        bool two_handed;
        std::uint64_t hold_ahead;  // a hold already running, ms past now (0: none)
        std::uint64_t lock;        // expected ms past the push's start
    };
    const Case cases[] = {
        {"no weapon drawn", false, 0, 1700},
        {"two-handed weapon drawn", true, 0, 1573},
        {"a longer hold stays", false, 60000, 60000},
    };
    std::uint32_t request = 500;
    for (const Case& c : cases) {
        mod->local.combat.meleeDrawn = c.two_handed;
        mod->local.combat.activeHandKind = c.two_handed ? 2 : 0;
        const std::uint64_t before = mod->session_services.tick_ms();
        mod->session.local_life.hit_hold_until_ms = c.hold_ahead != 0 ? before + c.hold_ahead : 0;
        const Message push = hit(kBob, kLocal, ++request, 2, 1, 0)
                                 .put<std::uint32_t>(50, 2000)
                                 .put<float>(66, 1.0f)
                                 .put<float>(70, 0.0f)
                                 .put<float>(74, 100.0f);
        mod->session_services.start_local_hit_displacement(push.bytes.data());
        const std::uint64_t after = mod->session_services.tick_ms();
        ASSERT_EQ(mod->local_hit_displacement.stage, u"hit-displacement-local-started") << c.what;
        EXPECT_GE(mod->session.local_life.hit_hold_until_ms, before + c.lock) << c.what;
        EXPECT_LE(mod->session.local_life.hit_hold_until_ms, after + c.lock) << c.what;
    }
}

// A remote push starts where the proxy is shown, waits for the player's next snapshot and is
// counted on the player's record; a draw reported late hands its texts and the refresh to the weapon.
TEST_F(SessionWiring, ARemotePushFollowsTheProxyAndALateDrawReachesTheWeapon) {
    VekMP::RemotePresentationRecord& shown = VekMP::remote_context(*mod).state(bob());
    shown.display_initialized = true;
    shown.display_position = {500.0, 600.0, 700.0};
    const Message push = hit(kLocal, kBob, 1073741825, 2, 1, 0).put<float>(66, 0.0f).put<float>(70, 1.0f).put<float>(74, 100.0f);
    mod->session_services.start_remote_hit_displacement(bob(), push.bytes.data());
    const VekMP::HitDisplacement& d = shown.displacement;
    EXPECT_TRUE(d.active);
    EXPECT_TRUE(d.awaiting_arrival);
    EXPECT_EQ(d.start.x, 500.0);
    EXPECT_EQ(d.start.z, 700.0);
    EXPECT_EQ(d.target.x, 500.0);
    EXPECT_EQ(d.target.y, 700.0);
    EXPECT_EQ(bob().items.remoteHitDisplacementStarts, 1u);

    bob().items.weapon.refresh = false;
    mod->session_services.update_authoritative_draw_sheath(bob(), true, 5, mod->session_services.tick_ms() - 5000, 1);
    EXPECT_TRUE(bob().items.weapon.refresh);
    EXPECT_EQ(bob().items.weapon.status, u"draw-transition-authoritative-complete");
    EXPECT_EQ(bob().items.sound.stage, u"draw-sound-expired-authoritative");
}

// A new pawn gives consumable hooks that are not all in a fresh round of attempts at once;
// with all three in, the counters are left alone.
TEST_F(SessionWiring, ANewPawnRetriesTheConsumableHooksAtOnce) {
    for (const std::uint8_t mask : {std::uint8_t{3}, std::uint8_t{7}}) {
        mod->local.authority = {};
        mod->consumable_hook_mask = mask;
        mod->consumable_hook_attempts = VekMP::kConsumableHookAttemptLimit;
        mod->consumable_hook_next_ms = ~0ull;
        mod->tick = 100;
        VekMP::tick_player_state_authority(*mod, world->pawn());
        ASSERT_EQ(mod->local.authority.binding.pawn, world->pawn()) << int(mask);
        const bool retried = mod->consumable_hook_attempts == 0 && mod->consumable_hook_next_ms == 0;
        EXPECT_EQ(retried, mask != 7) << int(mask);
        // The same pawn again: nothing changes.
        mod->consumable_hook_attempts = 5;
        mod->tick = 108;
        VekMP::tick_player_state_authority(*mod, world->pawn());
        EXPECT_EQ(mod->consumable_hook_attempts, 5) << int(mask);
    }
}

}  // namespace

namespace {

// The proxy component dump: only with debug writes; a header, the proxy and its class, a blank
// line, then each of the six component classes with the proxy's components of it numbered from 0.
TEST_F(SessionWiring, TheProxyComponentDumpListsEachClasssComponentsFromZero) {
    RC::Unreal::AActor* proxy = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
    const std::filesystem::path file = folder / "native-proxy-components.txt";
    mod->session.registry.select_player_state(kBob, false);
    mod->config.debug_writes = false;
    VekMP::write_proxy_components_dump(*mod, proxy);
    EXPECT_FALSE(std::filesystem::exists(file)) << "debug writes off";
    mod->config.debug_writes = true;
    VekMP::write_proxy_components_dump(*mod, proxy);
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "# Remote proxy component debug\nproxy=" + VekMP::utf16_to_utf8_lossy(proxy->GetFullName()) + "\nclass=";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    const std::size_t blank = text.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << text;
    EXPECT_EQ(text.substr(blank + 2, 40), "[/Script/Engine.SkeletalMeshComponent] c") << text;
    RC::Unreal::UObject* mesh = RC::Unreal::UObjectGlobals::FindObject(nullptr, proxy, std::u16string_view(u"CharacterMesh0"));
    ASSERT_NE(mesh, nullptr);
    const std::string skeletal = text.substr(blank + 2, text.find("[/Script/Engine.SkinnedMeshComponent]") - blank - 2);
    EXPECT_NE(skeletal.find("\n  0: " + VekMP::utf16_to_utf8_lossy(mesh->GetFullName()) + "\n"), std::string::npos) << skeletal;
    EXPECT_EQ(skeletal.find("  1: "), std::string::npos) << "one skeletal mesh: " << skeletal;
    for (const char* path : {"SkeletalMeshComponent", "SkinnedMeshComponent", "MeshComponent", "PrimitiveComponent",
                             "SceneComponent", "ActorComponent"})
        EXPECT_NE(text.find(std::string("[/Script/Engine.") + path + "] class="), std::string::npos) << path;
}

}  // namespace

namespace {

// A bound pawn that is not the local player's sends no snapshot and loses its binding.
TEST_F(SessionWiring, ASnapshotOfABoundPawnNotTheLocalPlayersDropsTheBinding) {
    RC::Unreal::AActor* other = world->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {300, 0, 90}, {});
    mod->local_pawn = other;
    EXPECT_FALSE(mod->send_local_movement_snapshot(other));
    EXPECT_EQ(mod->local_pawn, nullptr);
}

}  // namespace
