"""The README's blocks for running rewritten SQL and for the functions each database provides, run on DuckDB,
SQLite and PostgreSQL (and the kill functions on ClickHouse and DataFusion), with the README's policies."""

from __future__ import annotations

import json
import sqlite3
from decimal import Decimal

import duckdb
import pytest

import quenmark
from conftest import unavailable
from test_readme import block_after

# The README example's orders, and a refund in the south.
ORDERS = [(1, "north", 120), (2, "north", 80), (3, "north", 45), (4, "north", -10), (5, "south", 300),
          (6, "south", 70), (7, "east", 55), (8, "south", -5)]
FUNCTION_BLOCKS = {"duckdb": ("DuckDB (Python", "python"), "sqlite": ("SQLite (Python", "python"),
                   "postgres": ("PostgreSQL:\n", "sql")}


def planner_of(dialect: str, constraint: str, on_fail: str):
    planner = quenmark.PyPlanner()
    planner.sync_catalog(json.dumps({
        "dialect": dialect,
        "tables": {"orders": {"columns": ["id", "region", "amount"],
                              "types": {"id": "INTEGER", "region": "VARCHAR", "amount": "DECIMAL(10, 2)"}}},
        "unique_columns": [["orders", "id"]],
    }))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}]))
    return planner


def filled(con, dialect: str):
    text = "TEXT" if dialect == "sqlite" else "VARCHAR"
    con.execute(f"CREATE TABLE orders (id INTEGER, region {text}, amount DECIMAL(10, 2))")
    for row in ORDERS:
        con.execute(f"INSERT INTO orders VALUES ({row[0]}, '{row[1]}', {row[2]})")
    return con


@pytest.fixture(params=sorted(FUNCTION_BLOCKS))
def database(request):
    dialect = request.param
    if dialect == "duckdb":
        con = filled(duckdb.connect(), dialect)
    elif dialect == "sqlite":
        con = filled(sqlite3.connect(":memory:"), dialect)
    else:
        con = filled(request.getfixturevalue("postgres_server").fresh_database("readme"), dialect)
    yield dialect, con
    con.close()


def rows(con, sql: str) -> list[tuple]:
    return sorted(tuple(float(v) if isinstance(v, Decimal) else v for v in row) for row in con.execute(sql).fetchall())


def test_the_parameters_block_binds_on_each_database(postgres_server):
    code, _ = block_after("## Running the rewritten SQL", "python")
    planner = planner_of("duckdb", "orders.amount >= 0", "REMOVE")
    # The example's second policy: a group holds at least three orders.
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "count(orders.id) >= 3",
                                               "on_fail": "REMOVE"}]))
    cons = {"duckdb_con": filled(duckdb.connect(), "duckdb"), "sqlite_con": filled(sqlite3.connect(":memory:"), "sqlite"),
            "pg_con": filled(postgres_server.fresh_database("readme_parameters"), "postgres")}
    import psycopg

    namespace = {"planner": planner, "psycopg": psycopg, **cons}
    exec(code, namespace)
    for name in ("duckdb_rows", "sqlite_rows", "postgres_rows"):
        assert [tuple(r) for r in namespace[name]] == [("north", 3)], name
    for con in cons.values():
        con.close()


def test_the_functions_serve_each_resolution(database):
    dialect, con = database
    heading, language = FUNCTION_BLOCKS[dialect]
    code, _ = block_after(heading, language)
    if language == "sql":
        con.execute(code)
    else:
        exec(code, {"con": con})

    def rewritten(sql: str, on_fail: str) -> str:
        return planner_of(dialect, "orders.amount >= 0", on_fail).transform_registered(sql)

    everything = rows(con, "SELECT id, region, amount FROM orders")
    # SQLite reports a Python function's error without its text.
    with pytest.raises(Exception, match="a policy was violated|user-defined function raised exception"):
        con.execute(rewritten("SELECT id FROM orders", "KILL")).fetchall()
    # A failing row comes back with amount 0.
    fixed = sorted((i, a if a >= 0 else 0) for i, _, a in everything)
    if dialect == "sqlite":
        assert rows(con, rewritten("SELECT amount FROM orders", "UDF fix_row")) == sorted((a,) for _, a in fixed)
    else:
        assert rows(con, rewritten("SELECT id, amount FROM orders", "UDF fix_row")) == fixed
    # The rows come back only when none fails.
    assert rows(con, rewritten("SELECT id FROM orders", "RELATION UDF allow_result")) == []
    assert rows(con, rewritten("SELECT id FROM orders WHERE id < 4", "RELATION UDF allow_result")) == [(1,), (2,), (3,)]
    # The reviewer keeps the refunds of the north region.
    assert rows(con, rewritten("SELECT id, region FROM orders", "UI")) == [
        (i, r) for i, r, a in everything if a >= 0 or r == "north"]
    # The reviewer lets a small refund be doubled and leaves the others as they are: bound by position as the
    # README writes them, its arguments are the ones its rule reads.
    con.execute(rewritten("UPDATE orders SET amount = amount * 2", "UI"))
    assert rows(con, "SELECT id, region, amount FROM orders") == [
        (i, r, a * 2 if a >= 0 or a > -8 else a) for i, r, a in everything]


def test_the_kill_function_of_clickhouse_stops_a_query():
    try:
        import chdb.session
    except ImportError:
        unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
    code, _ = block_after("ClickHouse (`lumaret_kill` only", "sql")
    session = chdb.session.Session()
    try:
        session.query(code)
        session.query("CREATE TABLE orders (id Int32, region String, amount Decimal(10, 2)) ENGINE = Memory")
        session.query("INSERT INTO orders VALUES " + ", ".join(f"({i}, '{r}', {a})" for i, r, a in ORDERS))
        planner = planner_of("clickhouse", "orders.amount >= 0", "KILL")
        assert session.query(planner.transform_registered("SELECT id FROM orders WHERE amount >= 0"), "CSV").bytes()
        with pytest.raises(Exception, match="a policy was violated"):
            session.query(planner.transform_registered("SELECT id FROM orders"), "CSV")
    finally:
        session.close()


def test_the_kill_function_of_datafusion_stops_a_query():
    try:
        import datafusion
        import pyarrow
    except ImportError:
        unavailable("the DataFusion engine is not installed (`make install` installs datafusion)")
    code, _ = block_after("DataFusion (Python", "python")
    ctx = datafusion.SessionContext()
    exec(code, {"ctx": ctx})
    ctx.register_record_batches("orders", [[pyarrow.RecordBatch.from_pylist(
        [{"id": i, "region": r, "amount": a} for i, r, a in ORDERS])]])
    planner = planner_of("datafusion", "orders.amount >= 0", "KILL")
    assert ctx.sql(planner.transform_registered("SELECT id FROM orders WHERE amount >= 0")).to_pylist()
    with pytest.raises(Exception, match="a policy was violated"):
        ctx.sql(planner.transform_registered("SELECT id FROM orders")).to_pylist()
