#include "rewriter/projection.hpp"

#include <algorithm>

#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

void insert_output_mapping(OutputColumnMapping& mapping, std::string_view name, sqlkit::Expr expr) {
  std::string key = ascii_lower(name);
  if (mapping.ambiguous.contains(key)) return;
  auto found = mapping.columns.find(key);
  if (found == mapping.columns.end()) {
    mapping.columns.emplace(std::move(key), std::move(expr));
    return;
  }
  if (sql::expr_keys_equal(found->second, expr)) return;
  mapping.columns.erase(found);
  mapping.ambiguous.insert(std::move(key));
}

OutputColumnMapping target_output_mapping(std::span<const std::string> targets, bool by_name,
                                          const sqlkit::Select& select) {
  OutputColumnMapping mapping;
  mapping.complete = true;
  const auto& items = select.projection;
  const bool wildcard = std::ranges::any_of(items, fills_unknown_columns);
  if (by_name) {
    for (const sqlkit::SelectItem& item : items)
      if (auto name = select_item_output_name(item); name && !fills_unknown_columns(item))
        insert_output_mapping(mapping, *name, select_item_expr(item));
  } else {
    for (std::size_t i = 0; i < targets.size() && i < items.size() && !fills_unknown_columns(items[i]); ++i)
      insert_output_mapping(mapping, targets[i], select_item_expr(items[i]));
  }
  // A wildcard fills an unknown number of columns (by name: columns of unknown names).
  if (wildcard)
    for (const std::string& target : targets) {
      std::string key = ascii_lower(target);
      if (!mapping.columns.contains(key) && !mapping.ambiguous.contains(key)) mapping.after_wildcard.insert(key);
    }
  return mapping;
}

bool is_wildcard_item(const sqlkit::SelectItem& item) {
  return std::holds_alternative<sqlkit::Wildcard>(item) || std::holds_alternative<sqlkit::QualifiedWildcard>(item);
}

bool fills_unknown_columns(const sqlkit::SelectItem& item) {
  if (is_wildcard_item(item)) return true;
  bool expands = false;
  walk_exprs_pruned(select_item_expr(item), [&](const sqlkit::Expr& e) {
    if (e.is<sqlkit::StarExpr>()) expands = true;
    if (const auto* call = e.get_if<sqlkit::Function>()) {
      std::string name = sql::function_name(*call);
      expands = expands || ascii_iequals(name, "columns") || ascii_iequals(name, "unpack");
    }
    return !expands;
  });
  return expands;
}

const sqlkit::Ident* select_item_name_ident(const sqlkit::SelectItem& item) {
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return &aliased->alias;
  const auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item);
  if (!plain) return nullptr;
  if (const auto* ident = plain->expr.get_if<sqlkit::Ident>()) return ident;
  if (const auto* compound = plain->expr.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
    return &compound->parts.back();
  return nullptr;
}

std::optional<std::string> select_item_output_name(const sqlkit::SelectItem& item) {
  if (const sqlkit::Ident* name = select_item_name_ident(item)) return name->value;
  return std::nullopt;
}

const sqlkit::Expr* select_item_expr_if(const sqlkit::SelectItem& item) {
  if (const auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item)) return &plain->expr;
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return &aliased->expr;
  return nullptr;
}

const sqlkit::Expr& select_item_expr(const sqlkit::SelectItem& item) {
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return aliased->expr;
  return std::get<sqlkit::UnnamedExpr>(item).expr;
}

sqlkit::Ident select_item_output_ident(const sqlkit::SelectItem& item) {
  if (const sqlkit::Ident* name = select_item_name_ident(item)) return *name;
  return alias_ident(sql::render_expr(select_item_expr(item)));
}

void expand_wildcard_from_table_factor(const sqlkit::TableFactor& factor, const TableCatalog& catalog,
                                       std::optional<std::string_view> qualifier, OutputColumnMapping& mapping) {
  auto base = table_factor_base_and_alias(factor);
  if (!base) return;
  const auto& [name, alias] = *base;
  // A table function (a named call in FROM) has no catalog columns.
  if (factor.get_if<sqlkit::Table>()->args) return;
  const std::string& visible = alias ? *alias : name;
  if (qualifier && !ascii_iequals(*qualifier, visible)) return;
  const std::vector<std::string>* columns = catalog.columns(name);
  if (!columns) return;
  for (const std::string& column : *columns) {
    sqlkit::Expr reference = alias ? sqlkit::Expr(sqlkit::CompoundIdentifier{{alias_ident(*alias), sql::name_ident(column)}})
                                   : sql::qualified_column(name, column);
    insert_output_mapping(mapping, column, std::move(reference));
  }
}

void ensure_projection_aliases(sqlkit::Select& select) {
  sql::ProjectionAliases aliases;
  for (const sqlkit::SelectItem& item : select.projection)
    if (auto name = select_item_output_name(item)) aliases.reserve(*name);
  for (sqlkit::SelectItem& item : select.projection) {
    auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item);
    if (!plain || plain->expr.is<sqlkit::Ident>() || plain->expr.is<sqlkit::CompoundIdentifier>()) continue;
    std::string alias = aliases.next(sql::render_expr(plain->expr));
    item = sqlkit::ExprWithAlias{std::move(plain->expr), alias_ident(alias)};
  }
}

OutputColumnMapping select_output_column_mapping(const sqlkit::Select& select, const TableCatalog& catalog) {
  OutputColumnMapping mapping;
  auto expand = [&](std::optional<std::string_view> qualifier) {
    for (const sqlkit::TableWithJoins& item : select.from) {
      expand_wildcard_from_table_factor(item.relation, catalog, qualifier, mapping);
      for (const sqlkit::Join& join : item.joins) expand_wildcard_from_table_factor(join.relation, catalog, qualifier, mapping);
    }
  };
  for (const sqlkit::SelectItem& item : select.projection) {
    if (std::holds_alternative<sqlkit::Wildcard>(item)) {
      expand(std::nullopt);
    } else if (const auto* qualified = std::get_if<sqlkit::QualifiedWildcard>(&item)) {
      std::string text = TableName::from_object_name(qualified->qualifier).as_str();
      expand(std::string_view(text));
    } else if (auto name = select_item_output_name(item)) {
      const sqlkit::Expr& expr = std::holds_alternative<sqlkit::ExprWithAlias>(item)
                                     ? std::get<sqlkit::ExprWithAlias>(item).expr
                                     : std::get<sqlkit::UnnamedExpr>(item).expr;
      insert_output_mapping(mapping, *name, expr);
    }
  }
  return mapping;
}

}  // namespace lumaret::rewriter
