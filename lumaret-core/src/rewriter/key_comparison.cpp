#include "rewriter/key_comparison.hpp"

#include <algorithm>
#include <iterator>

#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The type text with its letters upper-cased, one blank between words and none next to a parenthesis or
// a comma: "decimal (15, 2)" is "DECIMAL(15,2)".
std::string normalized_type(std::string_view type) {
  std::string out;
  for (char c : ascii_upper(type)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank) {
      if (!out.empty() && out.back() != ' ' && out.back() != '(' && out.back() != ',') out.push_back(' ');
      continue;
    }
    if ((c == '(' || c == ')' || c == ',') && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// Within one class `=` tells two values apart exactly when grouping does: every signed integer type is one
// class and every unsigned one another (a signed against an unsigned 128-bit integer is compared as
// doubles); a decimal, date, timestamp, boolean or uuid type is a class of its own spelling. None for
// every other type: floating point (0 and -0), text (the type text does not tell its collation),
// intervals, and every type this does not know.
std::optional<std::string> exact_comparison_class(std::string_view type) {
  static constexpr std::string_view SIGNED[] = {"TINYINT", "INT1",    "SMALLINT", "INT2",        "SHORT",
                                                "INTEGER", "INT",     "INT4",     "SIGNED",      "BIGINT",
                                                "INT8",    "LONG",    "HUGEINT",  "INT128",      "SMALLSERIAL",
                                                "SERIAL",  "SERIAL2", "SERIAL4",  "BIGSERIAL",   "SERIAL8"};
  static constexpr std::string_view UNSIGNED[] = {"UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
  static constexpr std::string_view OWN[] = {"DATE",        "BOOLEAN",     "BOOL",
                                             "UUID",        "TIMESTAMP",   "TIMESTAMP WITHOUT TIME ZONE",
                                             "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"};
  const std::string text = normalized_type(type);
  if (std::ranges::find(SIGNED, text) != std::end(SIGNED)) return std::string("signed integer");
  if (std::ranges::find(UNSIGNED, text) != std::end(UNSIGNED)) return std::string("unsigned integer");
  if (std::ranges::find(OWN, text) != std::end(OWN)) return text;
  // DECIMAL, NUMERIC, and either with its precision and scale.
  const std::string_view name = std::string_view(text).substr(0, text.find('('));
  if (name != "DECIMAL" && name != "NUMERIC") return std::nullopt;
  if (name.size() == text.size()) return text;
  const std::string_view arguments = std::string_view(text).substr(name.size() + 1);
  const bool digits = arguments.size() >= 2 && arguments.back() == ')' &&
                      std::ranges::all_of(arguments.substr(0, arguments.size() - 1),
                                          [](char c) { return (c >= '0' && c <= '9') || c == ','; });
  return digits ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace lumaret::rewriter
