/*
 * Follows the game process by its id through a process watch. initialize opens the watch,
 * is_game_running polls it, and shutdown drops it; without a watch the game counts as not running.
 */
#include "runtime/host/overlay_port.hpp"

#include <chrono>
#include <optional>

#include "platform/process/process.hpp"
#include "runtime/host/raw_mouse.hpp"

namespace VekMP::Client {

struct HeadlessOverlay::Impl {
    std::optional<Platform::ProcessWatch> watch;
};

HeadlessOverlay::HeadlessOverlay(std::uint32_t game_pid) : game_pid_(game_pid), impl_(new Impl) {}

HeadlessOverlay::~HeadlessOverlay() { delete impl_; }

bool HeadlessOverlay::initialize() {
    Platform::ProcessWatch watch;
    // The watch is stored only after it opened, so a failed call leaves the former state.
    if (Platform::ProcessWatch::open(game_pid_, watch) != Platform::ProcessWatch::OpenStatus::Opened) return false;
    impl_->watch.emplace(std::move(watch));
    return true;
}

void HeadlessOverlay::shutdown() { impl_->watch.reset(); }

bool HeadlessOverlay::is_game_running() {
    // A zero wait that times out means the process has not ended; any other result counts as not
    // running.
    return impl_->watch && impl_->watch->wait(std::chrono::milliseconds(0)) ==
                               Platform::ProcessWatch::WaitResult::TimedOut;
}

bool HeadlessOverlay::is_game_foreground() { return game_owns_foreground(game_pid_); }

}  // namespace VekMP::Client
