// What the session asks of the local capture's bow and spell records, the pickup trace, the
// armor authority's log and the consumable intents' reset.
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/local/ranged_hand_edges.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

// A flood of Welcomes sends them once a tick (run_due_welcome_work).
void ModSessionServices::send_welcome_reports() { mod_.welcome_reports_due = true; }

void send_welcome_reports(VekNativeMod& mod) {
    send_progression_mutation(mod.session, 0, 0, 0.0f);
    LocalCaptureState& local = mod.local;
    MagicContext magic{mod.session, local.magic, local.spell_cast, local.combat.runeInHand};
    send_weapon_loadout(magic, true);
}

void ModSessionServices::track_ranged_hand_edges(RemotePlayerState& record, std::uint8_t weapon, std::uint16_t flags,
                                                 std::uint32_t item_id) {
    const std::u16string_view stage =
        track_remote_ranged_hand_edges(record, record.player_id, weapon, flags, item_id, tick_ms());
    if (stage.empty()) return;
    mod_.session.ranged.ranged_stage = std::u16string(stage);
    // A seed and a sheath re-arm the hand-edge template; a weapon coming into the hand also
    // forgets the presentation's one-shot memory.
    const RemoteContext& ctx = remote_context(mod_);
    const bool to_hand = stage == u"ranged-hand-state-seeded-hand" || stage == u"ranged-hand-edge-draw";
    if (stage != u"ranged-hand-edge-draw") reset_ranged_hand_edge_template(ctx, record);
    if (to_hand) reset_remote_ranged_one_shot(ctx, record);
}

void ModSessionServices::clear_remote_ranged_presentation(RemotePlayerState& record) {
    forget_remote_ranged_shot(remote_context(mod_), record);
}

void ModSessionServices::apply_mana_correction(float mana, float max_mana, std::string_view label) {
    // A consumable result re-applies both halves even when they look unchanged.
    queue_mana_correction(mod_.session, mana, max_mana, label, label == "consumable-result");
}

void ModSessionServices::apply_pending_progression_corrections(std::string_view stage) {
    requeue_vital_pairs(mod_.session, mod_.local.combat.health, mod_.local.combat.maxHealth, stage);
}

void ModSessionServices::record_pickup_trace_event(std::string_view stage, std::uint64_t object, std::uint32_t revision,
                                                   std::uint32_t item, std::uint32_t player, std::uint32_t flags) {
    VekMP::record_pickup_trace_event(pickup_trace_stage_of(stage), PickupTraceEvent{object, revision, item, player, flags});
}

void ModSessionServices::begin_pickup_trace_span(SessionTraceSpan& span) {
    span.start_us = VekMP::begin_pickup_trace_span(0, {}, span.force).start_us;
}

void ModSessionServices::end_pickup_trace_span(const SessionTraceSpan& span) {
    PickupTraceSpan closed;
    closed.stage = pickup_trace_stage_of(span.stage);
    closed.object = span.object;
    closed.revision = span.revision;
    closed.item = span.item;
    closed.player = span.player;
    closed.flags = span.flags;
    closed.start_us = span.start_us;
    closed.force = span.force;
    VekMP::end_pickup_trace_span(closed);
}

void ModSessionServices::write_armor_authority_log(std::string_view stage) {
    VekMP::write_armor_authority_log(mod_.session, stage, mod_.local.authority.inventory.sweep.phase);
}

void write_armor_authority_log(VekNativeMod& mod, std::u16string_view stage) {
    VekMP::write_armor_authority_log(mod.session, std::string(stage.begin(), stage.end()), mod.local.authority.inventory.sweep.phase);
}

// A Welcome: no intent, deferred consumption or presentation correction of the old session stays.
void ModSessionServices::reset_consumable_authority_state() {
    reset_consumable_intents(mod_.session);
    mod_.local.capture.consume = ConsumableCallState{};
}

}  // namespace VekMP
