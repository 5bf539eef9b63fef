// The catalog of synchronised mechanisms, the door classes, the mechanism ids and the two wire
// messages of the synchronisation.
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/sha256.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "protocol/packet.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP {

namespace {

// The main map's rows this build knows: the first row whole, and the telling rows by id, class
// and door flag. The object paths and places of the others are game content, given by a
// "mechanism-catalog.tsv" in the runtime folder, which may also add rows.
struct BuiltInRow {
    // A file row reaches its built-in row through this value: parse_mechanism_catalog_rows
    // compares it with the id hashed from the path in the file.
    std::uint64_t id;
    const char16_t* object_path;  // empty: known by id until the file gives its path and place
    const char16_t* class_path;
    double x, y, z;
    std::uint8_t door_path;
};
constexpr BuiltInRow kBuiltInRows[] = {
    {0xd32c3f26fbfeee29ull,
     u"/game/maps/mainmap/mainmap/_generated_/01gbramx1wya8u4yeoko1yond.mainmap:persistentlevel."
     u"first_zone_door_c_uaid_2cf05d5c3cf13f6d02_2112743699",
     u"/game/interactiveobjects/doors/first_zone_door.first_zone_door_c", 0, 0, 0, 1},
    {0x3f261d5d71fdad91ull, u"", u"/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c", 0, 0, 0, 0},
    {0x2ba1291753cab6fcull, u"", u"/game/interactiveobjects/doors/trollcanyon_door.trollcanyon_door_c", 0, 0, 0, 1},
    {0x4a61dec9a00c9f9cull, u"", u"/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c", 0, 0, 0, 1},
    {0x5e258dbf95fb6cb6ull, u"", u"/game/interactiveobjects/interactive_winch.interactive_winch_c", 0, 0, 0, 0},
};

constexpr const char16_t* kDoorClassNames[] = {
    u"folding_screen_door", u"goblin_cave_door", u"io_oc_room_door_test", u"io_oc_room_door", u"io_mf_room_door",
    u"io_nc_mages_door",    u"io_prison_door",   u"io_prison_door_02",    u"io_merchant_door", u"io_xt_door",
};

// Counts the rows already in the vector too. With the five built-in rows loaded first, a file can
// add at most 4091 new ones.
constexpr std::size_t kMaxCatalogRows = 4096;
// Limits the stored reasons, not the count: with 20 refused lines the result holds refused=20 and
// 16 texts.
constexpr std::size_t kMaxRefusalLines = 16;
// The main gate's winch stands where the gate stands.
constexpr double kSamePlaceDistance = 100;

// Copies through memcpy because the offsets used here, such as 7 and 15, are not aligned for the
// wider types. The number of bytes written follows from T, so the field's declared type decides
// the width on the wire, and the caller must leave room for it. The bytes go out in the host's
// order, which agrees with read_le on a little-endian host.
template <typename T>
void put(std::uint8_t* data, std::size_t offset, T value) {
    std::memcpy(data + offset, &value, sizeof value);
}

// Builds the header this build would send for the type and compares all its bytes, so a difference
// in any header field refuses the packet, not just a wrong type. The size must match exactly;
// longer packets are refused as well as shorter ones.
bool header_is(const std::uint8_t* data, std::size_t size, std::size_t expected, MessageType type) {
    if (data == nullptr || size != expected) return false;
    const PacketHeader header = make_header(type);
    return std::memcmp(data, &header, kPacketHeaderSize) == 0;
}

// Accepts 1 to 512 characters of visible ASCII, starting with a slash and without capitals. Space
// and control characters fall below 0x21 and are refused. "/game/a.b" passes, while "/Game/a.b"
// fails at the G. Callers rely on this because ids are hashed from the exact characters.
bool is_lower_path(std::u16string_view text) {
    if (text.empty() || text.size() > 512 || text[0] != u'/') return false;
    for (char16_t c : text) {
        if (c < 0x21 || c > 0x7E || (c >= u'A' && c <= u'Z')) return false;
    }
    return true;
}

}  // namespace

// Takes the first eight digest bytes, most significant first, so the id printed in hex reads like
// the first 16 hex digits of the digest. The hash distinguishes case, so a path that was not
// lowercased gives a different id.
std::uint64_t mechanism_id_of_path(std::u16string_view lower_path) {
    Sha256 hash;
    const std::string utf8 = Policy::to_utf8(lower_path);
    hash.update(utf8);
    const Sha256Digest digest = hash.finish();
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
    return id;
}

// Compares the whole class path, so the argument must already be lower case and a derived class
// with a path of its own does not match. The entry "io_xt_door" stands for
// "/game/interactiveobjects/doors/io_xt_door.io_xt_door_c".
bool is_door_class(std::u16string_view class_path) {
    for (const char16_t* name : kDoorClassNames) {
        const std::u16string n(name);
        if (class_path == u"/game/interactiveobjects/doors/" + n + u"." + n + u"_c") return true;
    }
    return false;
}

// The offsets are written out by hand: eight-byte fields start at 7, 15, 23, 31 and 39, and five
// single bytes fill 47 to 51. A change to one field's width shifts everything after it and has to
// be matched by the receiver. The array starts zeroed, so no stray memory is sent.
std::array<std::uint8_t, kMechanismIntentSize> encode_mechanism_intent(const MechanismIntent& m) {
    std::array<std::uint8_t, kMechanismIntentSize> out{};
    const PacketHeader header = make_header(MessageType::MechanismIntent);
    std::memcpy(out.data(), &header, kPacketHeaderSize);
    put(out.data(), 7, m.epoch);
    put(out.data(), 15, m.sequence);
    put(out.data(), 23, m.mechanism_id);
    put(out.data(), 31, m.base_revision);
    put(out.data(), 39, m.linked_id);
    out[47] = m.from_step;
    out[48] = m.to_step;
    out[49] = m.step_count;
    out[50] = m.busy;
    out[51] = m.direction;
    return out;
}

// Checks only header and size; the values are taken as they come, and mechanism_state_fields_valid
// judges them separately. On false, m is left untouched. The reads go as far as byte 85, which the
// exact size test must cover, so kMechanismStateSize and these offsets change together.
bool decode_mechanism_state(const std::uint8_t* data, std::size_t size, MechanismState& m) {
    if (!header_is(data, size, kMechanismStateSize, MessageType::MechanismState)) return false;
    m.epoch = read_le<std::uint64_t>(data, 7);
    m.reply_sequence = read_le<std::uint64_t>(data, 15);
    m.mechanism_id = read_le<std::uint64_t>(data, 23);
    m.revision = read_le<std::uint64_t>(data, 31);
    m.linked_id = read_le<std::uint64_t>(data, 39);
    m.source_player = read_le<std::uint32_t>(data, 47);
    m.owner_player = read_le<std::uint32_t>(data, 51);
    m.step = data[55];
    m.step_count = data[56];
    m.busy = data[57];
    m.accepted = data[58];
    m.motion_id = read_le<std::uint64_t>(data, 59);
    m.motion_start_ms = read_le<std::uint64_t>(data, 67);
    m.server_time_ms = read_le<std::uint64_t>(data, 75);
    m.motion_from_step = data[83];
    m.direction = data[84];
    m.animate = data[85];
    return true;
}

bool mechanism_state_fields_valid(const MechanismState& m) {
    // Flags must be 0 or 1 and the direction 0 to 2. As motion_id may not exceed the revision, a
    // state with revision 0 cannot carry a motion.
    if (m.accepted > 1 || m.busy > 1 || m.animate > 1 || m.direction > 2 || m.motion_id > m.revision) return false;
    // A motion exists only for a two-step mechanism and must lead away from its starting step:
    // from 0 to step 1, or from 1 to step 0. Its start may not lie after the server time sent in
    // the same message.
    if (m.motion_id != 0 && (m.step_count != 2 || m.motion_from_step > 1 || m.motion_from_step == m.step ||
                             m.motion_start_ms > m.server_time_ms)) {
        return false;
    }
    // Revision 0 skips these checks, so its step fields may hold anything. From revision 1 on
    // there are 2 to 32 steps, the step lies below the count, and busy goes together with an
    // owner: busy=1 with owner_player=0 is refused, and so is busy=0 with an owner.
    if (m.revision != 0 && (m.step_count < 2 || m.step_count > 32 || m.step >= m.step_count ||
                            (m.busy != 0) != (m.owner_player != 0))) {
        return false;
    }
    return true;
}

// Only the main gate class is restricted; any other door may link to any lever. For the gate the
// lever must be the winch class and stand within 100 units, limit included: offsets of 60, 80 and
// 0 give exactly 100 and pass.
bool mechanism_may_link(const MechanismCatalogEntry& door, const MechanismCatalogEntry& lever) {
    if (door.class_path != kMainGateClassPath) return true;
    const double dx = lever.x - door.x, dy = lever.y - door.y, dz = lever.z - door.z;
    return lever.class_path == kWinchClassPath && std::sqrt(dx * dx + dy * dy + dz * dz) <= kSamePlaceDistance;
}

std::vector<MechanismCatalogEntry> built_in_mechanism_catalog() {
    std::vector<MechanismCatalogEntry> rows;
    for (const BuiltInRow& row : kBuiltInRows) {
        rows.push_back({row.id, row.object_path, row.class_path, row.x, row.y, row.z, row.door_path});
    }
    return rows;
}

namespace {

// Wants exactly 16 digits with a to f in lower case, so leading zeros must be written out. Each
// digit shifts the value four bits: "00000000000000ff" gives 255.
std::optional<std::uint64_t> parse_catalog_id(const std::string& text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return std::nullopt;
        id = (id << 4) | static_cast<std::uint64_t>(digit);
    }
    return id;
}

// Fills the digits from the right into a string of zeros, so the width stays 16 and the result is
// in the form parse_catalog_id accepts.
std::string catalog_id_hex(std::uint64_t id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
    return out;
}

// One line of the file as a row, or the reason it is refused.
std::optional<MechanismCatalogEntry> parse_catalog_line(const std::string& line, std::string& reason) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        // Empty cells are kept, so two tabs in a row still count as a column and the test for
        // seven cells stays exact.
        const std::size_t tab = line.find('\t', start);
        cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // Set before the checks so that each plain refusal below reports it; only the id comparison at
    // the end replaces it.
    reason = "malformed";
    if (cells.size() != 7 || (cells[6] != "0" && cells[6] != "1")) return std::nullopt;
    const auto id = parse_catalog_id(cells[0]);
    if (!id) return std::nullopt;
    MechanismCatalogEntry row;
    // Widens byte by byte, which is right for ASCII only. Any other byte ends up above 0x7E and is
    // refused by is_lower_path.
    row.object_path.assign(cells[1].begin(), cells[1].end());
    row.class_path.assign(cells[2].begin(), cells[2].end());
    if (!is_lower_path(row.object_path) || !is_lower_path(row.class_path)) return std::nullopt;
    try {
        double* coords[3] = {&row.x, &row.y, &row.z};
        for (int i = 0; i < 3; ++i) {
            // std::stod stops quietly at the first character it can't use, so "12.5x" would read
            // as 12.5 with used=4. Comparing with the cell's length of 5 refuses it. Empty or
            // out-of-range numbers throw and end in the catch.
            std::size_t used = 0;
            *coords[i] = std::stod(cells[3 + i], &used);
            if (used != cells[3 + i].size() || !std::isfinite(*coords[i])) return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    row.door_path = cells[6] == "1" ? 1 : 0;
    // The id is always worked out from the path; the first cell serves as a check that path and id
    // belong together.
    row.id = mechanism_id_of_path(row.object_path);
    if (row.id != *id) {
        reason = "id-mismatch id=" + cells[0] + " pathId=" + catalog_id_hex(row.id);
        return std::nullopt;
    }
    return row;
}

}  // namespace

CatalogFileResult parse_mechanism_catalog_rows(const std::string& text, std::vector<MechanismCatalogEntry>& rows) {
    CatalogFileResult result;
    std::istringstream in(text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line) && rows.size() < kMaxCatalogRows) {
        // Counted before blank lines and comments are skipped, so a refusal names the line as an
        // editor shows it.
        ++number;
        // The catalog file is opened in binary mode, so Windows line ends leave a carriage return
        // that would spoil the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string reason;
        std::optional<MechanismCatalogEntry> row = parse_catalog_line(line, reason);
        if (row) {
            // A row known by id takes its path and place from the file; its class and flag stay.
            MechanismCatalogEntry* same = nullptr;
            // Looks through the rows added from this file as well as the built-in ones, so a path
            // repeated within the file is found too.
            for (MechanismCatalogEntry& existing : rows) {
                if (existing.id == row->id) same = &existing;
            }
            if (same == nullptr) {
                rows.push_back(std::move(*row));
                ++result.added;
                continue;
            }
            // Only a row still without a path can be completed, and only if class and door flag
            // agree. Completing it fills the path, so a second line with the same id is refused as
            // "duplicate".
            if (same->object_path.empty() && same->class_path == row->class_path && same->door_path == row->door_path) {
                *same = std::move(*row);
                ++result.completed;
                continue;
            }
            reason = same->object_path.empty() ? "differs-from-built-in" : "duplicate";
        }
        ++result.refused;
        if (result.refusals.size() < kMaxRefusalLines) result.refusals.push_back("line=" + std::to_string(number) + " reason=" + reason);
    }
    return result;
}

void MultiplayerWorldPolicy::load_mechanism_catalog() {
    // Starts again from the built-in rows at each call. Without a report folder or file these stay
    // the whole catalog, with an index all the same.
    mech.catalog = built_in_mechanism_catalog();
    if (!report_folder.empty()) {
        std::ifstream in(report_folder / "mechanism-catalog.tsv", std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            const CatalogFileResult file = parse_mechanism_catalog_rows(text.str(), mech.catalog);
            for (const std::string& refusal : file.refusals) append_policy_audit_line("mechanism catalog row refused " + refusal);
            append_policy_audit_line("mechanism catalog rows=" + std::to_string(mech.catalog.size()) +
                                     " fromFile=" + std::to_string(file.added) + " completed=" + std::to_string(file.completed) +
                                     " refused=" + std::to_string(file.refused));
        }
    }
    // The index holds positions in the vector, so it is built after the last row is in place.
    // Whoever reorders or removes rows later must rebuild it.
    mech.catalog_index.clear();
    for (std::size_t i = 0; i < mech.catalog.size(); ++i) mech.catalog_index.emplace(mech.catalog[i].id, i);
}

// Both paths must match exactly, in lower case as the catalog stores them. Rows still without a
// path are passed over. The pointer leads into the catalog vector and ends with its next reload.
const MechanismCatalogEntry* MultiplayerWorldPolicy::find_catalog_mechanism(std::u16string_view object_path,
                                                                           std::u16string_view class_path) const {
    for (const MechanismCatalogEntry& row : mech.catalog) {
        if (!row.object_path.empty() && row.object_path == object_path && row.class_path == class_path) return &row;
    }
    return nullptr;
}

const MechanismCatalogEntry* MultiplayerWorldPolicy::catalog_row(std::uint64_t id) const {
    const auto it = mech.catalog_index.find(id);
    return it == mech.catalog_index.end() ? nullptr : &mech.catalog[it->second];
}

}  // namespace VekMP
