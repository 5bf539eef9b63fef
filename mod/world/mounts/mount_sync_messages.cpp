/*
 * Turns the untyped argument list of a mount event into a checked pose sample. The relayed form
 * takes owner and visibility from the end of the list and hands the first 30 values to the
 * observation parser, so both forms pass the same type and range checks.
 */
#include "mod/world/mounts/mount_sync_messages.hpp"

#include <variant>

namespace VekMP {

MountPoseSample parse_mount_sync_arguments(std::span<const Net::EventArgument> v) {
    MountPoseSample s;
    if (v.size() != 30) return s;
    auto integer = [&](std::size_t i, std::int64_t max) -> std::optional<std::int64_t> {
        // The type must match exactly: a double holding 3.0 is refused, not converted. The lower
        // bound of zero keeps the unsigned casts below lossless.
        const auto* value = std::get_if<std::int64_t>(&v[i]);
        if (value == nullptr || *value < 0 || *value > max) return std::nullopt;
        return *value;
    };
    auto real = [&](std::size_t i) -> std::optional<double> {
        const auto* value = std::get_if<double>(&v[i]);
        return value != nullptr ? std::optional<double>(*value) : std::nullopt;
    };
    constexpr std::int64_t kAny = INT64_MAX;
    const auto id = integer(0, kAny), revision = integer(1, kAny), phase = integer(2, 4), locomotion = integer(3, 5);
    const auto clock = real(22);
    const auto variant = integer(23, 3);
    if (!id || !revision || !phase || !locomotion || !clock || !variant) return s;
    for (std::size_t i = 0; i < 18; ++i) {
        const auto value = real(4 + i);
        if (!value) return s;
        s.pose[i] = *value;
    }
    // Clock and variant sit in the middle of the list, at 22 and 23, so values 24 to 29 continue
    // the pose at 18 to 23.
    for (std::size_t i = 0; i < 6; ++i) {
        const auto value = real(24 + i);
        if (!value) return s;
        s.pose[18 + i] = *value;
    }
    s.id = static_cast<std::uint64_t>(*id);
    s.revision = static_cast<std::uint64_t>(*revision);
    s.phase = static_cast<std::uint8_t>(*phase);
    s.locomotion = static_cast<std::uint8_t>(*locomotion);
    s.clock = *clock;
    s.variant = static_cast<std::uint8_t>(*variant);
    s.valid = validate_mount_sync_state(s);
    return s;
}

std::optional<RelayedMountState> parse_mount_sync_state(std::span<const Net::EventArgument> v) {
    if (v.size() != 32) return std::nullopt;
    const auto* owner = std::get_if<std::int64_t>(&v[30]);
    const auto* visible = std::get_if<bool>(&v[31]);
    // Owner 0 is refused because a mount record uses 0 for "no owner yet".
    if (owner == nullptr || *owner < 1 || *owner > 4294967295LL || visible == nullptr) return std::nullopt;
    RelayedMountState state;
    state.sample = parse_mount_sync_arguments(v.first(30));
    if (!state.sample.valid) return std::nullopt;
    state.owner = static_cast<std::uint32_t>(*owner);
    state.visible = *visible;
    return state;
}

}  // namespace VekMP
