/*
 * Checks that a ShortTimeSlice object shortens the scheduler turn of the calling thread for as
 * long as it lives, and leaves a thread of another policy alone. Each test body runs on a thread
 * of its own.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/sched/time_slice.hpp"

namespace {

using std::chrono::microseconds;
using VekMP::Platform::current_time_slice;
using VekMP::Platform::ShortTimeSlice;

// On Linux, PRIO_PROCESS with a thread id reads the nice value of that one thread.
int thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Runs `body` on a thread of its own: the nice value and policy it changes cannot be undone
// without privileges.
template <typename Body>
void on_own_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(ShortTimeSlice, ShortensTheThreadsTurnsAndThoseOfThreadsItStartsThenRestoresThem) {
    on_own_thread([] {
        const microseconds usual = current_time_slice();
        if (usual.count() == 0) GTEST_SKIP() << "the kernel reports no turn length";
        // A value other than the default shows whether setting the slice resets it. Raising the
        // nice value needs no privileges.
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5), 0);
        {
            const ShortTimeSlice shorter(microseconds(100));
            ASSERT_TRUE(shorter.active());
            EXPECT_EQ(current_time_slice(), microseconds(100));
            EXPECT_EQ(thread_nice(), 5) << "the nice value is kept";
            microseconds started{};
            // The new thread starts while the object is alive and inherits its slice. The join
            // comes before the read of started, so the two threads do not race.
            std::thread([&started] { started = current_time_slice(); }).join();
            EXPECT_EQ(started, microseconds(100));
        }
        EXPECT_EQ(current_time_slice(), usual);
        EXPECT_EQ(thread_nice(), 5);
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    });
}

TEST(ShortTimeSlice, LeavesAThreadOfAnotherPolicyAsItIs) {
    on_own_thread([] {
        const sched_param param{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &param), 0);
        const microseconds before = current_time_slice();
        {
            const ShortTimeSlice shorter(microseconds(100));
            // An inactive object has nothing to restore, so the policy must also be unchanged
            // after its end.
            EXPECT_FALSE(shorter.active());
            EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
            EXPECT_EQ(current_time_slice(), before);
        }
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    });
}

}  // namespace
