// Functions that read tables the SQL text does not name as tables: a table named by an argument (a string
// or, in DuckDB's FROM clause, an identifier), SQL given as text, or tables chosen while the statement
// runs. Listed per dialect, with the generators, file readers and catalog functions that read no table.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/dialect.hpp"

namespace lumaret::rewriter {

enum class FunctionReads : std::uint8_t {
  // Reads no table of the database: generators, file readers, the catalog's own description.
  Nothing,
  // Reads the tables that its arguments name (those at `arguments`, or all when none is set).
  NamedTables,
  // Runs the SQL text given in the arguments at `arguments`.
  SqlText,
  // Reads tables that cannot be told from the statement: a name pattern, another connection, a cursor,
  // every table of a schema, serialized SQL.
  AnyTable,
};

struct FunctionReadKind {
  FunctionReads reads = FunctionReads::Nothing;
  // Bit i set when argument i is SQL text (`SqlText`) or names a table (`NamedTables`).
  std::uint8_t arguments = 0;
};

// What a call of the function named `name` (its last name part; compared ASCII case-insensitively)
// reads. `in_from`: the call stands in a FROM clause. A function that the dialect's list does not name
// reads nothing in an expression, and, in DuckDB's FROM clause, where a table macro may read the table
// that an argument names, the tables its arguments name.
FunctionReadKind function_reads(SqlDialect dialect, std::string_view name, bool in_from);

// Whether the relation named `name` (its last name part) is one of the dialect's catalog relations that
// hold values of every other table (column statistics, sampled rows, raw pages): reading it reads policy
// tables that no name in the statement shows.
bool relation_exposes_table_data(SqlDialect dialect, std::string_view name);

}  // namespace lumaret::rewriter
