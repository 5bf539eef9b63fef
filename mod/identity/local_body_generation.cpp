// The private generation of a local body for the current armor (prebaked overlay mode): per
// requested epoch either a body the game already rendered, or a clone of the pawn's instance
// dressed with the armor, generated, settled and committed as the captured body.
#include <array>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Produces a body mesh that matches the requested armor, one epoch at a time.
// generate_local_identity_body is meant to be called repeatedly: each call takes one step and
// returns, and what must survive lives in LocalIdentityBlock, chiefly its private_body record.
// Once its early exits are passed, it builds a short-lived Generation whose start, poll and commit
// follow the record's states kIdle, kGenerating and kReady, while a failure parks the record in
// kRetryWait. Setting committed_epoch closes an epoch, and later calls with the same epoch return
// early.
std::u16string local_body_generation_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

std::u16string path_of(const UObject* object) { return path_from_full_name(full_name_or_none(object)); }

// Each name is used twice in start(): as an option parameter on the clone and as a string property
// on the visual definition. An entry therefore has to carry the same spelling on both sides to
// have an effect.
constexpr std::array<std::u16string_view, 22> kMutableSlots = {
    u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands", u"Belt", u"Bag", u"Pants",
    u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L", u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace",
    u"Accessories", u"Poncho"};

// A transient, rooted object of the visuals component's class with the pawn as outer.
UObject* create_private_body_generator(UObject* visuals, UObject* pawn) {
    if (!is_live_object(visuals) || !is_live_object(pawn)) return nullptr;
    try {
        RC::Unreal::UClass* cls = visuals->GetClassPrivate();
        const std::u16string name = full_name_or_none(cls);
        // The searched name is 25 characters long, so the length test only skips names that could
        // not contain it.
        if (!is_live_object(cls) || name.size() <= 24 || name.find(u"CharacterVisualsComponent") == std::u16string::npos) return nullptr;
        RC::Unreal::FStaticConstructObjectParameters params;
        params.Class = cls;
        params.Outer = pawn;
        params.SetFlags = static_cast<RC::Unreal::EObjectFlags>(64);
        UObject* generator = RC::Unreal::UObjectGlobals::StaticConstructObject(params);
        // The root set keeps the garbage collector from reclaiming the generator while it waits
        // between calls.
        if (pin_object_in_root_set(generator) == nullptr) return nullptr;
        set_bool_property_by_name(generator, u"bAutoActivate", false);
        return generator;
    } catch (...) {
        // An exception ends as null too, which start() reports as private-generator-create-failed.
        return nullptr;
    }
}

// Lives for one call only, since it holds references to the caller's block and inputs. The time is
// sampled once, so every deadline in a call is compared with the same instant.
struct Generation {
    LocalIdentityBlock& block;
    const LocalIdentityInputs& in;
    std::uint64_t epoch;
    double now;

    IdentityMeshCacheRecord& r() { return block.private_body; }
    // Writes the word to both the record's stage and the block's private_status. The timed-out
    // path sets private_status alone, so the stage still names the last failure when it is logged.
    void status(std::u16string_view word) {
        r().stage = word;
        block.private_status = word;
    }
    // Parks the record for two seconds. It does not count an attempt; start() does that once it
    // has a live clone.
    void fail(std::u16string_view word) {
        r().state = IdentityMeshCacheRecord::kRetryWait;
        r().retry_at_ms = now + 2000.0;
        block.retry_copy = r().retry_at_ms;
        status(word);
        write_engine_main_log(u"local identity body generation failed epoch=" + local_body_generation_num(epoch) + u" stage=" + std::u16string(word) +
                              u" attempt=" + local_body_generation_num(r().attempts));
    }

    // Works on a clone, so the pawn's own instance keeps its options. The order matters: clear the
    // slots, initialise the generator, write and read back the definition's slots, then request
    // the update. The record becomes kGenerating only after that request is accepted.
    void start(UObject* visuals, UObject* instance, UObject* source) {
        IdentityMeshCacheRecord& rec = r();
        if (!is_live_object(rec.private_visuals_component)) rec.private_visuals_component = create_private_body_generator(visuals, in.pawn);
        UObject* generator = rec.private_visuals_component;
        if (!is_live_object(generator)) return fail(u"private-generator-create-failed");
        UObject* clone = pin_object_in_root_set(call_ufunction_returning_object(instance, u"Clone"));
        if (!is_live_object(clone)) return fail(u"private-instance-clone-failed");
        // The previous clone loses its pin only after the new one is live, so a failed clone
        // leaves the record's clone as it was.
        unpin_object_from_root_set(rec.mutable_clone);
        rec.mutable_clone = clone;
        // Saturates instead of wrapping: 254 becomes 255, and 255 stays 255 rather than returning
        // to 0.
        const std::uint8_t attempt = rec.attempts == 255 ? 255 : static_cast<std::uint8_t>(rec.attempts + 1);
        rec.attempts = attempt;
        rec.slot_reset_writes = 0;
        rec.definition_slot_writes = 0;
        rec.started = false;
        rec.armor_class = u"character-default";
        // Clears what the copied instance was wearing. Without this, a slot the definition leaves
        // empty would keep its old option and show up in the new body.
        for (std::u16string_view slot : kMutableSlots)
            if (set_int_parameter_selected_option(clone, slot, u"None")) ++rec.slot_reset_writes;
        if (!static_customizable_object_init(generator, in.pawn, clone, block.default_character_definition, source) ||
            !read_character_visuals_identity(generator, clone, block.default_character_definition, source, u"NH", false))
            return fail(u"private-player-body-init-failed");
        // Collected over the whole loop rather than returning at the first mismatch, so the armor
        // and clothes readbacks are still recorded. A missing or empty property is skipped and
        // does not count as a mismatch.
        bool match = true;
        for (std::u16string_view slot : kMutableSlots) {
            const auto value = read_string_property(source, slot);
            if (!value || value->empty()) continue;
            if (!set_int_parameter_selected_option(clone, slot, *value)) {
                match = false;
                continue;
            }
            ++rec.definition_slot_writes;
            const auto back = get_int_parameter_selected_option(clone, slot);
            // An unreadable option compares unequal to the value, so it counts as a mismatch as
            // well.
            if (back != *value) match = false;
            if (slot == u"Armor") {
                rec.requested_armor_option = *value;
                rec.readback_armor_option = back.value_or(u"");
            } else if (slot == u"Clothes") {
                rec.requested_clothes_option = *value;
                rec.readback_clothes_option = back.value_or(u"");
            }
        }
        // With armor requested but no slot written, the result would carry nothing from the armor
        // definition. Armor 0 may legitimately write none.
        if (rec.definition_slot_writes == 0 && in.armor != 0) return fail(u"armor-visual-has-no-mutable-slots");
        rec.requested_head_option = u"Head_01";
        if (!match || !read_identity_definition_name(generator, clone, 0, rec.readback_head_option))
            return fail(u"body-slot-readback-mismatch");
        // The update is asynchronous, so no mesh is expected here; poll() collects it later. The
        // slots must be final before this request.
        if (!call_ufunction_with_bool_params(clone, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true))
            return fail(u"private-async-update-failed");
        rec.visual_definition = source;
        rec.character_definition = block.default_character_definition;
        rec.skin_index = in.skin;
        rec.body_index = in.body;
        rec.head_index = in.head;
        rec.requested_at_ms = now;
        rec.next_poll_at_ms = now + 100.0;
        rec.state = IdentityMeshCacheRecord::kGenerating;
        rec.prebaked_name = u"NH";
        rec.requested_face_name = read_string_property(generator, u"m_faceName").value_or(u"");
        rec.visual_definition_path = path_of(source);
        rec.started = true;
        rec.update_observed = false;
        rec.settle_timer_started = false;
        status(u"private-generation-started");
        block.attempt_copy = attempt;
        write_engine_main_log(u"local identity private body generation started epoch=" + local_body_generation_num(epoch) + u" attempt=" + local_body_generation_num(attempt) +
                              u" armor=" + local_body_generation_num(in.armor) + u" class=" + rec.armor_class + u" resetSlots=" +
                              local_body_generation_num(static_cast<std::uint32_t>(rec.slot_reset_writes)) + u" definitionSlots=" +
                              local_body_generation_num(static_cast<std::uint32_t>(rec.definition_slot_writes)));
    }

    // Accepts a mesh only when the instance has been idle for 150 ms, over at least two idle
    // polls, and has returned the same mesh at least twice. With idle polls at 1000, 1100 and 1200
    // ms and one mesh throughout, 1100 has the counts but only 100 ms of quiet, so 1200 is the
    // first to accept.
    void poll() {
        IdentityMeshCacheRecord& rec = r();
        if (now < rec.next_poll_at_ms) return;
        rec.next_poll_at_ms = now + 100.0;
        ++rec.system_queries;
        const double elapsed = now - rec.requested_at_ms;
        const std::optional<bool> updating = query_mutable_instance_updating(rec.mutable_clone);
        // No answer is different from "not updating": it leaves the settle counters alone and
        // fails only once 30 seconds have passed since the request.
        if (!updating) {
            ++rec.system_query_failures;
            if (elapsed >= 30000.0) return fail(u"mutable-system-query-timeout");
            return status(u"mutable-system-query-pending");
        }
        rec.system_query_available = true;
        // Renewed activity cancels the quiet period and both counters, because the mesh may still
        // be replaced.
        if (*updating) {
            rec.update_observed = true;
            rec.settle_timer_started = false;
            rec.quiet_since_ms = 0;
            rec.mesh_stable_polls = 0;
            rec.completion_fence_polls = 0;
            return status(u"private-mutable-update-active");
        }
        if (rec.settle_timer_started) {
            if (rec.completion_fence_polls < 65535) ++rec.completion_fence_polls;
        } else {
            rec.settle_timer_started = true;
            rec.quiet_since_ms = now;
            rec.completion_fence_polls = 1;
        }
        UObject* mesh = call_ufunction_int_arg_returning_object(rec.mutable_clone, u"GetSkeletalMesh", u"ComponentIndex", 0);
        if (!is_live_object(mesh)) {
            if (elapsed >= 30000.0) return fail(u"private-generation-timeout");
            return status(u"private-generation-pending");
        }
        // A different mesh starts its own count at 1, though the quiet period measured on the
        // instance carries on.
        if (mesh != rec.observed_mesh) {
            rec.observed_mesh = mesh;
            rec.observed_mesh_path = path_of(mesh);
            rec.first_observed_at_ms = rec.last_mesh_change_at_ms = now;
            rec.mesh_stable_polls = 1;
            return status(u"private-mesh-settling");
        }
        if (rec.mesh_stable_polls < 65535) ++rec.mesh_stable_polls;
        if (!(now - rec.quiet_since_ms >= 150.0 && rec.completion_fence_polls > 1 && rec.mesh_stable_polls > 1))
            return status(u"private-mesh-settling");
        UObject* pinned = pin_object_in_root_set(mesh);
        // The prebaked identity mesh is refused, since the captured body must be a different mesh
        // from the overlay drawn with it.
        if (!is_live_object(pinned) || pinned == block.record.prebaked_mesh) return fail(u"private-body-mesh-rejected");
        rec.generated_mesh = pinned;
        rec.generated_mesh_path = path_of(pinned);
        // Set before commit(), so if the commit stops early a later call can repeat it from
        // kReady.
        rec.state = IdentityMeshCacheRecord::kReady;
        status(u"private-body-ready");
        commit();
    }

    void commit() {
        IdentityMeshCacheRecord& rec = r();
        if (!is_live_object(rec.generated_mesh)) return;
        block.captured_body = rec.generated_mesh;
        // Stored in place of in.armor, so the generated mesh is not recorded as a body captured
        // for that armor. The retained-body test in generate_local_identity_body compares this
        // field.
        block.armor_at_capture = kNoCatalogIndex;
        block.captured_body_path = rec.generated_mesh_path;
        // The body has changed, so the generation moves on and the head overlay's is zeroed; the
        // overlay no longer carries the generation of the body it was built on.
        ++block.identity_generation;
        block.head_overlay.generation = 0;
        block.head_overlay.deadline_ms = 0;
        block.committed_epoch = epoch;
        block.private_status = u"completed-private-body";
        write_engine_main_log(u"local identity private body committed epoch=" + local_body_generation_num(epoch) + u" generation=" +
                              local_body_generation_num(static_cast<std::uint32_t>(block.identity_generation)) + u" mesh=" + block.captured_body_path +
                              u" baselineMesh=" + block.baseline_mesh_path);
    }
};

}  // namespace

// Tries the cheapest outcome first: nothing needed, epoch already committed, bare body or captured
// body reusable, and only then a private generation.
void generate_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in) {
    if (!is_live_object(in.pawn)) return;
    const std::uint8_t preset = map_skin_to_body_index(in.body_head_known, in.body, in.skin_known, in.skin);
    // Outside presets 1 to 74 no private body is made. A requested epoch is still marked
    // committed, so it does not stay open.
    if (preset < 1 || preset > 74) {
        if (in.requested_epoch != 0) {
            block.committed_epoch = in.requested_epoch;
            block.private_status = u"not-required";
        }
        return;
    }
    const IdentityMeshCacheRecord& local = block.record;
    // The identity must already be applied with both of its meshes live. Until then the call
    // leaves without touching the epoch, and a later call tries again.
    if (!local.prebaked_overlay || local.state != IdentityMeshCacheRecord::kReady || local.stage != u"applied-prebaked" ||
        !is_live_object(local.generated_mesh) || !is_live_object(local.prebaked_mesh))
        return;
    std::uint64_t epoch = in.requested_epoch;
    if (epoch == 0 && in.request_refresh) {
        in.request_refresh(u"identity-ready-late-schedule");
        return;  // the request reaches the next call as the session's new revision
    }
    if (epoch == block.committed_epoch) return;
    // A new epoch drops any progress, attempts and retry delay of the previous one, even in the
    // middle of a generation.
    if (epoch != block.scheduled_epoch) {
        block.scheduled_epoch = epoch;
        block.generation_at_schedule = block.identity_generation;
        block.baseline_mesh_path = block.captured_body_path;
        block.attempt_copy = 0;
        block.retry_copy = 0;
        block.private_status = u"scheduled";
        reset_identity_visual_record(block.private_body);
    }
    // With no armor, a live bare body can stand in at once. Setting armor_at_capture to 0 lets the
    // next test match in.armor and close the epoch without generating, unless that mesh is one of
    // the identity's own.
    if (in.armor == 0 && is_live_object(block.bare_body) && block.armor_at_capture != 0) {
        block.captured_body = block.bare_body;
        block.armor_at_capture = 0;
        block.captured_body_path = path_from_full_name(full_name_or_none(block.bare_body));
    }
    if (is_live_object(block.captured_body) && block.armor_at_capture == in.armor && block.captured_body != local.generated_mesh &&
        block.captured_body != local.prebaked_mesh) {
        block.committed_epoch = epoch;
        block.private_status = u"completed-live-body";
        reset_identity_visual_record(block.private_body);
        write_engine_main_log(u"local identity retained render-proven body epoch=" + local_body_generation_num(epoch) + u" armor=" + local_body_generation_num(in.armor) +
                              u" mesh=" + block.captured_body_path);
        return;
    }
    Generation g{block, in, epoch, now_ms()};
    IdentityMeshCacheRecord& rec = block.private_body;
    // Allows two attempts. If the first fails at 10000 ms, calls before 12000 return; the call at
    // 12000 resets the record but keeps the count of 1, and start() raises it to 2. A second
    // failure then ends as timed-out, logged once, until another epoch is scheduled.
    if (rec.state == IdentityMeshCacheRecord::kRetryWait) {
        if (rec.attempts >= 2) {
            if (block.private_status == u"timed-out") return;
            block.private_status = u"timed-out";
            write_engine_main_log(u"local identity body generation timed out epoch=" + local_body_generation_num(epoch) + u" attempts=" + local_body_generation_num(rec.attempts) +
                                  u" stage=" + rec.stage);
            return;
        }
        if (g.now < rec.retry_at_ms) return;
        const std::uint8_t attempts = rec.attempts;
        reset_identity_visual_record(rec);
        rec.attempts = attempts;
        g.status(u"retrying-private-generation");
    }
    UObject* visuals = local_visuals_component(in.pawn);
    // Missing inputs only set a status. They cost no attempt and no delay, so the next call looks
    // again.
    if (!is_live_object(visuals)) return g.status(u"waiting-for-local-visuals");
    UObject* instance = read_object_property(visuals, u"m_CustomizableObjectInstance");
    if (!is_live_object(instance) || !is_live_object(block.default_character_definition) || !is_live_object(block.default_visual_definition))
        return g.status(u"waiting-for-default-player-inputs");
    rec.armor_class = u"character-default";
    UObject* source = block.default_visual_definition;
    if (in.armor != 0) {
        // An index above 24 goes through the retry delay, while a definition that is merely not
        // live yet is waited for.
        if (in.armor > 24) return g.fail(u"armor-catalog-index-invalid");
        source = armor_visual_definition_for_class(armor_class_name(in.armor));
        if (!is_live_object(source)) return g.status(u"waiting-for-armor-visual-definition");
    }
    switch (rec.state) {
        case IdentityMeshCacheRecord::kIdle: return g.start(visuals, instance, source);
        case IdentityMeshCacheRecord::kGenerating: return g.poll();
        case IdentityMeshCacheRecord::kReady: return g.commit();
        default: return;
    }
}

}  // namespace VekMP
