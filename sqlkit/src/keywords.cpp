#include "keywords.hpp"

#include <array>
#include <cstddef>

namespace sqlkit::detail {

namespace {

constexpr std::size_t kKeywordCount = static_cast<std::size_t>(Kw::Count_);

constexpr std::string_view strip_underscore(std::string_view name) {
    return name.ends_with('_') ? name.substr(0, name.size() - 1) : name;
}

constexpr std::array<std::string_view, kKeywordCount> kTexts = {
    "",
#define SQLKIT_KW_TEXT(name, flag) strip_underscore(#name),
    SQLKIT_KEYWORDS(SQLKIT_KW_TEXT)
#undef SQLKIT_KW_TEXT
};

#define R kKwReserved
#define A kKwNoAlias
#define SQLKIT_KW_FLAG(name, flag) static_cast<KwFlag>(flag + 0),
constexpr std::array<KwFlag, kKeywordCount> kFlags = {kKwPlain, SQLKIT_KEYWORDS(SQLKIT_KW_FLAG)};
#undef SQLKIT_KW_FLAG
#undef R
#undef A

constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Hash of the upper-cased word; the table is open-addressed and built at compile time.
constexpr std::uint32_t hash_upper(std::string_view word) {
    std::uint32_t h = 2166136261u;
    for (char c : word) {
        h ^= static_cast<unsigned char>(upper(c));
        h *= 16777619u;
    }
    return h;
}

constexpr std::size_t kTableSize = 1024;  // a power of two, well above twice the keyword count
static_assert(kTableSize > 2 * kKeywordCount);

constexpr std::array<std::uint16_t, kTableSize> build_table() {
    std::array<std::uint16_t, kTableSize> table{};
    for (std::size_t i = 1; i < kKeywordCount; ++i) {
        std::size_t slot = hash_upper(kTexts[i]) & (kTableSize - 1);
        while (table[slot] != 0) {
            slot = (slot + 1) & (kTableSize - 1);
        }
        table[slot] = static_cast<std::uint16_t>(i);
    }
    return table;
}

constexpr std::array<std::uint16_t, kTableSize> kTable = build_table();

constexpr std::size_t kMaxKeywordLength = 16;

bool equals_upper(std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (upper(word[i]) != keyword[i]) return false;
    }
    return true;
}

}  // namespace

Kw lookup_keyword(std::string_view word) {
    if (word.size() < 2 || word.size() > kMaxKeywordLength) return Kw::None;
    std::size_t slot = hash_upper(word) & (kTableSize - 1);
    while (kTable[slot] != 0) {
        if (equals_upper(word, kTexts[kTable[slot]])) return static_cast<Kw>(kTable[slot]);
        slot = (slot + 1) & (kTableSize - 1);
    }
    return Kw::None;
}

std::string_view keyword_text(Kw kw) { return kTexts[static_cast<std::size_t>(kw)]; }

KwFlag keyword_flags(Kw kw) { return kFlags[static_cast<std::size_t>(kw)]; }

}  // namespace sqlkit::detail
