/*
 * Protects a short secret under a key file in a temporary directory and checks when it can be read
 * back. That takes the same key, the same entropy, an unchanged blob and a key file closed to
 * other users. The key appears with the first protect, so unprotect has nothing to work with
 * before it. A refusal shows as an empty optional.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/dataprotect/dataprotect.hpp"

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/vek-dataprotect-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};
const std::string kSecret = "correct horse battery";
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
}  // namespace

TEST(DataProtector, RoundTripsOnlyWithTheSameEntropyAndKey) {
    TempDir dir;
    DataProtector protector(dir.path() / "vek");
    EXPECT_FALSE(protector.unprotect(bytes(kSecret), kSecret.size(), "e").has_value()) << "no key yet";
    const auto blob = protector.protect(bytes(kSecret), kSecret.size(), "entropy-A");
    ASSERT_TRUE(blob);
    // The overhead is a fixed 33 bytes, so the 21-byte secret gives a blob of 54.
    EXPECT_EQ(blob->size(), kSecret.size() + 4 + 1 + 12 + 16);
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find(kSecret), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(protector.key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second object on the same directory has to get the key from disk.
    const auto plain = DataProtector(dir.path() / "vek").unprotect(blob->data(), blob->size(), "entropy-A");
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), kSecret);
    EXPECT_FALSE(protector.unprotect(blob->data(), blob->size(), "entropy-B").has_value());

    auto tampered = *blob;
    tampered[20] ^= 1;
    EXPECT_FALSE(protector.unprotect(tampered.data(), tampered.size(), "entropy-A").has_value());
    // Ten bytes are fewer than the overhead alone.
    EXPECT_FALSE(protector.unprotect(blob->data(), 10, "entropy-A").has_value());

    TempDir other;
    DataProtector stranger(other.path());
    // Without a key here, the next check would only repeat the no-key case.
    ASSERT_TRUE(stranger.protect(bytes(kSecret), 1, "x"));  // makes its own key
    EXPECT_FALSE(stranger.unprotect(blob->data(), blob->size(), "entropy-A").has_value());
}

TEST(DataProtector, RefusesAKeyFileOthersCanRead) {
    TempDir dir;
    DataProtector protector(dir.path());
    const auto blob = protector.protect(bytes(kSecret), kSecret.size(), "e");
    ASSERT_TRUE(blob);
    ::chmod(protector.key_file().c_str(), 0644);
    // The key bytes are unchanged, so the file mode alone causes the refusal.
    EXPECT_FALSE(protector.unprotect(blob->data(), blob->size(), "e").has_value());
}

TEST(SecureWipe, ZeroesTheBuffer) {
    std::string s = "secret";
    secure_wipe(s);
    EXPECT_EQ(s, std::string(6, '\0'));
}
