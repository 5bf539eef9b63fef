// Stands in for the launcher (and for the loader that opens a launcher executable): records how
// it was started in "launcher-runs.txt" in its working folder.
//   vek_fake_launcher EXE [ARGS...]
// Each run appends "start", "cwd <folder>", "exe <EXE>", "sha256 <digest of EXE>", one
// "arg <text>" per argument and "end". With ARGS "--linger-ms N" it then stays N ms and appends
// "exit-sha256 <digest of EXE at exit>" before it ends.

#include "common/sha256.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string digest_of(const char* path) {
    try {
        return VekMP::sha256_hex_of_file(path);
    } catch (const std::exception&) {
        return "-";
    }
}

void append(const std::string& text) {
    if (std::FILE* f = std::fopen("launcher-runs.txt", "ab")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string record = "start\ncwd " + std::filesystem::current_path().string() + "\nexe " + argv[1] +
                         "\nsha256 " + digest_of(argv[1]) + "\n";
    for (int i = 2; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
    record += "end\n";
    append(record);
    if (argc == 4 && std::strcmp(argv[2], "--linger-ms") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        append("exit-sha256 " + digest_of(argv[1]) + "\n");
    }
    return 0;
}
