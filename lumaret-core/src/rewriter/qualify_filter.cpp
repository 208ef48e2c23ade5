/*
 * Outside DuckDB, rewrites each SELECT that has a QUALIFY into an outer SELECT over a derived
 * table. The statement walk hands every SELECT to QualifyLowering, which calls without_qualify
 * before the walk enters that SELECT. without_qualify names every output column and moves the
 * QUALIFY condition into a hidden column of the inner SELECT. The outer SELECT keeps the rows
 * where that column holds and restores the original columns. The first error stops the walk and is
 * returned.
 */
#include "rewriter/qualify_filter.hpp"

#include <optional>
#include <utility>

#include "rewriter/helpers.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/statement_walk.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

namespace {

// Base names passed to names.unused for the derived table's alias and the hidden columns.
constexpr std::string_view ALIAS = "__lumaret_qualified";
constexpr std::string_view PASS_COLUMN = "__lumaret_qualify";
constexpr std::string_view ORDER_COLUMN = "__lumaret_order";
constexpr std::string_view WHAT = "a SELECT whose QUALIFY is written as a derived table";

std::expected<void, RewriteError> without_qualify(sqlkit::Select& select, std::optional<sqlkit::OrderBy>* order,
                                                  SqlDialect dialect, NameAllocator& names) {
  if (select.distinct && (select.distinct->on_form || !select.distinct->on.empty()))
    return refuse_statement("a SELECT with DISTINCT ON whose QUALIFY is written as a derived table is not supported");
  // Every item needs a name the outer SELECT can read; the ORDER BY's bare names are passed in so
  // no new alias takes one of them.
  ensure_projection_aliases(select, order ? *order : std::nullopt);
  auto columns = wrap_output_columns(select, WHAT, dialect, names);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const std::string alias = names.unused(ALIAS);
  std::optional<sqlkit::OrderBy> outer_order;
  // The outer ORDER BY is built from the SELECT before the hidden pass column is added, so that
  // column is never read or returned.
  if (order && *order) {
    auto read = order_by_for_wrap(*order, select, *columns, alias, ORDER_COLUMN, names, WHAT);
    if (!read) return std::unexpected(std::move(read.error()));
    outer_order = std::move(*read);
  }
  // DISTINCT applies after QUALIFY, so it moves to the outer SELECT and works over the restored
  // columns only.
  std::optional<sqlkit::Distinct> distinct = std::move(select.distinct);
  select.distinct.reset();
  const sqlkit::Ident pass = wrapper_ident(names.unused(PASS_COLUMN));
  // The condition becomes the last inner column, and the outer WHERE reads it.
  select.projection.emplace_back(sqlkit::ExprWithAlias{std::move(*select.qualify), pass});
  select.qualify.reset();

  sqlkit::Select outer;
  outer.distinct = std::move(distinct);
  outer.projection = restored_columns(alias, *columns, dialect);
  outer.from.push_back(sqlkit::TableWithJoins{
      sqlkit::Derived{false, sql::query_from_select(std::move(select)), sqlkit::TableAlias{wrapper_ident(alias), {}}},
      {}});
  outer.selection = wrapper_column(alias, pass);
  select = std::move(outer);
  if (order && *order) *order = std::move(outer_order);
  return {};
}

// Rewrites each SELECT with QUALIFY as the walk meets it, before the walk enters it: its rows then come from
// the derived table, which the walk enters next.
struct QualifyLowering {
  SqlDialect dialect;
  NameAllocator& names;
  std::optional<RewriteError> error;

  bool expr(sqlkit::Expr&) { return !error; }
  void select(sqlkit::Select& select, const SelectPlace& place) {
    if (error || !select.qualify) return;
    // The owning query's ORDER BY is handed over so it is rewritten to read the derived table; a
    // SELECT with no owner gets null.
    auto done = without_qualify(select, place.owner ? &place.owner->order_by : nullptr, dialect, names);
    if (!done) error = std::move(done.error());
  }
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return error.has_value(); }
};

}  // namespace

std::expected<void, RewriteError> qualify_as_filter(sqlkit::Statement& statement, SqlDialect dialect,
                                                    NameAllocator& names) {
  // DuckDB runs QUALIFY itself, so the statement stays as it is.
  if (dialect == SqlDialect::DuckDb) return {};
  QualifyLowering lowering{dialect, names, std::nullopt};
  StatementWalk<QualifyLowering>(lowering).statement(statement);
  if (lowering.error) return std::unexpected(std::move(*lowering.error));
  return {};
}

}  // namespace lumaret::rewriter
