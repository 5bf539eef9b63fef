// A remote player's identity head, the customization hand-off of a mesh swap and the per-tick
// customization step (see remote_head_visual.hpp).
#include "mod/identity/remote_head_visual.hpp"

#include "mod/base/text.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/identity/mesh_sections.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using RC::Unreal::UObject;

namespace {

constexpr std::u16string_view kRemoteHeadLabel = u"remote player-body identity head overlay";

OverlayGiveBack head_give_back(const RemoteHeadContext& c) { return head_customization_give_back(c.table, c.player_id, c.on_game_thread); }

// Until the appearance is known the wanted index is 0, so a stored index has no effect: with the
// flag false and a stored head of 7, the step works with 0.
std::uint8_t wanted_head(const RemoteIdentityState& s) { return s.remote_player_appearance_known ? s.remote_head_catalog_index : 0; }
std::uint8_t wanted_body(const RemoteIdentityState& s) { return s.remote_player_appearance_known ? s.remote_body_catalog_index : 0; }

// The named character's prebaked mesh of the wanted armor's cache record, once generated.
UObject* ready_generated_head(const RemoteIdentityState& s) {
    if (s.remote_armor_catalog_index >= s.identity_mesh_cache.size()) return nullptr;
    const IdentityMeshCacheRecord& r = s.identity_mesh_cache[s.remote_armor_catalog_index];
    // A finished armor mesh is not enough here: the accepted flag is set by a named generation
    // that resolved its prebaked assets, and both assets must still be live, as the engine may
    // have destroyed them since.
    if (r.state != IdentityMeshCacheRecord::kReady || !r.identity_prebaked_accepted || !is_live_object(r.gto_asset) ||
        !is_live_object(r.prebaked_mesh))
        return nullptr;
    return r.prebaked_mesh;
}

// A found flag with a null body is an answer too, namely that the proxy has no such mesh, and
// saves a second lookup.
UObject* proxy_body(const RemoteHeadContext& c) { return c.body_found ? c.body : find_remote_proxy_character_mesh(c.proxy); }

// Whether `work` records `object` (compared by identity, the object may be gone).
bool work_refers_to(const ObjectRef& ref, UObject* object) {
    return ref.handle != 0 && resolve_tracked_object_or_null(ref) == object;
}

}  // namespace

bool remote_layered_head_published(const RemoteIdentityState& s, UObject* proxy, UObject*& component) {
    component = nullptr;
    const IdentityOverlayRecord& b = s.head_overlay;
    UObject* live = nullptr;
    // The handle has to resolve with status 1 to the same pointer the record stores, so a stored
    // pointer whose object is gone does not reach the layer test.
    if (b.handle == 0 || resolve_object_handle_status(b.handle, live) != 1 || live != b.overlay) return false;
    if (!is_layer_component_of(live, proxy, b.mesh)) return false;
    component = live;
    return true;
}

bool remote_native_head_settled(const RemoteIdentityState& s, UObject* body) {
    // The armor-layer step of a native head would find exactly this again and write nothing.
    const IdentityOverlayRecord& b = s.head_overlay;
    const std::uint8_t head = wanted_head(s);
    // A named head, a dirty identity, a layer handle still recorded, another head index or a
    // missing body each send the caller on to do the work.
    return !(s.remote_player_appearance_known && is_named_identity_head(head)) && !s.dirty && b.handle == 0 && b.head_index == head &&
           body != nullptr && same_text(b.stage, u"native-mutable-head");
}

void update_remote_identity_head_visual(RemoteIdentityState& s, const RemoteHeadContext& c) {
    if (!is_live_object(c.proxy)) return;
    IdentityOverlayRecord& b = s.head_overlay;
    UObject* body = proxy_body(c);
    if (remote_native_head_settled(s, body)) return;
    const std::uint8_t head = wanted_head(s);
    const bool named = s.remote_player_appearance_known && is_named_identity_head(head);
    LayerRequest q;
    q.actor = c.proxy;
    q.body = body;
    q.class_slot = c.class_slot;
    q.label = kRemoteHeadLabel;
    q.give_back = head_give_back(c);
    if (named) {
        UObject* generated_head = ready_generated_head(s);
        // Applied means the recorded stage and all three indices match what is wanted. If armor 3
        // is applied and 5 is now wanted, the step falls to the repair below until the new body is
        // on.
        const bool applied = s.stage == u"applied" && s.mutable_generation != 0 && generated_head != nullptr &&
                             s.applied_catalog_index == s.remote_armor_catalog_index && s.applied_body_catalog_index == wanted_body(s) &&
                             s.applied_head_catalog_index == head;
        if (applied) {
            q.identity_mesh = generated_head;
            q.head = head;
            q.generation = s.mutable_generation;
            ensure_identity_head_component(b, q);
            return;
        }
        // The copy is taken before mesh, head and generation are filled in, so the repair request
        // carries none of them.
        LayerRequest repair = q;
        repair.label = u"remote pending identity body rebind";
        // The stage doubles as a log guard: the first failed repair writes the line, and later
        // steps find the stage already set and stay silent.
        if (!repair_layered_identity_head(b, repair) && b.stage != u"waiting-for-identity-armor-layer") {
            b.stage = u"waiting-for-identity-armor-layer";
            write_engine_main_log(u"remote named identity waiting for armor layer");
        }
        return;
    }
    // This stage differs from the settled label, so once dirty clears the settle test still fails
    // and the armor-layer step below runs.
    if (s.dirty) {
        b.stage = u"default-head-preparation-pending";
        return;
    }
    q.head = head;
    q.generation = s.mutable_generation;
    q.label = u"remote single-mesh identity"sv;
    ensure_identity_armor_layer(b, q);
}

bool clear_remote_identity_head_visual(RemoteIdentityState& s, const RemoteHeadContext& c) {
    UObject* body = is_live_object(c.proxy) ? find_remote_proxy_character_mesh(c.proxy) : nullptr;
    return restore_identity_owned_sections(c.proxy, body, s.head_overlay, head_give_back(c));
}

bool prepare_remote_customization_for_mesh_swap(RemoteIdentityState& s, const RemoteHeadContext& c, UObject* component, UObject* new_mesh) {
    if (!c.on_game_thread || c.player_id == 0 || c.player_id != c.selected_player_id || !is_live_object(c.proxy)) return false;
    // A throw while the owner is read counts as a refusal, so the swap does not go on.
    try {
        if (!is_live_object(component) || component->GetOuterPrivate() != c.proxy) return false;
    } catch (...) {
        return false;
    }
    UObject* current_mesh = get_skinned_asset(component);
    // All three objects need a verified ref before the entry is changed, because ownership below
    // is judged by comparing refs.
    if (make_verified_object_ref(component).handle == 0 || make_verified_object_ref(current_mesh).handle == 0 ||
        make_verified_object_ref(new_mesh).handle == 0)
        return false;
    // Without a table or an entry there is nothing to hand over, so the swap may go on at once.
    if (c.table == nullptr) return true;
    auto it = c.table->entries.find(c.player_id);
    if (it == c.table->entries.end()) return true;
    CustomizationEntry& entry = it->second;
    CustomizationWork& body = entry.work[0];
    CustomizationWork& head = entry.work[1];
    for (CustomizationWork* work : {&body, &head}) {
        work->armor_sequence = s.remote_sequence;
        work->appearance_sequence = s.remote_body_head_sequence;
        work->skin_sequence = s.remote_skin_sequence;
        work->armor_index = s.remote_armor_catalog_index;
    }
    // The layered head stays over the new body: its slots are kept.
    UObject* overlay = nullptr;
    // The head slots may stay when the layer is live, was built for the wanted head and is the
    // component they are recorded on, or when there are none.
    const bool head_kept = s.remote_player_appearance_known && is_named_identity_head(s.remote_head_catalog_index) &&
                           s.head_overlay.head_index == s.remote_head_catalog_index && remote_layered_head_published(s, c.proxy, overlay) &&
                           (head.slots.empty() || work_refers_to(head.component, overlay));
    // The entry is reopened before the steps that can fail, so a refused swap leaves it pending;
    // update_remote_customization closes it when the identity is no longer dirty.
    entry.publication.pending = true;
    entry.body_result = false;
    entry.role_dirty[0] = true;
    entry.status.clear();
    // The component already shows the new mesh. Slots recorded on it for another mesh need the
    // replacement overrides first, and a context without that callback refuses; the head is
    // retired after the body has succeeded.
    if (current_mesh == new_mesh) {
        if (!body.slots.empty() && work_refers_to(body.component, component) && !work_refers_to(body.mesh_asset, new_mesh) &&
            (!c.apply_replacement_overrides || !c.apply_replacement_overrides(component, new_mesh)))
            return false;
        const bool body_retired = retire_customization_ownership(*c.table, body, false);
        return body_retired && (head_kept || retire_customization_ownership(*c.table, head, false));
    }
    // With the old mesh still showing, slots on this same component keep their ownership; a record
    // on another component has to be retired first.
    if (!body.slots.empty() && !work_refers_to(body.component, component) && !retire_customization_ownership(*c.table, body, false))
        return false;
    return head_kept || retire_customization_ownership(*c.table, head, false);
}

bool remote_customization_held(const CustomizationStateTable* table, std::uint32_t player_id) {
    if (table == nullptr || player_id == 0) return false;
    const auto it = table->entries.find(player_id);
    return it != table->entries.end() && !it->second.retired;
}

void update_remote_customization(RemoteIdentityState& s, const RemoteHeadContext& c) {
    if (!c.on_game_thread || !remote_customization_held(c.table, c.player_id) || !is_live_object(c.proxy)) return;
    CustomizationEntry& entry = c.table->entries.find(c.player_id)->second;
    const std::uint8_t head = wanted_head(s);
    UObject* head_component = nullptr;
    // The stage is compared as well: after an armor change it can read
    // waiting-for-identity-armor-layer while the layer is still live, and the head role is then
    // given no component.
    const bool published = remote_layered_head_published(s, c.proxy, head_component) && s.head_overlay.head_index == head &&
                           s.head_overlay.stage == u"layered-player-body-identity-head";
    if (!published) head_component = nullptr;
    const bool head_pending = s.dirty || (is_named_identity_head(head) && !published);
    // The body waits for the appearance: released once the proxy shows it.
    if (entry.publication.pending && !s.dirty) entry.publication.pending = false;
    restore_customization_defaults(*c.table, c.player_id, c.proxy, proxy_body(c), head_component, c.now,
                                   entry.publication.pending, head_pending);
}

}  // namespace VekMP
