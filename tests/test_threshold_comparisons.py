"""Two REMOVE policies bounding one expression imply each other only where the database compares that
expression with the numbers as numbers. SQLite compares a value of TEXT affinity (a column declared as text,
a cast to text) with a number as text: '5' < 9 holds and '5' < 10 does not, '2' > 10 holds and '2' > 9 does
not. There neither bound is dropped, with or without a typed catalog.

The oracle is SQLite itself: the original query on a copy of the table from which SQLite deleted every row
(or the query keeps every group) where the constraints, written out by hand, do not all hold.
"""

import json
import sqlite3

import duckdb
import pytest

import quenmark._lumaret as m

# s: text of digits that order otherwise as text than as numbers; n: the same values as numbers.
ROWS = [(1, "5", 5, "a"), (2, "12", 12, "a"), (3, "9", 9, "b"), (4, "10", 10, "b"), (5, "2", 2, "c"),
        (6, "abc", None, "c"), (7, None, 95, "d"), (8, "95", 95, "d")]


def database(s_type):
    con = sqlite3.connect(":memory:")
    con.execute(f"CREATE TABLE t (id INTEGER, s {s_type}, n INTEGER, grp TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", ROWS)
    return con


def rewritten(constraints, sql, types):
    catalog = {"dialect": "sqlite", "tables": {"t": {"columns": ["id", "s", "n", "grp"]}}}
    if types:
        catalog["tables"]["t"]["types"] = types
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": c, "on_fail": "REMOVE"} for c in constraints]))
    return p.transform_registered(sql), p.last_statement_rewrite_summary()


# (declared type of s, catalog types, the two constraints, the query, the oracle: the query's answer on the
# rows or groups where the constraints hold, written independently)
CASES = [
    ("TEXT", None, ["t.s < 9", "t.s < 10"], "SELECT id FROM t", "SELECT id FROM t WHERE s < 9 AND s < 10"),
    ("TEXT", {"s": "TEXT"}, ["t.s < 10", "t.s < 9"], "SELECT id FROM t", "SELECT id FROM t WHERE s < 9 AND s < 10"),
    ("TEXT", {"s": "TEXT"}, ["t.s > 9", "t.s > 10"], "SELECT id FROM t", "SELECT id FROM t WHERE s > 9 AND s > 10"),
    ("VARCHAR(8)", {"s": "VARCHAR(8)"}, ["t.s <= 9", "t.s <= 10"], "SELECT id FROM t",
     "SELECT id FROM t WHERE s <= 9 AND s <= 10"),
    ("TEXT", {"s": "TEXT"}, ["(t.s) < 9", "(t.s) < 10"], "SELECT id FROM t", "SELECT id FROM t WHERE s < 9 AND s < 10"),
    ("TEXT", None, ["CAST(t.n AS TEXT) < 9", "CAST(t.n AS TEXT) < 10"], "SELECT id FROM t",
     "SELECT id FROM t WHERE CAST(n AS TEXT) < 9 AND CAST(n AS TEXT) < 10"),
    # Numbers: the stricter bound stands alone, and answers as both.
    ("TEXT", {"n": "INTEGER"}, ["t.n < 9", "t.n < 10"], "SELECT id FROM t", "SELECT id FROM t WHERE n < 9 AND n < 10"),
    ("TEXT", None, ["t.n + 0 < 9", "t.n + 0 < 10"], "SELECT id FROM t", "SELECT id FROM t WHERE n < 9 AND n < 10"),
    # An aggregate has no affinity: its value is compared with the number by its own type.
    ("TEXT", None, ["max(t.s) < 9", "max(t.s) < 10"], "SELECT grp FROM t GROUP BY grp",
     "SELECT grp FROM t GROUP BY grp HAVING max(s) < 9 AND max(s) < 10"),
]


@pytest.mark.parametrize("s_type,types,constraints,sql,oracle", CASES)
def test_a_bound_is_dropped_only_where_the_database_compares_numbers(s_type, types, constraints, sql, oracle):
    con = database(s_type)
    out, _ = rewritten(constraints, sql, types)
    assert sorted(con.execute(out).fetchall()) == sorted(con.execute(oracle).fetchall()), out


@pytest.mark.parametrize("types,column,dominated", [
    (None, "s", 0), ({"s": "TEXT"}, "s", 0), ({"s": "VARCHAR(8)"}, "s", 0), ({"s": "CLOB"}, "s", 0),
    (None, "n", 0), ({"n": "INTEGER"}, "n", 1), ({"n": "REAL"}, "n", 1), ({"n": "NUMERIC(8, 2)"}, "n", 1),
    ({"n": "DOUBLE"}, "n", 1),
])
def test_text_affinity_keeps_both_bounds(types, column, dominated):
    _, summary = rewritten([f"t.{column} < 9", f"t.{column} < 10"], "SELECT id FROM t", types)
    assert summary.dominated_policies == dominated


# An aggregate policy checks a SELECT that does not aggregate row by row: each row is a group of one, and
# passes exactly when SQLite finds the constraint true of its group. (constraint over t, catalog types)
ROW_AND_GROUP = [
    ("max(t.s) < 9", None), ("max(t.s) < 9", {"s": "TEXT"}), ("min(t.s) > 10", None), ("max(t.s) = 5", None),
    ("sum(t.s) < 10", None), ("sum(t.s) < 10", {"s": "TEXT"}), ("avg(t.s) < 10", None),
    ("sum(t.s) = 5", None), ("count(t.s) < 2", None), ("max(t.s) < 9 AND sum(t.n) > 2", {"n": "INTEGER"}),
    ("max(t.n) < 10", {"n": "INTEGER"}), ("sum(t.n) + max(t.s) > 14", None), ("max(CAST(t.n AS TEXT)) < 9", None),
]


@pytest.mark.parametrize("constraint,types", ROW_AND_GROUP)
@pytest.mark.parametrize("query,key", [("SELECT id FROM t", "id"), ("SELECT x.id FROM t AS x", "x.id")])
def test_a_row_passes_as_its_group_of_one(constraint, types, query, key):
    con = database("TEXT")
    out, _ = rewritten([constraint], query, types)
    alias = "x" if " AS x" in query else "t"
    oracle = f"SELECT {key} FROM t {'AS x ' if alias == 'x' else ''}GROUP BY {key} HAVING " + \
             constraint.replace("t.", f"{alias}.")
    assert sorted(con.execute(out).fetchall()) == sorted(con.execute(oracle).fetchall()), out


def test_bounds_a_column_may_hold_as_text_are_settled_once_where_the_database_compares_numbers():
    # Bounds on a column that SQLite may compare as text: the store decides once which of them imply the
    # others for the databases that compare numbers (DuckDB meets only the strictest of each direction), and
    # SQLite without a typed catalog meets every one. Deleting the strictest brings back the next. Both
    # answer as the constraints written out by hand.
    con_duck = duckdb.connect()
    con_duck.execute("CREATE TABLE t (id INTEGER, n INTEGER)")
    con_lite = sqlite3.connect(":memory:")
    con_lite.execute("CREATE TABLE t (id INTEGER, n INTEGER)")
    rows = [(i, n) for i, n in enumerate([0, 2, 3, 4, 8, 9, 10, 29, 30, 49, 50, 95, None])]
    con_duck.executemany("INSERT INTO t VALUES (?, ?)", rows)
    con_lite.executemany("INSERT INTO t VALUES (?, ?)", rows)
    bounds = ["t.n < 50", "t.n < 9", "t.n < 30", "t.n <= 9", "t.n < 9", "t.n > 1", "t.n >= 3", "t.n > 2"]
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": c, "on_fail": "REMOVE"} for c in bounds]))

    def answers(live):
        oracle = "SELECT id FROM t WHERE " + " AND ".join(c.replace("t.n", "n") for c in live)
        # A copy of a policy is implied on every database.
        for dialect, con, candidates in (("duckdb", con_duck, 2), ("sqlite", con_lite, len(set(live)))):
            out = p.transform_registered("SELECT id FROM t", dialect=dialect)
            assert p.last_statement_rewrite_summary().candidate_policies == candidates, (dialect, out)
            assert sorted(con.execute(out).fetchall()) == sorted(con.execute(oracle).fetchall()), out

    answers(bounds)
    # The strictest of each direction goes; the next ones stand in.
    assert p.delete_policy(constraint="t.n < 9")
    assert p.delete_policy(constraint="t.n >= 3")
    live = ["t.n < 50", "t.n < 30", "t.n <= 9", "t.n < 9", "t.n > 1", "t.n > 2"]
    answers(live)


# Numbers whose bounds are of known order, and those of no known order: one float or double stands for both,
# texts of one number that no double holds, numbers beyond a float.
CHURNED_NUMBERS = [
    ["1", "2", "3", "5", "8", "-1"],
    ["5", "5.0", "05", "5.00000000000000001", "16777216", "16777217", "0.1", "0.10", "1e39", "1e-50", "7"],
]


@pytest.mark.parametrize("numbers", CHURNED_NUMBERS)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_after_churn_the_rewrite_is_that_of_the_live_policies_alone(numbers, seed):
    # Bounds registered and deleted in a random order, the standing one often first: the statement comes back
    # as a planner given only the live policies, in the order of registration, writes it.
    random = __import__("random").Random(seed)
    ops = [">", ">="] if seed % 2 else ["<", "<="]
    p = m.PyPlanner()
    live = []
    for step in range(120):
        if live and random.random() < step / 160:
            # The strictest of a few, or any.
            gone = random.choice(live) if random.random() < 0.5 else sorted(live, key=lambda c: float(c.split()[-1]))[
                -1 if ">" in ops[0] else 0]
            assert p.delete_policy(sources=["t"], constraint=gone)
            live.remove(gone)
        else:
            constraint = f"{random.choice(['t.a', 'sum(t.x)'])} {random.choice(ops)} {random.choice(numbers)}"
            p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]))
            live.append(constraint)
        if step % 30 != 29:
            continue
        fresh = m.PyPlanner()
        if live:
            fresh.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": c, "on_fail": "REMOVE"}
                                                    for c in live]))
        for dialect in ("duckdb", "sqlite"):
            assert outcome(p, dialect) == outcome(fresh, dialect), (dialect, step, live)


def outcome(planner, dialect):
    # The rewrite, or the refusal (a number that the dialect cannot write exactly).
    try:
        return planner.transform_registered("SELECT id FROM t", dialect=dialect)
    except m.LumaretRewriteError as error:
        return str(error)
