"""The partial-push rewrite: aggregate policies whose values cannot be merged from parts (median, quantiles,
mode, DISTINCT counts), and any policy when the host asks for partial push.

Oracle: each query is also written by hand with the policy's constraint over the rows of each of its groups
(HAVING, or WHERE for a query that does not aggregate, whose rows are groups of one), and run on the same
DuckDB tables. Groups whose key is NULL are among the rows, and so are rows that a join repeats.
"""

import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables, database_of

T_ROWS = [
    ("x", 1, 10), ("x", 2, 20), ("x", 3, 90),
    ("y", 5, 1), ("y", 6, 2), ("y", 6, 30),
    (None, 7, 100), (None, 8, 200),
    ("z", None, 5),
]
U_ROWS = [(1, "p"), (2, "q"), (2, "q2"), (5, "s"), (7, "r"), (None, "n")]


@pytest.fixture(scope="module")
def db():
    con = create_tables(duckdb.connect(), {"t": ("a VARCHAR, b INTEGER, c INTEGER", T_ROWS),
                                           "u": ("k INTEGER, v VARCHAR", U_ROWS)})
    yield con
    con.close()


def planner(*constraints, on_fail="REMOVE"):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": c, "on_fail": on_fail}
                                        for c in constraints]))
    return p


def result(con, sql, ordered):
    out = con.execute(sql).fetchall()
    return out if ordered else Counter(out)


MEDIAN = "median(t.c) > 15"
MEDIAN_HIGH = "median(t.c) > 25"
QUANTILE = "quantile_cont(t.c, 0.25) >= 5"
MODE = "mode(t.b) <> 6"
DISTINCT = "count(DISTINCT t.b) >= 2"

# (constraints, query, the query written by hand, ordered)
CASES = {
    "median per group": ([MEDIAN], "SELECT a, sum(b) FROM t GROUP BY a",
                         "SELECT a, sum(b) FROM t GROUP BY a HAVING median(c) > 15", False),
    "median without GROUP BY": ([MEDIAN], "SELECT count(*), max(b) FROM t",
                                "SELECT count(*), max(b) FROM t HAVING median(c) > 15", False),
    "median without GROUP BY failing": ([MEDIAN], "SELECT count(*) FROM t WHERE b < 6",
                                        "SELECT count(*) FROM t WHERE b < 6 HAVING median(c) > 15", False),
    "median over a WHERE": ([MEDIAN], "SELECT a, count(*) FROM t WHERE b > 1 GROUP BY a",
                            "SELECT a, count(*) FROM t WHERE b > 1 GROUP BY a HAVING median(c) > 15", False),
    "median over a join that repeats rows": (
        [MEDIAN], "SELECT t.a, count(*), sum(t.c) FROM t JOIN u ON u.k = t.b GROUP BY t.a",
        "SELECT t.a, count(*), sum(t.c) FROM t JOIN u ON u.k = t.b GROUP BY t.a HAVING median(t.c) > 15", False),
    "median with the query's HAVING": (
        [MEDIAN], "SELECT a, sum(b) FROM t GROUP BY a HAVING count(*) > 1",
        "SELECT a, sum(b) FROM t GROUP BY a HAVING count(*) > 1 AND median(c) > 15", False),
    "median under DISTINCT": ([MEDIAN], "SELECT DISTINCT count(*) > 1, a FROM t GROUP BY a",
                              "SELECT DISTINCT count(*) > 1, a FROM t GROUP BY a HAVING median(c) > 15", False),
    "median and a row policy": (
        [MEDIAN, "t.b < 8"], "SELECT a, sum(b) FROM t GROUP BY a",
        "SELECT a, sum(b) FROM t WHERE b < 8 GROUP BY a HAVING median(c) > 15", False),
    "median ordered": ([MEDIAN], "SELECT a, sum(b) AS s FROM t GROUP BY a ORDER BY a DESC NULLS FIRST",
                       "SELECT a, sum(b) AS s FROM t GROUP BY a HAVING median(c) > 15 ORDER BY a DESC NULLS FIRST",
                       True),
    "median ordered by what it does not return": (
        [MEDIAN], "SELECT a FROM t GROUP BY a ORDER BY sum(c) DESC",
        "SELECT a FROM t GROUP BY a HAVING median(c) > 15 ORDER BY sum(c) DESC", True),
    "median limited": (  # the policy removes groups before the limit picks
        [MEDIAN], "SELECT a, sum(b) AS s FROM t GROUP BY a ORDER BY s DESC LIMIT 3",
        "SELECT a, sum(b) AS s FROM t GROUP BY a HAVING median(c) > 15 ORDER BY s DESC LIMIT 3", True),
    "median of single rows": ([MEDIAN], "SELECT a, b FROM t WHERE b > 1", "SELECT a, b FROM t WHERE b > 1 AND c > 15",
                              False),
    "median of single rows limited": ([MEDIAN], "SELECT a, b FROM t ORDER BY b LIMIT 4",
                                      "SELECT a, b FROM t WHERE c > 15 ORDER BY b LIMIT 4", True),
    "quantile on two keys": (
        [QUANTILE], "SELECT a, b > 2 AS hi, count(*) FROM t GROUP BY a, b > 2 ORDER BY 2 DESC, 1",
        "SELECT a, b > 2 AS hi, count(*) FROM t GROUP BY a, b > 2 HAVING quantile_cont(c, 0.25) >= 5 "
        "ORDER BY 2 DESC, 1", True),
    "quantile over a computed key": (
        [QUANTILE], "SELECT lower(a), sum(b) FROM t GROUP BY lower(a)",
        "SELECT lower(a), sum(b) FROM t GROUP BY lower(a) HAVING quantile_cont(c, 0.25) >= 5", False),
    "median through an IN subquery": (  # checked per key of the subquery
        [MEDIAN], "SELECT v FROM u WHERE u.k IN (SELECT t.b FROM t)",
        "SELECT v FROM u WHERE k IN (SELECT b FROM t GROUP BY b HAVING median(c) > 15)", False),
    "mode per group": ([MODE], "SELECT a, max(c) FROM t GROUP BY a",
                       "SELECT a, max(c) FROM t GROUP BY a HAVING mode(b) <> 6", False),
    "mode without GROUP BY failing": ([MODE], "SELECT sum(c) FROM t", "SELECT sum(c) FROM t HAVING mode(b) <> 6", False),
    "mode of single rows": ([MODE], "SELECT a, c FROM t", "SELECT a, c FROM t WHERE b <> 6", False),
    # Each grouping set is checked over its own groups: the total of a ROLLUP (key NULL) and the group whose
    # key is NULL are told apart.
    "median per grouping set of a rollup": (
        [MEDIAN_HIGH], "SELECT a, count(*) AS n FROM t GROUP BY ROLLUP (a)",
        "SELECT a, count(*) AS n FROM t GROUP BY ROLLUP (a) HAVING median(c) > 25", False),
    "median per grouping set of a cube": (
        [MEDIAN], "SELECT a, b > 2 AS hi, count(*) FROM t GROUP BY CUBE (a, b > 2)",
        "SELECT a, b > 2 AS hi, count(*) FROM t GROUP BY CUBE (a, b > 2) HAVING median(c) > 15", False),
    "quantile per grouping set, GROUPING returned": (
        [QUANTILE], "SELECT a, b, grouping(a, b) AS g, sum(c) FROM t GROUP BY GROUPING SETS ((a), (b), (a, b), ())",
        "SELECT a, b, grouping(a, b) AS g, sum(c) FROM t GROUP BY GROUPING SETS ((a), (b), (a, b), ()) "
        "HAVING quantile_cont(c, 0.25) >= 5", False),
    "median per grouping set beside a plain key": (
        [MEDIAN_HIGH], "SELECT a, b, count(*) FROM t GROUP BY a, ROLLUP (b) ORDER BY ALL",
        "SELECT a, b, count(*) FROM t GROUP BY a, ROLLUP (b) HAVING median(c) > 25 ORDER BY ALL", True),
    "median by position": ([MEDIAN], "SELECT sum(c), a AS k FROM t GROUP BY 2",
                           "SELECT sum(c), a AS k FROM t GROUP BY 2 HAVING median(c) > 15", False),
    "quantile by GROUP BY ALL": (
        [QUANTILE], "SELECT a, b > 2 AS hi, 'k' AS label, count(*) FROM t GROUP BY ALL",
        "SELECT a, b > 2 AS hi, 'k' AS label, count(*) FROM t GROUP BY ALL HAVING quantile_cont(c, 0.25) >= 5",
        False),
    "median by GROUP BY ALL of aggregates failing": (
        [MEDIAN], "SELECT count(*), 1 AS one FROM t WHERE b BETWEEN 5 AND 6 GROUP BY ALL",
        "SELECT count(*), 1 AS one FROM t WHERE b BETWEEN 5 AND 6 HAVING median(c) > 15", False),
    "median per group of a key not returned": (
        [MEDIAN], "SELECT count(*) AS n FROM t GROUP BY b + 1",
        "SELECT count(*) AS n FROM t GROUP BY b + 1 HAVING median(c) > 15", False),
    "median per grouping set of a key not returned": (
        [MEDIAN_HIGH], "SELECT a, count(*) AS n FROM t GROUP BY ROLLUP (a, b)",
        "SELECT a, count(*) AS n FROM t GROUP BY ROLLUP (a, b) HAVING median(c) > 25", False),
    "count distinct per group": ([DISTINCT, MEDIAN], "SELECT a, count(*) FROM t GROUP BY a",
                                 "SELECT a, count(*) FROM t GROUP BY a HAVING count(DISTINCT b) >= 2 "
                                 "AND median(c) > 15", False),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_groups_the_policies_allow(db, case):
    constraints, sql, expected, ordered = CASES[case]
    rewritten = planner(*constraints).transform_registered(sql)
    assert result(db, rewritten, ordered) == result(db, expected, ordered), rewritten


def test_the_policies_remove_some_groups_and_keep_others(db):
    for case, (constraints, sql, expected, _) in CASES.items():
        kept, everything = len(db.execute(expected).fetchall()), len(db.execute(sql).fetchall())
        assert kept < everything or everything == 1 or "LIMIT" in sql, case
        assert kept > 0 or "failing" in case, case


# Distributive policies: asked for, partial push returns what the full push returns.
DISTRIBUTIVE = ["sum(t.c) > 15", "count(DISTINCT t.b) >= 2", "max(t.c) < 100 AND t.b < 8"]
QUERIES = [
    ("SELECT a, sum(b) FROM t GROUP BY a", False),
    ("SELECT count(*) FROM t", False),
    ("SELECT a, b > 2, count(*) FROM t GROUP BY a, b > 2 ORDER BY 1 NULLS FIRST, 2", True),
    ("SELECT t.a, count(*) FROM t JOIN u ON u.k = t.b WHERE u.v <> 'p' GROUP BY t.a", False),
    ("SELECT a, sum(c) AS s FROM t GROUP BY a ORDER BY s LIMIT 2", True),
    ("SELECT a, b FROM t ORDER BY b DESC LIMIT 3", True),
    ("SELECT a, b FROM t", False),
]


@pytest.mark.parametrize("constraint", DISTRIBUTIVE)
@pytest.mark.parametrize("sql,ordered", QUERIES)
def test_partial_push_returns_what_the_full_push_returns(db, constraint, sql, ordered):
    p = planner(constraint)
    full = p.transform_registered(sql)
    partial = p.transform_registered(sql, use_partial_push=True)
    assert result(db, partial, ordered) == result(db, full, ordered), partial


def test_the_split_as_printed():
    p = planner(MEDIAN)
    assert p.transform_registered("SELECT a, sum(b) FROM t GROUP BY a") == (
        "WITH base_query AS (SELECT a, sum(b) AS sum_b, median(t.c) > 15 AS policy_eval FROM t GROUP BY a) "
        "SELECT base_query.a, base_query.sum_b FROM base_query WHERE base_query.policy_eval")
    assert p.transform_registered("SELECT count(*) FROM t HAVING max(b) > 1 ORDER BY max(c)") == (
        "WITH base_query AS (SELECT count(*) AS count, max(c) AS __lumaret_order_1, median(t.c) > 15 AS policy_eval "
        "FROM t HAVING max(b) > 1) SELECT base_query.count FROM base_query WHERE base_query.policy_eval "
        "ORDER BY base_query.__lumaret_order_1")
    # Under a limit, REMOVE policies are enforced before it picks; a KILL check is made on the rows it picked.
    assert p.transform_registered("SELECT a, b FROM t ORDER BY b LIMIT 2") == (
        "SELECT a, b FROM t WHERE t.c > 15 ORDER BY b LIMIT 2")
    kill = planner("t.c > 15", on_fail="KILL")
    assert kill.transform_registered("SELECT a, b FROM t ORDER BY b LIMIT 2", use_partial_push=True).startswith(
        "WITH __lumaret_partial AS (SELECT a, b, t.c AS __lumaret_filter_c FROM t ORDER BY b LIMIT 2)")


def test_the_split_names_nothing_the_query_names(db):
    sql = ("WITH base_query AS (SELECT 1 AS policy_eval) SELECT t.a, count(*) AS policy_eval, "
           "max(q.policy_eval) AS __lumaret_partial_push_key FROM t, base_query AS q GROUP BY t.a")
    rewritten = planner(MEDIAN).transform_registered(sql)
    assert "base_query_2" in rewritten and "policy_eval_2" in rewritten
    expected = "SELECT a, count(*), 1 FROM t GROUP BY a HAVING median(c) > 15"
    assert result(db, rewritten, False) == result(db, expected, False)
    # Two output columns of one name keep their names and their values.
    rewritten = planner(MEDIAN).transform_registered("SELECT a, a, sum(b) AS a FROM t GROUP BY a")
    assert db.execute(rewritten).description[2][0] == "a"
    assert result(db, rewritten, False) == result(db, "SELECT a, a, sum(b) FROM t GROUP BY a HAVING median(c) > 15",
                                                  False)


# (constraints, resolution, query, partial push asked, what the refusal says)
REFUSED = [
    ([MEDIAN], "REMOVE", "SELECT a, random() AS r, count(*) FROM t GROUP BY ALL", False, "GROUP BY ALL"),
    ([MEDIAN], "REMOVE", "SELECT *, count(*) FROM t GROUP BY ALL", False, "GROUP BY ALL"),
    ([MEDIAN], "REMOVE", "SELECT *, count(*) FROM t GROUP BY 1, 2, 3", False, "positions beside a wildcard"),
    # Without a catalog, `k` could be read as t's column where the check of its key's rows reads it.
    ([MEDIAN], "REMOVE", "SELECT v FROM u WHERE k IN (SELECT b FROM t) LIMIT 1", False, "checked per key"),
    (["stddev(t.c) > 1"], "REMOVE", "SELECT a, c FROM t", False, r"stddev\(t\.c\)"),
]


@pytest.mark.parametrize("constraints,on_fail,sql,asked,message", REFUSED)
def test_shapes_that_cannot_be_split_are_refused(constraints, on_fail, sql, asked, message):
    p = planner(*constraints, on_fail=on_fail)
    with pytest.raises(m.LumaretRewriteError, match=message):
        p.transform_registered(sql, use_partial_push=asked)


# A statement with no SELECT to split, its policy tables read by nested scopes or set-operation operands:
# each scope checks its own groups (a row that is not grouped is a group of one).
# (query, the query written by hand)
NOT_SPLIT = [
    ("SELECT a FROM t UNION SELECT v FROM u", "SELECT a FROM t WHERE c > 15 UNION SELECT v FROM u"),
    ("SELECT d.a, count(*) FROM (SELECT a, c FROM t) AS d GROUP BY d.a",
     "SELECT a, count(*) FROM t GROUP BY a HAVING median(c) > 15"),
    ("WITH w AS (SELECT a, b, c FROM t) SELECT a, max(b) FROM w GROUP BY a",
     "SELECT a, max(b) FROM t GROUP BY a HAVING median(c) > 15"),
    # Under a limit too: the subquery's rows are checked per key before the limit picks.
    ("SELECT count(*) FROM u WHERE u.k IN (SELECT t.b FROM t) LIMIT 1",
     "SELECT count(*) FROM u WHERE u.k IN (SELECT b FROM t GROUP BY b HAVING median(c) > 15)"),
    ("SELECT v FROM u WHERE u.k IN (SELECT t.b FROM t) ORDER BY v LIMIT 2",
     "SELECT v FROM u WHERE u.k IN (SELECT b FROM t GROUP BY b HAVING median(c) > 15) ORDER BY v LIMIT 2"),
]


@pytest.mark.parametrize("asked", [False, True])
@pytest.mark.parametrize("sql,expected", NOT_SPLIT)
def test_statements_without_a_select_to_split_check_each_scope(db, sql, expected, asked):
    rewritten = planner(MEDIAN).transform_registered(sql, use_partial_push=asked)
    assert result(db, rewritten, False) == result(db, expected, False), rewritten


def test_a_kill_policy_beside_a_split_is_refused():
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([
        {"sources": ["t"], "constraint": MEDIAN, "on_fail": "REMOVE"},
        {"sources": ["u"], "constraint": "u.k > 0", "on_fail": "KILL"},
    ]))
    with pytest.raises(m.LumaretRewriteError, match="KILL policies"):
        p.transform_registered("SELECT a, count(*) FROM t WHERE b IN (SELECT k FROM u) GROUP BY a")


def test_ui_policies_stay_refused_with_partial_push():
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([
        {"sources": ["t"], "constraint": MEDIAN, "on_fail": "REMOVE"},
        {"sources": ["u"], "constraint": "u.k > 0", "on_fail": "UI"},
    ]))
    for sql in ["SELECT a, sum(b) FROM t GROUP BY a", "SELECT a FROM t"]:
        with pytest.raises(m.LumaretRewriteError, match="UI resolution is not supported with partial-push"):
            p.transform_registered(sql)


# The split on each database, asked for under policies that each of them can compute: (query, the query
# written by hand with the checks in HAVING). The key a SELECT does not return, the query's own HAVING, an
# order by what it does not return and a join that repeats rows are among them.
ASKED_POLICIES = ["sum(t.c) > 15", "count(DISTINCT t.b) >= 2"]
ASKED = [
    ("SELECT a, sum(b) AS s FROM t GROUP BY a",
     "SELECT a, sum(b) AS s FROM t GROUP BY a HAVING sum(c) > 15 AND count(DISTINCT b) >= 2"),
    ("SELECT count(*) AS n FROM t WHERE b < 6",
     "SELECT count(*) AS n FROM t WHERE b < 6 HAVING sum(c) > 15 AND count(DISTINCT b) >= 2"),
    ("SELECT count(*) AS n FROM t GROUP BY b > 2",
     "SELECT count(*) AS n FROM t GROUP BY b > 2 HAVING sum(c) > 15 AND count(DISTINCT b) >= 2"),
    ("SELECT a, max(b) AS m FROM t GROUP BY a HAVING max(c) < 150 ORDER BY sum(c) DESC",
     "SELECT a, max(b) AS m FROM t GROUP BY a HAVING max(c) < 150 AND sum(c) > 15 AND count(DISTINCT b) >= 2 "
     "ORDER BY sum(c) DESC"),
    ("SELECT t.a, count(*) AS n FROM t JOIN u ON u.k = t.b GROUP BY t.a",
     "SELECT t.a, count(*) AS n FROM t JOIN u ON u.k = t.b GROUP BY t.a "
     "HAVING sum(t.c) > 15 AND count(DISTINCT t.b) >= 2"),
]


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def each_database(request):
    con = database_of(request, "partial_push", {"t": ("a VARCHAR(8), b INTEGER, c INTEGER", T_ROWS),
                                                "u": ("k INTEGER, v VARCHAR(8)", U_ROWS)})
    yield request.param, con
    con.close()


@pytest.mark.parametrize("sql,expected", ASKED)
def test_the_split_on_each_database(each_database, sql, expected):
    dialect, con = each_database
    rewritten = planner(*ASKED_POLICIES).transform_registered(sql, dialect=dialect, use_partial_push=True)
    assert "policy_eval" in rewritten
    ordered = "ORDER BY" in sql
    rows = lambda text: result(con.cursor(), text, ordered)  # noqa: E731
    assert rows(rewritten) == rows(expected), rewritten


# ---- Shapes around the split's hidden check column, against the checks written in HAVING ----
# (query, the query written by hand, ordered). DISTINCT ON picks one group per value among the groups the
# policy allows, in the query's order; DISTINCT keeps a value some allowed group has; the check is not
# confused with an output column named like the policy's column; parameters keep their places.
HIDDEN_CHECK = [
    ("SELECT DISTINCT ON (a) a, b, sum(c) FROM t GROUP BY a, b ORDER BY a, b DESC",
     "SELECT DISTINCT ON (a) a, b, sum(c) FROM t GROUP BY a, b HAVING median(c) > 15 ORDER BY a, b DESC", True),
    ("SELECT DISTINCT count(*) FROM t GROUP BY a", "SELECT DISTINCT count(*) FROM t GROUP BY a HAVING median(c) > 15",
     False),
    ("SELECT DISTINCT a FROM t GROUP BY a, b", "SELECT DISTINCT a FROM t GROUP BY a, b HAVING median(c) > 15", False),
    ("SELECT x.a, sum(x.b) AS c FROM t AS x GROUP BY x.a ORDER BY c DESC",
     "SELECT a, sum(b) AS c FROM t GROUP BY a HAVING median(t.c) > 15 ORDER BY c DESC", True),
    ("SELECT * EXCLUDE (c), count(*) FROM t GROUP BY a, b ORDER BY 3, 1, 2",
     "SELECT * EXCLUDE (c), count(*) FROM t GROUP BY a, b HAVING median(c) > 15 ORDER BY 3, 1, 2", True),
    ("SELECT a, count(*) FROM t WHERE b > 100 GROUP BY a",
     "SELECT a, count(*) FROM t WHERE b > 100 GROUP BY a HAVING median(c) > 15", False),
    ("SELECT a FROM t WHERE b > $1 GROUP BY a ORDER BY sum(c) * $2",
     "SELECT a FROM t WHERE b > 1 GROUP BY a HAVING median(c) > 15 ORDER BY sum(c) * -1", True),
    ("SELECT a FROM t WHERE b > ? GROUP BY a ORDER BY sum(c) * ?",
     "SELECT a FROM t WHERE b > 1 GROUP BY a HAVING median(c) > 15 ORDER BY sum(c) * -1", True),
    # The table read again in the SELECT's subqueries and derived tables is checked there, once.
    ("SELECT a, count(*) FROM t GROUP BY a HAVING count(*) <= (SELECT count(*) FROM t AS z WHERE z.b < 6)",
     "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) <= (SELECT count(*) FROM t AS z WHERE z.b < 6 "
     "HAVING median(z.c) > 15) AND median(c) > 15", False),
    ("SELECT t.a, count(*) FROM t, (SELECT b FROM t WHERE a = 'x') AS d WHERE d.b = t.b GROUP BY t.a",
     "SELECT t.a, count(*) FROM t, (SELECT b, c FROM t WHERE a = 'x') AS d WHERE d.b = t.b GROUP BY t.a "
     "HAVING median(t.c) > 15 AND median(d.c) > 15", False),
]


@pytest.mark.parametrize("sql,expected,ordered", HIDDEN_CHECK)
def test_the_hidden_check_column_changes_no_group(db, sql, expected, ordered):
    p = planner(MEDIAN)
    p.sync_catalog(json.dumps({"tables": {"t": {"columns": ["a", "b", "c"]}, "u": {"columns": ["k", "v"]}}}))
    rewritten = p.transform_registered(sql)
    params = [1, -1] if "?" in sql or "$" in sql else None
    out = db.execute(rewritten, params).fetchall() if params else db.execute(rewritten).fetchall()
    assert (out if ordered else Counter(out)) == result(db, expected, ordered), rewritten


# On each database: the name a computed item is given is not one the query's ORDER BY reads as a column,
# and the hidden check sits beside DISTINCT and grouping sets. (query, the query written by hand)
HIDDEN_CHECK_EACH = [
    ("SELECT a, -c FROM t GROUP BY a, c ORDER BY c, a",
     "SELECT a, -c FROM t GROUP BY a, c HAVING sum(c) > 15 ORDER BY c, a"),
    ("SELECT a, -c, count(*) FROM t GROUP BY a, c ORDER BY c DESC, 2",
     "SELECT a, -c, count(*) FROM t GROUP BY a, c HAVING sum(c) > 15 ORDER BY c DESC, 2"),
    ("SELECT DISTINCT count(*) FROM t GROUP BY a",
     "SELECT DISTINCT count(*) FROM t GROUP BY a HAVING sum(c) > 15"),
    ("SELECT a, count(*) FROM t WHERE a IS NULL OR a <> 'y' GROUP BY a HAVING a IS DISTINCT FROM 'q'",
     "SELECT a, count(*) FROM t WHERE a IS NULL OR a <> 'y' GROUP BY a HAVING a IS DISTINCT FROM 'q' AND sum(c) > 15"),
]


@pytest.mark.parametrize("sql,expected", HIDDEN_CHECK_EACH)
def test_the_hidden_check_on_each_database(each_database, sql, expected):
    dialect, con = each_database
    rewritten = planner("sum(t.c) > 15").transform_registered(sql, dialect=dialect, use_partial_push=True)
    ordered = "ORDER BY" in sql
    kept = result(con.cursor(), expected, ordered)
    assert 0 < len(kept) < len(result(con.cursor(), sql, ordered))
    assert result(con.cursor(), rewritten, ordered) == kept, rewritten


# ---- A costly check computed only for the groups the statement's HAVING keeps ----
# With the catalog's types, a SELECT grouped by one integer column reads only the rows of the groups its own
# HAVING keeps, where the policy's median is computed (the group of NULL keys whole). (query, the query written
# by hand, the narrowing the rewrite writes or None where it cannot).
KEPT_GROUPS_CATALOG = {"tables": {
    "t": {"columns": ["a", "b", "c"], "types": {"a": "VARCHAR", "b": "INTEGER", "c": "INTEGER"}},
    "u": {"columns": ["k", "v"], "types": {"k": "INTEGER", "v": "VARCHAR"}}}}
KEPT_GROUPS = [
    ("SELECT b, sum(c) FROM t GROUP BY b HAVING sum(c) > 10",
     "SELECT b, sum(c) FROM t GROUP BY b HAVING sum(c) > 10 AND median(c) > 4", "b IN (SELECT b FROM t GROUP BY b"),
    ("SELECT b, count(*) FROM t WHERE c > 1 GROUP BY b HAVING count(*) >= 1",
     "SELECT b, count(*) FROM t WHERE c > 1 GROUP BY b HAVING count(*) >= 1 AND median(c) > 4",
     "b IN (SELECT b FROM t WHERE c > 1 GROUP BY b"),
    ("SELECT x.b, max(x.c) FROM t AS x WHERE x.a <> 'y' GROUP BY x.b HAVING count(*) = 1",
     "SELECT x.b, max(x.c) FROM t AS x WHERE x.a <> 'y' GROUP BY x.b HAVING count(*) = 1 AND median(x.c) > 4",
     "x.b IN (SELECT x.b FROM t AS x WHERE x.a <> 'y' GROUP BY x.b"),
    ("SELECT k, v FROM u WHERE k IN (SELECT b FROM t GROUP BY b HAVING sum(c) >= 10)",
     "SELECT k, v FROM u WHERE k IN (SELECT b FROM t GROUP BY b HAVING sum(c) >= 10 AND median(c) > 4)",
     "b IN (SELECT b FROM t GROUP BY b"),
    ("SELECT u.v, (SELECT count(*) FROM t WHERE t.b = u.k GROUP BY t.b HAVING sum(t.c) > 5) FROM u",
     "SELECT u.v, (SELECT count(*) FROM t WHERE t.b = u.k GROUP BY t.b HAVING sum(t.c) > 5 AND median(t.c) > 4) "
     "FROM u", None),
    # Text keys: the catalog gives no collation, which `=` and grouping may read apart.
    ("SELECT a, max(c) FROM t GROUP BY a HAVING count(*) >= 2",
     "SELECT a, max(c) FROM t GROUP BY a HAVING count(*) >= 2 AND median(c) > 4", None),
]


@pytest.mark.parametrize("sql,expected,narrowing", KEPT_GROUPS)
def test_a_costly_check_reads_the_groups_having_keeps(each_database, db, sql, expected, narrowing):
    dialect, con = each_database
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(KEPT_GROUPS_CATALOG))
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "median(t.c) > 4", "on_fail": "REMOVE"}]))
    if dialect == "sqlite":
        with pytest.raises(m.LumaretRewriteError, match="no sqlite form"):
            p.transform_registered(sql, dialect=dialect)
        return
    rewritten = p.transform_registered(sql, dialect=dialect)
    if narrowing:
        assert narrowing in rewritten
    assert result(con.cursor(), rewritten, False) == result(db, expected, False), rewritten
