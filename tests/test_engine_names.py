"""The names the rewrite writes (CTEs, aliases, hidden columns) never meet the statement's own: a statement
that reads tables or CTEs named like the engine's wraps (t1, t2, t3, __lumaret_kill, ...) gets the rows its
policies allow, on DuckDB and SQLite.
"""

import json
import sqlite3

import duckdb
import pytest

import quenmark._lumaret as m

U_ROWS = [(1, 10), (2, 60), (3, 20), (4, 70)]
OTHER = [(1,), (2,), (3,), (4,)]
CATALOG = {"tables": {"u": {"columns": ["id", "y"]}, "t1": {"columns": ["id"]}, "t2": {"columns": ["id"]},
                      "t3": {"columns": ["id"]}, "__lumaret_kill": {"columns": ["id"]}}}


def planner(constraint, on_fail, catalog=CATALOG):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps([{"sources": ["u"], "constraint": constraint, "on_fail": on_fail}]))
    return p


def fix_id(id_):
    return id_ * 100 if id_ % 2 == 0 else None


def killed():
    raise RuntimeError("killed")


def duckdb_db():
    con = duckdb.connect()
    con.execute("CREATE TABLE u (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    for name in ("t1", "t2", "t3", "__lumaret_kill"):
        con.execute(f"CREATE TABLE {name} (id INTEGER)")
        con.executemany(f"INSERT INTO {name} VALUES (?)", OTHER)
    con.create_function("fix_id", fix_id, ["INTEGER"], "INTEGER", side_effects=True, null_handling="special")
    con.create_function("lumaret_kill", killed, [], "BOOLEAN", side_effects=True)
    return con


def sqlite_db():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE u (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    for name in ("t1", "t2", "t3", "__lumaret_kill"):
        con.execute(f"CREATE TABLE {name} (id INTEGER)")
        con.executemany(f"INSERT INTO {name} VALUES (?)", OTHER)
    con.create_function("lumaret_kill", 0, killed)
    return con


# Statements that read tables and CTEs named like the wraps' CTEs and aliases.
JOINS = [
    "SELECT u.id FROM u JOIN t2 ON t2.id = u.id",
    "SELECT u.id FROM u JOIN t1 ON t1.id = u.id JOIN t3 ON t3.id = u.id",
    "SELECT u.id FROM u JOIN __lumaret_kill ON __lumaret_kill.id = u.id",
    "WITH t1 AS (SELECT id FROM t2) SELECT u.id FROM u JOIN t1 ON t1.id = u.id",
]


@pytest.mark.parametrize("sql", JOINS)
def test_a_udf_wrap_keeps_clear_of_the_statements_names(sql):
    con = duckdb_db()
    rewritten = planner("u.y < 50", "UDF fix_id").transform_registered(sql)
    # Passing rows (y < 50) as they are; failing ones replaced by fix_id, or dropped.
    expected = sorted([(i,) for i, y in U_ROWS if y < 50] + [(fix_id(i),) for i, y in U_ROWS if y >= 50 and fix_id(i)])
    assert sorted(con.execute(rewritten).fetchall()) == expected, rewritten


@pytest.mark.parametrize("make", [duckdb_db, sqlite_db], ids=["duckdb", "sqlite"])
@pytest.mark.parametrize("sql", JOINS)
def test_a_kill_wrap_keeps_clear_of_the_statements_names(make, sql):
    con = make()
    dialect = "duckdb" if make is duckdb_db else "sqlite"
    # Every row passes: the statement returns what it returns without the policy.
    rewritten = planner("u.y < 100", "KILL").transform_registered(sql, dialect=dialect)
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall()), rewritten
    # One row fails: the statement is killed.
    rewritten = planner("u.y < 65", "KILL").transform_registered(sql, dialect=dialect)
    with pytest.raises(Exception, match="killed|raised exception"):
        con.execute(rewritten).fetchall()

