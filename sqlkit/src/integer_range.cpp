#include "integer_range.hpp"

#include <string>

namespace sqlkit::detail {

namespace {

// The largest magnitudes read exactly, in decimal: written alone, and after a minus sign.
struct Range {
    std::string_view positive;
    std::string_view negated;
};

constexpr std::string_view kUnbounded;
constexpr std::string_view k2p63m1 = "9223372036854775807";
constexpr std::string_view k2p63 = "9223372036854775808";
constexpr std::string_view k2p64m1 = "18446744073709551615";
constexpr std::string_view k2p127 = "170141183460469231731687303715884105728";
constexpr std::string_view k2p128m1 = "340282366920938463463374607431768211455";

Range range_of(DialectKind kind) {
    switch (kind) {
        case DialectKind::Postgres: return {kUnbounded, kUnbounded};  // numeric past 64 bits
        case DialectKind::DuckDb: return {k2p128m1, k2p127};          // UHUGEINT, HUGEINT
        // UInt64; a minus sign turns it into Int64, and a larger value wraps.
        case DialectKind::ClickHouse: return {k2p64m1, k2p63};
        // SQLite reads the 64-bit minimum only after a minus sign. The generic dialect prints for
        // databases of unknown range: what any 64-bit signed type holds.
        case DialectKind::Sqlite:
        case DialectKind::Generic: return {k2p63m1, k2p63};
    }
    return {k2p63m1, k2p63};
}

// Whether the digit string `digits` (no leading zeros) is larger than `bound`.
bool exceeds(std::string_view digits, std::string_view bound) {
    if (digits.size() != bound.size()) return digits.size() > bound.size();
    return digits > bound;
}

}  // namespace

bool integer_literal_rounds(std::string_view text, bool negated, const Dialect& dialect) {
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
        negated = true;
    }
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!digits.empty() || c != '0') digits += c;
        } else if (c != '_') {
            return false;  // a decimal fraction, an exponent or another base: not an integer literal here
        }
    }
    const Range range = range_of(dialect.kind);
    const std::string_view bound = negated ? range.negated : range.positive;
    return !bound.empty() && exceeds(digits, bound);
}

}  // namespace sqlkit::detail
