"""KILL and UDF policies enforced end to end: rewritten queries run on a real DuckDB that provides the kill
function and the user functions.

KILL: a query that reads a failing row (a NULL condition fails too) aborts; any other query returns what it
returns without the policy, in its order. UDF: passing rows come back unchanged, each failing row is handed to
the function, which sees every one of them, and replaced by its result; a NULL result drops it. In a grouped
SELECT a condition on single rows is resolved on the table's rows before they are grouped.

Every shape runs with and without the catalog: with it, wildcards become the table's columns; without it, a
kill wrap keeps them (DuckDB) and a UDF wrap, which hands the function each column, refuses them.
"""

import functools
import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 1, "c"), (8, 9, "a")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (7, 5), (5, None), (8, 40), (4, 70)]
CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"]}, "u": {"columns": ["id", "y"]}}}


class Killed(Exception):
    pass


def kill():
    raise Killed("policy violated")


def fix_t(id_, x, grp):
    """A row of t: even ids come back with x = 0; odd ones are dropped."""
    return {"id": id_, "x": 0, "grp": grp} if id_ % 2 == 0 else None


def fix_pair(a, b):
    """Two columns: even first ones come back with b = 0; odd ones are dropped."""
    return {"id": a, "id_2": 0} if a % 2 == 0 else None


def fix_row(id_, y):
    """Even ids come back with y = 0; odd ones are dropped."""
    return {"id": id_, "y": 0} if id_ % 2 == 0 else None


def fix_id(id_):
    return id_ * 100 if id_ % 2 == 0 else None


FUNCTIONS = {
    "fix_t": (fix_t, ["INTEGER", "INTEGER", "VARCHAR"], "STRUCT(id INTEGER, x INTEGER, grp VARCHAR)"),
    "fix_pair": (fix_pair, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, id_2 INTEGER)"),
    "fix_row": (fix_row, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, y INTEGER)"),
    "fix_id": (fix_id, ["INTEGER"], "INTEGER"),
}


def resolved_row(function, row):
    """What the function makes of a failing row, as a result row; None when it drops the row."""
    value = FUNCTIONS[function][0](*row)
    if value is None or not isinstance(value, dict):
        return None if value is None else (value,)
    return tuple(value.values())


def load(con, t_rows=T_ROWS):
    return create_tables(con, {"t": ("id INTEGER, x INTEGER, grp VARCHAR", t_rows), "u": ("id INTEGER, y INTEGER", U_ROWS)})


@pytest.fixture(scope="module")
def calls():
    """The rows each user function was handed, by function name."""
    return {name: [] for name in FUNCTIONS}


@pytest.fixture(scope="module")
def db(calls):
    con = load(duckdb.connect())
    # A kill function with side effects: the database may not evaluate it ahead of the rows.
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    for name, (function, args, result) in FUNCTIONS.items():
        con.create_function(name, recording(function, calls[name]), args, result, null_handling="special",
                            side_effects=True)
    return con


def recording(function, seen):
    """The function, recording the rows it is handed (the database reads the signature of `function`)."""

    @functools.wraps(function)
    def recorded(*row):
        seen.append(row)
        return function(*row)

    return recorded


def planner(constraint, source, on_fail, catalog):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": on_fail}]))
    return p


def same_rows(got, expected, sql):
    """In order where the query orders its rows."""
    return got == expected if "ORDER BY" in sql else Counter(got) == Counter(expected)


# (query, whether it reads a row of t with t.x > 5 not true)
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
    # A query column named like the wrapper's pass column cannot pass a failing row.
    ("SELECT id, true AS __lumaret_policy_pass FROM t WHERE id = 6", True),
    # Wildcards.
    ("SELECT * FROM t WHERE x > 5", False),
    ("SELECT * FROM t WHERE id = 6", True),
    ("SELECT *, id FROM t WHERE id = 1", True),
    ("SELECT t.*, u.y FROM t JOIN u ON t.id = u.id WHERE t.x > 6 ORDER BY u.y", False),
    ("SELECT * EXCLUDE (grp) FROM t WHERE x > 6 ORDER BY id DESC", False),
    ("SELECT * REPLACE (x * 2 AS x) FROM t WHERE id IN (2, 3) ORDER BY 1", False),
    ("SELECT * FROM t, (SELECT true AS __lumaret_policy_pass) AS d WHERE id = 6", True),
    ("SELECT COLUMNS(*) FROM t WHERE x > 5", False),
    ("SELECT COLUMNS('^(id|x)$') FROM t WHERE id = 6", True),
    # An item that turns into several columns (a struct's unnest) cannot bring its own pass column.
    ("SELECT unnest(d) AS k FROM t, (SELECT true AS __lumaret_policy_pass, 1 AS k) AS d WHERE id = 6", True),
    # DISTINCT.
    ("SELECT DISTINCT grp FROM t WHERE x > 5", False),
    ("SELECT DISTINCT grp FROM t", True),
    # Two output columns of one name.
    ("SELECT t.id, u.id FROM t JOIN u ON t.id = u.id WHERE t.x > 5 ORDER BY u.id", False),
    ("SELECT t.id, u.id FROM t JOIN u ON t.id = u.id", True),
    # ORDER BY on what the SELECT does not return.
    ("SELECT id FROM t WHERE id < 4 AND x > 5 ORDER BY x DESC", False),
    ("SELECT id FROM t WHERE id < 4 ORDER BY x", True),
    ("SELECT grp FROM t WHERE x > 5 GROUP BY grp ORDER BY count(*) DESC, grp", False),
    # Outer joins: the preserved side's rows are checked.
    ("SELECT t.id, u.y FROM t LEFT JOIN u ON t.id = u.id WHERE t.x > 5 ORDER BY t.id", False),
    ("SELECT t.id, u.y FROM t LEFT JOIN u ON t.id = u.id ORDER BY t.id", True),
    # The rows a limit picks.
    ("SELECT id FROM t WHERE x > 5 ORDER BY id LIMIT 2", False),
    ("SELECT id FROM t ORDER BY id LIMIT 2", True),
    ("SELECT id FROM t ORDER BY x DESC NULLS LAST LIMIT 3 OFFSET 1", False),
    ("SELECT * FROM t ORDER BY x DESC NULLS LAST OFFSET 4 ROWS FETCH FIRST 1 ROWS ONLY", True),
    ("SELECT t.id, u.id FROM t JOIN u ON t.id = u.id ORDER BY t.x DESC LIMIT 2", False),
    # DISTINCT under a limit checks the rows before DISTINCT, all of which it reads.
    ("SELECT DISTINCT grp FROM t WHERE x > 5 ORDER BY grp LIMIT 2", False),
    ("SELECT DISTINCT grp FROM t ORDER BY grp LIMIT 1", True),
]


@pytest.mark.parametrize("catalog", [False, True], ids=["no-catalog", "catalog"])
@pytest.mark.parametrize("sql, dies", KILL_CASES)
def test_kill_aborts_exactly_when_a_failing_row_is_read(db, sql, dies, catalog):
    rewritten = planner("t.x > 5", "t", "KILL", catalog).transform_registered(sql)
    if dies:
        with pytest.raises(duckdb.Error, match="policy violated"):
            db.execute(rewritten).fetchall()
    else:
        assert same_rows(db.execute(rewritten).fetchall(), db.execute(sql).fetchall(), sql), rewritten


# (policy function, query, the query with the pass condition as its last column, whether it needs the catalog)
UDF_CASES = [
    ("fix_row", "SELECT u.id, u.y FROM u", "SELECT u.id, u.y, u.y < 50 FROM u", False),
    ("fix_row", "SELECT id, y FROM u WHERE id > 2", "SELECT id, y, y < 50 FROM u WHERE id > 2", False),
    ("fix_id", "SELECT u.id FROM u", "SELECT u.id, u.y < 50 FROM u", False),
    ("fix_row", "SELECT * FROM u", "SELECT *, y < 50 FROM u", True),
    ("fix_row", "SELECT u.* FROM t JOIN u ON t.id = u.id", "SELECT u.*, y < 50 FROM t JOIN u ON t.id = u.id", True),
    ("fix_id", "SELECT DISTINCT id FROM u", "SELECT DISTINCT id, y < 50 FROM u", False),
    ("fix_pair", "SELECT t.id, u.id FROM t JOIN u ON t.id = u.id", "SELECT t.id, u.id, u.y < 50 FROM t JOIN u ON t.id = u.id",
     False),
    ("fix_id", "SELECT id FROM u ORDER BY y DESC", "SELECT id, y < 50 FROM u", False),
    ("fix_row", "SELECT u.id, u.y FROM u LEFT JOIN t ON t.id = u.id", "SELECT u.id, u.y, u.y < 50 FROM u LEFT JOIN t ON "
     "t.id = u.id", False),
    ("fix_id", "SELECT id FROM u ORDER BY id LIMIT 3", "SELECT id, y < 50 FROM (SELECT * FROM u ORDER BY id LIMIT 3)",
     False),
    # DISTINCT ON picks the first row of each set in the query's order, inside the wrap too.
    ("fix_id", "SELECT DISTINCT ON (y > 30) id FROM u ORDER BY y > 30, id DESC",
     "SELECT DISTINCT ON (y > 30) id, y < 50 FROM u ORDER BY y > 30, id DESC", False),
    ("fix_id", "SELECT DISTINCT ON (y > 30) id FROM u ORDER BY y > 30, id",
     "SELECT DISTINCT ON (y > 30) id, y < 50 FROM u ORDER BY y > 30, id", False),
]


@pytest.mark.parametrize("function, sql, with_pass, needs_catalog", UDF_CASES)
def test_udf_sees_every_failing_row_and_replaces_or_drops_it(db, calls, function, sql, with_pass, needs_catalog):
    expected = Counter()
    failing = Counter()
    for *row, passed in db.execute(with_pass).fetchall():
        if passed is True:
            expected[tuple(row)] += 1
            continue
        failing[tuple(row)] += 1
        resolved = resolved_row(function, row)
        if resolved is not None:
            expected[resolved] += 1
    rewritten = planner("u.y < 50", "u", f"UDF {function}", needs_catalog).transform_registered(sql)
    calls[function].clear()
    assert Counter(db.execute(rewritten).fetchall()) == expected, rewritten
    assert Counter(calls[function]) == failing, rewritten


# y descending, NULLs last: 4 (70, fails: 400), 2 (60, fails: 200), 8, 3, 1, 7, 5 (NULL, fails: dropped).
@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT id FROM u ORDER BY y DESC", [400, 200, 8, 3, 1, 7]),
        ("SELECT id FROM u ORDER BY y DESC LIMIT 4", [400, 200, 8, 3]),
    ],
)
def test_udf_rows_come_back_in_the_query_order(db, sql, expected):
    rewritten = planner("u.y < 50", "u", "UDF fix_id", False).transform_registered(sql)
    assert db.execute(rewritten).fetchall() == [(v,) for v in expected], rewritten


# The function resolves the rows the limit returns: a failing row that OFFSET skips decides which rows follow
# it unseen.
@pytest.mark.parametrize("sql", [
    "SELECT id FROM u ORDER BY id OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY",
    "SELECT u.id FROM u JOIN t ON t.id = u.id ORDER BY t.x, u.id OFFSET 1",
])
def test_a_udf_beside_an_offset_is_refused(sql):
    with pytest.raises(m.LumaretRewriteError, match="OFFSET"):
        planner("u.y < 50", "u", "UDF fix_id", False).transform_registered(sql)


# Grouped or windowed: the rows of t are resolved before they are grouped or a window reads them, those the
# query's own conditions on t keep (the second entry, where it has some); the oracle runs the query on t
# holding the resolved rows.
GROUPED_UDF_CASES = [
    ("SELECT grp, count(*), sum(x) FROM t GROUP BY grp", None),
    ("SELECT id, lag(x) OVER (ORDER BY id), row_number() OVER (PARTITION BY grp ORDER BY id) FROM t ORDER BY id", None),
    ("SELECT grp, count(*) FROM t WHERE id > 1 GROUP BY grp HAVING count(*) > 1", lambda row: row[0] > 1),
    ("SELECT a.grp, count(u.y) FROM t AS a LEFT JOIN u ON a.id = u.id GROUP BY a.grp", None),
    ("SELECT grp, max(x) FROM t GROUP BY grp ORDER BY grp LIMIT 2", None),
    ("SELECT count(*) FROM t AS a JOIN t AS b ON a.grp = b.grp", None),
    # A test of the NULL-filled side is no condition on t's rows: t is read whole.
    ("SELECT u.id, count(*) FROM u LEFT JOIN t ON t.id = u.id AND t.x > 0 WHERE t.id IS NULL GROUP BY u.id", None),
]


@pytest.mark.parametrize("remove", [None, "t.grp <> 'c'"], ids=["udf", "udf-and-remove"])
@pytest.mark.parametrize("sql, kept", GROUPED_UDF_CASES)
def test_grouped_udf_resolves_the_rows_before_grouping(db, calls, sql, kept, remove):
    # A row that a REMOVE policy on t rejects never reaches the function.
    read = [row for row in T_ROWS if (remove is None or row[2] != "c") and (kept is None or kept(row))]
    failing = [row for row in read if not (row[1] is not None and row[1] > 5)]
    resolved = [row for row in read if row not in failing]
    resolved += [r for r in (resolved_row("fix_t", row) for row in failing) if r is not None]
    oracle = load(duckdb.connect(), resolved)
    specs = [{"sources": ["t"], "constraint": "t.x > 5", "on_fail": "UDF fix_t"}]
    if remove:
        specs.append({"sources": ["t"], "constraint": remove, "on_fail": "REMOVE"})
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps(specs))
    rewritten = p.transform_registered(sql)
    calls["fix_t"].clear()
    assert same_rows(db.execute(rewritten).fetchall(), oracle.execute(sql).fetchall(), sql), rewritten
    assert set(calls["fix_t"]) == set(failing), rewritten


@pytest.mark.parametrize(
    "on_fail, sql, catalog, words",
    [
        ("UDF fix_t", "SELECT * FROM t", None, "wildcard projection items that the catalog cannot expand"),
        ("UDF fix_t", "SELECT grp, count(*) FROM t GROUP BY grp", None, "whose columns the catalog does not list"),
    ],
)
def test_shapes_a_wrap_cannot_name_are_refused(on_fail, sql, catalog, words):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": on_fail}]))
    with pytest.raises(m.LumaretRewriteError) as info:
        p.transform_registered(sql)
    assert info.value.kind == "unsupported_statement"
    assert words in str(info.value)
