// FName: an 8-byte handle into the process-wide name table (case-insensitive, first spelling kept).
#pragma once

#include <functional>

#include "modhost/types.hpp"

namespace RC::Unreal {

class FName {
public:
    FName() = default;
    // FNAME_Add creates the entry when it is new; FNAME_Find gives None for an unknown name.
    FName(StringViewType text, EFindName find_type = FNAME_Add);
    FName(const TCHAR* text, EFindName find_type = FNAME_Add);

    uint32 GetComparisonIndex() const { return ComparisonIndex; }
    uint32 GetNumber() const { return Number; }
    bool IsNone() const { return ComparisonIndex == 0; }
    StringType ToString() const;
    // Appends the text to `out` (no copy of its own).
    void AppendString(StringType& out) const;
    bool Equals(const FName& other) const { return ComparisonIndex == other.ComparisonIndex && Number == other.Number; }
    bool operator==(const FName& other) const { return Equals(other); }
    bool operator!=(const FName& other) const { return !Equals(other); }

    // Number of entries in the name table (None included).
    static uint32 TableSize();

private:
    uint32 ComparisonIndex = 0;
    uint32 Number = 0;
};
static_assert(sizeof(FName) == 8);

// ASCII lower case, the folding used for name and path comparisons.
StringType FoldCase(StringViewType text);

constexpr char16_t FoldChar(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Hash and equality of the folded text, computed on the caller's text without folding a copy
// (transparent: a map keyed by StringType is searched with a StringViewType).
struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(StringViewType text) const noexcept {
        std::size_t hash = 0xcbf29ce484222325ull;
        for (char16_t c : text) hash = (hash ^ FoldChar(c)) * 0x100000001b3ull;
        return hash;
    }
};
struct FoldedEqual {
    using is_transparent = void;
    bool operator()(StringViewType a, StringViewType b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (FoldChar(a[i]) != FoldChar(b[i])) return false;
        }
        return true;
    }
};

}  // namespace RC::Unreal

template <>
struct std::hash<RC::Unreal::FName> {
    std::size_t operator()(const RC::Unreal::FName& n) const noexcept {
        return (static_cast<std::size_t>(n.GetComparisonIndex()) << 32) ^ n.GetNumber();
    }
};
