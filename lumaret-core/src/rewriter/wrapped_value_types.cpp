#include "rewriter/wrapped_value_types.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "rewriter/insert_target.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/statement_walk.hpp"
#include "rewriter/typed_nulls.hpp"
#include "sql/render.hpp"
#include "statement_tables.hpp"

namespace lumaret::rewriter {

namespace {

// How the database types the values at one position of a query's rows.
struct ValueType {
  enum class Kind : std::uint8_t { Untyped, Typed, Unknown };
  Kind kind = Kind::Unknown;
  // Of typed values: NULL of their type.
  std::optional<sqlkit::Expr> null;

  static ValueType untyped() { return {Kind::Untyped, std::nullopt}; }
  static ValueType typed(sqlkit::Expr null) { return {Kind::Typed, std::move(null)}; }
  static ValueType unknown() { return {}; }
};

// The WITH clauses in reach of a query, innermost last.
using Scopes = std::vector<sqlkit::With*>;

// Deeper than this through CTEs and derived tables (a recursive CTE reads itself) no type is looked for.
constexpr int MAX_DEPTH = 64;

constexpr std::string_view TEXT = "text";

// A NULL, a string literal or a parameter: PostgreSQL types it from the values around it (N'x' is a
// character string, X'..' and B'..' are bit strings). DuckDB types a NULL so too, and as an integer where a
// CTE returns it; a string literal as text wherever it stands.
bool is_untyped(const sqlkit::Expr& e, SqlDialect dialect) {
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_untyped(*nested->expr, dialect);
  if (e.is<sqlkit::NullLit>()) return true;
  if (dialect != SqlDialect::Postgres) return false;
  if (e.is<sqlkit::Parameter>()) return true;
  const auto* text = e.get_if<sqlkit::StringLit>();
  return text && text->style != sqlkit::StringStyle::National && text->style != sqlkit::StringStyle::Hex &&
         text->style != sqlkit::StringStyle::Bit;
}

bool is_null(const sqlkit::Expr& e) {
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_null(*nested->expr);
  return e.is<sqlkit::NullLit>();
}

bool by_name(const sqlkit::SetOperation& operation) {
  const auto q = operation.quantifier;
  return q == sqlkit::SetQuantifier::ByName || q == sqlkit::SetQuantifier::AllByName ||
         q == sqlkit::SetQuantifier::DistinctByName;
}

bool has_wildcard(const sqlkit::Select& select) {
  return std::ranges::any_of(select.projection, [](const sqlkit::SelectItem& item) { return is_wildcard_item(item); });
}

// The types of two values that the database brings to one (a set operation's, a CASE's).
ValueType combined(ValueType a, ValueType b) {
  using Kind = ValueType::Kind;
  if (a.kind == Kind::Unknown || b.kind == Kind::Unknown) return ValueType::unknown();
  if (a.kind == Kind::Untyped) return b;
  if (b.kind == Kind::Untyped || *a.null == *b.null) return a;
  sqlkit::Case both;
  both.whens.push_back(sqlkit::CaseWhen{sqlkit::Expr(sqlkit::BoolLit{false}), std::move(*a.null)});
  both.whens.push_back(sqlkit::CaseWhen{sqlkit::Expr(sqlkit::BoolLit{false}), std::move(*b.null)});
  return ValueType::typed(std::move(both));
}

// `value`, an untyped value, as a value of the type `null` is NULL of: that NULL in place of a NULL, a
// CAST to a type that has a name, and `CASE WHEN false THEN <value of the type> ELSE value END` otherwise (the
// database types both branches alike).
void give_type(sqlkit::Expr& value, sqlkit::Expr null) {
  if (is_null(value)) {
    value = std::move(null);
    return;
  }
  if (auto* cast = null.get_if<sqlkit::Cast>()) {
    value = sqlkit::Cast{sqlkit::CastKind::Cast, std::move(value), std::move(cast->type)};
    return;
  }
  null.get_if<sqlkit::Case>()->else_result.emplace(std::move(value));
  value = std::move(null);
}

// A relation of a SELECT's FROM, as far as the types of its columns go: the query of a derived table or a
// CTE, or a table of the catalog.
struct Relation {
  std::optional<sqlkit::Ident> name;
  sqlkit::Query* query = nullptr;
  // The WITH clauses the query sees.
  Scopes scopes;
  // Its alias's list of column names.
  std::vector<sqlkit::Ident> columns;
  // One of the engine's, under a name the allocator gave: its rows are those of the block it wraps.
  bool engine = false;
  // Without a query: the table as printed; empty where nothing tells its columns (a table function, ...).
  std::string table;
};

// A column that a SELECT reads: the relation and, in a query's rows, the column's position.
struct Column {
  Relation relation;
  std::size_t position = 0;
  sqlkit::Ident name;
};

class Typer {
 public:
  Typer(SqlDialect dialect, const NameAllocator& names, const TableCatalog& catalog, const AggregateRegistry& registry)
      : dialect_(dialect), names_(names), catalog_(catalog), registry_(registry) {}

  // The type of the values at position `i` of the rows of a query.
  ValueType output(sqlkit::Query& query, std::size_t i, Scopes scopes, int depth) const {
    if (query.with) scopes.push_back(&*query.with);
    return output(*query.body, i, scopes, depth);
  }

  // Each set expression's types are worked out once: a set operation's operands are typed against the other
  // operand, and the operations of a long UNION each against the ones below.
  ValueType output(sqlkit::SetExpr& body, std::size_t i, const Scopes& scopes, int depth) const {
    const Key key{&body, i};
    if (auto found = types_.find(key); found != types_.end()) return found->second;
    // A query that reads itself (a recursive CTE) is not typed.
    types_.emplace(key, ValueType::unknown());
    ValueType type = worked_out(body, i, scopes, depth);
    types_[key] = type;
    return type;
  }

  // The untyped value that makes position `i` of the rows of `body` from inside a CTE or a derived table of
  // the engine's, where the database types it as text; null where no such value does. `inside`: `body` is
  // one of the engine's.
  sqlkit::Expr* wrapped_untyped(sqlkit::Query& query, std::size_t i, Scopes scopes, bool inside, int depth) const {
    if (query.with) scopes.push_back(&*query.with);
    return wrapped_untyped(*query.body, i, scopes, inside, depth);
  }

  sqlkit::Expr* wrapped_untyped(sqlkit::SetExpr& body, std::size_t i, const Scopes& scopes, bool inside,
                                int depth) const {
    if (depth > MAX_DEPTH) return nullptr;
    if (auto* nested = body.get_if<sqlkit::NestedQuery>())
      return wrapped_untyped(*nested->query, i, scopes, inside, depth + 1);
    auto* select = body.get_if<sqlkit::Select>();
    if (!select) return nullptr;
    sqlkit::Select* block = select;
    if (auto wrapped = wrapped_block(*select, names_)) {
      if (i >= wrapped->returned) return nullptr;
      block = wrapped->select;
      inside = true;
    } else if (auto only = lone_star_relation(*select, scopes)) {
      if (!only->engine || !only->query) return nullptr;
      return wrapped_untyped(*only->query, i, only->scopes, true, depth + 1);
    }
    if (has_wildcard(*block) || i >= block->projection.size()) return nullptr;
    sqlkit::Expr* item = select_item_expr_if(block->projection[i]);
    if (!item) return nullptr;
    if (is_untyped(*item, dialect_)) return inside ? item : nullptr;
    if (!item->is<sqlkit::Ident>() && !item->is<sqlkit::CompoundIdentifier>()) return nullptr;
    std::optional<Column> column = column_of(*block, *item, scopes);
    if (!column || !column->relation.engine || !column->relation.query) return nullptr;
    return wrapped_untyped(*column->relation.query, column->position, column->relation.scopes, true, depth + 1);
  }

  // How many columns the rows of `body` have, where the statement tells.
  std::optional<std::size_t> width(sqlkit::SetExpr& body, const Scopes& scopes, int depth = 0) const {
    if (depth > MAX_DEPTH) return std::nullopt;
    if (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      Scopes inner = scopes;
      if (nested->query->with) inner.push_back(&*nested->query->with);
      return width(*nested->query->body, inner, depth + 1);
    }
    auto* select = body.get_if<sqlkit::Select>();
    if (!select) return std::nullopt;
    if (auto wrapped = wrapped_block(*select, names_)) return wrapped->returned;
    if (auto only = lone_star_relation(*select, scopes)) {
      if (!only->query) return std::nullopt;
      Scopes inner = only->scopes;
      if (only->query->with) inner.push_back(&*only->query->with);
      return width(*only->query->body, inner, depth + 1);
    }
    if (has_wildcard(*select)) return std::nullopt;
    return select->projection.size();
  }

  const SqlDialect& dialect() const { return dialect_; }
  const NameAllocator& names() const { return names_; }

 private:
  using Key = std::pair<const sqlkit::SetExpr*, std::size_t>;

  ValueType worked_out(sqlkit::SetExpr& body, std::size_t i, const Scopes& scopes, int depth) const {
    if (depth > MAX_DEPTH) return ValueType::unknown();
    if (auto* select = body.get_if<sqlkit::Select>()) {
      if (auto block = wrapped_block(*select, names_)) {
        const sqlkit::Expr* item = i < block->returned ? select_item_expr_if(block->select->projection[i]) : nullptr;
        if (!item) return ValueType::unknown();
        return value(*item, *block->select, scopes, depth);
      }
      if (auto only = lone_star_relation(*select, scopes)) return through(*only, i, std::nullopt, depth);
      if (has_wildcard(*select) || i >= select->projection.size()) return ValueType::unknown();
      return value(*select_item_expr_if(select->projection[i]), *select, scopes, depth);
    }
    if (body.is<sqlkit::SetOperation>()) {
      // Down the left operands of a long UNION without a call per operation; the operations not yet typed.
      std::vector<sqlkit::SetExpr*> spine;
      sqlkit::SetExpr* left = &body;
      while (left->is<sqlkit::SetOperation>() && (left == &body || !types_.contains(Key{left, i}))) {
        auto* operation = left->get_if<sqlkit::SetOperation>();
        // BY NAME the operands' columns meet by name, not by position.
        if (by_name(*operation)) return ValueType::unknown();
        spine.push_back(left);
        left = &*operation->left;
      }
      ValueType type = output(*left, i, scopes, depth);
      for (auto at = spine.rbegin(); at != spine.rend(); ++at) {
        type = combined(std::move(type), output(*(*at)->get_if<sqlkit::SetOperation>()->right, i, scopes, depth));
        types_[Key{*at, i}] = type;
      }
      return type;
    }
    if (auto* nested = body.get_if<sqlkit::NestedQuery>()) return output(*nested->query, i, scopes, depth + 1);
    if (auto* values = body.get_if<sqlkit::Values>()) {
      ValueType type = ValueType::untyped();
      sqlkit::Select none;
      for (std::vector<sqlkit::Expr>& row : values->rows) {
        if (i >= row.size()) return ValueType::unknown();
        type = combined(std::move(type), value(row[i], none, scopes, depth));
      }
      return type;
    }
    if (auto* table = body.get_if<sqlkit::TableQuery>()) {
      const std::string printed = statement_table_key(table->name).as_str();
      const std::vector<std::string>* columns = catalog_.columns(printed);
      if (!columns || i >= columns->size()) return ValueType::unknown();
      return catalog_type(printed, (*columns)[i]);
    }
    return ValueType::unknown();
  }

  bool same_name(const sqlkit::Ident& a, const sqlkit::Ident& b) const {
    return dialect_.folded_name(a) == dialect_.folded_name(b);
  }

  ValueType catalog_type(std::string_view table, std::string_view column) const {
    std::optional<std::string> type = catalog_.column_type(table, column);
    if (!type) return ValueType::unknown();
    return ValueType::typed(typed_null(std::move(*type)));
  }

  // The type of `e`, an item of `select` (or a value of a VALUES row, `select` then empty).
  ValueType value(const sqlkit::Expr& e, sqlkit::Select& select, const Scopes& scopes, int depth) const {
    if (is_untyped(e, dialect_)) return ValueType::untyped();
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return value(*nested->expr, select, scopes, depth);
    if (const auto* cast = e.get_if<sqlkit::Cast>()) return ValueType::typed(typed_null(cast->type.text));
    if (e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>()) return column_type(select, e, scopes, depth);
    // Any other value as the database types it, each column it reads as NULL of the column's type.
    auto column_null = [&](const sqlkit::Expr& column) -> std::optional<sqlkit::Expr> {
      ValueType type = column_type(select, column, scopes, depth);
      if (type.kind == ValueType::Kind::Untyped) return layer_type();
      return std::move(type.null);
    };
    std::optional<sqlkit::Expr> null = typed_null_of(e, column_null, registry_);
    if (!null) return ValueType::unknown();
    return ValueType::typed(std::move(*null));
  }

  ValueType column_type(sqlkit::Select& select, const sqlkit::Expr& reference, const Scopes& scopes,
                        int depth) const {
    std::optional<Column> column = column_of(select, reference, scopes);
    if (!column) return ValueType::unknown();
    return through(column->relation, column->position, column->name, depth);
  }

  // The type of a relation's column, at `position` of a query's rows or named `name` in a table.
  ValueType through(const Relation& relation, std::size_t position, const std::optional<sqlkit::Ident>& name,
                    int depth) const {
    if (!relation.query) {
      if (relation.table.empty()) return ValueType::unknown();
      if (name) return catalog_type(relation.table, name->value);
      const std::vector<std::string>* columns = catalog_.columns(relation.table);
      if (!columns || position >= columns->size()) return ValueType::unknown();
      return catalog_type(relation.table, (*columns)[position]);
    }
    ValueType type = output(*relation.query, position, relation.scopes, depth + 1);
    if (type.kind != ValueType::Kind::Untyped || relation.engine) return type;
    std::optional<sqlkit::Expr> null = layer_type();
    return null ? ValueType::typed(std::move(*null)) : ValueType::unknown();
  }

  // NULL of the type of an untyped value that a CTE or a derived table returns: text on PostgreSQL. DuckDB
  // keeps a NULL's type through a derived table and makes it an integer through a CTE: not followed.
  std::optional<sqlkit::Expr> layer_type() const {
    if (dialect_ != SqlDialect::Postgres) return std::nullopt;
    return typed_null(std::string(TEXT));
  }

  // The relation of `SELECT * FROM relation`.
  std::optional<Relation> lone_star_relation(sqlkit::Select& select, const Scopes& scopes) const {
    if (select.projection.size() != 1 || select.from.size() != 1 || !select.from.front().joins.empty())
      return std::nullopt;
    const auto* star = std::get_if<sqlkit::Wildcard>(&select.projection.front());
    if (!star || !star->options.empty()) return std::nullopt;
    std::vector<Relation> found = relations(select, scopes);
    if (found.size() != 1) return std::nullopt;
    return std::move(found.front());
  }

  std::vector<Relation> relations(sqlkit::Select& select, const Scopes& scopes) const {
    std::vector<Relation> found;
    for (sqlkit::TableWithJoins& item : select.from) {
      add_relation(item.relation, scopes, found);
      for (sqlkit::Join& join : item.joins) add_relation(join.relation, scopes, found);
    }
    return found;
  }

  void add_relation(sqlkit::TableFactor& factor, const Scopes& scopes, std::vector<Relation>& found) const {
    Relation relation;
    if (auto* table = factor.get_if<sqlkit::Table>()) {
      if (table->name.parts.empty()) return;
      relation.name = table->alias ? table->alias->name : table->name.parts.back();
      if (table->alias) relation.columns = table->alias->columns;
      if (table->args) {
        found.push_back(std::move(relation));
        return;
      }
      if (table->name.parts.size() == 1)
        for (std::size_t w = scopes.size(); w-- > 0;)
          for (sqlkit::Cte& cte : scopes[w]->ctes)
            if (same_name(cte.alias.name, table->name.parts.front())) {
              relation.query = &*cte.query;
              relation.scopes.assign(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(w + 1));
              if (relation.columns.empty()) relation.columns = cte.alias.columns;
              relation.engine = names_.given_for(cte.alias.name.value).has_value();
              found.push_back(std::move(relation));
              return;
            }
      relation.table = statement_table_key(table->name).as_str();
    } else if (auto* derived = factor.get_if<sqlkit::Derived>()) {
      relation.query = &*derived->subquery;
      relation.scopes = scopes;
      if (derived->alias) {
        relation.name = derived->alias->name;
        relation.columns = derived->alias->columns;
        relation.engine = names_.given_for(derived->alias->name.value).has_value();
      }
    } else if (auto* nested = factor.get_if<sqlkit::NestedJoin>(); nested && !nested->alias) {
      add_relation(nested->table->relation, scopes, found);
      for (sqlkit::Join& join : nested->table->joins) add_relation(join.relation, scopes, found);
      return;
    }
    found.push_back(std::move(relation));
  }

  // The names of the columns of a query's rows, where the statement tells them.
  std::optional<std::vector<sqlkit::Ident>> output_names(sqlkit::Query& query, Scopes scopes, int depth) const {
    if (depth > MAX_DEPTH) return std::nullopt;
    if (query.with) scopes.push_back(&*query.with);
    sqlkit::SetExpr* body = &*query.body;
    while (auto* operation = body->get_if<sqlkit::SetOperation>()) body = &*operation->left;
    if (auto* nested = body->get_if<sqlkit::NestedQuery>()) return output_names(*nested->query, scopes, depth + 1);
    auto* select = body->get_if<sqlkit::Select>();
    if (!select) return std::nullopt;
    if (auto only = lone_star_relation(*select, scopes)) {
      if (!only->query) return std::nullopt;
      auto names = output_names(*only->query, only->scopes, depth + 1);
      if (names)
        for (std::size_t i = 0; i < only->columns.size() && i < names->size(); ++i) (*names)[i] = only->columns[i];
      return names;
    }
    if (has_wildcard(*select)) return std::nullopt;
    std::vector<sqlkit::Ident> names;
    for (const sqlkit::SelectItem& item : select->projection) names.push_back(select_item_output_ident(item));
    return names;
  }

  // The position of the column `name` in the rows of a relation's query; none where no column or more than
  // one has that name, or the names are not known.
  std::optional<std::size_t> position_of(const Relation& relation, const sqlkit::Ident& name) const {
    std::optional<std::vector<sqlkit::Ident>> names = output_names(*relation.query, relation.scopes, 0);
    if (!names) return std::nullopt;
    for (std::size_t i = 0; i < relation.columns.size() && i < names->size(); ++i) (*names)[i] = relation.columns[i];
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < names->size(); ++i) {
      if (!same_name((*names)[i], name)) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  }

  // Whether the relation has a column `name`; none where that is not known.
  std::optional<bool> has_column(const Relation& relation, const sqlkit::Ident& name) const {
    if (relation.query) {
      if (!output_names(*relation.query, relation.scopes, 0)) return std::nullopt;
      return position_of(relation, name).has_value();
    }
    if (relation.table.empty() || !catalog_.columns(relation.table)) return std::nullopt;
    return catalog_.column_name(relation.table, name.value).has_value();
  }

  // The column that `reference`, a bare or qualified name in `select`, reads there; none where the
  // statement and the catalog do not settle it (an outer query's column, a relation of unknown columns).
  std::optional<Column> column_of(sqlkit::Select& select, const sqlkit::Expr& reference, const Scopes& scopes) const {
    std::vector<Relation> found = relations(select, scopes);
    std::optional<Column> column;
    if (const auto* bare = reference.get_if<sqlkit::Ident>()) {
      for (Relation& relation : found) {
        std::optional<bool> has = has_column(relation, *bare);
        if (!has) return std::nullopt;
        if (!*has) continue;
        if (column) return std::nullopt;
        column = Column{std::move(relation), 0, *bare};
      }
    } else {
      const auto& parts = reference.get_if<sqlkit::CompoundIdentifier>()->parts;
      if (parts.size() != 2) return std::nullopt;
      for (Relation& relation : found) {
        if (!relation.name || !same_name(*relation.name, parts.front())) continue;
        if (column) return std::nullopt;
        column = Column{std::move(relation), 0, parts.back()};
      }
    }
    if (!column) return std::nullopt;
    if (column->relation.query) {
      std::optional<std::size_t> position = position_of(column->relation, column->name);
      if (!position) return std::nullopt;
      column->position = *position;
    }
    return column;
  }

  SqlDialect dialect_;
  const NameAllocator& names_;
  const TableCatalog& catalog_;
  const AggregateRegistry& registry_;
  mutable absl::flat_hash_map<Key, ValueType> types_;
};

std::unexpected<RewriteError> untyped_refusal(const sqlkit::Expr& value, std::string_view beside, SqlDialect dialect) {
  return refuse_statement(fmt::format(
      "a KILL or UDF resolution that wraps a SELECT returning {} {} is not supported: inside the wrap the "
      "database reads the value as text, and the engine cannot tell the type the statement gives it",
      sql::render_expr(value, dialect), beside));
}

// Gives each operand of a set operation, as the walk meets it, the types of the other's values.
class SetOperationTyping {
 public:
  explicit SetOperationTyping(const Typer& typer) : typer_(typer) {}

  bool expr(sqlkit::Expr&) { return !error_; }
  // The set operation inside a KILL or UDF wrap joins the passing rows and the function's: the engine's own.
  void select(sqlkit::Select& select, const SelectPlace&) {
    if (wrapped_block(select, typer_.names()))
      wraps_.insert(select.from.front().relation.get_if<sqlkit::Derived>()->subquery->body->get_if<sqlkit::SetOperation>());
  }
  void table(const sqlkit::ObjectName&) {}
  void enter(sqlkit::With& with) { scopes_.push_back(&with); }
  void leave() { scopes_.pop_back(); }
  bool stopped() const { return error_.has_value(); }

  void set_operation(sqlkit::SetOperation& operation) {
    if (wraps_.contains(&operation) || by_name(operation)) return;
    if (!error_) type_operand(*operation.left, *operation.right);
    if (!error_) type_operand(*operation.right, *operation.left);
  }

  std::optional<RewriteError> error_;

 private:
  void type_operand(sqlkit::SetExpr& operand, sqlkit::SetExpr& other) {
    const std::optional<std::size_t> width = typer_.width(operand, scopes_);
    for (std::size_t i = 0; width && i < *width; ++i) {
      sqlkit::Expr* value = typer_.wrapped_untyped(operand, i, scopes_, false, 0);
      if (!value) continue;
      ValueType type = typer_.output(other, i, scopes_, 0);
      if (type.kind == ValueType::Kind::Untyped) continue;
      if (type.kind == ValueType::Kind::Unknown) {
        // DuckDB reads the NULL as an integer, which most types take in a set operation.
        if (typer_.dialect() != SqlDialect::Postgres) continue;
        error_ = untyped_refusal(*value, "beside another operand of a set operation", typer_.dialect()).error();
        return;
      }
      give_type(*value, std::move(*type.null));
    }
  }

  const Typer& typer_;
  Scopes scopes_;
  absl::flat_hash_set<const sqlkit::SetOperation*> wraps_;
};

// The rows that an INSERT's own SELECT writes: each untyped value gets the type of the column it fills.
std::expected<void, RewriteError> type_written_values(sqlkit::Insert& insert, const Typer& typer,
                                                      const TableCatalog& catalog, SqlDialect dialect) {
  if (!insert.source) return {};
  Scopes scopes;
  if (insert.with) scopes.push_back(&*insert.with);
  Scopes inner = scopes;
  if (insert.source->with) inner.push_back(&*insert.source->with);
  const std::optional<std::size_t> width = typer.width(*insert.source->body, inner);
  if (!width) return {};
  const InsertTarget target = insert_target_of(insert, catalog, dialect);
  for (std::size_t i = 0; i < *width; ++i) {
    sqlkit::Expr* value = typer.wrapped_untyped(*insert.source, i, scopes, false, 0);
    if (!value) continue;
    std::optional<std::string> type;
    if (target.columns && i < target.columns->size()) type = catalog.column_type(target.sink, (*target.columns)[i]);
    if (!type) return untyped_refusal(*value, "into a column whose type the catalog does not give", dialect);
    give_type(*value, typed_null(std::move(*type)));
  }
  return {};
}

}  // namespace

std::expected<void, RewriteError> type_wrapped_untyped_values(sqlkit::Statement& statement, SqlDialect dialect,
                                                              const NameAllocator& names, const TableCatalog& catalog,
                                                              const AggregateRegistry& registry) {
  if ((dialect != SqlDialect::Postgres && dialect != SqlDialect::DuckDb) || !names.gave_names()) return {};
  const Typer typer(dialect, names, catalog, registry);
  // A NULL that DuckDB reads as an integer casts to the column it fills.
  if (auto* insert = statement.get_if<sqlkit::Insert>(); insert && dialect == SqlDialect::Postgres)
    if (auto done = type_written_values(*insert, typer, catalog, dialect); !done) return done;
  SetOperationTyping typing(typer);
  StatementWalk<SetOperationTyping>(typing).statement(statement);
  if (typing.error_) return std::unexpected(std::move(*typing.error_));
  return {};
}

}  // namespace lumaret::rewriter
