"""TPC-DS end to end: the 99 queries rewritten under policies that every row and every group satisfies, run on
DuckDB at scale factor 0.01, return what the original queries return on the same data.

Row-level policies (REMOVE and KILL) are enforced on every query. Aggregate policies are refused exactly where
the rows of a policy table reach the aggregating SELECT through a set operation, a DISTINCT or windowed SELECT,
or where the SELECT computes window aggregates.
"""

from __future__ import annotations

import json
import pathlib
import re
import sys
from collections import Counter

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import tpch_data  # noqa: E402

from quenmark import _lumaret  # noqa: E402

QUERIES = tpch_data.tpcds_query_texts()

pytestmark = pytest.mark.skipif(not QUERIES, reason=f"TPC-DS corpus not found at {tpch_data.TPCDS_QUERIES}")

POLICY_SETS = {
    "rows": [
        {"sources": ["store_sales"], "constraint": "coalesce(store_sales.ss_quantity, 0) >= 0", "on_fail": "REMOVE"},
        {"sources": ["customer"], "constraint": "customer.c_customer_sk > 0", "on_fail": "REMOVE"},
        {"sources": ["date_dim"], "constraint": "date_dim.d_date_sk > 0", "on_fail": "KILL"},
        {"sources": ["item"], "constraint": "item.i_item_sk > 0", "on_fail": "KILL"},
    ],
    "aggregates": [tpch_data.policy_record(text) for text in (
        "SOURCE store_sales CONSTRAINT coalesce(sum(store_sales.ss_quantity), 0) >= 0 ON FAIL REMOVE",
        "SOURCE customer CONSTRAINT count(customer.c_customer_sk) >= 1 ON FAIL REMOVE",
        "SOURCE item CONSTRAINT coalesce(max(item.i_current_price), 0) < 1000000 ON FAIL REMOVE",
        "SOURCE web_sales CONSTRAINT coalesce(min(web_sales.ws_quantity), 0) >= 0 ON FAIL REMOVE",
    )],
}

THROUGH_SET_OPERATION = "they reach that SELECT through a"
REFUSED = {
    "rows": {},
    "aggregates": {
        "08": THROUGH_SET_OPERATION, "33": THROUGH_SET_OPERATION, "38": THROUGH_SET_OPERATION,
        "51": THROUGH_SET_OPERATION, "54": THROUGH_SET_OPERATION, "56": THROUGH_SET_OPERATION,
        "60": THROUGH_SET_OPERATION, "75": THROUGH_SET_OPERATION, "87": THROUGH_SET_OPERATION,
    },
}


def _kill():
    raise RuntimeError("a policy was violated")


@pytest.fixture(scope="module")
def tpcds(tpcds_duckdb):
    con = tpcds_duckdb.cursor()
    con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
    planners = {}
    catalog = tpch_data.catalog_json(con)
    for name, policies in POLICY_SETS.items():
        planner = _lumaret.PyPlanner()
        # Registered before the catalog: the row-level constraints read columns the catalog does not mark unique.
        planner.register_policy_specs(json.dumps(policies))
        planner.sync_catalog(catalog)
        planners[name] = planner
    yield con, planners
    con.close()


def rows(con, sql):
    # Doubles summed in another order may differ in their last bits.
    return Counter(tuple(float(f"{v:.9g}") if isinstance(v, float) else v for v in row)
                   for row in con.execute(sql).fetchall())


@pytest.mark.parametrize("policies", sorted(POLICY_SETS))
@pytest.mark.parametrize("query", sorted(QUERIES))
def test_satisfied_policies_keep_every_answer(tpcds, policies, query):
    con, planners = tpcds
    refused = REFUSED[policies].get(query)
    if refused:
        with pytest.raises(_lumaret.LumaretRewriteError, match=refused):
            planners[policies].transform_registered(QUERIES[query])
        return
    rewritten = planners[policies].transform_registered(QUERIES[query])
    assert rows(con, rewritten) == rows(con, QUERIES[query]), rewritten


# Policies that remove rows: the rewritten query must return what the original returns on tables that hold
# only the allowed rows.
REMOVING = {
    "store_sales": "store_sales.ss_quantity < 50",
    "customer": "customer.c_birth_year > 1950",
    "item": "item.i_current_price < 50",
    "web_sales": "web_sales.ws_sales_price > 20",
}


@pytest.fixture(scope="module")
def allowed_rows(tpcds_duckdb):
    """A planner with the removing policies, and a connection whose unqualified names read only allowed rows."""
    con = tpcds_duckdb.cursor()
    con.execute("CREATE SCHEMA IF NOT EXISTS allowed")
    for table, condition in REMOVING.items():
        con.execute(f"CREATE OR REPLACE TABLE allowed.{table} AS SELECT * FROM main.{table} WHERE {condition}")
    con.execute("SET search_path = 'allowed,main'")
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [table], "constraint": condition, "on_fail": "REMOVE"}
                                              for table, condition in REMOVING.items()]))
    planner.sync_catalog(tpch_data.catalog_json(tpcds_duckdb))
    yield planner, con
    con.close()


TRAILING_LIMIT = re.compile(r"\s+LIMIT\s+\d+\s*$", re.IGNORECASE)


@pytest.mark.parametrize("query", sorted(QUERIES))
def test_removed_rows_are_never_read(tpcds, allowed_rows, query):
    con, _ = tpcds
    planner, oracle = allowed_rows
    rewritten = planner.transform_registered(QUERIES[query])
    got = rows(con, rewritten)
    if TRAILING_LIMIT.search(QUERIES[query]):
        # The limit picks its rows first and the policies then drop the forbidden ones among them: what comes
        # back is some of what the query returns from the allowed rows alone.
        assert not got - rows(oracle, TRAILING_LIMIT.sub("", QUERIES[query])), rewritten
    else:
        assert got == rows(oracle, QUERIES[query]), rewritten
