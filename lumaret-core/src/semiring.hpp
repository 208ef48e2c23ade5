// Aggregate semantics of policy constraints: which aggregate calls a constraint makes and whether every one
// of them is distributive, so that the constraint can be enforced inline, per group.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"

namespace lumaret {

struct PolicyIr;

inline constexpr std::string_view NON_DISTRIBUTIVE_REASON = "aggregate is not distributive in the supported semiring";
inline constexpr std::string_view UNPARSEABLE_PREFIX = "unparseable::";

// One aggregate call found in an expression.
struct AggregateAnalysis {
  std::string function_name;  // the unquoted name parts joined with "."
  std::string expression;     // the whole call printed as SQL
  std::optional<std::string> reason;  // NON_DISTRIBUTIVE_REASON when not distributive
  bool distributive = false;

  bool operator==(const AggregateAnalysis&) const = default;
};

// The aggregate summary of one constraint or of a set of constraints.
struct SemiringAnalysis {
  std::vector<std::string> non_distributive;
  std::size_t aggregate_count = 0;
  bool is_semiring = true;

  // The summary of the aggregate calls of one constraint.
  static SemiringAnalysis from_aggregates(std::span<const AggregateAnalysis> aggregates);

  // Adds another summary: its count, its texts after these, and its flag.
  void merge(const SemiringAnalysis& other);
  // Records a constraint that does not parse: "unparseable::" and its text, and not a semiring.
  void add_unparseable(std::string_view constraint);

  bool operator==(const SemiringAnalysis&) const = default;
};

// Appends one entry per aggregate call of `expr` (a registered name, not a window call), in pre-order, left
// to right; an aggregate's own arguments are searched too (outer call first). The walk is the one of
// `AggregateRegistry::expr_contains_aggregate`: every expression form, short of subqueries.
void collect_aggregates(const sqlkit::Expr& expr, const AggregateRegistry& registry,
                        std::vector<AggregateAnalysis>& out);

// The aggregate calls of `expr` under the DuckDB built-in aggregates, whatever the engine's dialect.
std::vector<AggregateAnalysis> analyze_constraint_expr(const sqlkit::Expr& expr);

// The aggregate calls of a constraint text, or the display text of the error when it does not parse.
std::expected<std::vector<AggregateAnalysis>, std::string> analyze_constraint_with_registry(
    std::string_view constraint, const AggregateRegistry& registry);

// The summary of one parsed constraint.
SemiringAnalysis semiring_analysis_from_expr_with_registry(const sqlkit::Expr& expr,
                                                           const AggregateRegistry& registry);

// The summary of the constraints of a list of policies, in order; a constraint that does not parse is
// recorded as "unparseable::" and its text.
SemiringAnalysis analyze_policies_with_registry(std::span<const PolicyIr> policies,
                                                const AggregateRegistry& registry);

}  // namespace lumaret
