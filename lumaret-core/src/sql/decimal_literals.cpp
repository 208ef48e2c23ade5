/*
 * Reads number literals into exact decimal digit strings and decides how DuckDB, and a double,
 * read them. A magnitude is a string of decimal digits with no leading zeros, and zero is the
 * empty string. The add, subtract and multiply helpers keep that form, and compare_magnitudes
 * relies on it to order by length first. read_decimal feeds duckdb_reading, significand and
 * decimal_arithmetic. significand lets exactly_a_double compare a literal with the full expansion
 * of its nearest double, and decimal_literal prints a result back as a NumberLit.
 */
#include "sql/decimal_literals.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumaret::sql {

namespace {

// The most digits, those after the point included, that a literal or a result may have and stay an
// exact DECIMAL.
constexpr int DUCKDB_DECIMAL_DIGITS = 38;
// Written without leading zeros so that compare_magnitudes can order it against a literal's
// digits.
constexpr std::string_view HUGEINT_MAX = "170141183460469231731687303715884105727";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Zero written as "0" or "000" becomes the empty string, the form every magnitude here uses for
// zero.
std::string without_leading_zeros(std::string digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

// Magnitude order of two digit strings without leading zeros.
int compare_magnitudes(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger, so "99" < "100" is settled by size
  // before the byte comparison.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // Digits are added from the right, and the loop runs past the longer operand while a carry
  // remains: "95" + "7" writes 2 (carry 1), then 0 (carry 1), then 1, which is "102" after the
  // reverse.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::ranges::reverse(out);
  return without_leading_zeros(std::move(out));
}

// a - b for a >= b.
std::string subtract_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A digit of b past its length counts as 0, a negative d borrows from the next digit, and (d +
    // 10) % 10 is the digit written: "100" - "1" writes 9, 9, 0, returned as "99".
    int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0;
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  std::ranges::reverse(out);
  return without_leading_zeros(std::move(out));
}

std::string multiply_magnitudes(const std::string& a, const std::string& b) {
  // Zero, the empty string, times anything is zero.
  if (a.empty() || b.empty()) return {};
  std::vector<int> sums(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) sums[i + j + 1] += (a[i] - '0') * (b[j] - '0');
  // Carries run right to left into sums[0], which stays a single digit because the product has at
  // most that many digits: "12" * "34" sums to [0, 3, 10, 8], carries to 0408 and returns "408".
  for (std::size_t k = sums.size() - 1; k > 0; --k) {
    sums[k - 1] += sums[k] / 10;
    sums[k] %= 10;
  }
  std::string out;
  for (int d : sums) out.push_back(static_cast<char>('0' + d));
  return without_leading_zeros(std::move(out));
}

// Appends to - from zeros so that a number of scale `from` reads at scale `to`, where `to` is not
// below `from`; zero stays empty.
std::string with_scale(const std::string& digits, int from, int to) { return digits.empty() ? digits : digits + std::string(to - from, '0'); }

// A number of the decimal grammar without sign as its significant digits (no leading or trailing zeros)
// and the power of ten of the first of them; none past an exponent of a million.
std::optional<std::pair<std::string, long long>> significand(std::string_view text) {
  // Only the text before the first e or E goes to read_decimal; the exponent after it may carry
  // one sign.
  const std::size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    const bool minus = !rest.empty() && rest[0] == '-';
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    for (char c : rest) {
      if (!is_digit(c) || exponent > 1'000'000) return std::nullopt;
      exponent = exponent * 10 + (c - '0');
    }
    if (minus) exponent = -exponent;
  }
  auto number = read_decimal(text.substr(0, e));
  if (!number) return std::nullopt;
  std::string digits = number->digits;
  // The count of digits before the point, moved by the exponent: "12.5e1" has digits "125" at
  // scale 1, so first is 3 - 1 + 1 = 3. "0.05" has digits "5" at scale 2, so first is -1. It is
  // taken before trailing zeros are dropped, so dropping them does not move it.
  const long long first = static_cast<long long>(digits.size()) - number->scale + exponent;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Every zero, however it is written, gives the same pair: the empty string and 0.
  if (digits.empty()) return std::pair<std::string, long long>{};
  return std::pair{std::move(digits), first};
}

}  // namespace

std::optional<DecimalNumber> read_decimal(std::string_view text) {
  DecimalNumber out;
  bool point = false;
  std::string digits;
  for (char c : text) {
    // A second point falls to the rejecting branch, as does a sign, an exponent letter or a blank.
    if (c == '.' && !point) {
      point = true;
    } else if (is_digit(c)) {
      digits.push_back(c);
      if (point) ++out.scale;
    } else {
      return std::nullopt;
    }
  }
  // Text without a digit, such as "." or "", is no number; "0.0" is one, with empty digits at
  // scale 1.
  if (digits.empty()) return std::nullopt;
  out.digits = without_leading_zeros(std::move(digits));
  return out;
}

LiteralReading duckdb_reading(std::string_view text) {
  if (text.find_first_of("eE") != std::string_view::npos) return LiteralReading::Double;
  // Leading zeros count here too: these are the digits the text writes, not the number's
  // significant ones.
  std::size_t written = std::ranges::count_if(text, is_digit);
  if (text.find('.') != std::string_view::npos)
    return written <= DUCKDB_DECIMAL_DIGITS ? LiteralReading::ExactDecimal : LiteralReading::Double;
  auto number = read_decimal(text);
  // A sign or any other character makes read_decimal fail, and that text is taken as a double.
  if (!number) return LiteralReading::Double;
  return compare_magnitudes(number->digits, std::string(HUGEINT_MAX)) <= 0 ? LiteralReading::ExactInteger
                                                                            : LiteralReading::Double;
}

bool exactly_a_double(std::string_view text) {
  double value = 0;
  std::string_view magnitude = text;
  // from_chars takes no leading plus and significand takes no sign at all, so both read the
  // magnitude; the sign does not change whether the number is a double.
  if (!magnitude.empty() && (magnitude[0] == '-' || magnitude[0] == '+')) magnitude.remove_prefix(1);
  auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc{} || end != magnitude.data() + magnitude.size() || !std::isfinite(value)) return false;
  const auto written = significand(magnitude);
  // An integer below 10^15 (so below 2^53) is a double exactly.
  if (written && written->first.size() <= 15 && written->second >= static_cast<long long>(written->first.size()) &&
      written->second <= 15)
    return true;
  // The double written out in all its digits (at most 1074 after the point) is the same number.
  return written == significand(fmt::format("{:.1074f}", value));
}

bool double_keeps_its_order(std::string_view text) {
  if (exactly_a_double(text)) return true;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  auto digits = significand(text);
  // Past 15 significant digits, only a number that is exactly a double is accepted.
  return digits && digits->first.size() <= 15;
}

std::optional<DecimalNumber> decimal_arithmetic(const DecimalNumber& a, sqlkit::BinaryOperator op,
                                                const DecimalNumber& b) {
  using Op = sqlkit::BinaryOperator;
  DecimalNumber out;
  if (op == Op::Multiply) {
    // Scales add: 0.5 * 0.25 is digits "125" at scale 3.
    out.scale = a.scale + b.scale;
    out.digits = multiply_magnitudes(a.digits, b.digits);
    out.negative = !out.digits.empty() && a.negative != b.negative;
  } else if (op == Op::Plus || op == Op::Minus) {
    // Both magnitudes are brought to the larger scale so that their digits line up.
    out.scale = std::max(a.scale, b.scale);
    const std::string x = with_scale(a.digits, a.scale, out.scale);
    const std::string y = with_scale(b.digits, b.scale, out.scale);
    // Subtracting b is the same as adding b with its sign turned.
    const bool y_negative = op == Op::Minus ? !b.negative : b.negative;
    if (a.negative == y_negative) {
      out.digits = add_magnitudes(x, y);
      out.negative = a.negative;
    } else if (compare_magnitudes(x, y) >= 0) {
      out.digits = subtract_magnitudes(x, y);
      out.negative = a.negative;
    } else {
      out.digits = subtract_magnitudes(y, x);
      out.negative = y_negative;
    }
    // A zero result is never negative, so equal results compare equal as DecimalNumber.
    if (out.digits.empty()) out.negative = false;
  } else {
    return std::nullopt;
  }
  // These are the digits before the point; whole + scale is the larger of the digit count and the
  // scale, the precision a DECIMAL needs to hold the result.
  const std::size_t whole = out.digits.size() > static_cast<std::size_t>(out.scale)
                                ? out.digits.size() - static_cast<std::size_t>(out.scale)
                                : 0;
  if (out.scale > DUCKDB_DECIMAL_DIGITS || whole + static_cast<std::size_t>(out.scale) > DUCKDB_DECIMAL_DIGITS)
    return std::nullopt;
  return out;
}

sqlkit::Expr decimal_literal(const DecimalNumber& number) {
  std::string digits = number.digits;
  const auto scale = static_cast<std::size_t>(number.scale);
  // Zeros go in front until a digit stands before the point: "5" at scale 2 becomes "005", written
  // "0.05", and zero at scale 0 becomes "0".
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string text = scale == 0 ? digits : digits.substr(0, digits.size() - scale) + "." + digits.substr(digits.size() - scale);
  sqlkit::Expr literal = sqlkit::NumberLit{std::move(text)};
  if (!number.negative) return literal;
  // The literal's text has no sign, so a negative number is a unary minus over it.
  return sqlkit::UnaryOp{sqlkit::UnaryOperator::Minus, std::move(literal)};
}

}  // namespace lumaret::sql
