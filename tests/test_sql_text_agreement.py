"""The engine reads SQL text as the database does, and what it prints the database reads as it printed it.

Each statement is rewritten under a REMOVE policy on `t` and either refused with LumaretRewriteError or run on
the real database, where it must return the rows the original statement returns on tables holding only the
allowed rows (the database reads the original itself: no code of the engine in the oracle).
"""

import json
import sqlite3
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m

try:
    import psycopg

    DATABASE_ERRORS = (duckdb.Error, sqlite3.Error, psycopg.Error)
except ImportError:  # the PostgreSQL tests skip without it
    DATABASE_ERRORS = (duckdb.Error, sqlite3.Error)

T_ROWS = [(1, 3), (2, 7), (3, 10), (4, None)]
X_ROWS = [(100, 1)]
POLICY = [{"sources": ["t"], "constraint": "t.a > 5", "on_fail": "REMOVE"}]


def load(con, only_allowed):
    con.execute("CREATE TABLE t (id INTEGER, a INTEGER)")
    con.execute("CREATE TABLE x (a INTEGER, b INTEGER)")
    for table, values in (("t", T_ROWS), ("x", X_ROWS)):
        literals = ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in row) + ")" for row in values)
        con.execute(f"INSERT INTO {table} VALUES {literals}")
    if only_allowed:
        con.execute("DELETE FROM t WHERE (t.a > 5) IS NOT TRUE")
    return con


@pytest.fixture(scope="module")
def planner():
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps(POLICY))
    return p


@pytest.fixture(scope="module")
def duck():
    return load(duckdb.connect(), False), load(duckdb.connect(), True)


@pytest.fixture(scope="module")
def lite():
    return load(sqlite3.connect(":memory:"), False), load(sqlite3.connect(":memory:"), True)


@pytest.fixture(scope="module")
def pg(postgres_server):
    admin = postgres_server.connect()
    cons = []
    for name, only_allowed in (("agree_full", False), ("agree_allowed", True)):
        admin.execute(f"CREATE DATABASE {name}")
        cons.append(load(postgres_server.connect(dbname=name), only_allowed))
    admin.close()
    yield tuple(cons)
    for con in cons:
        con.close()


def rows(con, sql):
    return Counter(con.execute(sql).fetchall())


def enforced_or_refused(planner, full, allowed, sql, dialect):
    """The rewrite is refused, or returns on the full tables what the original returns on the allowed rows
    (and fails where the original fails)."""
    try:
        rewritten = planner.transform_registered(sql, dialect=dialect)
    except m.LumaretRewriteError:
        return
    try:
        expected = rows(allowed, sql)
    except DATABASE_ERRORS:
        with pytest.raises(DATABASE_ERRORS):
            rows(full, rewritten)
        return
    assert rows(full, rewritten) == expected, rewritten


# Texts that some parser could read otherwise than the database: comments ended by other line breaks,
# Unicode blanks, literals with quotes inside, operators glued together, numbers glued to words. Where the
# database rejects the text itself, the engine must not return SQL that it runs.
DUCKDB_TEXTS = [
    "SELECT a FROM x --\r UNION ALL SELECT a FROM t",
    "SELECT a FROM x --\x0c UNION ALL SELECT a FROM t",
    "SELECT a FROM x -- \u2028 UNION ALL SELECT a FROM t",
    "SELECT a FROM x /* /* */ UNION ALL SELECT a FROM t */",
    "SELECT a\u00a0FROM\u3000t",
    "SELECT a FROM x\u2028UNION ALL SELECT a FROM t",
    "SELECT a FROM t\u00a0",
    "SELECT E'\\'' AS s, a FROM t\u00a0u",
    "SELECT a FROM x WHERE a::VARCHAR <> X'41'' UNION ALL SELECT a FROM t --'",
    "SELECT a FROM x WHERE a::VARCHAR <> B'01'' UNION ALL SELECT a FROM t --'",
    "SELECT a FROM x WHERE 'q' <> E'\\' UNION ALL SELECT a FROM t --'",
    "SELECT a FROM x WHERE 'q' <> $$' UNION ALL SELECT a FROM t --$$",
    "SELECT a FROM x WHERE 'q' <> 'a'\n'b' UNION ALL SELECT a FROM t",
    "SELECT 123e FROM t",
    "SELECT 0x1F FROM t",
    "SELECT CASE WHEN a > 0 THEN 1ELSE 2 END FROM t",
    "SELECT a FROM t WHERE a!=-1",
    "SELECT a FROM t WHERE a<=-1 OR a*-1 < 0",
    "SELECT a + 1 AS 'z' FROM t LIMIT 3",
    "SELECT a FROM t WHERE a == 7 OR a = 10",
]
SQLITE_TEXTS = [
    "SELECT a FROM x --\r UNION ALL SELECT a FROM t",
    "SELECT a FROM x /* /* */ UNION ALL SELECT a FROM t",
    "SELECT a\u00a0FROM t",
    "SELECT X'41' AS v, a FROM t",
    "SELECT a FROM x WHERE 'q' <> X'41'' UNION ALL SELECT a FROM t --'",
]
POSTGRES_TEXTS = [
    "SELECT a FROM x --\r UNION ALL SELECT a FROM t",
    "SELECT a FROM x /* /* */ UNION ALL SELECT a FROM t */",
    "SELECT a\u00a0FROM t",
    "SELECT 0x1F FROM t",
    "SELECT a FROM t WHERE a!=-1",
    "SELECT a FROM x WHERE 'q' <> E'\\' UNION ALL SELECT a FROM t --'",
    "SELECT a FROM x WHERE 'q' <> 'a'\n'b' UNION ALL SELECT a FROM t",
]
CASES = (
    [("duckdb", "duck", sql) for sql in DUCKDB_TEXTS]
    + [("sqlite", "lite", sql) for sql in SQLITE_TEXTS]
    + [("postgres", "pg", sql) for sql in POSTGRES_TEXTS]
)


@pytest.mark.parametrize("dialect, databases, sql", CASES)
def test_the_database_reads_what_was_enforced(planner, request, dialect, databases, sql):
    full, allowed = request.getfixturevalue(databases)
    enforced_or_refused(planner, full, allowed, sql, dialect)


def test_a_comment_ended_by_a_carriage_return_hides_nothing(planner, duck):
    # The union's second branch reads t: DuckDB ends the comment at \r, and so does the engine.
    rewritten = planner.transform_registered("SELECT a FROM x --\r UNION ALL SELECT a FROM t")
    full, allowed = duck
    assert rows(full, rewritten) == Counter([(100,), (7,), (10,)])


# A message cut in the middle of a character, or any other message, reaches the host as the documented
# exception, never as UnicodeDecodeError or RuntimeError.
LONG_WIDE = "中" * 40


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.transform_registered("SELECT 1 AS a " + LONG_WIDE), m.LumaretRewriteError),
        (lambda p: p.transform_query("SELECT 1 FROM t WHERE " + LONG_WIDE + " " + LONG_WIDE), m.LumaretRewriteError),
        (lambda p: p.explain_rewrite("SELECT 1 AS a " + LONG_WIDE), ValueError),
        (lambda p: p.explain_rewrite_registered("SELECT (1 " + LONG_WIDE), ValueError),
        (lambda p: m.parse_policy_to_json(f"SOURCES t CONSTRAINT t.a > 1 AS b {LONG_WIDE} ON FAIL REMOVE"), ValueError),
    ],
)
def test_errors_arrive_as_the_documented_type(planner, call, error):
    with pytest.raises(error) as raised:
        call(planner)
    assert type(raised.value) is error or issubclass(type(raised.value), error)
    assert not isinstance(raised.value, UnicodeError)
