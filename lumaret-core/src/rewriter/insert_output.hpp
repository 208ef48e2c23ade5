// INSERT ... SELECT output policies: a KILL, UDF or RELATION UDF policy whose constraint holds an aggregate
// that is not distributive (count(DISTINCT x) = 1, a condition on arbitrary(x)) and names the rows written,
// checked where the rows are produced. When the INSERT's source has a WITH clause, its body is a plain
// SELECT that does not aggregate and reads an aggregating CTE that reads the policy's sources through a
// CTE that does not aggregate:
//
//   1. `plan_insert_output_policy` chooses that CTE and names one hidden column per aggregate of the
//      constraint (__lumaret_arbitrary_x, __lumaret_count_distinct_one, ...);
//   2. the traversal appends the hidden columns to the CTE's SELECT (`inject_insert_output_aggregate_columns`);
//   3. in the body, the policy's filter reads the hidden columns in place of its aggregates
//      (`build_insert_body_policy_filter`), and the policy's resolution takes it up as usual. The statement
//      stays the INSERT, its rows checked, whether the policy names the rows by its sink or by _OUTPUT_.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"
#include "rewriter/projection.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// One hidden aggregate column: the expression the aggregation CTE projects and the column's name.
struct AggregateProjection {
  sqlkit::Expr expr;
  std::string alias;

  bool operator==(const AggregateProjection&) const = default;
};

struct InsertOutputPolicyPlan {
  // The chosen CTE's name, as written in the WITH clause.
  std::string aggregation_cte;
  // The planned policies, ascending by id, each with the constraint text it was planned for: a store of a
  // branch engine numbers its policies anew, so an id names a planned policy only with that constraint.
  std::map<std::size_t, std::string> policy_ids;
  // The transitive source tables of the aggregation CTE.
  TableKeySet source_tables;
  // Each hidden aggregate expression (as the policy writes it) with the name of its hidden column.
  std::vector<std::pair<sqlkit::Expr, std::string>> aggregate_aliases;
  // The hidden columns, in the order they are appended to the aggregation CTE; their names are distinct.
  std::vector<AggregateProjection> hidden_columns;

  // Whether the plan covers the policy of this id and constraint.
  bool covers(std::size_t id, std::string_view constraint) const;
};

// The plan of an INSERT's source query, or none. `output` is the mapping of the body's rows onto the
// target's columns; the hidden columns are named by `names`. Refused: a
// body that reads the aggregation CTE more than once (a check could not tell whose groups it reads).
std::expected<std::optional<InsertOutputPolicyPlan>, RewriteError> plan_insert_output_policy(
    const PolicyStore& store, const sqlkit::Query& source, const OutputColumnMapping& output,
    const AggregateRegistry& registry, NameAllocator& names);

// The tables a CTE of `with` reads, CTEs it reads followed (a name that is no CTE with a SELECT body is a
// table).
TableKeySet cte_transitive_source_tables(const sqlkit::With& with, std::string_view name);

// Whether the CTE `name`, or a CTE it reads, is a SELECT that does not aggregate and reads one of `sources`
// directly.
bool has_upstream_source_scan_from(const sqlkit::With& with, std::string_view name,
                                   const std::vector<std::string>& sources, const AggregateRegistry& registry,
                                   absl::flat_hash_set<std::string>& visited);

// The hidden columns one policy's constraint needs: per conjunct count(DISTINCT ...) = 1 as a whole, else
// each arbitrary(...) call in it; named without regard to other policies.
std::expected<std::vector<AggregateProjection>, RewriteError> collect_aggregate_projections(
    const PolicyStore& store, std::size_t policy_id, std::string_view constraint, const AggregateRegistry& registry);

// Appends the plan's hidden columns (in the form of `dialect`) to the aggregation CTE's SELECT, each unless
// an item of its name already projects the same expression. An item of that name that projects something else is refused:
// the check would read it.
std::expected<void, RewriteError> inject_insert_output_aggregate_columns(sqlkit::Select& select,
                                                                         const InsertOutputPolicyPlan& plan,
                                                                         SqlDialect dialect,
                                                                         const AggregateRegistry& registry);

// The filter of a planned policy in the body: its names resolved like any policy's (source aliases, sink
// and `_OUTPUT_` columns, the scope's aliases), its aggregates replaced by the hidden columns, in the form of
// the statement's dialect.
std::expected<sqlkit::Expr, RewriteError> build_insert_body_policy_filter(const PolicyStore& store,
                                                                          std::size_t policy_id,
                                                                          const PolicyIr& policy, bool forced_false,
                                                                          const RewriteContext& context,
                                                                          const AliasByBase& aliases,
                                                                          const InsertOutputPolicyPlan& plan);

// Every sub-expression whose printed text the plan maps becomes its hidden column (a bare identifier);
// calls that are not mapped are not entered.
sqlkit::Expr replace_aggregate_expr_recursive(sqlkit::Expr expr, const InsertOutputPolicyPlan& plan);

}  // namespace lumaret::rewriter
