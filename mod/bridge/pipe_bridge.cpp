// The pipe server thread of the client runtime link.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "mod/bridge/bridge_services.hpp"
#include "platform/pipe/pipe.hpp"
#include "protocol/pipe_frame.hpp"

namespace VekMP {

namespace {

using Platform::PipeStatus;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long a new client may stay silent, and a started frame may stay unfinished.
constexpr std::chrono::seconds kUnprovenClientTime{5};
constexpr std::chrono::seconds kPartialFrameTime{5};

bool is_queued_camera_request(const std::vector<std::uint8_t>& message) {
    return Pipe::is_internal_event_named(message.data(), message.size(), {"cameraCommand:v1", "cameraRelease:v1"});
}

}  // namespace

struct ClientPipeBridge::Link {
    Platform::PipeListener listener;
    Platform::PipeConnection connection;
    bool connected = false;
    // A client holds the one slot only while it behaves like the runtime: it sends a message the
    // mod accepts soon after connecting, and never leaves a frame unfinished for long.
    std::chrono::steady_clock::time_point accepted_at;
    bool proven = false;
    std::optional<std::chrono::steady_clock::time_point> partial_since;
    // The holder of the slot: a runtime started for this game (its command line names the game's
    // pid, as the runtime checks that the pipe's server is the game), and when it started. A
    // runtime started later than the holder takes the slot; any other new client is turned away.
    bool holder_is_runtime = false;
    std::uint64_t holder_started = 0;
    std::chrono::steady_clock::time_point next_listen;
    Pipe::PipeFrameReader reader;
    std::vector<std::uint8_t> writing;
    std::size_t written = 0;
};

ClientPipeBridge::ClientPipeBridge() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ClientPipeBridge::~ClientPipeBridge() {
    stop = true;
    wake_client_pipe_bridge(*this);
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) ::close(wake_fd);
}

void wake_client_pipe_bridge(ClientPipeBridge& bridge) {
    if (bridge.wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(bridge.wake_fd, &one, sizeof one);
}

namespace {

// Every reset of the link. The frame being written is dropped; queued frames go to the next client.
void reset_link(ClientPipeBridge& bridge, ClientPipeBridge::Link& link, bool keep_listening = false) {
    bridge.connected = false;
    {
        std::lock_guard guard(bridge.inbound_mutex);
        std::erase_if(bridge.inbound, is_queued_camera_request);
        bridge.reset_count.fetch_add(1);
    }
    link.connected = false;
    link.proven = false;
    link.partial_since.reset();
    link.holder_is_runtime = false;
    link.holder_started = 0;
    link.reader.clear();
    link.writing.clear();
    link.written = 0;
    link.connection.close();
    if (!keep_listening) link.listener.close();
}

void take_slot(ClientPipeBridge& bridge, ClientPipeBridge::Link& link, Platform::PipeConnection&& connection,
               bool is_runtime, std::uint64_t started) {
    link.connection = std::move(connection);
    link.connected = true;
    link.accepted_at = std::chrono::steady_clock::now();
    link.holder_is_runtime = is_runtime;
    link.holder_started = started;
    bridge.connected = true;
}

bool holder_hung_up(const ClientPipeBridge::Link& link) {
    pollfd p{link.connection.fd(), POLLRDHUP, 0};
    return link.connection.fd() < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0);
}

bool read_phase(ClientPipeBridge& bridge, ClientPipeBridge::Link& link);

// While a client holds the slot: a newer runtime of this game takes it over, so a process that
// keeps the pipe open (even one that talks) cannot keep the runtime out; others are closed.
void look_for_challenger(ClientPipeBridge& bridge, ClientPipeBridge::Link& link, std::uint32_t pid) {
    const auto now = std::chrono::steady_clock::now();
    if (!link.listener.is_open()) {
        if (now < link.next_listen) return;
        link.next_listen = now + std::chrono::milliseconds(100);
        if (!link.listener.create(pid, bridge.folder)) return;
    }
    Platform::PipeConnection candidate;
    const std::uint64_t refused_before = link.listener.refused_peers();
    const PipeStatus accepted = link.listener.accept(candidate, true);
    bridge.refused_peers += link.listener.refused_peers() - refused_before;
    if (accepted != PipeStatus::Ok) return;
    const pid_t peer = link.listener.accepted_peer().pid;
    if (!Platform::process_started_for_game(peer, pid)) {
        // A holder that has already hung up (its end not read yet) leaves the slot to the newcomer:
        // its last frames are read first. Otherwise the newcomer is closed as it goes.
        if (!holder_hung_up(link)) return;
        read_phase(bridge, link);
        reset_link(bridge, link, true);
        take_slot(bridge, link, std::move(candidate), false, 0);
        return;
    }
    const std::uint64_t started = Platform::process_start_ticks(peer).value_or(0);
    if (link.holder_is_runtime && started <= link.holder_started) return;
    reset_link(bridge, link, true);
    take_slot(bridge, link, std::move(candidate), true, started);
}

// True when the message was accepted.
bool queue_inbound(ClientPipeBridge& bridge, const std::uint8_t* message, std::size_t size) {
    if (!Pipe::mod_accepts_message(message, size)) return false;
    std::lock_guard guard(bridge.inbound_mutex);
    if (bridge.inbound.size() >= Pipe::kQueueLimit) bridge.inbound.pop_front();
    bridge.inbound.emplace_back(message, message + size);
    return true;
}

// Reads and cuts frames; false when the link is lost.
bool read_phase(ClientPipeBridge& bridge, ClientPipeBridge::Link& link) {
    std::uint8_t chunk[Pipe::kReadChunk];
    for (std::size_t n = 0; n < Pipe::kReadsPerCycle; ++n) {
        std::size_t available = 0;
        const PipeStatus peek = link.connection.available(available);
        if (peek == PipeStatus::Closed) return false;
        if (peek != PipeStatus::Ok || available == 0) break;
        std::memset(chunk, 0, sizeof(chunk));
        std::size_t got = 0;
        const PipeStatus status = link.connection.read(chunk, std::min(available, sizeof(chunk)), got);
        if (status == PipeStatus::Closed) return false;
        if (status != PipeStatus::Ok || got == 0) break;
        if (link.reader.append(chunk, got) != Pipe::PipeFrameReader::Result::Ok) return false;
    }
    bool ended = false;
    const auto cut = link.reader.cut([&](const std::uint8_t* message, std::size_t size) {
        ended = true;
        if (queue_inbound(bridge, message, size)) link.proven = true;
    });
    // What is left after a frame ended belongs to the next one: its age starts now.
    if (ended) link.partial_since.reset();
    return cut == Pipe::PipeFrameReader::Result::Ok;
}

// False when the client has had its time: silent since it connected, or a frame left unfinished.
bool within_deadlines(ClientPipeBridge::Link& link) {
    const auto now = std::chrono::steady_clock::now();
    if (!link.proven && now - link.accepted_at > kUnprovenClientTime) return false;
    if (link.reader.buffered() == 0) {
        link.partial_since.reset();
        return true;
    }
    if (!link.partial_since) link.partial_since = now;
    return now - *link.partial_since <= kPartialFrameTime;
}

bool write_phase(ClientPipeBridge& bridge, ClientPipeBridge::Link& link) {
    if (link.writing.empty()) {
        std::lock_guard guard(bridge.outbound_mutex);
        if (!bridge.outbound.empty()) {
            link.writing = std::move(bridge.outbound.front());
            bridge.outbound.pop_front();
            link.written = 0;
        }
    }
    if (link.writing.empty()) return true;
    std::size_t put = 0;
    const PipeStatus status =
        link.connection.write(link.writing.data() + link.written, link.writing.size() - link.written, put);
    if (status == PipeStatus::WouldBlock) return true;
    if (status != PipeStatus::Ok) return false;
    link.written += put;
    if (link.written >= link.writing.size()) {
        link.writing.clear();
        link.written = 0;
    }
    return true;
}

// Milliseconds until `at` (at least 1 once due, so the loop sees it; 0 never: a wait of 0 would spin).
int ms_until(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 1, 60'000));
}

// Sleeps until the thread has something to do: a client waiting at the listener, bytes or a hang-up
// from the client, room to write a frame that is waiting, a wake (a frame queued, a stop), or the
// next deadline of the link (the new client's, the unfinished frame's, the next listen).
void wait_for_work(ClientPipeBridge& bridge, ClientPipeBridge::Link& link, int idle_ms) {
    if (bridge.wake_fd < 0) {
        sleep_ms(2);
        return;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {bridge.wake_fd, POLLIN, 0};
    if (link.listener.is_open()) fds[n++] = {link.listener.fd(), POLLIN, 0};
    const auto now = std::chrono::steady_clock::now();
    int timeout = idle_ms;
    if (link.connected) {
        bool to_write = !link.writing.empty();
        if (!to_write) {
            std::lock_guard guard(bridge.outbound_mutex);
            to_write = !bridge.outbound.empty();
        }
        fds[n++] = {link.connection.fd(), static_cast<short>(POLLIN | POLLRDHUP | (to_write ? POLLOUT : 0)), 0};
        if (!link.proven) timeout = std::min(timeout, ms_until(link.accepted_at + kUnprovenClientTime, now));
        if (link.partial_since) timeout = std::min(timeout, ms_until(*link.partial_since + kPartialFrameTime, now));
        if (!link.listener.is_open()) timeout = std::min(timeout, ms_until(link.next_listen, now));
    }
    if (::poll(fds, n, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(bridge.wake_fd, &count, sizeof count);
    }
}

// The longest sleep with nothing due: a safety net only, the waits above end every sleep that matters.
constexpr int kIdleWaitMs = 5000;

}  // namespace

void run_client_pipe_bridge(ClientPipeBridge& bridge) {
    ::pthread_setname_np(::pthread_self(), "vek-pipe");
    ClientPipeBridge::Link link;
    const std::uint32_t pid = bridge.game_pid != 0 ? bridge.game_pid : static_cast<std::uint32_t>(::getpid());
    for (;;) {
        bridge.rounds.fetch_add(1, std::memory_order_relaxed);
        if (bridge.stop) {
            reset_link(bridge, link);
            return;
        }
        if (!link.connected && !link.listener.is_open()) {
            if (!link.listener.create(pid, bridge.folder)) {
                sleep_ms(100);
                continue;
            }
        }
        if (!link.connected) {
            const std::uint64_t refused_before = link.listener.refused_peers();
            Platform::PipeConnection client;
            const PipeStatus accepted = link.listener.accept(client, true);
            bridge.refused_peers += link.listener.refused_peers() - refused_before;
            if (accepted == PipeStatus::WouldBlock) {
                wait_for_work(bridge, link, kIdleWaitMs);
                continue;
            }
            if (accepted != PipeStatus::Ok) {
                reset_link(bridge, link);
                sleep_ms(20);
                continue;
            }
            const pid_t peer = link.listener.accepted_peer().pid;
            const bool is_runtime = Platform::process_started_for_game(peer, pid);
            take_slot(bridge, link, std::move(client), is_runtime,
                      is_runtime ? Platform::process_start_ticks(peer).value_or(0) : 0);
        } else {
            look_for_challenger(bridge, link, pid);
        }
        if (!read_phase(bridge, link) || !within_deadlines(link) || !write_phase(bridge, link)) {
            reset_link(bridge, link);
            continue;
        }
        wait_for_work(bridge, link, kIdleWaitMs);
    }
}

bool start_client_pipe_bridge(ClientPipeBridge& bridge) {
    if (bridge.thread.joinable()) return true;
    bridge.stop = false;
    try {
        bridge.thread = std::thread([&bridge] { run_client_pipe_bridge(bridge); });
    } catch (...) {
        bridge.stop = true;
        return false;
    }
    return true;
}

void join_client_pipe_bridge(ClientPipeBridge& bridge) {
    bridge.stop = true;
    wake_client_pipe_bridge(bridge);
    if (bridge.thread.joinable()) bridge.thread.join();
    bridge.connected = false;
}

void stop_client_pipe_bridge(ClientPipeBridge& bridge) {
    join_client_pipe_bridge(bridge);
    std::scoped_lock guard(bridge.inbound_mutex, bridge.outbound_mutex);
    bridge.inbound.clear();
    bridge.outbound.clear();
}

bool client_pipe_connected(const ClientPipeBridge* bridge) { return bridge != nullptr && bridge->connected; }

std::uint64_t client_pipe_reset_count(const ClientPipeBridge& bridge) { return bridge.reset_count.load(); }

bool queue_client_pipe_message(ClientPipeBridge& bridge, const std::uint8_t* data, std::size_t size) {
    if (!Pipe::runtime_accepts_message(data, size)) return false;
    std::vector<std::uint8_t> frame = Pipe::make_frame(data, size);
    {
        std::lock_guard guard(bridge.outbound_mutex);
        if (bridge.outbound.size() >= Pipe::kQueueLimit) bridge.outbound.pop_front();
        bridge.outbound.push_back(std::move(frame));
    }
    // With no client the frame waits for one: the thread takes the queue up once a client connects.
    if (bridge.connected) wake_client_pipe_bridge(bridge);
    return true;
}

bool pop_client_pipe_message(ClientPipeBridge& bridge, std::vector<std::uint8_t>& out) {
    std::lock_guard guard(bridge.inbound_mutex);
    if (bridge.inbound.empty()) return false;
    out = std::move(bridge.inbound.front());
    bridge.inbound.pop_front();
    return true;
}

}  // namespace VekMP
