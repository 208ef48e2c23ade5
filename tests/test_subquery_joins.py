"""EXISTS and IN subqueries on a table with an aggregate REMOVE policy, run on DuckDB.

A subquery that can be joined is checked per key: an outer row survives when the rows of the policy table
its subquery reads pass the policy's constraint, checked before any grouping, so that in a grouped SELECT a
row whose key fails is not counted. Each expected query says that by hand, with a correlated scalar subquery, independently of
the rewriter. The outer rows are compared as multisets, so a join that repeated a row would show.

Subqueries that cannot be joined keep their own scope's enforcement: the oracle there is the original query
on tables that hold only the rows passing the policy's row-level form.
"""

from collections import Counter

import duckdb
import pytest

from quenmark import _lumaret
from small_tables import create_tables, database_of, define_approve, define_kill, planner_of

# Table, columns and rows: several rows of i per key, NULL keys on both sides, a key no order has.
TABLES = {
    "o": ("id INTEGER, grp VARCHAR, k INTEGER, cust INTEGER",
          [(1, "a", 1, 10), (2, "a", 2, 20), (3, "b", 3, 10), (4, "b", None, 30), (5, "c", 4, 20), (6, "c", 9, 10),
           (7, "a", 5, 40)]),
    "i": ("ok INTEGER, qty INTEGER, flag BOOLEAN",
          [(1, 1, True), (1, 2, True), (1, 3, False), (2, 7, True), (3, 4, True), (3, 9, True), (4, 1, True),
           (4, 1, False), (None, 2, True), (9, 6, True), (6, 5, False), (5, 8, True)]),
    "c": ("id INTEGER, region VARCHAR", [(10, "n"), (20, "s"), (30, "n")]),
}
# The catalog gives the columns' types: a join is taken only where both keys' types compare exactly.
CATALOG = {"tables": {name: {"columns": [c.split()[0] for c in columns.split(", ")],
                             "types": dict(c.split() for c in columns.split(", "))}
                      for name, (columns, _) in TABLES.items()}}

# (aggregate, operator, threshold) of policies on i; the constraint is their text joined.
AGGREGATES = [("count(*)", ">=", "2"), ("sum(i.qty)", "<", "10"), ("max(i.qty)", "<=", "5"),
              ("count(DISTINCT i.qty)", "!=", "1")]
ROW_POLICY = {"sources": ["i"], "constraint": "i.qty > 1", "on_fail": "REMOVE"}
O_POLICY = {"sources": ["o"], "constraint": "o.cust < 40", "on_fail": "REMOVE"}


def load(i_filter="TRUE"):
    con = create_tables(duckdb.connect(), TABLES)
    con.execute(f"DELETE FROM i WHERE ({i_filter}) IS NOT TRUE")
    return con


@pytest.fixture(scope="module")
def full_db():
    return load()


def policy(aggregate):
    agg, op, threshold = aggregate
    return {"sources": ["i"], "constraint": f"{agg} {op} {threshold}", "on_fail": "REMOVE"}


def planner(specs, catalog=True):
    return planner_of(specs, CATALOG if catalog else None)


def rows(con, sql):
    return Counter(con.execute(sql).fetchall())


# The per-key value of the policy for an outer row, as the subquery of `where` sees it.
def per_key(where):
    return "(SELECT {agg} FROM i WHERE " + where + ") {op} {threshold}"


# (query, what it returns under the policy, written by hand)
JOINED = [
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag)",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag) AND "
     + per_key("i.ok = o.id AND i.flag")),
    # Bare names: the catalog tells the subquery's columns from the outer ones.
    ("SELECT id, grp FROM o WHERE grp <> 'z' AND EXISTS (SELECT * FROM i AS x WHERE ok = id)",
     "SELECT id, grp FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")),
    # NULL keys on both sides never match, as in IN.
    ("SELECT o.id FROM o WHERE o.k IN (SELECT i.ok FROM i WHERE i.flag)",
     "SELECT o.id FROM o WHERE o.k IN (SELECT i.ok FROM i WHERE i.flag GROUP BY i.ok HAVING {agg} {op} {threshold})"),
    ("SELECT o.id FROM o WHERE o.k IN (SELECT ok FROM i GROUP BY ok HAVING count(*) < 3)",
     "SELECT o.id FROM o WHERE o.k IN (SELECT ok FROM i GROUP BY ok HAVING count(*) < 3 AND {agg} {op} {threshold})"),
    ("SELECT o.id FROM o WHERE o.k IN (SELECT DISTINCT i.ok AS key FROM i)",
     "SELECT o.id FROM o WHERE o.k IN (SELECT ok FROM i GROUP BY ok HAVING {agg} {op} {threshold})"),
    # A grouped SELECT counts only the rows whose key passes.
    ("SELECT o.grp, count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) GROUP BY o.grp",
     "SELECT o.grp, count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")
     + " GROUP BY o.grp"),
    ("SELECT o.grp, sum(o.cust) FROM o WHERE o.k IN (SELECT ok FROM i) GROUP BY o.grp",
     "SELECT o.grp, sum(o.cust) FROM o WHERE o.k IN (SELECT ok FROM i GROUP BY ok HAVING {agg} {op} {threshold}) "
     "GROUP BY o.grp"),
    ("SELECT count(*), sum(o.cust) FROM o WHERE EXISTS (SELECT 1 FROM i AS x WHERE x.ok = o.id AND x.flag)",
     "SELECT count(*), sum(o.cust) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag) AND "
     + per_key("i.ok = o.id AND i.flag")),
    # Two joins in one SELECT.
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND o.k IN (SELECT ok FROM i WHERE flag)",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")
     + " AND o.k IN (SELECT ok FROM i WHERE flag GROUP BY ok HAVING {agg} {op} {threshold})"),
    # Nested: correlated with the SELECT around it, and with the one around that.
    ("SELECT c.id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.id))",
     "SELECT c.id FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id") + ")"),
    # The query's own names exists_subquery and ok are not the join's.
    ("SELECT exists_subquery.id, ok FROM o AS exists_subquery, (SELECT 1 AS ok) AS z "
     "WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = exists_subquery.id)",
     "SELECT e.id, 1 FROM o AS e WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = e.id) AND " + per_key("i.ok = e.id")),
    # The outer key in the second FROM item.
    ("SELECT o.id, c.region FROM c, o WHERE c.id = o.cust AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     "SELECT o.id, c.region FROM c, o WHERE c.id = o.cust AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND "
     + per_key("i.ok = o.id")),
    # The outer table's own conditions narrow the keys the derived table computes its values for.
    ("SELECT o.id, o.grp FROM o WHERE o.grp IN ('a', 'b') AND NOT o.cust BETWEEN 25 AND 35 AND "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     "SELECT o.id, o.grp FROM o WHERE o.grp IN ('a', 'b') AND NOT o.cust BETWEEN 25 AND 35 AND "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")),
    ("SELECT x.grp, count(*) FROM o AS x WHERE (x.cust < 40 OR x.grp IS NULL) AND x.k IN (SELECT ok FROM i) "
     "GROUP BY x.grp",
     "SELECT x.grp, count(*) FROM o AS x WHERE (x.cust < 40 OR x.grp IS NULL) AND x.k IN (SELECT ok FROM i "
     "GROUP BY ok HAVING {agg} {op} {threshold}) GROUP BY x.grp"),
    # NOT EXISTS left-joins the values per key: a row is kept where its key has no rows, or its rows fail
    # (NULL keys included).
    ("SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag)",
     "SELECT o.id FROM o WHERE NOT (EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag) AND ("
     + per_key("i.ok = o.id AND i.flag") + ") IS TRUE)"),
    ("SELECT c.region, count(*) FROM c, o WHERE c.id = o.cust AND NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) "
     "GROUP BY c.region",
     "SELECT c.region, count(*) FROM c, o WHERE c.id = o.cust AND NOT (EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) "
     "AND (" + per_key("i.ok = o.k") + ") IS TRUE) GROUP BY c.region"),
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND NOT EXISTS (SELECT 1 FROM i "
     "WHERE i.ok = o.k AND i.qty > 1)",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")
     + " AND NOT (EXISTS (SELECT 1 FROM i WHERE i.ok = o.k AND i.qty > 1) AND ("
     + per_key("i.ok = o.k AND i.qty > 1") + ") IS TRUE)"),
    # A limit with no policy on the limited SELECT's own tables picks among the rows the join keeps.
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) ORDER BY o.id LIMIT 3",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND " + per_key("i.ok = o.id")
     + " ORDER BY o.id LIMIT 3"),
]


@pytest.mark.parametrize("with_row_policy", [False, True], ids=["aggregate", "aggregate+row"])
@pytest.mark.parametrize("aggregate", AGGREGATES, ids=[a[0] for a in AGGREGATES])
@pytest.mark.parametrize("sql, expected", JOINED)
def test_joined_subqueries_keep_the_rows_the_policy_allows(full_db, sql, expected, aggregate, with_row_policy):
    specs = [policy(aggregate)] + ([ROW_POLICY] if with_row_policy else [])
    rewritten = planner(specs).transform_registered(sql)
    assert "_subquery" in rewritten, rewritten
    # The row-level policy is enforced by the derived table, on the rows its metric is computed from.
    oracle = load(ROW_POLICY["constraint"]) if with_row_policy else full_db
    agg, op, threshold = aggregate
    assert rows(full_db, rewritten) == rows(oracle, expected.format(agg=agg, op=op, threshold=threshold)), rewritten


# Where the outer table's conditions narrow the derived table's keys: (query, policies beside the one on i,
# whether it is narrowed). Narrowed under REMOVE, KILL and RELATION UDF policies on the outer table, which keep
# the values of its rows (the keys of the rows they remove or check only add keys), and beside a RELATION UDF
# policy on i (its flag covers every row of the keys that meet an outer row). Not narrowed: a UDF policy on the
# outer table (a row it replaces may come back with another key), a KILL policy on i (it sees every row of the
# subquery), conditions with a call, a parameter or a subquery, conditions that read another table.
O_KILL = {"sources": ["o"], "constraint": "o.cust < 1000 OR o.cust IS NULL", "on_fail": "KILL"}
O_RELATION = {"sources": ["o"], "constraint": "o.cust < 35", "on_fail": "RELATION UDF approve"}
I_RELATION = {"sources": ["i"], "constraint": "i.qty < 8", "on_fail": "RELATION UDF approve"}
O_AGGREGATE = {"sources": ["o"], "constraint": "sum(o.cust) < 50", "on_fail": "REMOVE"}
NARROWED = [
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [], True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [O_POLICY], True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [O_KILL], True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [O_RELATION], True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [I_RELATION], True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     [{"sources": ["o"], "constraint": "o.cust < 1000", "on_fail": "UDF fix_o"}], False),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     [{"sources": ["i"], "constraint": "i.qty < 100", "on_fail": "KILL"}], False),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [ROW_POLICY], True),
    ("SELECT o.id FROM o WHERE random() < 2 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [], False),
    ("SELECT o.id FROM o WHERE o.cust < ? AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [], False),
    ("SELECT o.id FROM o WHERE o.cust IN (SELECT id FROM c) AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [],
     False),
    ("SELECT o.id FROM o, c WHERE o.cust = c.id AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [], False),
]


@pytest.mark.parametrize("sql, others, narrowed", NARROWED)
def test_the_outer_tables_conditions_narrow_the_keys(sql, others, narrowed):
    rewritten = planner([policy(AGGREGATES[1])] + others).transform_registered(sql)
    assert ("i.ok IN (SELECT o.id FROM o WHERE" in rewritten) == narrowed, rewritten


def test_the_policies_remove_rows_the_subqueries_keep(full_db):
    sql, expected = JOINED[0]
    for agg, op, threshold in AGGREGATES:
        assert rows(full_db, expected.format(agg=agg, op=op, threshold=threshold)) != rows(full_db, sql), agg


# Subqueries that no join takes: NOT EXISTS and NOT IN (NULLs included), a correlation the join cannot
# carry, a wildcard that would return the join's columns, an uncorrelated EXISTS, a disjunction, a query
# without catalog. (query, catalog)
KEPT = [
    ("SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", True),
    ("SELECT o.id FROM o WHERE o.k NOT IN (SELECT ok FROM i)", True),
    ("SELECT o.id FROM o WHERE o.k NOT IN (SELECT ok FROM i WHERE ok IS NOT NULL)", True),
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.qty <> o.cust)", True),
    ("SELECT o.id FROM o WHERE o.k IN (SELECT i.ok FROM i WHERE i.qty > o.id)", True),
    ("SELECT * FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", True),
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.qty > 4)", True),
    ("SELECT o.id FROM o WHERE o.k IN (SELECT ok FROM i) OR o.id = 7", True),
    ("SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE ok = id)", False),
]


@pytest.mark.parametrize("sql, catalog", KEPT)
def test_subqueries_no_join_takes_keep_row_policies_in_their_own_scope(full_db, sql, catalog):
    rewritten = planner([ROW_POLICY], catalog).transform_registered(sql)
    assert "_subquery" not in rewritten, rewritten
    assert rows(full_db, rewritten) == rows(load(ROW_POLICY["constraint"]), sql), rewritten


# The same subqueries under the aggregate policy max(i.qty) <= 5: each is checked on the rows of its outer
# row's key (those its WHERE and correlation keep), or refused; never row by row. What each returns, written
# by hand (a key's rows all pass or none), or None where the rewriter refuses it. A NOT IN, or an IN in a
# disjunction, reads the rows of the keys that pass (o.k and i.ok are both INTEGER).
def passes(where):
    return f"(SELECT max(g.qty) FROM i AS g WHERE {where}) <= 5"


# The keys of i whose rows pass: 1, 4, 6 and NULL (2, 3, 5 and 9 fail).
KEPT_PER_KEY = [
    "SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM i AS g WHERE g.ok = o.id AND " + passes("g.ok = o.id") + ")",
    "SELECT o.id FROM o WHERE o.k NOT IN (SELECT ok FROM i WHERE ok IN (1, 4, 6) OR ok IS NULL)",
    "SELECT o.id FROM o WHERE o.k NOT IN (1, 4, 6)",
    "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i AS g WHERE g.ok = o.id AND g.qty <> o.cust) AND "
    + passes("g.ok = o.id AND g.qty <> o.cust"),
    "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i AS g WHERE g.ok = o.k AND g.qty > o.id) AND "
    + passes("g.ok = o.k AND g.qty > o.id"),
    "SELECT * FROM o WHERE EXISTS (SELECT 1 FROM i AS g WHERE g.ok = o.id) AND " + passes("g.ok = o.id"),
    "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i AS g WHERE g.qty > 4) AND " + passes("g.qty > 4"),
    "SELECT o.id FROM o WHERE o.k IN (1, 4, 6) OR o.id = 7",
    "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i AS g WHERE g.ok = o.id) AND " + passes("g.ok = o.id"),
]


@pytest.mark.parametrize("sql, catalog, expected", [k + (e,) for k, e in zip(KEPT, KEPT_PER_KEY, strict=True)])
def test_subqueries_no_join_takes_are_checked_per_key(full_db, sql, catalog, expected):
    p = planner([policy(("max(i.qty)", "<=", "5"))], catalog)
    if expected is None:
        with pytest.raises(_lumaret.LumaretRewriteError, match="checked per key"):
            p.transform_registered(sql)
        return
    rewritten = p.transform_registered(sql)
    assert rows(full_db, rewritten) == rows(full_db, expected), rewritten


# Under a limit (a REMOVE policy on o too): the join's check keeps rows before the limit picks, grouped or
# not.
LIMITED = [
    ("SELECT o.grp, count(*) AS n FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) "
     "GROUP BY o.grp ORDER BY o.grp LIMIT 2",
     "SELECT o.grp, count(*) AS n FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND "
     + per_key("i.ok = o.id") + " GROUP BY o.grp ORDER BY o.grp LIMIT 2"),
    ("SELECT o.id FROM o WHERE o.k IN (SELECT ok FROM i) ORDER BY o.id LIMIT 3",
     "SELECT o.id FROM o WHERE o.cust < 40 AND o.k IN (SELECT ok FROM i GROUP BY ok "
     "HAVING {agg} {op} {threshold}) ORDER BY o.id LIMIT 3"),
]


@pytest.mark.parametrize("aggregate", AGGREGATES, ids=[a[0] for a in AGGREGATES])
@pytest.mark.parametrize("sql, expected", LIMITED)
def test_joined_subqueries_under_a_limit(full_db, sql, expected, aggregate):
    rewritten = planner([policy(aggregate), O_POLICY]).transform_registered(sql)
    assert "__lumaret_limited" not in rewritten and "_subquery" in rewritten, rewritten
    agg, op, threshold = aggregate
    assert rows(full_db, rewritten) == rows(full_db, expected.format(agg=agg, op=op, threshold=threshold)), rewritten


def kill():
    raise RuntimeError("lumaret_kill called")


# The table's KILL and RELATION UDF policies stay with the derived table, beside the joined aggregate policy.
# (policy, whether it lets the rows through)
OTHER_POLICIES = [
    ({"sources": ["i"], "constraint": "i.qty < 100", "on_fail": "KILL"}, True),
    ({"sources": ["i"], "constraint": "i.qty < 9", "on_fail": "KILL"}, False),
    ({"sources": ["i"], "constraint": "i.qty < 100", "on_fail": "RELATION UDF approve"}, True),
]


@pytest.mark.parametrize("other, passes", OTHER_POLICIES)
@pytest.mark.parametrize("sql, expected", [JOINED[0], JOINED[5]])
def test_the_tables_other_policies_stay_with_the_derived_table(sql, expected, other, passes):
    con = load()
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    con.create_function("approve", lambda flag: not flag, ["BOOLEAN"], "BOOLEAN", side_effects=True,
                        null_handling="special")
    agg, op, threshold = AGGREGATES[1]
    rewritten = planner([policy(AGGREGATES[1]), other]).transform_registered(sql)
    assert "_subquery" in rewritten, rewritten
    if not passes:
        with pytest.raises(duckdb.Error, match="lumaret_kill called"):
            con.execute(rewritten).fetchall()
        return
    assert rows(con, rewritten) == rows(con, expected.format(agg=agg, op=op, threshold=threshold)), rewritten


# ---- Narrowed keys on each database, against a correlated count written by hand ----
# The outer rows that survive are those of the original query whose key passes; a key of a merged USING
# or NATURAL column, a condition through NOT or IS DISTINCT FROM (NULLs among the rows), a table the outer
# table is joined with, an outer table in a nested subquery or a derived table, and a limit are among them.
# i has keys that only c holds, so a merged column's value from c has rows to pass.
EACH_TABLES = {
    "o": ("id INTEGER, grp VARCHAR(8), k INTEGER, cust INTEGER", TABLES["o"][1] + [(8, None, 9, None)]),
    "i": ("ok INTEGER, qty INTEGER, flag BOOLEAN",
          TABLES["i"][1] + [(10, 1, True), (10, 2, True), (30, 1, True), (40, 3, True), (40, 4, True)]),
    "c": ("id INTEGER, region VARCHAR(8)", TABLES["c"][1] + [(40, None)]),
}
COUNT_AT_LEAST_2 = policy(("count(*)", ">=", "2"))
EACH = [
    ("SELECT id, region FROM c FULL JOIN o USING (id) WHERE region IS NULL AND "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = id)",
     "SELECT id, region FROM c FULL JOIN o USING (id) WHERE region IS NULL AND "
     "(SELECT count(*) FROM i WHERE i.ok = id) >= 2"),
    ("SELECT id FROM o RIGHT JOIN c USING (id) WHERE grp IS NULL AND id IN (SELECT ok FROM i)",
     "SELECT id FROM o RIGHT JOIN c USING (id) WHERE grp IS NULL AND (SELECT count(*) FROM i WHERE i.ok = id) >= 2"),
    ("SELECT id FROM c NATURAL FULL JOIN o WHERE region IS NULL AND id IN (SELECT ok FROM i)",
     "SELECT id FROM c NATURAL FULL JOIN o WHERE region IS NULL AND (SELECT count(*) FROM i WHERE i.ok = id) >= 2"),
    ("SELECT o.id FROM o WHERE NOT (o.grp = 'a') AND o.grp IS DISTINCT FROM 'b' AND "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     "SELECT o.id FROM o WHERE NOT (o.grp = 'a') AND o.grp IS DISTINCT FROM 'b' AND "
     "(SELECT count(*) FROM i WHERE i.ok = o.id) >= 2"),
    ("SELECT o.id FROM o JOIN c ON c.id = o.cust WHERE o.id < 7 AND c.id > 0 AND o.id IN (SELECT ok FROM i)",
     "SELECT o.id FROM o JOIN c ON c.id = o.cust WHERE o.id < 7 AND c.id > 0 AND "
     "(SELECT count(*) FROM i WHERE i.ok = o.id) >= 2"),
    ("SELECT c.region FROM c WHERE EXISTS (SELECT 1 FROM o WHERE cust = c.id AND grp <> 'b' AND "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = o.id))",
     "SELECT c.region FROM c WHERE EXISTS (SELECT 1 FROM o WHERE o.cust = c.id AND o.grp <> 'b' AND "
     "(SELECT count(*) FROM i WHERE i.ok = o.id) >= 2)"),
    ("SELECT d.id FROM (SELECT o.id FROM o WHERE o.cust < 40 AND o.k IN (SELECT ok FROM i WHERE flag)) AS d",
     "SELECT o.id FROM o WHERE o.cust < 40 AND (SELECT count(*) FROM i WHERE i.ok = o.k AND flag) >= 2"),
    # NOT EXISTS keeps the rows whose key has fewer than two rows (NULL keys, keys without rows).
    ("SELECT o.id FROM o JOIN c ON c.id = o.cust WHERE c.region = 'n' AND NOT EXISTS (SELECT 1 FROM i "
     "WHERE i.ok = o.k AND i.qty < 8)",
     "SELECT o.id FROM o JOIN c ON c.id = o.cust WHERE c.region = 'n' AND "
     "(SELECT count(*) FROM i WHERE i.ok = o.k AND i.qty < 8) < 2"),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND o.k IN (SELECT ok FROM i) ORDER BY o.id DESC LIMIT 2",
     "SELECT o.id FROM o WHERE o.cust < 40 AND (SELECT count(*) FROM i WHERE i.ok = o.k) >= 2 "
     "ORDER BY o.id DESC LIMIT 2"),
]


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def each_database(request):
    con = database_of(request, "subquery_joins", EACH_TABLES)
    yield request.param, con
    con.close()


@pytest.mark.parametrize("sql, expected", EACH)
def test_narrowed_keys_keep_every_row_that_passes(each_database, sql, expected):
    dialect, con = each_database
    rewritten = planner([COUNT_AT_LEAST_2]).transform_registered(sql, dialect=dialect)
    # A bare key of a USING or NATURAL join reads the merged column, whose type the catalog does not give:
    # the subquery is checked per key in place, not joined.
    merged = "USING" in sql or "NATURAL" in sql
    assert ("_subquery" in rewritten) != merged, rewritten
    ordered = "ORDER BY" in sql
    out = lambda text: con.cursor().execute(text).fetchall()  # noqa: E731
    got, want = out(rewritten), out(expected)
    assert (got if ordered else Counter(got)) == (want if ordered else Counter(want)), rewritten


# Policies on the outer table beside the narrowing: (its policy, query, the answer written by hand). The
# narrowing reads the outer table as stored, under no policy of its own.
OUTER_POLICIES = [
    (O_POLICY, "SELECT o.id FROM o WHERE o.grp <> 'b' AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     "SELECT o.id FROM o WHERE o.grp <> 'b' AND o.cust < 40 AND (SELECT count(*) FROM i WHERE i.ok = o.id) >= 2"),
    (O_AGGREGATE, "SELECT o.grp, count(*) FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) "
     "GROUP BY o.grp",
     "SELECT o.grp, count(*) FROM o WHERE o.cust < 40 AND (SELECT count(*) FROM i WHERE i.ok = o.k) >= 2 "
     "GROUP BY o.grp HAVING sum(o.cust) < 50"),
    (O_AGGREGATE, "SELECT o.grp, count(*) FROM o WHERE o.id < 8 AND o.k IN (SELECT ok FROM i) GROUP BY o.grp",
     "SELECT o.grp, count(*) FROM o WHERE o.id < 8 AND (SELECT count(*) FROM i WHERE i.ok = o.k) >= 2 "
     "GROUP BY o.grp HAVING sum(o.cust) < 50"),
    (O_KILL, "SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)",
     "SELECT o.id FROM o WHERE o.cust < 40 AND (SELECT count(*) FROM i WHERE i.ok = o.id) >= 2"),
]


@pytest.mark.parametrize("outer_policy, sql, expected", OUTER_POLICIES)
def test_narrowed_keys_beside_the_outer_tables_policies(each_database, outer_policy, sql, expected):
    dialect, con = each_database
    define_kill(con, dialect)
    rewritten = planner([COUNT_AT_LEAST_2, outer_policy]).transform_registered(sql, dialect=dialect)
    out = lambda text: Counter(con.cursor().execute(text).fetchall())  # noqa: E731
    assert out(rewritten) == out(expected), rewritten


# RELATION UDF policies beside the narrowing, on each database: (policy, query, the rows it answers, worked
# out by hand), where `approve` lets a result through when none of its rows fails. A failing row of i (3 and
# 5 hold one, qty 9 and 8) reaches the flag where its key meets an outer row that the outer conditions keep;
# a failing row of any other key changes no answer. The outer policy's flag covers the rows of the answer.
RELATION_BESIDE_NARROWING = [
    (I_RELATION, "SELECT o.id FROM o WHERE o.grp = 'a' AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", [(1,)]),
    (I_RELATION, "SELECT o.id FROM o WHERE o.id = 3 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.id)", []),
    (I_RELATION, "SELECT o.id FROM o WHERE o.grp = 'c' AND o.k IN (SELECT ok FROM i)", [(5,)]),
    (I_RELATION, "SELECT o.id FROM o WHERE o.grp = 'a' AND o.k IN (SELECT ok FROM i)", []),
    # NOT EXISTS over the rows the function withholds reads no row of any key.
    (I_RELATION, "SELECT o.grp, count(*) FROM o WHERE o.cust <= 10 AND NOT EXISTS (SELECT 1 FROM i "
     "WHERE i.ok = o.id AND i.qty > 1) GROUP BY o.grp", [("a", 1), ("b", 1), ("c", 1)]),
    (I_RELATION, "SELECT o.grp, count(*) FROM o WHERE o.cust = 20 AND NOT EXISTS (SELECT 1 FROM i "
     "WHERE i.ok = o.k AND i.qty < 9) GROUP BY o.grp", [("a", 1)]),
    (O_RELATION, "SELECT o.id FROM o WHERE o.cust < 30 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.k)",
     [(1,), (3,), (5,)]),
    (O_RELATION, "SELECT o.id FROM o WHERE o.cust > 20 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.cust)", []),
]


@pytest.mark.parametrize("policy_beside, sql, expected", RELATION_BESIDE_NARROWING)
def test_narrowed_keys_beside_relation_policies(each_database, policy_beside, sql, expected):
    dialect, con = each_database
    define_function(con, dialect, define_approve)
    rewritten = planner([COUNT_AT_LEAST_2, policy_beside]).transform_registered(sql, dialect=dialect)
    assert " IN (SELECT o." in rewritten, rewritten
    assert sorted(con.cursor().execute(rewritten).fetchall()) == expected, rewritten


def define_function(con, dialect, define):
    """`define` on the connection, unless the function is defined there already."""
    try:
        define(con, dialect)
    except Exception:  # the database refuses a second definition
        if dialect == "postgres":
            con.rollback()


# An EXISTS on a table with a RELATION UDF policy (and no aggregate REMOVE policy, so no join): the function
# decides per evaluation over the rows its subquery reads, in the subquery's own SELECT. The rows each returns,
# written by hand: a key's rows count where none of them fails (qty 8 or more fails, under the row policy and
# as the aggregate policy's row form). (query, the same over the passing keys, whether the check stays in
# the subquery's SELECT)
RELATION_EXISTS = [
    ("SELECT o.id FROM o WHERE EXISTS (SELECT * FROM i WHERE i.ok = o.id)",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.id) AND NOT EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.id AND i.qty >= 8)", True),
    ("SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT i.qty FROM i WHERE i.ok = o.k AND i.qty < 9)",
     "SELECT o.id FROM o WHERE o.cust < 40 AND EXISTS (SELECT 1 FROM i WHERE i.ok = o.k AND i.qty < 9) AND NOT "
     "EXISTS (SELECT 1 FROM i WHERE i.ok = o.k AND i.qty < 9 AND i.qty >= 8)", True),
    ("SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.k AND i.flag)",
     "SELECT o.id FROM o WHERE NOT (EXISTS (SELECT 1 FROM i WHERE i.ok = o.k AND i.flag) AND NOT EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.k AND i.flag AND i.qty >= 8))", True),
    ("SELECT o.id, EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) AS e FROM o",
     "SELECT o.id, EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) AND NOT EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.k AND i.qty >= 8) AS e FROM o", True),
    ("SELECT o.grp, count(*) FROM o WHERE o.id = 7 OR EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag) "
     "GROUP BY o.grp",
     "SELECT o.grp, count(*) FROM o WHERE o.id = 7 OR EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag) AND "
     "NOT EXISTS (SELECT 1 FROM i WHERE i.ok = o.id AND i.flag AND i.qty >= 8) GROUP BY o.grp", True),
    # A subquery that groups keeps the wrap over its groups.
    ("SELECT o.id FROM o WHERE EXISTS (SELECT i.ok FROM i WHERE i.ok = o.k GROUP BY i.ok)",
     "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.ok = o.k) AND NOT EXISTS "
     "(SELECT 1 FROM i WHERE i.ok = o.k AND i.qty >= 8)", False),
]


@pytest.mark.parametrize("constraint", ["i.qty < 8", "max(i.qty) < 8"])
@pytest.mark.parametrize("sql, expected, in_place", RELATION_EXISTS)
def test_exists_under_a_relation_policy_is_decided_per_evaluation(each_database, constraint, sql, expected,
                                                                   in_place):
    dialect, con = each_database
    define_function(con, dialect, define_approve)
    rewritten = planner([{"sources": ["i"], "constraint": constraint, "on_fail": "RELATION UDF approve"}]) \
        .transform_registered(sql, dialect=dialect)
    assert ("__lumaret_relation_input" not in rewritten) == in_place, rewritten
    out = lambda text: Counter(con.cursor().execute(text).fetchall())  # noqa: E731
    assert out(rewritten) == out(expected), rewritten
