// Command queues (one thread each, work in submission order) and the raster thread pool.

#include <cstdlib>
#include <deque>
#include <thread>
#include <variant>

#include "platform/gpu/internal.hpp"

namespace VekMP::Gpu {

// ---- raster thread pool ----

namespace {

// Runs submitted work off the caller's thread: each CommandQueue owns a thread that takes items
// from a deque in order, and a shared ThreadPool splits single jobs across cores. Public calls
// wrap their arguments in a Work variant and push it; Impl::run pops one item under the mutex and
// executes it with the mutex released, so pushing never waits for rendering. The pool is built on
// first use and dropped by set_raster_threads, and the thread that calls parallel_for works
// alongside the workers.
class ThreadPool {
public:
    explicit ThreadPool(int threads) {
        for (int i = 0; i < threads - 1; ++i) workers_.emplace_back([this] { run(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int size() const { return int(workers_.size()) + 1; }

    // Blocks until fn has run once for each index in 0..n-1, in no fixed order across threads. fn
    // must not start another multi-index job on this pool, because call_mutex_ is held until this
    // one ends.
    void parallel_for(int n, const std::function<void(int)>& fn) {
        if (n <= 0) return;
        if (workers_.empty() || n == 1) {
            for (int i = 0; i < n; ++i) fn(i);
            return;
        }
        std::unique_lock call_lock(call_mutex_);  // one parallel job at a time
        {
            std::lock_guard lock(mutex_);
            job_ = &fn;
            count_ = n;
            done_ = 0;
            ++generation_;
            // The job counter carries the generation: a worker late from the last job takes none of this one's.
            next_.store(generation_ << 32);
        }
        cv_.notify_all();
        work(generation_, n, &fn);
        std::unique_lock lock(mutex_);
        // fn belongs to the caller, so returning before every index is finished would leave
        // workers calling a dead function.
        done_cv_.wait(lock, [&] { return done_ == n; });
        job_ = nullptr;
    }

private:
    void work(std::uint64_t generation, int count, const std::function<void(int)>* job) {
        int finished = 0;
        std::uint64_t v = next_.load();
        // Generation 3 with count 5 hands out 0x300000000 to 0x300000004; at index 5, or once the
        // upper half changes, the loop ends without touching job.
        while (v >> 32 == (generation & 0xFFFFFFFFu) && int(v & 0xFFFFFFFFu) < count) {
            // A failed exchange reloads v, so the generation and the range are checked again
            // before another try.
            if (!next_.compare_exchange_weak(v, v + 1)) continue;
            (*job)(int(v & 0xFFFFFFFFu));
            ++finished;
            v = next_.load();
        }
        if (finished) {
            std::lock_guard lock(mutex_);
            done_ += finished;
            if (done_ == count_) done_cv_.notify_all();
        }
    }
    void run() {
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t generation;
            int count;
            const std::function<void(int)>* job;
            {
                std::unique_lock lock(mutex_);
                // job_ is null between jobs, so a worker that wakes after the job has ended goes
                // back to sleep; seen stops it from joining the same job twice.
                cv_.wait(lock, [&] { return stop_ || (generation_ != seen && job_); });
                if (stop_) return;
                seen = generation = generation_;
                count = count_;
                job = job_;
            }
            work(generation, count, job);
        }
    }

    std::vector<std::thread> workers_;
    std::mutex call_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_, done_cv_;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0;
    std::atomic<std::uint64_t> next_{0};  // generation << 32 | next job index
    int done_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

std::mutex g_pool_mutex;
int g_requested_threads = 0;
std::unique_ptr<ThreadPool> g_pool;

int default_threads() {
    if (const char* env = std::getenv("VEK_GPU_THREADS")) {
        const int v = std::atoi(env);
        // Text that is not a number makes atoi give 0, which falls through to the hardware count.
        if (v >= 1 && v <= 64) return v;
    }
    const int hw = int(std::thread::hardware_concurrency());
    // hardware_concurrency may report 0 when the count is unknown; the clamp turns that into 1.
    return std::clamp(hw, 1, 16);
}

ThreadPool& pool() {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) g_pool = std::make_unique<ThreadPool>(g_requested_threads > 0 ? g_requested_threads : default_threads());
    return *g_pool;
}

}  // namespace

void set_raster_threads(int threads) {
    std::lock_guard lock(g_pool_mutex);
    // Zero or a negative count selects default_threads() when the next pool is built.
    g_requested_threads = threads;
    g_pool.reset();
}

int raster_threads() { return pool().size(); }

void parallel_for(int n, const std::function<void(int)>& fn) { pool().parallel_for(n, fn); }

// ---- queues ----

struct CommandQueue::Impl {
    struct ExecuteWork {
        // Shared ownership keeps the recording alive until the queue thread has executed it.
        std::shared_ptr<const std::vector<Command>> commands;
    };
    struct SignalWork {
        Fence* fence;
        std::uint64_t value;
    };
    struct PresentWork {
        SwapChain* swap_chain;
        std::uint32_t index;
        bool has_region;
        Rect region;
    };
    struct FlushWork {
        Event* done;
    };
    using Work = std::variant<ExecuteWork, SignalWork, PresentWork, FlushWork>;

    Device& device;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Work> work;
    bool stop = false;
    bool held = false;
    std::thread thread;

    explicit Impl(Device& d) : device(d) { thread = std::thread([this] { run(); }); }
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stop = true;
            // Releasing a hold lets the thread drain the remaining items; run() returns only when
            // stop is set and the deque is empty.
            held = false;
        }
        cv.notify_all();
        thread.join();
    }
    void push(Work w) {
        {
            std::lock_guard lock(mutex);
            work.push_back(std::move(w));
        }
        cv.notify_all();
    }
    void run() {
        for (;;) {
            Work w;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return (stop && work.empty()) || (!held && !work.empty()); });
                if (work.empty()) return;
                w = std::move(work.front());
                work.pop_front();
            }
            if (auto* e = std::get_if<ExecuteWork>(&w)) {
                execute_commands(device, *e->commands);
            } else if (auto* s = std::get_if<SignalWork>(&w)) {
                s->fence->signal(s->value);
            } else if (auto* p = std::get_if<PresentWork>(&w)) {
                p->swap_chain->deliver(p->index, p->has_region ? &p->region : nullptr);
            } else if (auto* f = std::get_if<FlushWork>(&w)) {
                f->done->set();
            }
        }
    }
};

CommandQueue::CommandQueue(Device& device, CommandListType type)
    : impl_(std::make_unique<Impl>(device)), type_(type) {}
CommandQueue::~CommandQueue() = default;

void CommandQueue::execute_command_lists(GraphicsCommandList* const* lists, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        GraphicsCommandList* l = lists[i];
        if (!l) continue;
        if (!l->is_closed()) {
            impl_->device.validation().add("execute: command list is not closed");
            continue;
        }
        Impl::ExecuteWork w;
        w.commands = l->recorded();
        // Each list becomes its own item, so draws from two lists never join one batch.
        impl_->push(std::move(w));
    }
}

HResult CommandQueue::signal(Fence* fence, std::uint64_t value) {
    if (!fence) return kInvalidArg;
    // kOk means the signal is queued; the fence must live until the queue thread reaches it.
    impl_->push(Impl::SignalWork{fence, value});
    return kOk;
}

void CommandQueue::queue_present(SwapChain* swap_chain, std::uint32_t index, const Rect* region) {
    // The region is copied, so the caller's Rect may go away after this call.
    impl_->push(Impl::PresentWork{swap_chain, index, region != nullptr, region ? *region : Rect{}});
}

void CommandQueue::flush() {
    // The event lives on this stack, which holds because wait() returns after the queue thread
    // sets it. On a held queue this blocks until another thread releases the hold.
    Event done;
    impl_->push(Impl::FlushWork{&done});
    done.wait();
}

void CommandQueue::hold(bool held) {
    {
        std::lock_guard lock(impl_->mutex);
        // Holding stops the next item from starting; one already running finishes.
        impl_->held = held;
    }
    impl_->cv.notify_all();
}

}  // namespace VekMP::Gpu
