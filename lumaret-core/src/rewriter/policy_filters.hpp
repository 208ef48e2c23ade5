// The SQL predicate that enforces one policy's constraint in one SELECT scope: policy aliases, sink and
// output references and table names rewritten into the scope's names, and the row-level form taken where
// the scope does not aggregate.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/occurrences.hpp"

namespace lumaret::rewriter {

// Where one policy's constraint expression comes from while rewriting. Built by each caller for one
// policy and only borrowed.
struct ConstraintExprCtx {
  const PolicyStore& store;
  std::size_t policy_id = 0;
  // Present when the rewrite collects statistics: every constraint parse is counted in it.
  RewriteStatsCell* stats = nullptr;
  // The part of the constraint to check, when not the whole of it (the row part of a constraint whose
  // group part a SELECT above checks); borrowed.
  const sqlkit::Expr* part = nullptr;

  // The policy's constraint expression; `constraint` is parsed (and the parse counted) when the store
  // holds no compiled form of it.
  std::expected<sqlkit::Expr, RewriteError> expr(std::string_view constraint) const;

  struct BaseExpr {
    sqlkit::Expr expr;
    // The expression is the policy's stored row-level form.
    bool scan_form = false;
  };
  // The stored row-level form when the policy has one, else `expr`. Not for SQLite, whose row-level form
  // differs (`row_level_form`).
  std::expected<BaseExpr, RewriteError> scan_policy_base_expr(std::string_view constraint, SqlDialect dialect) const;
};

// The policy's names in the statement's: source aliases become table names, then `_OUTPUT_` columns (and,
// for a policy whose sink the statement writes, the sink alias's and sink table's columns) the projected
// expressions they stand for.
std::expected<sqlkit::Expr, RewriteError> resolve_policy_names(sqlkit::Expr expr, const PolicyIr& policy,
                                                               const RewriteContext& context);

// Whether `resolve_policy_names` puts the statement's own values (its outputs, the values it writes into a
// policy's sink) into `expr`, a policy's constraint.
bool reads_statement_values(const sqlkit::Expr& expr, const PolicyIr& policy, const RewriteContext& context);

// The statement's outputs in the policy form `resolve_policy_names` puts them in: lowered for the statement's
// dialect they keep the statement's meaning (`lower_policy_expr`'s statement expressions).
std::vector<sqlkit::Expr> statement_outputs(const RewriteContext& context);

// The filter of one policy in a scope whose named tables are `occurrences`. Every combination of one
// occurrence per source gets its own filter, and the filters are ANDed in FROM order: a table read twice is
// constrained under both of its names. A forced-false policy gives FALSE without reading its constraint. In
// an aggregating scope the filter keeps its aggregates.
std::expected<sqlkit::Expr, RewriteError> build_tvr_filter_expr(const PolicyIr& policy, bool forced_false,
                                                                const RewriteContext& context,
                                                                std::span<const TableOccurrence> occurrences,
                                                                bool aggregate_scope, const ConstraintExprCtx& source);

// The filter of one policy with its sources read under the names of `aliases` (base table to alias; a
// source that the map lacks keeps the qualifier the constraint gives it).
std::expected<sqlkit::Expr, RewriteError> build_single_alias_tvr_filter_expr(const PolicyIr& policy,
                                                                             const RewriteContext& context,
                                                                             const AliasByBase& aliases,
                                                                             bool aggregate_scope,
                                                                             const ConstraintExprCtx& source);

// The row-level filter of a pushed-down REMOVE policy on one joined table, named `base_name` in the query
// and read under `alias` when it has one.
std::expected<sqlkit::Expr, RewriteError> join_pushdown_expr(const PolicyIr& policy, const ConstraintExprCtx& source,
                                                             std::string_view base_name,
                                                             const std::optional<std::string>& alias,
                                                             const RewriteContext& context);

// The row-level form of a multi-source policy's constraint `expr`, its sources read under the names of
// `aliases`; none when the row-level form still aggregates.
std::expected<std::optional<sqlkit::Expr>, RewriteError> multi_source_scan_expr(sqlkit::Expr expr,
                                                                                const PolicyIr& policy,
                                                                                const AliasByBase& aliases,
                                                                                const RewriteContext& context);

}  // namespace lumaret::rewriter
