// Which registered policies concern one scope: the candidates of the scope's tables and sink, less those
// another mechanism already enforces, each found applicable, applicable as the constant FALSE, or not
// applicable; the applicable REMOVE policies that another one dominates pruned; every step counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/applicable_policy.hpp"
#include "rewriter/context.hpp"
#include "rewriter/dominance_pruning.hpp"
#include "rewriter/plan/statement_summary.hpp"

namespace lumaret::rewriter {

using lumaret::ApplicablePolicy;

enum class PolicyApplicability : std::uint8_t { Applicable = 0, ForcedFalse = 1, NotApplicable = 2 };

// Whether the policy applies to a scope reading `tables` and writing `sink`. With `overlap`, a policy of
// two or more sources without required sources applies when some of its sources are read.
PolicyApplicability compiled_policy_applicability(const CompiledPolicy& policy, const TableKeySet& tables,
                                                  const std::optional<TableKey>& sink, bool overlap);

struct ScopePolicies {
  // Ascending by id, dominated REMOVE policies removed.
  std::vector<ApplicablePolicy> applicable;
  // Every policy found applicable, the dominated ones included (another policy of the scope enforces them).
  PolicyIdSet found_applicable;
  ScopePlanDiagnostics diagnostics;
};

// How a SELECT of an INSERT's queries sees the policies that check the rows the INSERT writes: they apply
// only where the SELECT produces those rows, and there against every table the rows come from.
struct WrittenRowsView {
  // Whether a policy checks the written rows.
  absl::FunctionRef<bool(const CompiledPolicy&)> checks_written_rows;
  // The tables the rows come from when the SELECT produces them; null for any other SELECT.
  const TableKeySet* written_from = nullptr;
};

// The policies to enforce in one scope. Ids in `pushed_down` (enforced by push-down filters) and in
// `exists_handled` (enforced by subquery joins) are counted and skipped. With `written`, the scope is a
// SELECT of an INSERT's queries (see above). `target` is the database the scope is printed for, which decides
// whether two bounds imply each other (`prune_dominated_applicable_with_store`).
ScopePolicies resolve_scope_policies(const PolicyStore& store, const TableKeySet& tables,
                                     const std::optional<std::string>& sink, bool overlap,
                                     const PolicyIdSet& pushed_down, const PolicyIdSet& exists_handled,
                                     const ComparisonTarget& target, const WrittenRowsView* written = nullptr);

// Whether some enforcement policy concerns a scope reading `tables`, counting as well the tables `extra`
// that the scope reads through subqueries.
bool scope_has_enforcement_policies(const PolicyStore& store, const TableKeySet& tables, const TableKeySet& extra);

// The diagnostics of every SELECT scope of a statement, in pre-order, planned without rewriting it.
StatementRewriteSummary plan_statement_rewrite_summary(const PolicyStore& store, const sqlkit::Statement& statement);

}  // namespace lumaret::rewriter
