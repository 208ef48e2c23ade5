// Aggregate REMOVE policies carried out of a derived table. When an aggregating SELECT reads a derived table
// that holds every source of such a policy, the policy's aggregate is applied in the outer SELECT's HAVING to
// a column of the derived table that carries the aggregate's argument:
//
//   SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d                  policy sum(t.amount) > 100
//   SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d HAVING sum(d.amt) > 100
//
// When no item of the derived table carries the argument, a hidden item "__lumaret_filter_policy_..." is
// appended to its SELECT. The derived table's own scope then leaves the policy to the outer HAVING; every
// other scope of the statement enforces it as usual.
//
// Only a derived table whose SELECT neither groups, aggregates nor removes duplicates is propagated from:
// its rows are the policy's rows. A grouping one that would need the policy carried out is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"

namespace lumaret::rewriter {

// Where a derived table sits in a SELECT's FROM clause: the FROM item, and 0 for its relation or k + 1 for
// the relation of its join k.
struct DerivedTableSlot {
  std::size_t from_index = 0;
  std::size_t position = 0;

  bool operator==(const DerivedTableSlot&) const = default;
};

// One propagated policy.
struct DerivedPolicyPropagation {
  // ANDed into the outer SELECT's HAVING: aggregate(alias.column) op right.
  sqlkit::Expr having_predicate;
  std::size_t policy_id = 0;
  // The derived table whose column the predicate reads; its own scope leaves the policy to the predicate.
  DerivedTableSlot derived;
  // Appended to that derived table's SELECT; none when one of its items carries the argument already.
  std::optional<sqlkit::SelectItem> hidden_item;
  // Put in front of the SELECT's items instead: a wildcard of it, or another item of several columns, could
  // bring a column of the hidden item's name, and the database reads the first of two.
  bool hidden_first = false;
};

// The propagations of one aggregating SELECT, in discovery order, and their policy ids (each at most once).
struct DerivedPolicyPrep {
  std::vector<DerivedPolicyPropagation> propagations;
  PolicyIdSet policy_ids;
};

// The value an outer aggregate reads from a derived table.
struct HiddenProjection {
  // The aggregate's argument, in the names of the derived table's SELECT.
  sqlkit::Expr argument;
  // The column the outer SELECT reads it by (as written, quotes kept).
  sqlkit::Ident column;
  // An existing item carries it; otherwise `argument AS column` is appended.
  bool reused = false;
  // The SELECT has a wildcard or another item of several columns (`is_multi_column_item`).
  bool first = false;
};

// The propagations of `select`: none when it does not aggregate or reads no derived table that holds all
// sources of an active single-table-set REMOVE policy with a distributive aggregate constraint. Constraint
// errors, and a constraint whose propagation cannot be built, are returned; so is a grouping derived table
// that such a policy would have to be carried out of.
std::expected<std::optional<DerivedPolicyPrep>, RewriteError> plan_derived_policy_propagations(
    const PolicyStore& store, const sqlkit::Select& select, const AggregateRegistry& registry,
    const RewriteContext& context);

// Adds to `prep` the propagations out of the derived table `factor` at `slot` (nothing for any other
// factor). `outer_tables`: the tables the outer SELECT names directly; `outer_wildcard`: its projection has a
// wildcard, which would also return an appended hidden item.
std::expected<void, RewriteError> collect_derived_propagations_from_factor(
    const PolicyStore& store, const AggregateRegistry& registry, const sqlkit::TableFactor& factor,
    DerivedTableSlot slot, const TableKeySet& outer_tables, bool outer_wildcard, const RewriteContext& context,
    DerivedPolicyPrep& prep);

// Whether the constraint's aggregate could be applied again over groups of a grouping derived table: every
// aggregate is distributive and the compared left side is a DuckDB built-in distributive aggregate.
bool inner_derived_reaggregation_allowed(const sqlkit::Expr& constraint, const AggregateRegistry& registry);

// The value that carries the argument of `constraint`'s compared aggregate out of `derived`, whose alias is
// `alias`. `constraint` is written in the names of `derived`. Fails when the constraint is not a comparison
// ("derived policy propagation requires a comparison constraint"), its left side no aggregate call
// ("derived policy propagation requires an aggregate constraint") or the call has no argument expression
// ("policy aggregate is missing an argument"); none when the column it would be read by cannot be told
// (a wildcard, or another item of several columns, under a column alias list). The argument is lowered into
// `dialect`, and an existing item is reused only when it is that lowered argument.
std::expected<std::optional<HiddenProjection>, RewriteError> build_hidden_projection(
    const AggregateRegistry& registry, std::size_t policy_id, const sqlkit::Expr& constraint,
    const sqlkit::Select& derived, const sqlkit::TableAlias& alias, SqlDialect dialect);

// aggregate(alias.column) op right, the aggregate call being `constraint`'s compared call (DISTINCT kept)
// over the one column, the comparison that of the policy's constraint.
std::expected<sqlkit::Expr, RewriteError> build_parent_having_predicate(const PolicyStore& store, std::size_t policy_id,
                                                                        std::string_view constraint_text,
                                                                        const sqlkit::Ident& alias,
                                                                        const sqlkit::Ident& column,
                                                                        const sqlkit::Expr& constraint);

// Appends the hidden items of `prep` to the derived tables of `select`. Returns, per derived SELECT (by
// address), the policies its own scope leaves to the outer HAVING.
std::expected<absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet>, RewriteError> apply_derived_hidden_projections(
    sqlkit::Select& select, const DerivedPolicyPrep& prep);

// The part of `apply_derived_hidden_projections` for one propagation whose derived table is `factor`.
std::expected<const sqlkit::Select*, RewriteError> inject_hidden_projections_in_factor(
    sqlkit::TableFactor& factor, const DerivedPolicyPropagation& propagation);

// The predicates for the outer SELECT's HAVING, in order.
std::vector<sqlkit::Expr> derived_parent_having(const DerivedPolicyPrep& prep);

// "__lumaret_filter_policy_{id}_{argument}", the printed argument reduced to ASCII letters, digits and "_"
// ("." and the characters " ()*+-/" becoming "_").
std::string hidden_policy_column_name(std::size_t policy_id, std::string_view printed_argument);

}  // namespace lumaret::rewriter
