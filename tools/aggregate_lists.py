"""The built-in aggregates of the databases the project installs, read from each database's own catalog.

Run it to print the lists kept in lumaret-core/src/aggregate_lists.cpp (`python tools/aggregate_lists.py`);
the tests read the same functions to show the gap when a new version of a database adds aggregates.

- DuckDB: `duckdb_functions()` rows of type 'aggregate', and the macros that aggregate: a macro is one when a
  column outside the GROUP BY may not stand beside its call.
- DataFusion: the AGGREGATE routines of its information schema (aliases included).
- ClickHouse: `system.functions` with `is_aggregate` (aliases included), less the functions that only ever
  run over a window; and the combinator suffixes of `system.aggregate_function_combinators`.
"""

from __future__ import annotations

import json

# ClickHouse marks these `is_aggregate`, but runs them only with OVER (an error otherwise).
CLICKHOUSE_WINDOW_ONLY = {"row_number", "rank", "dense_rank", "denseRank", "percent_rank", "percentRank",
                          "cume_dist", "ntile", "lag", "lead", "lagInFrame", "leadInFrame", "nth_value"}
# Aggregates of ClickHouse servers built with libraries the embedded engine leaves out.
CLICKHOUSE_SERVER_ONLY = {"uniqTheta"}


def duckdb_aggregates() -> set[str]:
    import duckdb

    con = duckdb.connect()
    names = {name for (name,) in con.execute(
        "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'aggregate'").fetchall()}
    con.execute("CREATE TABLE t (g INTEGER, x DOUBLE)")
    for name, parameters in con.execute(
            "SELECT function_name, parameters FROM duckdb_functions() WHERE function_type = 'macro'").fetchall():
        arguments = ", ".join("t.x" for _ in parameters)
        try:
            con.execute(f"SELECT t.g, {name}({arguments}) FROM t").fetchall()
        except duckdb.Error as error:
            if "GROUP BY" in str(error):
                names.add(name)
    con.close()
    return names


def datafusion_aggregates() -> set[str]:
    import datafusion

    ctx = datafusion.SessionContext(datafusion.SessionConfig().with_information_schema(True))
    return {row["routine_name"] for row in ctx.sql(
        "SELECT DISTINCT routine_name FROM information_schema.routines WHERE function_type = 'AGGREGATE'").to_pylist()}


def _clickhouse(sql: str) -> list:
    import chdb

    return [row[0] for row in json.loads(chdb.query(sql, "JSONCompact").bytes())["data"]]


def clickhouse_aggregates() -> set[str]:
    return set(_clickhouse("SELECT name FROM system.functions WHERE is_aggregate")) - CLICKHOUSE_WINDOW_ONLY


def clickhouse_combinators() -> set[str]:
    return set(_clickhouse("SELECT name FROM system.aggregate_function_combinators WHERE NOT is_internal"))


def cpp_array(name: str, values: set[str]) -> str:
    lines, line = [], "   "
    for value in sorted(values, key=lambda v: (v.lower(), v)):
        item = f' "{value}",'
        if len(line) + len(item) > 116:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    return f"constexpr std::string_view {name}[] = {{\n" + "\n".join(lines) + "\n};\n"


if __name__ == "__main__":
    print(cpp_array("DUCKDB_AGGREGATES", duckdb_aggregates()))
    print(cpp_array("DATAFUSION_AGGREGATES", datafusion_aggregates()))
    print(cpp_array("CLICKHOUSE_AGGREGATES", clickhouse_aggregates() | CLICKHOUSE_SERVER_ONLY))
    print(cpp_array("CLICKHOUSE_COMBINATORS", clickhouse_combinators()))
