// The query IR: a light summary of one statement in which every expression, table and clause is kept as
// printed SQL text. Read by the planner and the explain report; it never refers back to the syntax tree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"

namespace lumaret {

// One printed expression.
struct ExprRef {
  std::string sql;
  bool operator==(const ExprRef&) const = default;
};

// A relation of a FROM item: a named table (its printed name, quotes and dots as written) or a derived table
// ("(" + printed subquery + ")"), with the alias identifier's value.
struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  bool operator==(const TableRef&) const = default;
};

struct JoinRef {
  std::string relation;                   // the printed joined table factor, alias included
  std::optional<std::string> constraint;  // ON expression, "USING (a, b)" or "NATURAL"
  bool operator==(const JoinRef&) const = default;
};

struct FromItem {
  std::string name;                   // of the first table
  std::optional<std::string> alias;   // of the first table
  std::vector<TableRef> tables;       // the item's relation, then each joined relation that could be lowered
  std::vector<JoinRef> joins;
  bool operator==(const FromItem&) const = default;
};

struct ProjectionItem {
  ExprRef expr;  // the printed expression, or the printed wildcard item
  std::optional<std::string> alias;
  bool operator==(const ProjectionItem&) const = default;
};

struct Assignment {
  std::string target;
  ExprRef value;
  bool operator==(const Assignment&) const = default;
};

// A query whose body is one plain SELECT block.
struct LumaretSelect {
  std::vector<ProjectionItem> projection;
  std::vector<FromItem> from;
  std::optional<ExprRef> selection;
  std::vector<ExprRef> group_by;  // empty for GROUP BY ALL
  std::optional<ExprRef> having;
  std::vector<ExprRef> order_by;  // zero or one entry: the whole clause, beginning "ORDER BY "
  std::optional<ExprRef> limit;
  bool distinct = false;
  std::vector<std::string> ctes;
  std::string sql;

  // For every table of every FROM item, its alias if it has one, else its name.
  std::vector<std::string> visible_tables() const;
  // The name of every table of every FROM item, derived tables included.
  std::vector<std::string> direct_base_tables() const;
  bool operator==(const LumaretSelect&) const = default;
};

struct QueryIr {
  struct Select {
    LumaretSelect select;
    bool operator==(const Select&) const = default;
  };
  struct Insert {
    TableRef table;
    std::vector<std::string> columns;
    LumaretSelect source;
    std::string sql;
    bool operator==(const Insert&) const = default;
  };
  struct Update {
    TableRef table;
    std::vector<Assignment> assignments;
    std::vector<FromItem> from;  // zero or one
    std::optional<ExprRef> selection;
    std::string sql;
    bool operator==(const Update&) const = default;
  };
  struct Other {
    std::string kind;
    std::string sql;
    bool operator==(const Other&) const = default;
  };

  std::variant<Select, Insert, Update, Other> value;

  // The statement's SQL text as the host wrote it.
  const std::string& sql() const;
  // SELECT: its FROM tables; INSERT: the source's, then the target; UPDATE: the target, then its FROM
  // tables; none for other statements.
  std::vector<std::string> direct_base_tables() const;
  bool operator==(const QueryIr&) const = default;
};

// Parses the text with DuckDB and lowers its single statement.
std::expected<QueryIr, ParseError> parse_query_to_ir(std::string_view sql);

// The lowering of one statement, query, FROM item, table factor, join, select item, assignment and
// expression. `sql` is the statement's text, copied into the result.
std::expected<QueryIr, ParseError> lower_statement(sqlkit::Statement statement, std::string_view sql);
std::expected<QueryIr, ParseError> lower_query(const sqlkit::Query& query, std::string_view sql);
std::expected<FromItem, ParseError> lower_table_with_joins(const sqlkit::TableWithJoins& item);
std::expected<TableRef, ParseError> lower_table_factor(const sqlkit::TableFactor& factor);
// The ON expression, "USING (a, b)" (identifier values) or "NATURAL"; none without a constraint and for
// CROSS JOIN and the APPLY joins.
std::optional<std::string> join_constraint_sql(const sqlkit::Join& join);
ProjectionItem lower_projection(const sqlkit::SelectItem& item);
Assignment lower_assignment(const sqlkit::Assignment& assignment);
ExprRef expr_to_ref(const sqlkit::Expr& expr);

}  // namespace lumaret
