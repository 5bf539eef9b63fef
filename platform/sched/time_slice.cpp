/*
 * Asks the scheduler for a different turn length for the calling thread while a ShortTimeSlice
 * object lives. The constructor reads the current attributes and sets them again with the wanted
 * runtime, and the destructor asks for the default if that worked. Both act on whichever thread
 * calls them, so the object must be destroyed on the thread that made it.
 */
#include "platform/sched/time_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace VekMP::Platform {
namespace {

// The kernel's struct sched_attr (glibc has no wrapper before 2.41).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};

bool get_attr(SchedAttr& attr) {
    std::memset(&attr, 0, sizeof attr);
    return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

bool set_attr(SchedAttr attr) {
    attr.size = sizeof attr;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace

ShortTimeSlice::ShortTimeSlice(std::chrono::microseconds slice) {
    SchedAttr attr{};
    // Threads under another policy, such as a real-time one, are left as they are, and active_
    // then keeps the destructor from changing them.
    if (!get_attr(attr) || attr.sched_policy != SCHED_OTHER || slice.count() <= 0) return;
    nice_ = attr.sched_nice;
    flags_ = attr.sched_flags;
    SchedAttr shorter{};
    shorter.sched_policy = SCHED_OTHER;
    // The call sets the attributes together, so nice and flags are carried over; a nice of 5 left
    // out would be requested as 0.
    shorter.sched_flags = flags_;
    shorter.sched_nice = nice_;
    // The kernel counts in nanoseconds: 500 microseconds become 500000.
    shorter.sched_runtime = static_cast<std::uint64_t>(slice.count()) * 1000;
    active_ = set_attr(shorter);
}

ShortTimeSlice::~ShortTimeSlice() {
    if (!active_) return;
    SchedAttr usual{};
    usual.sched_policy = SCHED_OTHER;
    usual.sched_flags = flags_;
    usual.sched_nice = nice_;
    set_attr(usual);  // a runtime of 0: the default turn length
}

std::chrono::microseconds current_time_slice() {
    SchedAttr attr{};
    // A result of 0 can thus mean a failed query as well as a reported runtime under 1000 ns.
    if (!get_attr(attr)) return std::chrono::microseconds(0);
    return std::chrono::microseconds(attr.sched_runtime / 1000);
}

}  // namespace VekMP::Platform
