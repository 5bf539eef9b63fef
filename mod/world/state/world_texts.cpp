/*
 * Keeps a table of texts keyed by id and turns it into engine components in two stages. The
 * upsert, destroy and disconnect calls only change records and set next_update_ms to 0, which lets
 * the next update run without waiting for the interval. update_world_text_components then does the
 * engine work: it erases records marked destroyed, builds or rebuilds components, and places,
 * shows and turns them relative to the pawn. A component therefore stays in the world after a
 * destroy request until an update runs.
 */
#include "mod/world/state/world_texts.hpp"

#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"
#include "protocol/join_proof.hpp"
#include "protocol/received_checks.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr double kUpdateIntervalMs = 50;
// Pause after a failed build, so that a component that cannot be made is not attempted at every 50
// ms update.
constexpr double kCreateRetryMs = 1000;
constexpr double kPi = 3.14159265358979323846;

using Args = std::vector<Net::EventArgument>;

// Ids travel as decimal strings; an integer argument in this place gives nullopt.
std::optional<std::uint64_t> text_id(const Args& a, std::size_t i) {
    const auto* s = i < a.size() ? std::get_if<std::string>(&a[i]) : nullptr;
    return s != nullptr ? parse_decimal_u64(*s) : std::nullopt;
}

// Takes a double or an integer, so 5 and 5.0 both pass. The bounds are inclusive, and NaN and
// infinities are refused.
std::optional<double> world_texts_number_in(const Args& a, std::size_t i, double low, double high) {
    if (i >= a.size()) return std::nullopt;
    double v;
    if (const auto* d = std::get_if<double>(&a[i])) {
        v = *d;
    } else if (const auto* n = std::get_if<std::int64_t>(&a[i])) {
        v = static_cast<double>(*n);
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
    return v;
}

// Only an integer argument counts: 255.0 sent as a double is refused. The range test must come
// before the cast, which would turn 256 into 0.
std::optional<std::uint8_t> colour_at(const Args& a, std::size_t i) {
    const auto* n = i < a.size() ? std::get_if<std::int64_t>(&a[i]) : nullptr;
    if (n == nullptr || *n < 0 || *n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// The pointer is cleared even when the engine has already removed the component. Resetting
// visibility_known makes the next component get its first visibility call whatever last_visible
// still holds.
void drop_component(WorldText3DRecord& record) {
    if (is_live_object(record.component)) {
        set_component_visible(record.component, false);
        destroy_component(record.component);
    }
    record.component = nullptr;
    record.visibility_known = false;
}

// A new text-render component on the pawn, set up from the record; null when any step fails.
UObject* build_component(WorldTexts& texts, WorldText3DRecord& record, UObject* pawn) {
    if (!is_live_object(texts.text_class)) {
        texts.text_class = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.TextRenderComponent");
    }
    if (!is_live_object(texts.text_class) || !texts.text_class->IsA<UClass>()) return nullptr;
    UObject* component = add_component_by_class(pawn, static_cast<UClass*>(texts.text_class), true, true);
    if (!is_live_object(component)) return nullptr;
    // Hidden while it is being set up; the update shows it once it is placed and the range is
    // checked.
    set_component_visible(component, false);
    make_component_visual_only(component, u"Lua world 3D text component");
    set_bool_property_by_name(component, u"bAlwaysRenderAsText", true);
    set_numeric_property_by_name(component, u"HorizontalAlignment", 1);
    set_numeric_property_by_name(component, u"VerticalAlignment", 1);
    const bool text_set = set_text_property_by_name(component, u"Text", record.text);
    // Scale 1 gives a size of 30, so the accepted scales 0.25 to 5 span 7.5 to 150.
    set_float_property_by_name(component, u"WorldSize", record.scale * 30);
    set_float_property_by_name(component, u"XScale", 1);
    set_float_property_by_name(component, u"YScale", 1);
    set_color_property_by_name(component, u"TextRenderColor", record.r, record.g, record.b, record.a);
    // Only the text and the finishing step decide success. A half-built component must be
    // destroyed here, because the caller gets null and has no pointer to remove it with.
    if (!text_set || !finish_add_component(pawn, component, true)) {
        set_component_visible(component, false);
        destroy_component(component);
        return nullptr;
    }
    return component;
}

}  // namespace

void upsert_world_text(WorldTexts& texts, const std::string& resource, const Args& a, const WorldTextLog& log) {
    auto say = [&](std::string_view line) {
        if (log) log(line);
    };
    // The eleven arguments are id, text, x, y, z, range, scale, r, g, b and alpha, in that order.
    if (a.size() != 11 || resource.empty() || resource.size() > 96) {
        say("server Lua 3D text rejected: invalid envelope");
        return;
    }
    const auto id = text_id(a, 0);
    const auto* text_bytes = std::get_if<std::string>(&a[1]);
    const auto text = text_bytes != nullptr ? utf8_to_printable_wide(*text_bytes) : std::nullopt;
    const auto x = world_texts_number_in(a, 2, -1000000, 1000000), y = world_texts_number_in(a, 3, -1000000, 1000000), z = world_texts_number_in(a, 4, -1000000, 1000000);
    const auto range = world_texts_number_in(a, 5, 1, 1000);
    const auto scale = world_texts_number_in(a, 6, 0.25, 5);
    const auto r = colour_at(a, 7), g = colour_at(a, 8), b = colour_at(a, 9), alpha = colour_at(a, 10);
    // Everything is checked before the table is touched, so a rejected request leaves an existing
    // record as it was.
    if (!id || !text || !x || !y || !z || !range || !scale || !r || !g || !b || !alpha) {
        say("server Lua 3D text rejected: invalid payload");
        return;
    }
    auto it = texts.records.find(*id);
    // Resources share one id space. An id keeps its owner until the update erases the record, even
    // after a destroy request.
    if (it != texts.records.end() && it->second.owner != resource) {
        say("server Lua 3D text rejected: owner mismatch");
        return;
    }
    // The limit holds back new ids only; existing texts can still be changed when the table is
    // full.
    if (it == texts.records.end() && texts.records.size() >= kMaxWorldTexts) {
        say("server Lua 3D text rejected: client limit reached");
        return;
    }
    WorldText3DRecord& record = texts.records[*id];
    record.id = *id;
    record.owner = resource;
    record.text = *text;
    // The payload is in metres: x = 12.5 is stored as 1250, and a range of 10 as 1000.
    record.x = *x * 100;
    record.y = *y * 100;
    record.z = *z * 100;
    record.range = *range * 100;
    record.scale = *scale;
    record.r = *r;
    record.g = *g;
    record.b = *b;
    record.a = *alpha;
    // The old component pointer is kept so that the update can destroy it before building the new
    // one. Clearing destroyed lets an upsert revive a text whose destroy request has not been
    // carried out yet.
    record.needs_rebuild = true;
    record.destroyed = false;
    record.visibility_known = false;
    texts.next_update_ms = 0;
}

void destroy_world_text(WorldTexts& texts, const std::string& resource, const Args& a) {
    if (a.size() != 1 || resource.empty()) return;
    const auto id = text_id(a, 0);
    if (!id) return;
    auto it = texts.records.find(*id);
    if (it == texts.records.end() || it->second.owner != resource) return;
    it->second.destroyed = true;
    texts.next_update_ms = 0;
}

void mark_world_texts_disconnected(WorldTexts& texts) {
    for (auto& [id, record] : texts.records) record.destroyed = true;
    texts.next_update_ms = 0;
}

void update_world_text_components(WorldTexts& texts, UObject* pawn, double now) {
    if (texts.records.empty()) return;
    if (texts.next_update_ms > 0 && now < texts.next_update_ms) return;
    texts.next_update_ms = now + kUpdateIntervalMs;
    const bool pawn_live = is_live_object(pawn);
    for (auto it = texts.records.begin(); it != texts.records.end();) {
        WorldText3DRecord& record = it->second;
        // Handled before the pawn test, so records also go when there is no pawn. erase returns
        // the next iterator, which is why the increment comes only after this branch.
        if (record.destroyed) {
            drop_component(record);
            it = texts.records.erase(it);
            continue;
        }
        ++it;
        // Components are added to the pawn, so without a live one the pointers are only forgotten,
        // and each text is built again on the next pawn.
        if (!pawn_live) {
            record.component = nullptr;
            record.needs_rebuild = true;
            record.visibility_known = false;
            continue;
        }
        if (record.needs_rebuild && is_live_object(record.component)) {
            drop_component(record);
            record.retry_at = 0;
        }
        if (!is_live_object(record.component)) {
            record.component = nullptr;
            if (record.retry_at > 0 && now < record.retry_at) continue;
            // Set before the attempt so that a failure leaves the wait in place: a build failing
            // at 5000 is tried again from 6000. Success clears it.
            record.retry_at = now + kCreateRetryMs;
            UObject* component = build_component(texts, record, pawn);
            if (component == nullptr) {
                record.needs_rebuild = true;
                record.visibility_known = false;
                continue;
            }
            record.component = component;
            record.needs_rebuild = false;
            record.visibility_known = false;
            record.retry_at = 0;
        }
        set_world_location(record.component, {record.x, record.y, record.z});
        Vector3d at;
        if (!get_actor_location_finite(pawn, at)) continue;
        const double dx = at.x - record.x, dy = at.y - record.y, dz = at.z - record.z;
        // Compares squares to avoid a root, with the edge included: at range 1000, a pawn 600 and
        // 800 away on two axes gives 1000000 on both sides and sees the text.
        const bool visible = record.range * record.range >= dx * dx + dy * dy + dz * dz;
        if (!record.visibility_known || visible != record.last_visible) {
            set_component_visible(record.component, visible);
            record.visibility_known = true;
            record.last_visible = visible;
        }
        // Yaw points from the text to the pawn, so dx = 0, dy = 100 gives 90 degrees; zero pitch
        // and roll keep it upright. Within 0.1 cm horizontally the direction means nothing, and
        // the last rotation stays.
        if (visible && dx * dx + dy * dy > 0.01) call_set_world_rotation(record.component, {0, std::atan2(dy, dx) * 180 / kPi, 0});
    }
}

}  // namespace VekMP
