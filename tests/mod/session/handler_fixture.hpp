/*
 * Drives the message handlers of ServerSession without a running game. Msg builds raw packet
 * bytes, Fixture passes them to the session's dispatcher, and the handlers' calls into other
 * subsystems arrive in Services, which answers from settable fields and writes many of the calls
 * as text into one ordered list. A test sets the answers first, feeds a message, then reads the
 * recorded text or the session state. Local time stands at fixed values that the fixture pushes
 * into the services, so a test that needs time to pass has to advance it.
 */
#pragma once
// The handler tests' fixture: a welcomed session with Bob joined, recording services, and message
// bytes put together by offset.

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "mod/items/catalogue/action_tables.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"
#include "session_test_support.hpp"

namespace handler_test {

using namespace VekMP;

// The fixture's welcome gives the session this id, so a message naming it as target concerns the
// local player, while kBob names the joined remote one.
constexpr std::uint32_t kLocal = 1;
constexpr std::uint32_t kBob = 2;
// NaN compares unequal even to itself, so a test that looks for it in a result needs std::isnan
// and not ==.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Records the calls into other subsystems.
class Services : public vektest::RecordingServices {
public:
    // Overrides append in the order the handlers call them, so a test can check sequence as well
    // as presence. Arguments follow the name after spaces, as in "rune 2 7 1500" for kind 2, spell
    // 7 and start 1500; a changed format breaks tests that match the text.
    std::vector<std::string> calls;
    std::uint32_t reaction_montage = 0;
    bool reaction_generic = false;
    bool catalogue_item = true;
    std::uint8_t local_weapon = 0;
    std::uint32_t attack_montages[4] = {0, 0, 0, 0};
    std::uint32_t pickup_montage = 0;
    // Not owned, so the row must outlive the lookups. While it is null, attack_montage_entry finds
    // nothing.
    const AttackMontageEntry* attack_row = nullptr;  // the catalogue's only attack montage
    std::uint8_t spell_max_level = 3;
    bool native_projectile_shows = false;  // the local game's own projectile of a bound spawn shows
    // read_local_health returns this status but copies both numbers below whatever the status is,
    // so a failing read can still deliver values that the handler has to ignore.
    SessionServices::HealthRead health_read = SessionServices::HealthRead::ok;
    float read_health = 0, read_max = 0;
    // Local pawn for position commands.
    bool pawn = true;
    // One flag answers both voice questions, so a present engine also starts its session and an
    // absent one refuses it.
    bool voice_engine = false;
    bool has_voice_engine() override { return voice_engine; }
    bool start_voice_session(const std::string&, const VoiceSessionTicketPacket&) override { return voice_engine; }
    // The offset is added to x when a move is stored, not when it is read. With readback_offset 5,
    // a move to x = 100 leaves pawn_x at 105, like a pawn that ended beside its goal.
    double pawn_x = 0, pawn_y = 0, pawn_z = 0, pawn_yaw = 0, readback_offset = 0;
    // blocked_sweeps is a countdown: 2 makes the next two swept moves fail and lets the third
    // through. capture_restarts is a counter only, so restarts do not show up in calls.
    int blocked_sweeps = 0, capture_restarts = 0;
    void restart_local_movement_capture(double, double, double) override { ++capture_restarts; }
    void begin_remote_rune_transition(RemotePlayerState&, std::uint8_t kind, std::uint16_t spell, std::uint64_t start_ms) override {
        note("rune " + std::to_string(kind) + " " + std::to_string(spell) + " " + std::to_string(start_ms));
    }

    void note(const std::string& call) { calls.push_back(call); }
    bool log_has(const std::string& part) const {
        for (const auto& line : logs)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix
    // may end inside a number: "rune 1" also counts "rune 10 3 500", so add the trailing space
    // when the exact value matters.
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    bool blood_queued = false;
    std::array<std::uint8_t, 78> last_hit{};  // the last hit result handed on for blood
    // Copies a fixed 78 bytes, so d must point at a whole hit result, the size hit() builds. Each
    // call overwrites last_hit; how many there were can be read only from the notes.
    bool enqueue_hit_result(const std::uint8_t* d) override {
        std::memcpy(last_hit.data(), d, last_hit.size());
        note("enqueue_hit_result");
        return blood_queued;
    }
    // Riding pairs.
    bool local_riding = false, remote_pair = false;
    bool local_pawn_mount_riding() override { return local_riding; }
    bool remote_mount_pair_active(std::uint32_t) override { return remote_pair; }
    void clear_local_knockback() override { note("clear_local_knockback"); }
    void request_mount_recovery(std::string_view reason) override { note("request_mount_recovery " + std::string(reason)); }
    void preserve_hit_pair(std::uint32_t attacker, bool terminal) override {
        note("preserve_hit_pair " + std::to_string(attacker) + (terminal ? " 1" : " 0"));
    }
    void start_local_hit_displacement(const std::uint8_t*) override { note("start_local_hit_displacement"); }
    // Event log lines, as "FILE: TEXT".
    std::vector<std::string> tick_lines;
    // Kept apart from calls, so the order between an event log line and a noted call is not
    // recorded.
    void append_tick_log_line(std::string_view file, std::string_view text) override {
        tick_lines.push_back(std::string(file) + ": " + std::string(text));
    }
    std::size_t tick_count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : tick_lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool tick_has(const std::string& part) const {
        for (const auto& l : tick_lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    void spawn_block_contact(std::uint32_t player, float, float, float) override {
        note("spawn_block_contact " + std::to_string(player));
    }
    void play_impact_sound(std::uint32_t target, std::uint8_t weapon) override {
        note("play_impact_sound " + std::to_string(target) + " " + std::to_string(weapon));
    }
    // The answer comes from the two configured fields whatever the arguments are. Only kind and
    // weapon are noted; the last two arguments leave no trace.
    HitReaction choose_hit_reaction(std::uint8_t kind, std::uint8_t weapon, std::uint8_t, std::uint8_t) override {
        note("choose_hit_reaction " + std::to_string(kind) + " weapon=" + std::to_string(weapon));
        return {reaction_montage, reaction_generic};
    }
    std::uint8_t local_hit_weapon_kind() override { return local_weapon; }
    // Searches from the front, so the lowest matching slot wins. With the default zeros, montage 0
    // gives 0 and any other montage gives -1.
    int attack_montage_index(std::uint8_t, std::uint32_t montage) override {
        for (int i = 0; i < 4; ++i)
            if (attack_montages[i] == montage) return i;
        return -1;
    }
    const AttackMontageEntry* attack_montage_entry(std::uint8_t type, std::uint8_t, std::uint32_t montage) override {
        return attack_row != nullptr && type == 3 && montage == attack_row->id ? attack_row : nullptr;
    }
    std::uint8_t hand_class = 0;  // the presentation class of the record's hands
    std::uint8_t equipment_presentation_class(const RemotePlayerState&) override { return hand_class; }
    // The test against 0 keeps the default pickup_montage of 0 from turning "no montage" into a
    // pickup.
    bool is_pickup_montage(std::uint32_t montage) override { return montage != 0 && montage == pickup_montage; }
    // Only a change of kind counts. Two different items of the same kind are reported as
    // unchanged.
    bool consumable_visual_changed(std::uint8_t old_kind, std::uint32_t, std::uint8_t new_kind, std::uint32_t) override {
        return old_kind != new_kind;
    }
    void release_remote_held_prop(RemotePlayerState& r, bool destroy) override {
        note("release_remote_held_prop " + std::to_string(r.player_id) + (destroy ? " destroy" : ""));
    }
    void retry_consumable_props_now() override { note("retry_consumable_props_now"); }
    void apply_remote_interaction_animation(RemotePlayerState&, std::uint8_t kind, std::uint8_t phase, bool late) override {
        note("apply_remote_interaction_animation " + std::to_string(kind) + " " + std::to_string(phase) + (late ? " late" : ""));
    }
    void record_pickup_trace_event(std::string_view stage, std::uint64_t object, std::uint32_t, std::uint32_t item,
                                   std::uint32_t, std::uint32_t flags) override {
        note("pickup_trace " + std::string(stage) + " " + std::to_string(object) + " " + std::to_string(item) + " " +
             std::to_string(flags));
    }
    // The counter is raised before it is stored, so a started span has a nonzero start_us, the
    // first one 1. end_pickup_trace_span relies on this and marks a span whose start is still 0 as
    // "unstarted".
    void begin_pickup_trace_span(SessionTraceSpan& span) override { span.start_us = ++span_starts; }
    void end_pickup_trace_span(const SessionTraceSpan& span) override {
        note("pickup_span " + std::string(span.stage) + " " + std::to_string(span.object) + " " + std::to_string(span.item) + " " +
             std::to_string(span.flags) + (span.force ? " forced" : "") + (span.start_us != 0 ? "" : " unstarted"));
    }
    std::uint64_t span_starts = 0;
    void write_combat_debug() override { note("write_combat_debug"); }
    void start_remote_hit_displacement(RemotePlayerState& r, const std::uint8_t*) override {
        note("start_remote_hit_displacement " + std::to_string(r.player_id));
    }
    std::u16string play_local_hit_reaction(const std::uint8_t*, std::uint32_t duration) override {
        note("play_local_hit_reaction " + std::to_string(duration));
        return u"hit-result-local-montage-started";
    }
    // Accepts ids 1 to 118. The key may be null when the caller wants only the yes or no, and it
    // is left untouched for an id outside the range.
    bool find_ambient_action(std::uint16_t id, std::string* key) override {
        if (id < 1 || id > 118) return false;
        if (key != nullptr) *key = id == 3 ? "pray" : "action";
        return true;
    }
    void update_authoritative_draw_sheath(RemotePlayerState&, bool drawing, std::uint32_t, std::uint64_t,
                                          std::uint8_t kind) override {
        note(std::string(drawing ? "draw " : "sheath ") + std::to_string(kind));
    }
    // The throw comes before the answer, so with catalogue_throws set the value of catalogue_item
    // does not matter. It lets a test see how a handler copes with an exception from a lookup.
    bool is_catalogue_item(std::uint32_t) override {
        if (catalogue_throws) throw std::runtime_error("catalogue lookup failed");
        return catalogue_item;
    }
    bool catalogue_throws = false;
    // Spell 3 reports level 0 whatever spell_max_level holds, so a test can have both cases side
    // by side without changing the field.
    std::uint8_t spell_projectile_max_level(std::uint16_t spell) override { return spell == 3 ? 0 : spell_max_level; }
    bool is_persistent_light_spell(std::uint16_t spell) override { return spell == 1; }
    bool bind_local_spell_projectile(std::uint16_t spell, std::uint32_t cast, std::uint32_t projectile) override {
        note("bind_local_spell_projectile " + std::to_string(spell) + " " + std::to_string(cast) + " " +
             std::to_string(projectile));
        return native_projectile_shows;
    }
    void restore_remote_ground_overlay(RemotePlayerState&) override { note("restore_remote_ground_overlay"); }
    void clear_remote_ranged_presentation(RemotePlayerState&) override { note("clear_remote_ranged_presentation"); }
    void apply_remote_cast_animation(RemotePlayerState&, const std::uint8_t*) override { note("apply_remote_cast_animation"); }
    void clear_remote_spell_visuals(RemotePlayerState&) override { note("clear_remote_spell_visuals"); }
    void clear_remote_spell_projectiles(RemotePlayerState&) override { note("clear_remote_spell_projectiles"); }
    void track_ranged_hand_edges(RemotePlayerState&, std::uint8_t kind, std::uint16_t flags, std::uint32_t) override {
        note("ranged_hand_edges " + std::to_string(kind) + " " + std::to_string(flags));
    }
    // Besides noting the call, this one really clears the record's action fields, so a test can
    // check the record afterwards and not just that the reset was asked for.
    void reset_remote_action_state(RemotePlayerState& record) override {
        note("reset_remote_action_state " + std::to_string(record.player_id));
        clear_remote_action_fields(record);
    }
    bool local_scripted_animation_running() override { return true; }
    void reset_local_scripted_progress() override { note("reset_local_scripted_progress"); }
    void reset_remote_scripted_progress(RemotePlayerState& r) override { note("reset_remote_scripted_progress " + std::to_string(r.player_id)); }
    std::optional<double> pending_local_scripted_stop_blend() override { return pending_stop_blend; }
    std::optional<double> pending_stop_blend;
    bool scripted_stop_ok = true;
    // std::to_string prints a double with six decimals, so a blend of 0.25 is noted as "0.250000".
    // The reason is narrowed unit by unit, which keeps the text intact for plain ASCII.
    bool stop_local_scripted_animation(double blend, bool, std::u16string_view reason) override {
        note("stop_local_scripted_animation " + std::to_string(blend) + " " + std::string(reason.begin(), reason.end()));
        return scripted_stop_ok;
    }
    HealthRead read_local_health(float& health, float& max) override {
        health = read_health;
        max = read_max;
        return health_read;
    }
    // A pointer and not a copy, so the flag is read at the moment of each correction. This shows
    // whether it was set during the call even if it is reset before the handler returns. The bool
    // must outlive the calls.
    const bool* forced_correction = nullptr;  // noted with each mana correction when set
    // The casts cut off the fraction: 49.9 of 100 is noted as "49/100".
    void apply_mana_correction(float mana, float max, std::string_view label) override {
        note("apply_mana_correction " + std::to_string(static_cast<int>(mana)) + "/" +
             std::to_string(static_cast<int>(max)) + " " + std::string(label) +
             (forced_correction != nullptr && *forced_correction ? " forced" : ""));
    }
    void apply_pending_progression_corrections(std::string_view label) override {
        note("apply_pending_progression_corrections " + std::string(label));
    }
    void write_armor_authority_log(std::string_view stage) override { note("armor " + std::string(stage)); }
    void reset_local_cast_state(std::u16string_view stage) override {
        note("reset_local_cast_state " + std::string(stage.begin(), stage.end()));
    }
    bool local_pawn_live() override { return pawn; }
    double readback_dz = 0, yaw_readback_offset = 0;
    bool frozen = false;
    bool local_player_frozen() override { return frozen; }
    std::optional<std::array<double, 2>> sweep_lands;  // where every swept move ends (x, y)
    // The order of the cases matters. A blocked sweep is used up first and leaves the pawn where
    // it was; then sweep_lands replaces x and y but still returns true, so the caller learns of
    // the shift only by reading the location back. Moves without sweep skip both cases, and only
    // the last case applies the readback offsets.
    bool set_local_pawn_location(double x, double y, double z, bool sweep) override {
        if (sweep && blocked_sweeps > 0) {  // something stands there
            --blocked_sweeps;
            return false;
        }
        if (sweep && sweep_lands) {
            pawn_x = (*sweep_lands)[0];
            pawn_y = (*sweep_lands)[1];
            pawn_z = z;
            return true;
        }
        pawn_x = x + readback_offset;
        pawn_y = y;
        pawn_z = z + readback_dz;
        return true;
    }
    int set_local_pawn_yaw(double yaw) override {
        pawn_yaw = yaw;
        return 1;
    }
    bool location_readable = true;
    // On failure the three outputs keep what the caller put in them.
    bool read_local_pawn_location(double& x, double& y, double& z) override {
        if (!location_readable) return false;
        x = pawn_x;
        y = pawn_y;
        z = pawn_z;
        return true;
    }
    // Unlike the location offsets, this one is added at each read and never stored, so changing it
    // affects the next read without another move.
    bool read_local_pawn_forward_yaw(double& yaw) override {
        yaw = pawn_yaw + yaw_readback_offset;
        return true;
    }
};

// A message of a type and size with fields put in by offset.
struct Msg {
    std::vector<std::uint8_t> b;
    // The body starts as zeros, so fields that a test does not set read as 0. The size must at
    // least cover the header, which is copied in first.
    Msg(MessageType type, std::size_t size) : b(size, 0) {
        const PacketHeader h = make_header(type);
        std::memcpy(b.data(), &h, sizeof h);
    }
    // The type of the value decides how many bytes are written, so literals need care: put(31, 1)
    // writes a four-byte int over bytes 31 to 34, and 10.0 without the f writes eight. The caller
    // must keep offset plus width within the size. Memcpy allows unaligned offsets such as 7.
    template <typename T>
    Msg& put(std::size_t offset, T value) {
        std::memcpy(b.data() + offset, &value, sizeof value);
        return *this;
    }
    // Fixes the width to one byte, so a plain literal cannot spill into the next field.
    Msg& u8(std::size_t offset, std::uint8_t value) {
        b[offset] = value;
        return *this;
    }
};

struct Fixture {
    Services services;
    // Built from services, so it must be declared after them: members are constructed in this
    // order and destroyed in reverse.
    ServerSession session{services};
    std::uint64_t tick = 100000;
    double now = 500000;

    // Transport and proof flag are set before the first message is dispatched, and the welcome
    // goes ahead of the join so that the session has its own id when Bob is announced.
    Fixture() {
        session.transport = "enet";
        session.device_proof_sent = true;
        auto w = make_message<WelcomePacket>();
        w.player_id = kLocal;
        w.server_time_ms = 1000000;  // server times stay positive around the local ones
        // Set before the welcome is fed, so that it is handled at the fixture's time. Writing to
        // tick or now later does not reach the services until advance copies them over.
        services.fixed_tick = tick;
        services.fixed_now = now;
        feed_raw(reinterpret_cast<const std::uint8_t*>(&w), sizeof w);
        join(kBob);
    }
    // Moves both local clocks by the same amount, so their distance of 400000 stays: after
    // advance(50) they read 100050 and 500050.
    void advance(std::uint64_t ms) {
        tick += ms;
        now += static_cast<double>(ms);
        services.fixed_tick = tick;
        services.fixed_now = now;
    }
    // Dispatches one message and then clears the player selection, so that a player selected for
    // one message does not carry over into the next.
    void feed_raw(const std::uint8_t* data, std::size_t size) {
        session.dispatch_received_message(data, size, 1, nullptr);
        session.clear_player_selection();
    }
    void feed(const Msg& m) { feed_raw(m.b.data(), m.b.size()); }
    void join(std::int32_t id) {
        auto j = make_message<PlayerJoinedPacket>();
        j.player_id = id;
        feed_raw(reinterpret_cast<const std::uint8_t*>(&j), sizeof j);
    }
    // Looks the record up at each call and dereferences the result unchecked, so Bob's record must
    // still be in the registry.
    RemotePlayerState& bob() { return *session.registry.find_player_state(kBob); }
    // Narrows the stage text so that tests can compare it with ordinary string literals; magic and
    // ranged do the same for their own stages.
    std::string stage() const { return std::string(session.combat.combat_stage.begin(), session.combat.combat_stage.end()); }
    std::string magic() const {
        return std::string(session.local_cast.magic_stage.begin(), session.local_cast.magic_stage.end());
    }
    std::string ranged() const {
        return std::string(session.ranged.ranged_stage.begin(), session.ranged.ranged_stage.end());
    }
};

// Fields of a record or message by offset.
inline std::uint32_t word(const std::uint8_t* d, std::size_t offset) {
    // Copied and not cast, because message fields lie at odd offsets such as 7 and 11, where a
    // direct 32-bit read would be misaligned.
    std::uint32_t v;
    std::memcpy(&v, d + offset, 4);
    return v;
}
inline std::uint16_t half(const std::uint8_t* d, std::size_t offset) {
    std::uint16_t v;
    std::memcpy(&v, d + offset, 2);
    return v;
}
inline float real(const std::uint8_t* d, std::size_t offset) {
    float v;
    std::memcpy(&v, d + offset, 4);
    return v;
}

// Builds a complete hit result with usable defaults. Since it returns the Msg by value, a test can
// change a single field with another put before feeding it.
inline Msg hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, std::uint8_t result = 1) {
    Msg m(MessageType::HitResult, 78);
    m.put(7, attacker).put(11, target).put(15, request).put(19, std::uint32_t{40}).u8(31, result);
    // The f suffixes and the explicit integer types set the field widths. The floats fill bytes 32
    // to 43, so the 16-bit value at 44 follows directly; bytes not written here stay zero.
    m.put(32, 10.0f).put(36, 80.0f).put(40, 100.0f).put(44, std::uint16_t{2}).put(50, std::uint32_t{5000});
    return m;
}

}  // namespace handler_test
