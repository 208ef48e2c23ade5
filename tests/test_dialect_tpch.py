"""TPC-H end to end on SQLite and PostgreSQL: the 22 queries rewritten for each database's dialect and run there.

The same policy sets as on DuckDB (test_tpch.py): aggregate policies that every group satisfies keep each answer
(compared with the unrewritten query on the same database); row-level REMOVE policies leave what the original
query returns on tables without the forbidden rows; aggregate REMOVE policies that remove groups leave the groups
that a hand-written HAVING keeps. On PostgreSQL the rows of the row-level set also equal those of the same
policies enforced by row-level security for a role that does not own the tables.
"""

from __future__ import annotations

import contextlib
import decimal
import json
import math
import re

import pytest

import real_databases
import tpch_data
from quenmark import _lumaret
from test_tpch import QUERIES, SATISFIED, answer_mismatch, read_answer

CORPUS_MISSING = None if QUERIES else f"TPC-H corpus not found at {tpch_data.TPCH_QUERIES}"
# One placeholder test where the corpus is missing, which the corpus check skips or fails.
QUERY_NAMES = sorted(QUERIES) or ["missing"]

DIALECTS = ["sqlite", "postgres"]

# The TPC-H queries in SQLite's spelling of the few constructs it writes differently.
_SQLITE_SPELLINGS = [
    # A date is ISO text in SQLite.
    (re.compile(r"CAST\('(\d{4}-\d{2}-\d{2})' AS date\)", re.IGNORECASE), r"'\1'"),
    (re.compile(r"\bdate '(\d{4}-\d{2}-\d{2})'", re.IGNORECASE), r"'\1'"),
    # SQLite names the columns of a derived table only through its items (q13).
    (re.compile(r"count\(o_orderkey\)(\s+FROM\s+customer)", re.IGNORECASE), r"count(o_orderkey) AS c_count\1"),
    (re.compile(r"AS c_orders \(c_custkey,\s+c_count\)", re.IGNORECASE), "AS c_orders"),
    (re.compile(r"extract\(year FROM (\w+)\)", re.IGNORECASE), r"CAST(strftime('%Y', \1) AS INTEGER)"),
    (re.compile(r"substring\((\w+) FROM (\d+) FOR (\d+)\)", re.IGNORECASE), r"substr(\1, \2, \3)"),
]


def sqlite_spelling(query: str) -> str:
    """The TPC-H query in SQLite's forms: dates as text, strftime for EXTRACT, substr for SUBSTRING."""
    for pattern, replacement in _SQLITE_SPELLINGS:
        query = pattern.sub(replacement, query)
    return query

ROW_LEVEL = [policy.text for policy in real_databases.ROW_LEVEL_POLICIES]
FORBIDDEN = [policy.forbidden for policy in real_databases.ROW_LEVEL_POLICIES]

# A line item is allowed where its one part is priced below 1500 (part keys are unique in TPC-H).
DIMENSION = ("SOURCE lineitem DIMENSION part p CONSTRAINT p.p_retailprice < 1500 AND p.p_partkey = lineitem.l_partkey "
             "ON FAIL REMOVE")
DIMENSION_FORBIDDEN = ["DELETE FROM lineitem WHERE l_partkey IN (SELECT p_partkey FROM part WHERE p_retailprice >= 1500)"]

LINE_COUNT = "SELECT l_suppkey, count(*) AS n FROM lineitem GROUP BY l_suppkey"
# (policy, query, the groups it leaves: written independently). The average of the integer l_linenumber is a
# fraction: a sum divided by a count in integers would keep and drop other groups.
GROUP_CASES = {
    "min count per group": (
        "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) >= 1000 ON FAIL REMOVE", "q01",
        QUERIES.get("q01", "").replace("GROUP BY\n    l_returnflag,\n    l_linestatus",
                                       "GROUP BY\n    l_returnflag,\n    l_linestatus\nHAVING count(*) >= 1000")),
    "average of integers per group": (
        "SOURCE lineitem CONSTRAINT avg(lineitem.l_linenumber) > 3.02 ON FAIL REMOVE", LINE_COUNT,
        LINE_COUNT + " HAVING avg(l_linenumber) > 3.02"),
    "average of integers, integer division in the policy": (
        "SOURCE lineitem CONSTRAINT sum(lineitem.l_linenumber) // count(*) >= 3 ON FAIL REMOVE", LINE_COUNT,
        LINE_COUNT + " HAVING sum(l_linenumber) >= 3 * count(*)"),
}


class Database:
    """One real database: how to run SQL there and how the TPC-H queries are spelled for it."""

    def __init__(self, dialect: str, con, catalog: str):
        self.dialect = dialect
        self.con = con
        self.catalog = catalog

    def spelled(self, query: str) -> str:
        return sqlite_spelling(query) if self.dialect == "sqlite" else query

    def run(self, sql: str) -> list[tuple]:
        return [tuple(row) for row in self.con.execute(sql).fetchall()]

    @contextlib.contextmanager
    def without(self, deletions: list[str]):
        """The database with `deletions` run, undone afterwards."""
        if self.dialect == "duckdb":
            self.con.execute("BEGIN TRANSACTION")
            try:
                for statement in deletions:
                    self.con.execute(statement)
                yield self
            finally:
                self.con.execute("ROLLBACK")
        elif self.dialect == "sqlite":
            for statement in deletions:
                self.con.execute(statement)
            try:
                yield self
            finally:
                self.con.rollback()
        else:
            with self.con.transaction(force_rollback=True):
                for statement in deletions:
                    self.con.execute(statement)
                yield self

    def planner(self, policies: list[str]):
        planner = _lumaret.PyPlanner()
        # Registered before the catalog: checked against it, a policy must aggregate its source columns, and
        # the row-level policies do not.
        planner.register_policy_specs(json.dumps([tpch_data.policy_record(p) for p in policies]))
        planner.sync_catalog(self.catalog)
        return planner


def connected(request, tpch_duckdb) -> Database:
    con = request.getfixturevalue(f"tpch_{request.param}")
    catalog = json.loads(tpch_data.catalog_json(tpch_duckdb))
    catalog["dialect"] = request.param
    return Database(request.param, con, json.dumps(catalog))


@pytest.fixture(scope="module", params=DIALECTS)
def database(request, tpch_duckdb):
    return connected(request, tpch_duckdb)


@pytest.fixture(scope="module", params=["duckdb", *DIALECTS])
def any_database(request, tpch_duckdb):
    return connected(request, tpch_duckdb)


def normalized(rows: list[tuple]) -> list[tuple]:
    def value(v):
        if isinstance(v, (float, decimal.Decimal)):
            return float(v)
        return str(v) if v is not None and not isinstance(v, (int, str)) else v

    return sorted((tuple(value(v) for v in row) for row in rows), key=repr)


def same_rows(got: list[tuple], expected: list[tuple]) -> bool:
    got, expected = normalized(got), normalized(expected)
    if len(got) != len(expected):
        return False
    for a, b in zip(got, expected):
        for x, y in zip(a, b):
            if isinstance(x, float) or isinstance(y, float):
                if x is None or y is None or not math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-6):
                    return False
            elif x != y:
                return False
    return True


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_the_spelled_queries_return_the_answers(database, name):
    """The loaded tables and the spellings are right: the original queries give the published answers."""
    rows = database.run(database.spelled(QUERIES[name]))
    # SQLite keeps decimals as REAL and dates as text: the answers are compared with numeric tolerance.
    assert answer_mismatch(rows, read_answer(name)) is None


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_policies_that_everything_satisfies_keep_the_answers(database, name):
    query = database.spelled(QUERIES[name])
    rewritten = database.planner(SATISFIED).transform_registered(query)
    assert same_rows(database.run(rewritten), database.run(query)), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_row_level_policies_leave_the_rows_of_the_allowed_tables(database, name):
    query = database.spelled(QUERIES[name])
    rewritten = database.planner(ROW_LEVEL).transform_registered(query)
    got = database.run(rewritten)
    with database.without(FORBIDDEN) as allowed:
        expected = allowed.run(query)
    assert same_rows(got, expected), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_dimension_policies_leave_the_rows_their_dimension_allows(any_database, name):
    query = any_database.spelled(QUERIES[name])
    rewritten = any_database.planner([DIMENSION]).transform_registered(query)
    got = any_database.run(rewritten)
    with any_database.without(DIMENSION_FORBIDDEN) as allowed:
        expected = allowed.run(query)
    assert same_rows(got, expected), rewritten


@pytest.mark.parametrize("case", sorted(GROUP_CASES))
def test_aggregate_policies_remove_the_groups_that_fail(database, case):
    policy, query, expected_sql = GROUP_CASES[case]
    query = database.spelled(QUERIES.get(query, query))
    expected = database.run(database.spelled(expected_sql))
    # The check means something: the policy removes some groups, not all.
    assert 0 < len(expected) < len(database.run(query))
    rewritten = database.planner([policy]).transform_registered(query)
    assert same_rows(database.run(rewritten), expected), rewritten


def test_row_level_security_returns_the_rows_of_the_rewritten_queries(tpch_postgres, postgres_server, tpch_duckdb):
    """The same rules as PostgreSQL row-level security for a role that does not own the tables."""
    real_databases.enable_row_level_security(tpch_postgres, "reader")
    reader = postgres_server.connect(user="reader", dbname="tpch")
    catalog = json.loads(tpch_data.catalog_json(tpch_duckdb))
    catalog["dialect"] = "postgres"
    planner = Database("postgres", tpch_postgres, json.dumps(catalog)).planner(ROW_LEVEL)
    try:
        mismatches = {}
        for name, query in QUERIES.items():
            rewritten = planner.transform_registered(query)
            secured = [tuple(r) for r in reader.execute(query).fetchall()]
            if not same_rows(tpch_postgres.execute(rewritten).fetchall(), secured):
                mismatches[name] = rewritten
        assert mismatches == {}
    finally:
        reader.close()


# Medians, quantiles and modes, which no value per part can make up (the partial push checks them apart): on
# PostgreSQL the ordered-set aggregates (percentile_cont / percentile_disc / mode() WITHIN GROUP); SQLite has no
# such aggregate, and the rewrite names the one it cannot write.
ORDERED_SET = [
    "SOURCE lineitem CONSTRAINT coalesce(median(lineitem.l_quantity), 1) > 0 ON FAIL REMOVE",
    "SOURCE orders CONSTRAINT coalesce(quantile_cont(orders.o_totalprice, 0.9), 1) > 0 ON FAIL REMOVE",
    "SOURCE customer CONSTRAINT coalesce(quantile_disc(customer.c_acctbal, 0.1), 0) > -100000 ON FAIL REMOVE",
    "SOURCE part CONSTRAINT coalesce(mode(part.p_size), 1) > 0 ON FAIL REMOVE",
]


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_ordered_set_policies_that_everything_satisfies_keep_the_answers(database, name):
    query = database.spelled(QUERIES[name])
    planner = database.planner(ORDERED_SET)
    if database.dialect == "sqlite" and re.search(r"\b(lineitem|orders|customer|part)\b", query):
        with pytest.raises(_lumaret.LumaretRewriteError, match="the aggregate (median|quantile_cont|quantile_disc|mode)[ ,]"):
            planner.transform_registered(query)
        return
    rewritten = planner.transform_registered(query)
    assert same_rows(database.run(rewritten), database.run(query)), rewritten


SUPPLIER_LINES = "SELECT l_suppkey, count(*) AS n, sum(l_quantity) AS q FROM lineitem GROUP BY l_suppkey"
FLAG_ROLLUP = ("SELECT l_returnflag, l_linestatus, count(*) AS n FROM lineitem "
               "GROUP BY ROLLUP (l_returnflag, l_linestatus)")
# (policy, query, PostgreSQL's own HAVING of the groups it leaves)
ORDERED_SET_GROUPS = {
    "median": ("SOURCE lineitem CONSTRAINT median(lineitem.l_quantity) > 25.5 ON FAIL REMOVE", SUPPLIER_LINES,
               "HAVING percentile_cont(0.5) WITHIN GROUP (ORDER BY l_quantity) > 25.5"),
    "upper quantile": ("SOURCE lineitem CONSTRAINT quantile_cont(lineitem.l_quantity, 0.75) >= 38 ON FAIL REMOVE",
                       SUPPLIER_LINES, "HAVING percentile_cont(0.75) WITHIN GROUP (ORDER BY l_quantity) >= 38"),
    "lower quantile, discrete": (
        "SOURCE lineitem CONSTRAINT quantile_disc(lineitem.l_extendedprice, 0.25) < 17500 ON FAIL REMOVE",
        SUPPLIER_LINES, "HAVING percentile_disc(0.25) WITHIN GROUP (ORDER BY l_extendedprice) < 17500"),
    "mode": ("SOURCE lineitem CONSTRAINT mode(lineitem.l_linenumber) = 1 ON FAIL REMOVE", SUPPLIER_LINES,
             "HAVING mode() WITHIN GROUP (ORDER BY l_linenumber) = 1"),
    "median per grouping set": (
        "SOURCE lineitem CONSTRAINT median(lineitem.l_extendedprice) > 34250 ON FAIL REMOVE", FLAG_ROLLUP,
        "HAVING percentile_cont(0.5) WITHIN GROUP (ORDER BY l_extendedprice) > 34250"),
}


@pytest.mark.parametrize("case", sorted(ORDERED_SET_GROUPS))
def test_ordered_set_policies_remove_the_groups_that_fail(tpch_postgres, tpch_duckdb, case):
    policy, query, having = ORDERED_SET_GROUPS[case]
    catalog = json.loads(tpch_data.catalog_json(tpch_duckdb))
    catalog["dialect"] = "postgres"
    database = Database("postgres", tpch_postgres, json.dumps(catalog))
    expected = database.run(f"{query} {having}")
    assert 0 < len(expected) < len(database.run(query))
    rewritten = database.planner([policy]).transform_registered(query)
    assert same_rows(database.run(rewritten), expected), rewritten


# Shapes whose groups the rewrite reaches through a set operation, a DISTINCT or a window over groups, in each
# database's SQL, under the policies that every group satisfies.
CARRIED_SHAPES = {
    "intersect": "SELECT count(*) FROM (SELECT l_suppkey FROM lineitem WHERE l_quantity > 45 INTERSECT "
                 "SELECT l_suppkey FROM lineitem WHERE l_discount > 0.09) AS d",
    "except": "SELECT count(*), max(k) FROM (SELECT l_suppkey AS k FROM lineitem WHERE l_quantity > 45 EXCEPT "
              "SELECT l_suppkey FROM lineitem WHERE l_discount > 0.09) AS d",
    "union": "SELECT k, count(*) FROM (SELECT o_orderpriority AS k FROM orders WHERE o_totalprice > 400000 UNION "
             "SELECT o_orderstatus FROM orders) AS d GROUP BY k",
    "distinct": "SELECT n, count(*) FROM (SELECT DISTINCT l_suppkey, l_linenumber AS n FROM lineitem) AS d GROUP BY n",
    "union all read through *": "WITH a AS (SELECT l_suppkey AS k, count(*) AS n FROM lineitem GROUP BY l_suppkey), "
                                "b AS (SELECT o_custkey AS k, count(*) AS n FROM orders GROUP BY o_custkey) "
                                "SELECT sum(n) FROM (SELECT * FROM a UNION ALL SELECT * FROM b) AS u",
}


@pytest.mark.parametrize("shape", sorted(CARRIED_SHAPES))
def test_carried_shapes_keep_their_answers(database, shape):
    query = CARRIED_SHAPES[shape]
    rewritten = database.planner(SATISFIED).transform_registered(query)
    assert same_rows(database.run(rewritten), database.run(query)), rewritten


# A SELECT that aggregates the groups of another (q13's counts of orders per customer, q15's maximum over the
# revenue per supplier) checks a median over all the rows of its own groups: the inner groups are not checked
# apart, which would leave it judged on the rows of the inner groups that passed. The policy passes where a
# group has few rows, so that a check of the inner groups would keep groups whose rows the outer one, over more
# of them, removes (q15 "failing": all of them, the median of all the lines being 25). q15 also reads its
# revenue per supplier without aggregating it: there each group is checked over its own rows. (policy of
# {median}, query, the groups it leaves written by hand: the outer groups whose rows pass, found by a
# correlated subquery.)
_Q13_JOIN = "customer LEFT JOIN orders ON c_custkey = o_custkey AND o_comment NOT LIKE '%special%requests%'"
_Q13_GROUPS = f"SELECT c_custkey, count(o_orderkey) AS c_count FROM {_Q13_JOIN} GROUP BY c_custkey"
_Q15_LINES = ("FROM lineitem WHERE l_shipdate >= CAST('1996-01-01' AS date) "
              "AND l_shipdate < CAST('1996-04-01' AS date)")
_Q15_GROUPS = (f"SELECT l_suppkey AS supplier_no, sum(l_extendedprice * (1 - l_discount)) AS total_revenue "
               f"{_Q15_LINES} GROUP BY supplier_no")
_Q15_ORACLE = (f"WITH revenue AS ({_Q15_GROUPS} HAVING {{median}}(l_quantity) {{op}} 25 OR count(*) <= 30), "
               f"every AS ({_Q15_GROUPS}), lines AS (SELECT l_suppkey, l_quantity {_Q15_LINES}) "
               "SELECT s_suppkey, s_name, s_address, s_phone, total_revenue FROM supplier, revenue "
               "WHERE s_suppkey = supplier_no AND total_revenue = (SELECT max(total_revenue) FROM every "
               "HAVING (SELECT {median}(l.l_quantity) {op} 25 OR count(*) <= 30 FROM every AS r "
               "JOIN lines AS l ON l.l_suppkey = r.supplier_no)) ORDER BY s_suppkey")
GROUPS_OF_GROUPS = {
    "q13, orders": (
        "SOURCE orders CONSTRAINT median(orders.o_totalprice) > 150000 OR count(*) <= 8 ON FAIL REMOVE", "q13",
        f"WITH kept AS ({_Q13_GROUPS}), lines AS (SELECT c_custkey, o_totalprice FROM {_Q13_JOIN}) "
        "SELECT c_count, count(*) AS custdist FROM kept GROUP BY c_count HAVING (SELECT {median}(l.o_totalprice) "
        "> 150000 OR count(*) <= 8 FROM kept AS k JOIN lines AS l ON l.c_custkey = k.c_custkey "
        "WHERE k.c_count = kept.c_count)"),
    "q15, lineitem, passing": (
        "SOURCE lineitem CONSTRAINT median(lineitem.l_quantity) >= 25 OR count(*) <= 30 ON FAIL REMOVE", "q15",
        _Q15_ORACLE.replace("{op}", ">=")),
    "q15, lineitem, failing": (
        "SOURCE lineitem CONSTRAINT median(lineitem.l_quantity) > 25 OR count(*) <= 30 ON FAIL REMOVE", "q15",
        _Q15_ORACLE.replace("{op}", ">")),
}


def _spelled_median(sql: str, dialect: str) -> str:
    if dialect == "duckdb":
        return sql.replace("{median}", "median")
    return re.sub(r"\{median\}\(([\w.]+)\)", r"percentile_cont(0.5) WITHIN GROUP (ORDER BY \1)", sql)


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
@pytest.mark.parametrize("case", sorted(GROUPS_OF_GROUPS))
def test_medians_of_groups_of_groups_leave_the_allowed_groups(request, tpch_duckdb, dialect, case):
    policy, name, oracle = GROUPS_OF_GROUPS[case]
    catalog = json.loads(tpch_data.catalog_json(tpch_duckdb))
    catalog["dialect"] = dialect
    con = tpch_duckdb if dialect == "duckdb" else request.getfixturevalue("tpch_postgres")
    database = Database(dialect, con, json.dumps(catalog))
    expected = database.run(_spelled_median(oracle, dialect))
    rewritten = database.planner([policy]).transform_registered(QUERIES[name])
    assert same_rows(database.run(rewritten), expected), rewritten


# A UDF policy on lineitem whose function hands each failing row back unchanged, or drops it: the answer is the
# query's over every row, or over the rows that pass. A failing row that could change the answer and that the
# function never meets would be missing from the first. (query, the rows that pass): at scale 0.01 each answer
# differs without the failing rows (q17 for a brand and container that has rows there, q20 for a nation).
UDF_CASES = {
    "q17": (QUERIES.get("q17", "").replace("Brand#23", "Brand#45").replace("MED BOX", "MED JAR"),
            "lineitem.l_quantity < 25"),
    "q19": (QUERIES.get("q19", ""), "lineitem.l_quantity > 25"),
    "q20": (QUERIES.get("q20", "").replace("CANADA", "GERMANY"), "lineitem.l_quantity < 25"),
    "q21": (QUERIES.get("q21", ""), "lineitem.l_quantity > 25"),
}


@pytest.fixture(scope="module", params=["duckdb", "postgres"])
def udf_database(request, tpch_duckdb):
    database = connected(request, tpch_duckdb)
    columns = tpch_duckdb.execute("SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_name = 'lineitem' ORDER BY ordinal_position").fetchall()
    names = ", ".join(c for c, _ in columns)
    if database.dialect == "duckdb":
        struct = f"STRUCT({', '.join(f'{c} {t}' for c, t in columns)})"
        fields = ", ".join(f"'{c}': {c}" for c, _ in columns)
        database.con.execute(f"CREATE OR REPLACE MACRO keep_line({names}) AS {{{fields}}}::{struct}")
        database.con.execute(f"CREATE OR REPLACE MACRO drop_line({names}) AS NULL::{struct}")
    else:
        arguments = ", ".join(f"{c} {t}" for c, t in pg_columns(database.con))
        database.con.execute(f"CREATE OR REPLACE FUNCTION keep_line({arguments}) RETURNS lineitem AS "
                             f"$$ SELECT ROW({names})::lineitem $$ LANGUAGE sql VOLATILE")
        database.con.execute(f"CREATE OR REPLACE FUNCTION drop_line({arguments}) RETURNS lineitem AS "
                             "$$ SELECT NULL::lineitem $$ LANGUAGE sql VOLATILE")
    return database


def pg_columns(con) -> list[tuple]:
    return con.execute("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'lineitem' "
                       "ORDER BY ordinal_position").fetchall()


@pytest.mark.parametrize("function", ["keep_line", "drop_line"])
@pytest.mark.parametrize("name", sorted(UDF_CASES))
def test_udf_policies_leave_the_rows_their_function_returns(udf_database, name, function):
    query, passing = UDF_CASES[name]
    policy = f"SOURCE lineitem CONSTRAINT {passing} ON FAIL UDF {function}"
    rewritten = udf_database.planner([policy]).transform_registered(query)
    got = udf_database.run(rewritten)
    if function == "keep_line":
        expected = udf_database.run(query)
    else:
        with udf_database.without([f"DELETE FROM lineitem WHERE ({passing}) IS NOT TRUE"]) as allowed:
            expected = allowed.run(query)
    assert same_rows(got, expected), rewritten
