// The store discovery: one registered store object per pass dumped by reflection into
// "mechanism-stores.jsonl", a line when its contents changed or every 5 s, bounded in lines and bytes.
#include <filesystem>
#include <fstream>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/mechanisms/reflected_value_json.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;
using namespace Policy;

namespace {

// Visits one store in turn per pass, dumps its reflected fields as JSON and appends a line if they
// changed or the last line is 5 s old. The counters in StoreDiscovery bound the whole run, and
// each store entry holds its own page number, last values and schema flag. Once the line or byte
// limit is reached, passes return early until reset_store_discovery clears the counters.
constexpr double kMechanismStoreDiscoveryPassIntervalMs = 250;
constexpr double kMechanismStoreDiscoveryRewriteMs = 5000;
constexpr std::uint64_t kMechanismStoreDiscoveryLineLimit = 512;
constexpr std::uint64_t kByteLimit = 16u * 1024 * 1024;
// A single line above 256 KiB is not written and ends the discovery, just as the byte limit does.
constexpr std::size_t kLongestLine = 262144;

// Decimal digits are ASCII, so copying them char by char gives correct UTF-16.
std::u16string decimal(std::uint64_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

std::u16string decimal_signed(std::int64_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// The larger of the two sizes is taken so that the dump covers the block by either measure.
std::size_t class_block_size(const UObject* object) {
    const UClass* cls = object->GetClassPrivate();
    return static_cast<std::size_t>(std::max(cls->GetPropertiesSize(), cls->GetNativeSize()));
}

}  // namespace

// The file itself stays; its size is read again at the next pass that gets that far.
void MultiplayerWorldPolicy::reset_store_discovery() {
    mech.stores.clear();
    mech.discovery = StoreDiscovery{};
}

void MultiplayerWorldPolicy::run_mechanism_store_discovery(double now_ms, UObject* pawn) {
    StoreDiscovery& d = mech.discovery;
    // An empty report folder leaves the bare file name, relative to the working directory.
    if (dry_run() || !is_live_instance(pawn)) return;
    if (now_ms - d.last_ms < kMechanismStoreDiscoveryPassIntervalMs || d.line_count >= kMechanismStoreDiscoveryLineLimit || d.byte_count >= kByteLimit) return;
    d.last_ms = now_ms;
    const std::filesystem::path file = report_folder / "mechanism-stores.jsonl";
    // The size on disk counts towards the 16 MiB, so lines appended by earlier sessions use up the
    // same limit. A file whose size cannot be read counts as empty.
    if (!d.file_size_read) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        d.byte_count = error ? 0 : static_cast<std::uint64_t>(size);
        d.file_size_read = true;
        if (d.byte_count >= kByteLimit) return;
    }
    scan_local_ability_specs(pawn);
    if (mech.stores.empty()) {
        if (!d.no_store_logged) {
            append_policy_audit_line("mechanism-store-v1: no matching stores discovered; NOT an empty native state");
            d.no_store_logged = true;
        }
        return;
    }
    MechanismStore& entry = mech.stores[d.pass % mech.stores.size()];
    // Advanced before the checks below, so a store that fails them does not hold up the others.
    // With three stores, passes 0 to 3 visit rows 0, 1, 2 and 0.
    ++d.pass;

    if (current_world == nullptr || entry.object.world != current_world) return;
    UObject* store = resolve_world_object_ref_of_class(entry.object, UObject::StaticClass());
    if (!is_live_instance(store) || !is_in_current_world(store) || classify_store_class(store) != entry.kind) return;
    // A store of kind 3 is dumped only while its m_Character is the local pawn.
    if (entry.kind == 3 && Mech::read_policy_object_property(store, u"m_Character") != pawn) return;

    ReflectedJsonBudget budget;
    budget.start_ms = reflected_json_clock_ms();
    budget.window = entry.page_sequence;
    // The page number moves on even when the pass writes nothing, so page numbers in the file can
    // have gaps.
    const std::uint64_t page = entry.page_sequence++;
    std::u16string combined = write_reflected_struct_json(budget, store->GetClassPrivate(), store, class_block_size(store), 0);
    std::u16string trigger = u"null";
    if (entry.kind == 3) {
        UObject* extra = Mech::read_policy_object_property(store, u"m_TriggerExtraData");
        if (is_live_object(extra)) trigger = write_reflected_struct_json(budget, extra->GetClassPrivate(), extra, class_block_size(extra), 0);
    }
    combined += u",\"triggerConfig\":" + trigger;
    // Time and page number are not part of the compared text; with them, unchanged contents would
    // look new on every pass.
    if (combined == entry.last_values && now_ms - entry.last_write_ms < kMechanismStoreDiscoveryRewriteMs) return;
    // Remembered before the write, so after a failed write the same values wait for the 5 s to
    // pass.
    entry.last_values = combined;
    entry.last_write_ms = now_ms;

    std::u16string line = u"{\"trace\":\"mechanism-store-v1\",\"timeMs\":" + decimal(static_cast<std::uint64_t>(std::max(0.0, now_ms))) +
                          u",\"object\":" + quote_json_text(object_full_name(store)) + u",\"kind\":" + decimal_signed(entry.kind) +
                          u",\"pageSequence\":" + decimal(page) + u",\"limited\":" + (budget.exhausted ? u"true" : u"false") +
                          u",\"values\":" + combined;
    // The schema flag is set after a successful write, which means a failed first line brings the
    // schema again next time.
    if (!entry.schema_written) line += u",\"schema\":" + dump_class_schema_json(store->GetClassPrivate());
    line += u"}";
    const std::string bytes = to_utf8(line) + "\n";
    if (bytes.size() > kLongestLine || d.byte_count + bytes.size() > kByteLimit) {
        // Raising the count to its limit makes the check at the top of later passes return.
        d.line_count = kMechanismStoreDiscoveryLineLimit;
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return;
    d.byte_count += bytes.size();
    ++d.line_count;
    entry.schema_written = true;
}

}  // namespace VekMP
