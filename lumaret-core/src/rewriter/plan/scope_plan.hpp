// The plan of one SELECT block: single-source REMOVE policies pushed down onto the tables they concern
// (as a filtered derived table, into a join's ON condition, or into WHERE), multi-source REMOVE policies
// pushed in their row-level form into the ON condition of an inner-join chain, and one resolution action for
// every other applicable policy.
//
// A policy counts as enforced by push-down only when every occurrence of its table in the block got a
// filter of its own; otherwise it is also enforced at the scope level.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "query_analysis.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/plan/statement_summary.hpp"

namespace lumaret::rewriter {

// A relation replaced by (SELECT * FROM t WHERE filter) AS alias.
struct TableFactorFilterAction {
  FactorPath target;
  sqlkit::Expr filter;
};

// A filter ANDed into the ON condition of join `join_index` of FROM item `from_index`.
struct JoinOnFilterAction {
  sqlkit::Expr filter;
  std::size_t from_index = 0;
  std::size_t join_index = 0;
};

// The row-level filter of a multi-source policy, ANDed into the ON condition of the last join of FROM item
// `from_index`.
struct ScanFilterAction {
  sqlkit::Expr filter;
  std::size_t from_index = 0;
  std::size_t policy_id = 0;
};

struct SelectRewritePlan {
  ScopePlanDiagnostics diagnostics;
  std::vector<TableFactorFilterAction> table_factor_filters;
  std::vector<JoinOnFilterAction> join_on_filters;
  std::vector<sqlkit::Expr> where_filters;
  std::vector<ScanFilterAction> scan_filters;
  std::vector<PolicyResolutionAction> actions;
  // Policies that the push-down filters enforce on their own.
  PolicyIdSet pushed_policy_ids;
  // Per policy, the occurrences of its table that got a push-down filter.
  PushedOccurrences pushed_occurrences;
};

// Plans the block. `exists_handled` holds the policies that the block's subquery joins already enforce.
// When a KILL or UDF policy will wrap the block, its wildcards are expanded from the catalog here.
std::expected<SelectRewritePlan, RewriteError> plan_select_rewrite(const PolicyStore& store,
                                                                   const TableCatalog& catalog,
                                                                   RewriteStatsCell* stats, sqlkit::Select& select,
                                                                   const SelectAnalysis& analysis,
                                                                   const RewriteContext& context,
                                                                   const PolicyIdSet& exists_handled);

// Applies the plan: table-factor filters, ON filters, scan filters, WHERE filters, then the resolution
// actions (their filters into HAVING when `aggregate_scope` is set).
std::expected<void, RewriteError> apply_select_rewrite_plan(sqlkit::Select& select, SelectRewritePlan plan,
                                                            bool aggregate_scope, const RewriteContext& context);

}  // namespace lumaret::rewriter
