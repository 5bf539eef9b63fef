// The local identity steps of the mod object: each hands the session's identity inputs, the local
// pawn, the armor index and the customization table to mod/identity.
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/local_identity_body.hpp"

namespace VekMP {

namespace {

// Collects the session's identity values, the local pawn and the customization table afresh for
// each step and runs the step on the one shared block, local_identity.body. The values are a
// snapshot of the moment of the call, while the two callbacks refer back to the mod object, so the
// inputs must not outlive it. Changes from the server are noted as stage text in the same block.
// Work due after a welcome waits behind two flags until run_due_welcome_work does it, the reset
// before the reports.
LocalIdentityInputs local_identity_inputs(VekNativeMod& mod) {
    const ServerSession& s = mod.session;
    LocalIdentityInputs in;
    in.pawn = mod.local_pawn;
    in.player_id = s.player_id;
    // An armor value that is unknown or out of range becomes 0: 24 passes, 25 gives 0.
    in.armor = s.armor.canonical_known && s.armor.canonical <= 24 ? s.armor.canonical : 0;
    in.skin_known = s.local_skin_known;
    in.skin = s.local_skin_index;
    in.skin_sequence = s.local_skin_sequence;
    in.body_head_known = s.local_body_head_known;
    in.body = s.local_body_index;
    in.head = s.local_head_index;
    in.body_head_sequence = s.local_body_head_sequence;
    in.requested_epoch = s.local_identity_revision;
    // A borrowed pointer: the mod object keeps ownership, and it is null while no table is held.
    in.table = mod.customization_table.get();
    // A game thread id of 0 means none is recorded yet, and then no thread counts as the game
    // thread.
    in.on_game_thread = mod.game_thread_id != 0 && current_thread_id() == mod.game_thread_id;
    in.request_refresh = [&mod](std::u16string_view reason) { mod.session.request_local_identity_refresh(reason); };
    in.visual_trace = [&mod](std::string_view stage, RC::Unreal::UObject* generator, RC::Unreal::UObject* instance,
                             RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh) {
        append_identity_visual_trace(mod, "local", stage, generator, instance, definition, mesh);
    };
    return in;
}

}  // namespace

// No recursion here or in the three functions below: the two arguments select the overload that
// works on the block and the inputs.
void maintain_local_identity_body(VekNativeMod& mod) { maintain_local_identity_body(mod.local_identity.body, local_identity_inputs(mod)); }
void generate_local_identity_body(VekNativeMod& mod) { generate_local_identity_body(mod.local_identity.body, local_identity_inputs(mod)); }
void update_local_identity_head_visual(VekNativeMod& mod) {
    update_local_identity_head_visual(mod.local_identity.body, local_identity_inputs(mod));
}
void publish_local_identity_body(VekNativeMod& mod) { publish_local_identity_body(mod.local_identity.body, local_identity_inputs(mod)); }

void ModSessionServices::reset_local_identity_generation() {
    VekMP::reset_local_identity_generation(mod_.local_identity.body, mod_.session.local_identity_refresh_reason);
}

void ModSessionServices::note_local_identity_change_received(bool appearance) {
    LocalIdentityBlock& block = mod_.local_identity.body;
    block.stage = u"authoritative-change-received";
    // The appearance stage moves only for an appearance change; another change leaves its last
    // text standing.
    if (appearance) block.appearance_stage = u"authoritative-change-received";
}

// A new session: the local head overlay goes, the identity block starts over.
void reset_local_identity_on_welcome(VekNativeMod& mod) {
    clear_local_identity_head_visual(mod);
    reset_local_identity_block(mod.local_identity.body);
}

void run_due_welcome_work(VekNativeMod& mod) {
    if (mod.local_identity_reset_due) {
        // The flag drops before the work starts, so a request raised while it runs is kept for the
        // next call instead of being wiped.
        mod.local_identity_reset_due = false;
        reset_local_identity_on_welcome(mod);
    }
    // Reports come second, so when both are due they go out after the old identity block has been
    // reset.
    if (mod.welcome_reports_due) {
        mod.welcome_reports_due = false;
        send_welcome_reports(mod);
    }
}

}  // namespace VekMP
