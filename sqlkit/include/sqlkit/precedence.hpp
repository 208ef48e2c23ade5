#pragma once

// The one precedence table of the parser and the printer. The parser climbs it; the printer puts an
// operand in parentheses exactly when the operand's level is below what its position needs.

#include <cstdint>

#include "sqlkit/ast.hpp"
#include "sqlkit/dialect.hpp"

namespace sqlkit {

enum class Precedence : std::uint8_t {
    Lowest = 0,
    Lambda = 5,       // x -> body
    Or = 10,
    Xor = 15,
    And = 20,
    Not = 30,         // prefix NOT
    Is = 40,          // IS [NOT] NULL/TRUE/..., IS DISTINCT FROM
    Comparison = 50,  // = <> < > <= >=
    Ordering = 55,    // < > <= >= where they bind above = (SQLite)
    Like = 60,        // LIKE, ILIKE, SIMILAR TO, GLOB, REGEXP, BETWEEN, IN
    Other = 70,       // || -> ->> @> <@ && << >> & | # ~ and the other symbolic operators
    AddSub = 80,      // + -
    MulDiv = 90,      // * / % //
    Power = 100,      // ^
    TightConcat = 105,  // || where it binds tighter than * (SQLite)
    AtTimeZone = 110,
    Collate = 115,
    Unary = 120,      // prefix - + ~
    Postfix = 130,    // :: [] .field
    Atom = 255,
};

Precedence precedence(BinaryOperator op, const Dialect& dialect);
// The levels of the keyword forms: IS [NOT] NULL/TRUE/FALSE/UNKNOWN/DISTINCT FROM (and ISNULL, NOTNULL); and
// LIKE, ILIKE, SIMILAR TO, GLOB, REGEXP, MATCH, BETWEEN and IN. SQLite reads both at the level of =.
Precedence is_level(const Dialect& dialect);
Precedence like_level(const Dialect& dialect);

// How tightly a binary operator binds on each side: `left` is its level where it follows an operand
// (the operand before it takes in the operators above that level), `right` the level of its right
// operand. They differ for DuckDB's ->>, which takes in everything before it but binds at the level
// of the symbolic operators after it: a = b ->> c is (a = b) ->> c, a ->> b || c is (a ->> b) || c.
struct Binding {
    Precedence left = Precedence::Lowest;
    Precedence right = Precedence::Lowest;
    bool operator==(const Binding&) const = default;
};
Binding binding(BinaryOperator op, const Dialect& dialect);
// The level of a prefix operator: its operand takes every operator that binds tighter.
Precedence precedence(UnaryOperator op, const Dialect& dialect);
// How an expression sits in text: an atom; a prefix form (NOT x, -x, LAMBDA x: y), whose operand runs
// on to the right; a postfix form (x IS NULL, x::t, x[i], x IN (...), x = ANY (...)), closed on the
// right; or an infix form (x + y, x LIKE y, x BETWEEN y AND z).
enum class Form : std::uint8_t { Atom, Prefix, Postfix, Infix };
Form form(const Expr& expr);

// Whether an infix form of this level cannot be an operand at its own level (PostgreSQL and DuckDB
// read a = b = c or a LIKE b LIKE c as an error).
inline bool non_associative(Precedence level, const Dialect& dialect) {
    return dialect.operator_runs &&
           (level == Precedence::Comparison || level == Precedence::Like || level == Precedence::Is);
}

// Whether an expression needs parentheses to read back as itself where it stands: after an operator of
// level `left` (whose right operand it begins; Lowest at the start of a list or bracket) and before an
// operator of level `right` (Lowest before a bracket, a comma, a keyword or the end).
bool needs_parentheses(const Expr& expr, Precedence left, Precedence right, const Dialect& dialect);

// The level of an expression's top node (Atom for literals, names, calls, parenthesised forms).
Precedence precedence(const Expr& expr, const Dialect& dialect);

}  // namespace sqlkit
