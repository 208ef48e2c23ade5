/*
 * Implements the small syntax-tree helpers that the header declares: joining conjuncts, adding a
 * filter, guarding a check behind a CASE, wrapping a named FROM table in a filtered subquery, and
 * reading a call's first argument or a table's name and alias. Each function works only on its
 * arguments and keeps no state between calls.
 */
#include "rewriter/expr.hpp"

#include <sqlkit/printer.hpp>

#include "rewriter/columns.hpp"
#include "sql/expr.hpp"
#include "statement_tables.hpp"

namespace lumaret::rewriter {

sqlkit::Expr join_conjuncts(std::vector<sqlkit::Expr> predicates) {
  if (auto joined = sql::and_exprs(std::move(predicates))) return std::move(*joined);
  return sqlkit::BoolLit{true};
}

void add_filter(sqlkit::Select& select, sqlkit::Expr predicate, bool having) {
  // A reference to whichever optional clause was chosen lets one code path update WHERE or HAVING
  // in place.
  std::optional<sqlkit::Expr>& clause = having ? select.having : select.selection;
  if (clause)
    clause = and_expr(std::move(*clause), std::move(predicate));
  else
    clause = std::move(predicate);
}

sqlkit::Expr evaluated_where(std::optional<sqlkit::Expr> guard, sqlkit::Expr check, bool otherwise) {
  if (!guard) return check;
  // For example, guard g, check c and otherwise false give CASE WHEN g THEN c ELSE false END.
  return sql::case_when(std::move(*guard), std::move(check), sqlkit::BoolLit{otherwise});
}


std::expected<bool, RewriteError> filter_table_factor(sqlkit::TableFactor& table, sqlkit::Expr filter) {
  auto* named = table.get_if<sqlkit::Table>();
  if (!named) return false;
  if (named->name.parts.empty()) return refuse_statement("table without name");
  // The outer alias is taken before the inner copy loses its alias. For example, s.orders without
  // an alias gets the outer alias orders.
  sqlkit::TableAlias alias = named->alias ? *named->alias : sqlkit::TableAlias{named->name.parts.back(), {}};
  sqlkit::Table inner = *named;
  inner.alias.reset();
  const TableKey key = statement_table_key(inner.name);
  // Only compound identifiers are rewritten, and the walk does not descend below them. Each one
  // whose qualifier has the same key as this table gets the table's own name parts followed by the
  // column name. References to any other table are left as written.
  walk_exprs_pruned(filter, [&](sqlkit::Expr& e) {
    auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    if (!compound) return true;
    auto column = QualifiedColumn::from_compound_identifier(compound->parts);
    if (!column || TableKey(column->table) != key) return false;
    std::vector<sqlkit::Ident> parts = inner.name.parts;
    parts.push_back(std::move(compound->parts.back()));
    compound->parts = std::move(parts);
    return false;
  });
  table = sql::wrap_table_with_filter(std::move(inner), std::move(filter), std::move(alias));
  return true;
}

std::optional<sqlkit::Expr> first_function_expr(const sqlkit::Function& call) {
  // A missing argument list and an empty one both give nothing.
  if (!call.args || call.args->args.empty()) return std::nullopt;
  if (auto* e = std::get_if<sqlkit::Expr>(&call.args->args.front().value)) return *e;
  return std::nullopt;
}

sqlkit::Expr parse_expr_or_identity(std::string_view text) {
  if (auto parsed = sql::parse_projection_expr(text)) return std::move(*parsed);
  return sqlkit::BoolLit{true};
}

std::optional<std::pair<std::string, std::optional<std::string>>> table_factor_base_and_alias(
    const sqlkit::TableFactor& table) {
  auto* named = table.get_if<sqlkit::Table>();
  if (!named) return std::nullopt;
  std::optional<std::string> alias;
  if (named->alias) alias = named->alias->name.value;
  // to_sql prints the name with its quotes, while the alias is taken as its bare value.
  return std::pair{sqlkit::to_sql(named->name), std::move(alias)};
}

}  // namespace lumaret::rewriter
