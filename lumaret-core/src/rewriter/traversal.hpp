// The walk of one statement's queries that gives every SELECT block its policies: CTEs, nested queries,
// set operations, derived tables and subqueries in every expression position, each changed in place. The
// first error ends the walk.
#pragma once

#include <expected>
#include <memory>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"

namespace lumaret {
class LumaretRewriter;
}

namespace lumaret::rewriter {

// SELECT * FROM t, the SELECT that TABLE t stands for.
sqlkit::Select select_star_from(const sqlkit::TableQuery& table);

// A query: its CTEs, then the LIMIT wrapper, which replaces the whole query when it applies, or else the
// query's body and the subqueries of its own clauses (ORDER BY, LIMIT, ...).
std::expected<void, RewriteError> rewrite_query_with_context(const LumaretRewriter& engine, sqlkit::Query& query,
                                                             RewriteContext& context);

// A query whose WITH clause is in reach already (as `with_scope`, the last of the context's CTE scopes, when
// aggregate policies need it): its CTEs, then as `rewrite_query_with_context`.
std::expected<void, RewriteError> rewrite_query_within_scope(const LumaretRewriter& engine, sqlkit::Query& query,
                                                             RewriteContext& context,
                                                             const std::shared_ptr<const CteScope>& with_scope);

// A query's body and the subqueries of its own clauses, its CTEs left as they are.
std::expected<void, RewriteError> rewrite_query_body(const LumaretRewriter& engine, sqlkit::Query& query,
                                                     RewriteContext& context);

// A query body: a SELECT, a parenthesised query, both operands of a set operation, the rows of VALUES,
// and TABLE t, which is rewritten as SELECT * FROM t.
std::expected<void, RewriteError> rewrite_set_expr(const LumaretRewriter& engine, sqlkit::SetExpr& body,
                                                   RewriteContext& context);

// The core rewrite of one SELECT block: its subqueries and derived tables first, then its own scope.
std::expected<void, RewriteError> rewrite_select(const LumaretRewriter& engine, sqlkit::Select& select,
                                                 RewriteContext& context);

// The EXISTS, IN and scalar subqueries of the SELECT that no join took, checked per key in it
// (`check_subqueries_per_key`); their scopes, and those of the checks, leave the checked policies to them.
// A write's WHERE is checked as the WHERE of a SELECT over the tables it names.
std::expected<void, RewriteError> check_subqueries_in_place(const LumaretRewriter& engine, sqlkit::Select& select,
                                                            RewriteContext& context);

// Every subquery inside the expression, whatever expression form holds it.
std::expected<void, RewriteError> rewrite_expr_subqueries(const LumaretRewriter& engine, sqlkit::Expr& expr,
                                                          RewriteContext& context);

// The query of a derived table, unless the engine made that derived table itself.
std::expected<void, RewriteError> rewrite_derived_table_factor(const LumaretRewriter& engine,
                                                               sqlkit::TableFactor& factor, RewriteContext& context);

// Fills `context`'s output mapping from the SELECT's projection when it has none and needs one: the
// statement writes a table, or a candidate policy of `tables` (the SELECT's direct tables) names `_OUTPUT_`.
// In an INSERT it is the target's columns as the SELECT fills them where it produces the written rows, and
// empty in every other SELECT.
void fill_scope_output_mapping(const LumaretRewriter& engine, const sqlkit::Select& select, const TableKeySet& tables,
                               RewriteContext& context);

// Every policy whose sources the given SELECT scopes read (`read`: the tables they name directly), and
// whose sink, if it has one, is `sink`, must have been taken up by one of them (`enforced`). A policy that
// none took up reads its sources in different scopes (a subquery, a CTE, a derived table): the statement is
// refused rather than returned with the policy unenforced.
std::expected<void, RewriteError> check_policies_taken_up(const PolicyStore& store, const TableKeySet& read,
                                                          const std::optional<std::string>& sink,
                                                          const PolicyIdSet& enforced);

}  // namespace lumaret::rewriter
