/*
 * Works out which expression each output column of a SELECT, or of a row of assignments, stands
 * for, and rewrites SELECT projection lists in place. `insert_output_mapping` fills an
 * `OutputColumnMapping` by normalized name and turns a name bound to two different expressions
 * into an ambiguous one; the three mapping builders feed it from target lists, assignments and
 * projections. `StarSource` walks a FROM clause against the table catalog and lists the columns a
 * wildcard stands for, and `expand_wildcards` uses it to replace `*` and `q.*` items, applying
 * their EXCLUDE, EXCEPT, REPLACE and RENAME options. The remaining helpers read item names and
 * expressions, resolve positional and alias references, and move items to the front while shifting
 * positional GROUP BY, DISTINCT ON and ORDER BY numbers so they keep naming the same items.
 */
#include "rewriter/projection.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sqlkit/printer.hpp>

#include "identifiers.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_positions.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

// Once a name is ambiguous it stays so, and a repeat with an equal expression changes nothing. For
// `SELECT a AS x, b AS x, c AS x` the second item erases x's entry and marks it ambiguous, and the
// third is ignored.
void insert_output_mapping(OutputColumnMapping& mapping, std::string_view name, sqlkit::Expr expr) {
  // Keyed as the columns are looked up: a name written quoted ("Id") is the column Id.
  std::string key = normalize_key(name);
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

// The mapping is marked complete. By name, each named single-column item maps its own name; by
// position, `targets[i]` maps to item i. For targets (a, b, c) and `SELECT x, *`, positional
// mapping gives a→x and stops at `*`, so b and c go to `after_wildcard`.
OutputColumnMapping target_output_mapping(std::span<const std::string> targets, bool by_name,
                                          const sqlkit::Select& select, SqlDialect dialect) {
  OutputColumnMapping mapping;
  mapping.complete = true;
  const auto& items = select.projection;
  auto several = [dialect](const sqlkit::SelectItem& item) { return is_multi_column_item(item, dialect); };
  const bool wildcard = std::ranges::any_of(items, several);
  if (by_name) {
    for (const sqlkit::SelectItem& item : items)
      if (auto name = select_item_output_name(item); name && !several(item))
        insert_output_mapping(mapping, *name, select_item_expr(item));
  } else {
    // Stops at the first multi-column item, whose width is unknown, so later positions no longer
    // line up with targets.
    for (std::size_t i = 0; i < targets.size() && i < items.size() && !several(items[i]); ++i)
      insert_output_mapping(mapping, targets[i], select_item_expr(items[i]));
  }
  // A wildcard fills an unknown number of columns (by name: columns of unknown names).
  if (wildcard)
    for (const std::string& target : targets) {
      std::string key = normalize_key(target);
      if (!mapping.columns.contains(key) && !mapping.ambiguous.contains(key)) mapping.after_wildcard.insert(key);
    }
  return mapping;
}

// Only single, non-tuple targets are mapped, keyed by their last part lower-cased; a later
// assignment to the same column replaces an earlier one. With `columns`, every column left
// unassigned maps to `qualifier.column`, the value the row already holds.
OutputColumnMapping assigned_row_mapping(std::span<const sqlkit::Assignment> assignments,
                                         const std::vector<sqlkit::Ident>& qualifier,
                                         const std::vector<std::string>* columns) {
  OutputColumnMapping mapping;
  for (const sqlkit::Assignment& assignment : assignments)
    if (!assignment.tuple && assignment.target.size() == 1 && !assignment.target.front().parts.empty())
      mapping.columns.insert_or_assign(ascii_lower(assignment.target.front().parts.back().value), assignment.value);
  if (!columns) return mapping;
  for (const std::string& column : *columns) {
    std::string key = normalize_key(column);
    if (mapping.columns.contains(key)) continue;
    std::vector<sqlkit::Ident> parts = qualifier;
    parts.push_back(sql::written_ident(column));
    mapping.columns.emplace(std::move(key), sqlkit::Expr(sqlkit::CompoundIdentifier{std::move(parts)}));
  }
  return mapping;
}

bool is_wildcard_item(const sqlkit::SelectItem& item) {
  return std::holds_alternative<sqlkit::Wildcard>(item) || std::holds_alternative<sqlkit::QualifiedWildcard>(item);
}

// True for `*` and `q.*`, and for an expression that calls, anywhere inside it, a function the
// dialect expands into several columns (DuckDB unnest or columns, ClickHouse columns or untuple),
// matched by the call name's last part in lower case. Other dialects count only wildcards.
bool is_multi_column_item(const sqlkit::SelectItem& item, SqlDialect dialect) {
  if (is_wildcard_item(item)) return true;
  const sqlkit::Expr* expr = select_item_expr_if(item);
  if (!expr) return false;
  auto expands = [dialect](std::string_view name) {
    if (dialect == SqlDialect::DuckDb) return name == "unnest" || name == "columns";
    if (dialect == SqlDialect::ClickHouse) return name == "columns" || name == "untuple";
    return false;
  };
  bool found = false;
  walk_exprs_pruned(*expr, [&](const sqlkit::Expr& e) {
    if (const auto* call = e.get_if<sqlkit::Function>(); call && !call->name.parts.empty() &&
                                                         expands(ascii_lower(call->name.parts.back().value)))
      found = true;
    // Returning false once a call is found ends the walk early.
    return !found;
  });
  return found;
}

namespace {

// One column a wildcard can stand for: the relation it belongs to (an index into `StarSource::relations`),
// the reference that reads it and the name it is returned under.
struct StarColumn {
  std::size_t relation = 0;
  sqlkit::Expr reference;
  sqlkit::Ident name;
};

// A relation of the FROM clause: the lower-cased names by which `q.*` names it, and its columns.
struct StarRelation {
  // An aliased relation is named by its alias only; an unaliased table by its whole normalized
  // name and by its last part.
  std::vector<std::string> names;
  std::vector<StarColumn> columns;
};

// The FROM clause as its wildcards see it.
class StarSource {
 public:
  // `relations_` grows across calls, and `StarColumn::relation` indexes into it, so columns must
  // be matched against the same source that produced them.
  explicit StarSource(const TableCatalog& catalog) : catalog_(catalog) {}

  // The columns `*` stands for, the relations registered on the way; none when a column is not known.
  std::optional<std::vector<StarColumn>> from_clause(const std::vector<sqlkit::TableWithJoins>& from) {
    // Each FROM item's columns are appended in FROM order; one unresolvable item makes the whole
    // expansion unknown.
    std::vector<StarColumn> star;
    for (const sqlkit::TableWithJoins& item : from) {
      auto columns = from_item(item);
      if (!columns) return std::nullopt;
      star.insert(star.end(), columns->begin(), columns->end());
    }
    return star;
  }

  const std::vector<StarRelation>& relations() const { return relations_; }

 private:
  std::optional<std::vector<StarColumn>> from_item(const sqlkit::TableWithJoins& item) {
    auto star = relation(item.relation);
    if (!star) return std::nullopt;
    for (const sqlkit::Join& join : item.joins) {
      // Joins with a strictness (such as ANY or ALL) and NATURAL joins have column sets this code
      // does not work out, so no expansion is given.
      if (join.strictness != sqlkit::JoinStrictness::None ||
          std::holds_alternative<sqlkit::JoinNatural>(join.constraint))
        return std::nullopt;
      auto right = relation(join.relation);
      if (!right) return std::nullopt;
      const auto* using_columns = std::get_if<sqlkit::JoinUsing>(&join.constraint);
      switch (join.kind) {
        case sqlkit::JoinKind::Inner:
        case sqlkit::JoinKind::Left:
        case sqlkit::JoinKind::Cross:
          // The USING columns are returned once, from the left.
          if (using_columns)
            std::erase_if(*right, [&](const StarColumn& column) {
              return std::ranges::any_of(using_columns->columns, [&](const sqlkit::Ident& name) {
                return ascii_iequals(name.value, column.name.value);
              });
            });
          star->insert(star->end(), right->begin(), right->end());
          break;
        case sqlkit::JoinKind::Right:
        case sqlkit::JoinKind::Full:
          // A RIGHT or FULL join with USING gets no expansion at all.
          if (using_columns) return std::nullopt;
          star->insert(star->end(), right->begin(), right->end());
          break;
        // The right side's columns stay out of `*`, though its relation is registered and `q.*`
        // can still name it.
        case sqlkit::JoinKind::Semi:
        case sqlkit::JoinKind::Anti:
        case sqlkit::JoinKind::LeftSemi:
        case sqlkit::JoinKind::LeftAnti:
          break;
        default:
          return std::nullopt;
      }
    }
    return star;
  }

  // The columns of one relation, registered under its names.
  std::optional<std::vector<StarColumn>> relation(const sqlkit::TableFactor& factor) {
    // A parenthesized join without an alias expands to its own joins' columns; with an alias it
    // gives none.
    if (const auto* nested = factor.get_if<sqlkit::NestedJoin>()) {
      if (nested->alias) return std::nullopt;
      return from_item(*nested->table);
    }
    std::optional<std::vector<sqlkit::Ident>> names;
    std::vector<sqlkit::Ident> qualifier;
    StarRelation entry;
    if (const auto* table = factor.get_if<sqlkit::Table>()) {
      // Table functions and unnamed tables give none, as do tables the catalog lacks or lists with
      // no columns.
      if (table->args || table->name.parts.empty()) return std::nullopt;
      const std::vector<std::string>* columns = catalog_.columns(sqlkit::to_sql(table->name));
      if (!columns || columns->empty()) return std::nullopt;
      names.emplace();
      for (const std::string& column : *columns) names->push_back(sql::written_ident(column));
      if (table->alias) {
        qualifier.push_back(table->alias->name);
      } else {
        qualifier = table->name.parts;
        entry.names.push_back(normalize_key(sqlkit::to_sql(table->name)));
      }
    } else if (const auto* derived = factor.get_if<sqlkit::Derived>()) {
      // A derived table needs an alias to be referenced; its column names come from its query's
      // first SELECT.
      if (!derived->alias) return std::nullopt;
      names = output_names(*derived->subquery);
      qualifier.push_back(derived->alias->name);
    }
    // Any other kind of table factor leaves `names` unset and gives none.
    if (!names) return std::nullopt;
    const std::optional<sqlkit::TableAlias>* alias = nullptr;
    // `names` is set only for a table or a derived table, so the factor is a derived table when
    // not a table.
    if (const auto* table = factor.get_if<sqlkit::Table>()) alias = &table->alias;
    else alias = &factor.get_if<sqlkit::Derived>()->alias;
    // An alias column list renames columns from the left: alias `t(x)` over columns a, b gives x,
    // b. More names than columns gives none.
    if (*alias) {
      const std::vector<sqlkit::Ident>& renamed = (*alias)->columns;
      if (renamed.size() > names->size()) return std::nullopt;
      std::copy(renamed.begin(), renamed.end(), names->begin());
      entry.names.push_back(ascii_lower((*alias)->name.value));
    } else {
      entry.names.push_back(ascii_lower(qualifier.back().value));
    }

    // The index taken before the push is the position this entry gets, which its columns record.
    std::size_t index = relations_.size();
    for (sqlkit::Ident& name : *names) {
      std::vector<sqlkit::Ident> parts = qualifier;
      parts.push_back(name);
      entry.columns.push_back(StarColumn{index, sqlkit::CompoundIdentifier{std::move(parts)}, std::move(name)});
    }
    relations_.push_back(std::move(entry));
    return relations_.back().columns;
  }

  // The names of a query's output columns, when each is known.
  std::optional<std::vector<sqlkit::Ident>> output_names(const sqlkit::Query& query) const {
    // The column names of a set operation come from its left side, so the walk follows left
    // branches and nested queries down to the first SELECT.
    const sqlkit::SetExpr* body = query.body.get();
    while (true) {
      if (const auto* operation = body->get_if<sqlkit::SetOperation>()) body = operation->left.get();
      else if (const auto* nested = body->get_if<sqlkit::NestedQuery>()) body = nested->query->body.get();
      else break;
    }
    const auto* select = body->get_if<sqlkit::Select>();
    if (!select) return std::nullopt;
    sqlkit::Select expanded = *select;
    // The copy's own wildcards are expanded with the same catalog, so `SELECT *` inside a derived
    // table is resolved recursively.
    if (!expand_wildcards(expanded, catalog_)) return std::nullopt;
    std::vector<sqlkit::Ident> names;
    for (const sqlkit::SelectItem& item : expanded.projection) {
      const sqlkit::Ident* name = select_item_name_ident(item);
      // An item with neither an alias nor a column reference has no known name, and the whole list
      // gives none.
      if (!name) return std::nullopt;
      names.push_back(*name);
    }
    return names;
  }

  const TableCatalog& catalog_;
  std::vector<StarRelation> relations_;
};

// Whether `name` (a column's name, possibly qualified by its relation's name) names `column`.
bool names_column(const sqlkit::ObjectName& name, const StarColumn& column, const StarSource& source) {
  // The last part must match case-insensitively; an unqualified name matches that column in every
  // relation.
  if (name.parts.empty() || !ascii_iequals(name.parts.back().value, column.name.value)) return false;
  if (name.parts.size() == 1) return true;
  // The qualifier is compared with the relation's names both whole and by its last part, so
  // `db.t.a` can match a relation known as `t`.
  sqlkit::ObjectName qualifier{{name.parts.begin(), name.parts.end() - 1}};
  const std::vector<std::string>& names = source.relations()[column.relation].names;
  return std::ranges::find(names, normalize_key(sqlkit::to_sql(qualifier))) != names.end() ||
         std::ranges::find(names, ascii_lower(qualifier.parts.back().value)) != names.end();
}

// The items of a wildcard's columns under its options; none when an option names no column.
std::optional<std::vector<sqlkit::SelectItem>> star_items(std::vector<StarColumn> columns,
                                                          const sqlkit::WildcardOptions& options,
                                                          const StarSource& source) {
  // Every column a name matches is dropped; a name that drops nothing makes the expansion fail.
  auto drop = [&](const sqlkit::ObjectName& name) {
    return std::erase_if(columns, [&](const StarColumn& column) { return names_column(name, column, source); }) > 0;
  };
  for (const sqlkit::ObjectName& name : options.exclude)
    if (!drop(name)) return std::nullopt;
  for (const sqlkit::Ident& name : options.except)
    if (!drop(sqlkit::ObjectName{{name}})) return std::nullopt;

  std::vector<sqlkit::SelectItem> items;
  // References are moved out, but `names_column` reads only `name` and `relation`, so `columns`
  // still serves for matching and `items[i]` stays aligned with `columns[i]`.
  for (StarColumn& column : columns) items.emplace_back(sqlkit::UnnamedExpr{std::move(column.reference)});
  // Every column of the name, as the database does it.
  auto change = [&](const sqlkit::ObjectName& name, auto&& make) {
    bool found = false;
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (names_column(name, columns[i], source)) {
        items[i] = make(items[i]);
        found = true;
      }
    return found;
  };
  for (const sqlkit::ReplaceItem& replace : options.replace)
    if (!change(sqlkit::ObjectName{{replace.alias}},
                [&](const sqlkit::SelectItem&) { return sqlkit::ExprWithAlias{replace.expr, replace.alias}; }))
      return std::nullopt;
  // RENAME runs after REPLACE, so a replaced column is renamed with its replacement expression.
  for (const sqlkit::RenameItem& rename : options.rename)
    if (!change(rename.from,
                [&](const sqlkit::SelectItem& item) { return sqlkit::ExprWithAlias{select_item_expr(item), rename.to}; }))
      return std::nullopt;
  return items;
}

}  // namespace

// On any failure the projection is left as it was, since it is assigned only at the end; a SELECT
// with no wildcard returns true untouched.
bool expand_wildcards(sqlkit::Select& select, const TableCatalog& catalog) {
  if (std::ranges::none_of(select.projection, is_wildcard_item)) return true;
  StarSource source(catalog);
  auto star = source.from_clause(select.from);
  if (!star) return false;
  std::vector<sqlkit::SelectItem> projection;
  for (const sqlkit::SelectItem& item : select.projection) {
    std::optional<std::vector<sqlkit::SelectItem>> items;
    if (const auto* wildcard = std::get_if<sqlkit::Wildcard>(&item)) {
      items = star_items(*star, wildcard->options, source);
    } else if (const auto* qualified = std::get_if<sqlkit::QualifiedWildcard>(&item)) {
      const StarRelation* match = nullptr;
      for (const StarRelation& relation : source.relations()) {
        // The qualifier is compared whole with each relation's names; two relations under that
        // name, or none, fail.
        bool named = std::ranges::find(relation.names, normalize_key(sqlkit::to_sql(qualified->qualifier))) !=
                     relation.names.end();
        if (!named) continue;
        if (match) return false;
        match = &relation;
      }
      if (match) items = star_items(match->columns, qualified->options, source);
    } else {
      projection.push_back(item);
      continue;
    }
    // A wildcard that expands to nothing (all of its columns excluded) also fails.
    if (!items || items->empty()) return false;
    for (sqlkit::SelectItem& expanded : *items) projection.push_back(std::move(expanded));
  }
  select.projection = std::move(projection);
  return true;
}

// An alias, else the last part of a bare or qualified column reference; other expressions and
// wildcards have none.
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

// Shares the const overload's lookup; the item is not const here, so casting away const is sound.
sqlkit::Expr* select_item_expr_if(sqlkit::SelectItem& item) {
  return const_cast<sqlkit::Expr*>(select_item_expr_if(std::as_const(item)));
}

// Expects an expression item: on a wildcard `std::get` throws `std::bad_variant_access`.
const sqlkit::Expr& select_item_expr(const sqlkit::SelectItem& item) {
  if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return aliased->expr;
  return std::get<sqlkit::UnnamedExpr>(item).expr;
}

sqlkit::Ident select_item_output_ident(const sqlkit::SelectItem& item) {
  if (const sqlkit::Ident* name = select_item_name_ident(item)) return *name;
  // An item without a name is named from its rendered expression text.
  return alias_ident(sql::render_expr(select_item_expr(item)));
}

void expand_wildcard_from_table_factor(const sqlkit::TableFactor& factor, const TableCatalog& catalog,
                                       std::optional<std::string_view> qualifier, OutputColumnMapping& mapping) {
  auto base = table_factor_base_and_alias(factor);
  if (!base) return;
  const auto& [name, alias] = *base;
  // A table function (a named call in FROM) has no catalog columns.
  if (factor.get_if<sqlkit::Table>()->args) return;
  // The qualifier of `q.*` is compared with the alias when the table has one, else with its name.
  const std::string& visible = alias ? *alias : name;
  if (qualifier && !ascii_iequals(*qualifier, visible)) return;
  const std::vector<std::string>* columns = catalog.columns(name);
  // A table the catalog lacks adds nothing.
  if (!columns) return;
  for (const std::string& column : *columns) {
    sqlkit::Expr reference = alias ? sqlkit::Expr(sqlkit::CompoundIdentifier{{alias_ident(*alias), sql::written_ident(column)}})
                                   : sql::qualified_column(name, column);
    insert_output_mapping(mapping, column, std::move(reference));
  }
}

std::optional<std::size_t> output_position(const sqlkit::Expr& expr) {
  const auto* number = expr.get_if<sqlkit::NumberLit>();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only plain digit strings count; at most nine digits keep the value within `unsigned long`. "0"
  // gives 0, which callers reject as out of range.
  if (!number || number->text.empty() || number->text.size() > 9 || !std::ranges::all_of(number->text, digit))
    return std::nullopt;
  return std::stoul(number->text);
}

const sqlkit::SelectItem* ordered_item(const sqlkit::Select& select, const sqlkit::Expr& expr) {
  if (auto position = output_position(expr))
    return *position >= 1 && *position <= select.projection.size() ? &select.projection[*position - 1] : nullptr;
  const auto* name = expr.get_if<sqlkit::Ident>();
  if (!name) return nullptr;
  // A bare name matches only an alias, compared exactly; unaliased items are not matched.
  for (const sqlkit::SelectItem& item : select.projection)
    if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item); aliased && aliased->alias.value == name->value)
      return &item;
  return nullptr;
}

namespace {

void shift_position(sqlkit::Expr& expr, int by) {
  if (auto position = output_position(expr))
    expr = sqlkit::NumberLit{std::to_string(static_cast<long>(*position) + by)};
}

}  // namespace

void shift_positions(sqlkit::Select& select, int by) {
  // ORDER BY lies outside the Select and is shifted by `put_in_front`'s caller-supplied `order`.
  for (sqlkit::Expr& e : select.group_by.exprs) shift_position(e, by);
  if (select.distinct)
    for (sqlkit::Expr& e : select.distinct->on) shift_position(e, by);
}

std::vector<sqlkit::Ident> put_in_front(sqlkit::Select& select, std::vector<sqlkit::SelectItem> front,
                                        std::size_t returned, std::optional<sqlkit::OrderBy>* order) {
  std::vector<sqlkit::SelectItem>& items = select.projection;
  // The items past `returned` follow `front`, and both go before the first `returned` items. For
  // projection [a, b, h], `returned` 2 and front [x], the result is [x, h, a, b], `by` is 2 and
  // GROUP BY 1 becomes 3, still a.
  std::move(items.begin() + static_cast<std::ptrdiff_t>(returned), items.end(), std::back_inserter(front));
  items.resize(returned);
  std::vector<sqlkit::Ident> names;
  // The names returned are those of the items now ahead of the returned ones.
  for (const sqlkit::SelectItem& item : front) names.push_back(select_item_output_ident(item));
  const int by = static_cast<int>(front.size());
  std::move(items.begin(), items.end(), std::back_inserter(front));
  items = std::move(front);
  shift_positions(select, by);
  if (order && *order)
    for (sqlkit::OrderByExpr& item : (*order)->exprs) shift_position(item.expr, by);
  return names;
}

void ensure_projection_aliases(sqlkit::Select& select, const std::optional<sqlkit::OrderBy>& order) {
  // A bare name the SELECT or its ORDER BY reads stays a column: an ORDER BY (of this query, or of one
  // that wraps this SELECT and reads the names back) takes an item's name before a column's.
  sql::ProjectionAliases aliases;
  // Bare names are reserved before any alias is chosen, so a new alias never hides a column an
  // expression or ORDER BY reads.
  auto reserve_bare_names = [&](const sqlkit::Expr& read) {
    sql::walk_exprs(read, [&](const sqlkit::Expr& e) {
      if (const auto* ident = e.get_if<sqlkit::Ident>()) aliases.reserve(ident->value);
      return true;
    });
  };
  if (order)
    for (const sqlkit::OrderByExpr& item : order->exprs) reserve_bare_names(item.expr);
  for_each_select_expr(std::as_const(select), reserve_bare_names);
  for (const sqlkit::SelectItem& item : select.projection)
    if (auto name = select_item_output_name(item)) aliases.reserve(*name);
  for (sqlkit::SelectItem& item : select.projection) {
    auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item);
    // Items with a name (an alias or a column reference) keep it; every other expression gets an
    // alias from `aliases.next` on its rendered text.
    if (!plain || plain->expr.is<sqlkit::Ident>() || plain->expr.is<sqlkit::CompoundIdentifier>()) continue;
    std::string alias = aliases.next(sql::render_expr(plain->expr));
    item = sqlkit::ExprWithAlias{std::move(plain->expr), alias_ident(alias)};
  }
}

void name_qualified_columns(sqlkit::Select& select, SqlDialect dialect) {
  // Only ClickHouse items are changed: a bare qualified reference `t.a` gets the explicit alias
  // `a`, so its output is named by the last part.
  if (dialect != SqlDialect::ClickHouse) return;
  for (sqlkit::SelectItem& item : select.projection) {
    auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item);
    const auto* column = unnamed ? unnamed->expr.get_if<sqlkit::CompoundIdentifier>() : nullptr;
    if (!column || column->parts.size() < 2) continue;
    sqlkit::Ident name = column->parts.back();
    item = sqlkit::ExprWithAlias{std::move(unnamed->expr), std::move(name)};
  }
}

OutputColumnMapping select_output_column_mapping(const sqlkit::Select& select, const TableCatalog& catalog) {
  OutputColumnMapping mapping;
  // Expands over every FROM relation, joined ones included; with a qualifier only the relation it
  // names adds columns.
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
