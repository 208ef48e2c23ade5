"""TPC-DS end to end: the 99 queries rewritten under policies that every row and every group satisfies, run on
DuckDB at scale factor 0.01, return what the original queries return on the same data.

Row-level policies (REMOVE and KILL) are enforced on every query, and so are aggregate policies (counts,
sums, count of a column, inside coalesce) on some tables and on every fact table at once: each group is
checked where its rows are aggregated, through DISTINCT, set operations and UNION ALL operands read through
`*`, windows over groups. Refused: window aggregates over the groups of a limited SELECT (q12, q20). On
PostgreSQL, the queries with UNION ALL operands that read no sales table and with windows over checked groups.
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

CORPUS_MISSING = None if QUERIES else f"TPC-DS corpus not found at {tpch_data.TPCDS_QUERIES}"
# One placeholder test where the corpus is missing, which the corpus check skips or fails.
QUERY_NAMES = sorted(QUERIES) or ["missing"]

POLICY_SETS = {
    "rows": [
        {"sources": ["store_sales"], "constraint": "coalesce(store_sales.ss_quantity, 0) >= 0", "on_fail": "REMOVE"},
        {"sources": ["customer"], "constraint": "customer.c_customer_sk > 0", "on_fail": "REMOVE"},
        {"sources": ["date_dim"], "constraint": "date_dim.d_date_sk > 0", "on_fail": "KILL"},
        {"sources": ["item"], "constraint": "item.i_item_sk > 0", "on_fail": "KILL"},
    ],
    "aggregates": [tpch_data.policy_record(text) for text in (
        "SOURCE store_sales CONSTRAINT coalesce(sum(store_sales.ss_quantity), 0) >= 0 ON FAIL REMOVE",
        "SOURCE customer CONSTRAINT count(customer.c_customer_sk) < 100000000 ON FAIL REMOVE",
        "SOURCE item CONSTRAINT coalesce(max(item.i_current_price), 0) < 1000000 ON FAIL REMOVE",
        "SOURCE web_sales CONSTRAINT coalesce(min(web_sales.ws_quantity), 0) >= 0 ON FAIL REMOVE",
    )],
}
# The same forms on every fact table at once.
FACTS = {"store_sales": "ss_quantity", "store_returns": "sr_return_quantity", "catalog_sales": "cs_quantity",
         "catalog_returns": "cr_return_quantity", "web_sales": "ws_quantity", "web_returns": "wr_return_quantity",
         "inventory": "inv_quantity_on_hand"}
for name, form in {"count on every fact table": "count(*) <= 100000000",
                   "sum on every fact table": "coalesce(sum({t}.{c}), 0) >= 0",
                   "count of a column on every fact table": "count({t}.{c}) < 100000000"}.items():
    POLICY_SETS[name] = [tpch_data.policy_record(f"SOURCE {t} CONSTRAINT {form.format(t=t, c=c)} ON FAIL REMOVE")
                         for t, c in FACTS.items()]

# Every query is rewritten under every set but q14 under aggregate policies: its IN reads the sales tables
# through an INTERSECT in a CTE, whose operands would check their rows one by one rather than per item. q12
# and q20 compute window aggregates over groups under a LIMIT, whose REMOVE policies are checked before it,
# as anywhere else.
REFUSED = {name: {} if name == "rows" else {"14": "one by one through a derived table or CTE"}
           for name in POLICY_SETS}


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
@pytest.mark.parametrize("query", QUERY_NAMES)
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


@pytest.mark.parametrize("query", QUERY_NAMES)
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


# Medians on the sales tables through the partial push, which checks each group of the aggregating SELECT
# (ROLLUP and GROUPING SETS included) apart. A median cannot be merged from the medians of groups: a SELECT
# that aggregates the groups of a derived table or CTE that groups a sales table itself checks the rows of its
# own groups apart; where the groups arrive otherwise (through a UNION ALL, a set operation, a window or
# another level), the query is refused.
MEDIANS = [tpch_data.policy_record(f"SOURCE {t} CONSTRAINT coalesce(median({t}.{c}), 1) > -1 ON FAIL REMOVE")
           for t, c in (("store_sales", "ss_quantity"), ("catalog_sales", "cs_quantity"), ("web_sales", "ws_quantity"))]
NOT_MERGED = re.compile("cannot be merged|merged, which cannot be checked|requires a REMOVE policy|"
                        "window aggregates is not supported here yet")


@pytest.fixture(scope="module")
def median_planner(tpcds_duckdb):
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps(MEDIANS))
    planner.sync_catalog(tpch_data.catalog_json(tpcds_duckdb))
    return planner


@pytest.mark.parametrize("query", QUERY_NAMES)
def test_medians_through_the_partial_push_keep_every_answer_they_rewrite(tpcds, median_planner, query):
    con, _ = tpcds
    try:
        rewritten = median_planner.transform_registered(QUERIES[query], use_partial_push=True)
    except _lumaret.LumaretRewriteError as error:
        assert NOT_MERGED.search(str(error)), error
        return
    assert rows(con, rewritten) == rows(con, QUERIES[query]), rewritten


def test_medians_split_the_grouping_sets_of_the_rollup_queries(median_planner):
    for query in ("18", "70", "86"):
        assert "grouping(" in median_planner.transform_registered(QUERIES[query], use_partial_push=True).lower(), query


# Queries that read the sales tables only through EXISTS or IN subqueries, under a LIMIT: through the
# partial push (median policies take it) each subquery is checked per key before the limit picks, as
# without the limit; policies that every key satisfies keep the answers.
MEDIANS = [{"sources": [t], "constraint": f"coalesce(median({t}.{c}), 0) >= 0", "on_fail": "REMOVE"}
           for t, c in (("store_sales", "ss_quantity"), ("web_sales", "ws_quantity"),
                        ("catalog_sales", "cs_quantity"))]


@pytest.mark.parametrize("query", [q for q in ("10", "35", "69") if q in QUERIES])
def test_limited_queries_reading_sales_through_subqueries_under_the_partial_push(tpcds, query):
    con, _ = tpcds
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps(MEDIANS))
    planner.sync_catalog(tpch_data.catalog_json(con))
    rewritten = planner.transform_registered(QUERIES[query], use_partial_push=True)
    assert rows(con, rewritten) == rows(con, QUERIES[query]), rewritten


# PostgreSQL: the queries whose UNION ALL operands read no sales table (typed placeholders of the carried
# values) and those with windows over checked groups (a derived table in place of QUALIFY), under aggregate
# policies that every group satisfies (the answers are the original's) and under a policy that removes
# groups (the answers are DuckDB's, which checks the windows by QUALIFY).
POSTGRES_QUERIES = [q for q in ("05", "33", "56", "60", "71", "75", "76", "77", "80", "12", "20", "47", "51", "53",
                                "57", "63", "89", "98") if q in QUERIES] or ["missing"]
REMOVING_GROUPS = [{"sources": [t], "constraint": f"coalesce(sum({t}.{c}), 0) < 100", "on_fail": "REMOVE"}
                   for t, c in (("store_sales", "ss_quantity"), ("web_sales", "ws_quantity"),
                                ("catalog_sales", "cs_quantity"))]


@pytest.fixture(scope="module")
def tpcds_postgres(tpcds_duckdb, postgres_server):
    pg = postgres_server.fresh_database("tpcds")
    tables = [row[0] for row in tpcds_duckdb.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'main'").fetchall()]
    for table in tables:
        columns = tpcds_duckdb.execute("SELECT column_name, data_type FROM information_schema.columns "
                                       f"WHERE table_schema = 'main' AND table_name = '{table}' "
                                       "ORDER BY ordinal_position").fetchall()
        pg.execute(f"CREATE TABLE {table} ({', '.join(f'{c} {t}' for c, t in columns)})")
        with pg.cursor().copy(f"COPY {table} FROM STDIN") as copy:
            for row in tpcds_duckdb.execute(f"SELECT * FROM main.{table}").fetchall():
                copy.write_row(row)
        pg.execute(f"ANALYZE {table}")
    catalog = json.loads(tpch_data.catalog_json(tpcds_duckdb))

    def planner(policies, dialect):
        p = _lumaret.PyPlanner()
        p.register_policy_specs(json.dumps(policies))
        p.sync_catalog(json.dumps({**catalog, "dialect": dialect}))
        return p

    yield pg, planner
    pg.close()


def pg_rows(pg, sql):
    return Counter(tuple(float(f"{float(v):.9g}") if hasattr(v, "as_tuple") or isinstance(v, float) else v
                         for v in row) for row in pg.execute(sql).fetchall())


@pytest.mark.parametrize("policies", ["aggregates", "sum on every fact table"])
@pytest.mark.parametrize("query", POSTGRES_QUERIES)
def test_postgres_serves_carried_placeholders_and_windows_over_groups(tpcds_postgres, policies, query):
    pg, planner = tpcds_postgres
    original = planner([], "postgres").transform_registered(QUERIES[query], dialect="postgres")
    rewritten = planner(POLICY_SETS[policies], "postgres").transform_registered(QUERIES[query], dialect="postgres")
    assert pg_rows(pg, rewritten) == pg_rows(pg, original), rewritten


@pytest.mark.parametrize("query", [q for q in POSTGRES_QUERIES if q in ("12", "20", "47", "53", "63", "89", "98")])
def test_postgres_windows_over_removed_groups_answer_as_qualify(tpcds, tpcds_postgres, query):
    con, _ = tpcds
    pg, planner = tpcds_postgres
    rewritten = planner(REMOVING_GROUPS, "postgres").transform_registered(QUERIES[query], dialect="postgres")
    qualified = planner(REMOVING_GROUPS, "duckdb").transform_registered(QUERIES[query])
    assert "QUALIFY" in qualified
    want = pg_rows(con, qualified)
    assert want != pg_rows(con, QUERIES[query]) or not want, qualified
    assert pg_rows(pg, rewritten) == want, rewritten
