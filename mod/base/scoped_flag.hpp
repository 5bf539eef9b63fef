#pragma once
// Small helpers shared by the dispatcher and the engine callback bodies.

#include <string>
#include <string_view>

namespace VekMP {

// Sets a flag for the life of the scope and clears it on the way out, also by an exception.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

// ASCII text (numbers, fixed words) as engine text.
inline std::u16string ascii_to_u16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace VekMP
