// SHA-256 throughput of VekMP::Sha256 against OpenSSL's SHA256 on the same 64 MiB buffer.
// After the runs it prints the ratio of the two (goal: at least 0.8).

#include "common/sha256.hpp"
#include "common/sha256_detail.hpp"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Hashes one shared buffer three ways and compares two of the speeds. Each benchmark reports the
// bytes it processed, from which the library derives a `bytes_per_second` counter; `RatioReporter`
// collects that counter by function name while printing as usual, and `main` reads the rates back
// once the runs are over. The names passed to `rate` must therefore match the benchmark functions.
// The ratio is only printed and does not affect the exit status.
constexpr std::size_t kBufferSize = std::size_t{64} << 20;

// Filled on the first call and shared afterwards; the fixed seed gives the same bytes in every
// run.
const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(kBufferSize);
        std::mt19937_64 rng(1);
        // Each random number fills eight bytes, lowest byte first, so the size must be a multiple
        // of 8 or the last round would write past the end.
        for (std::size_t i = 0; i < d.size(); i += 8) {
            const std::uint64_t v = rng();
            for (int k = 0; k < 8; ++k) d[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        return d;
    }();
    return data;
}

void BM_VekSha256(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        VekMP::Sha256 ctx;
        ctx.update(data.data(), data.size());
        auto digest = ctx.finish();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslSha256(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The portable path alone, for reference on machines with the SHA extensions.
void BM_VekSha256Portable(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        // Set afresh in each iteration, because the compression updates the state in place.
        std::uint32_t s[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        // Takes whole 64-byte blocks: 67,108,864 / 64 = 1,048,576. The padding block that a
        // finished digest needs is left out, one block in a million.
        VekMP::detail::sha256_compress_portable(s, data.data(), data.size() / 64);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_VekSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VekSha256Portable)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output plus the bytes per second of each run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            // `function_name` is the bare name; the full run name also carries settings such as
            // the minimum time and would not match the lookups in `main`.
            if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
        }
    }
    double rate(const std::string& name) const {
        const auto it = rates_.find(name);
        // 0 stands for a benchmark that did not run, for example because a filter left it out.
        return it == rates_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Fills the buffer before any benchmark function is entered.
    buffer();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double vek = reporter.rate("BM_VekSha256");
    const double openssl = reporter.rate("BM_OpenSslSha256");
    std::printf("SHA extensions: %s\n", VekMP::detail::sha256_has_accelerated() ? "yes" : "no");
    // Needs both rates, which also keeps the division away from zero. 1600 against 2000 MiB/s
    // prints 0.800, just on the goal.
    if (vek > 0 && openssl > 0) {
        std::printf("VekMP::Sha256 %.0f MiB/s, OpenSSL SHA256 %.0f MiB/s, ratio %.3f (goal >= 0.8)\n",
                    vek / (1 << 20), openssl / (1 << 20), vek / openssl);
    }
    benchmark::Shutdown();
    return 0;
}
