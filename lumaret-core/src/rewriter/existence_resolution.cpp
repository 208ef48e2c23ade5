#include "rewriter/existence_resolution.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "rewriter/derived_filters.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/row_narrowing.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/statement_ctes.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

constexpr std::string_view OWN_VALUE_PREFIX = "__lumaret_own_";

// The one table the SELECT reads and the name it reads it by; none for any other FROM.
const sqlkit::Table* only_table(const sqlkit::Select& select) {
  if (select.from.size() != 1 || !select.from.front().joins.empty()) return nullptr;
  const auto* table = select.from.front().relation.get_if<sqlkit::Table>();
  if (!table || table->name.parts.empty() || table->args || table->sample || table->final ||
      (table->alias && !table->alias->columns.empty()))
    return nullptr;
  return table;
}

// Whether each column `e` reads is a column the catalog lists for the table read as `name`, or is qualified
// by another name (a relation of the query around): read from the resolved rows, which have only the listed
// columns, a name of an unlisted column would read the query around instead.
bool reads_listed_columns(const sqlkit::Expr& e, const sqlkit::Ident& name, const std::vector<std::string>& columns) {
  auto listed = [&](const sqlkit::Ident& column) {
    return std::ranges::any_of(columns, [&](const std::string& c) { return ascii_iequals(c, column.value); });
  };
  return sql::walk_exprs(e, [&](const sqlkit::Expr& x) {
    if (const auto* bare = x.get_if<sqlkit::Ident>()) return listed(*bare);
    if (const auto* qualified = x.get_if<sqlkit::CompoundIdentifier>())
      return qualified->parts.size() == 2 &&
             (!ascii_iequals(qualified->parts[0].value, name.value) || listed(qualified->parts[1]));
    return true;
  });
}

}  // namespace

std::expected<std::optional<ExistenceResolution>, RewriteError> resolve_existence_rows(
    const sqlkit::Query& query, const sqlkit::Select& select, const sqlkit::Expr& pass, std::string_view function,
    const std::vector<std::string>& columns, NameAllocator& names, SqlDialect dialect) {
  const sqlkit::Table* table = only_table(select);
  if (!table || columns.empty() || !rows_as_read(query, select)) return std::nullopt;
  const sqlkit::Ident name = table->alias ? table->alias->name : table->name.parts.back();
  // The function is handed the items, which must read the table's row and nothing else.
  for (const sqlkit::SelectItem& item : select.projection) {
    const sqlkit::Expr* e = select_item_expr_if(item);
    if (!e || !reads_only_table(*e, name, columns, false)) return std::nullopt;
  }
  // The condition reads the table's row (a policy on this one table): read by no other relation, the wrap's
  // CTEs read nothing of the statement.
  if (contains_subquery(pass) || !sql::walk_exprs(pass, [](const sqlkit::Expr& e) { return !is_dimension_read(e); }))
    return std::nullopt;
  // The conditions on the table alone choose the rows resolved; the others read those rows' own values.
  sqlkit::Select read;
  read.projection = select.projection;
  read.from = select.from;
  std::vector<sqlkit::Expr> own;
  std::vector<sqlkit::Expr> others;
  if (select.selection)
    for (sqlkit::Expr& conjunct : flatten_and(*select.selection)) {
      // Evaluated on fewer rows than before (those that stay), a condition must answer alike wherever it is.
      if (!sql::walk_exprs(std::as_const(conjunct), [](const sqlkit::Expr& e) { return copyable_node(e); }))
        return std::nullopt;
      if (reads_only_table(conjunct, name, columns)) own.push_back(std::move(conjunct));
      else if (reads_listed_columns(conjunct, name, columns)) others.push_back(std::move(conjunct));
      else return std::nullopt;
    }
  read.selection = sql::and_exprs(std::move(own));
  // Each row's own values travel through the wrap beside it.
  std::vector<sqlkit::Ident> carried;
  for (const std::string& column : columns) {
    // A name of the engine's own: no item of the SELECT, which the wrap returns beside it, has it.
    carried.push_back(wrapper_ident(names.unused(fmt::format("{}{}", OWN_VALUE_PREFIX, column))));
    read.projection.emplace_back(
        sqlkit::ExprWithAlias{sqlkit::CompoundIdentifier{{name, sql::written_ident(column)}}, carried.back()});
  }
  auto wrapped = wrap_select_with_tuple_resolution(std::move(read), pass, function, names, dialect, columns.size());
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  compute_wrapped_rows_where_read(*wrapped, dialect);
  std::optional<std::string> alias = tuple_wrap_alias(*wrapped);
  if (!alias) return std::nullopt;
  // The wrapper returns the rows' own values under the table's column names.
  wrapped->projection.clear();
  for (std::size_t i = 0; i < columns.size(); ++i)
    wrapped->projection.emplace_back(
        sqlkit::ExprWithAlias{wrapper_column(*alias, carried[i]), sql::written_ident(columns[i])});
  sqlkit::Derived rows;
  rows.subquery = sql::query_from_select(std::move(*wrapped));
  rows.alias = sqlkit::TableAlias{name, {}};
  ExistenceResolution out;
  out.select.projection = select.projection;
  out.select.from.push_back(sqlkit::TableWithJoins{sqlkit::TableFactor(std::move(rows)), {}});
  out.select.selection = sql::and_exprs(std::move(others));
  out.wrap_alias = std::move(*alias);
  return out;
}

}  // namespace lumaret::rewriter
