/*
 * Lowers a parsed statement into the query IR, printing each expression, table and clause back to
 * SQL text with sqlkit's printer. `lower_statement` dispatches by kind. A query goes to
 * `lower_query`, and an INSERT needs a source whose body is a plain SELECT. An UPDATE lowers its
 * FROM items, target, assignments and WHERE, and every other statement becomes an Other carrying
 * only a kind word and the text. Apart from parse errors, failures come only from an INSERT
 * without a source and from a table factor that is neither a named nor a derived table. A
 * non-SELECT query body is summarised as Other instead of failing.
 */
#include "ir.hpp"

#include <sqlkit/printer.hpp>

#include "parser.hpp"

namespace lumaret {

namespace {

std::optional<std::string> alias_value(const std::optional<sqlkit::TableAlias>& alias) {
  if (!alias) return std::nullopt;
  // The alias is kept as its identifier's value, without its quotes.
  return alias->name.value;
}

// The kind word of a statement that is summarised only by its kind.
std::string other_kind(const sqlkit::Statement& statement) {
  // Kinds not listed here map to "other".
  switch (sqlkit::statement_kind(statement)) {
    case sqlkit::StatementKind::Copy: return "copy";
    case sqlkit::StatementKind::Delete: return "delete";
    case sqlkit::StatementKind::CreateTable: return "create_table";
    case sqlkit::StatementKind::Drop: return "drop";
    case sqlkit::StatementKind::Explain: return "explain";
    default: return "other";
  }
}

QueryIr other(std::string kind, std::string_view sql) { return QueryIr{QueryIr::Other{std::move(kind), std::string(sql)}}; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// IR queries

std::vector<std::string> LumaretSelect::visible_tables() const {
  std::vector<std::string> out;
  for (const auto& item : from)
    for (const auto& table : item.tables) out.push_back(table.alias.value_or(table.name));
  return out;
}

std::vector<std::string> LumaretSelect::direct_base_tables() const {
  std::vector<std::string> out;
  for (const auto& item : from)
    for (const auto& table : item.tables) out.push_back(table.name);
  return out;
}

const std::string& QueryIr::sql() const {
  return std::visit([](const auto& v) -> const std::string& {
    // A Select keeps its text inside the nested LumaretSelect, while the other variants hold it
    // directly.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Select>)
      return v.select.sql;
    else
      return v.sql;
  }, value);
}

std::vector<std::string> QueryIr::direct_base_tables() const {
  if (auto* s = std::get_if<Select>(&value)) return s->select.direct_base_tables();
  if (auto* insert = std::get_if<Insert>(&value)) {
    // The source tables come first and the target last.
    auto out = insert->source.direct_base_tables();
    out.push_back(insert->table.name);
    return out;
  }
  if (auto* update = std::get_if<Update>(&value)) {
    // The target comes first, then the tables of each FROM item.
    std::vector<std::string> out{update->table.name};
    for (const auto& item : update->from)
      for (const auto& table : item.tables) out.push_back(table.name);
    return out;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Lowering

std::expected<QueryIr, ParseError> parse_query_to_ir(std::string_view sql) {
  auto statement = parse_query(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The statement is moved into the lowering, and the original text is copied into the result.
  return lower_statement(std::move(*statement), sql);
}

std::expected<QueryIr, ParseError> lower_statement(sqlkit::Statement statement, std::string_view sql) {
  if (auto* query = statement.get_if<sqlkit::Query>()) return lower_query(*query, sql);

  if (auto* insert = statement.get_if<sqlkit::Insert>()) {
    if (!insert->source) return std::unexpected(ParseError::unsupported("insert without source query"));
    auto source = lower_query(*insert->source, sql);
    // A source error is passed back unchanged, since it already has the result type.
    if (!source) return source;
    auto* select = std::get_if<QueryIr::Select>(&source->value);
    // A source whose body is not a plain SELECT (for example a UNION) turns the whole INSERT into
    // Other "insert".
    if (!select) return other("insert", sql);
    QueryIr::Insert out;
    // Only the printed target name is kept; it has no alias.
    out.table = TableRef{sqlkit::to_sql(insert->table), std::nullopt};
    for (const auto& column : insert->columns) out.columns.push_back(column.value);
    // The source's own sql field holds the whole INSERT text, because `lower_query` copies the
    // same `sql`.
    out.source = std::move(select->select);
    out.sql = std::string(sql);
    return QueryIr{std::move(out)};
  }

  if (auto* update = statement.get_if<sqlkit::Update>()) {
    QueryIr::Update out;
    for (const auto& item : update->from) {
      auto lowered = lower_table_with_joins(item);
      // An error in any FROM item aborts before the target is looked at.
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      out.from.push_back(std::move(*lowered));
    }
    auto target = lower_table_factor(update->table.relation);
    if (!target) return std::unexpected(std::move(target.error()));
    out.table = std::move(*target);
    // Assignments and the WHERE clause cannot fail to lower.
    for (const auto& assignment : update->assignments) out.assignments.push_back(lower_assignment(assignment));
    if (update->selection) out.selection = expr_to_ref(*update->selection);
    out.sql = std::string(sql);
    return QueryIr{std::move(out)};
  }

  return other(other_kind(statement), sql);
}

std::expected<QueryIr, ParseError> lower_query(const sqlkit::Query& query, std::string_view sql) {
  LumaretSelect out;
  if (query.with)
    for (const auto& c : query.with->ctes) out.ctes.push_back(c.alias.name.value);

  auto* select = query.body->get_if<sqlkit::Select>();
  // For example a UNION body gives the kind "query::" plus the body's debug string; the CTE names
  // gathered so far are dropped.
  if (!select) return other("query::" + sqlkit::debug_string(*query.body), sql);

  // The whole ORDER BY clause is printed as one entry.
  if (query.order_by) out.order_by.push_back(ExprRef{sqlkit::to_sql(*query.order_by)});
  if (query.limit) out.limit = expr_to_ref(*query.limit);
  for (const auto& item : select->from) {
    auto lowered = lower_table_with_joins(item);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    out.from.push_back(std::move(*lowered));
  }
  for (const auto& item : select->projection) out.projection.push_back(lower_projection(item));
  if (select->selection) out.selection = expr_to_ref(*select->selection);
  if (select->having) out.having = expr_to_ref(*select->having);
  // GROUP BY ALL leaves group_by empty, the same as having no GROUP BY.
  if (!select->group_by.all)
    for (const auto& e : select->group_by.exprs) out.group_by.push_back(expr_to_ref(e));
  // Any DISTINCT form only sets the flag; its details are dropped.
  out.distinct = select->distinct.has_value();
  out.sql = std::string(sql);
  return QueryIr{QueryIr::Select{std::move(out)}};
}

std::expected<FromItem, ParseError> lower_table_with_joins(const sqlkit::TableWithJoins& item) {
  auto first = lower_table_factor(item.relation);
  if (!first) return std::unexpected(std::move(first.error()));
  FromItem out;
  // The name and alias are copied before the first table is moved into `tables`.
  out.name = first->name;
  out.alias = first->alias;
  out.tables.push_back(std::move(*first));
  for (const auto& join : item.joins) {
    // A joined factor that fails to lower is left out of `tables` without an error, while its
    // JoinRef is still recorded, so the two lists can differ in length. Only the first relation's
    // failure is returned.
    if (auto table = lower_table_factor(join.relation)) out.tables.push_back(std::move(*table));
    // The relation is printed whole, alias included.
    out.joins.push_back(JoinRef{sqlkit::to_sql(join.relation), join_constraint_sql(join)});
  }
  return out;
}

std::expected<TableRef, ParseError> lower_table_factor(const sqlkit::TableFactor& factor) {
  if (auto* table = factor.get_if<sqlkit::Table>()) return TableRef{sqlkit::to_sql(table->name), alias_value(table->alias)};
  if (auto* derived = factor.get_if<sqlkit::Derived>())
    return TableRef{"(" + sqlkit::to_sql(*derived->subquery) + ")", alias_value(derived->alias)};
  return std::unexpected(ParseError::unsupported("table factor " + sqlkit::debug_string(factor)));
}

std::optional<std::string> join_constraint_sql(const sqlkit::Join& join) {
  switch (join.kind) {
    case sqlkit::JoinKind::Cross:
    case sqlkit::JoinKind::CrossApply:
    // These joins report no constraint, whatever the syntax tree holds.
    case sqlkit::JoinKind::OuterApply: return std::nullopt;
    default: break;
  }
  if (auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) return sqlkit::to_sql(on->expr);
  if (auto* using_ = std::get_if<sqlkit::JoinUsing>(&join.constraint)) {
    std::string out = "USING (";
    for (std::size_t i = 0; i < using_->columns.size(); ++i) {
      if (i > 0) out += ", ";
      // USING columns are written as their bare identifier values.
      out += using_->columns[i].value;
    }
    return out + ")";
  }
  if (std::holds_alternative<sqlkit::JoinNatural>(join.constraint)) return "NATURAL";
  // No constraint gives none.
  return std::nullopt;
}

ProjectionItem lower_projection(const sqlkit::SelectItem& item) {
  // An unaliased expression has no alias; an aliased one keeps its alias value without quotes.
  if (auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item)) return ProjectionItem{expr_to_ref(unnamed->expr), {}};
  if (auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item))
    return ProjectionItem{expr_to_ref(aliased->expr), aliased->alias.value};
  // Any other item, such as a wildcard, is printed whole without an alias.
  return ProjectionItem{ExprRef{sqlkit::to_sql(item)}, std::nullopt};
}

Assignment lower_assignment(const sqlkit::Assignment& assignment) {
  std::string target;
  for (std::size_t i = 0; i < assignment.target.size(); ++i) {
    if (i > 0) target += ", ";
    target += sqlkit::to_sql(assignment.target[i]);
  }
  // Several targets are joined with ", ", and a tuple target is wrapped in parentheses, so (a, b)
  // = … gives "(a, b)".
  if (assignment.tuple) target = "(" + target + ")";
  return Assignment{std::move(target), expr_to_ref(assignment.value)};
}

// Each ExprRef is printer output, so its spelling can differ from the host's original text.
ExprRef expr_to_ref(const sqlkit::Expr& expr) { return ExprRef{sqlkit::to_sql(expr)}; }

}  // namespace lumaret
