// The mod's cursor guard inside vek-sim-game: the game's SetCursor import is swapped while the mod
// is loaded, an overlay in front that asks for a cursor gets it instead of the game's arrow, the
// game's cursor comes back when the overlay leaves, and unloading the mod restores the import.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vek-cursor-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::vector<std::string> run_sim(const TempDir& dir, const std::string& script) {
    const std::filesystem::path out = dir.path / "out.txt";
    const std::string command = "XDG_DATA_HOME=" + dir.path.string() + " " + VEK_BIN_DIR +
                                "/vek-sim-game --mod " + VEK_BIN_DIR + "/libVekMultiplayerNative.so --ticks 40 --fast" +
                                " --script-text \"" + script + "\" -- -qavoRuntime=" + (dir.path / "rt").string() +
                                " > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("sim cursor", 0) == 0) lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(SimCursorGuard, OverlayCursorWinsWhileInFrontAndImportIsRestored) {
    TempDir dir;
    const auto lines = run_sim(dir, "10 overlay-cursor 32649; 20 overlay-off");
    const std::vector<std::string> expected = {
        "sim cursor=32512",            // the game's arrow before the overlay
        "sim cursor=32649",            // the overlay's hand while it is in front
        "sim cursor=32512",            // the game's arrow again once it left
        "sim cursor import replaced",  // while the mod is loaded
        "sim cursor import restored",  // after uninstall_mod
    };
    EXPECT_EQ(lines, expected);
}

TEST(SimCursorGuard, OverlayOfNoInterestLeavesTheGameCursor) {
    TempDir dir;
    // Cursor id 0: the overlay is in front but asks for nothing.
    const auto lines = run_sim(dir, "10 overlay-cursor 0; 20 overlay-off");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sim cursor=32649"), 0);
    EXPECT_EQ(lines.front(), "sim cursor=32512");
    EXPECT_EQ(lines.back(), "sim cursor import restored");
}
