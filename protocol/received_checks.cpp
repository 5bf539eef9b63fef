/*
 * Validates received text and mount states before use. Both checks are all or nothing: text comes
 * back converted or not at all, and a state passes or fails without being clamped or changed.
 */
#include "protocol/received_checks.hpp"

#include "protocol/utf8.hpp"

#include <cmath>
#include <limits>

namespace VekMP {

std::optional<std::u16string> utf8_to_printable_wide(const void* bytes, std::size_t size) {
    if (bytes == nullptr || size < 1 || size > 256) return std::nullopt;
    try {
        const auto code_points = decode_utf8_strict(std::string_view(static_cast<const char*>(bytes), size));
        if (!code_points) return std::nullopt;
        std::u16string wide = code_points_to_utf16(*code_points);
        if (wide.empty() || wide.size() > 256) return std::nullopt;
        // Testing single UTF-16 units is enough, because surrogates lie far above the control
        // range.
        for (char16_t unit : wide) {
            if (unit < 0x20 || unit == 0x7F) return std::nullopt;
        }
        return wide;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

bool received_checks_within(double value, double bound) { return std::isfinite(value) && std::fabs(value) <= bound; }

}  // namespace

bool validate_mount_sync_state(const MountPoseSample& s) {
    // The upper limit keeps ids representable as signed 64-bit integers.
    constexpr std::uint64_t kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (s.id == 0 || s.id > kMaxId || s.revision == 0 || s.revision > kMaxId) return false;
    if (s.phase > 4 || s.locomotion > 5) return false;
    if (s.variant > (s.phase == 4 ? 3 : 2)) return false;
    if (!std::isfinite(s.clock) || s.clock < 0.0 || s.clock > 4294967295.0) return false;
    for (int i = 0; i < 18; ++i) {
        double bound;
        if (i < 3) bound = 1e8;
        else bound = ((i / 3) % 2 == 1) ? 360.0 : 600.0;  // rotations 3-5, 9-11, 15-17
        if (!received_checks_within(s.pose[i], bound)) return false;
    }
    for (int i = 18; i < 24; ++i) {
        if (!received_checks_within(s.pose[i], i < 21 ? 150.0 : 360.0)) return false;
    }
    return true;
}

}  // namespace VekMP
