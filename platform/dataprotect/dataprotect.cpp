/*
 * Encrypts and decrypts small blobs with AES-256-GCM through OpenSSL, using a key held in a file.
 * Both directions fetch the key from disk for the one call, load it into a cipher context, wipe
 * the local copy and then run entropy, body and tag through that context in this order. Encryption
 * may create the key file, while decryption just reads it, since a fresh key could not open an
 * older blob. Failures come back as an empty optional without a cause.
 */
#include "platform/dataprotect/dataprotect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/registry/user_data.hpp"

namespace VekMP::Platform {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'K', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// Offset of the cipher text: 4 + 1 + 12 = 17. A 100-byte plain text therefore gives a blob of 17 +
// 100 + 16 = 133 bytes.
constexpr std::size_t kHead = sizeof(kMagic) + 1 + kNonce;

using Key = std::array<std::uint8_t, 32>;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        // End of file before `size` bytes counts as a failure, so a short key is not accepted.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Loads the key; refuses a key file that is not a private regular file of the right size.
bool load_key(const std::filesystem::path& file, Key& key) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // The checks use the open descriptor, so they describe the very file that is read, even if the
    // path changes meanwhile. Any group or other permission bit refuses the file: 0600 & 077 is 0,
    // but 0640 & 077 is 040. The read comes last in the chain and runs only once the checks pass.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size()) &&
              read_all(fd, key.data(), key.size());
    ::close(fd);
    if (!ok) secure_wipe(key.data(), key.size());
    return ok;
}

bool load_or_create_key(const std::filesystem::path& file, Key& key) {
    if (load_key(file, key)) return true;
    if (!ensure_private_folder(file.parent_path())) return false;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
    // O_EXCL lets one creator win. It also means that an existing file which load_key refused is
    // not overwritten: the open fails, and the second load_key refuses it again.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        secure_wipe(key.data(), key.size());
        // Another process may have created it first.
        return load_key(file, key);
    }
    // The key is flushed before it is used, so a blob is not encrypted under a key that has yet to
    // reach the disk.
    const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    // A partial file has to go: load_key would refuse its size, and O_EXCL would block the
    // creation of a new one.
    if (!ok) {
        ::unlink(file.c_str());
        secure_wipe(key.data(), key.size());
    }
    return ok;
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

DataProtector::DataProtector(std::filesystem::path folder) {
    if (folder.empty()) folder = user_data_folder();
    // With no folder at all key_file_ stays empty, and protect and unprotect then return nullopt.
    if (!folder.empty()) key_file_ = folder / "dataprotect.key";
}

std::optional<std::vector<std::uint8_t>> DataProtector::protect(const std::uint8_t* data,
                                                                std::size_t size,
                                                                std::string_view entropy) const {
    // Null data is accepted together with size 0. The limit of 1 << 30 keeps the size within int
    // for the OpenSSL call below.
    if (key_file_.empty() || (data == nullptr && size != 0) || size > (1u << 30)) return std::nullopt;
    Key key{};
    if (!load_or_create_key(key_file_, key)) return std::nullopt;
    std::vector<std::uint8_t> blob(kHead + size + kTag);
    std::memcpy(blob.data(), kMagic, sizeof(kMagic));
    blob[4] = kVersion;
    std::uint8_t* nonce = blob.data() + 5;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = RAND_bytes(nonce, kNonce) == 1 && ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
    // The context has taken the key in by now, so the local copy is wiped here, before the success
    // check, on both outcomes.
    secure_wipe(key.data(), key.size());
    if (ok && !entropy.empty()) {
        // A null output pointer tells OpenSSL that the input is additional authenticated data and
        // not text to encrypt.
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                               reinterpret_cast<const unsigned char*>(entropy.data()),
                               static_cast<int>(entropy.size())) == 1;
    }
    if (ok && size != 0) {
        ok = EVP_EncryptUpdate(ctx.get(), blob.data() + kHead, &len, data, static_cast<int>(size)) == 1;
    }
    // GCM output is as long as its input, so the final call adds no bytes. The tag exists only
    // after that call and goes right behind the cipher text.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), blob.data() + kHead + size, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, blob.data() + kHead + size) == 1;
    if (!ok) return std::nullopt;
    return blob;
}

std::optional<std::vector<std::uint8_t>> DataProtector::unprotect(const std::uint8_t* data,
                                                                  std::size_t size,
                                                                  std::string_view entropy) const {
    // The smallest blob is 17 + 16 = 33 bytes, an empty plain text. This test must precede the
    // reads of data[4] and of the tag.
    if (key_file_.empty() || data == nullptr || size < kHead + kTag || size > (1u << 30) + kHead + kTag)
        return std::nullopt;
    if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0 || data[4] != kVersion) return std::nullopt;
    Key key{};
    if (!load_key(key_file_, key)) return std::nullopt;
    const std::size_t plain_size = size - kHead - kTag;
    std::vector<std::uint8_t> plain(plain_size);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    std::array<std::uint8_t, kTag> tag{};
    std::memcpy(tag.data(), data + kHead + plain_size, kTag);
    int len = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data + 5) == 1;
    secure_wipe(key.data(), key.size());
    if (ok && !entropy.empty()) {
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                               reinterpret_cast<const unsigned char*>(entropy.data()),
                               static_cast<int>(entropy.size())) == 1;
    }
    if (ok && plain_size != 0) {
        ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data + kHead,
                               static_cast<int>(plain_size)) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1;
    std::uint8_t final_block[16];
    // The tag is compared here. Until this call succeeds, the bytes in `plain` are unverified and
    // must not leave the function.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1;
    if (!ok) {
        secure_wipe(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace VekMP::Platform
