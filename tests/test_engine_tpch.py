"""TPC-H end to end on ClickHouse (embedded, through chdb) and DataFusion: the 22 queries rewritten in each
engine's dialect and run there.

The tables are DuckDB's generated ones (scale factor 0.01), copied through Parquet. Each rewritten query is
judged on the same engine by an oracle that does not use the rewriter: the published answers (no policy, and
policies that everything satisfies), the original query on copies of the tables holding only the allowed rows
(row-level and dimension REMOVE policies), or a HAVING written by hand (aggregate REMOVE policies). KILL
policies that everything satisfies keep the answers, and one that fails stops the query on the engine.
"""

from __future__ import annotations

import contextlib
import decimal
import json
import math
import pathlib

import pytest

import real_databases
import tpch_data
from conftest import unavailable
from quenmark import _lumaret
from test_dialect_tpch import DIMENSION, DIMENSION_FORBIDDEN, FORBIDDEN, GROUP_CASES, ROW_LEVEL, same_rows
from test_tpch import QUERIES, SATISFIED, read_answer, same_value

CORPUS_MISSING = None if QUERIES else f"TPC-H corpus not found at {tpch_data.TPCH_QUERIES}"
QUERY_NAMES = sorted(QUERIES) or ["missing"]

KILL_MESSAGE = "a policy was violated"

# KILL policies that every row and every group satisfies, on tables the queries also read in their subqueries;
# the two row-level ones meet in the SELECTs that join partsupp and supplier.
KILL_SATISFIED = [
    "SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) <= 100000 ON FAIL KILL",
    "SOURCE partsupp CONSTRAINT partsupp.ps_supplycost >= 0 ON FAIL KILL",
    "SOURCE supplier CONSTRAINT supplier.s_acctbal > -10000 ON FAIL KILL",
    "SOURCE customer CONSTRAINT count(customer.c_custkey) >= 1 ON FAIL KILL",
]
# (policy, query) that must stop the query: a group and a row that fail, and a row whose dimension (read by a
# subquery on these engines, which check it as a column of the SELECT) fails.
KILL_FIRES = {
    "a group": ("SOURCE lineitem CONSTRAINT count(lineitem.l_orderkey) < 1000 ON FAIL KILL", "q01"),
    "a row": ("SOURCE partsupp CONSTRAINT partsupp.ps_availqty > 500 ON FAIL KILL", "q09"),
    "a row's dimension": ("SOURCE lineitem DIMENSION part p CONSTRAINT p.p_retailprice < 1000 AND "
                          "p.p_partkey = lineitem.l_partkey ON FAIL KILL", "q09"),
    # Supplier 21 has the top revenue of q15.
    "the row of a subquery condition": ("SOURCE supplier CONSTRAINT supplier.s_suppkey <> 21 ON FAIL KILL", "q15"),
}
# (policy, query) whose failing rows the query rejects on their own values: q15's comparison with the top
# revenue, a subquery over lineitem, rejects supplier 1's row.
KILL_REJECTED = {
    "a row a subquery condition rejects": ("SOURCE supplier CONSTRAINT supplier.s_suppkey <> 1 ON FAIL KILL", "q15"),
}

# A line item's part, read as a dimension, is priced below 100000: every line passes.
KILL_DIMENSION = ["SOURCE lineitem DIMENSION part p CONSTRAINT p.p_retailprice < 100000 AND "
                  "p.p_partkey = lineitem.l_partkey ON FAIL KILL"]
# (policies, the queries refused on both engines). Neither plans a check inside a subquery expression, and
# neither evaluates a subquery (the dimension's read) inside an aggregate: a grouped SELECT's check of its
# rows. The rewrite refuses those.
KILL_SETS = {
    "kill": (KILL_SATISFIED, {"q02", "q04", "q11", "q15", "q16", "q17", "q18", "q20", "q21", "q22"}),
    "kill dimension": (KILL_DIMENSION, {"q01", "q03", "q04", "q05", "q06", "q10", "q12", "q14", "q15", "q17",
                                        "q18", "q19", "q20", "q21"}),
}

# Known faults, by (engine or None for both, test, case): a constraint's integer division, which has no form
# in ClickHouse (refused).
KNOWN = {
    ("clickhouse", "group", "average of integers, integer division in the policy"):
        "ClickHouse has no form of a constraint's // without its operands' types: the rewrite refuses it",
}
TABLES = real_databases.TPCH_TABLES


def known_fault(request, engine, test: str, case: str):
    reason = KNOWN.get((None, test, case)) or KNOWN.get((engine.dialect, test, case))
    if reason:
        request.applymarker(pytest.mark.xfail(strict=False, reason=reason))


class Engine:
    """One engine holding the TPC-H tables, and copies of them without the rows that a set of DELETE
    statements (run on DuckDB) removes."""

    def __init__(self, dialect: str, duck, folder: pathlib.Path):
        self.dialect = dialect
        self.duck = duck
        self.folder = folder
        self.copies: dict[tuple[str, ...], object] = {}
        catalog = json.loads(tpch_data.catalog_json(duck))
        catalog["dialect"] = dialect
        self.catalog = json.dumps(catalog)

    def exported(self, deletions: tuple[str, ...]) -> pathlib.Path:
        """The tables as Parquet files, with `deletions` run first (undone afterwards)."""
        folder = self.folder / f"copy{len(self.copies)}"
        folder.mkdir()
        self.duck.execute("BEGIN TRANSACTION")
        try:
            for statement in deletions:
                self.duck.execute(statement)
            for table in TABLES:
                self.duck.execute(f"COPY {table} TO '{folder / table}.parquet' (FORMAT parquet)")
        finally:
            self.duck.execute("ROLLBACK")
        return folder

    def tables(self, deletions: tuple[str, ...] = ()):
        if deletions not in self.copies:
            self.copies[deletions] = self.load(self.exported(deletions), len(self.copies))
        return self.copies[deletions]

    def run(self, sql: str, deletions: tuple[str, ...] = ()) -> list[tuple]:
        return self.execute(self.tables(deletions), sql)

    def planner(self, policies: list[str]):
        planner = _lumaret.PyPlanner()
        planner.register_policy_specs(json.dumps([tpch_data.policy_record(p) for p in policies]))
        planner.sync_catalog(self.catalog)
        return planner


class ClickHouse(Engine):
    def __init__(self, duck, folder):
        import chdb.session

        super().__init__("clickhouse", duck, folder)
        self.session = chdb.session.Session()
        # An outer join fills the missing side with NULL, as SQL does, and not with the type's default.
        self.session.query("SET join_use_nulls = 1")
        # An aggregate over no row is NULL, as in SQL.
        self.session.query("SET aggregate_functions_null_for_empty = 1")
        self.session.query(f"CREATE OR REPLACE FUNCTION lumaret_kill AS () -> throwIf(true, '{KILL_MESSAGE}')")

    def load(self, folder: pathlib.Path, n: int) -> str:
        database = f"tpch{n}"
        self.session.query(f"CREATE DATABASE {database}")
        for table in TABLES:
            self.session.query(f"CREATE TABLE {database}.{table} ENGINE = Memory AS SELECT * FROM "
                               f"file('{folder / table}.parquet', Parquet) "
                               "SETTINGS schema_inference_make_columns_nullable = 0")
        return database

    def execute(self, database: str, sql: str) -> list[tuple]:
        self.session.query(f"USE {database}")
        result = self.session.query(sql, "ArrowTable")
        return [tuple(row.values()) for row in result.to_pylist()]

    @contextlib.contextmanager
    def database_defaults(self):
        """The session with ClickHouse's own defaults (outer joins filled with the type's default, an aggregate
        over no rows the type's default), the README's settings set again afterwards."""
        settings = ("join_use_nulls", "aggregate_functions_null_for_empty")
        for name in settings:
            self.session.query(f"SET {name} = 0")
        try:
            yield
        finally:
            for name in settings:
                self.session.query(f"SET {name} = 1")

    def close(self):
        self.session.close()


class DataFusion(Engine):
    def __init__(self, duck, folder):
        import datafusion  # noqa: F401

        super().__init__("datafusion", duck, folder)

    def load(self, folder: pathlib.Path, n: int):
        import datafusion
        import pyarrow

        def kill():
            raise RuntimeError(KILL_MESSAGE)

        context = datafusion.SessionContext()
        for table in TABLES:
            context.register_parquet(table, str(folder / f"{table}.parquet"))
        context.register_udf(datafusion.udf(kill, [], pyarrow.bool_(), "volatile", name="lumaret_kill"))
        return context

    def execute(self, context, sql: str) -> list[tuple]:
        return [tuple(row.values()) for row in context.sql(sql).to_arrow_table().to_pylist()]

    def close(self):
        pass


ENGINES = {"clickhouse": (ClickHouse, "chdb"), "datafusion": (DataFusion, "datafusion")}


@pytest.fixture(scope="module", params=sorted(ENGINES))
def engine(request, tpch_duckdb, tmp_path_factory):
    make, package = ENGINES[request.param]
    try:
        made = make(tpch_duckdb, tmp_path_factory.mktemp(request.param))
    except ImportError:
        unavailable(f"the {request.param} engine is not installed (`make install` installs {package})")
    yield made
    made.close()


def close_to_answer(rows: list[tuple], name: str) -> bool:
    """The rows are the published answer, numbers within the precision of the engines' decimal averages
    (DataFusion's average of a DECIMAL(15,2) keeps six decimal places)."""
    expected = read_answer(name)
    if len(rows) != len(expected):
        return False
    for row, want in zip(rows, expected):
        for got, text in zip(row, want):
            if isinstance(got, (float, decimal.Decimal)) and not isinstance(got, bool):
                if not math.isclose(float(got), float(text), rel_tol=1e-4):
                    return False
            elif not same_value(got, text):
                return False
    return True


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_the_loaded_tables_give_the_answers(engine, name):
    assert close_to_answer(engine.run(QUERIES[name]), name)


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_without_policies_the_rewritten_queries_keep_the_answers(engine, name):
    rewritten = engine.planner([]).transform_registered(QUERIES[name])
    assert same_rows(engine.run(rewritten), engine.run(QUERIES[name])), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_policies_that_everything_satisfies_keep_the_answers(request, engine, name):
    known_fault(request, engine, "satisfied", name)
    rewritten = engine.planner(SATISFIED).transform_registered(QUERIES[name])
    assert same_rows(engine.run(rewritten), engine.run(QUERIES[name])), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_row_level_policies_leave_the_rows_of_the_allowed_tables(request, engine, name):
    known_fault(request, engine, "row", name)
    rewritten = engine.planner(ROW_LEVEL).transform_registered(QUERIES[name])
    expected = engine.run(QUERIES[name], tuple(FORBIDDEN))
    assert same_rows(engine.run(rewritten), expected), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_on_clickhouse_defaults_the_rewritten_queries_read_as_sql_reads_them(request, engine, name):
    # The rewritten statement says how it is read (outer joins with NULLs: q13's and q22's anti-joins), so a
    # connection without the README's settings answers as one with them.
    if engine.dialect != "clickhouse":
        pytest.skip("the settings are ClickHouse's")
    known_fault(request, engine, "row", name)
    rewritten = engine.planner(ROW_LEVEL).transform_registered(QUERIES[name])
    expected = engine.run(QUERIES[name], tuple(FORBIDDEN))
    with engine.database_defaults():
        got = engine.run(rewritten)
        if "join_use_nulls" not in rewritten:
            # No policy reads the statement: it comes back as written, read as its connection reads it.
            expected = engine.run(QUERIES[name])
    assert same_rows(got, expected), rewritten


@pytest.mark.parametrize("name", QUERY_NAMES)
def test_dimension_policies_leave_the_rows_their_dimension_allows(request, engine, name):
    known_fault(request, engine, "dimension", name)
    rewritten = engine.planner([DIMENSION]).transform_registered(QUERIES[name])
    expected = engine.run(QUERIES[name], tuple(DIMENSION_FORBIDDEN))
    assert same_rows(engine.run(rewritten), expected), rewritten


@pytest.mark.parametrize("case", sorted(GROUP_CASES))
def test_aggregate_policies_remove_the_groups_that_fail(request, engine, case):
    known_fault(request, engine, "group", case)
    policy, query, expected_sql = GROUP_CASES[case]
    query = QUERIES.get(query, query)
    expected = engine.run(expected_sql)
    assert 0 < len(expected) < len(engine.run(query))
    rewritten = engine.planner([policy]).transform_registered(query)
    assert same_rows(engine.run(rewritten), expected), rewritten


@pytest.mark.parametrize("policies", sorted(KILL_SETS))
@pytest.mark.parametrize("name", QUERY_NAMES)
def test_kill_policies_that_everything_satisfies_keep_the_answers(request, engine, name, policies):
    known_fault(request, engine, policies, name)
    texts, refused = KILL_SETS[policies]
    planner = engine.planner(texts)
    if name in refused:
        with pytest.raises(_lumaret.LumaretRewriteError) as refused:
            planner.transform_registered(QUERIES[name])
        assert refused.value.kind == "unsupported_backend_capability"
        return
    rewritten = planner.transform_registered(QUERIES[name])
    assert same_rows(engine.run(rewritten), engine.run(QUERIES[name])), rewritten


@pytest.mark.parametrize("case", sorted(KILL_FIRES))
def test_a_failing_kill_policy_stops_the_query(engine, case):
    policy, name = KILL_FIRES[case]
    rewritten = engine.planner([policy]).transform_registered(QUERIES[name])
    with pytest.raises(Exception, match=KILL_MESSAGE):
        engine.run(rewritten)


@pytest.mark.parametrize("case", sorted(KILL_REJECTED))
def test_a_kill_policy_whose_failing_rows_the_query_rejects_keeps_the_answer(engine, case):
    policy, name = KILL_REJECTED[case]
    rewritten = engine.planner([policy]).transform_registered(QUERIES[name])
    assert same_rows(engine.run(rewritten), engine.run(QUERIES[name])), rewritten


# SELECTs that do not group, whose KILL check of each row reads the row's dimension: the wrap carries the
# columns an ORDER BY reads and does not return, and checks every row that a window or DISTINCT reads.
DIMENSION_ROW_QUERIES = {
    "order by columns not returned": "SELECT l_orderkey, l_quantity FROM lineitem WHERE l_orderkey < 40 "
                                     "ORDER BY l_partkey, l_linenumber, l_orderkey",
    "window": "SELECT l_orderkey, row_number() OVER (ORDER BY l_partkey, l_linenumber, l_orderkey) AS n "
              "FROM lineitem WHERE l_orderkey < 40",
    "distinct": "SELECT DISTINCT l_orderkey FROM lineitem WHERE l_orderkey < 40",
}


@pytest.mark.parametrize("case", sorted(DIMENSION_ROW_QUERIES))
def test_a_kill_policy_on_a_rows_dimension_checks_every_row(engine, case):
    query = DIMENSION_ROW_QUERIES[case]
    satisfied = engine.planner(KILL_DIMENSION).transform_registered(query)
    assert same_rows(engine.run(satisfied), engine.run(query)), satisfied
    failing = engine.planner([KILL_FIRES["a row's dimension"][0]]).transform_registered(query)
    with pytest.raises(Exception, match=KILL_MESSAGE):
        engine.run(failing)
