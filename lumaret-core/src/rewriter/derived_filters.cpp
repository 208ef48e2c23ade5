#include "rewriter/derived_filters.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/statement_walk.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

bool copyable_node(const sqlkit::Expr& e) {
  using Op = sqlkit::BinaryOperator;
  if (const auto* binary = e.get_if<sqlkit::BinaryOp>()) {
    switch (binary->op) {
      case Op::Or: case Op::And: case Op::Eq: case Op::NotEq: case Op::Lt: case Op::LtEq: case Op::Gt:
      case Op::GtEq: case Op::Plus: case Op::Minus: case Op::Concat:
        return true;
      default:
        return false;
    }
  }
  if (const auto* unary = e.get_if<sqlkit::UnaryOp>())
    return unary->op == sqlkit::UnaryOperator::Not || unary->op == sqlkit::UnaryOperator::Minus ||
           unary->op == sqlkit::UnaryOperator::Plus;
  if (const auto* like = e.get_if<sqlkit::Like>())
    return like->kind == sqlkit::LikeKind::Like || like->kind == sqlkit::LikeKind::ILike;
  return e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>() || e.is<sqlkit::NumberLit>() ||
         e.is<sqlkit::StringLit>() || e.is<sqlkit::BoolLit>() || e.is<sqlkit::NullLit>() ||
         e.is<sqlkit::TypedString>() || e.is<sqlkit::IsCheck>() || e.is<sqlkit::IsDistinctFrom>() ||
         e.is<sqlkit::InList>() || e.is<sqlkit::Between>() || e.is<sqlkit::Case>() || e.is<sqlkit::Nested>();
}

namespace {

// The relations of a SELECT's FROM whose rows reach its WHERE each as they are: in a FROM item whose joins
// are inner, cross or LEFT joins without ASOF or ANY, and on the preserved side of each LEFT join. Relations
// inside a parenthesised join are left out.
std::vector<sqlkit::TableFactor*> whole_relations(sqlkit::Select& select) {
  std::vector<sqlkit::TableFactor*> found;
  for (sqlkit::TableWithJoins& item : select.from) {
    // The relations before a join of any other kind may be filled, picked or paired by it.
    std::size_t whole_from = 0;
    for (std::size_t j = 0; j < item.joins.size(); ++j) {
      const sqlkit::Join& join = item.joins[j];
      const bool keeps_left = join.strictness == sqlkit::JoinStrictness::None &&
                              (join.kind == sqlkit::JoinKind::Inner || join.kind == sqlkit::JoinKind::Cross ||
                               join.kind == sqlkit::JoinKind::Left);
      if (!keeps_left) whole_from = j + 2;
    }
    if (whole_from == 0) found.push_back(&item.relation);
    for (std::size_t j = 0; j < item.joins.size(); ++j) {
      sqlkit::Join& join = item.joins[j];
      const bool inner = join.strictness == sqlkit::JoinStrictness::None &&
                         (join.kind == sqlkit::JoinKind::Inner || join.kind == sqlkit::JoinKind::Cross);
      if (inner && j + 1 >= whole_from) found.push_back(&join.relation);
    }
  }
  return found;
}

// The columns of a relation by their names as the dialect folds them: the plain column reference of the
// query's item each stands for, or none where it stands for anything else or names two columns.
using Columns = absl::flat_hash_map<std::string, std::optional<sqlkit::Expr>>;

bool is_column(const sqlkit::Expr& e) { return e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>(); }

// The names the items' aliases give, as the dialect folds them: a bare name may read such an alias in some
// databases.
absl::flat_hash_set<std::string> alias_names(const sqlkit::Select& select, SqlDialect dialect) {
  absl::flat_hash_set<std::string> aliases;
  for (const sqlkit::SelectItem& item : select.projection)
    if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) aliases.insert(dialect.folded_name(aliased->alias));
  return aliases;
}

// The columns of a relation read by `renamed` (the names its alias gives the first ones) whose query is
// `query`, where a condition over them may go into its WHERE; none where it may not.
std::optional<Columns> columns_of(const sqlkit::Query& query, const std::vector<sqlkit::Ident>& renamed,
                                  const RewriteContext& context) {
  // A limit picks rows among the others; a lock clause locks the rows the query reads.
  if (query.limit || query.offset || query.fetch || query.limit_by || !query.locks.empty()) return std::nullopt;
  const auto* select = query.body->get_if<sqlkit::Select>();
  if (!select || select->qualify || select->sample || !select->windows.empty() || select_has_window_calls(*select) ||
      (select->distinct && select->distinct->on_form) || renamed.size() > select->projection.size())
    return std::nullopt;
  const bool grouped = select_is_aggregation(*select, *context.registry);
  if (grouped) {
    const sqlkit::GroupBy& by = select->group_by;
    if (select->having || by.all || !by.modifiers.empty() || by.exprs.empty() ||
        std::ranges::any_of(by.exprs, [](const sqlkit::Expr& e) {
          return e.is<sqlkit::GroupingSets>() || e.is<sqlkit::Cube>() || e.is<sqlkit::Rollup>();
        }))
      return std::nullopt;
  }
  const absl::flat_hash_set<std::string> aliases = alias_names(*select, context.dialect);
  Columns columns;
  for (std::size_t i = 0; i < select->projection.size(); ++i) {
    const sqlkit::SelectItem& item = select->projection[i];
    const sqlkit::Expr* e = select_item_expr_if(item);
    // The columns of a wildcard, or of an item the dialect may turn into several, are not known by name, nor
    // the positions of the items after it.
    if (!e || e->is<sqlkit::StarExpr>() || is_multi_column_item(item, context.dialect)) return std::nullopt;
    const sqlkit::Ident* own = select_item_name_ident(item);
    const sqlkit::Ident* name = i < renamed.size() ? &renamed[i] : own;
    if (!name) continue;
    std::optional<sqlkit::Expr> column;
    const auto* bare = e->get_if<sqlkit::Ident>();
    const bool reads_alias = bare && aliases.contains(context.dialect.folded_name(*bare)) &&
                             !(std::holds_alternative<sqlkit::ExprWithAlias>(item) &&
                               context.dialect.folded_name(*own) == context.dialect.folded_name(*bare));
    const bool key = !grouped || std::ranges::find(select->group_by.exprs, *e) != select->group_by.exprs.end();
    if (is_column(*e) && !reads_alias && key) column = *e;
    auto [at, inserted] = columns.try_emplace(context.dialect.folded_name(*name), std::move(column));
    if (!inserted) at->second.reset();
  }
  return columns;
}

// The conjuncts of a SELECT's WHERE and of its inner joins' ON conditions, each filed under the one relation
// whose columns it may read alone, and how the SELECT names the columns of its relations.
struct Conditions {
  std::vector<sqlkit::Expr> conjuncts;
  // The positions of the conjuncts that name the relation (by its folded name) and no other; under "" those
  // that read bare names only.
  absl::flat_hash_map<std::string, std::vector<std::size_t>> by_relation;
  // Whether the SELECT reads one relation, whose columns a bare name may read.
  bool sole = false;
  // The names of the SELECT's item aliases, which a bare name may read in some databases.
  absl::flat_hash_set<std::string> aliases;
};

Conditions conditions_of(const sqlkit::Select& select, const RewriteContext& context) {
  Conditions conditions;
  conditions.sole = select.from.size() == 1 && select.from.front().joins.empty();
  conditions.aliases = alias_names(select, context.dialect);
  // The rows that an inner join's ON rejects are none of the SELECT's, as those its WHERE rejects (a LEFT
  // join's ON keeps its left rows).
  if (select.selection) conditions.conjuncts = flatten_and(*select.selection);
  for (const sqlkit::TableWithJoins& item : select.from)
    for (const sqlkit::Join& join : item.joins)
      if (const auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint);
          on && join.kind == sqlkit::JoinKind::Inner && join.strictness == sqlkit::JoinStrictness::None)
        for (sqlkit::Expr& conjunct : flatten_and(on->expr)) conditions.conjuncts.push_back(std::move(conjunct));
  for (std::size_t i = 0; i < conditions.conjuncts.size(); ++i) {
    std::optional<std::string> relation;
    bool one = true;
    sql::walk_exprs(conditions.conjuncts[i], [&](const sqlkit::Expr& e) {
      const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>();
      if (!qualified || qualified->parts.size() < 2) return true;
      std::string name = context.dialect.folded_name(qualified->parts[qualified->parts.size() - 2]);
      one = !relation || *relation == name;
      relation = std::move(name);
      return one;
    });
    if (one) conditions.by_relation[relation.value_or("")].push_back(i);
  }
  return conditions;
}

// `conjunct` over the columns of the relation `name` only, each replaced by the column it stands for; none
// where it reads anything else or holds a node that may not be copied.
std::optional<sqlkit::Expr> over_columns(sqlkit::Expr conjunct, const Conditions& conditions,
                                         const sqlkit::Ident* name, const Columns& columns,
                                         const RewriteContext& context) {
  bool copyable = true;
  bool reads = false;
  auto column = [&](const sqlkit::Ident& part) -> const std::optional<sqlkit::Expr>* {
    auto found = columns.find(context.dialect.folded_name(part));
    return found == columns.end() ? nullptr : &found->second;
  };
  sql::walk_exprs(conjunct, [&](sqlkit::Expr& e) {
    if (!copyable) return;
    if (!copyable_node(e)) {
      copyable = false;
      return;
    }
    const std::optional<sqlkit::Expr>* stands_for = nullptr;
    if (const auto* bare = e.get_if<sqlkit::Ident>()) {
      if (conditions.sole && !conditions.aliases.contains(context.dialect.folded_name(*bare)))
        stands_for = column(*bare);
    } else if (const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>()) {
      if (name && qualified->parts.size() == 2 &&
          context.dialect.folded_name(qualified->parts[0]) == context.dialect.folded_name(*name))
        stands_for = column(qualified->parts[1]);
    } else {
      return;
    }
    if (!stands_for || !*stands_for) {
      copyable = false;
      return;
    }
    e = **stands_for;
    reads = true;
  });
  if (!copyable || !reads) return std::nullopt;
  return conjunct;
}

// The conjuncts of the conditions that read only the columns of the relation `name` (none: unnamed), in written
// order, written over its query's columns.
std::vector<sqlkit::Expr> filter_of(const Conditions& conditions, const sqlkit::Ident* name, const Columns& columns,
                                    const RewriteContext& context) {
  std::vector<std::size_t> candidates;
  auto add = [&](const std::string& relation) {
    if (auto found = conditions.by_relation.find(relation); found != conditions.by_relation.end())
      candidates.insert(candidates.end(), found->second.begin(), found->second.end());
  };
  if (name) add(context.dialect.folded_name(*name));
  if (conditions.sole) add("");
  std::ranges::sort(candidates);
  std::vector<sqlkit::Expr> copies;
  for (std::size_t i : candidates)
    if (auto copy = over_columns(conditions.conjuncts[i], conditions, name, columns, context))
      copies.push_back(std::move(*copy));
  return copies;
}

// `conditions` as conditions of the WHERE of the query's SELECT, after its own: those that decide there on the
// row's own values. Another (one over a relation that an outer join there fills with NULLs) would let its
// check skip no row, and only make a check that must meet the rows of the answer refuse the query.
void add_conditions(sqlkit::Query& query, std::vector<sqlkit::Expr> conditions) {
  sqlkit::Select& select = *query.body->get_if<sqlkit::Select>();
  for (sqlkit::Expr& condition : conditions) {
    if (!decides_on_own_values(select, condition)) continue;
    select.selection =
        select.selection ? sql::and_expr(std::move(*select.selection), std::move(condition)) : std::move(condition);
  }
}

// How often each name is written anywhere in a query (ASCII case ignored), and how often as the relation
// part of a column reference.
struct NameUses {
  absl::flat_hash_map<std::string, std::size_t> written;
  absl::flat_hash_map<std::string, std::size_t> qualifying;

  bool expr(sqlkit::Expr& e) {
    if (const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>())
      for (std::size_t i = 0; i + 1 < qualified->parts.size(); ++i)
        if (auto found = qualifying.find(ascii_lower(qualified->parts[i].value)); found != qualifying.end())
          ++found->second;
    return true;
  }
  void select(sqlkit::Select&, const SelectPlace&) {}
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return false; }
};

}  // namespace

void copy_filters_into_derived_tables(sqlkit::Select& select, const RewriteContext& context) {
  std::vector<sqlkit::Derived*> derived_tables;
  for (sqlkit::TableFactor* relation : whole_relations(select))
    if (auto* derived = relation->get_if<sqlkit::Derived>();
        derived && !derived->lateral && !context.engine_derived_tables.contains(derived->subquery.get()))
      derived_tables.push_back(derived);
  if (derived_tables.empty()) return;
  const Conditions conditions = conditions_of(select, context);
  for (sqlkit::Derived* derived : derived_tables) {
    const std::vector<sqlkit::Ident> renamed = derived->alias ? derived->alias->columns : std::vector<sqlkit::Ident>{};
    auto columns = columns_of(*derived->subquery, renamed, context);
    if (!columns) continue;
    const sqlkit::Ident* name = derived->alias ? &derived->alias->name : nullptr;
    add_conditions(*derived->subquery, filter_of(conditions, name, *columns, context));
  }
}

void copy_filters_into_ctes(sqlkit::Query& query, const RewriteContext& context) {
  if (!query.with || query.with->recursive) return;
  auto* select = query.body->get_if<sqlkit::Select>();
  if (!select) return;
  // The reads of each CTE by name among the SELECT's relations that reach its WHERE row by row.
  absl::flat_hash_map<std::string, std::vector<const sqlkit::Table*>> reads;
  for (const sqlkit::TableFactor* relation : whole_relations(*select)) {
    const auto* table = relation->get_if<sqlkit::Table>();
    if (!table || table->args || table->sample || table->final || table->name.parts.size() != 1) continue;
    reads[ascii_lower(table->name.parts.front().value)].push_back(table);
  }
  NameUses uses;
  std::vector<sqlkit::Cte*> read;
  for (sqlkit::Cte& cte : query.with->ctes) {
    const std::string name = ascii_lower(cte.alias.name.value);
    if (!reads.contains(name) || uses.written.contains(name)) continue;
    uses.written[name] = 0;
    uses.qualifying[name] = 0;
    read.push_back(&cte);
  }
  if (read.empty()) return;
  const Conditions conditions = conditions_of(*select, context);
  // A CTE written anywhere else than as its name, its reads and the relation part of column references may
  // be read there too: it is left alone.
  for (const std::string& name : sqlkit::identifiers(query))
    if (auto found = uses.written.find(ascii_lower(name)); found != uses.written.end()) ++found->second;
  StatementWalk<NameUses>(uses).query(query);
  for (sqlkit::Cte* cte : read) {
    const std::string name = ascii_lower(cte->alias.name.value);
    const std::vector<const sqlkit::Table*>& tables = reads[name];
    if (uses.written[name] != 1 + tables.size() + uses.qualifying[name]) continue;
    std::vector<std::vector<sqlkit::Expr>> filters;
    for (const sqlkit::Table* table : tables) {
      // A name that only ASCII case tells from the CTE's may name another table.
      if (context.dialect.folded_name(table->name.parts.front()) != context.dialect.folded_name(cte->alias.name)) break;
      std::vector<sqlkit::Ident> renamed = table->alias && !table->alias->columns.empty() ? table->alias->columns
                                                                                           : cte->alias.columns;
      auto columns = columns_of(*cte->query, renamed, context);
      if (!columns) break;
      auto filter = filter_of(conditions, table->alias ? &table->alias->name : &table->name.parts.front(), *columns,
                              context);
      if (filter.empty()) break;
      filters.push_back(std::move(filter));
    }
    if (filters.size() != tables.size()) continue;
    if (filters.size() == 1) {
      add_conditions(*cte->query, std::move(filters.front()));
      continue;
    }
    // Read several times, the CTE keeps the rows some read keeps.
    std::optional<sqlkit::Expr> any;
    for (std::vector<sqlkit::Expr>& filter : filters) {
      sqlkit::Expr all = sqlkit::Nested{*sql::and_exprs(std::move(filter))};
      any = any ? sqlkit::Expr(sqlkit::BinaryOp{std::move(*any), sqlkit::BinaryOperator::Or, std::move(all)})
                : std::move(all);
    }
    add_conditions(*cte->query, {std::move(*any)});
  }
}

}  // namespace lumaret::rewriter
