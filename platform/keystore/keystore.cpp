/*
 * Creates, opens, signs with and deletes P-256 keys through OpenSSL, kept either in files or in a
 * shared in-process map. A provider hands out a key object that is unfinalised when created and
 * final when opened; its final flag decides which calls work. Properties go in first, finalize
 * then writes key and properties to the store, and only after that do signing and public export
 * succeed. Removal drops the object's key, so later calls that need it fail. Signatures and public
 * keys cross the interface as fixed 64-byte arrays and are converted to and from OpenSSL's own
 * encodings here.
 */
#include "platform/keystore/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "platform/dataprotect/dataprotect.hpp"
#include "platform/registry/user_data.hpp"

namespace VekMP::Platform {

namespace {

// These deleters let the many early returns below release their OpenSSL objects without cleanup
// code on each path.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null on any failure. OpenSSL reports some errors as negative numbers, so each result is
// compared with 1 and not tested for truth. The group has to be set between keygen_init and
// keygen.
Pkey generate_p256() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
    if (EVP_PKEY_CTX_set_group_name(ctx.get(), "prime256v1") != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return nullptr;
    return Pkey(key);
}

// Guards keys read from a file: a PEM block can hold another key type or curve, while the code
// after it assumes 32-byte coordinates. A null key gives false.
bool is_p256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t len = 0;
    return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) == 1 &&
           std::string_view(group, len) == "prime256v1";
}

// Reads the public point in uncompressed form, a 0x04 byte followed by X and Y, so 1 + 32 + 32 =
// 65 bytes. Any other length or first byte, such as a compressed point, gives nullopt. The prefix
// is dropped from the result.
std::optional<std::array<std::uint8_t, 64>> public_xy(EVP_PKEY* key) {
    std::uint8_t point[65] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) != 1 ||
        len != 65 || point[0] != 0x04)
        return std::nullopt;
    std::array<std::uint8_t, 64> xy{};
    std::memcpy(xy.data(), point + 1, 64);
    return xy;
}

std::vector<std::uint8_t> blob_of(const std::array<std::uint8_t, 64>& xy) {
    std::vector<std::uint8_t> blob(kEcdsaP256PublicBlobSize);
    const std::uint32_t head[2] = {kEcdsaP256PublicBlobMagic, 32};
    // Writes both integers low byte first whatever the host's byte order: 0x31534345 becomes 45 43
    // 53 31 and 32 becomes 20 00 00 00. X and Y then start at offset 8, and 8 + 64 fills the 72
    // bytes.
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(head[i] >> (8 * b));
    std::memcpy(blob.data() + 8, xy.data(), 64);
    return blob;
}

// OpenSSL returns an ECDSA signature as DER, whose length varies, so it is parsed and rewritten as
// two fixed 32-byte numbers. No digest algorithm is set on the context, hence the input is signed
// as given.
std::optional<std::array<std::uint8_t, 64>> sign_raw(EVP_PKEY* key, const std::array<std::uint8_t, 32>& digest) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::nullopt;
    std::size_t der_len = 0;
    // With a null output this call only reports the largest size the signature can take. The
    // second call replaces der_len with the real length, which may be smaller, and the parser must
    // be given that one.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) != 1) return std::nullopt;
    std::vector<std::uint8_t> der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1) return std::nullopt;
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (sig == nullptr) return std::nullopt;
    std::array<std::uint8_t, 64> out{};
    // Pads on the left with zeros: an r that needs only 31 bytes is stored as 00 followed by those
    // bytes, which keeps s at offset 32.
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) return std::nullopt;
    return out;
}

// A key held in process memory with its properties; the base of both providers' keys.
class OpenSslKey : public StoredKey {
public:
    OpenSslKey(Pkey key, bool finalised) : key_(std::move(key)), final_(finalised) {}
    std::optional<std::uint32_t> get_property(std::string_view name) const override {
        const auto it = props_.find(std::string(name));
        if (it == props_.end()) return std::nullopt;
        return it->second;
    }
    bool set_property(std::string_view name, std::uint32_t value) override {
        // A null key_ means the key was removed. Once final, the properties must stay as they were
        // persisted, so changes are refused.
        if (final_ || !key_) return false;
        props_[std::string(name)] = value;
        return true;
    }
    std::optional<std::vector<std::uint8_t>> export_public_blob() const override {
        if (!key_ || !final_) return std::nullopt;
        const auto xy = public_xy(key_.get());
        if (!xy) return std::nullopt;
        return blob_of(*xy);
    }
    std::optional<std::array<std::uint8_t, 64>> sign_digest(const std::array<std::uint8_t, 32>& digest) const override {
        if (!key_ || !final_) return std::nullopt;
        return sign_raw(key_.get(), digest);
    }

protected:
    Pkey key_;
    bool final_;
    std::map<std::string, std::uint32_t> props_;
};

// ---- software provider -------------------------------------------------------------------

bool safe_key_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// File: "VEKMP-KEY 1", one "property NAME=VALUE" line each, then the private key in PEM.
class FileKey : public OpenSslKey {
public:
    FileKey(Pkey key, bool finalised, std::filesystem::path file)
        : OpenSslKey(std::move(key), finalised), file_(std::move(file)) {}

    // Fills in properties read back from the file. It bypasses set_property, which would refuse
    // because an opened key is final from construction.
    void set_loaded_property(const std::string& name, std::uint32_t value) { props_[name] = value; }

    // Builds the whole file in memory and writes it in one call. The key becomes final only after
    // the data is synced; on failure it stays unfinalised. An opened key returns false.
    bool finalize() override {
        if (final_ || !key_) return false;
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return false;
        char* pem = nullptr;
        // The pointer refers to the BIO's own buffer and is not a copy, so it has to be used
        // before bio is destroyed. The data has no terminating zero, hence the explicit length.
        const long pem_len = BIO_get_mem_data(bio.get(), &pem);
        std::string text = "VEKMP-KEY 1\n";
        for (const auto& [name, value] : props_) text += "property " + name + "=" + std::to_string(value) + "\n";
        text.append(pem, static_cast<std::size_t>(pem_len));
        // O_EXCL makes the call fail if the name was taken after create_key looked, so an existing
        // key is never overwritten. Mode 0600 also matches what open_key demands when it reads the
        // file back.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            secure_wipe(text);
            return false;
        }
        // A short write counts as failure, and the partial file is then unlinked so that it cannot
        // block the name or be opened later.
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                        ::fsync(fd) == 0;
        ::close(fd);
        secure_wipe(text);
        if (!ok) {
            ::unlink(file_.c_str());
            return false;
        }
        final_ = true;
        return true;
    }

    // The in-memory key goes first, whatever happens to the file. An unfinalised key has no file
    // of its own, so unlinking is skipped. A file that is already gone counts as success.
    bool remove() override {
        const bool was_final = final_;
        key_.reset();
        final_ = false;
        if (!was_final) return true;
        return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
    }

private:
    std::filesystem::path file_;
};

class SoftwareProvider : public KeyStorageProvider {
public:
    explicit SoftwareProvider(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool hardware_backed() const override { return false; }

    // Leaves out null unless the result is ok. Only a missing file gives not_found; a bad name,
    // wrong permissions or damaged content gives failed, so a caller can tell an absent key from
    // an unusable one.
    KeyStoreStatus open_key(std::string_view name, std::unique_ptr<StoredKey>& out) override {
        out.reset();
        if (!safe_key_name(name)) return KeyStoreStatus::failed;
        const auto file = folder_ / (std::string(name) + ".key");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? KeyStoreStatus::not_found : KeyStoreStatus::failed;
        struct stat st {};
        std::string text;
        // The checks run on the open descriptor, so they apply to the same file that is read next.
        // It must be a regular file of this user with no group or other bits: 0600 & 077 is 0,
        // while 0640 & 077 is 040 and is refused.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 077) == 0 && st.st_size > 0 && st.st_size < 65536;
        if (ok) {
            text.resize(static_cast<std::size_t>(st.st_size));
            ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        }
        ::close(fd);
        if (!ok || text.rfind("VEKMP-KEY 1\n", 0) != 0) {
            secure_wipe(text);
            return KeyStoreStatus::failed;
        }
        // The header line is 12 bytes long, newline included. With "property Key Usage=2" next,
        // the name starts at 12 + 9 = 21, '=' is at 30 and the newline at 32, so pos moves to 33.
        // The first line without the prefix ends the loop and is where the PEM text begins.
        std::size_t pos = 12;
        std::map<std::string, std::uint32_t> props;
        while (text.compare(pos, 9, "property ") == 0) {
            const auto end = text.find('\n', pos);
            const auto eq = text.find('=', pos);
            if (end == std::string::npos || eq == std::string::npos || eq > end) break;
            const std::string key = text.substr(pos + 9, eq - pos - 9);
            props[key] = static_cast<std::uint32_t>(std::strtoul(text.c_str() + eq + 1, nullptr, 10));
            pos = end + 1;
        }
        // This BIO reads straight from text without copying, so text may be wiped only after the
        // key has been parsed.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data() + pos, static_cast<int>(text.size() - pos)));
        Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        secure_wipe(text);
        if (!key || !is_p256(key.get())) return KeyStoreStatus::failed;
        auto stored = std::make_unique<FileKey>(std::move(key), true, file);
        for (const auto& [k, v] : props) stored->set_loaded_property(k, v);
        out = std::move(stored);
        return KeyStoreStatus::ok;
    }

    KeyStoreStatus create_key(std::string_view name, std::unique_ptr<StoredKey>& out) override {
        out.reset();
        if (!safe_key_name(name) || !ensure_private_folder(folder_)) return KeyStoreStatus::failed;
        const auto file = folder_ / (std::string(name) + ".key");
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as an existing
        // name. Nothing is written here; the file appears in finalize.
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return KeyStoreStatus::exists;
        Pkey key = generate_p256();
        if (!key) return KeyStoreStatus::failed;
        out = std::make_unique<FileKey>(std::move(key), false, file);
        return KeyStoreStatus::ok;
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<KeyStorageProvider> open_software_key_provider(std::filesystem::path folder) {
    if (folder.empty()) {
        const auto data = user_data_folder();
        if (data.empty()) return nullptr;
        folder = data / "keys";
    }
    return std::make_unique<SoftwareProvider>(std::move(folder));
}

std::unique_ptr<KeyStorageProvider> open_platform_key_provider() { return nullptr; }

// ---- memory provider ---------------------------------------------------------------------

struct MemoryKeyStorageProvider::Store {
    std::mutex mutex;
    struct Entry {
        std::shared_ptr<EVP_PKEY> key;
        std::map<std::string, std::uint32_t> props;
    };
    // Holds finalised keys only, guarded by mutex. An entry owns one reference to its EVP_PKEY,
    // separate from those held by key objects.
    std::map<std::string, Entry> keys;
};

namespace {

class MemoryKey : public OpenSslKey {
public:
    MemoryKey(Pkey key, bool finalised, std::shared_ptr<MemoryKeyStorageProvider::Store> store,
              std::string name, MemoryKeyStorageProvider::Faults faults)
        : OpenSslKey(std::move(key), finalised), store_(std::move(store)), name_(std::move(name)), faults_(faults) {}

    void set_loaded_property(const std::string& name, std::uint32_t value) { props_[name] = value; }

    bool finalize() override {
        // The injected fault is tested before anything changes, so a failed finalize leaves both
        // the store and the key as they were.
        if (final_ || !key_ || faults_.fail_finalize) return false;
        std::lock_guard lock(store_->mutex);
        // create_key checked the name earlier but reserved nothing. If two unfinalised keys share
        // a name, the first to finalize wins and the second gets false.
        if (store_->keys.count(name_) != 0) return false;
        if (faults_.exportable) props_[std::string(kPropertyExportPolicy)] = 1;
        // The store's shared_ptr will free one reference and key_ another, so the count has to be
        // raised first. Without this the key would be freed twice.
        EVP_PKEY_up_ref(key_.get());
        store_->keys[name_] = {std::shared_ptr<EVP_PKEY>(key_.get(), EVP_PKEY_free), props_};
        final_ = true;
        return true;
    }
    std::optional<std::array<std::uint8_t, 64>> sign_digest(const std::array<std::uint8_t, 32>& digest) const override {
        if (faults_.fail_sign) return std::nullopt;
        return OpenSslKey::sign_digest(digest);
    }
    bool remove() override {
        const bool was_final = final_;
        key_.reset();
        final_ = false;
        if (!was_final) return true;
        std::lock_guard lock(store_->mutex);
        // Erasing drops only the store's reference. Another key object opened earlier under this
        // name holds its own and can still sign.
        store_->keys.erase(name_);
        return true;
    }

private:
    std::shared_ptr<MemoryKeyStorageProvider::Store> store_;
    std::string name_;
    MemoryKeyStorageProvider::Faults faults_;
};

}  // namespace

std::shared_ptr<MemoryKeyStorageProvider::Store> MemoryKeyStorageProvider::make_store() {
    return std::make_shared<Store>();
}

MemoryKeyStorageProvider::MemoryKeyStorageProvider(std::shared_ptr<Store> store, bool hardware)
    : store_(std::move(store)), hardware_(hardware) {}

MemoryKeyStorageProvider::MemoryKeyStorageProvider(std::shared_ptr<Store> store, bool hardware, Faults faults)
    : store_(std::move(store)), hardware_(hardware), faults_(faults) {}

KeyStoreStatus MemoryKeyStorageProvider::open_key(std::string_view name, std::unique_ptr<StoredKey>& out) {
    out.reset();
    std::lock_guard lock(store_->mutex);
    const auto it = store_->keys.find(std::string(name));
    if (it == store_->keys.end()) return KeyStoreStatus::not_found;
    // The new key object takes ownership of a reference through Pkey, so one is added for it while
    // the lock keeps the entry alive.
    EVP_PKEY_up_ref(it->second.key.get());
    auto key = std::make_unique<MemoryKey>(Pkey(it->second.key.get()), true, store_, std::string(name), faults_);
    for (const auto& [k, v] : it->second.props) key->set_loaded_property(k, v);
    out = std::move(key);
    return KeyStoreStatus::ok;
}

KeyStoreStatus MemoryKeyStorageProvider::create_key(std::string_view name, std::unique_ptr<StoredKey>& out) {
    out.reset();
    if (faults_.fail_create) return KeyStoreStatus::failed;
    {
        // The lock covers just the lookup, so key generation does not hold up other users of the
        // store.
        std::lock_guard lock(store_->mutex);
        if (store_->keys.count(std::string(name)) != 0) return KeyStoreStatus::exists;
    }
    Pkey key = generate_p256();
    if (!key) return KeyStoreStatus::failed;
    out = std::make_unique<MemoryKey>(std::move(key), false, store_, std::string(name), faults_);
    return KeyStoreStatus::ok;
}

std::size_t MemoryKeyStorageProvider::key_count(const Store& store) {
    // The mutex member is not mutable, so locking it through a const Store needs the cast.
    std::lock_guard lock(const_cast<std::mutex&>(store.mutex));
    return store.keys.size();
}

// Reverses the conversions of public_xy and sign_raw: the raw point regains its 0x04 prefix and r
// and s are encoded as DER, the form EVP_PKEY_verify takes. False covers a wrong signature as well
// as any error.
bool verify_p256_signature(const std::array<std::uint8_t, 64>& public_key,
                           const std::array<std::uint8_t, 32>& digest,
                           const std::array<std::uint8_t, 64>& signature) {
    std::uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, public_key.data(), 64);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return false;
    Pkey key(raw);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // On success sig takes ownership of r and s, so below only sig is freed. On failure they still
    // belong to this function and are freed one by one.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    // Because der is null, OpenSSL allocates the buffer and it must be released with OPENSSL_free.
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

}  // namespace VekMP::Platform
