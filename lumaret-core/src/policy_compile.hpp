// Compilation of a policy constraint: the UNIQUE / NOT UNIQUE additions expanded, the text parsed as exactly
// one SQL expression, averages decomposed, and its columns, aggregate semantics and threshold derived.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "rewriter/constraint_preprocess.hpp"
#include "semiring.hpp"
#include "threshold.hpp"

namespace lumaret {

// The compiler's first step, kept with the rewriter's other readers of stored constraint texts.
using rewriter::preprocess_policy_constraint;

struct ParsedPolicyConstraint {
  sqlkit::Expr expr;  // the parsed constraint, averages decomposed into sum over count
  std::string sql;    // the preprocessed text that was parsed
  std::vector<QualifiedColumn> qualified_columns;  // compound column references, in walk order, repeated
  std::vector<std::string> unqualified_columns;    // bare column names, in walk order, repeated
  SemiringAnalysis semiring;
  std::optional<ThresholdPredicate> threshold;
};

// Preprocesses, parses and analyses a constraint. A text that is not exactly one expression (nothing before
// or after it: no second item, alias, FROM, WHERE, ...) fails with "Invalid constraint SQL expression '{}'"
// holding the preprocessed text (followed by the parser's reason and position where it did not parse), and
// so does one that certainly computes no truth value (`t.a + 1`, `sum(t.a)`).
std::expected<ParsedPolicyConstraint, RewriteError> parse_policy_constraint_with_registry(
    std::string_view constraint, const AggregateRegistry& registry);

// The one expression that `sql` consists of, parsed as "SELECT " + sql with the DuckDB dialect, or the
// "Invalid constraint SQL expression '{}'" error.
std::expected<sqlkit::Expr, RewriteError> parse_constraint_expr(std::string_view sql);

// Collects bare column names: through IS [NOT] NULL, unary and binary operations, parentheses and call
// arguments (not FILTER, OVER or WITHIN GROUP); nothing inside other kinds of expression.
struct UnqualifiedColumnCollector {
  std::vector<std::string> columns;

  void visit(const sqlkit::Expr& expr);
};

// count(DISTINCT ...) (unqualified, any ASCII case) compared by > < >= <= = <> with the literal 1, any
// enclosing parentheses allowed: the compiled form of UNIQUE and NOT UNIQUE.
bool is_count_distinct_cardinality_one_check(const sqlkit::Expr& expr);

// Nothing when `sql` reads as an SQL expression the way policy expressions are read (the first item of
// "SELECT " + sql), otherwise the display text of the error. The policy text compiler's syntax check.
std::optional<std::string> sql_expression_parse_error(std::string_view sql);

}  // namespace lumaret
