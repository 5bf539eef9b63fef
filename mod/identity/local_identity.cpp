/*
 * Reports how far a player's customization has come, writing a line only when the stage text
 * differs from the one stored in the entry. A publication status passes its own filter first and
 * then goes through the same stage logger, so both texts are kept in the entry. The main log gets
 * a short line, while the optional trace callback gets the packet fields and the state of both
 * work roles.
 */
#include "mod/identity/local_identity.hpp"

#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/identity/identity_messages.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

std::u16string local_identity_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

// Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Copies bytes because the packet offsets, such as 7 and 11, are not aligned for a direct read.
// There is no bounds check; the trace reads reach byte 28, so the packet needs at least 29 bytes.
template <class T>
T local_identity_le(const std::uint8_t* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
}

}  // namespace

void log_player_customization(const CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view stage) {
    if (entry.status == stage) return;
    entry.status = stage;
    const std::uint8_t* p = entry.packet.data();
    const std::uint32_t player = local_identity_le<std::uint32_t>(p, 7);
    write_engine_main_log(u"player customization player=" + local_identity_num(player) + u" stage=" + std::u16string(stage));
    if (!table.trace) return;
    // Bit 0 is printed as skinEnabled and bit 1 as tattooEnabled: a value of 2 gives
    // tattooEnabled=1 and skinEnabled=0.
    const std::uint8_t flags = p[23];
    table.trace("event=customization player=" + std::to_string(player) + " stage=\"" + narrow(stage) + "\" revision=" +
                std::to_string(local_identity_le<std::uint32_t>(p, 11)) + " tattooEnabled=" + std::to_string((flags >> 1) & 1u) +
                " preset=" + std::to_string(local_identity_le<std::uint16_t>(p, 27)) + " skinEnabled=" + std::to_string(flags & 1u) +
                " skinR=" + std::to_string(p[24]) + " skinG=" + std::to_string(p[25]) + " skinB=" + std::to_string(p[26]) +
                " flags=" + std::to_string(flags) + " bodySlots=" + std::to_string(entry.work[0].slots.size()) +
                " headSlots=" + std::to_string(entry.work[1].slots.size()) + " bodyRevision=" + std::to_string(entry.work[0].revision) +
                " headRevision=" + std::to_string(entry.work[1].revision) + " bodyIncomplete=" + std::to_string(entry.work[0].incomplete ? 1 : 0) +
                " headIncomplete=" + std::to_string(entry.work[1].incomplete ? 1 : 0) + " retired=" + std::to_string(entry.retired ? 1 : 0) +
                " publicationRevision=" + std::to_string(entry.publication.revision));
}

// The new status is stored even when the logger stays silent because entry.status already holds
// the same text.
void set_local_publish_status(CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view text) {
    if (entry.publication_status == text) return;
    entry.publication_status = text;
    log_player_customization(table, entry, text);
}

}  // namespace VekMP
