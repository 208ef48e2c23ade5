"""RELATION UDF policies enforced end to end on a real DuckDB that provides the user function.

The function is called once per checked query result that has rows, with true exactly when some returned row
violates the policy (a NULL condition violates; a row an outer join fills with NULLs for the policy's table is
none of its rows); the rows come back exactly when it returns true.
"""

import json
import sqlite3
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 1, "c"), (8, 9, "a")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (7, 5), (5, None), (8, 40), (4, 70)]
CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"]}, "u": {"columns": ["id", "y"]}, "s": {"columns": ["id"]}}}


class Decision:
    """The user function: records every flag it receives and answers with `allow`."""

    def __init__(self):
        self.allow = True
        self.calls = []

    def __call__(self, flag):
        self.calls.append(flag)
        return self.allow


@pytest.fixture(scope="module")
def decision():
    return Decision()


@pytest.fixture(scope="module")
def db(decision):
    con = create_tables(duckdb.connect(), {
        "t": ("id INTEGER, x INTEGER, grp VARCHAR", T_ROWS),
        "u": ("id INTEGER, y INTEGER", U_ROWS),
        "s": ("id INTEGER", []),
    })
    con.create_function("approve", decision, ["BOOLEAN"], "BOOLEAN", side_effects=True, null_handling="special")
    return con


def planner(constraint, on_fail="RELATION UDF approve", catalog=False):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": on_fail}]))
    return p


def run(db, decision, sql, allow):
    decision.allow, decision.calls = allow, []
    return db.execute(sql).fetchall()


# (constraint, query, the checked rows with the pass condition as their last column)
CASES = [
    ("t.x > 5", "SELECT id FROM t WHERE x > 5", "SELECT id, x > 5 FROM t WHERE x > 5"),
    ("t.x > 5", "SELECT id FROM t WHERE id = 6", "SELECT id, x > 5 FROM t WHERE id = 6"),
    ("t.x > 5", "SELECT id FROM t WHERE id IN (4, 5)", "SELECT id, x > 5 FROM t WHERE id IN (4, 5)"),
    ("t.x > 5", "SELECT id FROM t WHERE id > 100", "SELECT id, x > 5 FROM t WHERE id > 100"),
    ("t.x > 5", "SELECT id, x FROM t WHERE x > 5 ORDER BY x DESC", "SELECT id, x > 5 FROM t WHERE x > 5"),
    ("t.x > 5", "SELECT id FROM t ORDER BY grp, x DESC", "SELECT id, x > 5 FROM t"),
    ("t.x > 5", "SELECT id FROM t ORDER BY x DESC LIMIT 2", "SELECT id, x > 5 FROM t ORDER BY x DESC LIMIT 2"),
    ("t.x > 5", "SELECT id FROM t ORDER BY id LIMIT 2", "SELECT id, x > 5 FROM t ORDER BY id LIMIT 2"),
    ("t.x > 5", "SELECT DISTINCT grp FROM t WHERE id < 3", "SELECT grp, x > 5 FROM t WHERE id < 3"),
    ("t.x > 5", "SELECT grp, count(*) FROM t WHERE x > 6 GROUP BY grp",
     "SELECT grp, bool_and((x > 5) IS TRUE) FROM t WHERE x > 6 GROUP BY grp"),
    ("t.x > 5", "SELECT grp, count(*) FROM t GROUP BY grp",
     "SELECT grp, bool_and((x > 5) IS TRUE) FROM t GROUP BY grp"),
    ("t.x > 5", "SELECT grp, count(*) FROM t GROUP BY grp ORDER BY grp LIMIT 2",
     "SELECT grp, bool_and((x > 5) IS TRUE) FROM t GROUP BY grp ORDER BY grp LIMIT 2"),
    ("t.x > 5", "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE t.x > 6",
     "SELECT t.id, t.x > 5 FROM t JOIN u ON t.id = u.id WHERE t.x > 6"),
    ("t.x > 5", "SELECT id FROM u WHERE id IN (SELECT id FROM t WHERE x > 5)", "SELECT id, x > 5 FROM t WHERE x > 5"),
    ("sum(t.x) > 10", "SELECT grp FROM t GROUP BY grp", "SELECT grp, sum(x) > 10 FROM t GROUP BY grp"),
    ("sum(t.x) > 10", "SELECT grp FROM t WHERE grp <> 'c' GROUP BY grp",
     "SELECT grp, sum(x) > 10 FROM t WHERE grp <> 'c' GROUP BY grp"),
    # Wildcards.
    ("t.x > 5", "SELECT * FROM t WHERE x > 5", "SELECT id, x > 5 FROM t WHERE x > 5"),
    ("t.x > 5", "SELECT *, id FROM t WHERE id < 3", "SELECT id, x > 5 FROM t WHERE id < 3"),
    ("t.x > 5", "SELECT t.*, u.y FROM t JOIN u ON t.id = u.id ORDER BY u.y", "SELECT t.id, x > 5 FROM t JOIN u ON t.id = u.id"),
    ("t.x > 5", "SELECT * EXCLUDE (grp) FROM t ORDER BY x DESC NULLS LAST LIMIT 3",
     "SELECT id, x > 5 FROM t ORDER BY x DESC NULLS LAST LIMIT 3"),
    ("t.x > 5", "TABLE t", "SELECT id, x > 5 FROM t"),
    ("t.x > 5", "SELECT unnest(d) AS k FROM t, (SELECT false AS __lumaret_relation_violation, 1 AS k) AS d WHERE id = 6",
     "SELECT id, x > 5 FROM t WHERE id = 6"),
    # Two output columns of one name.
    ("t.x > 5", "SELECT t.id, u.id FROM t JOIN u ON t.id = u.id WHERE t.x > 6",
     "SELECT t.id, t.x > 5 FROM t JOIN u ON t.id = u.id WHERE t.x > 6"),
    ("t.x > 5", "SELECT t.id, u.id FROM t JOIN u ON t.id = u.id ORDER BY u.y LIMIT 2",
     "SELECT t.id, t.x > 5 FROM t JOIN u ON t.id = u.id ORDER BY u.y LIMIT 2"),
    # DISTINCT under a limit: a condition on returned columns checks the distinct rows the limit picks.
    ("t.grp <> 'c'", "SELECT DISTINCT grp FROM t ORDER BY grp DESC LIMIT 2",
     "SELECT grp, grp <> 'c' FROM (SELECT DISTINCT grp FROM t ORDER BY grp DESC LIMIT 2)"),
    # Outer joins: a row the join fills with NULLs for t is no row of t and is not checked (every id of t is
    # set: t.id IS NULL tells it); a row of t whose x is NULL violates.
    ("t.x > 5", "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id < 4",
     "SELECT u.id, t.id IS NULL OR t.x > 5 FROM u LEFT JOIN t ON t.id = u.id WHERE u.id < 4"),
    ("t.x > 5", "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id AND t.x > 5 ORDER BY u.id LIMIT 3",
     "SELECT u.id, t.id IS NULL OR t.x > 5 FROM u LEFT JOIN t ON t.id = u.id AND t.x > 5 ORDER BY u.id LIMIT 3"),
    ("t.x > 5", "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (2, 7)",
     "SELECT u.id, t.id IS NULL OR t.x > 5 FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (2, 7)"),
    ("t.x > 5", "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (4, 7)",
     "SELECT u.id, t.id IS NULL OR t.x > 5 FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (4, 7)"),
    ("t.x > 5", "SELECT u.id, t.x FROM t RIGHT JOIN u ON t.id = u.id WHERE u.id IN (2, 7)",
     "SELECT u.id, t.id IS NULL OR t.x > 5 FROM t RIGHT JOIN u ON t.id = u.id WHERE u.id IN (2, 7)"),
    ("t.x > 5", "SELECT id FROM t ORDER BY id OFFSET 3 ROWS FETCH FIRST 2 ROWS ONLY",
     "SELECT id, x > 5 FROM t ORDER BY id OFFSET 3 ROWS FETCH FIRST 2 ROWS ONLY"),
]


@pytest.mark.parametrize("catalog", [False, True], ids=["no-catalog", "catalog"])
@pytest.mark.parametrize("constraint, sql, with_pass", CASES)
def test_rows_come_back_exactly_when_the_function_allows_them(db, decision, constraint, sql, with_pass, catalog):
    checked = db.execute(with_pass).fetchall()
    expected_calls = [any(row[-1] is not True for row in checked)] if checked else []
    original = db.execute(sql).fetchall()
    rewritten = planner(constraint, catalog=catalog).transform_registered(sql)
    allowed = run(db, decision, rewritten, True)
    assert decision.calls == expected_calls, rewritten
    if "ORDER BY" in sql and "LIMIT" not in sql:
        assert allowed == original, rewritten
    else:
        assert Counter(allowed) == Counter(original), rewritten
    assert run(db, decision, rewritten, False) == ([] if expected_calls else original), rewritten
    assert decision.calls == expected_calls, rewritten


@pytest.mark.parametrize("allow", [True, False])
@pytest.mark.parametrize("sql", ["INSERT INTO s SELECT id FROM t WHERE id < 4",
                                 "INSERT INTO s SELECT id FROM t ORDER BY id LIMIT 3"])
def test_insert_writes_the_rows_only_when_allowed(db, decision, allow, sql):
    db.execute("DELETE FROM s")
    rewritten = planner("t.x > 5").transform_registered(sql)
    run(db, decision, rewritten, allow)
    assert decision.calls == [True]
    written = sorted(r[0] for r in db.execute("SELECT id FROM s").fetchall())
    assert written == ([1, 2, 3] if allow else [])


@pytest.mark.parametrize(
    "policies, sql",
    [
        (["RELATION UDF approve"], "SELECT DISTINCT grp FROM t ORDER BY grp LIMIT 2"),
        (["RELATION UDF approve"], "SELECT id FROM t UNION ALL SELECT id FROM u"),
        (["RELATION UDF approve", "RELATION UDF approve_too"], "SELECT id FROM t"),
        (["RELATION UDF approve", "KILL"], "SELECT id FROM t"),
        # Inside a write, a refused (emptied) subquery would change what is written: a NULL value, a row more
        # or fewer. Only the rows an INSERT writes may be checked.
        (["RELATION UDF approve"], "UPDATE s SET id = (SELECT max(id) FROM t)"),
        (["RELATION UDF approve"], "DELETE FROM s WHERE id NOT IN (SELECT id FROM t)"),
        (["RELATION UDF approve"], "INSERT INTO s SELECT id FROM u WHERE id NOT IN (SELECT id FROM t)"),
        (["RELATION UDF approve"], "INSERT INTO s SELECT id FROM u WHERE id IN (SELECT id FROM t ORDER BY id LIMIT 2)"),
        (["RELATION UDF approve"], "INSERT INTO s WITH c AS (SELECT id FROM t) SELECT id FROM u WHERE id IN (SELECT id FROM c)"),
        (["RELATION UDF approve"], "MERGE INTO s USING (SELECT id FROM t) AS x ON s.id = x.id WHEN MATCHED THEN DELETE"),
    ],
)
def test_queries_the_check_cannot_cover_are_refused(policies, sql):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": f} for f in policies]))
    with pytest.raises(m.LumaretRewriteError) as info:
        p.transform_registered(sql)
    assert info.value.kind == "unsupported_statement"


@pytest.mark.parametrize("sql", ["SELECT id FROM t WHERE id > 1", "SELECT grp, count(*) FROM t GROUP BY grp"])
def test_the_check_runs_on_sqlite(sql):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, x INTEGER, grp TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", T_ROWS)
    flags = []
    allow = []
    con.create_function("approve", 1, lambda flag: flags.append(flag) or allow[0])
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(dict(CATALOG, dialect="sqlite")))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": "RELATION UDF approve"}]))
    rewritten = p.transform_registered(sql)
    allow[:] = [1]
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall()), rewritten
    assert set(flags) == {1}
    allow[:] = [0]
    assert con.execute(rewritten).fetchall() == []


DATAFUSION_CASES = [case for case in CASES if case[1] in (
    "SELECT id FROM t WHERE x > 5", "SELECT id FROM t WHERE id = 6", "SELECT id FROM t WHERE id IN (4, 5)",
    "SELECT id FROM t ORDER BY id LIMIT 2", "SELECT DISTINCT grp FROM t WHERE id < 3",
    "SELECT grp, count(*) FROM t GROUP BY grp", "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE t.x > 6",
    "SELECT grp FROM t GROUP BY grp")]


@pytest.mark.parametrize("constraint, sql, with_pass", DATAFUSION_CASES)
def test_the_check_runs_on_datafusion(db, constraint, sql, with_pass):
    try:
        import datafusion
        import pyarrow
    except ImportError:
        pytest.skip("the DataFusion engine is not installed")
    ctx = datafusion.SessionContext()
    for name, columns in (("t", "id, x, grp"), ("u", "id, y")):
        ctx.register_record_batches(name, [db.execute(f"SELECT {columns} FROM {name}").fetch_arrow_table().to_batches()])
    flags, allow = [], []

    def approve(flag):
        flags.extend(flag.to_pylist())
        return pyarrow.array([allow[0]] * len(flag))

    ctx.register_udf(datafusion.udf(approve, [pyarrow.bool_()], pyarrow.bool_(), "volatile", name="approve"))
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(dict(CATALOG, dialect="datafusion")))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "RELATION UDF approve"}]))
    rewritten = p.transform_registered(sql)
    checked = db.execute(with_pass).fetchall()
    expected_flags = [any(row[-1] is not True for row in checked)] if checked else []
    original = Counter(db.execute(sql).fetchall())
    for allowed in (True, False):
        flags.clear()
        allow[:] = [allowed]
        rows = Counter(tuple(r.values()) for r in ctx.sql(rewritten).to_arrow_table().to_pylist())
        assert set(flags) == set(expected_flags), rewritten
        assert rows == (original if allowed or not expected_flags else Counter()), rewritten


# ---- A computed item named like a column that ORDER BY reads ----
# The wrap names the computed item `-x` otherwise than `x`, which the order reads as t's column.
@pytest.mark.parametrize("sql", ["SELECT id, -x FROM t ORDER BY x NULLS FIRST, id",
                                 "SELECT grp, -x FROM t GROUP BY grp, x ORDER BY x NULLS FIRST, grp"])
def test_the_order_reads_the_column_not_a_computed_item(db, decision, sql):
    rewritten = planner("t.id > 0").transform_registered(sql)
    assert run(db, decision, rewritten, True) == db.execute(sql).fetchall(), rewritten
