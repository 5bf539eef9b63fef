/*
 * Turns the hex text from the environment into a join key in stages: text to bytes, bytes through
 * the protector, plain text through a check into derive_join_key. The text, the blob and the plain
 * text are each wiped once the next stage has its result, and a refused stage returns nullopt
 * without saying which one it was.
 */
#include "mod/session/join_secret.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace VekMP {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<JoinKey> read_join_secret(std::string_view server_id, const Platform::DataProtector& protector) {
    const char* raw = std::getenv(kJoinSecretVariable);
    if (raw == nullptr) return std::nullopt;
    // The copy comes first because raw points into the environment, whose bytes are zeroed next.
    std::string text(raw);
    // The variable goes whatever follows; the environment's own copy is overwritten first.
    std::memset(const_cast<char*>(raw), 0, text.size());
    ::unsetenv(kJoinSecretVariable);

    if (text.empty() || text.size() > 4096 || text.size() % 2 != 0 || server_id.empty()) {
        Platform::secure_wipe(text);
        return std::nullopt;
    }
    std::vector<std::uint8_t> blob(text.size() / 2);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            Platform::secure_wipe(text);
            Platform::secure_wipe(blob);
            return std::nullopt;
        }
        // The pair "7f" gives 7 * 16 + 15 = 127.
        blob[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    Platform::secure_wipe(text);

    std::string entropy(kJoinSecretEntropyPrefix);
    entropy.append(server_id);
    auto plain = protector.unprotect(blob.data(), blob.size(), entropy);
    Platform::secure_wipe(blob);
    if (!plain) return std::nullopt;

    std::optional<JoinKey> key;
    // A bad byte only clears ok instead of returning, so control still reaches the wipe below.
    // Bytes from 0x80 up pass the check.
    bool ok = !plain->empty() && plain->size() <= 128;
    for (std::uint8_t b : *plain) {
        if (b < 0x20 || b == 0x7F) ok = false;
    }
    if (ok) {
        key = derive_join_key(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
                              server_id);
    }
    Platform::secure_wipe(*plain);
    return key;
}

}  // namespace VekMP
