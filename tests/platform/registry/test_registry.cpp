/*
 * Checks a store that keeps keys and typed values in one text file, and the choice of the per-user
 * data folder. Reads report a missing key, a missing value, a value over the size limit and a
 * damaged file as different statuses, and the tests bring about each of them. A second store
 * object on the same path shows that writes reach the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registry/registry.hpp"
#include "platform/registry/user_data.hpp"

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/vek-registry-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};
}  // namespace

TEST(RegistryStore, DistinguishesMissingKeyMissingValueAndSize) {
    TempDir dir;
    // The data folder does not exist yet, so the first write has to create it.
    RegistryStore store(dir.path() / "data" / "registry.txt");
    EXPECT_EQ(store.read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 192).status,
              RegistryStatus::path_not_found);
    const auto text = RegistryStore::encode_string(u"v1|software|abc");
    // Writing another value brings the key into being, which turns the next read from
    // path_not_found into file_not_found.
    ASSERT_TRUE(store.write_value("Software\\VekMP\\Security", "Other", RegistryValueType::string, text));
    EXPECT_EQ(store.read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 192).status,
              RegistryStatus::file_not_found);
    ASSERT_TRUE(store.write_value("Software\\VekMP\\Security", "DeviceIdentityV1", RegistryValueType::string, text));

    RegistryStore reopened(dir.path() / "data" / "registry.txt");
    const auto value = reopened.read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 192);
    ASSERT_EQ(value.status, RegistryStatus::ok);
    EXPECT_EQ(value.type, RegistryValueType::string);
    EXPECT_EQ(value.data, text);
    // Each unit takes 2 bytes: (15 + 1) * 2 = 32. A limit of 31 is therefore one byte short and
    // gives more_data below.
    EXPECT_EQ(value.data.size(), 32u) << "15 units and the NUL";
    EXPECT_EQ(reopened.read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 31).status,
              RegistryStatus::more_data);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "data" / "registry.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(reopened.delete_value("Software\\VekMP\\Security", "DeviceIdentityV1"));
    EXPECT_EQ(reopened.read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 192).status,
              RegistryStatus::file_not_found);
    EXPECT_FALSE(reopened.write_value("bad\tkey", "x", RegistryValueType::binary, {}));
}

TEST(RegistryStore, CorruptFileReadsAsError) {
    TempDir dir;
    const auto file = dir.path() / "registry.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("no tabs here\n", f);
    std::fclose(f);
    RegistryStore store(file);
    // A line that cannot be parsed is an error and not an absent key, so a caller can tell damage
    // from a first start.
    EXPECT_EQ(store.read_value("k", "v", 10).status, RegistryStatus::error);
}

TEST(UserDataFolder, FollowsXdgDataHomeThenHome) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(user_data_folder(), fs::path("/srv/data/VekMultiplayer"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    // A relative XDG_DATA_HOME is ignored and HOME decides. The check is skipped if HOME is not an
    // absolute path itself.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(user_data_folder(), fs::path(home) / ".local/share/VekMultiplayer");
    }
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, not left empty.
    if (old_xdg) {
        ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}
