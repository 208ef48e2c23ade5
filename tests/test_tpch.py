"""TPC-H end to end: the 22 queries rewritten under policies and run on DuckDB at scale factor 0.01.

With no policy, and with policies that every row and every group satisfy, the rewritten queries return the
published answers. With policies that remove rows or groups, a few rewritten queries are checked against
queries written by hand that say what the policy leaves.
"""

from __future__ import annotations

import datetime
import decimal
import json
import math
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import tpch_data  # noqa: E402

from quenmark import _lumaret  # noqa: E402

QUERIES = tpch_data.tpch_query_texts()

CORPUS_MISSING = None if QUERIES else f"TPC-H corpus not found at {tpch_data.TPCH_QUERIES}"
# One placeholder test where the corpus is missing, which the corpus check skips or fails.
QUERY_NAMES = sorted(QUERIES) or ["missing"]

# Policies that every row, and every group of rows, satisfies. An aggregate over no row is NULL, which counts
# as a violation: q17 aggregates an empty set of line items and parts, and q13 groups customers without
# orders, so the policies on those tables hold on an empty group too.
SATISFIED = [
    "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) <= 100000 ON FAIL REMOVE",
    "SOURCE orders CONSTRAINT coalesce(max(orders.o_totalprice), 0) < 1000000000 ON FAIL REMOVE",
    "SOURCE customer CONSTRAINT count(customer.c_custkey) >= 1 ON FAIL REMOVE",
]
# The same promise with other aggregate forms: count(*), an aggregate inside another function, averages.
SATISFIED_SETS = {
    "count, max and count(column)": SATISFIED,
    "count(*)": [
        "SOURCE lineitem CONSTRAINT count(*) <= 10000000 ON FAIL REMOVE",
        "SOURCE orders CONSTRAINT count(*) <= 10000000 ON FAIL REMOVE",
        "SOURCE customer CONSTRAINT count(*) <= 10000000 ON FAIL REMOVE",
        "SOURCE part CONSTRAINT count(*) >= 0 ON FAIL REMOVE",
    ],
    "coalesce": [
        "SOURCE lineitem CONSTRAINT coalesce(sum(lineitem.l_quantity), 0) >= 0 ON FAIL REMOVE",
        "SOURCE customer CONSTRAINT coalesce(sum(customer.c_acctbal), 0) > -1000000000 ON FAIL REMOVE",
        "SOURCE supplier CONSTRAINT coalesce(min(supplier.s_acctbal), 0) > -1000 ON FAIL REMOVE",
    ],
    # Each line item is priced from its part, which the policy reads itself.
    "dimension": [
        "SOURCE lineitem DIMENSION part p CONSTRAINT coalesce(max(lineitem.l_extendedprice - p.p_retailprice * "
        "lineitem.l_quantity), 0) <= 0.01 AND p.p_partkey = max(lineitem.l_partkey) ON FAIL REMOVE",
    ],
    "avg": [
        "SOURCE customer CONSTRAINT avg(customer.c_acctbal) > -1000 ON FAIL REMOVE",
        "SOURCE supplier CONSTRAINT avg(supplier.s_acctbal) BETWEEN -1000 AND 10000 ON FAIL REMOVE",
        "SOURCE nation CONSTRAINT avg(nation.n_nationkey) >= 0 AND count(*) >= 1 ON FAIL REMOVE",
    ],
}
# The same promise through the partial push: a median, which no value per part can make up, taken for
# every query, and the policies above when the host asks for partial push. (q15 groups lineitem in a CTE that
# a SELECT aggregates again: that SELECT checks the lines of its groups apart.)
PARTIAL_PUSH = {
    "median": (["SOURCE lineitem CONSTRAINT coalesce(median(lineitem.l_quantity), 1) > 0 ON FAIL REMOVE"], {},
               set()),
    "asked for": (SATISFIED, {"use_partial_push": True}, set()),
}
MIN_COUNT = "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) >= 1000 ON FAIL REMOVE"
QUANTITY_BOUND = "SOURCE lineitem CONSTRAINT max(lineitem.l_quantity) <= 30 ON FAIL REMOVE"


@pytest.fixture(scope="module")
def db(tpch_duckdb):
    return tpch_duckdb


@pytest.fixture(scope="module")
def catalog(db):
    return tpch_data.catalog_json(db)


def make_planner(catalog: str, policies: list[str]):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog)
    planner.register_policy_specs(json.dumps([tpch_data.policy_record(p) for p in policies]))
    return planner


def read_answer(name: str) -> list[list[str]]:
    # A row of one NULL is an empty line, so only the header is dropped.
    lines = (tpch_data.TPCH_ANSWERS / f"{name}.csv").read_text().splitlines()
    return [line.split("|") for line in lines[1:]]


def same_value(got, expected: str) -> bool:
    if got is None:
        return expected in ("", "NULL")
    if isinstance(got, bool):
        return str(got).lower() == expected.lower()
    if isinstance(got, (int, float, decimal.Decimal)):
        try:
            return math.isclose(float(got), float(expected), rel_tol=1e-9, abs_tol=1e-9)
        except ValueError:
            return False
    if isinstance(got, datetime.date):
        return got.isoformat() == expected
    return str(got) == expected


def answer_mismatch(rows: list[tuple], expected: list[list[str]]) -> str | None:
    if len(rows) != len(expected):
        return f"{len(rows)} rows instead of {len(expected)}"
    for i, (row, want) in enumerate(zip(rows, expected)):
        if len(row) != len(want) or not all(same_value(g, e) for g, e in zip(row, want)):
            return f"row {i}: {row!r} instead of {want!r}"
    return None


def run(db, sql: str) -> list[tuple]:
    return db.execute(sql).fetchall()


def test_original_queries_return_the_answers(db):
    failures = {name: answer_mismatch(run(db, sql), read_answer(name)) for name, sql in QUERIES.items()}
    assert {name: why for name, why in failures.items() if why} == {}


def test_without_policies_the_text_comes_back_unchanged(catalog):
    planner = make_planner(catalog, [])
    assert {name: planner.transform_registered(sql) for name, sql in QUERIES.items()} == QUERIES


@pytest.mark.parametrize("policies", sorted(SATISFIED_SETS))
@pytest.mark.parametrize("name", QUERY_NAMES)
def test_policies_that_everything_satisfies_keep_the_answers(db, catalog, name, policies):
    rewritten = make_planner(catalog, SATISFIED_SETS[policies]).transform_registered(QUERIES[name])
    assert answer_mismatch(run(db, rewritten), read_answer(name)) is None, rewritten


@pytest.mark.parametrize("push", sorted(PARTIAL_PUSH))
@pytest.mark.parametrize("name", QUERY_NAMES)
def test_the_partial_push_keeps_the_answers(db, catalog, name, push):
    policies, options, refused = PARTIAL_PUSH[push]
    planner = make_planner(catalog, policies)
    if name in refused:
        with pytest.raises(_lumaret.LumaretRewriteError, match="cannot be merged"):
            planner.transform_registered(QUERIES[name], **options)
        return
    rewritten = planner.transform_registered(QUERIES[name], **options)
    assert answer_mismatch(run(db, rewritten), read_answer(name)) is None, rewritten


def rows_match(db, catalog, policy: str, query: str, expected_sql: str) -> None:
    rewritten = make_planner(catalog, [policy]).transform_registered(query)
    got, expected = run(db, rewritten), run(db, expected_sql)
    assert got == expected, rewritten


Q03_WITHOUT_LIMIT = QUERIES.get("q03", "").replace("LIMIT 10", "")

# (policy, query, what the policy leaves: written independently of the rewriter)
REMOVING_CASES = {
    "min count per group, grouped": (
        MIN_COUNT, "q01",
        QUERIES.get("q01", "").replace("GROUP BY\n    l_returnflag,\n    l_linestatus",
                                       "GROUP BY\n    l_returnflag,\n    l_linestatus\nHAVING count(*) >= 1000")),
    "median per group, split": (
        "SOURCE lineitem CONSTRAINT median(lineitem.l_quantity) > 25.5 ON FAIL REMOVE", "q01",
        QUERIES.get("q01", "").replace("GROUP BY\n    l_returnflag,\n    l_linestatus",
                                       "GROUP BY\n    l_returnflag,\n    l_linestatus\n"
                                       "HAVING median(l_quantity) > 25.5")),
    "min count per group, one group": (
        MIN_COUNT, "q14", QUERIES.get("q14", "").rstrip().rstrip(";") + " HAVING count(*) >= 1000"),
    "min count, rows of a plain scan": (
        MIN_COUNT, "SELECT l_orderkey, l_linenumber FROM lineitem WHERE l_orderkey < 50 ORDER BY ALL",
        "SELECT l_orderkey, l_linenumber FROM lineitem WHERE false"),
    "quantity bound, grouped": (
        QUANTITY_BOUND, Q03_WITHOUT_LIMIT,
        Q03_WITHOUT_LIMIT.replace("    o_shippriority\nORDER BY",
                                  "    o_shippriority\nHAVING max(l_quantity) <= 30\nORDER BY")),
    "min count per group, through a derived table": (
        "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) >= 10 ON FAIL REMOVE", "q07",
        QUERIES.get("q07", "").replace("    l_year\nORDER BY", "    l_year\nHAVING count(*) >= 10\nORDER BY")),
    "min count per order, rows read through EXISTS": (
        "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) >= 3 ON FAIL REMOVE",
        "SELECT o_orderkey FROM orders WHERE o_orderdate < DATE '1993-01-01' AND EXISTS (SELECT * FROM lineitem "
        "WHERE l_orderkey = o_orderkey AND l_commitdate < l_receiptdate) ORDER BY o_orderkey",
        "SELECT o_orderkey FROM orders WHERE o_orderdate < DATE '1993-01-01' AND (SELECT count(*) FROM lineitem "
        "WHERE l_orderkey = o_orderkey AND l_commitdate < l_receiptdate) >= 3 ORDER BY o_orderkey"),
    "quantity bound, rows of a plain scan": (
        QUANTITY_BOUND,
        "SELECT l_orderkey, l_linenumber, l_quantity FROM lineitem WHERE l_orderkey < 200 ORDER BY ALL",
        "SELECT l_orderkey, l_linenumber, l_quantity FROM lineitem "
        "WHERE l_orderkey < 200 AND l_quantity <= 30 ORDER BY ALL"),
}


Q03_GROUPS_CHECKED = QUERIES.get("q03", "").replace("    o_shippriority\nORDER BY",
                                                   "    o_shippriority\nHAVING max(l_quantity) <= 45\nORDER BY")

# Limited queries: the policy removes the rows (or groups) before the limit picks.
# (policy, query, the query with the policy's check before its limit: written independently)
LIMITED_CASES = {
    "quantity bound, limited scan": (
        QUANTITY_BOUND,
        "SELECT l_orderkey, l_linenumber FROM lineitem ORDER BY l_orderkey, l_linenumber LIMIT 50",
        "SELECT l_orderkey, l_linenumber FROM lineitem WHERE l_quantity <= 30 ORDER BY l_orderkey, l_linenumber "
        "LIMIT 50"),
    "quantity bound, limited join with offset": (
        QUANTITY_BOUND,
        "SELECT o.o_orderkey, l.l_linenumber, l.l_quantity FROM orders AS o JOIN lineitem AS l "
        "ON o.o_orderkey = l.l_orderkey ORDER BY o.o_orderkey, l.l_linenumber LIMIT 40 OFFSET 5",
        "SELECT o.o_orderkey, l.l_linenumber, l.l_quantity FROM orders AS o JOIN lineitem AS l "
        "ON o.o_orderkey = l.l_orderkey WHERE l.l_quantity <= 30 ORDER BY o.o_orderkey, l.l_linenumber "
        "LIMIT 40 OFFSET 5"),
    "quantity bound, output named like the policy column": (
        QUANTITY_BOUND,
        "SELECT l_orderkey AS l_quantity FROM lineitem ORDER BY l_orderkey, l_linenumber LIMIT 60",
        "SELECT l_orderkey AS k FROM lineitem WHERE lineitem.l_quantity <= 30 ORDER BY l_orderkey, l_linenumber "
        "LIMIT 60"),
    "quantity bound, limited groups": (
        "SOURCE lineitem CONSTRAINT max(lineitem.l_quantity) <= 45 ON FAIL REMOVE", "q03", Q03_GROUPS_CHECKED),
}


@pytest.mark.parametrize("case", sorted(LIMITED_CASES))
def test_limited_queries_pick_among_the_allowed_rows(db, catalog, case):
    policy, query, expected_sql = LIMITED_CASES[case]
    query = QUERIES.get(query, query)
    rewritten = make_planner(catalog, [policy]).transform_registered(query)
    expected = run(db, expected_sql)
    # The check means something: the policy changes what the limit picks.
    assert expected and sorted(expected) != sorted(run(db, query))
    assert sorted(run(db, rewritten)) == sorted(expected), rewritten


@pytest.mark.parametrize("case", sorted(REMOVING_CASES))
def test_policies_that_remove_rows_leave_what_they_define(db, catalog, case):
    policy, query, expected_sql = REMOVING_CASES[case]
    query = QUERIES.get(query, query)
    # The check means something: the policy does remove rows here.
    assert run(db, expected_sql) != run(db, query)
    rows_match(db, catalog, policy, query, expected_sql)
