// The partial-push strategy: the policies whose aggregates are checked per group are evaluated beside the
// user's query instead of inside it.
//
//   WITH base_query AS (SELECT the query's columns, the checks AS policy_eval FROM ... GROUP BY ...
//                       [HAVING the query's own HAVING], every other policy enforced in it)
//   SELECT the query's columns FROM base_query WHERE base_query.policy_eval [ORDER BY the query's order]
//
// The checks are computed in the query's own SELECT once the rest of the rewrite has been applied to it, so
// that each aggregates exactly the rows of its group (after the query's joins and WHERE and the other
// policies' row filters), never values merged from parts, in the same pass over the rows as the query's own
// aggregates. It is the strategy for policies whose aggregates are not distributive (median, quantiles,
// mode, declared aggregates) and for requests that ask for it. A SELECT that does not aggregate returns each
// row as a group of one: its rows are checked where it reads them. A limited query goes to the LIMIT wrapper
// (CTE "__lumaret_partial"): its REMOVE policies before the limit picks, its other resolutions on the rows
// picked. A SELECT with window functions (or a QUALIFY, or an ORDER BY that calls one) or DISTINCT ON is not
// split: its own scope checks its groups in HAVING, before the windows read them or DISTINCT ON picks one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sqlkit/ast.hpp>

#include "query_analysis.hpp"
#include "rewrite_strategy.hpp"

namespace lumaret {

inline constexpr std::string_view PARTIAL_CTE_NAME = "__lumaret_partial";

class PartialPushEngine final : public RewriteEngine {
 public:
  RewriteStrategy kind() const override { return RewriteStrategy::PartialPush; }
  std::uint32_t priority() const override { return 10; }
  // A statement of a known kind when partial push is asked for or an aggregate is not distributive.
  bool matches(const LumaretRewriter& engine, const RewriteRequest& request) const override;
  // Declines all but a query whose body is a plain SELECT on which an enforcement policy applies; the
  // pipeline refuses what it declines while candidate policies are left. Refused: any request while a UI
  // policy is active.
  std::expected<std::optional<std::string>, RewriteError> rewrite(const LumaretRewriter& engine,
                                                                  const RewriteRequest& request) const override;
};

// The refusal of a partial push while a UI policy is active, naming that policy.
RewriteError ui_with_partial_push_error(const LumaretRewriter& engine);

// Whether an enforcement policy concerns the SELECT: one on the tables it names directly or on those of the
// EXISTS and IN subqueries among the conjuncts of its WHERE.
bool has_applicable_enforcement_policies(const LumaretRewriter& engine, const sqlkit::Select& select);

// A query whose SELECT does not aggregate and that does not limit its rows: every row is its own group, so
// each policy is checked on the rows where the SELECT reads them. The rewritten text.
std::expected<std::string, RewriteError> partial_push_scan(const LumaretRewriter& engine,
                                                           const RewriteRequest& request);

// A query whose SELECT aggregates and that does not limit its rows: the split above. The rewritten text.
std::expected<std::string, RewriteError> partial_push_aggregation(const LumaretRewriter& engine,
                                                                  const RewriteRequest& request);

}  // namespace lumaret
