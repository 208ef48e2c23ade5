"""UPDATE and MERGE under policies, run on a real DuckDB.

Oracle: the rewritten statement leaves the tables exactly as a hand-written statement that spells out the
policies does.
"""

import json

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (8, 9, "a")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (5, None), (8, 40)]
W_ROWS = [(1, 0), (3, 0), (7, 0)]

POLICIES = [
    {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "REMOVE"},
    {"sources": ["u"], "constraint": "u.y < 50", "on_fail": "REMOVE"},
    {"sources": [], "constraint": "w.v < 100", "on_fail": "REMOVE", "sink": "w"},
]


class Killed(Exception):
    pass


def kill():
    raise Killed("killed")


def database():
    con = create_tables(duckdb.connect(), {
        "t": ("id INTEGER, x INTEGER, grp VARCHAR", T_ROWS),
        "u": ("id INTEGER, y INTEGER", U_ROWS),
        "w": ("id INTEGER, v INTEGER", W_ROWS),
    })
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    return con


def tables_after(sql):
    con = database()
    con.execute(sql)
    return {name: sorted(con.execute(f"SELECT * FROM {name}").fetchall(), key=repr) for name in ("t", "u", "w")}


def planner(specs):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {"t": {"columns": ["id", "x", "grp"]}, "u": {"columns": ["id", "y"]},
                                          "w": {"columns": ["id", "v"]}}}))
    p.register_policy_specs(json.dumps(specs))
    return p


CASES = [
    ("UPDATE t SET grp = 'z' WHERE id < 3 OR id = 8", "UPDATE t SET grp = 'z' WHERE (id < 3 OR id = 8) AND x > 5"),
    # A row the policy hides is not changed, nor made visible.
    ("UPDATE t AS a SET x = 50", "UPDATE t SET x = 50 WHERE x > 5"),
    ("UPDATE u SET y = t.x FROM t WHERE t.id = u.id", "UPDATE u SET y = t.x FROM t WHERE t.id = u.id AND t.x > 5 AND u.y < 50"),
    ("UPDATE u SET y = 0 WHERE id IN (SELECT id FROM t)",
     "UPDATE u SET y = 0 WHERE id IN (SELECT id FROM t WHERE x > 5) AND y < 50"),
    ("UPDATE w SET v = (SELECT max(y) FROM u)", "UPDATE w SET v = (SELECT max(y) FROM u WHERE y < 50) WHERE (SELECT max(y) FROM u WHERE y < 50) < 100"),
    # The sink policy checks the row written.
    ("UPDATE w SET v = id * 20", "UPDATE w SET v = id * 20 WHERE id * 20 < 100"),
]

# The MERGE target is written: no policy may govern it.
MERGE_CASES = [
    ("MERGE INTO w USING t ON w.id = t.id WHEN MATCHED THEN UPDATE SET v = t.x "
     "WHEN NOT MATCHED THEN INSERT VALUES (t.id, t.x)",
     "MERGE INTO w USING (SELECT * FROM t WHERE x > 5) AS t ON w.id = t.id WHEN MATCHED THEN UPDATE SET v = t.x "
     "WHEN NOT MATCHED THEN INSERT VALUES (t.id, t.x)"),
    ("MERGE INTO w USING (SELECT id, y FROM u) AS s ON w.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.y)",
     "MERGE INTO w USING (SELECT id, y FROM u WHERE y < 50) AS s ON w.id = s.id "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.y)"),
]


# Policy tables read in the clauses of a write, outside its own scope: each read is filtered like any query.
CLAUSE_CASES = [
    ("UPDATE w SET v = 1 FROM t JOIN u ON u.id = t.id AND u.y < (SELECT max(y) FROM u) WHERE w.id = t.id",
     "UPDATE w SET v = 1 FROM t JOIN u ON u.id = t.id AND u.y < (SELECT max(y) FROM u WHERE y < 50) "
     "WHERE w.id = t.id AND t.x > 5 AND u.y < 50"),
    ("INSERT INTO w VALUES (20, (SELECT max(y) FROM u))", "INSERT INTO w VALUES (20, 40)"),
    ("INSERT INTO w SELECT w.id + 10 * r.k, 0 FROM w, range(1, 3) AS r(k) ORDER BY 1 LIMIT (SELECT count(*) FROM u)",
     "INSERT INTO w SELECT w.id + 10 * r.k, 0 FROM w, range(1, 3) AS r(k) ORDER BY 1 LIMIT 3"),
    ("DELETE FROM w WHERE id - 1 IN (SELECT id FROM u)", "SELECT 1"),
    ("DELETE FROM w USING (SELECT id FROM u) AS d WHERE w.id = d.id + 1", "SELECT 1"),
    ("DELETE FROM w WHERE EXISTS (SELECT 1 FROM u WHERE u.y > (SELECT max(x) FROM t) * 5)",
     "DELETE FROM w WHERE EXISTS (SELECT 1 FROM u WHERE u.y > 50 AND u.y < 50)"),
]
MERGE_CLAUSE_CASES = [
    ("MERGE INTO w USING (SELECT 1 AS id) AS s ON w.id = s.id "
     "WHEN MATCHED AND EXISTS (SELECT 1 FROM u WHERE u.y > 50) THEN DELETE", "SELECT 1"),
    ("MERGE INTO w USING (SELECT 9 AS id) AS s ON w.id = s.id "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.id, (SELECT max(y) FROM u))", "INSERT INTO w VALUES (9, 40)"),
]


@pytest.mark.parametrize("specs, sql, expected",
                         [(POLICIES, *c) for c in CASES] +
                         [(POLICIES[:2], *c) for c in CLAUSE_CASES + MERGE_CASES + MERGE_CLAUSE_CASES])
def test_rewritten_statement_changes_the_rows_the_policies_allow(specs, sql, expected):
    rewritten = planner(specs).transform_registered(sql)
    assert tables_after(rewritten) == tables_after(expected), rewritten


# (statement, whether it changes a row whose pass condition is false or NULL)
KILL_CASES = [
    ("UPDATE t SET grp = 'z' WHERE id = 2", False),
    ("UPDATE t SET grp = 'z' WHERE id = 1", True),
    ("UPDATE t SET grp = 'z' WHERE id = 4", True),
    ("UPDATE t SET grp = 'z' WHERE id > 4", False),
]


@pytest.mark.parametrize("on_fail", ["KILL", "UDF lumaret_kill"])
@pytest.mark.parametrize("sql, dies", KILL_CASES)
def test_kill_aborts_exactly_when_a_failing_row_would_change(on_fail, sql, dies):
    rewritten = planner([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": on_fail}]).transform_registered(sql)
    if dies:
        with pytest.raises(duckdb.Error, match="killed"):
            tables_after(rewritten)
    else:
        assert tables_after(rewritten) == tables_after(sql)


# Subqueries that DuckDB does not run (RETURNING, DO UPDATE SET): every read of u carries its filter.
POSTGRES_CLAUSES = [
    "UPDATE w SET v = 1 RETURNING id, (SELECT max(y) FROM u)",
    "UPDATE w SET v = 1 WHERE id = 1 RETURNING (SELECT min(y) FROM u WHERE u.id = w.id)",
    "INSERT INTO w VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET v = (SELECT max(y) FROM u) "
    "WHERE EXISTS (SELECT 1 FROM u WHERE u.id = 2) RETURNING (SELECT count(*) FROM u)",
    "INSERT INTO w VALUES (1, 2) ON CONFLICT (id) WHERE id IN (SELECT id FROM u) DO NOTHING",
    "DELETE FROM w WHERE id = 1 RETURNING (SELECT max(y) FROM u)",
    "MERGE INTO w USING (SELECT 1 AS id) AS s ON w.id = s.id WHEN MATCHED THEN UPDATE SET v = 2 "
    "RETURNING (SELECT max(y) FROM u)",
    "MERGE INTO w USING (SELECT 3 AS id) AS s ON w.id = (SELECT max(id) FROM u WHERE y > 30) "
    "WHEN MATCHED THEN UPDATE SET v = 5",
]


@pytest.mark.parametrize("sql", POSTGRES_CLAUSES)
def test_subqueries_of_returning_and_on_conflict_are_filtered(sql):
    p = planner(POLICIES[:2])
    rewritten = p.transform_registered(sql, dialect="postgres")
    assert rewritten.count("FROM u") == rewritten.count("u.y < 50") > 0, rewritten


# What a write cannot have enforced yet is refused, never passed.
@pytest.mark.parametrize("sql", [
    # DO UPDATE would change, and RETURNING hand back, a row of the policy table that the policy hides (the
    # row DO UPDATE writes into a sink is checked: tests/test_insert_output.py).
    "INSERT INTO t VALUES (3, 1, 'z') ON CONFLICT (id) DO UPDATE SET grp = 'y' RETURNING x",
    "DELETE FROM w USING u WHERE w.id = u.id",
    "DELETE FROM t WHERE id = 3 RETURNING x",
    # Policy tables read by a write's own FROM-like clauses where no plan of the write filters them.
    "MERGE INTO w USING (t JOIN u ON t.id = u.id) ON w.id = t.id WHEN MATCHED THEN DELETE",
])
def test_writes_that_cannot_be_enforced_are_refused(sql):
    with pytest.raises(m.LumaretRewriteError) as info:
        planner(POLICIES).transform_registered(sql)
    assert info.value.kind == "unsupported_statement", str(info.value)


def test_a_pivot_in_an_update_reads_the_filtered_table():
    rewritten = planner(POLICIES).transform_registered("UPDATE w SET v = 1 FROM u PIVOT (sum(y) FOR id IN (1)) AS p")
    assert "FROM u WHERE u.y < 50) AS u PIVOT" in rewritten, rewritten
