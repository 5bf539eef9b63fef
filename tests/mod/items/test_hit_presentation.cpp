// Hit presentation: the blood queue with its duplicate keys and retry window, the blood strength,
// the displacement vector and its bounds, the local push and its lock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/items/combat/hit_displacement.hpp"
#include "mod/items/combat/hit_queue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"

using namespace VekMP;

namespace {

// Builds 78-byte hit packets by hand and drives the code that presents a hit. One group feeds the
// blood queue and checks which packets it takes, when it retries them and when it gives up, then
// the strength and angle values read from the packet. The other group starts a push from the same
// packet layout, first as bare state and then through a port onto a fake pawn. Time is only the
// millisecond argument of each call, so the tests step through windows exactly. hit() fills the
// key and damage fields, and push() adds location, direction and distance on top.
struct Packet {
    std::array<std::uint8_t, 78> bytes{};
    // Copies with memcpy because fields sit at unaligned offsets such as 7 and 15. T decides how
    // many bytes are written, so callers name it where the width matters. The range is not
    // checked: offset plus size must stay within 78, and the float at 74 ends exactly there.
    template <class T>
    Packet& put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    const std::uint8_t* data() const { return bytes.data(); }
};

// Two calls with equal arguments give byte-identical packets and so the same queue key, which is
// how the tests make duplicates. Damage is 10 at offset 32 and maximum health 100 at offset 40.
Packet hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t request) {
    Packet p;
    p.put<std::uint32_t>(7, attacker).put<std::uint32_t>(11, target).put<std::uint32_t>(15, request).put<std::uint32_t>(19, 9);
    p.put<std::uint64_t>(23, 1234).put<float>(32, 10.0f).put<float>(40, 100.0f);
    return p;
}

TEST(HitQueue, DuplicatesFullQueueAndForgottenKeys) {
    HitEffectQueue q;
    EXPECT_FALSE(enqueue_hit_result(q, hit(1, 2, 1).data(), 0, false)) << "invalid";
    EXPECT_TRUE(q.keys.empty()) << "an invalid packet is not remembered";
    EXPECT_TRUE(enqueue_hit_result(q, hit(1, 2, 1).data(), 0, true));
    EXPECT_FALSE(enqueue_hit_result(q, hit(1, 2, 1).data(), 0, true)) << "same hit";
    // Any of the five key fields makes another hit.
    Packet other = hit(1, 2, 1);
    other.put<std::uint64_t>(23, 1235);
    EXPECT_TRUE(enqueue_hit_result(q, other.data(), 0, true));
    // Two entries wait already, so requests 2 to 63 add 62 more and fill the queue to 64.
    for (std::uint32_t r = 2; q.entries.size() < kHitQueueCapacity; ++r) ASSERT_TRUE(enqueue_hit_result(q, hit(1, 2, r).data(), 0, true));
    // The refusal for lack of room still records the key, which is why the same packet is refused
    // again below once the queue is empty.
    EXPECT_FALSE(enqueue_hit_result(q, hit(7, 2, 1).data(), 0, true)) << "65th while 64 wait";
    q.entries.clear();
    EXPECT_FALSE(enqueue_hit_result(q, hit(7, 2, 1).data(), 0, true)) << "its key is remembered";
    // 256 newer keys forget the first one.
    for (std::uint32_t r = 1000; r < 1000 + kHitKeyRingSize; ++r) {
        // The queue is emptied after every insert so that its capacity cannot refuse a packet;
        // only the ring of keys keeps growing and turning over.
        enqueue_hit_result(q, hit(3, 4, r).data(), 0, true);
        q.entries.clear();
    }
    // 65 keys were recorded before the loop and 256 in it, yet the ring stays at its fixed size
    // because old keys drop out.
    EXPECT_EQ(q.keys.size(), kHitKeyRingSize);
    EXPECT_TRUE(enqueue_hit_result(q, hit(1, 2, 1).data(), 0, true));
}

// Both entries arrive at 1000. Retries are spaced at least 50 ms apart, and an entry lives for 750
// ms counted from its arrival, not from its last attempt.
TEST(HitQueue, RetryWindowAndOrder) {
    HitEffectQueue q;
    ASSERT_TRUE(enqueue_hit_result(q, hit(1, 2, 1).data(), 1000, true));
    ASSERT_TRUE(enqueue_hit_result(q, hit(1, 2, 2).data(), 1000, true));
    std::vector<std::uint64_t> tries, expired;
    bool succeed_second = false;
    // Returning true tells the queue that the effect was shown and the entry can go. The request
    // number at offset 15 tells the two entries apart, as both have the same arrival time.
    auto attempt = [&](PendingHitEffect& e) {
        tries.push_back(e.received_ms);
        std::uint32_t request;
        std::memcpy(&request, e.packet.data() + 15, 4);
        return succeed_second && request == 2;
    };
    auto expire = [&](PendingHitEffect& e) { expired.push_back(e.received_ms); };
    retry_pending_hit_effects(q, 1000, attempt, expire);
    EXPECT_EQ(tries.size(), 2u) << "tried on the tick of arrival";
    retry_pending_hit_effects(q, 1049, attempt, expire);
    EXPECT_EQ(tries.size(), 2u) << "not again within 50 ms";
    succeed_second = true;
    retry_pending_hit_effects(q, 1600, attempt, expire);
    ASSERT_EQ(q.entries.size(), 1u) << "a success removes only its entry";
    std::uint32_t left;
    std::memcpy(&left, q.entries.front().packet.data() + 15, 4);
    EXPECT_EQ(left, 1u);
    retry_pending_hit_effects(q, 1750, attempt, expire);
    EXPECT_TRUE(expired.empty()) << "750 ms is still inside the window";
    // 751 ms after arrival the remaining entry is handed to expire once and then removed.
    retry_pending_hit_effects(q, 1751, attempt, expire);
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_TRUE(q.entries.empty());
    // A clock that runs backwards expires the entry.
    ASSERT_TRUE(enqueue_hit_result(q, hit(1, 2, 3).data(), 5000, true));
    retry_pending_hit_effects(q, 4999, attempt, expire);
    EXPECT_EQ(expired.size(), 2u);
}

TEST(HitQueue, BloodStrengthAndSplashYaw) {
    struct Case {
        float damage, maximum, severity, size, scale;
    };
    // The expected values fit severity = damage / maximum, held between 0.05 and 1, with 100
    // standing in for a maximum of 0. Size fits 7 + 15 * severity with a floor of 8: 0.5 gives
    // 14.5, while 0.05 would give 7.75 and becomes 8. Scale fits 0.45 + 0.3 * severity.
    const Case cases[] = {
        {10, 0, 0.1f, 8.5f, 0.48f},      // no maximum health
        {200, 100, 1.0f, 22.0f, 0.75f},  // twice the maximum
        {1, 100, 0.05f, 8.0f, 0.465f},   // floor of the severity, size floor
        {50, 100, 0.5f, 14.5f, 0.6f},
    };
    for (const Case& c : cases) {
        Packet p = hit(1, 2, 1);
        p.put<float>(32, c.damage).put<float>(40, c.maximum);
        const float severity = hit_blood_severity(p.data());
        EXPECT_NEAR(severity, c.severity, 1e-6) << c.damage << "/" << c.maximum;
        EXPECT_NEAR(hit_blood_size(severity), c.size, 1e-5);
        EXPECT_NEAR(hit_splash_scale(severity), c.scale, 1e-5);
    }
    Packet p = hit(1, 2, 1);
    // The angle is that of the knockback direction minus 90 degrees. (0, 0) counts as angle 0 and
    // gives -90, and (0, 1) is 90 degrees and gives 0.
    EXPECT_DOUBLE_EQ(hit_splash_yaw_degrees(p.data()), -90.0) << "knockback (0, 0)";
    p.put<float>(66, 0.0f).put<float>(70, 1.0f);
    EXPECT_NEAR(hit_splash_yaw_degrees(p.data()), 0.0, 1e-9);
    p.put<float>(66, NAN).put<float>(70, NAN);
    EXPECT_NEAR(hit_splash_yaw_degrees(p.data()), -90.0, 1e-9) << "non-finite: (1, 0)";
}

TEST(HitQueue, HitPairLineAtMostOnceASecond) {
    HitPairLog log;
    EXPECT_EQ(log.line(5000, 7, true, false).value_or(""), "hit-pair-preserved attacker=7 terminal=1 saddleAttached=0");
    EXPECT_FALSE(log.line(5400, 7, true, false)) << "400 ms later";
    // A refused call does not extend the wait: the line at 5000 allows the next at 6000, whatever
    // was asked in between. A different attacker does not get a line of its own either.
    EXPECT_FALSE(log.line(5999, 7, false, false));
    EXPECT_EQ(log.line(6000, 9, false, true).value_or(""), "hit-pair-preserved attacker=9 terminal=0 saddleAttached=1");
    HitEffectQueue queue;
    queue.hit_pair_log.next_ms = 123;
    queue.clear();
    EXPECT_EQ(queue.hit_pair_log.next_ms, 123u) << "kept across connections";
}

// The direction need not have unit length, as the displacement code normalises it. The top bits of
// the request choose where the push is measured from, so tests pass large request numbers on
// purpose.
Packet push(float dx, float dy, float distance, std::uint32_t request = 1, float hx = 0, float hy = 0) {
    Packet p = hit(1, 2, request);
    p.put<float>(54, hx).put<float>(58, hy).put<float>(62, 0.0f);
    p.put<float>(66, dx).put<float>(70, dy).put<float>(74, distance);
    return p;
}

TEST(HitDisplacement, VectorBoundsAndBase) {
    struct Case {
        const char* what;
        Packet packet;
        double start_x, start_y;
        bool starts;
        double target_x, target_y;
    };
    // In the first row (3, 4) normalises to (0.6, 0.8), and 10 cm of it from (100, 200) ends at
    // (106, 208). 1073741825 is bit 30 plus 1, so the hit location (900, 900) is ignored and 50 cm
    // from (10, 20) ends at (10, 70). In the last row the target would be x = 10050, but it is
    // pulled back to 240 from the start.
    const Case cases[] = {
        {"(3,4) x 10 from the hit location", push(3, 4, 10, 1, 100, 200), 100, 200, true, 106, 208},
        {"300 cm is clamped to 240", push(1, 0, 300, 1, 0, 0), 0, 0, true, 240, 0},
        {"0.4 cm refuses", push(1, 0, 0.4f), 0, 0, false, 0, 0},
        {"near-zero direction refuses", push(0.0001f, 0, 50), 0, 0, false, 0, 0},
        {"non-finite direction refuses", push(NAN, 1, 50), 0, 0, false, 0, 0},
        {"bit 30 bases on the start", push(0, 1, 50, 1073741825, 900, 900), 10, 20, true, 10, 70},
        {"bit 31 bases on the hit location", push(0, 1, 50, 0xC0000001u, 30, 40), 30, 40, true, 30, 90},
        // A stale hit location far away: the push stays within 240 cm of where the pawn is.
        {"far hit location is capped", push(1, 0, 50, 1, 10000, 0), 0, 0, true, 240, 0},
    };
    for (const Case& c : cases) {
        HitDisplacementState s;
        const bool started = begin_hit_displacement(s, c.packet.data(), 1000, c.start_x, c.start_y, 5, 0);
        ASSERT_EQ(started, c.starts) << c.what;
        if (!started) {
            EXPECT_FALSE(s.active) << c.what;
            continue;
        }
        EXPECT_NEAR(s.target_x, c.target_x, 1e-4) << c.what;
        EXPECT_NEAR(s.target_y, c.target_y, 1e-4) << c.what;
        // The push is horizontal: the target keeps the height of the start, 5, and not the 0 of
        // the hit location.
        EXPECT_EQ(s.target_z, 5.0) << c.what;
        EXPECT_LE(std::hypot(s.target_x - c.start_x, s.target_y - c.start_y), kHitKnockbackMaxDistance + 1e-9) << c.what;
    }
}

TEST(HitDisplacement, DurationsLocksAndEase) {
    EXPECT_EQ(hit_displacement_duration_ms(0), 500u);
    EXPECT_EQ(hit_displacement_duration_ms(1), 610u);
    EXPECT_EQ(hit_displacement_duration_ms(2), 1533u);
    EXPECT_EQ(hit_displacement_duration_ms(3), 1940u);
    EXPECT_EQ(hit_displacement_duration_ms(9), 500u);
    // The value fits a cubic ease-out, 1 - (1 - t)^3: at half the time 1 - 0.125 of the path is
    // done.
    EXPECT_DOUBLE_EQ(hit_displacement_ease(0.5), 0.875);
    struct Case {
        std::uint8_t kind;
        std::uint32_t packet_ms;
        bool two_handed;
        std::uint64_t lock;
    };
    // The lock is at least the push duration plus 40 ms, so kind 2 gives 1533 + 40 = 1573. A
    // one-handed kind 2 takes the longer time from the packet, but 2000 is cut to 1700; two-handed
    // it ignores the packet. Kind 3 accepts 3000 in full, and kind 1 stays at 650 even when the
    // packet says 5000.
    const Case cases[] = {
        {2, 2000, true, 1573}, {2, 2000, false, 1700}, {2, 250, false, 1573}, {3, 3000, false, 3000}, {3, 10, false, 1980}, {1, 5000, false, 650},
    };
    for (const Case& c : cases) {
        Packet p = push(1, 0, 10);
        p.bytes[46] = c.kind;
        p.put<std::uint32_t>(50, c.packet_ms);
        EXPECT_EQ(combat_control_lock_ms(p.data(), hit_displacement_duration_ms(c.kind), c.two_handed), c.lock)
            << int(c.kind) << " " << c.packet_ms;
    }
}

// A pawn whose location the port reads and writes; a wall at x = 50 stops the sweep.
struct FakePawn {
    bool live = true, riding = false;
    std::array<double, 3> at{0, 0, 100};
    std::uint64_t locked_until = 0;
    std::array<double, 4> hold{};
    // The callbacks capture this, so the pawn must stay at its address and outlive the port.
    LocalHitDisplacementPort port() {
        LocalHitDisplacementPort p;
        p.riding = [this] { return riding; };
        p.pawn_live = [this] { return live; };
        p.read_location = [this] { return std::optional<std::array<double, 3>>(at); };
        // Reports success even when the wall cuts the move short, so a blocked frame shows only in
        // the location read back.
        p.set_location = [this](double x, double y, double z) {
            at = {std::min(x, 50.0), y, z};
            return true;
        };
        p.forward_yaw = [] { return std::optional<double>(30.0); };
        p.extend_control_lock = [this](std::uint64_t until) { locked_until = std::max(locked_until, until); };
        p.set_hold_pose = [this](double x, double y, double z, double yaw) { hold = {x, y, z, yaw}; };
        return p;
    }
};

TEST(HitDisplacement, LocalPushEasesCompletesAndCountsBlockedFrames) {
    FakePawn pawn;
    LocalHitDisplacement local;
    const LocalHitDisplacementPort port = pawn.port();
    Packet p = push(0, 1, 100, 1073741825);  // own base: straight along y
    p.bytes[46] = 0;                         // 500 ms
    start_local_hit_displacement(local, port, p.data(), 10000);
    ASSERT_TRUE(local.state.active);
    EXPECT_EQ(local.stage, u"hit-displacement-local-started");
    // Start 10000 plus 500 ms for kind 0 plus the 40 ms margin.
    EXPECT_EQ(pawn.locked_until, 10540u);
    EXPECT_DOUBLE_EQ(pawn.hold[3], 30.0);
    update_local_hit_displacement(local, port, 10250);
    EXPECT_NEAR(pawn.at[1], 87.5, 1e-9) << "half the time, 87.5 % of the path";
    EXPECT_NEAR(pawn.hold[1], 87.5, 1e-9) << "the hold pose moves with the push";
    update_local_hit_displacement(local, port, 10500);
    EXPECT_FALSE(local.state.active);
    EXPECT_EQ(local.localHitDisplacementCompletions, 1u);
    EXPECT_NEAR(local.hitKnockbackDistance, 100.0, 1e-9);
    EXPECT_EQ(local.stage, u"hit-displacement-local-complete");
    EXPECT_EQ(local.localHitDisplacementBlockedFrames, 0u);

    // Against the wall along x: blocked frames are counted, the push still ends.
    Packet wall = push(1, 0, 100, 1073741826);
    start_local_hit_displacement(local, port, wall.data(), 20000);
    // At 400 of 500 ms the eased x is 99.2, but the wall holds the pawn at 50, so this frame
    // counts as blocked. The final frame at 20600 aims for 100 and is the second.
    update_local_hit_displacement(local, port, 20400);
    update_local_hit_displacement(local, port, 20600);
    EXPECT_EQ(local.localHitDisplacementBlockedFrames, 2u);
    EXPECT_EQ(pawn.at[0], 50.0);

    // Refusals count as suppressed; riding refuses without a count and clears a running push.
    start_local_hit_displacement(local, port, push(1, 0, 0.2f).data(), 30000);
    EXPECT_EQ(local.hitKnockbackSuppressed, 1u);
    start_local_hit_displacement(local, port, push(1, 0, 50, 1073741827).data(), 30000);
    ASSERT_TRUE(local.state.active);
    pawn.riding = true;
    update_local_hit_displacement(local, port, 30100);
    EXPECT_FALSE(local.state.active);
    // The two completions are the free push and the one against the wall; the push cut off by
    // riding adds none.
    EXPECT_EQ(local.localHitDisplacementCompletions, 2u) << "no completion counted";
    start_local_hit_displacement(local, port, push(1, 0, 50).data(), 30200);
    EXPECT_FALSE(local.state.active);
    EXPECT_EQ(local.hitKnockbackSuppressed, 1u);
}

TEST(HitDisplacement, RemoteStartFromSmoothedOrHitLocation) {
    HitDisplacementState s;
    Packet p = push(1, 0, 40, 1, 500, 600);
    // A height of 200 makes the lowered start visible, as push() leaves this field at 0.
    p.put<float>(62, 200.0f);
    ASSERT_TRUE(start_remote_hit_displacement(s, p.data(), 100, std::nullopt, 540));
    EXPECT_EQ(s.start_x, 500.0);
    EXPECT_EQ(s.start_z, 105.0) << "hit location z lowered by 95";
    EXPECT_NEAR(s.yaw, 180.0, 1e-9) << "wrapped: 540 degrees";
    EXPECT_TRUE(s.waiting_for_snapshot);
    // Start time, then 500 ms of push for kind 0, then a further 750 ms.
    EXPECT_EQ(s.deadline_ms, 100u + 500 + 750);
    ASSERT_TRUE(start_remote_hit_displacement(s, p.data(), 100, std::array<double, 3>{480, 600, 90}, 0));
    EXPECT_EQ(s.start_x, 480.0);
    // The given location replaces only the start. The target is still measured from the hit
    // location, 500 + 40, because bit 30 of the request is not set.
    EXPECT_NEAR(s.target_x, 540.0, 1e-4);
    HitDisplacementState idle;
    EXPECT_FALSE(start_remote_hit_displacement(idle, push(0, 0, 40).data(), 100, std::nullopt, 0));
    EXPECT_FALSE(idle.active);
}

}  // namespace
