#include "rewriter/answer_rows.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include "rewriter/columns.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/relation_resolution.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The name a relation's columns are read by, when it is a table or a derived table.
std::optional<sqlkit::Ident> relation_name(const sqlkit::TableFactor& relation) {
  if (const auto* table = relation.get_if<sqlkit::Table>(); table && !table->args && !table->name.parts.empty())
    return table->alias ? table->alias->name : table->name.parts.back();
  if (const auto* derived = relation.get_if<sqlkit::Derived>(); derived && derived->alias) return derived->alias->name;
  return std::nullopt;
}

// What holds wherever the side `filled` of a join is a real row: its ON condition; for USING, the side's join
// columns being set (a row with a NULL join column matches nothing). None when neither can be said.
std::optional<sqlkit::Expr> matched_condition(const sqlkit::Join& join, const sqlkit::TableFactor* filled) {
  if (const auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) {
    // Evaluated again, a condition must answer as it did for the join: a call may not (random(), a volatile
    // user function), nor a subquery or dimension read the database need not run for each row alike.
    const bool calls = !sql::walk_exprs(on->expr, [](const sqlkit::Expr& e) { return !e.is<sqlkit::Function>(); });
    if (calls || reads_subquery(on->expr)) return std::nullopt;
    return sqlkit::Nested{on->expr};
  }
  const auto* using_ = std::get_if<sqlkit::JoinUsing>(&join.constraint);
  std::optional<sqlkit::Ident> name = filled ? relation_name(*filled) : std::nullopt;
  if (!using_ || !name) return std::nullopt;
  std::vector<sqlkit::Expr> set;
  for (const sqlkit::Ident& column : using_->columns)
    set.push_back(sql::is_not_null(sqlkit::CompoundIdentifier{{*name, column}}));
  return sql::and_exprs(std::move(set));
}

// The joins that fill the relation at `path` with NULLs, outermost first, each with what holds wherever the
// relation's row is real.
std::vector<std::pair<const sqlkit::Join*, sqlkit::Expr>> filling_joins(const sqlkit::Select& select,
                                                                          const FactorPath& path) {
  std::vector<std::pair<const sqlkit::Join*, sqlkit::Expr>> found;
  if (path.from_index >= select.from.size()) return found;
  const sqlkit::TableWithJoins* item = &select.from[path.from_index];
  for (std::size_t level = 0; level < path.positions.size(); ++level) {
    const std::size_t k = path.positions[level];
    // Join j joins the relations before it (positions 0..j) with the one at position j + 1.
    for (std::size_t j = k == 0 ? 0 : k - 1; j < item->joins.size(); ++j) {
      const sqlkit::Join& join = item->joins[j];
      const bool right_side = k == j + 1;
      std::optional<sqlkit::Expr> condition;
      if (join.kind == sqlkit::JoinKind::Left && right_side) condition = matched_condition(join, &join.relation);
      else if (join.kind == sqlkit::JoinKind::Right && !right_side)
        condition = matched_condition(join, j == 0 ? &item->relation : nullptr);
      if (condition) found.emplace_back(&join, std::move(*condition));
    }
    if (level + 1 == path.positions.size()) break;
    const sqlkit::TableFactor& relation = k == 0 ? item->relation : item->joins[k - 1].relation;
    const auto* nested = relation.get_if<sqlkit::NestedJoin>();
    if (!nested) break;
    item = &*nested->table;
  }
  return found;
}

// The names a factor's columns are read by (lower-cased): a table's alias or last name part, another
// factor's alias, the names inside a nested join. `named` is cleared when a factor has none.
void factor_names(const sqlkit::TableFactor& factor, absl::flat_hash_set<std::string>& out, bool& named) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, sqlkit::NestedJoin>) {
          if (f.alias) out.insert(ascii_lower(f.alias->name.value));
          factor_names(f.table->relation, out, named);
          for (const sqlkit::Join& join : f.table->joins) factor_names(join.relation, out, named);
        } else if constexpr (std::is_same_v<F, sqlkit::Table>) {
          if (f.alias) out.insert(ascii_lower(f.alias->name.value));
          else if (!f.name.parts.empty()) out.insert(ascii_lower(f.name.parts.back().value));
          else named = false;
        } else if constexpr (requires { f.alias; }) {
          if (f.alias) out.insert(ascii_lower(f.alias->name.value));
          else named = false;
        } else {
          named = false;
        }
      },
      static_cast<const sqlkit::TableFactor::variant&>(factor));
}

// The relations of a FROM item, and those an outer join in it may fill with NULLs; the copyable conjuncts
// of the ON conditions of its inner joins that no later outer join fills with NULLs.
struct FromShape {
  absl::flat_hash_set<std::string> all;
  absl::flat_hash_set<std::string> filled;
  bool all_named = true;
  bool filled_named = true;
  std::size_t relations = 0;
  std::vector<sqlkit::Expr> joined;
};

bool copyable(const sqlkit::Expr& e) {
  return !reads_subquery(e) && sql::walk_exprs(e, [](const sqlkit::Expr& x) { return !x.is<sqlkit::Function>(); });
}

// The columns of a named table the catalog lists, as SQL writes them; none for any other relation, or one
// whose alias renames its columns.
const std::vector<std::string>* listed_columns(const sqlkit::TableFactor& relation, const TableCatalog* catalog) {
  const auto* table = relation.get_if<sqlkit::Table>();
  if (!catalog || !table || table->args || table->name.parts.empty() || (table->alias && !table->alias->columns.empty()))
    return nullptr;
  return catalog->columns(statement_table_key(table->name).as_str());
}

// A column name compared loosely (quotes dropped, ASCII case ignored): two names that may be one column.
std::string loose(std::string_view name) {
  std::string text;
  for (char c : name)
    if (c != '"') text += c;
  return ascii_lower(text);
}

// The one relation before join `j` of `item` whose rows hold `column`: the first relation alone before the
// first join; after a chain, the only one the catalog lists that column for, when it lists every one of them.
std::optional<sqlkit::Ident> left_relation_of(const sqlkit::TableWithJoins& item, std::size_t j,
                                              std::string_view column, const TableCatalog* catalog) {
  if (j == 0) return relation_name(item.relation);
  std::optional<sqlkit::Ident> found;
  for (std::size_t k = 0; k <= j; ++k) {
    const sqlkit::TableFactor& relation = k == 0 ? item.relation : item.joins[k - 1].relation;
    const std::vector<std::string>* columns = listed_columns(relation, catalog);
    if (!columns) return std::nullopt;
    if (std::ranges::none_of(*columns, [&](const std::string& c) { return loose(c) == loose(column); })) continue;
    if (found) return std::nullopt;
    found = relation_name(relation);
  }
  return found;
}

// The equalities an inner USING or NATURAL join at `j` matches its rows by, each as left.column = right.column;
// those that cannot be told (a side the catalog does not list, a column two relations before it hold) are
// left out, so that the guard keeps no row the join matches.
std::vector<sqlkit::Expr> join_equalities(const sqlkit::TableWithJoins& item, std::size_t j, const TableCatalog* catalog) {
  const sqlkit::Join& join = item.joins[j];
  std::vector<sqlkit::Expr> equalities;
  std::optional<sqlkit::Ident> right = relation_name(join.relation);
  if (!right) return equalities;
  std::vector<sqlkit::Ident> columns;
  if (const auto* using_ = std::get_if<sqlkit::JoinUsing>(&join.constraint)) {
    columns = using_->columns;
  } else if (std::holds_alternative<sqlkit::JoinNatural>(join.constraint)) {
    // The names both sides hold, compared as SQL writes them: a name only ASCII case tells apart is left out.
    const std::vector<std::string>* right_columns = listed_columns(join.relation, catalog);
    if (!right_columns) return equalities;
    for (std::size_t k = 0; k <= j; ++k) {
      const std::vector<std::string>* left = listed_columns(k == 0 ? item.relation : item.joins[k - 1].relation, catalog);
      if (!left) return equalities;
      for (const std::string& column : *left)
        if (std::ranges::find(*right_columns, column) != right_columns->end() &&
            std::ranges::none_of(columns, [&](const sqlkit::Ident& c) { return loose(c.value) == loose(column); }))
          columns.push_back(sql::written_ident(column));
    }
  }
  for (const sqlkit::Ident& column : columns)
    if (std::optional<sqlkit::Ident> left = left_relation_of(item, j, column.value, catalog))
      equalities.push_back(sql::binary_comparison(sqlkit::CompoundIdentifier{{*left, column}}, sqlkit::BinaryOperator::Eq,
                                                  sqlkit::CompoundIdentifier{{*right, column}}));
  return equalities;
}

void add_from_item(const sqlkit::TableWithJoins& item, FromShape& shape, bool filled, bool top,
                   const TableCatalog* catalog) {
  auto add = [&](const sqlkit::TableFactor& factor, bool fill) {
    ++shape.relations;
    factor_names(factor, shape.all, shape.all_named);
    if (fill) factor_names(factor, shape.filled, shape.filled_named);
    if (const auto* nested = factor.get_if<sqlkit::NestedJoin>()) add_from_item(*nested->table, shape, fill, false, catalog);
  };
  // A RIGHT or FULL join fills every relation before it.
  std::size_t fills_before = 0;
  for (std::size_t j = 0; j < item.joins.size(); ++j)
    if (item.joins[j].kind == sqlkit::JoinKind::Right || item.joins[j].kind == sqlkit::JoinKind::Full)
      fills_before = j + 1;
  add(item.relation, filled || fills_before > 0);
  for (std::size_t j = 0; j < item.joins.size(); ++j) {
    const sqlkit::Join& join = item.joins[j];
    const bool fill = filled || j + 1 < fills_before || join.kind == sqlkit::JoinKind::Left ||
                      join.kind == sqlkit::JoinKind::Full || join.kind == sqlkit::JoinKind::OuterApply ||
                      join.kind == sqlkit::JoinKind::LeftArrayJoin;
    add(join.relation, fill);
    // The rows an inner join rejects are none of the SELECT's, unless a later join fills its sides again.
    if (!top || join.kind != sqlkit::JoinKind::Inner || join.strictness != sqlkit::JoinStrictness::None ||
        j + 1 < fills_before)
      continue;
    if (const auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) {
      for (sqlkit::Expr& conjunct : flatten_and(on->expr))
        if (copyable(conjunct)) shape.joined.push_back(std::move(conjunct));
    } else {
      for (sqlkit::Expr& equality : join_equalities(item, j, catalog)) shape.joined.push_back(std::move(equality));
    }
  }
}

// The shape of the SELECT's FROM; `catalog`, when given, tells the columns USING and NATURAL joins match by.
FromShape from_shape(const sqlkit::Select& select, const TableCatalog* catalog = nullptr) {
  FromShape shape;
  for (const sqlkit::TableWithJoins& item : select.from) add_from_item(item, shape, false, true, catalog);
  return shape;
}

// Whether `e` is NULL wherever a column it reads is: columns, literals, and arithmetic and casts of them.
bool null_wherever_a_column_is(const sqlkit::Expr& e) {
  if (e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>() || e.is<sqlkit::NumberLit>() ||
      e.is<sqlkit::StringLit>())
    return true;
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return null_wherever_a_column_is(*nested->expr);
  if (const auto* cast = e.get_if<sqlkit::Cast>()) return cast->kind == sqlkit::CastKind::Cast && null_wherever_a_column_is(*cast->expr);
  if (const auto* unary = e.get_if<sqlkit::UnaryOp>())
    return (unary->op == sqlkit::UnaryOperator::Minus || unary->op == sqlkit::UnaryOperator::Plus) &&
           null_wherever_a_column_is(*unary->expr);
  if (const auto* binary = e.get_if<sqlkit::BinaryOp>()) {
    using Op = sqlkit::BinaryOperator;
    const bool arithmetic = binary->op == Op::Plus || binary->op == Op::Minus || binary->op == Op::Multiply ||
                            binary->op == Op::Divide || binary->op == Op::Modulo;
    return arithmetic && null_wherever_a_column_is(*binary->left) && null_wherever_a_column_is(*binary->right);
  }
  return false;
}

// Whether `conjunct` is a comparison that a NULL in any column it reads makes NULL: it rejects the row an
// outer join fills with NULLs in place of a relation it reads as it rejects the relation's real rows.
bool strict(const sqlkit::Expr& conjunct) {
  const auto* comparison = conjunct.get_if<sqlkit::BinaryOp>();
  if (!comparison) return false;
  using Op = sqlkit::BinaryOperator;
  const Op op = comparison->op;
  const bool compares = op == Op::Eq || op == Op::NotEq || op == Op::Lt || op == Op::LtEq || op == Op::Gt ||
                        op == Op::GtEq;
  return compares && null_wherever_a_column_is(*comparison->left) && null_wherever_a_column_is(*comparison->right);
}

// Whether `e` may read a column of a relation an outer join fills with NULLs: a column read bare beside
// such a relation, or by a name that is no relation's, may be one; so may a subquery.
bool may_read_filled(const sqlkit::Expr& e, const FromShape& shape) {
  if (shape.filled.empty() && shape.filled_named) return false;
  if (reads_subquery(e)) return true;
  bool reads = false;
  walk_exprs_pruned(e, [&](const sqlkit::Expr& x) {
    if (x.is<sqlkit::Ident>()) {
      reads = reads || shape.relations != 1;
      return false;
    }
    if (const auto* qualified = x.get_if<sqlkit::CompoundIdentifier>()) {
      const std::string relation =
          qualified->parts.size() >= 2 ? ascii_lower(qualified->parts[qualified->parts.size() - 2].value) : "";
      reads = reads || !shape.all.contains(relation) || shape.filled.contains(relation) || !shape.filled_named;
      return false;
    }
    return true;
  });
  return reads;
}

// Whether `conjunct` decides on the values of the row alone: no column of a relation an outer join fills
// with NULLs (`may_read_filled`), unless it rejects the NULL-filled row too (`strict`); and no subquery that
// may read the tables of the failing rows (none where they are not told).
bool on_own_values(const sqlkit::Expr& conjunct, const FromShape& shape, const FailingSources* failing) {
  if (reads_subquery(conjunct))
    return failing && !subqueries_may_read(conjunct, *failing) && !may_read_filled(conjunct, shape);
  return strict(conjunct) || !may_read_filled(conjunct, shape);
}

sqlkit::Expr is_not_true(sqlkit::Expr e) {
  return sqlkit::IsCheck{sqlkit::Nested{std::move(e)}, sqlkit::IsKind::True, /*negated=*/true};
}

// The test that a guard rejects the row. A database that rewrites a filter's terms by the constants other
// terms fix (SQLite: a column `x` of a term `x = 3` is read as 3 everywhere else in the filter, subqueries
// included) would answer it over the constants instead of the row's values, before those terms, and in an
// outer loop where it reads no column of the inner table but a fixed one. There it is the ON condition of
// a LEFT JOIN of one row to one row inside a subquery: `(SELECT r.c IS NULL FROM (SELECT 1 AS c) AS l LEFT
// JOIN (SELECT 1 AS c) AS r ON (guard))`, NULL-filled exactly where the guard is not true. Columns in an
// outer join's ON condition are never read as constants, so the subquery reads the row's own columns of
// every table the guard names, and, being a subquery, is evaluated after every other term of its filter.
sqlkit::Expr guard_rejects(sqlkit::Expr guard, SqlDialect dialect, NameAllocator& names) {
  if (!dialect.substitutes_filter_constants()) return is_not_true(std::move(guard));
  const std::string column = names.unused("__lumaret_guard_held");
  const std::string left = names.unused("__lumaret_guard_row");
  const std::string right = names.unused("__lumaret_guard_match");
  auto one_row = [&](const std::string& alias) {
    std::vector<sqlkit::SelectItem> item;
    item.push_back(sql::alias_expr(sql::int_literal(1), column));
    sqlkit::Derived derived;
    derived.subquery = sql::query_from_select(sql::grouped_select(std::move(item), {}, std::nullopt, {}));
    derived.alias = sqlkit::TableAlias{sql::name_ident(alias), {}};
    return sqlkit::TableFactor(std::move(derived));
  };
  sqlkit::Join join;
  join.relation = one_row(right);
  join.kind = sqlkit::JoinKind::Left;
  join.constraint = sqlkit::JoinOn{sqlkit::Nested{std::move(guard)}};
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{one_row(left), {}});
  from.front().joins.push_back(std::move(join));
  std::vector<sqlkit::SelectItem> item;
  item.emplace_back(
      sqlkit::UnnamedExpr{sqlkit::IsCheck{sql::qualified_column(right, column), sqlkit::IsKind::Null, false}});
  return sqlkit::Subquery{sql::query_from_select(sql::grouped_select(std::move(item), std::move(from), std::nullopt, {}))};
}

}  // namespace

bool rows_decide_unseen(const sqlkit::Select& select, std::size_t written, bool grouped, const sqlkit::Expr& pass,
                        const FailingSources& failing) {
  if (select.qualify) return true;
  if (grouped && select.having) {
    // HAVING true, which marks a SELECT grouped by an aggregate elsewhere, rejects no group.
    std::vector<sqlkit::Expr> conditions = flatten_and(*select.having);
    if (std::ranges::any_of(conditions, [](const sqlkit::Expr& condition) {
          const auto* literal = condition.get_if<sqlkit::BoolLit>();
          return !literal || !literal->value;
        }))
      return true;
  }
  return !split_row_filters(select, written, pass, failing).after.empty();
}

bool ranking_reads_filled(const sqlkit::Select& select, const std::optional<sqlkit::OrderBy>& order,
                          const sqlkit::Expr& pass) {
  if (!order) return false;
  const FromShape shape = from_shape(select);
  if (!may_read_filled(pass, shape)) return false;
  // ORDER BY ALL ranks by every item.
  if (order->all) return std::ranges::any_of(select.projection, [&](const sqlkit::SelectItem& item) {
      const sqlkit::Expr* e = select_item_expr_if(item);
      return !e || may_read_filled(*e, shape);
    });
  // An item ranked by its position or its output name ranks by the item's expression.
  return std::ranges::any_of(order->exprs, [&](const sqlkit::OrderByExpr& item) {
    const sqlkit::SelectItem* output = ordered_item(select, item.expr);
    if (!output && output_position(item.expr)) return true;  // a position no item has
    const sqlkit::Expr* e = output ? select_item_expr_if(*output) : &item.expr;
    return !e || may_read_filled(*e, shape);
  });
}

bool decides_on_own_values(const sqlkit::Select& select, const sqlkit::Expr& conjunct) {
  return on_own_values(conjunct, from_shape(select), nullptr);
}

std::size_t conjunct_count(const std::optional<sqlkit::Expr>& clause) {
  return clause ? flatten_and(*clause).size() : 0;
}

RowFilters split_row_filters(const sqlkit::Select& select, std::size_t written, const sqlkit::Expr& pass,
                             const FailingSources& failing, std::span<const KeyedConjunct> keyed) {
  FromShape shape = from_shape(select, failing.catalog);
  RowFilters filters;
  filters.joined = std::move(shape.joined);
  // The NULL-filled row stands in for no row the check meets.
  if (!may_read_filled(pass, shape)) {
    shape.filled.clear();
    shape.filled_named = true;
  }
  if (!select.selection) return filters;
  std::vector<sqlkit::Expr> conjuncts = flatten_and(*select.selection);
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    sqlkit::Expr& conjunct = conjuncts[i];
    auto answered = std::ranges::find(keyed, conjunct, &KeyedConjunct::conjunct);
    if (i < written && answered != keyed.end()) {
      if (answered->guard) filters.keyed_guards.push_back(*answered->guard);
      filters.kept.push_back(std::move(conjunct));
      continue;
    }
    if (i >= written) (copyable(conjunct) ? filters.copied : filters.first).push_back(std::move(conjunct));
    else if (!on_own_values(conjunct, shape, &failing)) filters.after.push_back(std::move(conjunct));
    else (copyable(conjunct) ? filters.copied : filters.first).push_back(std::move(conjunct));
  }
  return filters;
}

void put_row_check(sqlkit::Select& select, RowFilters filters, sqlkit::Expr pass, sqlkit::Expr on_fail,
                   SqlDialect dialect, NameAllocator& names) {
  std::vector<sqlkit::Expr> guard = filters.joined;
  guard.insert(guard.end(), filters.copied.begin(), filters.copied.end());
  const auto* drops = on_fail.get_if<sqlkit::BoolLit>();
  if (drops && !drops->value && filters.after.empty() && !dialect.substitutes_filter_constants()) {
    // A failing row is only dropped, and nothing decides after the check: it is the row's last condition
    // (where the guard needs no subquery: the pass condition may ask a person).
    std::vector<sqlkit::Expr> before = filters.first;
    before.insert(before.end(), std::make_move_iterator(guard.begin()), std::make_move_iterator(guard.end()));
    filters.copied.insert(filters.copied.end(), std::make_move_iterator(filters.first.begin()),
                          std::make_move_iterator(filters.first.end()));
    filters.copied.insert(filters.copied.end(), std::make_move_iterator(filters.kept.begin()),
                          std::make_move_iterator(filters.kept.end()));
    filters.copied.push_back(evaluated_where(sql::and_exprs(std::move(before)), std::move(pass), false));
    select.selection = sql::and_exprs(std::move(filters.copied));
    return;
  }
  sqlkit::Case check;
  // Those with a call stay in WHERE too, where the database plans its joins by them; the check is made
  // where their one evaluation inside it holds.
  std::vector<sqlkit::Expr> kept_first = filters.first;
  if (auto first = sql::and_exprs(std::move(filters.first)))
    check.whens.push_back(sqlkit::CaseWhen{guard_rejects(std::move(*first), dialect, names), sqlkit::BoolLit{false}});
  // Apart from the pass condition, which may ask a person: the conjuncts of one condition come in any order.
  if (auto kept = sql::and_exprs(std::move(guard)))
    check.whens.push_back(sqlkit::CaseWhen{guard_rejects(std::move(*kept), dialect, names), sqlkit::BoolLit{false}});
  std::optional<sqlkit::Expr> after = sql::and_exprs(std::move(filters.after));
  sqlkit::Expr passed = after ? std::move(*after) : sqlkit::Expr(sqlkit::BoolLit{true});
  if (auto keyed = sql::and_exprs(std::move(filters.keyed_guards))) {
    check.whens.push_back(sqlkit::CaseWhen{sqlkit::IsCheck{sqlkit::Nested{std::move(pass)}, sqlkit::IsKind::True, false},
                                           std::move(passed)});
    check.whens.push_back(sqlkit::CaseWhen{guard_rejects(std::move(*keyed), dialect, names), sqlkit::BoolLit{false}});
    check.else_result = sqlkit::Box<sqlkit::Expr>(std::move(on_fail));
  } else {
    check.whens.push_back(sqlkit::CaseWhen{is_not_true(std::move(pass)), std::move(on_fail)});
    check.else_result = sqlkit::Box<sqlkit::Expr>(std::move(passed));
  }
  filters.copied.insert(filters.copied.end(), std::make_move_iterator(filters.kept.begin()),
                        std::make_move_iterator(filters.kept.end()));
  filters.copied.insert(filters.copied.end(), std::make_move_iterator(kept_first.begin()),
                        std::make_move_iterator(kept_first.end()));
  filters.copied.push_back(std::move(check));
  select.selection = sql::and_exprs(std::move(filters.copied));
}

void put_rejected_row_check(sqlkit::Select& select, RowFilters filters, sqlkit::Expr pass, SqlDialect dialect,
                            NameAllocator& names) {
  std::optional<sqlkit::Expr> after = sql::and_exprs(std::move(filters.after));
  if (!after) return;
  std::vector<sqlkit::Expr> guard = filters.joined;
  guard.insert(guard.end(), filters.copied.begin(), filters.copied.end());
  sqlkit::Case check;
  if (auto first = sql::and_exprs(filters.first))
    check.whens.push_back(sqlkit::CaseWhen{guard_rejects(std::move(*first), dialect, names), sqlkit::BoolLit{false}});
  if (auto kept = sql::and_exprs(std::move(guard)))
    check.whens.push_back(sqlkit::CaseWhen{guard_rejects(std::move(*kept), dialect, names), sqlkit::BoolLit{false}});
  check.whens.push_back(
      sqlkit::CaseWhen{sqlkit::IsCheck{sqlkit::Nested{std::move(*after)}, sqlkit::IsKind::True, false}, sqlkit::BoolLit{true}});
  check.whens.push_back(sqlkit::CaseWhen{is_not_true(std::move(pass)), sql::function_call("lumaret_kill", {})});
  check.else_result = sqlkit::Box<sqlkit::Expr>(sqlkit::Expr(sqlkit::BoolLit{false}));
  filters.copied.insert(filters.copied.end(), std::make_move_iterator(filters.kept.begin()),
                        std::make_move_iterator(filters.kept.end()));
  filters.copied.insert(filters.copied.end(), std::make_move_iterator(filters.first.begin()),
                        std::make_move_iterator(filters.first.end()));
  filters.copied.push_back(std::move(check));
  select.selection = sql::and_exprs(std::move(filters.copied));
}

void put_group_check(sqlkit::Select& select, std::size_t written, sqlkit::Expr pass, sqlkit::Expr on_fail) {
  std::vector<sqlkit::Expr> own;
  std::vector<sqlkit::Expr> added;
  if (select.having)
    for (sqlkit::Expr& conjunct : flatten_and(*select.having))
      (own.size() < written ? own : added).push_back(std::move(conjunct));
  const auto* drops = on_fail.get_if<sqlkit::BoolLit>();
  if (drops && !drops->value && own.empty()) {
    select.having = evaluated_where(sql::and_exprs(std::move(added)), std::move(pass), false);
    return;
  }
  sqlkit::Case check;
  if (auto first = sql::and_exprs(std::move(added)))
    check.whens.push_back(sqlkit::CaseWhen{is_not_true(std::move(*first)), sqlkit::BoolLit{false}});
  // A group is judged whole: one that its HAVING drops changes no answer, whether it passes or not (its rows
  // are checked before grouping).
  if (auto kept = sql::and_exprs(std::move(own)))
    check.whens.push_back(sqlkit::CaseWhen{is_not_true(std::move(*kept)), sqlkit::BoolLit{false}});
  check.whens.push_back(sqlkit::CaseWhen{is_not_true(std::move(pass)), std::move(on_fail)});
  check.else_result = sqlkit::Box<sqlkit::Expr>(sqlkit::Expr(sqlkit::BoolLit{true}));
  select.having = sqlkit::Expr(std::move(check));
}

sqlkit::Expr every_row_passes(sqlkit::Expr pass, bool kill_in_window) {
  std::vector<sqlkit::Expr> passes;
  passes.push_back(std::move(pass));
  std::optional<sqlkit::Expr> one;
  if (kill_in_window)
    one = sql::case_when(sql::function_call("lumaret_kill", {}), sql::int_literal(1), sql::int_literal(1));
  return sqlkit::UnaryOp{
      sqlkit::UnaryOperator::Not,
      sqlkit::Nested{any_row_true(combine_violation_exprs(std::move(passes)), true, std::move(one))}};
}

sqlkit::Expr every_group_row_passes(sqlkit::Expr pass) {
  std::vector<sqlkit::Expr> passes;
  passes.push_back(std::move(pass));
  return sqlkit::IsCheck{sqlkit::Nested{any_row_true(combine_violation_exprs(std::move(passes)))}, sqlkit::IsKind::True,
                         /*negated=*/true};
}

std::optional<sqlkit::Expr> real_rows_condition(const sqlkit::Select& select, std::span<const FactorPath> paths) {
  if (paths.empty()) return std::nullopt;
  // Only a condition that holds wherever any of the relations is real.
  auto common = filling_joins(select, paths.front());
  for (const FactorPath& path : paths.subspan(1)) {
    if (common.empty()) break;
    auto own = filling_joins(select, path);
    std::erase_if(common, [&](const auto& entry) {
      return std::ranges::none_of(own, [&](const auto& other) { return other.first == entry.first; });
    });
  }
  std::vector<sqlkit::Expr> conditions;
  for (auto& entry : common) conditions.push_back(std::move(entry.second));
  return sql::and_exprs(std::move(conditions));
}

}  // namespace lumaret::rewriter
