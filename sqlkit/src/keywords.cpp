#include "keywords.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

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

// A word of up to 16 ASCII letters and underscores, upper-cased and packed into two integers.
struct Packed {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const Packed&) const = default;
};

constexpr Packed pack(std::string_view word) {
    Packed p;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Clearing bit 5 upper-cases a letter and leaves '_' as it is.
        auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(word[i]) & 0xDF);
        if (i < 8) {
            p.lo |= c << (8 * i);
        } else {
            p.hi |= c << (8 * (i - 8));
        }
    }
    return p;
}

constexpr std::size_t kTableSize = 1024;  // a power of two, well above twice the keyword count
static_assert(kTableSize > 2 * kKeywordCount);

constexpr std::size_t slot_of(const Packed& p, std::size_t length) {
    std::uint64_t h = p.lo * 0x9E3779B97F4A7C15ull ^ (p.hi + length) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h >> 54) & (kTableSize - 1);
}

struct Slot {
    Packed key;
    std::uint16_t kw = 0;
};

constexpr std::array<Slot, kTableSize> build_table() {
    std::array<Slot, kTableSize> table{};
    for (std::size_t i = 1; i < kKeywordCount; ++i) {
        Packed key = pack(kTexts[i]);
        std::size_t slot = slot_of(key, kTexts[i].size());
        while (table[slot].kw != 0) {
            slot = (slot + 1) & (kTableSize - 1);
        }
        table[slot] = Slot{key, static_cast<std::uint16_t>(i)};
    }
    return table;
}

constexpr std::array<Slot, kTableSize> kTable = build_table();

constexpr std::size_t kMaxKeywordLength = 16;

}  // namespace

static_assert(std::endian::native == std::endian::little, "keyword lookup packs words little-endian");

Kw lookup_keyword(std::string_view word) {
    if (word.size() < 2 || word.size() > kMaxKeywordLength) return Kw::None;
    // Little-endian loads, as pack() lays the bytes out; overlapping loads put equal bytes at equal places.
    Packed key;
    const char* data = word.data();
    const std::size_t n = word.size();
    if (n >= 8) {
        std::memcpy(&key.lo, data, 8);
        if (n > 8) {
            std::uint64_t tail;
            std::memcpy(&tail, data + n - 8, 8);
            key.hi = tail >> (8 * (16 - n));
        }
    } else if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + n - 4, 4);
        key.lo = head | (static_cast<std::uint64_t>(tail) << (8 * (n - 4)));
    } else {
        std::uint16_t head;
        std::memcpy(&head, data, 2);
        key.lo = head | (static_cast<std::uint64_t>(static_cast<unsigned char>(data[n - 1])) << (8 * (n - 1)));
    }
    // Clearing bit 5 upper-cases letters and keeps '_' and the zero padding.
    key.lo &= 0xDFDFDFDFDFDFDFDFull;
    key.hi &= 0xDFDFDFDFDFDFDFDFull;
    std::size_t slot = slot_of(key, word.size());
    while (kTable[slot].kw != 0) {
        // Packed words of different lengths differ (no keyword holds a NUL), so the key says it all.
        if (kTable[slot].key == key) return static_cast<Kw>(kTable[slot].kw);
        slot = (slot + 1) & (kTableSize - 1);
    }
    return Kw::None;
}

std::string_view keyword_text(Kw kw) { return kTexts[static_cast<std::size_t>(kw)]; }

KwFlag keyword_flags(Kw kw) { return kFlags[static_cast<std::size_t>(kw)]; }

}  // namespace sqlkit::detail
