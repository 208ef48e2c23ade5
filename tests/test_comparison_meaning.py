"""Comparisons in a policy constraint mean what they mean in DuckDB on every database: row values compare field
by field with a NULL field equal to a NULL and above every value; text compares in byte order whatever the
collation of a column or of the database (SQLite's NOCASE and RTRIM columns, PostgreSQL's linguistic and
case-blind ICU collations); arithmetic over decimal literals is exact; a number the database would read with
less precision is refused there, and of two bounds that some database reads as one number neither is dropped.

The oracle is DuckDB running the constraints themselves on the same rows; the rewritten statement runs on the
other database, or the rewrite is refused there (code unsupported_backend_capability) where the case says so.
"""

from __future__ import annotations

import json
import sqlite3

import duckdb
import pytest

from conftest import clickhouse_session, unavailable
from quenmark import _lumaret

ALL = ("duckdb", "sqlite", "postgres", "clickhouse", "datafusion")
DOUBLE_READERS = ("sqlite", "clickhouse", "datafusion")

# Each table: its columns per database, the catalog's types, and its rows (id first).
TABLES = {
    "r": {
        "columns": {
            "duckdb": "id INTEGER, a INTEGER, b INTEGER, c INTEGER",
            "sqlite": "id INTEGER, a INTEGER, b INTEGER, c INTEGER",
            "postgres": "id INTEGER, a INTEGER, b INTEGER, c INTEGER",
            "clickhouse": "id Int32, a Nullable(Int32), b Nullable(Int32), c Nullable(Int32)",
        },
        "types": {"id": "INTEGER", "a": "INTEGER", "b": "INTEGER", "c": "INTEGER"},
        "rows": [(1, 1, None, 1), (2, 1, 1, 1), (3, 0, 5, 5), (4, None, 0, 0), (5, 2, None, None),
                 (6, 1, None, None), (7, None, None, None), (8, 1, 1, 2), (9, 1, 2, 0)],
    },
    # w: a column whose collation orders text otherwise (SQLite NOCASE, PostgreSQL ICU `en`); c: one that
    # tells fewer texts apart (SQLite RTRIM, PostgreSQL case-blind ICU); v and u: the database's own
    # collation (on PostgreSQL the database's is ICU `en`; u on SQLite NOCASE). The catalog types w and c as
    # text and leaves v and u untyped.
    "w": {
        "columns": {
            "duckdb": "id INTEGER, g INTEGER, w VARCHAR, c VARCHAR, v VARCHAR, u VARCHAR",
            "sqlite": "id INTEGER, g INTEGER, w TEXT COLLATE NOCASE, c TEXT COLLATE RTRIM, v TEXT, u TEXT COLLATE NOCASE",
            "postgres": 'id INTEGER, g INTEGER, w TEXT COLLATE "en-x-icu", c TEXT COLLATE blind, v TEXT, u TEXT',
            "clickhouse": "id Int32, g Int32, w Nullable(String), c Nullable(String), v Nullable(String), "
                          "u Nullable(String)",
        },
        "types": {"id": "INTEGER", "g": "INTEGER", "w": "VARCHAR", "c": "VARCHAR"},
        "rows": [(1, 1, "apple", "a", "Zed", "b"), (2, 1, "B", "A", "apple", "a"), (3, 2, "Zed", "a ", "B", "zz"),
                 (4, 2, "zoo", "b", "zoo", "Zoo"), (5, 3, "b", "B", "b", "B"), (6, 3, None, None, None, None),
                 (7, 4, "a", "a", "a", "A")],
    },
    "n": {
        "columns": {
            "duckdb": "id INTEGER, a INTEGER, x DOUBLE",
            "sqlite": "id INTEGER, a INTEGER, x REAL",
            "postgres": "id INTEGER, a INTEGER, x DOUBLE PRECISION",
            "clickhouse": "id Int32, a Nullable(Int32), x Nullable(Float64)",
        },
        "types": {"id": "INTEGER", "a": "INTEGER", "x": "DOUBLE"},
        "rows": [(1, 5, 0.3), (2, 6, 0.1 + 0.2), (3, 4, 0.2), (4, 5, 0.4), (5, None, None)],
    },
}

# (table, constraints enforced together, the databases that refuse them). Each constraint is a REMOVE policy.
ROW_CASES = [
    # Row values: DuckDB orders a NULL field above every value and equal to a NULL.
    ("r", ["NOT coalesce((r.a, r.b, r.c) >= (1, 1, 1), false)"], ()),
    ("r", ["(r.a, r.b, r.c) >= (1, 1, 1)"], ()),
    ("r", ["(r.a, r.b) < (1, 2)"], ()),
    ("r", ["(r.a, r.b) <= (1, NULL)"], ()),
    ("r", ["(r.a, r.b, r.c) = (1, NULL, 1)"], ()),
    ("r", ["(r.a, r.b) <> (1, 1)"], ()),
    ("r", ["(r.a, r.b) > (r.b, r.a)"], ()),
    ("r", ["(r.a, r.b) IN ((1, 1), (1, NULL))"], ()),
    ("r", ["(r.a, r.b) NOT IN ((1, 1), (NULL, 0))"], ()),
    ("r", ["(r.a, r.b) IS DISTINCT FROM (1, NULL)"], ()),
    # Text in DuckDB's byte order.
    ("w", ["w.w >= 'a'"], ()),
    ("w", ["w.w < 'b'"], ()),
    ("w", ["w.v >= 'a'"], ()),
    ("w", ["w.w BETWEEN 'a' AND 'z'"], ()),
    ("w", ["w.w NOT BETWEEN 'B' AND 'b'"], ()),
    ("w", ["w.w IN ('b', 'zed', 'apple')"], ()),
    ("w", ["w.w = 'B'"], ()),
    ("w", ["w.c = 'a'"], ()),
    ("w", ["w.c <> 'a'"], ()),
    ("w", ["w.c IN ('A', 'b')"], ()),
    ("w", ["w.w IS DISTINCT FROM 'b'"], ()),
    ("w", ["w.w > w.v"], ()),
    ("w", ["w.v <= w.w"], ()),
    ("w", ["w.v < w.u"], ()),
    ("w", ["w.u >= w.v"], ()),
    ("w", ["CASE w.w WHEN 'b' THEN false ELSE true END"], ()),
    ("w", ["(w.w, w.id) >= ('a', 0)"], ()),
    # Decimal literals: DuckDB adds them exactly.
    ("n", ["n.x < 0.1 + 0.2"], ()),
    ("n", ["n.x >= 0.1 + 0.2"], ()),
    ("n", ["n.x = 0.5 * 0.6"], ()),
    ("n", ["n.x > 0.5 - 0.2 - 0.1"], ()),
    # A decimal literal that is no double with an integer: exact in DuckDB (3 * 1.1 is 3.3), refused where the
    # literal is read as a double; with a double column DuckDB too computes in floating point.
    ("n", ["n.a * 1.1 <= 5.5"], DOUBLE_READERS),
    ("n", ["n.x * 1.1 < 0.33"], ()),
    ("n", ["n.a * 0.5 <= 2.5"], ()),
    # A number with more digits than a double holds: read exactly by DuckDB, refused where read as a double.
    ("n", ["n.a >= 5.000000000000000000000000000001"], DOUBLE_READERS),
    # Two bounds one database reads as one number: both are enforced (DuckDB reads the second, past 38
    # digits, as the double 5).
    ("n", ["n.a > 5", "n.a >= 5.0000000000000000000000000000000000000001"], ()),
    ("n", ["n.a >= 5.0000000000000000000000000000000000000001", "n.a > 5"], ()),
    ("n", ["n.a > 5", "n.a >= 5.000000000000000000000000000001"], DOUBLE_READERS),
    ("n", ["n.x > 0.3", "n.x >= 0.30000000000000001"], DOUBLE_READERS),
]

GROUP_CASES = [
    ("w", ["max(w.w) >= 'a'"], ()),
    ("w", ["min(w.w) < 'b'"], ()),
    ("w", ["min(w.v) >= 'a'"], ()),
    ("w", ["count(DISTINCT w.c) = 2"], ()),
    ("w", ["UNIQUE w.c"], ()),
]


def catalog(dialect: str) -> str:
    tables = {name: {"columns": [c.split()[0] for c in table["columns"]["duckdb"].split(", ")],
                     "types": table["types"]} for name, table in TABLES.items()}
    return json.dumps({"dialect": dialect, "tables": tables})


class Sqlite:
    def __init__(self):
        self.con = sqlite3.connect(":memory:")
        for name, table in TABLES.items():
            self.con.execute(f"CREATE TABLE {name} ({table['columns']['sqlite']})")
            marks = ", ".join("?" * len(table["rows"][0]))
            self.con.executemany(f"INSERT INTO {name} VALUES ({marks})", table["rows"])

    def ids(self, sql):
        return sorted(r[0] for r in self.con.execute(sql).fetchall())


class Postgres:
    def __init__(self, server):
        admin = server.connect()
        admin.execute("DROP DATABASE IF EXISTS comparison_meaning")
        # Text the database orders linguistically, as a database made with an `en` locale does.
        admin.execute("CREATE DATABASE comparison_meaning TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en' "
                      "LOCALE 'C'")
        admin.close()
        self.con = server.connect(dbname="comparison_meaning")
        self.con.execute("CREATE COLLATION blind (provider = icu, locale = 'und-u-ks-level2', deterministic = false)")
        for name, table in TABLES.items():
            self.con.execute(f"CREATE TABLE {name} ({table['columns']['postgres']})")
            marks = ", ".join(["%s"] * len(table["rows"][0]))
            with self.con.cursor() as cursor:
                cursor.executemany(f"INSERT INTO {name} VALUES ({marks})", table["rows"])
        self.con.commit()

    def ids(self, sql):
        try:
            return sorted(r[0] for r in self.con.execute(sql).fetchall())
        finally:
            self.con.rollback()


def clickhouse_literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(value)


class ClickHouse:
    def __init__(self):
        self.session = clickhouse_session("comparison_meaning")
        for name, table in TABLES.items():
            self.session.query(f"DROP TABLE IF EXISTS {name}")
            self.session.query(f"CREATE TABLE {name} ({table['columns']['clickhouse']}) ENGINE = Memory")
            values = ", ".join("(" + ", ".join(clickhouse_literal(v) for v in row) + ")" for row in table["rows"])
            self.session.query(f"INSERT INTO {name} VALUES {values}")

    def ids(self, sql):
        result = self.session.query(sql, "JSONCompact")
        return sorted(r[0] for r in json.loads(result.bytes() or b'{"data": []}')["data"])


class DataFusion:
    def __init__(self):
        try:
            import datafusion
            import pyarrow as pa
        except ImportError:
            unavailable("datafusion is not installed")
        arrow_types = {"INTEGER": pa.int32(), "VARCHAR": pa.string(), "DOUBLE": pa.float64()}
        self.ctx = datafusion.SessionContext()
        for name, table in TABLES.items():
            names = [c.split()[0] for c in table["columns"]["duckdb"].split(", ")]
            types = [arrow_types[c.split()[1]] for c in table["columns"]["duckdb"].split(", ")]
            columns = list(zip(*table["rows"]))
            batch = pa.record_batch([pa.array(col, t) for col, t in zip(columns, types)], names=names)
            self.ctx.register_record_batches(name, [[batch]])

    def ids(self, sql):
        return sorted(r["id"] for r in self.ctx.sql(sql).to_pylist())


class DuckDb:
    def __init__(self):
        self.con = duckdb.connect()
        for name, table in TABLES.items():
            self.con.execute(f"CREATE TABLE {name} ({table['columns']['duckdb']})")
            marks = ", ".join("?" * len(table["rows"][0]))
            self.con.executemany(f"INSERT INTO {name} VALUES ({marks})", table["rows"])

    def ids(self, sql):
        return sorted(r[0] for r in self.con.execute(sql).fetchall())


@pytest.fixture(scope="module")
def oracle():
    return DuckDb()


@pytest.fixture(scope="module", params=ALL)
def database(request):
    if request.param == "duckdb":
        return "duckdb", DuckDb()
    if request.param == "sqlite":
        return "sqlite", Sqlite()
    if request.param == "postgres":
        return "postgres", Postgres(request.getfixturevalue("postgres_server"))
    if request.param == "clickhouse":
        return "clickhouse", ClickHouse()
    return "datafusion", DataFusion()


def agrees(database, oracle, table, constraints, refused_in, grouped):
    dialect, db = database
    if grouped:
        query = f"SELECT {table}.g AS id FROM {table} GROUP BY {table}.g"
        oracle_query = query + " HAVING " + " AND ".join(f"({c})" for c in constraints)
    else:
        query = f"SELECT {table}.id FROM {table}"
        oracle_query = query + " WHERE " + " AND ".join(f"({c})" for c in constraints)
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog(dialect))
    planner.register_policy_specs(json.dumps(
        [{"sources": [table], "constraint": c, "on_fail": "REMOVE"} for c in constraints]))
    if dialect in refused_in:
        with pytest.raises(_lumaret.LumaretRewriteError) as refused:
            planner.transform_registered(query)
        assert refused.value.kind == "unsupported_backend_capability"
        return
    sql = planner.transform_registered(query)
    expected = oracle.ids(oracle_query.replace("UNIQUE w.c", "count(DISTINCT w.c) = 1"))
    assert db.ids(sql) == expected, sql


@pytest.mark.parametrize("table, constraints, refused_in", ROW_CASES, ids=lambda v: " / ".join(v) if isinstance(v, list) else None)
def test_row_comparisons_mean_what_they_mean_in_duckdb(database, oracle, table, constraints, refused_in):
    agrees(database, oracle, table, constraints, refused_in, grouped=False)


@pytest.mark.parametrize("table, constraints, refused_in", GROUP_CASES, ids=lambda v: " / ".join(v) if isinstance(v, list) else None)
def test_group_comparisons_mean_what_they_mean_in_duckdb(database, oracle, table, constraints, refused_in):
    agrees(database, oracle, table, constraints, refused_in, grouped=True)


# The statement's own comparisons keep the meaning they have on its database (its collation) where a policy
# reads their value: only the policy's comparisons are written in DuckDB's byte order.
STATEMENT_CASES = [
    ("SELECT w.id, w.w = 'b' AS same FROM w", "_OUTPUT_.same"),
    ("SELECT w.id, w.c IN ('a', 'B') AS same FROM w", "_OUTPUT_.same"),
    ("SELECT w.id, w.w < 'b' AS same FROM w", "_OUTPUT_.same AND _OUTPUT_.id >= 1"),
]


@pytest.mark.parametrize("query, constraint", STATEMENT_CASES)
def test_a_policy_reads_the_statements_comparisons_as_the_database_makes_them(database, query, constraint):
    dialect, db = database
    if dialect in ("clickhouse", "datafusion"):
        pytest.skip("no collation of its own")
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog(dialect))
    planner.register_policy_specs(json.dumps([{"sources": ["w"], "constraint": constraint, "on_fail": "REMOVE"}]))
    sql = planner.transform_registered(query)
    condition = constraint.replace("_OUTPUT_.", "q.")
    assert db.ids(sql) == db.ids(f"SELECT q.id FROM ({query}) AS q WHERE {condition}"), sql


def test_a_policys_own_aggregate_compares_in_byte_order_where_the_statement_returns_the_same(database, oracle):
    """The statement returns max(w.w) in its own collation; the policy's max(w.w), written alike, is DuckDB's."""
    dialect, db = database
    query = "SELECT w.g AS id, max(w.w) AS m FROM w GROUP BY w.g"
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog(dialect))
    planner.register_policy_specs(json.dumps(
        [{"sources": ["w"], "constraint": c, "on_fail": "REMOVE"} for c in ("max(w.w) >= 'a'", "_OUTPUT_.m IS NOT NULL")]))
    sql = planner.transform_registered(query)
    expected = oracle.ids("SELECT w.g AS id FROM w GROUP BY w.g HAVING max(w.w) >= 'a' AND max(w.w) IS NOT NULL")
    assert db.ids(sql) == expected, sql
