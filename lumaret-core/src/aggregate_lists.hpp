// The names of each database's built-in aggregates, as data. The DuckDB, DataFusion and ClickHouse lists are
// read from the databases' own catalogs by tools/aggregate_lists.py (run it again for a new version); the
// PostgreSQL and SQLite lists are kept by hand.
#pragma once

#include <span>
#include <string_view>

namespace lumaret::aggregate_lists {

// PostgreSQL's plain and ordered-set aggregates, with the names a policy written in DuckDB's SQL gives its
// ordered-set ones (median, quantile_cont, quantile_disc); Umbra reads the same list.
std::span<const std::string_view> postgres();
// SQLite's aggregates, with those of its JSON functions and of its percentile extension.
std::span<const std::string_view> sqlite();
// The aggregates of one argument that DuckDB also calls with a count (max(x, n), a list of the n greatest
// values): in the other dialects a call with more arguments is no aggregate (SQLite's max(a, b) is a scalar).
std::span<const std::string_view> one_argument_outside_duckdb();
// DuckDB's aggregate functions and the macros whose body aggregates (geomean, weighted_avg, ...).
std::span<const std::string_view> duckdb();
// DataFusion's aggregate functions and their aliases.
std::span<const std::string_view> datafusion();
// ClickHouse's aggregate functions and their aliases, less those that run only over a window, as written.
std::span<const std::string_view> clickhouse();
// DuckDB's names of aggregates that ClickHouse has under other names, as policies (written in DuckDB's SQL)
// call them: they are printed in ClickHouse's form.
std::span<const std::string_view> clickhouse_policy_names();
// The suffixes ClickHouse lets follow an aggregate's name (sumIf, uniqMerge, ...), as written.
std::span<const std::string_view> clickhouse_combinators();

}  // namespace lumaret::aggregate_lists
