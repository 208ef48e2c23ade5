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
// The level of a prefix operator: its operand takes every operator that binds tighter.
Precedence precedence(UnaryOperator op, const Dialect& dialect);
// The level of an expression's top node (Atom for literals, names, calls, parenthesised forms).
Precedence precedence(const Expr& expr, const Dialect& dialect);

}  // namespace sqlkit
