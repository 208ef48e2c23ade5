#include "rewriter/dimension_reads.hpp"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/row_resolution.hpp"
#include "sql/builders.hpp"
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

std::string key_column(std::size_t n) { return fmt::format("{}{}", KEY_COLUMN_PREFIX, n + 1); }

// count(*) OVER (PARTITION BY partition)
sqlkit::Expr count_rows_over(std::vector<sqlkit::Expr> partition) {
  sqlkit::Function call;
  call.name = sqlkit::ObjectName{{wrapper_ident("count")}};
  sqlkit::FunctionArgList args;
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None, sqlkit::Wildcard{}});
  call.args = std::move(args);
  sqlkit::WindowSpec window;
  window.partition_by = std::move(partition);
  call.over = sqlkit::Box<sqlkit::WindowType>(sqlkit::WindowType(std::move(window)));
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

// Every query of a statement (CTE bodies, bodies, operands, derived tables, subqueries of expressions) and
// every expression and table name in them. The visitor has `bool expr(sqlkit::Expr&)` (false: it handled
// the node, which is not looked into), `void table(const sqlkit::ObjectName&)`, `void enter(const
// sqlkit::With&)` and `void leave()` around the scope of a WITH clause, and `bool stopped()`.
template <class Visitor>
class StatementWalk {
 public:
  explicit StatementWalk(Visitor& visitor) : visitor_(visitor) {}

  void statement(sqlkit::Statement& statement) {
    if (auto* query = statement.get_if<sqlkit::Query>()) return this->query(*query);
    if (auto* insert = statement.get_if<sqlkit::Insert>()) {
      with(insert->with, [&] {
        if (insert->source) query(*insert->source);
        if (insert->on_conflict) {
          optional_expr(insert->on_conflict->target_selection);
          if (auto* update = std::get_if<sqlkit::OnConflictDoUpdate>(&insert->on_conflict->action)) {
            for (sqlkit::Assignment& assignment : update->assignments) expr(assignment.value);
            optional_expr(update->selection);
          }
        }
        items(insert->returning);
      });
    } else if (auto* update = statement.get_if<sqlkit::Update>()) {
      with(update->with, [&] {
        from_item(update->table);
        for (sqlkit::Assignment& assignment : update->assignments) expr(assignment.value);
        for (sqlkit::TableWithJoins& item : update->from) from_item(item);
        optional_expr(update->selection);
        items(update->returning);
      });
    } else if (auto* remove = statement.get_if<sqlkit::Delete>()) {
      with(remove->with, [&] {
        factor_tree(remove->table);
        for (sqlkit::TableWithJoins& item : remove->using_) from_item(item);
        optional_expr(remove->selection);
        items(remove->returning);
      });
    } else if (auto* merge = statement.get_if<sqlkit::Merge>()) {
      with(merge->with, [&] {
        factor_tree(merge->target);
        factor_tree(merge->source);
        expr(merge->on);
        for (sqlkit::MergeClause& clause : merge->clauses) {
          optional_expr(clause.predicate);
          if (auto* set = std::get_if<sqlkit::MergeUpdate>(&clause.action))
            for (sqlkit::Assignment& assignment : set->assignments) expr(assignment.value);
          if (auto* insert = std::get_if<sqlkit::MergeInsert>(&clause.action))
            for (sqlkit::Expr& value : insert->values) expr(value);
        }
        items(merge->returning);
      });
    }
  }

  void query(sqlkit::Query& query) {
    with(query.with, [&] {
      set_expr(*query.body);
      for_each_query_clause_expr(query, [&](sqlkit::Expr& e) { expr(e); });
    });
  }

  void expr(sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      if (visitor_.stopped() || !visitor_.expr(e)) return false;
      if (sqlkit::Query* subquery = subquery_of(e)) query(*subquery);
      return true;
    });
  }

 private:
  template <class Body>
  void with(std::optional<sqlkit::With>& clause, Body body) {
    if (!clause) return body();
    visitor_.enter(*clause);
    for (sqlkit::Cte& cte : clause->ctes) query(*cte.query);
    body();
    visitor_.leave();
  }

  void optional_expr(std::optional<sqlkit::Expr>& e) {
    if (e) expr(*e);
  }

  void items(std::vector<sqlkit::SelectItem>& list) {
    for_each_item_expr(list, [&](sqlkit::Expr& e) { expr(e); });
  }

  void set_expr(sqlkit::SetExpr& body) {
    if (auto* select = body.get_if<sqlkit::Select>()) {
      for_each_select_expr(*select, [&](sqlkit::Expr& e) { expr(e); });
      for_each_from_factor(*select, [&](sqlkit::TableFactor& factor) { relation(factor); });
    } else if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
      set_expr(*operation->left);
      set_expr(*operation->right);
    } else if (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      query(*nested->query);
    } else if (auto* values = body.get_if<sqlkit::Values>()) {
      for (auto& row : values->rows)
        for (sqlkit::Expr& e : row) expr(e);
    } else if (auto* table = body.get_if<sqlkit::TableQuery>()) {
      visitor_.table(table->name);
    }
  }

  // A relation itself: its name, or its query (nested joins are entered by the callers).
  void relation(sqlkit::TableFactor& factor) {
    if (auto* table = factor.get_if<sqlkit::Table>()) visitor_.table(table->name);
    else if (auto* derived = factor.get_if<sqlkit::Derived>()) query(*derived->subquery);
  }

  // One relation with everything inside it: nested joins, their conditions and expressions.
  void factor_tree(sqlkit::TableFactor& factor) {
    for_each_factor_expr(factor, [&](sqlkit::Expr& e) { expr(e); });
    for_each_nested_factor(factor, [&](sqlkit::TableFactor& nested) { relation(nested); });
  }

  void from_item(sqlkit::TableWithJoins& item) {
    for_each_from_item_expr(item, [&](sqlkit::Expr& e) { expr(e); });
    for_each_nested_factor(item.relation, [&](sqlkit::TableFactor& nested) { relation(nested); });
    for (sqlkit::Join& join : item.joins)
      for_each_nested_factor(join.relation, [&](sqlkit::TableFactor& nested) { relation(nested); });
  }

  Visitor& visitor_;
};

// The keys of every table name that a lookup reads, at any depth.
struct LookupTables {
  std::vector<TableKey> keys;

  bool expr(sqlkit::Expr&) { return true; }
  void table(const sqlkit::ObjectName& name) { keys.push_back(statement_table_key(name)); }
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return false; }
};

std::vector<TableKey> tables_read_by(const sqlkit::Query& lookup) {
  LookupTables tables;
  sqlkit::Query copy = lookup;
  StatementWalk<LookupTables>(tables).query(copy);
  return tables.keys;
}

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

// The lookup as the read's subquery reads it: its value, its key columns and the number of the dimension's
// rows that share their keys, under the engine's names, from the relation named `LOOKUP_ALIAS`:
//   SELECT r.rate, r.region FROM r   becomes
//   SELECT L.rate AS __lumaret_value, L.region AS __lumaret_key_1,
//          count(*) OVER (PARTITION BY L.region) AS __lumaret_rows FROM r AS L
sqlkit::Query expanded_lookup(const sqlkit::Query& lookup) {
  const auto& compact = std::get<sqlkit::Select>(*lookup.body);
  auto in_lookup = [](const sqlkit::SelectItem& item) {
    const sqlkit::Expr& e = std::get<sqlkit::UnnamedExpr>(item).expr;
    if (const auto* column = e.get_if<sqlkit::Ident>()) return wrapper_column(LOOKUP_ALIAS, *column);
    return e;
  };
  std::vector<sqlkit::SelectItem> items;
  items.emplace_back(sqlkit::ExprWithAlias{in_lookup(compact.projection.front()), wrapper_ident(VALUE_COLUMN)});
  std::vector<sqlkit::Expr> partition;
  for (std::size_t i = 1; i < compact.projection.size(); ++i) {
    items.emplace_back(sqlkit::ExprWithAlias{in_lookup(compact.projection[i]), wrapper_ident(key_column(i - 1))});
    partition.push_back(in_lookup(compact.projection[i]));
  }
  items.emplace_back(sqlkit::ExprWithAlias{count_rows_over(std::move(partition)), wrapper_ident(ROWS_COLUMN)});
  sqlkit::TableFactor relation = compact.from.front().relation;
  if (auto* table = relation.get_if<sqlkit::Table>()) table->alias = sqlkit::TableAlias{wrapper_ident(LOOKUP_ALIAS), {}};
  else if (auto* derived = relation.get_if<sqlkit::Derived>())
    derived->alias = sqlkit::TableAlias{wrapper_ident(LOOKUP_ALIAS), {}};
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{std::move(relation), {}});
  return sql::query_from_select(sql::grouped_select(std::move(items), std::move(from), std::nullopt, {}));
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

class ReadResolver {
 public:
  ReadResolver(SqlDialect dialect, NameAllocator& names) : dialect_(dialect), allocator_(&names) {}

  bool expr(sqlkit::Expr& e) {
    const sqlkit::Function* call = read_call(e);
    if (!call) return true;
    auto resolved = resolve(*call);
    if (!resolved) error_ = std::move(resolved.error());
    else e = std::move(*resolved);
    return false;
  }
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With& with) {
    std::vector<TableKey>& names = ctes_.emplace_back();
    for (const sqlkit::Cte& cte : with.ctes) names.push_back(statement_table_key(sqlkit::ObjectName{{cte.alias.name}}));
  }
  void leave() { ctes_.pop_back(); }
  bool stopped() const { return error_.has_value(); }

  std::optional<RewriteError> take_error() { return std::move(error_); }

 private:
  std::expected<sqlkit::Expr, RewriteError> resolve(const sqlkit::Function& call) {
    std::optional<ReadArgument> argument = read_argument(call);
    if (!argument) return std::unexpected(RewriteError::invariant_violation("a dimension read without its lookup"));
    if (argument->failed) return refuse_statement(std::move(argument->text));
    auto lookup = parsed_lookup(argument->text);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    if (auto checked = check_lookup(*lookup); !checked) return std::unexpected(std::move(checked.error()));

    absl::flat_hash_set<std::string> names;
    if (!collect_key_names(call, names))
      return refuse_statement("a policy's dimension cannot be read with a key that holds a subquery");
    for (const std::string& name : names)
      if (is_lookup_column(name))
        return refuse_statement(fmt::format(
            "a policy's dimension cannot be read with a key that names {}, a name the engine keeps for its lookups",
            name));
    const std::string alias = allocator_->unused(READ_ALIAS);

    std::vector<sqlkit::Expr> conditions;
    for (std::size_t i = 1; i < call.args->args.size(); ++i) {
      sqlkit::Expr key = std::get<sqlkit::Expr>(call.args->args[i].value);
      StatementWalk<ReadResolver>(*this).expr(key);
      if (error_) return std::unexpected(std::move(*take_error()));
      conditions.push_back(sqlkit::binary(wrapper_column(alias, wrapper_ident(key_column(i - 1))), sqlkit::BinaryOperator::Eq,
                                          std::move(key)));
    }
    conditions.push_back(sqlkit::binary(wrapper_column(alias, wrapper_ident(ROWS_COLUMN)), sqlkit::BinaryOperator::Eq,
                                        sql::int_literal(1)));

    std::vector<sqlkit::SelectItem> items;
    items.emplace_back(sqlkit::UnnamedExpr{wrapper_column(alias, wrapper_ident(VALUE_COLUMN))});
    std::vector<sqlkit::TableWithJoins> from;
    from.push_back(sqlkit::TableWithJoins{
        sqlkit::Derived{false, expanded_lookup(*lookup), sqlkit::TableAlias{wrapper_ident(alias), {}}}, {}});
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
  std::vector<std::vector<TableKey>> ctes_;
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

bool is_dimension_read(const sqlkit::Expr& expr) { return read_call(expr) != nullptr; }

std::expected<void, RewriteError> resolve_dimension_reads(sqlkit::Statement& statement, SqlDialect dialect,
                                                          NameAllocator& names) {
  ReadResolver resolver(dialect, names);
  StatementWalk<ReadResolver>(resolver).statement(statement);
  if (auto error = resolver.take_error()) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace lumaret::rewriter
