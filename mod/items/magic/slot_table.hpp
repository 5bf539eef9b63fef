// A fixed table of slots (shots, spell projectiles, ice pieces) that its per-tick readers can skip
// while nothing can be in it. Most players' tables are empty on most ticks.
#pragma once

#include <array>
#include <cstddef>

namespace VekMP {

// Every access that can change a slot (the non-const `operator[]`, `begin`, `end`) marks the table
// possibly in use; read-only access leaves the mark alone. Only `empty_now` clears it, and only
// after finding every slot free (`slot_free(const Slot&)`, found by argument lookup: a free slot
// is one no per-tick reader acts on). So a table not marked holds nothing but free slots, and a
// reader that asks `empty_now` first gives the same outcome as one that scans it whole.
// A slot reference taken by a write access is used at once, not kept across another call.
template <class Slot, std::size_t N>
class SlotTable {
public:
    using value_type = Slot;
    static constexpr std::size_t size() noexcept { return N; }

    const Slot& operator[](std::size_t i) const noexcept { return slots_[i]; }
    const Slot* begin() const noexcept { return slots_.data(); }
    const Slot* end() const noexcept { return slots_.data() + N; }

    Slot& operator[](std::size_t i) noexcept {
        possibly_used_ = true;
        return slots_[i];
    }
    Slot* begin() noexcept {
        possibly_used_ = true;
        return slots_.data();
    }
    Slot* end() noexcept {
        possibly_used_ = true;
        return slots_.data() + N;
    }

    // False while no write access came since a scan found every slot free.
    bool possibly_used() const noexcept { return possibly_used_; }

    // True when every slot is free. A table marked is scanned (up to its first slot in use), and a
    // scan that finds every slot free clears the mark.
    bool empty_now() noexcept {
        if (!possibly_used_) return true;
        for (const Slot& slot : slots_) {
            if (!slot_free(slot)) return false;
        }
        possibly_used_ = false;
        return true;
    }

private:
    std::array<Slot, N> slots_{};
    bool possibly_used_ = false;
};

}  // namespace VekMP
