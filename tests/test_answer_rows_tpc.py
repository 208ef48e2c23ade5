"""KILL checks meet only the rows of the answer on the TPC workloads (scale factor 0.01): a policy forbidding
rows that the statement's own joins and filters drop leaves its answer as it is, on DuckDB (TPC-DS), SQLite
and PostgreSQL (TPC-H, and a star-schema query written over its tables); the same statement reading the
forbidden rows is killed.
"""

from __future__ import annotations

import json

import duckdb
import pytest

import tpch_data
from quenmark import _lumaret
from test_dialect_tpch import QUERIES as TPCH_QUERIES, sqlite_spelling

TPCDS_QUERIES = tpch_data.tpcds_query_texts()
CORPUS_MISSING = (None if TPCH_QUERIES and TPCDS_QUERIES else
                  f"TPC corpus not found at {tpch_data.TPCH_QUERIES} / {tpch_data.TPCDS_QUERIES}")

YEAR_2000 = {"sources": ["date_dim"], "constraint": "date_dim.d_year <> 2000", "on_fail": "KILL"}
# (query, whether its answer holds a date of 2000): q03, q37 and q82 join no such date.
TPCDS_CASES = {
    "q03": (TPCDS_QUERIES.get("03", ""), False),
    "q37": (TPCDS_QUERIES.get("37", ""), False),
    "q82": (TPCDS_QUERIES.get("82", ""), False),
    "sales of 2001": ("SELECT d_year, count(*) FROM date_dim JOIN store_sales ON d_date_sk = ss_sold_date_sk "
                      "WHERE d_year = 2001 GROUP BY d_year", False),
    "sales of 2000": ("SELECT d_year, count(*) FROM date_dim JOIN store_sales ON d_date_sk = ss_sold_date_sk "
                      "WHERE d_year = 2000 GROUP BY d_year", True),
}

STAR = ("SELECT p_brand, sum(l_extendedprice) AS revenue FROM lineitem JOIN part ON l_partkey = p_partkey "
        "JOIN supplier ON l_suppkey = s_suppkey JOIN nation ON s_nationkey = n_nationkey "
        "JOIN region ON n_regionkey = r_regionkey WHERE p_brand BETWEEN 'Brand#22' AND 'Brand#23' "
        "AND r_name = '{region}' GROUP BY p_brand ORDER BY p_brand")
# (policy, query, whether its answer holds a forbidden row): Algeria is nation 0, in Africa.
TPCH_CASES = {
    "q21": ("supplier.s_nationkey <> 0", TPCH_QUERIES.get("q21", ""), False),
    "q21 of Algeria": ("supplier.s_nationkey <> 0", TPCH_QUERIES.get("q21", "").replace("SAUDI ARABIA", "ALGERIA"),
                       True),
    "star of Asia": ("nation.n_name <> 'ALGERIA'", STAR.format(region="ASIA"), False),
    "star of Africa": ("nation.n_name <> 'ALGERIA'", STAR.format(region="AFRICA"), True),
    # Supplier 1's row is rejected by the comparison with the top revenue, a subquery over the revenue CTE
    # that reads no supplier; supplier 21 has the top revenue (scale factor 0.01).
    "q15": ("supplier.s_suppkey <> 1", TPCH_QUERIES.get("q15", ""), False),
    "q15 of its supplier": ("supplier.s_suppkey <> 21", TPCH_QUERIES.get("q15", ""), True),
    # Customer 43 (listed country code, balance above the average) has orders: without them, it is counted.
    # Customer 1's country code is not listed, and customer 37's balance is below the average: the NOT EXISTS
    # over their orders decides nothing.
    "q22 of a counted customer": ("orders.o_custkey <> 43", TPCH_QUERIES.get("q22", ""), True),
    "q22 of an unlisted customer": ("orders.o_custkey <> 1", TPCH_QUERIES.get("q22", ""), False),
    "q22 of a customer below the average": ("orders.o_custkey <> 37", TPCH_QUERIES.get("q22", ""), False),
}


def _kill():
    raise RuntimeError("policy violated")


def killed(run, sql):
    try:
        run(sql)
    except Exception as error:  # each database reports the kill function's error its own way
        assert "violated" in str(error) or "user-defined function raised exception" in str(error), error
        return True
    return False


def planner(records, catalog):
    p = _lumaret.PyPlanner()
    p.register_policy_specs(json.dumps(records))
    p.sync_catalog(catalog)
    return p


@pytest.fixture(scope="module")
def tpcds(tpcds_duckdb):
    """The session's TPC-DS database with a kill function: the database keeps one for every cursor, so one
    that another module made is used as it is, and the one made here is removed afterwards."""
    con = tpcds_duckdb.cursor()
    try:
        con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
        made = True
    except duckdb.CatalogException:
        made = False
    yield con, planner([YEAR_2000], tpch_data.catalog_json(con))
    if made:
        con.remove_function("lumaret_kill")
    con.close()


@pytest.mark.parametrize("name", sorted(TPCDS_CASES))
def test_tpcds_kill_reads_only_the_joined_dates(tpcds, name):
    con, year_2000 = tpcds
    sql, forbidden = TPCDS_CASES[name]
    rewritten = year_2000.transform_registered(sql)
    if forbidden:
        assert killed(lambda s: con.execute(s).fetchall(), rewritten), rewritten
    else:
        assert sorted(map(str, con.execute(rewritten).fetchall())) == sorted(map(str, con.execute(sql).fetchall()))


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def tpch(request, tpch_duckdb):
    con = request.getfixturevalue(f"tpch_{request.param}")
    catalog = json.loads(tpch_data.catalog_json(tpch_duckdb))
    catalog["dialect"] = request.param
    if request.param == "duckdb":
        # The database keeps one kill function for every cursor: one that another module made is used.
        con = con.cursor()
        try:
            con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
            request.addfinalizer(lambda: con.remove_function("lumaret_kill"))
        except duckdb.CatalogException:
            pass

        def run(sql):
            return con.execute(sql).fetchall()
    elif request.param == "sqlite":
        con.create_function("lumaret_kill", 0, _kill)

        def run(sql):
            return con.execute(sql).fetchall()
    else:
        con.execute("CREATE OR REPLACE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION "
                    "'policy violated'; END $$ LANGUAGE plpgsql VOLATILE")
        con.commit()

        def run(sql):
            try:
                return con.execute(sql).fetchall()
            finally:
                con.rollback()
    return request.param, run, json.dumps(catalog)


@pytest.mark.parametrize("name", sorted(TPCH_CASES))
def test_tpch_kill_reads_only_the_joined_rows(tpch, name):
    dialect, run, catalog = tpch
    constraint, sql, forbidden = TPCH_CASES[name]
    if dialect == "sqlite":
        sql = sqlite_spelling(sql)
    sql = sql.strip().rstrip(";")
    table = constraint.split(".")[0]
    rewritten = planner([{"sources": [table], "constraint": constraint, "on_fail": "KILL"}],
                        catalog).transform_registered(sql, dialect=dialect)
    if forbidden:
        assert killed(run, rewritten), rewritten
    else:
        assert sorted(map(str, run(rewritten))) == sorted(map(str, run(sql))), rewritten
