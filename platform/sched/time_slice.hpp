#pragma once
// Short scheduler turns for the calling thread while an object lives (see README.md).

#include <chrono>
#include <cstdint>

namespace VekMP::Platform {

class ShortTimeSlice {
public:
    explicit ShortTimeSlice(std::chrono::microseconds slice);
    ~ShortTimeSlice();
    ShortTimeSlice(const ShortTimeSlice&) = delete;
    ShortTimeSlice& operator=(const ShortTimeSlice&) = delete;

    // The kernel took the request.
    bool active() const { return active_; }

private:
    bool active_ = false;
    int nice_ = 0;
    std::uint64_t flags_ = 0;
};

// The calling thread's turn length as the kernel reports it (0 where it does not), for tests.
std::chrono::microseconds current_time_slice();

}  // namespace VekMP::Platform
