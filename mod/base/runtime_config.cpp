/*
 * Turns command line keys into typed settings and checks the path offered for the disconnect
 * status file. read_runtime_options looks up each key in the same line, passes the text through a
 * switch or number parser, and then clamps it or falls back to a fixed value. The keys are handled
 * in a set order: the server id callback runs before the transport keys are read, and the two
 * transport keys are settled together. world_policy_settings then copies the policy part of the
 * finished configuration into its own record.
 */
#include "mod/base/runtime_config.hpp"

#include "mod/base/command_line.hpp"
#include "mod/base/native_log.hpp"
#include "mod/base/text.hpp"
#include "mod/base/user_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

namespace VekMP {
namespace {

std::u16string_view skip_leading_space(std::u16string_view v) {
    std::size_t i = 0;
    while (i < v.size() && std::iswspace(static_cast<wint_t>(v[i])) != 0) ++i;
    return v.substr(i);
}

// Only `a` is folded, so `b` must already be lower case: "OFF" matches "off", but nothing in upper
// case could match "OFF" given as `b`.
bool equals_ignoring_ascii_case(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

// Folds unit by unit with towlower, so the length stays the same and the result for letters
// outside ASCII depends on the process locale.
std::u16string lower_units(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}
std::u16string path_units(const std::filesystem::path& p) { return utf8_to_utf16(p.native()); }


}  // namespace

RuntimeConfig::RuntimeConfig() : runtime_folder(default_runtime_folder()) {}

// Any text other than these three counts as on, including the empty text and words such as "yes".
bool opt_out_value(std::u16string_view v) { return !(v == u"0" || v == u"false" || v == u"False"); }

bool default_off_switch_value(std::u16string_view v) {
    // This test is still needed for "0", which the word list below does not contain.
    if (!opt_out_value(v)) return false;
    return !(equals_ignoring_ascii_case(v, "false") || equals_ignoring_ascii_case(v, "no") ||
             equals_ignoring_ascii_case(v, "off"));
}

// The reverse of opt_out_value for unknown text: "yes" or an empty value counts as off here.
bool opt_in_value(std::u16string_view v) { return v == u"1" || v == u"true" || v == u"True"; }

// Reads leading space, one optional sign and then digits, and stops at the first other character.
// " +42ms" gives 42, while "ms42" and "-" give nothing because no digit was read.
std::optional<std::int32_t> parse_option_integer(std::u16string_view value) {
    std::u16string_view v = skip_leading_space(value);
    std::size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == u'+' || v[i] == u'-')) {
        negative = v[i] == u'-';
        ++i;
    }
    const std::size_t digits_start = i;
    long long magnitude = 0;
    while (i < v.size() && v[i] >= u'0' && v[i] <= u'9') {
        magnitude = magnitude * 10 + (v[i] - u'0');
        // One more than INT_MAX is let through because -2147483648 has that magnitude; the range
        // test after the loop refuses it when positive. Testing at each digit also keeps the
        // product far below the limit of long long, however many digits follow.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
        ++i;
    }
    if (i == digits_start) return std::nullopt;
    const long long result = negative ? -magnitude : magnitude;
    if (result > INT_MAX || result < INT_MIN) return std::nullopt;
    return static_cast<std::int32_t>(result);
}

std::optional<double> parse_option_real(std::u16string_view value) {
    const std::string text = wide_to_ascii(skip_leading_space(value));
    // The decimal point must be "." whatever locale the process uses, so parsing has its own "C"
    // numeric locale. It is created on the first call and kept for the life of the process; if
    // that fails, every call returns nothing.
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (text.empty() || c_locale == static_cast<locale_t>(0)) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = ::strtod_l(text.c_str(), &end, c_locale);
    // No progress means there was no number at the start. ERANGE covers values a double cannot
    // hold, such as "1e999". Text after the number is ignored, so "55.5ms" gives 55.5.
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    // "nan" and "inf" parse, but no setting can use them.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

void read_runtime_options(RuntimeConfig& cfg, std::u16string_view line,
                          const RuntimeConfigServices& services) {
    auto log = [&](std::u16string_view text) {
        if (services.log) {
            services.log(text);
        } else {
            write_native_debug_log(text);
        }
    };
    auto opt = [&](std::u16string_view key) { return command_line_option(line, key); };
    auto opt_out = [&](std::u16string_view key, bool& member) {
        if (auto v = opt(key)) member = opt_out_value(*v);
    };
    auto default_off = [&](std::u16string_view key, bool& member) {
        if (auto v = opt(key)) member = default_off_switch_value(*v);
    };
    auto opt_in = [&](std::u16string_view key, bool& member) {
        if (auto v = opt(key)) member = opt_in_value(*v);
    };

    if (auto v = opt(u"qavoRuntime")) {
        cfg.runtime_folder = std::filesystem::path(utf16_to_utf8_lossy(*v));
        std::u16string line_text = u"runtime override: ";
        line_text += *v;
        log(line_text);
    }
    if (auto v = opt(u"qavoDisconnectStatus")) {
        // A refused path leaves the previous setting in place, which by default is empty.
        if (auto path = resolve_disconnect_status_path(*v)) {
            cfg.disconnect_status_path = *path;
        } else {
            log(u"invalid qavoDisconnectStatus path ignored");
        }
    }
    if (auto v = opt(u"qavoPlayerName")) {
        // Characters outside ASCII are already "?" when the validator sees the name.
        const std::string name = wide_to_ascii(*v);
        std::optional<std::string> valid =
            services.validate_player_name ? services.validate_player_name(name) : std::optional(name);
        if (valid) {
            cfg.player_name = *valid;
        } else {
            log(u"invalid player name argument; using Player");
            cfg.player_name = "Player";
        }
    }
    if (auto v = opt(u"qavoServerId")) {
        const std::string raw = wide_to_ascii(*v);
        std::optional<std::string> id =
            services.normalize_server_id ? services.normalize_server_id(raw) : std::optional(raw);
        if (id) {
            cfg.server_id = *id;
        } else {
            cfg.server_id.clear();
            log(u"invalid qavoServerId; network authentication disabled");
        }
    } else {
        log(u"missing qavoServerId; network authentication disabled");
    }
    // Called whether the id was valid, invalid or missing, so the callback must cope with an empty
    // id. It runs before any of the keys below have been applied.
    if (services.after_server_id) services.after_server_id(cfg.server_id);

    opt_in(u"qavoNativeUdp", cfg.native_udp);
    // An explicit transport wins over qavoNativeUdp, which only picks "rawudp" when qavoTransport
    // is absent.
    if (auto v = opt(u"qavoTransport")) {
        cfg.transport = wide_to_ascii(*v);
    } else if (cfg.native_udp) {
        cfg.transport = "rawudp";
    }
    // Derives the flag again from the final transport so the two cannot disagree. qavoNativeUdp=1
    // with qavoTransport=file ends as false, and qavoTransport=rawudp alone ends as true. The
    // comparison is exact, so "RawUDP" leaves it false.
    cfg.native_udp = cfg.transport == "rawudp";

    opt_out(u"qavoRemoteCollision", cfg.remote_collision);
    default_off(u"qavoRemoteAnimFeed", cfg.remote_anim_feed);
    opt_in(u"qavoRemoteProxyActorTick", cfg.remote_proxy_actor_tick);
    default_off(u"qavoDebugWrites", cfg.debug_writes);
    opt_in(u"qavoAnimAudit", cfg.anim_audit);
    opt_in(u"qavoAnimHookDebug", cfg.anim_hook_debug);
    opt_in(u"qavoAnimFeedTrace", cfg.anim_feed_trace);
    opt_in(u"qavoIdentityTrace", cfg.identity_trace);
    opt_in(u"qavoMmNodeContextWrite", cfg.mm_node_context_write);
    opt_in(u"qavoActorTickHook", cfg.actor_tick_hook);
    opt_in(u"qavoMotionRecorderWrite", cfg.motion_recorder_write);
    opt_out(u"qavoCombatVisual", cfg.combat_visual);
    opt_out(u"qavoMagicReplication", cfg.magic_replication);
    opt_in(u"qavoMagicDebug", cfg.magic_debug);
    opt_in(u"qavoRangedDebug", cfg.ranged_debug);
    opt_out(u"qavoWorldPolicy", cfg.world_policy_enabled);
    opt_in(u"qavoWorldPolicyDryRun", cfg.world_policy_dry_run);
    opt_out(u"qavoAiSpawnSuppression", cfg.ai_spawn_suppression);
    if (auto v = opt(u"qavoPacketBudget")) {
        const auto n = parse_option_integer(*v);
        // A number out of range moves to the nearest limit, while unreadable text gives the
        // default: 4 becomes 16, 9999 becomes 512 and "abc" becomes 64. A number too big for 32
        // bits does not parse, so it also gives 64.
        cfg.packet_budget = n ? std::clamp(*n, 16, 512) : 64;
    }
    opt_out(u"qavoRemoteWarmup", cfg.remote_warmup);
    opt_out(u"qavoDestroyNpcStates", cfg.destroy_npc_states);
    if (auto v = opt(u"qavoWorldPolicyBudget")) {
        const auto n = parse_option_integer(*v);
        cfg.world_policy_budget = n ? std::clamp(*n, 1, 64) : 12;
    }
    if (auto v = opt(u"qavoRenderDelayMs")) {
        const auto d = parse_option_real(*v);
        const double delay = d ? std::clamp(*d, 20.0, 200.0) : 55.0;
        cfg.render_delay_ms = delay;
        // Only a readable number fixes the delay. "300" is clamped to 200.0 and fixed; "abc"
        // stores 55.0 but leaves it not fixed.
        cfg.fixed_render_delay = d.has_value();
        if (services.set_render_delay) services.set_render_delay(delay, cfg.fixed_render_delay);
    }
    if (auto v = opt(u"qavoSyncDistance")) {
        const auto d = parse_option_real(*v);
        cfg.sync_distance = d ? std::clamp(*d, 500.0, 200000.0) : 15000.0;
    }
    if (auto v = opt(u"qavoServer")) cfg.server_host = wide_to_ascii(*v);
    if (auto v = opt(u"qavoPort")) {
        const auto n = parse_option_integer(*v);
        if (n && *n >= 1 && *n <= 65535) {
            cfg.server_port = *n;
        } else {
            // A port outside 1..65535 would be cut to 16 bits by the socket layer.
            cfg.server_port = 7777;
            // 70000 is reported, while "abc" or a number beyond 32 bits falls back without a log
            // line.
            if (n) log(u"invalid qavoPort ignored; using 7777");
        }
    }
}

WorldPolicySettings world_policy_settings(const RuntimeConfig& config) {
    // Fields not assigned below keep the defaults of WorldPolicySettings, since no key controls
    // them.
    WorldPolicySettings s;
    s.enabled = config.world_policy_enabled;
    s.dry_run = config.world_policy_dry_run;
    s.ai_spawn_suppression = config.ai_spawn_suppression;
    s.destroy_npc_states = config.destroy_npc_states;
    // The reader keeps this budget within 1..64 and the default is 12, so the cast does not meet a
    // negative value from there.
    s.actor_budget = static_cast<std::uint32_t>(config.world_policy_budget);
    return s;
}

std::optional<std::filesystem::path> resolve_disconnect_status_path(std::u16string_view value) {
    return resolve_disconnect_status_path(value, user_data_home());
}

std::optional<std::filesystem::path> resolve_disconnect_status_path(
    std::u16string_view value, const std::optional<std::filesystem::path>& data_home) {
    try {
        if (value.empty() || !data_home || data_home->empty()) return std::nullopt;
        // Normalising first resolves ".." in the text, so "sessions/../disconnect-a.json" is
        // judged by the folder above sessions and refused. This works on the text alone; the file
        // need not exist.
        const std::filesystem::path candidate =
            std::filesystem::path(utf16_to_utf8_lossy(value)).lexically_normal();
        const std::filesystem::path sessions =
            (*data_home / "VekMultiplayer" / "sessions").lexically_normal();
        if (!candidate.is_absolute()) return std::nullopt;
        std::filesystem::path parent = candidate.parent_path().lexically_normal();
        std::filesystem::path wanted = sessions;
        // Compare folders without a trailing separator.
        auto strip = [](std::filesystem::path p) {
            // Stops at one character so that the root "/" is not reduced to an empty path.
            std::string s = p.native();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            return s;
        };
        // Lower case is used only for comparing; the returned path keeps the spelling it was
        // given.
        if (lower_units(utf8_to_utf16(strip(parent))) != lower_units(utf8_to_utf16(strip(wanted)))) {
            return std::nullopt;
        }
        const std::u16string name = lower_units(path_units(candidate.filename()));
        const std::u16string_view prefix = u"disconnect-";
        const std::u16string_view suffix = u".json";
        // 16 is the 11 units of the prefix plus the 5 of the suffix. A longer name has at least
        // one unit between them, and the subtraction below cannot wrap around.
        if (name.size() <= 16 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return std::nullopt;
        }
        // For "disconnect-ab1.json", 19 units long, this takes 3 units from position 11: "ab1".
        const std::u16string_view middle = std::u16string_view(name).substr(11, name.size() - 16);
        if (middle.size() > 128) return std::nullopt;
        for (const char16_t c : middle) {
            // The name is already lower-cased, so A-Z in the given path passes as well.
            const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
            if (!ok) return std::nullopt;
        }
        return candidate;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VekMP
