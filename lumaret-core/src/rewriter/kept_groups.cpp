/*
 * Narrows a grouped SELECT's rows to the groups kept by its statement's own HAVING conjuncts. It
 * adds to the WHERE a test that the group key is in a copy of the SELECT holding only those
 * conjuncts, or is NULL. read_only_kept_groups checks the query's shape first and returns leaving
 * the SELECT unchanged whenever a check fails. calls_costly_aggregate decides whether the
 * narrowing is worth making, key_column finds the grouped column, and reads_table_columns confirms
 * that what is copied reads only the table's catalog columns.
 */
#include "rewriter/kept_groups.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/key_comparison.hpp"
#include "rewriter/projection.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// Whether `check` calls an aggregate that combines no partial results (or one the registry does not know).
bool calls_costly_aggregate(const sqlkit::Expr& check, const AggregateRegistry& registry) {
  // The visitor answers false only at an aggregate call that is unknown or not distributive, so
  // negating the walk makes any such call costly: median(x) is costly, sum(x) is not.
  return !sql::walk_exprs(check, [&](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    if (!call || !registry.is_aggregate_call(*call)) return true;
    const AggregateFunction* known = registry.lookup(sql::function_name(*call));
    return known && is_distributive(known->classification);
  });
}

// The column that `key` names, when it is one: qualified by `qualifier` (the table's alias, or its name
// where it has none), or bare.
std::optional<std::string> key_column(const sqlkit::Expr& key, const sqlkit::Ident& qualifier) {
  // A bare name is taken whatever the qualifier; with alias o, o.region gives region, while
  // t.region or a three-part name gives none.
  if (const auto* bare = key.get_if<sqlkit::Ident>()) return bare->value;
  const auto* qualified = key.get_if<sqlkit::CompoundIdentifier>();
  if (!qualified || qualified->parts.size() != 2) return std::nullopt;
  if (!ascii_iequals(qualified->parts.front().value, qualifier.value)) return std::nullopt;
  return qualified->parts.back().value;
}

// Whether every column `condition` reads is one of `columns` of the table, bare or under `qualifier`, and
// no bare one is also the name of an item of `select` (which a HAVING may read in its place).
bool reads_table_columns(const sqlkit::Expr& condition, const sqlkit::Select& select, const sqlkit::Ident& qualifier,
                         const std::vector<std::string>& columns) {
  auto listed = [&](const sqlkit::Ident& name) {
    return std::ranges::any_of(columns, [&](const std::string& column) { return ascii_iequals(column, name.value); });
  };
  auto item_named = [&](const sqlkit::Ident& name) {
    return std::ranges::any_of(select.projection, [&](const sqlkit::SelectItem& item) {
      const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item);
      return aliased && ascii_iequals(aliased->alias.value, name.value);
    });
  };
  // Other nodes pass here, so literals and calls are judged elsewhere (plain_condition); only
  // names are held to the table's columns.
  return sql::walk_exprs(condition, [&](const sqlkit::Expr& e) {
    if (const auto* bare = e.get_if<sqlkit::Ident>()) return listed(*bare) && !item_named(*bare);
    if (const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>())
      return qualified->parts.size() == 2 && ascii_iequals(qualified->parts.front().value, qualifier.value) &&
             listed(qualified->parts.back());
    return true;
  });
}

}  // namespace

void read_only_kept_groups(sqlkit::Select& select, std::size_t narrowing, const AggregateRegistry& registry,
                           const TableCatalog& catalog) {
  // Zero narrowing conjuncts or no HAVING leaves nothing to copy.
  if (narrowing == 0 || !select.having) return;
  std::vector<sqlkit::Expr> having = flatten_and(*select.having);
  auto costly = [&](const sqlkit::Expr& e) { return calls_costly_aggregate(e, registry); };
  // Worth doing only where a costly aggregate follows the kept conjuncts or stands in an item.
  // With narrowing 1 and HAVING count(*) > 5 AND median(x) < 3, the second conjunct is costly, so
  // this goes on.
  if (having.size() < narrowing ||
      (std::none_of(having.begin() + static_cast<std::ptrdiff_t>(narrowing), having.end(), costly) &&
       std::ranges::none_of(select.projection, [&](const sqlkit::SelectItem& item) {
         const sqlkit::Expr* value = select_item_expr_if(item);
         return value && costly(*value);
       })))
    return;
  // Joins, PREWHERE, QUALIFY, samples or windows would let the copied subquery's groups differ
  // from the SELECT's.
  if (select.from.size() != 1 || !select.from.front().joins.empty() || select.prewhere || select.qualify ||
      select.sample || !select.windows.empty() || select_has_window_calls(select))
    return;
  const auto* table = select.from.front().relation.get_if<sqlkit::Table>();
  if (!table || table->args || table->sample || table->with_ordinality || table->final || table->name.parts.empty() ||
      (table->alias && !table->alias->columns.empty()))
    return;
  // Exactly one plain GROUP BY expression, so the copy's single item is the whole group key.
  if (select.group_by.all || !select.group_by.modifiers.empty() || select.group_by.exprs.size() != 1) return;
  const sqlkit::Expr& key = select.group_by.exprs.front();
  const sqlkit::Ident& qualifier = table->alias ? table->alias->name : table->name.parts.back();
  const std::optional<std::string> column = key_column(key, qualifier);
  const std::string table_key = statement_table_key(table->name).as_str();
  const std::vector<std::string>* columns = catalog.columns(table_key);
  if (!column || !columns || !reads_table_columns(key, select, qualifier, *columns)) return;
  const std::optional<std::string> type = catalog.column_type(table_key, *column);
  // The key's type must compare exactly as grouping tells values apart, so IN meets each row's own
  // group and no other.
  if (!type || !exact_comparison_class(*type)) return;
  // Drops the conjuncts after the first narrowing ones (the policies' checks); only the
  // statement's own are copied.
  having.resize(narrowing);
  // HAVING conjuncts may call aggregates (the registry is passed); the WHERE may not (null
  // registry).
  auto copyable = [&](const sqlkit::Expr& condition, const AggregateRegistry* aggregates) {
    return plain_condition(condition, aggregates) && reads_table_columns(condition, select, qualifier, *columns);
  };
  if (!std::ranges::all_of(having, [&](const sqlkit::Expr& kept) { return copyable(kept, &registry); }) ||
      (select.selection && !copyable(*select.selection, nullptr)))
    return;

  sqlkit::Select kept;
  kept.projection.emplace_back(sqlkit::UnnamedExpr{key});
  kept.from = select.from;
  kept.selection = select.selection;
  kept.group_by.exprs.push_back(key);
  kept.having = rebuild_and(std::move(having));
  // NULL IN (...) is never true, so IS NULL keeps the NULL group's rows whole.
  sqlkit::Expr groups = sqlkit::BinaryOp{sqlkit::InSubquery{key, sql::query_from_select(std::move(kept)), false},
                                         sqlkit::BinaryOperator::Or,
                                         sqlkit::IsCheck{key, sqlkit::IsKind::Null, /*negated=*/false}};
  // The OR is wrapped in Nested so that AND with the existing WHERE cannot split it.
  select.selection = select.selection ? sql::and_expr(std::move(*select.selection), sqlkit::Nested{std::move(groups)})
                                      : std::move(groups);
}

}  // namespace lumaret::rewriter
