#include "mod/local/consumable_hook.hpp"

#include <algorithm>
#include <cstring>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/authority/consumable_intents.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

std::string narrow_hook(std::u16string_view text) {
    std::string out;
    for (char16_t ch : text) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

FProperty* parameter(UFunction* function, std::u16string_view name) {
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p))
        if (p->GetName() == name) return p;
    return nullptr;
}

const std::uint8_t* value_of(const FProperty* p, void* parms) { return static_cast<const std::uint8_t*>(parms) + p->GetOffset_Internal(); }

UObject* object_parameter(UFunction* function, void* parms, std::u16string_view name) {
    FProperty* p = parameter(function, name);
    if (p == nullptr || !p->IsA<FObjectPropertyBase>() || p->GetSize() != sizeof(UObject*)) return nullptr;
    UObject* object = nullptr;
    std::memcpy(&object, value_of(p, parms), sizeof object);
    return object;
}

std::optional<std::int64_t> integer_parameter(UFunction* function, void* parms, std::u16string_view name) {
    FProperty* p = parameter(function, name);
    if (p == nullptr || !p->IsA<FNumericProperty>()) return std::nullopt;
    const std::uint8_t* v = value_of(p, parms);
    switch (p->GetSize()) {
    case 1: return static_cast<std::int64_t>(*v);
    case 2: {
        std::int16_t x;
        std::memcpy(&x, v, 2);
        return x;
    }
    case 4: {
        std::int32_t x;
        std::memcpy(&x, v, 4);
        return x;
    }
    case 8: {
        std::int64_t x;
        std::memcpy(&x, v, 8);
        return x;
    }
    default: return std::nullopt;
    }
}

std::optional<std::uint8_t> byte_parameter(UFunction* function, void* parms, std::u16string_view name) {
    FProperty* p = parameter(function, name);
    if (p == nullptr || p->GetSize() != 1) return std::nullopt;
    return *value_of(p, parms);
}

std::string trace_text(const ConsumableCallContext& c, UObject* object, UFunction* function, void* parms, std::uint64_t now) {
    std::string t = "tickMs=" + std::to_string(now) + " event=rpc fn=\"" + narrow_hook(function->GetName()) + "\" self=\"" +
                    (is_live_object(object) ? narrow_hook(object->GetClassPrivate()->GetName()) : std::string("null")) + "\"" +
                    " actionId=" + std::to_string(c.action_id) + " consumableActionId=" + std::to_string(c.state.consumableActionId) +
                    " intentSent=" + (c.state.intentSent ? "1" : "0") + " detectorVisual=" + std::to_string(c.session.consumables.tracking.detectorVisual);
    for (const char16_t* name : {u"InventoryType", u"invType", u"ID", u"SlotId", u"ItemDefinition", u"ItemAmount", u"carrySlot", u"extraData"}) {
        FProperty* p = parameter(function, name);
        if (p == nullptr) continue;
        t += " " + narrow_hook(name) + "=";
        if (p->IsA<FObjectPropertyBase>()) {
            UObject* o = object_parameter(function, parms, name);
            t += is_live_object(o) ? narrow_hook(o->GetName()) : std::string("null");
        } else if (p->IsA<FNumericProperty>() && p->GetSize() != 1) {
            t += std::to_string(integer_parameter(function, parms, name).value_or(0));
        } else if (p->GetSize() == 1) {
            t += std::to_string(*value_of(p, parms)) + "(byte)";
        } else {
            t += "?size" + std::to_string(p->GetSize());
        }
    }
    return t;
}

}  // namespace

void on_consumable_authority_call(ConsumableCallContext& c, UObject* object, UFunction* function, void* parms) {
    ServerSession& session = c.session;
    if (!session.connected || !is_live_object(c.local_pawn) || !is_live_object(object) || !is_live_object(function) || parms == nullptr)
        return;
    try {
        SessionServices& services = session.services();
        ConsumableCallState& s = c.state;
        ConsumeTracking& tracking = session.consumables.tracking;
        const std::uint64_t now = services.tick_ms();
        const auto sync = [&](const std::string& text) {
            services.append_tick_log_line(EventLogName::kConsumableSync, "tickMs=" + std::to_string(now) + " " + text);
        };
        std::string trace;
        const auto note = [&](const std::string& text) {
            trace += text;
        };
        struct TraceWriter {
            const ConsumableCallContext& c;
            std::string& text;
            ~TraceWriter() {
                if (!text.empty()) c.session.services().append_tick_log_line(EventLogName::kConsumableTrace, text);
            }
        } writer{c, trace};
        trace = trace_text(c, object, function, parms, now);

        const bool presentation = function->GetName() == u"Multicast_AttachVisualItem";
        UObject* container = find_inventory_data_module(c.local_pawn);
        if (container == nullptr) return;
        if (presentation) {
            if (object->GetOuterPrivate() != c.local_pawn) return;
            container = find_inventory_data_module(c.local_pawn);
            if (container == nullptr) {
                note("  -> skip reason=no-local-container");
                sync("event=consume-presentation-early-skip reason=no-local-container");
                return;
            }
        } else if (object != container) {
            return;
        }

        std::uint32_t item = 0;
        if (UObject* definition = object_parameter(function, parms, u"ItemDefinition")) {
            UObject* cls = is_live_object(definition) && !definition->IsA(UClass::StaticClass()) ? definition->GetClassPrivate() : definition;
            item = catalog_item_id_of_object(cls);
        }
        std::uint8_t inv_type = byte_parameter(function, parms, u"InventoryType").value_or(byte_parameter(function, parms, u"invType").value_or(0));
        bool through_slot = false;
        std::int64_t entry = 0;
        if (item == 0) {
            auto id = integer_parameter(function, parms, u"ID");
            if (!id) id = integer_parameter(function, parms, u"SlotId");
            if (id && *id >= 1 && *id <= 2147483647) {
                entry = *id;
                const auto d = static_cast<std::int32_t>(entry);
                item = find_replicated_item_by_entry_id(container, d);
                if (item == 0) {
                    if (!presentation && s.attachItemId != 0 && c.action_id != 0 && c.action_id == s.attachActionId && d == s.attachSlotId &&
                        inv_type == s.attachInvType) {
                        item = s.attachItemId;
                        note("  -> entry-id miss, using attach identity itemId=" + std::to_string(item) + " slotId=" + std::to_string(d) +
                             " invType=" + std::to_string(inv_type));
                    } else {
                        item = find_replicated_item_by_slot(container, inv_type, d);
                        if (item != 0)
                            note("  -> entry-id miss, using slot position itemId=" + std::to_string(item) + " slotId=" + std::to_string(d) +
                                 " invType=" + std::to_string(inv_type));
                    }
                }
                s.lastSlotId = d;
                s.lastInvType = inv_type;
                through_slot = item != 0;
            }
        }
        if (item == 0) {
            note("  -> skip reason=entry-unresolved presentationOnly=" + std::string(presentation ? "1" : "0") +
                 " lastSlotId=" + std::to_string(s.lastSlotId) + " lastInvType=" + std::to_string(s.lastInvType));
            if (presentation)
                sync("event=consume-presentation-early-skip reason=entry-unresolved slotId=" + std::to_string(s.lastSlotId) +
                     " invType=" + std::to_string(s.lastInvType));
            return;
        }
        const ConsumableEntry* row = find_consumable_entry(item);
        if (row == nullptr || row->commit != 1) {
            note("  -> skip reason=not-authoritative itemId=" + std::to_string(item) + " inCatalog=" + (row != nullptr ? "1" : "0"));
            return;
        }
        if (tracking.detectorVisual != 0 && !item_kind_codes_compatible(row->category, tracking.detectorVisual)) {
            note("  -> skip reason=family-mismatch itemId=" + std::to_string(item) + " catalogVisual=" + std::to_string(row->category) +
                 " observedVisual=" + std::to_string(tracking.detectorVisual));
            return;
        }
        const std::uint32_t f = c.action_id;
        const bool owned = f != 0 && f == s.consumableActionId;
        if (presentation) {
            if (owned) {
                if (through_slot) {
                    s.attachItemId = item;
                    s.attachSlotId = static_cast<std::int32_t>(entry);
                    s.attachInvType = inv_type;
                    s.attachActionId = f;
                }
                if (item == s.presentationItemId) return;
                s.presentationItemId = item;
                s.presentationActionId = f;
                s.presentationDirty = true;
                sync("event=consume-presentation-early itemId=" + std::to_string(item) + " visual=" + std::to_string(row->category) +
                     " actionId=" + std::to_string(f) + " sinceActionStartMs=" + std::to_string(now >= c.action_start_ms ? now - c.action_start_ms : 0));
            } else {
                sync("event=consume-presentation-early-skip reason=no-owned-action itemId=" + std::to_string(item) +
                     " activeActionId=" + std::to_string(f) + " consumableActionId=" + std::to_string(s.consumableActionId));
            }
            return;
        }
        // The canonical restore follows only a consumption an intent reported (below): restoring
        // over one the server never hears of would lose the item and its effect alike.
        if (owned && s.intentSent) {
            s.deferredItemId = tracking.candidateItemId = s.authorityCallItemId = item;
            s.authorityCallMs = s.candidateSeenMs = now;
            s.authorityCallActionId = s.candidateActionId = 0;
            s.authorityVisual = row->category;
            sync("event=consume-authority-deferred itemId=" + std::to_string(item) + " actionId=" + std::to_string(f));
            return;
        }
        tracking.candidateItemId = s.authorityCallItemId = item;
        s.authorityCallMs = s.candidateSeenMs = now;
        s.authorityCallActionId = s.candidateActionId = f;
        if (owned) {
            s.authorityItemId = item;
            if (item != s.presentationItemId) {
                s.presentationItemId = item;
                s.presentationActionId = f;
                s.presentationDirty = true;
            }
            if (row->category != s.authorityVisual) {
                s.authorityVisual = row->category;
                s.presentationDirty = true;
            }
        }
        note("  -> accepted as authority");
        sync("event=consume-authority fn=\"" + narrow_hook(function->GetName()) + "\" itemId=" + std::to_string(item) +
             " visual=" + std::to_string(row->category) + " actionId=" + std::to_string(f));
        if (owned && !s.intentSent) {
            const float maximum = std::max(c.max_health, 1.0f);
            const float value = std::clamp(c.health, 0.0f, maximum);
            s.intentSent = build_consumable_intent(session, item, row->category, value, value, maximum, f);
            if (s.intentSent) session.consumables.restore_at_ms = now + 250;
        }
    } catch (...) {
    }
}

}  // namespace VekMP
