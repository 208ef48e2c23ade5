"""DuckDB's median and quantile_cont in a policy, printed for ClickHouse (chdb), over Decimal, integer and float
columns, with and without the catalog's types.

DuckDB's median of a DECIMAL is a DECIMAL of the same scale: between two middle values, the lower one plus half
their distance cut to that scale (1.00 and 2.03 give 1.51, -1.00 and -2.03 give -1.52). The oracle is DuckDB
running the constraint itself on the same rows. A quantile of a Decimal at another fraction has no exact
ClickHouse form: the query stops, saying why.
"""

from __future__ import annotations

import json

import duckdb
import pytest

from conftest import clickhouse_session
from quenmark import _lumaret

# id, group, amount (DECIMAL(10, 2)), n (BIGINT), x (double)
ROWS = [
    (1, "a", "1.00", 1, 0.5), (2, "a", "2.03", 2, 2.25),
    (3, "b", "-1.00", -3, -1.5), (4, "b", "-2.03", -2, -2.5),
    (5, "c", "5.10", 7, 1.0), (6, "c", "5.20", 8, 1.0), (7, "c", "9.99", 20, 9.0),
    (8, "d", None, None, None), (9, "d", "3.33", 4, 3.5),
    (10, "e", "-1.00", 0, -0.25), (11, "e", "2.01", 1, 0.25),
    (12, "f", "0.01", 1, 0.1), (13, "f", "0.02", 2, 0.2), (14, "f", "0.03", 4, 0.3), (15, "f", "0.04", 8, 0.4),
    # Integers whose distance does not fit a BIGINT.
    (16, "g", "1.01", -9 * 10**18, 1.0), (17, "g", "1.99", 9 * 10**18, 1.0),
]
TYPES = {"id": "INTEGER", "g": "VARCHAR", "amount": "DECIMAL(10,2)", "n": "BIGINT", "x": "DOUBLE"}
GROUPED = "SELECT g, count(*) AS c FROM t GROUP BY g"

# Each close to a group's median: a value off in its last digit changes the groups kept.
CONSTRAINTS = [
    "median(t.amount) >= 1.51",
    "median(t.amount) > 1.51",
    "median(t.amount) <= -1.52",
    "median(t.amount) = 0.50",
    "quantile_cont(t.amount, 0.5) = 0.02",
    "median(t.amount) * 2 < 10.4",
    "median(t.n) > 1.5",
    "median(t.n) = -2.5",
    "median(t.n) < 0",
    "median(t.x) >= 0.25",
    "quantile_cont(t.x, 0.25) > 0.15",
    "quantile_cont(t.n, 0.75) >= 5",
]


def literal(value) -> str:
    return "NULL" if value is None else repr(value) if not isinstance(value, str) else f"'{value}'"


@pytest.fixture(scope="module")
def oracle():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id INTEGER, g VARCHAR, amount DECIMAL(10, 2), n BIGINT, x DOUBLE)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", ROWS)
    return con


@pytest.fixture(scope="module")
def clickhouse():
    session = clickhouse_session("medians")
    session.query("CREATE TABLE t (id Int32, g String, amount Nullable(Decimal(10, 2)), n Nullable(Int64), "
                  "x Nullable(Float64)) ENGINE = Memory")
    session.query("INSERT INTO t VALUES " + ", ".join(
        "(" + ", ".join(literal(v) for v in row) + ")" for row in ROWS))
    yield session
    session.close()


def rewritten(constraint: str, sql: str, typed: bool) -> str:
    table = {"columns": list(TYPES)}
    if typed:
        table["types"] = TYPES
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": "clickhouse", "tables": {"t": table}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return planner.transform_registered(sql)


def rows(clickhouse, sql):
    return sorted(tuple(r.values()) for r in clickhouse.query(sql, "ArrowTable").to_pylist())


@pytest.mark.parametrize("typed", [False, True], ids=["untyped", "typed"])
@pytest.mark.parametrize("constraint", CONSTRAINTS)
def test_medians_keep_the_groups_duckdb_keeps(oracle, clickhouse, constraint, typed):
    sql = rewritten(constraint, GROUPED, typed)
    expected = sorted(oracle.execute(f"{GROUPED} HAVING {constraint}").fetchall())
    assert rows(clickhouse, sql) == expected, sql


# (constraint, WHERE of `SELECT count(*) FROM t`): sixteen amounts, whose middle two are 1.00 and 1.01 (half
# their distance cut to 0.00); the median of no row is NULL, which fails.
WHOLE_TABLE = [
    ("median(t.amount) = 1.00", ""),
    ("median(t.amount) > 1.00", ""),
    ("median(t.amount) < 100", " WHERE t.id > 100"),
    ("median(t.n) < 100", " WHERE t.id > 100"),
    ("median(t.x) < 100", " WHERE t.id > 100"),
    ("median(t.id) < 100", " WHERE t.id > 100"),  # a column ClickHouse holds without NULLs
]


@pytest.mark.parametrize("constraint, where", WHOLE_TABLE)
def test_the_median_of_the_whole_table(oracle, clickhouse, constraint, where):
    sql = f"SELECT count(*) AS c FROM t{where}"
    expected = oracle.execute(f"{sql} HAVING {constraint}").fetchall()
    assert rows(clickhouse, rewritten(constraint, sql, True)) == expected


@pytest.mark.parametrize("typed", [False, True], ids=["untyped", "typed"])
def test_another_quantile_of_a_decimal_stops_saying_why(clickhouse, typed):
    sql = rewritten("quantile_cont(t.amount, 0.25) > 0", GROUPED, typed)
    with pytest.raises(Exception, match="quantile_cont of a Decimal value at a fraction other than 0.5"):
        rows(clickhouse, sql)
