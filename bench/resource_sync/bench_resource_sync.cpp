// Cold and warm synchronisation from a vekmp-devserver process of 20, 200 and 2,000 files: the warm
// check against hashing the same files alone (goal: warm <= 1.0x hashing), and a cold
// synchronisation against plain curl fetching the same files to disk (goal: cold <= 1.0x curl).
// The files are 256 KiB each (5 and 50 MiB), the 2,000 files 32 KiB each (62.5 MiB: 500 MiB written
// and flushed every round would load the shared disk for minutes). `--busy N` runs everything again
// beside N busy threads; the last lines print the ratios quiet and loaded against the goals.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/goals.hpp"
#include "common/sha256.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/resource_paths.hpp"

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::size_t file_bytes_for(int files) { return files >= 2000 ? 32 * 1024 : 256 * 1024; }

struct Fixture {
    int files;
    std::size_t file_bytes;
    std::filesystem::path dir;
    pid_t server_pid = -1;
    std::string url;
    std::string revision;

    explicit Fixture(int count) : files(count), file_bytes(file_bytes_for(count)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-bench-sync-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::mt19937_64 random(42);
        std::string bytes(file_bytes, '\0');
        for (int i = 0; i < files; ++i) {
            for (auto& b : bytes) b = static_cast<char>('a' + random() % 26);
            const auto path = dir / "resources" / ("pack" + std::to_string(i % 4)) / "data" /
                              ("file" + std::to_string(i) + ".txt");
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << bytes;
        }
        ::sync();
        // A server process of its own, as the runtime meets it. Its event lines go to a file: a
        // line written into a pipe per request would time the pipe's reader too.
        const std::filesystem::path events = dir / "devserver.log";
        const std::string program = std::string(VEK_BIN_DIR) + "/vekmp-devserver";
        const std::string resources = (dir / "resources").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {program, "--http-port", "0", "--resources", resources};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&server_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        const std::string revision_prefix = "http catalog revision=";
        const std::string port_prefix = "http listening port=";
        for (int i = 0; i < 2000 && url.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream in(events);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind(revision_prefix, 0) == 0) revision = line.substr(revision_prefix.size(), 64);
                if (line.rfind(port_prefix, 0) == 0) url = "http://127.0.0.1:" + line.substr(port_prefix.size());
            }
        }
        if (url.empty() || revision.empty()) std::abort();
    }
    ~Fixture() {
        ::kill(server_pid, SIGTERM);
        ::waitpid(server_pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    VekMP::Client::DownloadedResources sync(const std::filesystem::path& cache) const {
        VekMP::Client::ResourceDownloader downloader(url, cache, revision);
        return downloader.synchronize({});
    }
};

// One fixture (files and server) per file count, kept for the whole run (quiet and loaded).
Fixture& fixture(const benchmark::State& state) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    const int files = static_cast<int>(state.range(0));
    auto& f = fixtures[files];
    if (!f) f = std::make_unique<Fixture>(files);
    return *f;
}

double median_ms(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Medians of two interleaved timings and their ratio, side by side.
void report_pair(benchmark::State& state, const char* ours_name, const std::vector<double>& ours,
                 const char* other_name, const std::vector<double>& other, const char* ratio_name) {
    const double a = median_ms(ours);
    const double b = median_ms(other);
    state.counters[ours_name] = a;
    state.counters[other_name] = b;
    state.counters[ratio_name] = b > 0 ? a / b : 0;
}

double total_mib(const Fixture& f) { return static_cast<double>(f.files) * static_cast<double>(f.file_bytes) / kMiB; }

void set_rate(benchmark::State& state, const Fixture& f) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.files * static_cast<std::int64_t>(f.file_bytes));
}

void BM_ColdSync(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto cache = f.dir / "cold-cache";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(cache);
        ::sync();
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.sync(cache));
    }
    set_rate(state, f);
}
BENCHMARK(BM_ColdSync)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WarmSync(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto cache = f.dir / "warm-cache";
    f.sync(cache);
    for (auto _ : state) benchmark::DoNotOptimize(f.sync(cache));
    set_rate(state, f);
}
BENCHMARK(BM_WarmSync)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HashOnly(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto cache = f.dir / "warm-cache";
    const auto resources = f.sync(cache);
    for (auto _ : state) {
        for (const auto& entry : resources.files) {
            benchmark::DoNotOptimize(VekMP::sha256_hex_of_file(VekMP::Client::cache_path_for(resources.root, entry)));
        }
    }
    set_rate(state, f);
}
BENCHMARK(BM_HashOnly)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Warm sync and hashing alone, interleaved so both see the same cache state; reports the ratio.
void BM_WarmOverHashRatio(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto cache = f.dir / "warm-cache";
    const auto resources = f.sync(cache);
    using Clock = std::chrono::steady_clock;
    Clock::duration warm{}, hash{};
    const auto hash_all = [&] {
        for (const auto& entry : resources.files) {
            benchmark::DoNotOptimize(VekMP::sha256_hex_of_file(VekMP::Client::cache_path_for(resources.root, entry)));
        }
    };
    // The two parts take turns at going first, so neither always starts right after the other's
    // processor use (beside busy threads, the scheduler holds back a thread that has just run long).
    bool warm_first = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (warm_first) benchmark::DoNotOptimize(f.sync(cache));
        else hash_all();
        const auto t1 = Clock::now();
        if (warm_first) hash_all();
        else benchmark::DoNotOptimize(f.sync(cache));
        const auto t2 = Clock::now();
        warm += warm_first ? t1 - t0 : t2 - t1;
        hash += warm_first ? t2 - t1 : t1 - t0;
        warm_first = !warm_first;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["warm_ms"] = std::chrono::duration<double, std::milli>(warm).count() / iterations;
    state.counters["hash_ms"] = std::chrono::duration<double, std::milli>(hash).count() / iterations;
    state.counters["warm_ms_per_MiB"] = state.counters["warm_ms"] / total_mib(f);
    state.counters["hash_ms_per_MiB"] = state.counters["hash_ms"] / total_mib(f);
    state.counters["warm_over_hash"] = std::chrono::duration<double>(warm).count() / std::chrono::duration<double>(hash).count();
}
BENCHMARK(BM_WarmOverHashRatio)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

// What `curl --create-dirs -o <path>` does for each file of the catalog, on one kept-alive
// connection: the same files at the same places below `out` as in the cache (each folder made when
// it is missing), no checks, no flushes.
void curl_fetch_all(const Fixture& f, const VekMP::Client::DownloadedResources& resources,
                    const std::filesystem::path& out) {
    CURL* curl = curl_easy_init();
    std::filesystem::path folder;
    for (const auto& entry : resources.files) {
        const std::string url = f.url + entry.url;
        const std::filesystem::path path = VekMP::Client::cache_path_for(out, entry);
        if (path.parent_path() != folder) {
            folder = path.parent_path();
            std::filesystem::create_directories(folder);
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_file);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
        curl_easy_perform(curl);
        std::fclose(file);
    }
    curl_easy_cleanup(curl);
}

// Cold synchronisation and curl, interleaved so both see the same machine state; the medians of
// both and their ratio are printed side by side (medians: a loaded machine's stalls hit single rounds).
void BM_ColdOverCurlRatio(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto cache = f.dir / "ratio-cache";
    const auto curl_dir = f.dir / "curl-out";
    const auto resources = f.sync(f.dir / "warm-cache");
    std::vector<double> cold, plain;
    for (auto _ : state) {
        // Each timed part starts with nothing left for the disk to write (the other part's files
        // included), so neither waits behind the other's write-back, and makes its folders itself.
        std::filesystem::remove_all(cache);
        std::filesystem::remove_all(curl_dir);
        ::sync();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f.sync(cache));
        const auto t1 = std::chrono::steady_clock::now();
        ::sync();
        const auto t2 = std::chrono::steady_clock::now();
        curl_fetch_all(f, resources, curl_dir / f.revision);
        const auto t3 = std::chrono::steady_clock::now();
        cold.push_back(ms_between(t0, t1));
        plain.push_back(ms_between(t2, t3));
    }
    report_pair(state, "cold_ms", cold, "curl_ms", plain, "cold_over_curl");
}
BENCHMARK(BM_ColdOverCurlRatio)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The transfer alone: the runtime's HTTP client and plain curl fetch every file into nothing, so a
// gap in the cold ratio above can be told apart from the cost of the transfer.
void BM_TransferOverCurlRatio(benchmark::State& state) {
    Fixture& f = fixture(state);
    const auto resources = f.sync(f.dir / "warm-cache");
    std::vector<double> ours, plain;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            VekMP::Client::HttpSession session(f.url, VekMP::Client::HttpTimeouts{});
            VekMP::Client::HttpBodySink sink;
            sink.data = [](const char*, std::size_t) { return true; };
            for (const auto& entry : resources.files) {
                VekMP::Client::http_get_streamed(session, entry.url, entry.size, sink, {});
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        CURL* curl = curl_easy_init();
        for (const auto& entry : resources.files) {
            const std::string url = f.url + entry.url;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                             +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
            curl_easy_perform(curl);
        }
        curl_easy_cleanup(curl);
        const auto t2 = std::chrono::steady_clock::now();
        ours.push_back(ms_between(t0, t1));
        plain.push_back(ms_between(t1, t2));
    }
    report_pair(state, "ours_ms", ours, "curl_ms", plain, "ours_over_curl");
}
BENCHMARK(BM_TransferOverCurlRatio)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    std::vector<VekBench::Goal> goals;
    for (const char* files : {"20", "200", "2000"}) {
        goals.push_back({std::string("warm sync / hashing alone, ") + files + " files", "BM_WarmOverHashRatio", files,
                         "warm_over_hash", "x", 1.0});
        goals.push_back({std::string("cold sync / curl, ") + files + " files", "BM_ColdOverCurlRatio", files,
                         "cold_over_curl", "x", 1.0});
    }
    return VekBench::run_with_goals(argc, argv, goals);
}
