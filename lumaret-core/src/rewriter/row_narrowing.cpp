#include "rewriter/row_narrowing.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "rewriter/derived_filters.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/helpers.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// A named table of the FROM, the name its columns are qualified by, and its columns as the catalog lists them.
struct Relation {
  const sqlkit::Table* table = nullptr;
  sqlkit::Ident name;
  const std::vector<std::string>* columns = nullptr;
  bool as_stored = false;
};

bool same_name(const sqlkit::Ident& a, const sqlkit::Ident& b) {
  if (a.quote != sqlkit::QuoteStyle::None || b.quote != sqlkit::QuoteStyle::None) return a.value == b.value;
  return ascii_iequals(a.value, b.value);
}

bool has_column(const Relation& relation, const sqlkit::Ident& column) {
  return std::ranges::any_of(*relation.columns,
                             [&](const std::string& listed) { return ascii_iequals(listed, column.value); });
}

// The FROM's relations, where it is a comma list of named tables (no join, table function or sample) that
// the catalog lists, under distinct names; none otherwise.
std::optional<std::vector<Relation>> relations_of(const sqlkit::Select& select, std::span<const ListedRelation> listed) {
  std::vector<Relation> relations;
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    const sqlkit::TableWithJoins& item = select.from[i];
    const auto* table = item.relation.get_if<sqlkit::Table>();
    if (!item.joins.empty() || !table || table->name.parts.empty() || table->args || table->sample || table->final ||
        (table->alias && !table->alias->columns.empty()))
      return std::nullopt;
    auto entry = std::ranges::find(listed, i, &ListedRelation::from_index);
    if (entry == listed.end() || !entry->columns || entry->columns->empty()) return std::nullopt;
    sqlkit::Ident name = table->alias ? table->alias->name : table->name.parts.back();
    for (const Relation& other : relations)
      if (same_name(other.name, name)) return std::nullopt;
    relations.push_back(Relation{table, std::move(name), entry->columns, entry->as_stored});
  }
  return relations;
}

// The relation a column reference reads: a bare name of exactly one relation's columns, or a name qualified
// by one relation's name with one of its columns. None for any other expression.
std::optional<std::size_t> relation_read(const sqlkit::Expr& e, std::span<const Relation> relations) {
  std::optional<std::size_t> found;
  if (const auto* bare = e.get_if<sqlkit::Ident>()) {
    for (std::size_t i = 0; i < relations.size(); ++i)
      if (has_column(relations[i], *bare)) {
        if (found) return std::nullopt;
        found = i;
      }
  } else if (const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>(); qualified && qualified->parts.size() == 2) {
    for (std::size_t i = 0; i < relations.size(); ++i)
      if (same_name(relations[i].name, qualified->parts[0]) && has_column(relations[i], qualified->parts[1])) found = i;
  }
  return found;
}

const sqlkit::Expr& unnested(const sqlkit::Expr& e) {
  const sqlkit::Expr* at = &e;
  while (const auto* nested = at->get_if<sqlkit::Nested>()) at = nested->expr.get();
  return *at;
}

class Implication;

// Whether the query of an IN subquery, found among `queries`, has the same rows wherever it is evaluated.
bool stands_alone(const sqlkit::Query& query, std::span<const ListedQuery> queries);

class Implication {
 public:
  explicit Implication(std::vector<Relation> relations, std::span<const ListedQuery> queries = {})
      : relations_(std::move(relations)), queries_(queries) {}

  std::span<const Relation> relations() const { return relations_; }

  // Whether `e` reads columns, only of the relations `allowed` accepts, and holds only nodes a copy may hold.
  template <class Allowed>
  bool reads_only(const sqlkit::Expr& e, Allowed allowed, bool must_read = true) const {
    bool reads = false;
    const bool clean = sql::walk_exprs(e, [&](const sqlkit::Expr& x) {
      // The walk goes on into the tested expression, not into the subquery.
      if (const auto* in = x.get_if<sqlkit::InSubquery>()) return stands_alone(*in->subquery, queries_);
      if (!copyable_node(x)) return false;
      if (!x.is<sqlkit::Ident>() && !x.is<sqlkit::CompoundIdentifier>()) return true;
      const std::optional<std::size_t> relation = relation_read(x, relations_);
      reads = true;
      return relation && allowed(*relation);
    });
    return clean && (reads || !must_read);
  }

  // `e` with each column reference qualified by the name of the relation it reads.
  sqlkit::Expr qualified(sqlkit::Expr e) const {
    sql::walk_exprs(e, [&](sqlkit::Expr& x) {
      if (!x.is<sqlkit::Ident>() && !x.is<sqlkit::CompoundIdentifier>()) return;
      const std::optional<std::size_t> relation = relation_read(x, relations_);
      if (!relation) return;
      const auto* bare = x.get_if<sqlkit::Ident>();
      sqlkit::Ident column = bare ? *bare : x.get_if<sqlkit::CompoundIdentifier>()->parts[1];
      x = sqlkit::CompoundIdentifier{{relations_[*relation].name, std::move(column)}};
    });
    return e;
  }

  // A condition on the relations `allowed` accepts that `e` implies: `e` itself where it reads only them,
  // the AND of what its conjuncts imply, the OR of what its arms imply where each implies one.
  template <class Allowed>
  std::optional<sqlkit::Expr> implied(const sqlkit::Expr& written, Allowed allowed) const {
    const sqlkit::Expr& e = unnested(written);
    if (reads_only(e, allowed)) return qualified(e);
    const auto* binary = e.get_if<sqlkit::BinaryOp>();
    if (!binary) return std::nullopt;
    std::optional<sqlkit::Expr> left = implied(*binary->left, allowed);
    if (binary->op == sqlkit::BinaryOperator::Or && !left) return std::nullopt;
    std::optional<sqlkit::Expr> right = implied(*binary->right, allowed);
    if (binary->op == sqlkit::BinaryOperator::And) {
      if (left && right) return sql::and_expr(std::move(*left), std::move(*right));
      return left ? std::move(left) : std::move(right);
    }
    if (binary->op == sqlkit::BinaryOperator::Or && right)
      return sqlkit::BinaryOp{std::move(*left), sqlkit::BinaryOperator::Or, std::move(*right)};
    return std::nullopt;
  }

 private:
  std::vector<Relation> relations_;
  std::span<const ListedQuery> queries_;
};

bool stands_alone(const sqlkit::Query& query, std::span<const ListedQuery> queries) {
  const auto entry = std::ranges::find(queries, &query, &ListedQuery::query);
  const auto* select = query.body->get_if<sqlkit::Select>();
  if (entry == queries.end() || !select || !rows_as_read(query, *select) || !query.settings.empty() || query.format ||
      select->projection.size() != 1)
    return false;
  std::optional<std::vector<Relation>> relations = relations_of(*select, entry->listed);
  if (!relations || !std::ranges::all_of(*relations, &Relation::as_stored)) return false;
  // Every name reads a table of its own FROM, so that it reads the same rows wherever it stands; no nested
  // subquery, call or parameter.
  const Implication own(std::move(*relations));
  const auto* item = std::get_if<sqlkit::UnnamedExpr>(&select->projection.front());
  const auto any = [](std::size_t) { return true; };
  return item && own.reads_only(item->expr, any, false) &&
         (!select->selection || own.reads_only(*select->selection, any, false));
}

// The conjuncts that `e` holds whatever arm of its ORs holds: its own conjuncts, and those every arm of an
// OR among them holds (compared as written).
std::vector<sqlkit::Expr> common_conjuncts(const sqlkit::Expr& written) {
  const sqlkit::Expr& e = unnested(written);
  const auto* binary = e.get_if<sqlkit::BinaryOp>();
  if (!binary || (binary->op != sqlkit::BinaryOperator::And && binary->op != sqlkit::BinaryOperator::Or)) return {e};
  std::vector<sqlkit::Expr> left = common_conjuncts(*binary->left);
  std::vector<sqlkit::Expr> right = common_conjuncts(*binary->right);
  if (binary->op == sqlkit::BinaryOperator::And) {
    left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    return left;
  }
  std::erase_if(left, [&](const sqlkit::Expr& c) { return std::ranges::find(right, c) == right.end(); });
  return left;
}

// Whether `e` is `a = b` with a column of one of the relations `first` and `second` on each side.
bool joins(const sqlkit::Expr& e, std::size_t first, std::size_t second, std::span<const Relation> relations) {
  const auto* binary = unnested(e).get_if<sqlkit::BinaryOp>();
  if (!binary || binary->op != sqlkit::BinaryOperator::Eq) return false;
  const std::optional<std::size_t> left = relation_read(unnested(*binary->left), relations);
  const std::optional<std::size_t> right = relation_read(unnested(*binary->right), relations);
  return left && right && ((*left == first && *right == second) || (*left == second && *right == first));
}

bool holds_query(const sqlkit::Expr& e, const sqlkit::Query& query) {
  return !sql::walk_exprs(e, [&](const sqlkit::Expr& x) { return subquery_of(x) != &query; });
}

// Whether the column reference `e` names no column of `relations`: a column of a query around them.
bool reads_around(const sqlkit::Expr& e, std::span<const Relation> relations) {
  if (const auto* bare = e.get_if<sqlkit::Ident>())
    return std::ranges::none_of(relations, [&](const Relation& r) { return has_column(r, *bare); });
  const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>();
  return qualified && qualified->parts.size() == 2 &&
         std::ranges::none_of(relations, [&](const Relation& r) { return same_name(r.name, qualified->parts[0]); });
}

sqlkit::Expr semi_join(const Relation& relation, std::vector<sqlkit::Expr> conditions) {
  sqlkit::Select test;
  test.projection.emplace_back(sqlkit::UnnamedExpr{sql::int_literal(1)});
  test.from.push_back(sqlkit::TableWithJoins{*relation.table, {}});
  test.selection = sql::and_exprs(std::move(conditions));
  return sqlkit::Exists{sql::query_from_select(std::move(test)), false};
}

}  // namespace

std::vector<sqlkit::Expr> enclosing_row_conditions(const sqlkit::Select& select, std::size_t table,
                                                   std::span<const ListedRelation> listed,
                                                   const sqlkit::Select& enclosing, const sqlkit::Query& subquery,
                                                   std::span<const ListedRelation> enclosing_listed,
                                                   std::span<const ListedQuery> enclosing_queries) {
  std::vector<sqlkit::Expr> out;
  // One table, whose columns the catalog lists whole (a UDF's function receives them): a name that is none
  // of them reads the query around.
  if (!select.selection || !enclosing.selection || select.from.size() != 1 || table != 0) return out;
  std::optional<std::vector<Relation>> inner_relations = relations_of(select, listed);
  std::optional<std::vector<Relation>> outer_relations = relations_of(enclosing, enclosing_listed);
  if (!inner_relations || !outer_relations) return out;
  const Implication inner(std::move(*inner_relations));
  const Implication outer(std::move(*outer_relations), enclosing_queries);
  // The enclosing WHERE's conjuncts but the one that holds the subquery.
  std::vector<const sqlkit::Expr*> rest = conjuncts_in_place(*enclosing.selection);
  const auto holder = std::ranges::find_if(rest, [&](const sqlkit::Expr* c) { return holds_query(*c, subquery); });
  if (holder == rest.end()) return out;
  rest.erase(holder);
  for (std::size_t other = 0; other < outer.relations().size(); ++other) {
    const Relation& relation = outer.relations()[other];
    if (!relation.as_stored || same_name(relation.name, inner.relations()[table].name)) continue;
    std::vector<sqlkit::Expr> conditions;
    for (const sqlkit::Expr& conjunct : flatten_and(*select.selection)) {
      const auto* binary = unnested(conjunct).get_if<sqlkit::BinaryOp>();
      if (!binary || binary->op != sqlkit::BinaryOperator::Eq) continue;
      const sqlkit::Expr* sides[] = {&unnested(*binary->left), &unnested(*binary->right)};
      for (int own = 0; own < 2; ++own) {
        const sqlkit::Expr& theirs = *sides[1 - own];
        if (relation_read(*sides[own], inner.relations()) == table && reads_around(theirs, inner.relations()) &&
            relation_read(theirs, outer.relations()) == other) {
          // Each side where it was written: the comparison is the one the subquery makes.
          sqlkit::Expr mine = inner.qualified(*sides[own]);
          sqlkit::Expr around = outer.qualified(theirs);
          conditions.push_back(own == 0 ? sqlkit::BinaryOp{std::move(mine), sqlkit::BinaryOperator::Eq, std::move(around)}
                                        : sqlkit::BinaryOp{std::move(around), sqlkit::BinaryOperator::Eq, std::move(mine)});
          break;
        }
      }
    }
    if (conditions.empty()) continue;
    const std::size_t keys = conditions.size();
    for (const sqlkit::Expr* conjunct : rest)
      if (auto own = outer.implied(*conjunct, [&](std::size_t r) { return r == other; })) conditions.push_back(*own);
    // Without a condition on the other table's own rows the join only asks for a partner.
    if (conditions.size() > keys) out.push_back(semi_join(relation, std::move(conditions)));
  }
  return out;
}

bool rows_as_read(const sqlkit::Query& query, const sqlkit::Select& select) {
  return !query.with && !query.order_by && !query.limit_by && !query.limit && !query.offset && !query.fetch &&
         query.locks.empty() && !select.distinct && !select.prewhere && select.group_by.empty() && !select.having &&
         select.windows.empty() && !select.qualify && !select.sample;
}

bool reads_only_table(const sqlkit::Expr& e, const sqlkit::Ident& name, const std::vector<std::string>& columns,
                      bool reads) {
  const Implication implication({Relation{nullptr, name, &columns, false}});
  return implication.reads_only(e, [](std::size_t) { return true; }, reads);
}

std::vector<sqlkit::Expr> implied_row_conditions(const sqlkit::Select& select, std::size_t table,
                                                 std::span<const ListedRelation> listed, bool semi_joins) {
  std::vector<sqlkit::Expr> out;
  if (!select.selection || select.from.size() < 2 || table >= select.from.size()) return out;
  std::optional<std::vector<Relation>> relations = relations_of(select, listed);
  if (!relations) return out;
  const Implication implication(std::move(*relations));
  const sqlkit::Expr& where = *select.selection;
  if (auto own = implication.implied(where, [&](std::size_t r) { return r == table; }))
    out = flatten_and(*own);
  if (!semi_joins) return out;
  const std::vector<sqlkit::Expr> common = common_conjuncts(where);
  for (std::size_t other = 0; other < implication.relations().size(); ++other) {
    if (other == table || !implication.relations()[other].as_stored) continue;
    std::vector<sqlkit::Expr> conditions;
    for (const sqlkit::Expr& conjunct : common)
      if (joins(conjunct, table, other, implication.relations())) conditions.push_back(implication.qualified(conjunct));
    if (conditions.empty()) continue;
    // Without a condition on the other table's own rows the join only asks for a partner, which most rows have.
    std::optional<sqlkit::Expr> own = implication.implied(where, [&](std::size_t r) { return r == other; });
    if (!own) continue;
    conditions.push_back(std::move(*own));
    out.push_back(semi_join(implication.relations()[other], std::move(conditions)));
  }
  return out;
}

}  // namespace lumaret::rewriter
