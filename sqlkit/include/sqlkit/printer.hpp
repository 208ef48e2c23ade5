#pragma once

// The printer writes one canonical single-line form: keywords upper case, single blanks, identifiers
// and function names as written, `<>` for not-equal, `JOIN` for inner joins, `AS` before aliases.
// It adds parentheses only where the tree's shape needs them under the shared precedence table, so a
// parsed tree prints without extra parentheses and a built tree prints with the grouping it has.

#include <expected>
#include <string>
#include <vector>

#include "sqlkit/ast.hpp"
#include "sqlkit/dialect.hpp"

namespace sqlkit {

std::string to_sql(const Statement& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Query& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const SetExpr& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Select& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Expr& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const SelectItem& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const TableFactor& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const TableWithJoins& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Join& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const OrderBy& node, const Dialect& dialect = Dialect::duckdb());  // "ORDER BY ..."
std::string to_sql(const OrderByExpr& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Assignment& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Cte& node, const Dialect& dialect = Dialect::duckdb());
// The name's parts (never `printed_as`): the name that callers read.
std::string to_sql(const ObjectName& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const Ident& node, const Dialect& dialect = Dialect::duckdb());
std::string to_sql(const DataType& node, const Dialect& dialect = Dialect::duckdb());

// A tree that cannot be printed so that the dialect reads it back as the same tree: an empty
// identifier, a NUL in a string literal, a literal form the dialect lacks, or (DuckDB) text in which
// DuckDB would replace a Unicode blank before reading it.
struct PrintError {
    std::string message;
};

// The printed text, or why it would not read back as the same tree. The SQL handed to a database goes
// through these; to_sql is for texts that only name a node (keys, messages).
std::expected<std::string, PrintError> to_sql_checked(const Statement& node, const Dialect& dialect);
std::expected<std::string, PrintError> to_sql_checked(const Expr& node, const Dialect& dialect);

// The value of every identifier in the tree (names of tables, columns, aliases, CTEs, functions, ...),
// in printed order, repeats kept. Text the tree holds unparsed (the tail of a statement kind that is not
// parsed further) is not read.
std::vector<std::string> identifiers(const Statement& node);
std::vector<std::string> identifiers(const Expr& node);
std::vector<std::string> identifiers(const Select& node);
std::vector<std::string> identifiers(const Query& node);
std::vector<std::string> identifiers(const TableWithJoins& node);

// The parameters of the statement in written order, the order in which a database binds anonymous ones.
std::vector<Parameter*> parameters(Statement& node);
// The identifier nodes of the statement in printed order (those `identifiers` reads).
std::vector<Ident*> identifier_nodes(Statement& node);

// Debug renderings whose first word names the node's form, followed by the printed node in braces:
// set-expression bodies give "Select", "SetOperation", "Query", "Values" or "Table"; table factors give
// "Table", "Derived", "Function", "UNNEST", "NestedJoin", "Pivot" or "Unpivot".
// Example: "SetOperation { SELECT 1 UNION SELECT 2 }".
std::string debug_string(const SetExpr& node);
std::string debug_string(const TableFactor& node);

}  // namespace sqlkit
