// Aggregate policies checked in the SELECT that aggregates the rows, when those rows reach it through a
// derived table or a CTE. The SELECT that groups (the consumer) checks each of its groups; the SELECT that
// reads the policy's table (the origin) hands the values the check needs up through hidden columns:
//
//   SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d                  policy sum(t.amount) > 100
//   SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d HAVING sum(d.amt) > 100
//
// A hidden column carries one aggregate of the constraint, in one of two ways:
//   - rows: an origin that does not group carries the aggregate's argument per row (1 for count(*)); the
//     consumer applies the aggregate itself to the column. The origin's own scope then checks only the
//     constraint's row part: its rows are checked as the consumer's groups.
//   - groups: an origin that groups carries the aggregate's value per group; the consumer merges the values
//     (sum and count by summing, min, max, bool_and, bool_or by themselves). A DISTINCT aggregate cannot be
//     merged: such a policy is refused there.
// Between origin and consumer, a SELECT that does not group passes the columns on; one that groups carries
// its groups' values further. The policy is checked once, by the SELECT that groups the rows last, over all
// the rows of each of its groups: a SELECT that groups below it checks only the constraint's row part, as a
// check of its groups would leave the group above judged on the rows that passed. (Under a consumer that
// does not group, only windows, the first SELECT that groups checks its groups.) The operands of a UNION ALL
// carry the columns at the same positions. A CTE read by a SELECT that needs its rows is read there as a
// derived table holding the CTE's query, so that its other readers keep it as it is.
//
// A UNION, INTERSECT or EXCEPT without ALL is read as the SELECT DISTINCT of its rows; a row of the policy's
// table that several of its operands return is counted once (`distinct_set_operation_as_select`).
//
// Refused where the rows cannot be followed: a DISTINCT, limited or windowed SELECT on the way, operands that
// may return one row of the table twice where the rows cannot be told apart, a policy table read twice or
// along two ways, an outer `*` that would return a hidden column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/actions.hpp"

namespace lumaret::rewriter {

// The checks of one SELECT that aggregates rows its derived tables (or CTEs) carry, and what the SELECTs
// below it leave to it or were planned with.
struct DerivedPolicyPrep {
  // The SELECT's checks of its groups, in discovery order.
  std::vector<CarriedCheck> checks;
  // The policies these checks enforce.
  PolicyIdSet policy_ids;
  // SELECTs below (by address) that leave the group part of these policies to a SELECT above them.
  absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet> left_to_outer;
  // SELECTs below that group and aggregate carried rows themselves: their own checks.
  absl::flat_hash_map<const sqlkit::Select*, std::vector<CarriedCheck>> planned_checks;
  // Derived tables below whose rows carry nothing up (`RewriteContext::uncarried_derived_tables`).
  absl::flat_hash_set<const sqlkit::Query*> uncarried;
};

// The resolution actions of carried checks (each with its policy's resolution), for the SELECT's own plan.
std::vector<PolicyResolutionAction> carried_check_actions(const PolicyStore& store, std::vector<CarriedCheck> checks);

// The propagations into `select`, when it aggregates: every CTE it reads whose rows carry a policy is read
// as a derived table instead, and the hidden columns are appended below at once. None when no derived
// table or CTE carries the rows of an active REMOVE, KILL or UDF policy without sink or required sources
// whose constraint aggregates. Constraint errors and refusals are returned; the select may then be partly
// changed.
std::expected<std::optional<DerivedPolicyPrep>, RewriteError> plan_derived_policy_propagations(
    const PolicyStore& store, sqlkit::Select& select, const AggregateRegistry& registry,
    const RewriteContext& context);

// The CTEs of one WITH clause as written, before the rewrite changes them, for the SELECTs that read them
// as derived tables.
struct CteScope {
  struct Entry {
    // The CTE's name as a table key (`statement_table_key`).
    std::string key;
    sqlkit::Cte cte;
  };
  // The WITH's CTEs in order, shared by the scopes made of one WITH.
  std::shared_ptr<const std::vector<Entry>> entries = std::make_shared<const std::vector<Entry>>();
  // Per key, the position of its first CTE among `entries` (shared like them).
  std::shared_ptr<const absl::flat_hash_map<std::string, std::size_t>> first_of =
      std::make_shared<const absl::flat_hash_map<std::string, std::size_t>>();
  // How many of them, from the first, a name read here can mean: a CTE's own query sees those before it.
  std::size_t visible = std::numeric_limits<std::size_t>::max();
  bool recursive = false;

  std::span<const Entry> ctes() const { return {entries->data(), std::min(visible, entries->size())}; }
  // The first CTE of `key` that a name read here can mean, found without a walk over the CTEs.
  const Entry* find(const std::string& key) const {
    auto at = first_of->find(key);
    return at == first_of->end() || at->second >= std::min(visible, entries->size()) ? nullptr
                                                                                        : &(*entries)[at->second];
  }
};

// The CTEs of `with`, when some policy could need them read as derived tables.
std::shared_ptr<const CteScope> cte_scope_of(const sqlkit::With& with);

// "__lumaret_filter_policy_{id}_{argument}", the printed argument reduced to ASCII letters, digits and "_"
// ("." and the characters " ()*+-/" becoming "_").
std::string hidden_policy_column_name(std::size_t policy_id, std::string_view printed_argument);

}  // namespace lumaret::rewriter
