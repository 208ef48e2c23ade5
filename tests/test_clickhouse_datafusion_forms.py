"""The rewritten SQL means on ClickHouse (embedded, through chdb) and DataFusion what it means on DuckDB, whatever
the connection's settings: ClickHouse run with its own defaults (outer joins filled with the type's default, bare
EXCEPT and INTERSECT keeping duplicates) and with the README's settings, DataFusion, and DuckDB beside them. The
oracle is the statement over only the passing rows, run on the same database read as SQL reads it (on ClickHouse
with the settings that say so), or rows written by hand where the policy judges groups."""

from __future__ import annotations

import json
from collections import Counter

import duckdb
import pytest

from conftest import unavailable
from quenmark import _lumaret

KILLED = "a policy was violated"
# (name, columns as (name, DuckDB and DataFusion type, ClickHouse type), rows, the policy's pass test of a row)
TABLES = {
    "customers": ([("id", "INTEGER", "Int32")], [(1,), (2,), (3,)], None),
    "orders": ([("id", "INTEGER", "Int32"), ("cust", "INTEGER", "Int32"), ("amount", "INTEGER", "Int32")],
               [(10, 1, 5), (11, 2, 5000), (12, 1, 7)], lambda r: r[2] < 1000),
    "f": ([("id", "INTEGER", "Int32"), ("g", "INTEGER", "Nullable(Int32)"), ("v", "INTEGER", "Int32")],
          [(1, 1, 5), (2, 1, 5), (3, None, 5), (4, 2, 5), (5, 3, 5), (6, 3, 50), (7, None, 50)], lambda r: r[2] < 10),
    "u": ([("k", "INTEGER", "Nullable(Int32)")], [(9,), (None,), (2,)], None),
    "t": ([("k", "INTEGER", "Int32"), ("v", "INTEGER", "Int32")], [(1, 5), (2, 7), (2, 500)], lambda r: r[1] < 100),
}
CONSTRAINTS = {"orders": "orders.amount < 1000", "f": "f.v < 10", "t": "t.v < 100"}
CATALOG = {"tables": {name: {"columns": [c for c, _, _ in columns]} for name, (columns, _, _) in TABLES.items()}}
# How the engine reads a statement, said to ClickHouse for the oracle's statements.
SQL_READING = (" SETTINGS join_use_nulls = 1, aggregate_functions_null_for_empty = 1, transform_null_in = 0, "
               "join_default_strictness = 'ALL', union_default_mode = 'DISTINCT', except_default_mode = 'DISTINCT', "
               "intersect_default_mode = 'DISTINCT'")


def literal(value) -> str:
    return "NULL" if value is None else str(value)


def held(passing: bool):
    """Each table's rows: all of them, or only those that pass its policy."""
    return {name: [r for r in rows if not (passing and test) or test(r)] for name, (_, rows, test) in TABLES.items()}


class ClickHouse:
    """One chdb session holding the tables twice (all rows, passing rows), run with `settings` set on the
    connection (the database's defaults, or the README's)."""

    def __init__(self, session, settings):
        self.dialect, self.session, self.settings = "clickhouse", session, settings

    def rows(self, sql, passing=False, oracle=False):
        for name, value in self.settings.items():
            self.session.query(f"SET {name} = {value}")
        self.session.query(f"USE forms_{'passing' if passing else 'full'}")
        result = self.session.query(sql + (SQL_READING if oracle else ""), "ArrowTable")
        return Counter(tuple(row.values()) for row in result.to_pylist())


class DataFusion:
    def __init__(self, contexts):
        self.dialect, self.contexts = "datafusion", contexts

    def rows(self, sql, passing=False, oracle=False):
        return Counter(tuple(row.values()) for row in self.contexts[passing].sql(sql).to_pylist())


class DuckDb:
    def __init__(self, connections):
        self.dialect, self.connections = "duckdb", connections

    def rows(self, sql, passing=False, oracle=False):
        return Counter(self.connections[passing].execute(sql).fetchall())


def clickhouse_session():
    try:
        import chdb.session
    except ImportError:
        unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
    session = chdb.session.Session()
    session.query(f"CREATE OR REPLACE FUNCTION lumaret_kill AS () -> throwIf(true, '{KILLED}')")
    session.query("CREATE OR REPLACE FUNCTION allow_result AS (violated) -> NOT violated")
    session.query("CREATE OR REPLACE FUNCTION fix AS (v, k) -> CAST(tuple(v, k), 'Tuple(v Int32, k Int32)')")
    for passing in (False, True):
        database = f"forms_{'passing' if passing else 'full'}"
        session.query(f"CREATE DATABASE IF NOT EXISTS {database}")
        for name, rows in held(passing).items():
            columns = ", ".join(f"{c} {ch}" for c, _, ch in TABLES[name][0])
            session.query(f"CREATE OR REPLACE TABLE {database}.{name} ({columns}) ENGINE = Memory")
            session.query(f"INSERT INTO {database}.{name} VALUES " +
                          ", ".join("(" + ", ".join(map(literal, r)) + ")" for r in rows))
    return session


def datafusion_contexts():
    try:
        import datafusion
        import pyarrow
    except ImportError:
        unavailable("the DataFusion engine is not installed (`make install` installs datafusion)")

    def kill():
        raise RuntimeError(KILLED)

    def allow_result(violated):
        return pyarrow.array([not v for v in violated.to_pylist()])

    contexts = {}
    for passing in (False, True):
        ctx = datafusion.SessionContext()
        ctx.register_udf(datafusion.udf(kill, [], pyarrow.bool_(), "volatile", name="lumaret_kill"))
        ctx.register_udf(datafusion.udf(allow_result, [pyarrow.bool_()], pyarrow.bool_(), "volatile",
                                        name="allow_result"))
        for name, rows in held(passing).items():
            columns = ", ".join(f"{c} {t}" for c, t, _ in TABLES[name][0])
            values = ", ".join("(" + ", ".join(map(literal, r)) + ")" for r in rows)
            ctx.sql(f"CREATE TABLE {name} ({columns}) AS VALUES {values}").collect()
        contexts[passing] = ctx
    return contexts


def duckdb_connections():
    connections = {}
    for passing in (False, True):
        con = duckdb.connect()
        con.create_function("lumaret_kill", lambda: (_ for _ in ()).throw(RuntimeError(KILLED)), [], "BOOLEAN",
                            side_effects=True)
        con.create_function("allow_result", lambda violated: not violated, ["BOOLEAN"], "BOOLEAN", side_effects=True)
        for name, rows in held(passing).items():
            con.execute(f"CREATE TABLE {name} ({', '.join(f'{c} {t}' for c, t, _ in TABLES[name][0])})")
            if rows:
                con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
        connections[passing] = con
    return connections


CLICKHOUSE_DEFAULTS = {"join_use_nulls": 0, "aggregate_functions_null_for_empty": 0, "transform_null_in": 0,
                       "join_default_strictness": "'ALL'"}
CLICKHOUSE_README = dict(CLICKHOUSE_DEFAULTS, join_use_nulls=1, aggregate_functions_null_for_empty=1)
# A connection on which NULL IN (NULL) is true and a JOIN keeps one matching row.
CLICKHOUSE_OTHER = dict(CLICKHOUSE_DEFAULTS, transform_null_in=1, join_default_strictness="'ANY'")
CLICKHOUSE_SETTINGS = {"defaults": CLICKHOUSE_DEFAULTS, "README settings": CLICKHOUSE_README,
                       "other settings": CLICKHOUSE_OTHER}


@pytest.fixture(scope="module")
def engines():
    made = {}
    yield made
    if "clickhouse" in made:
        session = made["clickhouse"]
        for name, value in CLICKHOUSE_DEFAULTS.items():
            session.query(f"SET {name} = {value}")
        for function in ("lumaret_kill", "allow_result", "fix"):
            session.query(f"DROP FUNCTION IF EXISTS {function}")
        session.close()


@pytest.fixture(params=[f"clickhouse, {name}" for name in CLICKHOUSE_SETTINGS] + ["datafusion", "duckdb"])
def target(request, engines):
    if request.param.startswith("clickhouse"):
        if "clickhouse" not in engines:
            engines["clickhouse"] = clickhouse_session()
        return ClickHouse(engines["clickhouse"], CLICKHOUSE_SETTINGS[request.param.removeprefix("clickhouse, ")])
    if request.param not in engines:
        engines[request.param] = datafusion_contexts() if request.param == "datafusion" else duckdb_connections()
    return (DataFusion if request.param == "datafusion" else DuckDb)(engines[request.param])


def rewritten(target, table, on_fail, sql, constraint=None, **options):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(dict(CATALOG, dialect=target.dialect)))
    planner.register_policy_specs(json.dumps([
        {"sources": [table], "constraint": constraint or CONSTRAINTS[table], "on_fail": on_fail}]))
    return planner.transform_registered(sql, **options)


def outcome(target, sql):
    """The rows `sql` answers over all rows, or KILLED."""
    try:
        return target.rows(sql)
    except Exception as error:  # each database reports the kill function's error its own way
        assert KILLED in str(error), error
        return KILLED


# ---- Outer joins, IN with NULLs, joins and aggregates over no rows, read as SQL reads them on any connection ----
# (policy's table, resolution, statement). Order 11 fails: a KILL fires exactly where it decides the answer
# (the answer over all rows differs from that over the passing rows), a REMOVE answers as the passing rows do.
OUTER_JOINS = [
    ("orders", "KILL", "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id WHERE o.id IS NULL"),
    ("orders", "KILL", "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id WHERE o.id = 0"),
    ("orders", "REMOVE", "SELECT c.id FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id)"),
    ("orders", "REMOVE", "SELECT c.id, o.amount FROM customers c LEFT JOIN orders o ON o.cust = c.id"),
    ("orders", "REMOVE", "SELECT c.id, (SELECT max(o.amount) FROM orders o WHERE o.cust = c.id) AS m FROM customers c"),
    ("f", "REMOVE", "SELECT u.k FROM u WHERE u.k NOT IN (SELECT f.g FROM f WHERE f.id > 2)"),
    ("f", "REMOVE", "SELECT u.k FROM u WHERE u.k IN (SELECT f.g FROM f WHERE f.id > 2)"),
    ("t", "REMOVE", "SELECT a.k, b.v FROM t AS a JOIN t AS b ON a.k = b.k"),
]


@pytest.mark.parametrize("table, on_fail, sql", OUTER_JOINS)
def test_outer_joins_read_sql_nulls_on_any_connection(target, table, on_fail, sql):
    try:
        text = rewritten(target, table, on_fail, sql)
    except _lumaret.LumaretRewriteError as error:
        pytest.skip(f"refused on {target.dialect}: {error}")
    full, passing = target.rows(sql, oracle=True), target.rows(sql, passing=True, oracle=True)
    got = outcome(target, text)
    if on_fail == "KILL":
        assert got == (KILLED if full != passing else full), text
    else:
        assert got == passing, text


def test_an_aggregate_over_no_rows_is_null_on_any_connection(target):
    # max over no rows is NULL, which fails the group's check: the one group of the answer is removed.
    sql = "SELECT count(*) AS n FROM orders o WHERE o.amount > 99999"
    text = rewritten(target, "orders", "REMOVE", sql, constraint="max(orders.amount) < 10000")
    assert target.rows(text) == Counter(), text


# ---- Set operations: bare ones are DISTINCT, NULL keys equal ----
# Under a row policy on f (rows 6 and 7 fail): the statement over the passing rows.
ROW_SET_OPERATIONS = [
    f"SELECT f.g AS x FROM f {op} SELECT u.k AS x FROM u"
    for op in ("EXCEPT", "EXCEPT ALL", "INTERSECT", "INTERSECT ALL", "UNION", "UNION ALL")
] + ["SELECT u.k AS x FROM u EXCEPT SELECT f.g AS x FROM f",
     "SELECT s.x, count(*) AS n FROM (SELECT f.g AS x FROM f EXCEPT SELECT u.k AS x FROM u) AS s GROUP BY s.x"]


@pytest.mark.parametrize("sql", ROW_SET_OPERATIONS)
def test_set_operations_under_a_row_policy_answer_as_the_passing_rows(target, sql):
    text = rewritten(target, "f", "REMOVE", sql)
    assert target.rows(text) == target.rows(sql, passing=True, oracle=True), text


# Over all rows: a row of the set operation stands for the rows of f it is (NULL for NULL; of both operands
# of an INTERSECT that read f), and a group of the outer SELECT passes when those rows pass the policy.
# (statement, policy, the answer)
GROUPED = "SELECT s.x, count(*) AS n FROM ({}) AS s GROUP BY s.x"
AGGREGATE_SET_OPERATIONS = [
    (GROUPED.format("SELECT f.g AS x FROM f EXCEPT SELECT u.k AS x FROM u"), "count(*) <= 1", {}),
    (GROUPED.format("SELECT f.g AS x FROM f WHERE f.id <> 6 EXCEPT SELECT u.k AS x FROM u"), "count(*) <= 1",
     {(3, 1): 1}),
    (GROUPED.format("SELECT f.g AS x FROM f WHERE f.id <> 7 INTERSECT SELECT u.k AS x FROM u"), "count(*) <= 1",
     {(None, 1): 1, (2, 1): 1}),
    (GROUPED.format("SELECT f.g AS x FROM f WHERE f.id < 6 UNION SELECT u.k AS x FROM u"), "count(*) <= 1",
     {(None, 1): 1, (2, 1): 1, (3, 1): 1, (9, 1): 1}),
    (GROUPED.format("SELECT u.k AS x FROM u EXCEPT SELECT f.g AS x FROM f"), "count(*) <= 1", {(9, 1): 1}),
    (GROUPED.format("SELECT f.g AS x FROM f WHERE f.id < 5 INTERSECT SELECT f.g AS x FROM f WHERE f.id > 2"),
     "min(f.v) < 10", {(None, 1): 1, (2, 1): 1}),
    (GROUPED.format("SELECT f.g AS x FROM f INTERSECT SELECT f.g AS x FROM f WHERE f.id > 2"), "max(f.v) < 10",
     {(2, 1): 1}),
]


@pytest.mark.parametrize("sql, constraint, expected", AGGREGATE_SET_OPERATIONS)
def test_set_operations_under_an_aggregate_policy_keep_the_groups_that_pass(target, sql, constraint, expected):
    text = rewritten(target, "f", "REMOVE", sql, constraint=constraint)
    assert target.rows(text) == Counter(expected), text


@pytest.mark.parametrize("statement_settings", [
    "join_use_nulls = 0", "aggregate_functions_null_for_empty = 0", "except_default_mode = 'ALL'",
    "transform_null_in = 1", "max_threads = 1",
])
def test_a_statement_setting_other_than_the_engines_reading_is_refused(statement_settings):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(dict(CATALOG, dialect="clickhouse")))
    planner.register_policy_specs(json.dumps([{"sources": ["f"], "constraint": "f.v < 10", "on_fail": "REMOVE"}]))
    with pytest.raises(_lumaret.LumaretRewriteError, match="setting"):
        planner.transform_registered(f"SELECT f.id FROM f SETTINGS {statement_settings}")
    # Repeating the engine's reading is no change.
    text = planner.transform_registered("SELECT f.g AS x FROM f EXCEPT SELECT u.k FROM u SETTINGS join_use_nulls = 1")
    assert "EXCEPT DISTINCT" in text and text.count("join_use_nulls") == 1, text


# ---- Wraps over self-joins: every column the wrap reads back has a name ----
SELF_JOIN = "SELECT a.v, b.k FROM t AS a JOIN t AS b ON a.k = b.k"
# (resolution, statement, the answer: "passing" for the statement over the passing rows, "full" over all rows)
WRAPS = [
    ("RELATION UDF allow_result", SELF_JOIN, {}),
    ("RELATION UDF allow_result", SELF_JOIN + " WHERE a.v < 100 AND b.v < 100", "full"),
    ("RELATION UDF allow_result", "SELECT a.k, b.k, b.v FROM t AS a JOIN t AS b ON a.k = b.k WHERE b.v < 100", {}),
    ("UDF fix", SELF_JOIN, "full"),
    ("KILL", SELF_JOIN + " WHERE a.v < 100 AND b.v < 100 ORDER BY 1, 2 LIMIT 2", "full"),
]


@pytest.mark.parametrize("on_fail, sql, expected", WRAPS)
def test_wraps_over_self_joins_read_back_every_column(target, on_fail, sql, expected):
    if on_fail.startswith("UDF") and target.dialect != "clickhouse":
        pytest.skip("the row-fixing function is defined on ClickHouse here")
    text = rewritten(target, "t", on_fail, sql)
    want = target.rows(sql, oracle=True) if expected == "full" else Counter(expected)
    assert target.rows(text) == want, text


def test_the_partial_push_over_a_self_join_reads_back_every_column(target):
    sql = "SELECT a.k, b.k, count(*) AS n FROM t AS a JOIN t AS b ON a.k = b.k GROUP BY a.k, b.k"
    text = rewritten(target, "t", "REMOVE", sql, constraint="count(*) <= 2", use_partial_push=True)
    assert target.rows(text) == Counter({(1, 1, 1): 1}), text


@pytest.mark.parametrize("sql", [
    "SELECT u.k FROM u WHERE NOT EXISTS (SELECT t.k FROM t WHERE t.k = u.k LIMIT 1)",
    "SELECT u.k FROM u WHERE EXISTS (SELECT t.k FROM t WHERE t.k = u.k ORDER BY t.v LIMIT 1)",
    "SELECT u.k, (SELECT t.v FROM t WHERE t.k = u.k ORDER BY t.v LIMIT 1) AS v FROM u",
])
@pytest.mark.parametrize("dialect", ["clickhouse", "datafusion"])
def test_a_relation_check_in_a_limited_subquery_expression_is_refused(dialect, sql):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(dict(CATALOG, dialect=dialect)))
    planner.register_policy_specs(json.dumps([
        {"sources": ["t"], "constraint": "t.v < 100", "on_fail": "RELATION UDF allow_result"}]))
    with pytest.raises(_lumaret.LumaretRewriteError, match="subquery expression"):
        planner.transform_registered(sql)


# ---- A KILL of a derived table under a filter on its computed column and an ORDER BY ----
DERIVED = ("SELECT s.k, s.v FROM (SELECT CASE WHEN f.v > 20 THEN f.g - 1 ELSE f.id END AS k, f.g AS v FROM f "
           "WHERE f.v < {}) AS s WHERE s.k = 2 ORDER BY 1, 2")


@pytest.mark.parametrize("bound, killed", [(10, False), (60, True)])
def test_a_kill_of_a_derived_table_under_a_filter_and_an_order_runs(target, bound, killed):
    sql = DERIVED.format(bound)
    text = rewritten(target, "f", "KILL", sql)
    assert outcome(target, text) == (KILLED if killed else target.rows(sql, passing=True, oracle=True)), text
