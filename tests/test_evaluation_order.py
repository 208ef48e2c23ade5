"""Policies that call a function (KILL, UI) are evaluated behind the REMOVE filters and the statement's own
condition, in a form the database must honour (CASE), never left to the order in which it evaluates the
conjuncts of a WHERE: registered before the REMOVE policy, they still never see a row it hides.

SQLite evaluates AND from left to right; DuckDB and PostgreSQL as their optimisers choose. The functions
record every row they are handed; the rows REMOVE hides are the only ones that fail the other policy, so a
correct rewrite calls nothing and kills nothing.
"""

import inspect
import json
import sqlite3

import duckdb
import pytest

import quenmark._lumaret as m

CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"]}}}
ROWS = [(1, 3, "a"), (2, 200, "a"), (3, 500, "b"), (4, 7, "a"), (5, 900, "b"), (6, 8, "c")]
HIDES = {"sources": ["t"], "constraint": "t.grp <> 'b'", "on_fail": "REMOVE"}
ALLOWED = [r for r in ROWS if r[2] != "b"]


def rewrite(first, sql, dialect, **options):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    # The policy that calls a function comes first.
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x < 100", "on_fail": first}, HIDES]))
    return p.transform_registered(sql, dialect=dialect, **options)


class Calls(Exception):
    pass


@pytest.fixture(params=["duckdb", "sqlite", "postgres"])
def db(request):
    """(dialect, run, calls): `run` executes one statement and returns its rows; `calls` lists what each
    function was handed (PostgreSQL: only the kill function, which raises)."""
    calls = []

    def kill():
        calls.append(("kill",))
        raise Calls("killed")

    def ui(*args):
        calls.append(("ui", args))
        return True

    if request.param == "postgres":
        con = request.getfixturevalue("postgres_server").fresh_database("evaluation_order")
        con.execute("CREATE TABLE t (id INTEGER, x INTEGER, grp TEXT)")
        for row in ROWS:
            con.execute("INSERT INTO t VALUES (%s, %s, %s)", row)
        con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'killed'; END $$ "
                    "LANGUAGE plpgsql VOLATILE")
        def run(sql):
            cursor = con.execute(sql)
            return cursor.fetchall() if cursor.description else []

        yield "postgres", run, calls
        con.close()
        return
    if request.param == "sqlite":
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (id INTEGER, x INTEGER, grp TEXT)")
        con.executemany("INSERT INTO t VALUES (?, ?, ?)", ROWS)
        con.create_function("lumaret_kill", 0, kill)
        for name in ("lumaret_ui_approve", "address_violating_rows"):
            con.create_function(name, -1, ui)
        yield "sqlite", lambda sql: con.execute(sql).fetchall(), calls
        con.close()
        return
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id INTEGER, x INTEGER, grp VARCHAR)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", ROWS)
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)

    def ui_of(arity):
        def call(*args):
            return ui(*args)

        call.__signature__ = inspect.Signature(
            [inspect.Parameter(f"a{i}", inspect.Parameter.POSITIONAL_ONLY) for i in range(arity)])
        return call

    con.create_function("lumaret_ui_approve", ui_of(5), ["INTEGER", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"],
                        "BOOLEAN", side_effects=True, null_handling="special")
    con.create_function("address_violating_rows", ui_of(6), ["INTEGER", "INTEGER", *["VARCHAR"] * 4], "BOOLEAN",
                        side_effects=True, null_handling="special")
    yield "duckdb", lambda sql: con.execute(sql).fetchall(), calls
    con.close()


QUERIES = [
    # (statement, what it returns on the allowed rows, its dialects' resolutions that apply)
    ("SELECT t.id FROM t WHERE t.id >= 3 ORDER BY t.id", [(r[0],) for r in ALLOWED if r[0] >= 3]),
    ("SELECT t.grp, count(*) FROM t WHERE t.id >= 3 GROUP BY t.grp ORDER BY t.grp", [("a", 1), ("c", 1)]),
]


@pytest.mark.parametrize("first", ["KILL", "UI"])
@pytest.mark.parametrize("sql,expected", QUERIES)
def test_a_query_calls_nothing_on_the_rows_remove_hides(db, first, sql, expected):
    dialect, run, calls = db
    if first == "UI" and dialect == "postgres":
        pytest.skip("the UI function is the host's; the PostgreSQL fixture provides only the kill function")
    if first == "UI" and dialect == "duckdb" and "GROUP BY" in sql:
        pytest.skip("the DuckDB fixture declares the UI function for integer arguments only")
    out = rewrite(first, sql, dialect)
    assert [tuple(r) for r in run(out)] == expected, out
    assert calls == [], out


@pytest.mark.parametrize("first", ["KILL", "UI"])
def test_an_update_calls_nothing_on_the_rows_remove_hides(db, first):
    dialect, run, calls = db
    if first == "UI" and dialect == "postgres":
        pytest.skip("the UI function is the host's; the PostgreSQL fixture provides only the kill function")
    options = {"ui_update_mode": "approval_only"} if first == "UI" else {}
    out = rewrite(first, "UPDATE t SET x = 0 WHERE id >= 3", dialect, **options)
    run(out)
    assert calls == [], out
    changed = {(i, 0 if i >= 3 and g != "b" else x, g) for i, x, g in ROWS}
    assert {tuple(r) for r in run("SELECT id, x, grp FROM t")} == changed
