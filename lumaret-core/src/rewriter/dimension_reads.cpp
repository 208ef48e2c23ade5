#include "rewriter/dimension_reads.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "aggregate_registry.hpp"
#include "parser.hpp"
#include "query_analysis.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/key_comparison.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/statement_walk.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The read function's name: unquoted, with a blank, so that no parsed text can hold it.
constexpr std::string_view READ_FUNCTION = "__lumaret dimension";
// The names inside a lookup and around it.
constexpr std::string_view LOOKUP_ALIAS = "__lumaret_dimension";
constexpr std::string_view VALUE_COLUMN = "__lumaret_value";
constexpr std::string_view ROWS_COLUMN = "__lumaret_rows";
constexpr std::string_view KEY_COLUMN_PREFIX = "__lumaret_key_";
constexpr std::string_view READ_ALIAS = "__lumaret_dim";
constexpr std::string_view JOINED_KEY_COLUMN = "__lumaret_key";
constexpr std::string_view UNIQUE_CTE = "__lumaret_unique";
constexpr std::string_view KEPT_COLUMN = "__lumaret_kept";

std::string key_column(std::size_t n) { return fmt::format("{}{}", KEY_COLUMN_PREFIX, n + 1); }

// count(*) OVER (PARTITION BY partition)
sqlkit::Expr count_rows_over(std::vector<sqlkit::Expr> partition) {
  sqlkit::Expr call = sql::count_star();
  sqlkit::WindowSpec window;
  window.partition_by = std::move(partition);
  call.get_if<sqlkit::Function>()->over = sqlkit::WindowType(std::move(window));
  return call;
}

const sqlkit::Function* read_call(const sqlkit::Expr& expr) {
  const auto* call = expr.get_if<sqlkit::Function>();
  if (!call || call->name.parts.size() != 1 || !call->args) return nullptr;
  const sqlkit::Ident& name = call->name.parts.front();
  return name.quote == sqlkit::QuoteStyle::None && name.value == READ_FUNCTION ? call : nullptr;
}

// The text of the read's first argument: the lookup in short, or for a failed read the reason.
struct ReadArgument {
  bool failed = false;
  std::string text;
};

std::optional<ReadArgument> read_argument(const sqlkit::Function& call) {
  const auto& args = call.args->args;
  if (args.empty()) return std::nullopt;
  const auto* first = std::get_if<sqlkit::Expr>(&args.front().value);
  if (first && first->get_if<sqlkit::NullLit>() && args.size() == 2) {
    const auto* reason = std::get_if<sqlkit::Expr>(&args[1].value);
    if (const auto* text = reason ? reason->get_if<sqlkit::StringLit>() : nullptr) return ReadArgument{true, text->value};
  }
  if (const auto* text = first ? first->get_if<sqlkit::StringLit>() : nullptr) return ReadArgument{false, text->value};
  return std::nullopt;
}

// The keys of every table name that a lookup reads, at any depth.
struct LookupTables {
  std::vector<TableKey> keys;

  bool expr(sqlkit::Expr&) { return true; }
  void select(sqlkit::Select&, const SelectPlace&) {}
  void table(const sqlkit::ObjectName& name) { keys.push_back(statement_table_key(name)); }
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return false; }
};


// The names that the keys of a read start their column references with (a bare name counts as such a
// start), ASCII lower-cased, through the keys of the reads inside them. False when a key holds a subquery
// of its own.
bool collect_key_names(const sqlkit::Function& call, absl::flat_hash_set<std::string>& names) {
  bool plain = true;
  for (std::size_t i = 1; i < call.args->args.size() && plain; ++i) {
    const auto* key = std::get_if<sqlkit::Expr>(&call.args->args[i].value);
    if (!key) return false;
    walk_exprs_pruned(*key, [&](const sqlkit::Expr& e) {
      if (!plain) return false;
      if (const sqlkit::Function* nested = read_call(e)) {
        plain = collect_key_names(*nested, names);
        return false;
      }
      if (subquery_of(e)) {
        plain = false;
        return false;
      }
      if (const auto* ident = e.get_if<sqlkit::Ident>()) names.insert(ascii_lower(ident->value));
      if (const auto* compound = e.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
        names.insert(ascii_lower(compound->parts.front().value));
      return true;
    });
  }
  return plain;
}

const sqlkit::Expr& lookup_item(const sqlkit::SelectItem& item) { return std::get<sqlkit::UnnamedExpr>(item).expr; }

// A column of the lookup's relation, as the query over `LOOKUP_ALIAS` reads it; any other value as it is.
sqlkit::Expr in_lookup(const sqlkit::Expr& e) {
  if (const auto* column = e.get_if<sqlkit::Ident>()) return wrapper_column(LOOKUP_ALIAS, *column);
  return e;
}

std::vector<sqlkit::TableWithJoins> lookup_from(sqlkit::TableFactor relation) {
  if (auto* table = relation.get_if<sqlkit::Table>()) table->alias = sqlkit::TableAlias{wrapper_ident(LOOKUP_ALIAS), {}};
  else if (auto* derived = relation.get_if<sqlkit::Derived>())
    derived->alias = sqlkit::TableAlias{wrapper_ident(LOOKUP_ALIAS), {}};
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{std::move(relation), {}});
  return from;
}

// A lookup's relation under the engine's names: each of `columns` (a column of `relation` or a value) under
// its name, and under `rows` (unless empty) the number of the relation's rows that share the values of
// `key_columns`:
//   SELECT L.rate AS v, L.region AS k, count(*) OVER (PARTITION BY L.region) AS rows FROM r AS L
sqlkit::Query named_lookup(sqlkit::TableFactor relation, const std::vector<std::pair<sqlkit::Expr, std::string>>& columns,
                           const std::vector<sqlkit::Expr>& key_columns, std::string_view rows) {
  std::vector<sqlkit::SelectItem> items;
  for (const auto& [column, name] : columns)
    items.emplace_back(sqlkit::ExprWithAlias{in_lookup(column), wrapper_ident(name)});
  std::vector<sqlkit::Expr> partition;
  for (const sqlkit::Expr& key : key_columns) partition.push_back(in_lookup(key));
  if (!rows.empty())
    items.emplace_back(sqlkit::ExprWithAlias{count_rows_over(std::move(partition)), wrapper_ident(rows)});
  return sql::query_from_select(sql::grouped_select(std::move(items), lookup_from(std::move(relation)), std::nullopt, {}));
}

// A lookup's relation grouped by its key columns, with the groups of one row only: each of `keys` (a key
// column) and each of `values` (a column of the relation, the one row's) under its name:
//   SELECT L.region AS k, any_value(L.rate) AS v FROM r AS L GROUP BY L.region HAVING count(*) = 1
// DuckDB groups a small relation much faster than it partitions it for a window.
sqlkit::Query grouped_lookup(sqlkit::TableFactor relation, const std::vector<std::pair<sqlkit::Expr, std::string>>& keys,
                             const std::vector<std::pair<sqlkit::Expr, std::string>>& values) {
  std::vector<sqlkit::SelectItem> items;
  std::vector<sqlkit::Expr> group_by;
  for (const auto& [column, name] : keys) {
    items.emplace_back(sqlkit::ExprWithAlias{in_lookup(column), wrapper_ident(name)});
    group_by.push_back(in_lookup(column));
  }
  for (const auto& [column, name] : values)
    items.emplace_back(sqlkit::ExprWithAlias{sql::function_call("any_value", {in_lookup(column)}), wrapper_ident(name)});
  sqlkit::Select select = sql::grouped_select(std::move(items), lookup_from(std::move(relation)), std::nullopt,
                                              std::move(group_by));
  select.having = sqlkit::binary(sql::count_star(), sqlkit::BinaryOperator::Eq, sql::int_literal(1));
  return sql::query_from_select(std::move(select));
}

// Whether no two rows of `relation` share a value of `column`, as one row of one column under `name`:
//   SELECT count(L.k) = count(DISTINCT L.k) AS name FROM r AS L
// NULLs, which `=` never matches, do not count; both counts tell values apart as `=` tells the exact key
// types apart.
sqlkit::Query keeps_unique(sqlkit::TableFactor relation, const sqlkit::Expr& column, std::string_view name) {
  sqlkit::Expr kept = sqlkit::binary(sql::function_call("count", {in_lookup(column)}), sqlkit::BinaryOperator::Eq,
                                     sql::distinct_aggregate("count", in_lookup(column)));
  std::vector<sqlkit::SelectItem> items;
  items.emplace_back(sqlkit::ExprWithAlias{std::move(kept), wrapper_ident(name)});
  return sql::query_from_select(sql::grouped_select(std::move(items), lookup_from(std::move(relation)), std::nullopt, {}));
}

// The lookup as the read's subquery reads it: its value, its key columns and under `rows` (unless empty) the
// number of the dimension's rows that share their keys:
//   SELECT r.rate, r.region FROM r   becomes
//   SELECT L.rate AS __lumaret_value, L.region AS __lumaret_key_1,
//          count(*) OVER (PARTITION BY L.region) AS __lumaret_rows FROM r AS L
sqlkit::Query expanded_lookup(const sqlkit::Query& lookup, std::string_view rows) {
  const auto& compact = std::get<sqlkit::Select>(*lookup.body);
  std::vector<std::pair<sqlkit::Expr, std::string>> columns;
  columns.emplace_back(lookup_item(compact.projection.front()), VALUE_COLUMN);
  std::vector<sqlkit::Expr> key_columns;
  for (std::size_t i = 1; i < compact.projection.size(); ++i) {
    key_columns.push_back(lookup_item(compact.projection[i]));
    columns.emplace_back(key_columns.back(), key_column(i - 1));
  }
  return named_lookup(compact.from.front().relation, columns, key_columns, rows);
}

// The lookup in short, as `dimension_lookup` made it: SELECT value, key columns FROM relation.
std::expected<sqlkit::Query, RewriteError> parsed_lookup(const std::string& text) {
  auto statement = parse_query(text);
  auto* query = statement ? statement->get_if<sqlkit::Query>() : nullptr;
  const auto* select = query ? query->body->get_if<sqlkit::Select>() : nullptr;
  if (!select || select->from.size() != 1 || select->projection.empty() ||
      !std::ranges::all_of(select->projection,
                           [](const sqlkit::SelectItem& item) { return std::holds_alternative<sqlkit::UnnamedExpr>(item); }))
    return std::unexpected(RewriteError::invariant_violation(fmt::format("a dimension lookup that does not read: {}", text)));
  return std::move(*query);
}

bool is_lookup_column(std::string_view name) {
  return name == VALUE_COLUMN || name == ROWS_COLUMN || name.starts_with(KEY_COLUMN_PREFIX);
}

// ---------------------------------------------------------------------------------------------------------
// Keys that compare as a lookup groups them
//
// A joined lookup keeps one row per key as its GROUP BY (or PARTITION BY) tells keys apart, and the join
// finds that row by `=`. Where `=` between the key column and the value it is compared with is looser than
// that (a BIGINT key against a DOUBLE value is compared as two doubles, a NUMERIC against a float likewise,
// a text of a case-insensitive collation against one of another), two rows of the lookup can match one
// row, and the join would repeat that row. The subquery form fails on such a row instead (more than one
// row returned), so a read is joined only where the catalog gives both sides types known to compare
// exactly (`exact_comparison_class`).

// ---------------------------------------------------------------------------------------------------------
// Reads joined to their SELECT
//
// Where a SELECT reads a dimension row by row, one lookup per dimension and keys is joined to the FROM item
// that the keys read, in place of a subquery per read:
//   SELECT ... FROM t LEFT JOIN (SELECT L.k AS __lumaret_key, L.v AS __lumaret_value, L.w AS __lumaret_value_2,
//                                       count(*) OVER (PARTITION BY L.k) AS __lumaret_rows FROM r AS L) AS D
//                     ON D.__lumaret_key = t.k AND D.__lumaret_rows = 1
//   WHERE ... D.__lumaret_value ...
// (on DuckDB the lookup groups the dimension by its keys instead, HAVING count(*) = 1). A left join with a
// relation of at most one row per key keeps every row of the item once, and reads what the subquery reads:
// the value of the one dimension row of the key, else NULL. The join is taken only where that plainly holds:
// at the end of the item's joins, with keys that read columns of that item alone, for reads that the SELECT
// evaluates row by row (its WHERE; its items and QUALIFY when it does not group; inside its aggregate calls),
// in a SELECT that never lists every column of its FROM clause (*, COLUMNS(...)), locks no rows and is no
// part of a recursive CTE, printed for DuckDB or PostgreSQL, where each key is a column of a catalog table
// (or the value of another read) that compares with its key column exactly as the lookup groups it (above).
// Every other read stays a subquery.

// Whether an expression could list every column of the FROM clause it reads: a * or COLUMNS(...), or a *
// argument of another call than count.
bool lists_from_columns(const sqlkit::Expr& root) {
  bool found = false;
  walk_exprs_pruned(root, [&](const sqlkit::Expr& e) {
    if (found) return false;
    if (e.is<sqlkit::StarExpr>()) {
      found = true;
    } else if (const auto* call = e.get_if<sqlkit::Function>()) {
      const std::string name = ascii_lower(call->name.parts.back().value);
      found = name == "columns" ||
              (call->args && name != "count" &&
               std::ranges::any_of(call->args->args, [](const sqlkit::FunctionArg& arg) {
                 return !std::holds_alternative<sqlkit::Expr>(arg.value);
               }));
    }
    return !found;
  });
  return found;
}

// A SELECT that a joined lookup leaves as it is: it names the columns it returns (or only the presence of
// its rows counts), reads none by a list of every column of its FROM clause and locks no rows (a lock would
// reach the lookup's nullable side).
bool takes_lookup_joins(sqlkit::Select& select, const SelectPlace& place) {
  if (select.from.empty() || place.locked) return false;
  if (!place.rows_only && std::ranges::any_of(select.projection,
                          [](const sqlkit::SelectItem& item) { return std::holds_alternative<sqlkit::Wildcard>(item); }))
    return false;
  bool lists = false;
  auto check = [&](const sqlkit::Expr& e) { lists = lists || lists_from_columns(e); };
  for_each_select_expr(std::as_const(select), check);
  if (place.owner) for_each_query_clause_expr(*place.owner, check);
  return !lists;
}

bool holds_read(sqlkit::Select& select) {
  bool found = false;
  for_each_select_expr(std::as_const(select), [&](const sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](const sqlkit::Expr& e) {
      found = found || read_call(e) != nullptr;
      return !found;
    });
  });
  return found;
}

// The names under which the relations of one FROM item can be qualified (aliases and table names, ASCII
// lower-cased); `known` is false when one of them has a name this cannot tell (a derived table, a function
// or UNNEST without alias).
struct ItemNames {
  std::vector<std::string> names;
  bool known = true;
};

ItemNames item_names(const sqlkit::TableWithJoins& item) {
  ItemNames out;
  auto add = [&](const sqlkit::TableFactor& factor) {
    const std::optional<sqlkit::TableAlias>& alias = std::visit([](const auto& f) -> const auto& { return f.alias; }, factor);
    if (alias) out.names.push_back(ascii_lower(alias->name.value));
    if (const auto* table = factor.get_if<sqlkit::Table>()) out.names.push_back(ascii_lower(table->name.parts.back().value));
    else if (!alias && !factor.is<sqlkit::NestedJoin>()) out.known = false;
  };
  for_each_nested_factor(item.relation, add);
  for (const sqlkit::Join& join : item.joins) for_each_nested_factor(join.relation, add);
  return out;
}

// One lookup joined to a SELECT: the dimension's relation, its key columns and the values of the SELECT
// they must equal, under `alias` at the end of the FROM item `item`, with the dimension's columns that the
// SELECT reads and their names there.
struct JoinedLookup {
  sqlkit::TableFactor relation;
  std::vector<sqlkit::Expr> key_columns;
  std::vector<sqlkit::Expr> keys;
  std::size_t item = 0;
  std::string alias;
  std::vector<std::string> key_names;
  std::vector<std::pair<sqlkit::Expr, std::string>> values;
};

class ReadResolver {
 public:
  // `head_ctes`: whether the statement is a query, at whose head CTEs can be put.
  ReadResolver(SqlDialect dialect, NameAllocator& names, const TableCatalog& catalog,
               const AggregateRegistry& registry, bool head_ctes)
      : dialect_(dialect), allocator_(&names), registry_(registry), catalog_(&catalog), head_ctes_(head_ctes) {}

  bool expr(sqlkit::Expr& e) {
    const sqlkit::Function* call = read_call(e);
    if (!call) return true;
    auto resolved = resolve(*call);
    if (!resolved) error_ = std::move(resolved.error());
    else e = std::move(*resolved);
    return false;
  }
  // The reads that the SELECT evaluates row by row become columns of lookups joined to it.
  void select(sqlkit::Select& select, const SelectPlace& place) {
    // SQLite finds each row of a correlated lookup through an index of its own, and may order a join with the
    // lookup before the tables that key it: it keeps the subqueries.
    const bool joins = dialect_ == SqlDialect::DuckDb || dialect_ == SqlDialect::Postgres;
    // A recursive CTE may not read its own rows through an outer join in every dialect.
    const bool in_recursive = std::ranges::find(recursive_, true) != recursive_.end();
    if (error_ || !joins || in_recursive || !holds_read(select) || !takes_lookup_joins(select, place)) return;
    items_.clear();
    for (const sqlkit::TableWithJoins& item : select.from) items_.push_back(item_names(item));
    joined_.clear();
    select_ = &select;
    names_taken_ = false;
    const bool grouped = select_is_aggregation(select, registry_);
    auto join_by_scope = [&](sqlkit::Expr& e) { grouped ? join_aggregated_reads(e) : join_row_reads(e); };
    if (select.selection) join_row_reads(*select.selection);
    for_each_item_expr(select.projection, join_by_scope);
    if (select.qualify) join_by_scope(*select.qualify);
    if (select.having) join_aggregated_reads(*select.having);

    for (JoinedLookup& lookup : joined_) {
      std::vector<std::pair<sqlkit::Expr, std::string>> keys;
      std::vector<sqlkit::Expr> on;
      for (std::size_t k = 0; k < lookup.key_columns.size(); ++k) {
        on.push_back(sqlkit::binary(wrapper_column(lookup.alias, wrapper_ident(lookup.key_names[k])),
                                    sqlkit::BinaryOperator::Eq, std::move(lookup.keys[k])));
        keys.emplace_back(lookup.key_columns[k], lookup.key_names[k]);
      }
      sqlkit::Query relation;
      if (const sqlkit::Expr* unique = declared_unique_key(lookup)) {
        // At most one row per key, as the catalog declares: the dimension is joined as it is, provided that
        // its rows keep the declaration. Where the data breaks it the lookup is empty, so every read of it
        // is NULL and the policy fails on every row (as on a row that two dimension rows match) instead of
        // repeating rows or judging one by either of them:
        //   SELECT L.k AS k, L.v AS v FROM r AS L WHERE (SELECT U.kept FROM U)
        sqlkit::Expr kept = declaration_kept(lookup.relation, *unique);
        for (auto& value : lookup.values) keys.push_back(std::move(value));
        relation = named_lookup(std::move(lookup.relation), keys, lookup.key_columns, "");
        std::get<sqlkit::Select>(*relation.body).selection = std::move(kept);
      } else if (dialect_ == SqlDialect::DuckDb) {
        relation = grouped_lookup(std::move(lookup.relation), keys, lookup.values);
      } else {
        // Not every type has an aggregate that returns a group's one value in every dialect: the rows of a
        // key are counted by a window instead.
        for (auto& value : lookup.values) keys.push_back(std::move(value));
        const std::string rows = allocator_->unused(ROWS_COLUMN);
        on.push_back(sqlkit::binary(wrapper_column(lookup.alias, wrapper_ident(rows)), sqlkit::BinaryOperator::Eq,
                                    sql::int_literal(1)));
        relation = named_lookup(std::move(lookup.relation), keys, lookup.key_columns, rows);
      }
      sqlkit::Join join;
      join.relation = sqlkit::Derived{false, std::move(relation), sqlkit::TableAlias{wrapper_ident(lookup.alias), {}}};
      join.kind = sqlkit::JoinKind::Left;
      join.constraint = sqlkit::JoinOn{*sql::and_exprs(std::move(on))};
      select.from[lookup.item].joins.push_back(std::move(join));
    }
  }
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With& with) {
    std::vector<TableKey>& names = ctes_.emplace_back();
    for (const sqlkit::Cte& cte : with.ctes) names.push_back(statement_table_key(sqlkit::ObjectName{{cte.alias.name}}));
    recursive_.push_back(with.recursive);
  }
  void leave() {
    ctes_.pop_back();
    recursive_.pop_back();
  }
  bool stopped() const { return error_.has_value(); }

  std::optional<RewriteError> take_error() { return std::move(error_); }

  // The CTEs of the checks that the lookups read, in the order first read: at the head of the statement's
  // WITH, ahead of its own CTEs, since they read tables only (a CTE in reach named like a table of a lookup
  // refuses the statement).
  void put_checks_at_head(sqlkit::Statement& statement) {
    auto* query = statement.get_if<sqlkit::Query>();
    if (!query || checks_.empty()) return;
    std::vector<sqlkit::Cte> ctes;
    for (UniqueCheck& check : checks_)
      ctes.push_back(sql::cte(check.name, keeps_unique(std::move(check.relation), check.column, KEPT_COLUMN)));
    if (!query->with) query->with.emplace();
    std::vector<sqlkit::Cte>& head = query->with->ctes;
    head.insert(head.begin(), std::make_move_iterator(ctes.begin()), std::make_move_iterator(ctes.end()));
  }

 private:
  void join_row_reads(sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      const sqlkit::Function* call = read_call(e);
      if (!call) return true;
      if (auto column = joined_read(*call)) {
        e = std::move(*column);
      } else {
        // A read that stays a subquery may still be keyed by reads that join.
        auto& keys = e.get_if<sqlkit::Function>()->args->args;
        for (std::size_t i = 1; i < keys.size(); ++i)
          if (auto* key = std::get_if<sqlkit::Expr>(&keys[i].value)) join_row_reads(*key);
      }
      return false;
    });
  }

  // In a SELECT that groups, only the arguments of its aggregate calls are read row by row.
  void join_aggregated_reads(sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      if (read_call(e)) return false;
      const auto* call = e.get_if<sqlkit::Function>();
      if (!call || call->over || !registry_.is_aggregate_call(*call)) return true;
      join_row_reads(e);
      return false;
    });
  }

  // Whether the rows of `relation` keep the declaration that `column` is unique: a scalar subquery of
  // `keeps_unique`, read from a CTE at the head of the statement (one per table and column, which the
  // database computes once for every lookup that reads it) where the statement is a query, else in place.
  sqlkit::Expr declaration_kept(const sqlkit::TableFactor& relation, const sqlkit::Expr& column) {
    const std::string kept(KEPT_COLUMN);
    if (!head_ctes_) return sqlkit::Expr(sqlkit::Subquery{keeps_unique(relation, column, kept)});
    auto same = [&](const UniqueCheck& check) { return check.relation == relation && check.column == column; };
    auto found = std::ranges::find_if(checks_, same);
    if (found == checks_.end()) {
      checks_.push_back(UniqueCheck{relation, column, allocator_->unused(UNIQUE_CTE)});
      found = std::prev(checks_.end());
    }
    std::vector<sqlkit::SelectItem> items;
    items.emplace_back(sqlkit::UnnamedExpr{wrapper_column(found->name, wrapper_ident(kept))});
    std::vector<sqlkit::TableWithJoins> from;
    from.push_back(sqlkit::TableWithJoins{sql::table_factor(found->name), {}});
    return sqlkit::Subquery{sql::query_from_select(sql::grouped_select(std::move(items), std::move(from), std::nullopt, {}))};
  }

  // The first of the lookup's key columns that the catalog declares unique in its table, which then holds at
  // most one row per key, as `=` (which the keys' types make exact) tells them apart; null where none is.
  const sqlkit::Expr* declared_unique_key(const JoinedLookup& lookup) const {
    const auto* table = lookup.relation.get_if<sqlkit::Table>();
    if (!table || table->args || table->sample || table->name.parts.empty()) return nullptr;
    const std::string key = statement_table_key(table->name).as_str();
    auto declared = std::ranges::find_if(lookup.key_columns, [&](const sqlkit::Expr& column) {
      const auto* name = column.get_if<sqlkit::Ident>();
      return name && catalog_->is_unique_column(key, name->value);
    });
    return declared == lookup.key_columns.end() ? nullptr : &*declared;
  }

  // The read as a column of a lookup joined to the SELECT; none where it stays a subquery.
  std::optional<sqlkit::Expr> joined_read(const sqlkit::Function& call) {
    auto lookup = checked_lookup(call);
    // A lookup that cannot be made is refused when the read is resolved as a subquery.
    if (!lookup) return std::nullopt;
    const auto& compact = std::get<sqlkit::Select>(*(*lookup)->body);
    // A dimension's one row is read by a subquery that does not depend on the row.
    if (compact.projection.size() < 2) return std::nullopt;
    std::optional<std::size_t> item;
    if (!keys_item(call, item) || !item || !keys_compare_exactly(call, compact, *item)) return std::nullopt;
    if (!names_taken_) {
      // The lookup's names can only meet the names that the SELECT and its subqueries write. The allocator
      // knows the statement's as written; of the rest, the engine's own, only those of the engine's prefix can
      // be the same as the lookup's.
      for (const std::string& name : sqlkit::identifiers(*select_))
        if (is_engine_name(name)) allocator_->take(name);
      names_taken_ = true;
    }

    JoinedLookup wanted{compact.from.front().relation, {}, {}, *item, {}, {}, {}};
    for (std::size_t i = 1; i < compact.projection.size(); ++i) {
      wanted.key_columns.push_back(lookup_item(compact.projection[i]));
      sqlkit::Expr key = std::get<sqlkit::Expr>(call.args->args[i].value);
      join_row_reads(key);
      wanted.keys.push_back(std::move(key));
    }
    auto same = [&](const JoinedLookup& j) {
      return j.item == wanted.item && j.relation == wanted.relation && j.key_columns == wanted.key_columns &&
             j.keys == wanted.keys;
    };
    auto found = std::ranges::find_if(joined_, same);
    if (found == joined_.end()) {
      wanted.alias = allocator_->unused(READ_ALIAS);
      for (std::size_t k = 0; k < wanted.key_columns.size(); ++k)
        wanted.key_names.push_back(allocator_->unused(JOINED_KEY_COLUMN));
      items_[wanted.item].names.push_back(ascii_lower(wanted.alias));
      joined_.push_back(std::move(wanted));
      found = std::prev(joined_.end());
    }
    const sqlkit::Expr& value = lookup_item(compact.projection.front());
    // A key column's value is the key's.
    for (std::size_t k = 0; k < found->key_columns.size(); ++k)
      if (found->key_columns[k] == value) return wrapper_column(found->alias, wrapper_ident(found->key_names[k]));
    auto column = std::ranges::find_if(found->values, [&](const auto& v) { return v.first == value; });
    if (column == found->values.end()) {
      found->values.emplace_back(value, allocator_->unused(VALUE_COLUMN));
      column = std::prev(found->values.end());
    }
    return wrapper_column(found->alias, wrapper_ident(column->second));
  }

  // Whether every column that the read's keys name (those of the reads inside them included) is qualified
  // by a relation of one FROM item of the SELECT and of no other; `item` becomes that item. False for a key
  // that reads a bare name, an aggregate, a window or a subquery.
  bool keys_item(const sqlkit::Function& call, std::optional<std::size_t>& item) const {
    for (std::size_t i = 1; i < call.args->args.size(); ++i) {
      const auto* key = std::get_if<sqlkit::Expr>(&call.args->args[i].value);
      if (!key) return false;
      bool plain = true;
      walk_exprs_pruned(*key, [&](const sqlkit::Expr& e) {
        if (!plain) return false;
        if (const sqlkit::Function* nested = read_call(e)) {
          plain = keys_item(*nested, item);
          return false;
        }
        const auto* function = e.get_if<sqlkit::Function>();
        if (subquery_of(e) || e.is<sqlkit::Ident>() || e.is<sqlkit::StarExpr>() ||
            (function && (function->over || registry_.is_aggregate_call(*function)))) {
          plain = false;
          return false;
        }
        const auto* column = e.get_if<sqlkit::CompoundIdentifier>();
        if (!column) return true;
        std::optional<std::size_t> at = item_qualified_by(*column);
        plain = at && (!item || *item == *at);
        if (plain) item = at;
        return false;
      });
      if (!plain) return false;
    }
    return true;
  }

  // Whether each key of the read compares with its key column of the lookup exactly as the lookup groups
  // that column, as far as the catalog's types tell; the keys read the FROM item `item`.
  bool keys_compare_exactly(const sqlkit::Function& call, const sqlkit::Select& compact, std::size_t item) {
    for (std::size_t i = 1; i < compact.projection.size(); ++i) {
      std::optional<std::string> key = key_class(std::get<sqlkit::Expr>(call.args->args[i].value), item);
      if (!key || key != lookup_column_class(compact, i)) return false;
    }
    return true;
  }

  // The comparison class of what a key reads: a column of a catalog table that the FROM item `item` names,
  // or the value of a read of a dimension table's column.
  std::optional<std::string> key_class(const sqlkit::Expr& key, std::size_t item) {
    if (const sqlkit::Function* nested = read_call(key)) {
      auto lookup = checked_lookup(*nested);
      if (!lookup) return std::nullopt;
      return lookup_column_class(std::get<sqlkit::Select>(*(*lookup)->body), 0);
    }
    const auto* column = key.get_if<sqlkit::CompoundIdentifier>();
    if (!column || column->parts.size() != 2) return std::nullopt;
    const sqlkit::ObjectName* table = item_table(item, column->parts.front());
    return table ? column_class(*table, column->parts.back()) : std::nullopt;
  }

  // The comparison class of the lookup's `n`th column (0: its value), a column of the table it reads.
  std::optional<std::string> lookup_column_class(const sqlkit::Select& compact, std::size_t n) const {
    const auto* table = compact.from.front().relation.get_if<sqlkit::Table>();
    const auto* column = lookup_item(compact.projection[n]).get_if<sqlkit::Ident>();
    if (!table || table->args || !column) return std::nullopt;
    return column_class(table->name, *column);
  }

  std::optional<std::string> column_class(const sqlkit::ObjectName& table, const sqlkit::Ident& column) const {
    std::optional<std::string> type = catalog_->column_type(statement_table_key(table).as_str(), column.value);
    return type ? exact_comparison_class(*type) : std::nullopt;
  }

  // The table of the FROM item `item` that `qualifier` names, when it is one named table (no table
  // function, no alias that renames its columns, no CTE in reach of its name) and the item holds no PIVOT
  // or UNPIVOT that could hide it; null otherwise.
  const sqlkit::ObjectName* item_table(std::size_t item, const sqlkit::Ident& qualifier) const {
    const std::string name = ascii_lower(qualifier.value);
    const sqlkit::TableFactor* found = nullptr;
    bool plain = true;
    auto visit = [&](const sqlkit::TableFactor& factor) {
      if (factor.is<sqlkit::Pivot>() || factor.is<sqlkit::Unpivot>()) plain = false;
      const std::optional<sqlkit::TableAlias>& alias =
          std::visit([](const auto& f) -> const auto& { return f.alias; }, factor);
      const auto* table = factor.get_if<sqlkit::Table>();
      const std::string own = alias ? ascii_lower(alias->name.value)
                              : table ? ascii_lower(table->name.parts.back().value)
                                      : std::string();
      if (own != name) return;
      plain = plain && !found;
      found = &factor;
    };
    const sqlkit::TableWithJoins& from = select_->from[item];
    for_each_nested_factor(from.relation, visit);
    for (const sqlkit::Join& join : from.joins) for_each_nested_factor(join.relation, visit);
    const auto* table = found && plain ? found->get_if<sqlkit::Table>() : nullptr;
    if (!table || table->args || (table->alias && !table->alias->columns.empty())) return nullptr;
    if (table->name.parts.size() == 1) {
      const TableKey key = statement_table_key(table->name);
      for (const std::vector<TableKey>& names : ctes_)
        if (std::ranges::find(names, key) != names.end()) return nullptr;
    }
    return &table->name;
  }

  // The one FROM item with a relation that the column's qualifier names, when every other item's names are
  // known.
  std::optional<std::size_t> item_qualified_by(const sqlkit::CompoundIdentifier& column) const {
    if (column.parts.size() != 2) return std::nullopt;
    const std::string qualifier = ascii_lower(column.parts.front().value);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (std::ranges::find(items_[i].names, qualifier) == items_[i].names.end()) continue;
      if (found) return std::nullopt;
      found = i;
    }
    if (!found) return std::nullopt;
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (i != *found && !items_[i].known) return std::nullopt;
    return found;
  }

  // The read's lookup, once it is known to read what the policy names with keys that cannot read it.
  std::expected<const sqlkit::Query*, RewriteError> checked_lookup(const sqlkit::Function& call) {
    std::optional<ReadArgument> argument = read_argument(call);
    if (!argument) return std::unexpected(RewriteError::invariant_violation("a dimension read without its lookup"));
    if (argument->failed) return refuse_statement(std::move(argument->text));
    auto known = lookups_.find(argument->text);
    if (known == lookups_.end()) {
      auto lookup = parsed_lookup(argument->text);
      if (!lookup) return std::unexpected(std::move(lookup.error()));
      spell_as_catalog(*lookup);
      known = lookups_.emplace(std::move(argument->text), std::move(*lookup)).first;
    }
    const sqlkit::Query* lookup = &known->second;
    if (auto checked = check_lookup(*lookup); !checked) return std::unexpected(std::move(checked.error()));

    absl::flat_hash_set<std::string> names;
    if (!collect_key_names(call, names))
      return refuse_statement("a policy's dimension cannot be read with a key that holds a subquery");
    for (const std::string& name : names)
      if (is_lookup_column(name))
        return refuse_statement(fmt::format(
            "a policy's dimension cannot be read with a key that names {}, a name the engine keeps for its lookups",
            name));
    return lookup;
  }

  // A database that tells names apart by case reads the dimension table and its columns by the names the
  // catalog spells (the policy may have written "D".lim as D.LIM, which PostgreSQL reads as d.lim). The
  // lookup reads that one table: each column it names is the table's.
  void spell_as_catalog(sqlkit::Query& lookup) const {
    if (dialect_.name_case() == SqlDialect::NameCase::Insensitive || !catalog_->loaded()) return;
    auto& select = std::get<sqlkit::Select>(*lookup.body);
    auto* table = select.from.front().relation.get_if<sqlkit::Table>();
    if (!table) return;
    const std::string key = statement_table_key(table->name).as_str();
    auto spelled = catalog_->table_name(key);
    if (!spelled) return;
    table->name = sql::object_name(*spelled);
    for (sqlkit::SelectItem& item : select.projection) {
      sqlkit::Expr& e = std::get<sqlkit::UnnamedExpr>(item).expr;
      sqlkit::Ident* column = e.get_if<sqlkit::Ident>();
      if (auto* compound = e.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
        column = &compound->parts.back();
      if (!column) continue;
      if (auto name = catalog_->column_name(key, column->value)) *column = sql::written_ident(*name);
    }
  }

  std::expected<sqlkit::Expr, RewriteError> resolve(const sqlkit::Function& call) {
    auto lookup = checked_lookup(call);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    const std::string alias = allocator_->unused(READ_ALIAS);

    std::vector<sqlkit::Expr> conditions;
    for (std::size_t i = 1; i < call.args->args.size(); ++i) {
      sqlkit::Expr key = std::get<sqlkit::Expr>(call.args->args[i].value);
      StatementWalk<ReadResolver>(*this).expr(key);
      if (error_) return std::unexpected(std::move(*take_error()));
      conditions.push_back(sqlkit::binary(wrapper_column(alias, wrapper_ident(key_column(i - 1))), sqlkit::BinaryOperator::Eq,
                                          std::move(key)));
    }
    // DataFusion plans a correlated scalar subquery only when it aggregates: the one row a key matches is
    // counted and its value taken by max, which over one row is that row's value:
    //   (SELECT CASE WHEN count(*) = 1 THEN max(D.__lumaret_value) END FROM (...) AS D WHERE D.__lumaret_key_1 = k)
    // Elsewhere the lookup counts the rows of each key, and the read keeps the key's one row:
    //   (SELECT D.__lumaret_value FROM (...) AS D WHERE D.__lumaret_key_1 = k AND D.__lumaret_rows = 1)
    const bool aggregated = dialect_ == SqlDialect::DataFusion;
    sqlkit::Expr value = wrapper_column(alias, wrapper_ident(VALUE_COLUMN));
    if (aggregated) {
      value = sql::case_when(sqlkit::binary(sql::count_star(), sqlkit::BinaryOperator::Eq, sql::int_literal(1)),
                             sql::function_call("max", {std::move(value)}), sqlkit::Expr(sqlkit::NullLit{}));
    } else {
      conditions.push_back(sqlkit::binary(wrapper_column(alias, wrapper_ident(ROWS_COLUMN)), sqlkit::BinaryOperator::Eq,
                                          sql::int_literal(1)));
    }

    std::vector<sqlkit::SelectItem> items;
    items.emplace_back(sqlkit::UnnamedExpr{std::move(value)});
    std::vector<sqlkit::TableWithJoins> from;
    from.push_back(sqlkit::TableWithJoins{
        sqlkit::Derived{false, expanded_lookup(**lookup, aggregated ? std::string_view() : ROWS_COLUMN),
                        sqlkit::TableAlias{wrapper_ident(alias), {}}},
        {}});
    sqlkit::Select read = sql::grouped_select(std::move(items), std::move(from), sql::and_exprs(std::move(conditions)), {});
    return sqlkit::Expr(sqlkit::Subquery{sql::query_from_select(std::move(read))});
  }

  // The lookup must read the tables the policy names: refused where a CTE in reach has the name of one.
  // A dimension subquery is written in DuckDB's SQL.
  std::expected<void, RewriteError> check_lookup(const sqlkit::Query& lookup) const {
    for (const TableKey& table : tables_read_by(lookup))
      for (const std::vector<TableKey>& names : ctes_)
        if (std::ranges::find(names, table) != names.end())
          return refuse_statement(fmt::format(
              "a CTE named {} hides the table of that name that a policy's dimension reads", table.as_str()));
    const auto* select = lookup.body->get_if<sqlkit::Select>();
    const bool subquery = select && !select->from.empty() && select->from.front().relation.is<sqlkit::Derived>();
    if (subquery && dialect_ != SqlDialect::DuckDb)
      return std::unexpected(RewriteError::unsupported(
          ErrorKind::UnsupportedBackendCapability,
          fmt::format("a policy's dimension subquery is written in DuckDB's SQL and is not printed for {}",
                      dialect_.name())));
    return {};
  }

  SqlDialect dialect_;
  NameAllocator* allocator_;
  const AggregateRegistry& registry_;
  const TableCatalog* catalog_;
  // Lookups parsed, by their text.
  absl::node_hash_map<std::string, sqlkit::Query> lookups_;
  std::vector<std::vector<TableKey>> ctes_;
  // Per WITH clause in reach, whether it is recursive.
  std::vector<bool> recursive_;
  // The SELECT whose reads are being joined: whether its names are taken, the names of its FROM items, and
  // the lookups joined.
  sqlkit::Select* select_ = nullptr;
  bool names_taken_ = false;
  std::vector<ItemNames> items_;
  std::vector<JoinedLookup> joined_;
  // The checks that tables keep the unique keys the catalog declares, each under the name of its CTE.
  struct UniqueCheck {
    sqlkit::TableFactor relation;
    sqlkit::Expr column;
    std::string name;
  };
  bool head_ctes_ = false;
  std::vector<UniqueCheck> checks_;
  std::optional<RewriteError> error_;
};

}  // namespace

sqlkit::Query dimension_lookup(sqlkit::TableFactor relation, std::optional<sqlkit::Ident> column,
                               const std::vector<sqlkit::Ident>& key_columns) {
  std::vector<sqlkit::SelectItem> items;
  items.emplace_back(sqlkit::UnnamedExpr{column ? sqlkit::Expr(std::move(*column)) : sql::int_literal(1)});
  for (const sqlkit::Ident& key : key_columns) items.emplace_back(sqlkit::UnnamedExpr{sqlkit::Expr(key)});
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{std::move(relation), {}});
  return sql::query_from_select(sql::grouped_select(std::move(items), std::move(from), std::nullopt, {}));
}

sqlkit::Expr dimension_read(sqlkit::Query lookup, std::vector<sqlkit::Expr> keys) {
  sqlkit::Function call;
  call.name = sqlkit::ObjectName{{wrapper_ident(READ_FUNCTION)}};
  sqlkit::FunctionArgList args;
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None,
                                          sql::string_literal(sqlkit::to_sql(lookup))});
  for (sqlkit::Expr& key : keys)
    args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, std::move(key)});
  call.args = std::move(args);
  return call;
}

sqlkit::Expr failed_dimension_read(std::string message) {
  sqlkit::Function call;
  call.name = sqlkit::ObjectName{{wrapper_ident(READ_FUNCTION)}};
  sqlkit::FunctionArgList args;
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, sqlkit::Expr(sqlkit::NullLit{})});
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, sql::string_literal(std::move(message))});
  call.args = std::move(args);
  return call;
}

std::vector<TableKey> tables_read_by(const sqlkit::Query& query) {
  LookupTables tables;
  sqlkit::Query copy = query;
  StatementWalk<LookupTables>(tables).query(copy);
  return tables.keys;
}

bool is_dimension_read(const sqlkit::Expr& expr) { return read_call(expr) != nullptr; }

bool reads_subquery(const sqlkit::Expr& expr) {
  return contains_subquery(expr) || !sql::walk_exprs(expr, [](const sqlkit::Expr& e) { return !is_dimension_read(e); });
}

std::expected<void, RewriteError> resolve_dimension_reads(sqlkit::Statement& statement, SqlDialect dialect,
                                                          NameAllocator& names, const TableCatalog& catalog,
                                                          const AggregateRegistry& registry) {
  ReadResolver resolver(dialect, names, catalog, registry, statement.is<sqlkit::Query>());
  StatementWalk<ReadResolver>(resolver).statement(statement);
  if (auto error = resolver.take_error()) return std::unexpected(std::move(*error));
  resolver.put_checks_at_head(statement);
  return {};
}

}  // namespace lumaret::rewriter
