/*
 * Follows keys through their life with two kinds of provider, one that keeps each key as a file in
 * a folder and one that keeps keys in a shared memory store, and expects the platform provider to
 * be null. A key is created, given its properties and finalized, and only then exported or used to
 * sign. A second provider object on the same folder or store then opens it by name, which shows
 * that the key lives outside the object that made it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/keystore/keystore.hpp"

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
        char templ[] = "/tmp/vek-keystore-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Skips the 8 header bytes of the exported blob and returns the 64 bytes after them, the form that
// verify_p256_signature takes. A missing blob fails the test, and a blob that is missing or of
// another size leaves the result all zero.
std::array<std::uint8_t, 64> public_of(const StoredKey& key) {
    const auto blob = key.export_public_blob();
    EXPECT_TRUE(blob.has_value());
    std::array<std::uint8_t, 64> xy{};
    if (blob && blob->size() == kEcdsaP256PublicBlobSize) std::copy(blob->begin() + 8, blob->end(), xy.begin());
    return xy;
}

// Repeatable digest that counts up from the seed: 7 gives 7, 8 and so on to 38. The cast wraps
// past 255. Digests of two different seeds differ in every byte.
std::array<std::uint8_t, 32> digest_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
    return d;
}

}  // namespace

TEST(SoftwareKeyProvider, CreatedKeyPersistsPrivatelyAndSigns) {
    TempDir dir;
    auto provider = open_software_key_provider(dir.path() / "keys");
    ASSERT_TRUE(provider);
    EXPECT_FALSE(provider->hardware_backed());
    std::unique_ptr<StoredKey> key;
    EXPECT_EQ(provider->open_key("Test.Key", key), KeyStoreStatus::not_found);
    ASSERT_EQ(provider->create_key("Test.Key", key), KeyStoreStatus::ok);
    EXPECT_FALSE(key->export_public_blob().has_value()) << "not final yet";
    ASSERT_TRUE(key->set_property(kPropertyExportPolicy, 0));
    ASSERT_TRUE(key->set_property(kPropertyKeyUsage, 2));
    ASSERT_TRUE(key->finalize());
    EXPECT_FALSE(key->set_property(kPropertyKeyUsage, 3)) << "final keys are read-only";

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "keys" / "Test.Key.key").c_str(), &st), 0);
    // The file mode has to match exactly, while for the folder below it is enough that group and
    // others have no rights.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    const auto blob = key->export_public_blob();
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), kEcdsaP256PublicBlobSize);
    // Rebuilds the magic from little-endian bytes: 01 02 03 04 would give 0x04030201. The top byte
    // is widened to unsigned first, because shifting it by 24 as an int could reach the sign bit.
    EXPECT_EQ((*blob)[0] | ((*blob)[1] << 8) | ((*blob)[2] << 16) | (static_cast<std::uint32_t>((*blob)[3]) << 24),
              kEcdsaP256PublicBlobMagic);
    EXPECT_EQ((*blob)[4], 32);

    // A fresh provider opens the same key, with its properties, and it verifies.
    auto again = open_software_key_provider(dir.path() / "keys");
    std::unique_ptr<StoredKey> opened;
    ASSERT_EQ(again->open_key("Test.Key", opened), KeyStoreStatus::ok);
    EXPECT_EQ(opened->get_property(kPropertyExportPolicy), 0u);
    EXPECT_EQ(opened->get_property(kPropertyKeyUsage), 2u);
    EXPECT_EQ(public_of(*opened), public_of(*key));
    const auto digest = digest_of(7);
    const auto sig = opened->sign_digest(digest);
    ASSERT_TRUE(sig);
    // The signature comes from the reopened key and the public part from the first object, so this
    // passes only if both hold the same key pair.
    EXPECT_TRUE(verify_p256_signature(public_of(*key), digest, *sig));
    EXPECT_FALSE(verify_p256_signature(public_of(*key), digest_of(8), *sig));

    std::unique_ptr<StoredKey> dup;
    // Creating over an existing name reports exists; the stored key is still there for the remove
    // that follows.
    EXPECT_EQ(again->create_key("Test.Key", dup), KeyStoreStatus::exists);
    ASSERT_TRUE(opened->remove());
    EXPECT_EQ(again->open_key("Test.Key", dup), KeyStoreStatus::not_found);
}

TEST(SoftwareKeyProvider, RefusesUnsafeNamesAndLooseFiles) {
    TempDir dir;
    auto provider = open_software_key_provider(dir.path() / "keys");
    std::unique_ptr<StoredKey> key;
    EXPECT_EQ(provider->create_key("../escape", key), KeyStoreStatus::failed);
    EXPECT_EQ(provider->open_key("a/b", key), KeyStoreStatus::failed);
    ASSERT_EQ(provider->create_key("Loose", key), KeyStoreStatus::ok);
    key->set_property(kPropertyExportPolicy, 0);
    // Finalized before the chmod, as the key file has to be on disk by then. Mode 0644 adds read
    // access for group and others.
    ASSERT_TRUE(key->finalize());
    ::chmod((dir.path() / "keys" / "Loose.key").c_str(), 0644);
    EXPECT_EQ(provider->open_key("Loose", key), KeyStoreStatus::failed) << "a readable key file is refused";
}

TEST(PlatformKeyProvider, IsAbsent) { EXPECT_EQ(open_platform_key_provider(), nullptr); }

TEST(MemoryKeyProvider, SharesKeysThroughItsStoreAndInjectsFaults) {
    auto store = MemoryKeyStorageProvider::make_store();
    MemoryKeyStorageProvider hw(store, true);
    EXPECT_TRUE(hw.hardware_backed());
    std::unique_ptr<StoredKey> key;
    ASSERT_EQ(hw.create_key("K", key), KeyStoreStatus::ok);
    ASSERT_TRUE(key->set_property(kPropertyExportPolicy, 0));
    ASSERT_TRUE(key->finalize());
    // A second provider on the same store finds the key by name, and opening it adds no entry: the
    // count stays 1.
    MemoryKeyStorageProvider other(store, true);
    std::unique_ptr<StoredKey> opened;
    ASSERT_EQ(other.open_key("K", opened), KeyStoreStatus::ok);
    EXPECT_EQ(public_of(*opened), public_of(*key));
    EXPECT_EQ(MemoryKeyStorageProvider::key_count(*store), 1u);

    MemoryKeyStorageProvider::Faults faults;
    faults.fail_sign = true;
    MemoryKeyStorageProvider broken(store, true, faults);
    // The fault touches signing alone. Opening still succeeds, so the missing signature below can
    // only come from fail_sign.
    ASSERT_EQ(broken.open_key("K", opened), KeyStoreStatus::ok);
    EXPECT_FALSE(opened->sign_digest(digest_of(1)).has_value());
}
