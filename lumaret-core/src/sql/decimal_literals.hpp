// Number literals as the databases read them. DuckDB reads a number written with a decimal point and at
// most 38 digits as an exact DECIMAL, and an integer of HUGEINT's range exactly; past that, and with an
// exponent, it reads a DOUBLE. PostgreSQL reads every such number exactly; SQLite, ClickHouse and DataFusion
// read a number with a decimal point (and an integer past 64 bits) as the nearest double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// A number written with digits and at most one decimal point, no sign, no exponent: `digits` without the
// point (leading zeros dropped, empty for zero) and the number of them after the point.
struct DecimalNumber {
  bool negative = false;
  std::string digits;
  int scale = 0;
  bool operator==(const DecimalNumber&) const = default;
};

// The number of a literal's text, when it has that form.
std::optional<DecimalNumber> read_decimal(std::string_view text);

// How DuckDB reads a number literal's text.
enum class LiteralReading : std::uint8_t { ExactInteger, ExactDecimal, Double };
LiteralReading duckdb_reading(std::string_view text);

// Whether the number written `text` (the decimal grammar, sign allowed) is a double exactly.
bool exactly_a_double(std::string_view text);

// Whether a double stands for the number written `text` in a way that no other number of at most 15
// significant digits can tell apart from it: it is a double exactly, or has at most 15 significant digits.
bool double_keeps_its_order(std::string_view text);

// DuckDB's exact sum, difference or product of two decimals (`op` one of + - *), or none where DuckDB's
// DECIMAL cannot hold it (past 38 digits, or a product's scale past 38), where it stops the query.
std::optional<DecimalNumber> decimal_arithmetic(const DecimalNumber& a, sqlkit::BinaryOperator op,
                                                const DecimalNumber& b);

// The literal of a number: a NumberLit, under a unary minus when negative.
sqlkit::Expr decimal_literal(const DecimalNumber& number);

}  // namespace lumaret::sql
