"""KILL and UDF policies enforced end to end: rewritten queries run on a real DuckDB that provides the kill
function and the user functions.

KILL: a query that returns a failing row (a NULL condition fails too) aborts; any other query returns what it
returns without the policy. UDF: passing rows come back unchanged, each failing row is replaced by the
function's result, and a NULL result drops it.
"""

import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 1, "c"), (8, 9, "a")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (7, 5), (5, None), (8, 40), (4, 70)]


class Killed(Exception):
    pass


def kill():
    raise Killed("policy violated")


def fix_row(id_, y):
    """Even ids come back with y = 0; odd ones are dropped."""
    return {"id": id_, "y": 0} if id_ % 2 == 0 else None


def fix_id(id_):
    return id_ * 100 if id_ % 2 == 0 else None


def resolved_row(function, row):
    """What the function makes of a failing row, as a result row; None when it drops the row."""
    if function == "fix_row":
        value = fix_row(*row)
        return None if value is None else (value["id"], value["y"])
    value = fix_id(*row)
    return None if value is None else (value,)


@pytest.fixture(scope="module")
def db():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id INTEGER, x INTEGER, grp VARCHAR)")
    con.execute("CREATE TABLE u (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", T_ROWS)
    con.executemany("INSERT INTO u VALUES (?, ?)", U_ROWS)
    # A kill function with side effects: the database may not evaluate it ahead of the rows.
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    con.create_function("fix_row", fix_row, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, y INTEGER)",
                        null_handling="special")
    con.create_function("fix_id", fix_id, ["INTEGER"], "INTEGER", null_handling="special")
    return con


def planner(constraint, source, on_fail):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": on_fail}]))
    return p


# (query, whether it returns a row with t.x > 5 not true)
KILL_CASES = [
    ("SELECT id FROM t WHERE x > 5", False),
    ("SELECT id FROM t WHERE id = 6", True),
    ("SELECT id FROM t WHERE id = 4", True),
    ("SELECT id, x * 2 FROM t WHERE x >= 7 ORDER BY t.id DESC", False),
    ("SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE t.x > 6 ORDER BY t.id", False),
    ("SELECT t.id, u.y FROM t JOIN u ON t.id = u.id ORDER BY t.id", True),
    ("SELECT grp, count(*) FROM t WHERE x > 6 GROUP BY grp", False),
    ("SELECT grp, count(*) FROM t GROUP BY grp", True),
    ("SELECT id FROM u WHERE id IN (SELECT id FROM t WHERE x >= 9)", False),
    ("SELECT id FROM u WHERE id IN (SELECT id FROM t)", True),
    ("SELECT id FROM t WHERE x > 5 ORDER BY id LIMIT 2", False),
    ("SELECT id FROM t ORDER BY id LIMIT 2", True),
    # A query column named like the wrapper's pass column cannot pass a failing row.
    ("SELECT id, true AS __lumaret_policy_pass FROM t WHERE id = 6", True),
]


@pytest.mark.parametrize("sql, dies", KILL_CASES)
def test_kill_aborts_exactly_when_a_failing_row_is_read(db, sql, dies):
    rewritten = planner("t.x > 5", "t", "KILL").transform_registered(sql)
    if dies:
        with pytest.raises(duckdb.Error, match="policy violated"):
            db.execute(rewritten).fetchall()
    else:
        assert db.execute(rewritten).fetchall() == db.execute(sql).fetchall(), rewritten


# (policy function, query, the query with the pass condition as its last column)
UDF_CASES = [
    ("fix_row", "SELECT u.id, u.y FROM u", "SELECT u.id, u.y, u.y < 50 FROM u"),
    ("fix_row", "SELECT id, y FROM u WHERE id > 2", "SELECT id, y, y < 50 FROM u WHERE id > 2"),
    ("fix_id", "SELECT u.id FROM u", "SELECT u.id, u.y < 50 FROM u"),
]


@pytest.mark.parametrize("function, sql, with_pass", UDF_CASES)
def test_udf_replaces_or_drops_failing_rows(db, function, sql, with_pass):
    expected = Counter()
    for *row, passed in db.execute(with_pass).fetchall():
        resolved = tuple(row) if passed is True else resolved_row(function, row)
        if resolved is not None:
            expected[resolved] += 1
    rewritten = planner("u.y < 50", "u", f"UDF {function}").transform_registered(sql)
    assert Counter(db.execute(rewritten).fetchall()) == expected, rewritten
