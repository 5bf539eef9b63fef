// Cold and warm synchronisation of 200 files / 50 MiB from an in-process resource server, the
// warm check's cost per MiB against hashing the same files alone (goal: warm <= 1.2x hashing),
// and a cold synchronisation against plain curl fetching the same files to disk (goal: cold <=
// 1.3x curl).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/sha256.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/resource_paths.hpp"
#include "tools/devserver/resource_server.hpp"

namespace {

constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 256 * 1024;  // 200 x 256 KiB = 50 MiB
constexpr double kMiB = 1024.0 * 1024.0;

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<VekMP::DevServer::ResourceServer> server;
    std::string url;
    std::string revision;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-bench-sync-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::mt19937_64 random(42);
        std::string bytes(kFileBytes, '\0');
        for (int i = 0; i < kFiles; ++i) {
            for (auto& b : bytes) b = static_cast<char>('a' + random() % 26);
            const auto path = dir / "resources" / ("pack" + std::to_string(i % 4)) / "data" /
                              ("file" + std::to_string(i) + ".txt");
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << bytes;
        }
        VekMP::DevServer::ResourceServerOptions options;
        options.resources_dir = dir / "resources";
        server = std::make_unique<VekMP::DevServer::ResourceServer>(options);
        server->start();
        url = "http://127.0.0.1:" + std::to_string(server->port());
        revision = server->catalog().revision;
    }
    ~Fixture() {
        server->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    VekMP::Client::DownloadedResources sync(const std::filesystem::path& cache) const {
        VekMP::Client::ResourceDownloader downloader(url, cache, revision);
        return downloader.synchronize({});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double total_mib() { return static_cast<double>(kFiles) * kFileBytes / kMiB; }

void set_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}

void BM_ColdSync(benchmark::State& state) {
    Fixture& f = fixture();
    const auto cache = f.dir / "cold-cache";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(cache);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.sync(cache));
    }
    set_rate(state);
}
BENCHMARK(BM_ColdSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WarmSync(benchmark::State& state) {
    Fixture& f = fixture();
    const auto cache = f.dir / "warm-cache";
    f.sync(cache);
    for (auto _ : state) benchmark::DoNotOptimize(f.sync(cache));
    set_rate(state);
}
BENCHMARK(BM_WarmSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HashOnly(benchmark::State& state) {
    Fixture& f = fixture();
    const auto cache = f.dir / "warm-cache";
    const auto resources = f.sync(cache);
    for (auto _ : state) {
        for (const auto& entry : resources.files) {
            benchmark::DoNotOptimize(VekMP::sha256_hex_of_file(VekMP::Client::cache_path_for(resources.root, entry)));
        }
    }
    set_rate(state);
}
BENCHMARK(BM_HashOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Warm sync and hashing alone, interleaved so both see the same cache state; reports the ratio.
void BM_WarmOverHashRatio(benchmark::State& state) {
    Fixture& f = fixture();
    const auto cache = f.dir / "warm-cache";
    const auto resources = f.sync(cache);
    using Clock = std::chrono::steady_clock;
    Clock::duration warm{}, hash{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(f.sync(cache));
        auto t1 = Clock::now();
        for (const auto& entry : resources.files) {
            benchmark::DoNotOptimize(VekMP::sha256_hex_of_file(VekMP::Client::cache_path_for(resources.root, entry)));
        }
        auto t2 = Clock::now();
        warm += t1 - t0;
        hash += t2 - t1;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["warm_ms"] = std::chrono::duration<double, std::milli>(warm).count() / iterations;
    state.counters["hash_ms"] = std::chrono::duration<double, std::milli>(hash).count() / iterations;
    state.counters["warm_ms_per_MiB"] = state.counters["warm_ms"] / total_mib();
    state.counters["hash_ms_per_MiB"] = state.counters["hash_ms"] / total_mib();
    state.counters["warm_over_hash"] = std::chrono::duration<double>(warm).count() / std::chrono::duration<double>(hash).count();
}
BENCHMARK(BM_WarmOverHashRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

// What `curl -o` does for each file of the catalog, on one kept-alive connection: no checks, no
// flushes.
void curl_fetch_all(const Fixture& f, const VekMP::Client::DownloadedResources& resources,
                    const std::filesystem::path& out) {
    CURL* curl = curl_easy_init();
    for (std::size_t i = 0; i < resources.files.size(); ++i) {
        const std::string url = f.url + resources.files[i].url;
        std::FILE* file = std::fopen((out / ("f" + std::to_string(i))).c_str(), "wb");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_file);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
        curl_easy_perform(curl);
        std::fclose(file);
    }
    curl_easy_cleanup(curl);
}

// Cold synchronisation and curl, interleaved so both see the same machine state; the ratio and
// both times are printed side by side.
void BM_ColdOverCurlRatio(benchmark::State& state) {
    Fixture& f = fixture();
    const auto cache = f.dir / "ratio-cache";
    const auto curl_dir = f.dir / "curl-out";
    const auto resources = f.sync(f.dir / "warm-cache");
    using Clock = std::chrono::steady_clock;
    Clock::duration cold{}, plain{};
    for (auto _ : state) {
        std::filesystem::remove_all(cache);
        std::filesystem::remove_all(curl_dir);
        std::filesystem::create_directories(curl_dir);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(f.sync(cache));
        auto t1 = Clock::now();
        curl_fetch_all(f, resources, curl_dir);
        auto t2 = Clock::now();
        cold += t1 - t0;
        plain += t2 - t1;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cold_ms"] = std::chrono::duration<double, std::milli>(cold).count() / iterations;
    state.counters["curl_ms"] = std::chrono::duration<double, std::milli>(plain).count() / iterations;
    state.counters["cold_over_curl"] = std::chrono::duration<double>(cold).count() / std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_ColdOverCurlRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The transfer alone: the runtime's HTTP client and plain curl fetch every file into nothing, so a
// gap in the cold ratio above can be told apart from the cost of the transfer.
void BM_TransferOverCurlRatio(benchmark::State& state) {
    Fixture& f = fixture();
    const auto resources = f.sync(f.dir / "warm-cache");
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, plain{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            VekMP::Client::HttpSession session(f.url, VekMP::Client::HttpTimeouts{});
            VekMP::Client::HttpBodySink sink;
            sink.data = [](const char*, std::size_t) { return true; };
            for (const auto& entry : resources.files) {
                VekMP::Client::http_get_streamed(session, entry.url, entry.size, sink, {});
            }
        }
        auto t1 = Clock::now();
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
        auto t2 = Clock::now();
        ours += t1 - t0;
        plain += t2 - t1;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / iterations;
    state.counters["curl_ms"] = std::chrono::duration<double, std::milli>(plain).count() / iterations;
    state.counters["ours_over_curl"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_TransferOverCurlRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
