// Checking a policy against the catalog before it is registered, and the stand-alone check that a
// constraint's column references are qualified.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"

namespace lumaret {

using TableKeySet = absl::flat_hash_set<TableKey>;
using TextSet = absl::flat_hash_set<std::string>;

// Checks, in this order, that the constraint names no bare column, that every source, the sink and every
// dimension table exist, that every dimension subquery names its output columns, that a policy without a
// sink uses source columns outside aggregates only where that is safe, and that every qualified column of
// the constraint exists in the table it names. The first failure is returned as a `Catalog` error whose
// phase is "catalog_validation". Reads `sources`, `dimension_tables`, `dimension_aliases`,
// `dimension_queries`, `sink`, `sink_alias` and `source_aliases` of the policy.
std::expected<void, RewriteError> validate_tvr_policy_parsed(const TableCatalog& catalog,
                                                             const AggregateRegistry& registry,
                                                             const PolicyIr& policy,
                                                             const ParsedPolicyConstraint& constraint);

// Compiles the constraint with the DuckDB built-in aggregates and requires every column reference to be
// qualified: the compiler's error, or the `UnqualifiedColumn` error with phase "constraint_syntax".
std::expected<void, RewriteError> validate_constraint_expression(std::string_view sql);

// The bare (single-part) column names of an expression, in written order with repetitions. Every child
// expression is searched, up to but not into subqueries; the parameters of a lambda are not columns in its
// body.
std::vector<std::string> unqualified_column_names(const sqlkit::Expr& expr);

// "qualifier.column" as written, ASCII lower-cased: how the aggregation check names a source column.
std::string source_column_text(const QualifiedColumn& column);

// Finds the source columns that a constraint uses outside any aggregate. A call of a function outside
// `PASS_THROUGH_FUNCTIONS` hides the columns of its arguments; a pass-through call shows them again.
struct UnaggregatedSourceColumnCollector {
  std::vector<std::string> columns;  // source-column texts in the order first met
  const AggregateRegistry& registry;
  const TableKeySet& source_tables;  // the source keys and the source aliases
  TextSet seen;

  void visit_expr_with_context(const sqlkit::Expr& expr, bool in_aggregate, bool in_opaque_call);
};

// The scalar functions through which a column stays visible to the aggregation check.
inline constexpr std::string_view PASS_THROUGH_FUNCTIONS[] = {
    "abs",     "ceil",      "ceiling",      "char_length", "coalesce",       "concat", "date_trunc",
    "day",     "extract",   "floor",        "greatest",    "ifnull",         "isnull", "least",
    "len",     "length",    "lower",        "ltrim",       "md5",            "month",  "nullif",
    "nvl",     "octet_length", "regexp_replace", "replace", "round",         "rtrim",  "sha256",
    "sqrt",    "strpos",    "substr",       "substring",   "to_char",        "to_date", "to_timestamp",
    "trim",    "try_cast",  "upper",        "year",        "cast",
};

std::vector<std::string> unaggregated_source_columns_expr(const ParsedPolicyConstraint& constraint,
                                                          const AggregateRegistry& registry,
                                                          const TableKeySet& source_names);

// Source columns compared by = or <> with a column of the sink side ("_output_", the sink, its alias).
TextSet source_columns_in_sink_equality_expr(const ParsedPolicyConstraint& constraint,
                                             const TableKeySet& source_names,
                                             const TableKeySet& sink_side_names);
void collect_source_sink_equality_pairs(const sqlkit::Expr& expr, const TableKeySet& source_names,
                                        const TableKeySet& sink_side_names, TextSet& out);

// Source columns compared (> < >= <= = <>) with an operand that is not a column reference.
TextSet implicit_uniqueness_source_columns_expr(const ParsedPolicyConstraint& constraint,
                                                const TableKeySet& source_names);
void collect_implicit_uniqueness_source_columns(const sqlkit::Expr& expr, const TableKeySet& source_names,
                                                TextSet& out);

// "qualifier.column" as written when the expression is a qualified column of one of `tables`.
std::optional<std::string> qualified_sink_column(const sqlkit::Expr& expr, const TableKeySet& tables);

}  // namespace lumaret
