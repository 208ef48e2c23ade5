// The SQL dialects the engine reads and writes, and the names by which the host and the catalog choose one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sqlkit/ast.hpp>
#include <sqlkit/dialect.hpp>

#include "diagnostics.hpp"

namespace lumaret {

class SqlDialect {
 public:
  enum Value : std::uint8_t { DuckDb, Postgres, Sqlite, ClickHouse, DataFusion, Umbra, Generic };

  constexpr SqlDialect(Value value = DuckDb) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The dialect named by the text after trimming and ASCII lower-casing: "duckdb", "postgres",
  // "postgresql" or "pg", "sqlite" or "sqlite3", "clickhouse", "datafusion", "umbra", "generic", "ansi" or
  // "generic_ansi". None for any other text, the empty one included.
  static std::optional<SqlDialect> from_str(std::string_view name);

  // `from_str`, or the error (code "unsupported_dialect") that names the text and the accepted names.
  static std::expected<SqlDialect, RewriteError> named(std::string_view name);

  // The first accepted name: "duckdb", "postgres", ...
  std::string_view name() const;

  // The SQL parser and printer settings: DataFusion, Umbra and Generic share the generic grammar (DataFusion
  // with its own reading of IS DISTINCT FROM).
  sqlkit::Dialect sqlkit_dialect() const;

  // How the database compares names. DuckDB and SQLite ignore ASCII case, quoted or not; ClickHouse never
  // does; the others fold unquoted names to lower case and keep quoted ones exactly.
  enum class NameCase : std::uint8_t { Insensitive, Sensitive, FoldsUnquoted };
  NameCase name_case() const;
  // The name an identifier denotes under `name_case`, as one text: two identifiers name the same table,
  // column or alias in this dialect exactly when their folded names are equal.
  std::string folded_name(const sqlkit::Ident& ident) const;

  // Whether the database plans a SELECT computing a window function, or one of the engine's function calls
  // on its rows, inside a subquery expression: ClickHouse does not decorrelate a window there, and
  // DataFusion turns a subquery expression into a join only where it holds neither.
  constexpr bool plans_checks_in_subquery_expressions() const {
    return value_ != ClickHouse && value_ != DataFusion;
  }

  // Whether INSERT INTO t SELECT (or VALUES) with rows shorter than t fills t's leading columns (PostgreSQL)
  // rather than failing.
  constexpr bool insert_fills_leading_columns() const { return value_ == Postgres; }

  // Whether the database reads `t.c` inside a subquery as the field c of a column t of the subquery's own
  // relations before it reads a relation t of an outer query.
  constexpr bool reads_column_fields_before_outer_relations() const { return value_ == DuckDb; }

  // Whether a subquery expression may stand in the argument of a window function or an aggregate.
  constexpr bool plans_subqueries_in_aggregate_arguments() const {
    return value_ != ClickHouse && value_ != DataFusion;
  }

  // Whether the database evaluates a branch of a CASE in a filter only on the rows that reach it: DataFusion
  // rewrites a CASE in a filter into ANDs and ORs, which it evaluates over whole batches of rows.
  constexpr bool evaluates_filter_branches_per_row() const { return value_ != DataFusion; }

  // Whether the database rewrites the terms of a filter by the constants other terms of it fix (SQLite turns
  // `x` into 3 in every term beside `x = 3`, after merging the filters of a query read in FROM and of inner
  // joins' ON into one) and may evaluate a rewritten term before the term that fixes it: a guard there must
  // be evaluated after every other term, which SQLite does for a term holding a correlated subquery.
  constexpr bool substitutes_filter_constants() const { return value_ == Sqlite; }

  // Whether the database reads `WITH name AS NOT MATERIALIZED (...)` as a request to compute the CTE where
  // it is read rather than store its rows.
  constexpr bool inlines_ctes_on_request() const {
    return value_ == DuckDb || value_ == Postgres || value_ == Sqlite;
  }

  // Whether the database, planning a correlated subquery expression, charges each CTE written inside it to
  // every evaluation of the subquery (PostgreSQL, though it computes an uncorrelated one once): a subquery
  // run per outer row then looks costlier than the rest of the statement, and the plan around it is chosen
  // (and compiled) for that cost. A CTE that reads nothing of the query around is better written at the head
  // of the statement there.
  constexpr bool charges_subquery_ctes_per_evaluation() const { return value_ == Postgres; }

  // Whether a correlated EXISTS that joins a table's rows by equalities to a few rows of another table lets
  // the database read only the rows it matches: PostgreSQL drives such a semi join from the other table's
  // rows through an index on the first. (DuckDB, TPC-H q17 and q21 at scale 1: the table read with the
  // EXISTS costs more than without it.)
  constexpr bool drives_semi_joins_from_either_side() const { return value_ == Postgres; }

  // Whether the database plans a read of a field of a function's composite result over the rows of any
  // SELECT: DataFusion's optimizer fails to move such a read below a sorted, limited SELECT that returns one
  // column twice ("duplicate qualified field name"), unless a window stands between them.
  constexpr bool plans_field_reads_over_any_rows() const { return value_ != DataFusion; }

  // Whether a SELECT may return two columns of one name that it reads through one relation or names by AS:
  // DataFusion tells the columns of a SELECT apart by relation and name (a name given by AS has no relation)
  // and refuses two that it cannot tell apart.
  constexpr bool repeats_output_names_of_one_relation() const { return value_ != DataFusion; }

 private:
  Value value_;
};

}  // namespace lumaret
