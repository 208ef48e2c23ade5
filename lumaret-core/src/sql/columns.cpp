#include "sql/columns.hpp"

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "sql/expr_walk.hpp"

namespace lumaret::sql {

namespace {

RewriteError unsupported(std::string message) { return RewriteError::unsupported_statement(std::move(message)); }

// The output name of one select item: its alias, or the (last part of the) column it names.
std::expected<std::string, RewriteError> output_name(const sqlkit::SelectItem& item) {
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return normalize_key(aliased->alias.value);
  if (const auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item)) {
    if (const auto* id = unnamed->expr.get_if<sqlkit::Ident>()) return normalize_key(id->value);
    if (const auto* compound = unnamed->expr.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
      return normalize_key(compound->parts.back().value);
    return std::unexpected(unsupported(fmt::format(
        "dimension subquery projection must name columns explicitly: {}", sqlkit::to_sql(item))));
  }
  return std::unexpected(unsupported("dimension subquery projections with * are not supported for catalog validation"));
}

}  // namespace

void visit_expr(const sqlkit::Expr& e, std::vector<QualifiedColumn>& out) {
  walk_exprs(e, [&out](const sqlkit::Expr& node) {
    if (const auto* compound = node.get_if<sqlkit::CompoundIdentifier>())
      if (auto column = QualifiedColumn::from_compound_identifier(compound->parts)) out.push_back(std::move(*column));
    return true;
  });
}

std::expected<sqlkit::Select, RewriteError> select_from_set_expr(sqlkit::SetExpr body) {
  while (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
    sqlkit::SetExpr inner = std::move(*nested->query->body);
    body = std::move(inner);
  }
  if (auto* select = body.get_if<sqlkit::Select>()) return std::move(*select);
  return std::unexpected(unsupported(fmt::format("dimension subquery must be a SELECT, got {}", sqlkit::to_sql(body))));
}

std::expected<std::vector<std::string>, RewriteError> collect_query_projection_column_names(std::string_view sql) {
  auto statement = parse_query_with_dialect(sql, SqlDialect::DuckDb);
  if (!statement) return std::unexpected(RewriteError(std::move(statement.error())));
  auto* query = statement->get_if<sqlkit::Query>();
  if (!query) return std::unexpected(unsupported("dimension subquery must be a query"));
  auto select = select_from_set_expr(std::move(*query->body));
  if (!select) return std::unexpected(std::move(select.error()));
  std::vector<std::string> names;
  for (const sqlkit::SelectItem& item : select->projection) {
    auto name = output_name(item);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  if (names.empty()) return std::unexpected(unsupported("dimension subquery must project at least one column"));
  return names;
}

}  // namespace lumaret::sql
