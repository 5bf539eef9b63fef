#pragma once
// The remote player registry: one RemotePlayerState per remote player, keyed by the server's
// 32-bit player id, plus the embedded record of the local player and the current-record
// selection through which per-player code reaches "its" record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mod/session/remote_player_state.hpp"

namespace VekMP {

// 64-bit FNV-1a over the id's four little-endian bytes.
struct PlayerIdHash {
    std::size_t operator()(std::uint32_t id) const noexcept;
};

// Most remote players the registry holds; a record for one more is refused.
inline constexpr std::size_t kMaxRemotePlayers = 64;

// The ids of players that left, kept so that their late messages are ignored: at most kMax ids
// (the oldest departure goes first) and none longer than kAgeMs. A server announcing departures
// of ever new ids costs bounded memory.
class DepartedPlayers {
public:
    static constexpr std::size_t kMax = 16 * kMaxRemotePlayers;
    static constexpr std::uint64_t kAgeMs = 10 * 60 * 1000;

    void insert(std::uint32_t id, std::uint64_t now_ms);
    std::size_t count(std::uint32_t id) const { return left_at_.count(id); }
    void erase(std::uint32_t id) { left_at_.erase(id); }
    void clear();
    std::size_t size() const { return left_at_.size(); }
    bool empty() const { return left_at_.empty(); }

private:
    struct Departure {
        std::uint32_t id;
        std::uint64_t number;  // counts every departure: the newest of an id is the one in left_at_
        std::uint64_t at_ms;
    };
    std::unordered_map<std::uint32_t, std::uint64_t, PlayerIdHash> left_at_;  // id -> its newest departure's number
    std::deque<Departure> order_;                                             // departures, oldest first
    std::uint64_t next_number_ = 0;
};

class PlayerRegistry {
public:
    PlayerRegistry();

    // Id 0 clears the selection. A failed selection (unknown id without creation, registry full)
    // clears the previous one too, so a handler never works on another player's record.
    bool select_player_state(std::uint32_t id, bool create);
    RemotePlayerState& selected_player_state();
    RemotePlayerState& peek_selected_player_state();
    void clear_player_selection();
    std::uint32_t selected_player_id() const { return selected_id_; }
    // Null when the registry is full.
    RemotePlayerState* find_or_create_player_state(std::uint32_t id);
    RemotePlayerState* find_player_state(std::uint32_t id);
    void remove_player_state(std::uint32_t id);
    std::vector<std::uint32_t> list_remote_player_ids() const;
    bool is_remote_proxy_actor(const void* object) const;
    // The player whose record's remote animation instance is the object; 0 for none.
    std::uint32_t find_anim_instance_owner(const void* object) const;
    std::uint32_t find_ranged_shot_owner(std::uint32_t shot_id) const;
    std::uint32_t find_spell_projectile_owner(std::uint32_t projectile_id) const;

    std::size_t size() const { return players_.size(); }
    // Grows with every record created or removed.
    std::uint64_t generation() const { return generation_; }
    // Records refused because the registry was full.
    std::uint32_t refused_records() const { return refused_records_; }
    RemotePlayerState& local_record() { return local_; }
    // The render delay every record starts at (the fixed delay when one is configured): applied to
    // the records held now and to every record made later.
    void set_start_render_delay(double delay_ms);
    double start_render_delay() const { return start_render_delay_ms_; }
    bool local_record_filled() const { return local_filled_; }

    template <typename F>
    void for_each(F&& f) {
        for (auto& [id, record] : players_) f(id, *record);
    }

private:
    void ensure_local();
    // Makes the sorted ids and their records again when a record was created or removed since.
    void refresh_listed() const;

    std::unordered_map<std::uint32_t, std::unique_ptr<RemotePlayerState>, PlayerIdHash> players_;
    RemotePlayerState local_;
    bool local_filled_ = false;
    double start_render_delay_ms_ = 55.0;
    RemotePlayerState* selected_ = nullptr;
    std::uint32_t selected_id_ = 0;
    std::uint64_t generation_ = 0;
    std::uint32_t refused_records_ = 0;
    // The sorted ids as of generation ids_generation_: listed several times a tick, made again
    // only after a record was created or removed.
    mutable std::vector<std::uint32_t> ids_;
    mutable std::vector<RemotePlayerState*> listed_records_;  // the record of each listed id
    mutable std::uint64_t ids_generation_ = ~std::uint64_t{0};
    // The listed id last found: the per-player loops walk the list in order and look each player
    // up several times, so that one and the next are tried before the map.
    std::size_t cursor_ = 0;
};

}  // namespace VekMP
