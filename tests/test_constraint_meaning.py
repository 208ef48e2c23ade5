"""A policy constraint is written in DuckDB's SQL. Printed for SQLite, PostgreSQL, ClickHouse (chdb) or
DataFusion it keeps exactly the rows DuckDB keeps on the same data, or the rewrite is refused with code
unsupported_backend_capability.

The oracle is DuckDB running the constraint itself on the same rows; the rewriter's output is run on the other
database. Random constraints come from a small grammar of the constructs a constraint may use, over a table of
edge values: NULLs, zero, negative numbers, halves, dates on either side of month and year ends, text in mixed
case and beyond ASCII. Where the other database has no value for DuckDB's (SQLite and ClickHouse have no NaN
that orders as DuckDB's), the rewritten query stops with an error instead: that is accepted, a wrong row never.
"""

from __future__ import annotations

import datetime
import json
import random
import sqlite3

import duckdb
import pytest

from conftest import clickhouse_session, unavailable
from quenmark import _lumaret

ROWS = [
    # id, a, b, x, s, d
    (1, 7, 2, 2.5, "Apple", "2020-01-31"),
    (2, -7, 2, -2.5, "apple", "2020-02-29"),
    (3, 0, 0, 0.5, "ÉCOLE", "2019-12-31"),
    (4, 5, 0, -0.5, "école", "2020-03-01"),
    (5, None, 3, 1.5, "straße", "2021-03-01"),
    (6, 3, None, None, None, None),
    (7, 1, -4, 0.0, "a%b", "2020-01-01"),
    (8, 10, 4, 3.75, "a_b", "2019-01-31"),
    (9, -1, 1, -1.5, "A\\b", "2020-12-31"),
    (10, 2, 5, 1e3, "", "2020-01-30"),
]

SCHEMAS = {
    "duckdb": "id INTEGER, a INTEGER, b INTEGER, x DOUBLE, s VARCHAR, d DATE",
    "sqlite": "id INTEGER, a INTEGER, b INTEGER, x REAL, s TEXT, d TEXT",
    "postgres": "id INTEGER, a INTEGER, b INTEGER, x DOUBLE PRECISION, s TEXT, d DATE",
    "clickhouse": "id Int32, a Nullable(Int32), b Nullable(Int32), x Nullable(Float64), s Nullable(String), "
                  "d Nullable(Date)",
}

# Errors by which a rewritten constraint stops the query where the database has no value for DuckDB's, or
# where it computes a value that DuckDB's AND or CASE left uncomputed.
STOPPED = ("integer overflow", "Division by zero", "Divide by zero", "Cast error", "out of range",
           # PostgreSQL has no remainder of doubles, nor DuckDB's casts between intervals and numbers;
           # ClickHouse finds no common type for some of DuckDB's mixes of numbers.
           "operator does not exist", "cannot cast type", "ILLEGAL_TYPE_OF_ARGUMENT", "NO_COMMON_TYPE")


def ordered(ids) -> list:
    return sorted(ids, key=lambda v: (v is None, v or 0))


def literal(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


class Sqlite:
    def __init__(self):
        self.con = sqlite3.connect(":memory:")
        self.con.execute(f"CREATE TABLE t ({SCHEMAS['sqlite']})")
        self.con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", ROWS)

    def ids(self, sql):
        return ordered(r[0] for r in self.con.execute(sql).fetchall())


class Postgres:
    def __init__(self, server):
        self.con = server.fresh_database("constraint_meaning")
        self.con.execute(f"CREATE TABLE t ({SCHEMAS['postgres']})")
        with self.con.cursor() as cursor:
            cursor.executemany("INSERT INTO t VALUES (%s, %s, %s, %s, %s, %s)", ROWS)

    def ids(self, sql):
        try:
            return ordered(r[0] for r in self.con.execute(sql).fetchall())
        finally:
            self.con.rollback()


class ClickHouse:
    def __init__(self):
        self.session = clickhouse_session("meaning")
        self.session.query(f"CREATE TABLE t ({SCHEMAS['clickhouse']}) ENGINE = Memory")
        values = ", ".join("(" + ", ".join(literal(v) for v in row).replace("\\", "\\\\") + ")" for row in ROWS)
        self.session.query(f"INSERT INTO t VALUES {values}")

    def ids(self, sql):
        result = self.session.query(sql, "JSONCompact")
        return ordered(r[0] for r in json.loads(result.bytes() or b'{"data": []}')["data"])


class DataFusion:
    def __init__(self):
        try:
            import datafusion
            import pyarrow as pa
        except ImportError:
            unavailable("datafusion is not installed")
        columns = list(zip(*ROWS))
        batch = pa.record_batch(
            [pa.array(columns[0], pa.int32()), pa.array(columns[1], pa.int32()), pa.array(columns[2], pa.int32()),
             pa.array(columns[3], pa.float64()), pa.array(columns[4], pa.string()),
             pa.array([None if d is None else datetime.date.fromisoformat(d) for d in columns[5]], pa.date32())],
            names=["id", "a", "b", "x", "s", "d"])
        self.ctx = datafusion.SessionContext()
        self.ctx.register_record_batches("t", [[batch]])

    def ids(self, sql):
        return ordered(r["id"] for r in self.ctx.sql(sql).to_pylist())


@pytest.fixture(scope="module")
def oracle():
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t ({SCHEMAS['duckdb']})")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", ROWS)
    yield con
    con.close()


@pytest.fixture(scope="module", params=["sqlite", "postgres", "clickhouse", "datafusion"])
def database(request):
    if request.param == "sqlite":
        return "sqlite", Sqlite()
    if request.param == "postgres":
        return "postgres", Postgres(request.getfixturevalue("postgres_server"))
    if request.param == "clickhouse":
        return "clickhouse", ClickHouse()
    return "datafusion", DataFusion()


def allowed_by_duckdb(oracle, constraint: str, query: str):
    """The ids DuckDB keeps, or None when DuckDB itself rejects the constraint on this data."""
    try:
        return ordered(r[0] for r in oracle.execute(query.format(c=constraint)).fetchall())
    except duckdb.Error:
        return None


def rewritten(constraint: str, query: str, dialect: str):
    """The rewritten query, or None when the dialect refuses the constraint: as a construct it has no form
    for, or as DuckDB's own rewrite refuses it."""
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]))
    try:
        return planner.transform_registered(query, dialect=dialect)
    except _lumaret.LumaretRewriteError as error:
        if error.kind != "unsupported_backend_capability":
            with pytest.raises(_lumaret.LumaretRewriteError):
                planner.transform_registered(query, dialect="duckdb")
        return None


ROW_QUERY = ("SELECT id FROM t", "SELECT id FROM t WHERE {c}")
GROUP_QUERY = ("SELECT b AS id FROM t GROUP BY b", "SELECT b AS id FROM t GROUP BY b HAVING {c}")


def special_values(oracle, values, groups) -> tuple[bool, bool]:
    """Whether DuckDB computes a NaN or an infinity for one of the numbers `values` on some row, and whether it
    does so for or inside the aggregates `groups` of some group."""
    special = "bool_or(isnan(CAST({0} AS DOUBLE)) OR isinf(CAST({0} AS DOUBLE)))"

    def found(queries) -> bool:
        for query in queries:
            try:
                if oracle.execute(query).fetchone()[0]:
                    return True
            except duckdb.Error:  # DuckDB refuses some aggregates of infinities ("out of range")
                return True
        return False

    rows = found(f"SELECT {special.format(v)} FROM t" for v in values)
    return rows, bool(groups) and (rows or found(
        f"SELECT {special.format('g')} FROM (SELECT {g} AS g FROM t GROUP BY b)" for g in groups))


def agrees(database, oracle, constraint: str, queries=ROW_QUERY, special=(False, False)) -> None:
    """The database keeps the rows DuckDB keeps. Where DuckDB computes NaN or an infinity (`special_values`)
    the rewritten query need only run: NaN orders otherwise in SQLite (which has none), ClickHouse and DataFusion,
    the remainder by an infinity is NaN in ClickHouse, and the engines' aggregates of infinities differ."""
    dialect, db = database
    query, oracle_query = queries
    expected = allowed_by_duckdb(oracle, constraint, oracle_query)
    if expected is None:
        return
    sql = rewritten(constraint, query, dialect)
    if sql is None:
        return
    try:
        got = db.ids(sql)
    except Exception as error:  # noqa: BLE001 - each database raises its own class
        assert any(stop in str(error) for stop in STOPPED), (constraint, sql, str(error))
        return
    assert got == expected or special[1] or (special[0] and dialect != "postgres"), (constraint, sql)


# ---------------------------------------------------------------------------------------------------------
# The cases that once kept a row DuckDB drops, or dropped one it keeps.
CASES = [
    # SQLite subtracted the years of two ISO texts: 2021-03-01 is 425 days after, not 1 year.
    "t.d - DATE '2020-01-01' < 30",
    "t.d + 30 < DATE '2020-03-01'",
    "t.d <= DATE '2020-01-31' - 1",
    "t.d < DATE '2019-12-31' + INTERVAL 2 DAY",
    "t.d >= DATE '2020-01-31' + INTERVAL 1 MONTH",
    "t.d < DATE '2020-01-01' + INTERVAL 1 YEAR",
    # DuckDB divides in floating point: 7 / 0 is infinity, 0 / 0 NaN (above every number), never NULL.
    "coalesce(t.a / t.b, 0) < 10",
    "t.a / t.b > 10",
    "NOT (t.a / t.b > 10)",
    "t.a / t.b = t.a / t.b",
    # The same without a zero over zero (which stops the query where NaN has no equal): infinities only.
    "coalesce(t.x / t.b, 0) < 10",
    "t.x / t.b > 10",
    "NOT (t.x / t.b > 10)",
    "CASE WHEN t.a <> 0 THEN t.a / (-3 * t.x) END < -10",  # over minus zero the sign turns
    "t.a / 2 = 3.5",
    "t.a // t.b = -3",
    "coalesce(t.a // t.b, 99) = 99",
    "coalesce(t.a % t.b, 99) = 99",
    "t.x // 2 = 1.25",
    # DuckDB rounds halves away from zero; casts to an integer round.
    "round(t.x) = 3",
    "round(t.x) = -3",
    "round(t.x) = 0",
    "round(t.x, 1) = 3.8",
    "CAST(t.x AS INTEGER) = -3",
    "CAST(t.x AS INTEGER) = 1",
    "t.x::BIGINT = 2",
    # Case of letters beyond ASCII.
    "upper(t.s) = 'ÉCOLE'",
    "lower(t.s) = 'école'",
    "t.s ILIKE 'é%'",
    "t.s ILIKE 'apple'",
    "t.s LIKE 'a_b'",
    "t.s LIKE 'a\\%'",
    "t.s LIKE 'A\\b'",
    "t.s LIKE 'a!%b' ESCAPE '!'",
    "t.s || '!' = 'apple!'",
    "t.s IS DISTINCT FROM 'apple'",
    "t.a IS NOT DISTINCT FROM NULL",
    "EXTRACT(year FROM t.d) = 2020",
    "month(t.d) = 2",
    "EXTRACT(day FROM t.d) = 31",
    # Text is cut and counted in characters.
    "length(t.s) = 5",
    "substring(t.s FROM 2 FOR 2) = 'co'",
    "position('c' IN t.s) = 2",
    "contains(t.s, 'co')",
]

GROUP_CASES = [
    "bool_or(t.a > 5)",
    "NOT bool_or(t.x > 1)",
    "stddev_pop(t.a) > 1",
    "median(t.x) > 0",
    "median(t.a) = 1",
    "avg(t.a) >= 1",
    "sum(t.a) / count(t.a) > 1",
    "var_pop(t.a) > 10",
    "stddev_samp(t.x) < 3",
    "var_samp(t.a) >= 1",
    "quantile_cont(t.x, 0.25) > 0",
    "quantile_cont(t.a, 0.75) >= 5",
]

# The aggregates each database serves (the README's table of constructs): printed, never refused.
SERVED = {
    "postgres": ["stddev_pop(t.a) > 1", "var_pop(t.a) > 10", "stddev_samp(t.x) < 3", "var_samp(t.a) >= 1",
                 "median(t.x) > 0", "quantile_cont(t.x, 0.25) > 0"],
    "clickhouse": ["stddev_pop(t.a) > 1", "var_pop(t.a) > 10", "stddev_samp(t.x) < 3", "var_samp(t.a) >= 1",
                   "median(t.x) > 0", "quantile_cont(t.x, 0.25) > 0"],
    "datafusion": ["stddev_pop(t.a) > 1", "var_pop(t.a) > 10", "stddev_samp(t.x) < 3", "var_samp(t.a) >= 1",
                   "median(t.x) > 0"],
}


@pytest.mark.parametrize("constraint", CASES)
def test_row_constraints_mean_what_they_mean_in_duckdb(database, oracle, constraint):
    agrees(database, oracle, constraint)


@pytest.mark.parametrize("constraint", GROUP_CASES)
def test_group_constraints_mean_what_they_mean_in_duckdb(database, oracle, constraint):
    agrees(database, oracle, constraint, GROUP_QUERY)


@pytest.mark.parametrize("dialect, constraint", [(d, c) for d, served in SERVED.items() for c in served])
def test_the_aggregates_a_database_serves_are_printed(dialect, constraint):
    assert rewritten(constraint, GROUP_QUERY[0], dialect) is not None


# ---------------------------------------------------------------------------------------------------------
# Random constraints.

class Grammar:
    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        # The numbers and aggregates of the last constraint, for `special_values`.
        self.values: list[str] = []
        self.groups: list[str] = []

    def constraint(self, grouped: bool) -> str:
        self.values, self.groups = [], []
        return self.group_condition() if grouped else self.condition()

    def pick(self, *options):
        return self.rng.choice(options)

    def number(self, depth: int = 0) -> str:
        value = self.number_form(depth)
        self.values.append(value)
        return value

    def number_form(self, depth: int) -> str:
        r = self.rng.random()
        if depth > 2 or r < 0.35:
            return self.pick("t.a", "t.b", "t.x", "0", "1", "2", "-3", "0.5", "2.5", "7")
        if r < 0.65:
            op = self.pick("+", "-", "*", "/", "//", "%")
            return f"({self.number(depth + 1)} {op} {self.number(depth + 1)})"
        if r < 0.75:
            return f"round({self.number(depth + 1)})"
        if r < 0.8:
            return f"CAST({self.number(depth + 1)} AS {self.pick('INTEGER', 'DOUBLE', 'BIGINT')})"
        if r < 0.87:
            return f"coalesce({self.number(depth + 1)}, {self.pick('0', '-1', '10')})"
        if r < 0.92:
            return f"abs({self.number(depth + 1)})"
        if r < 0.94:
            return f"(t.d - {self.date(depth + 1)})"
        if r < 0.96:
            return f"length({self.text()})"
        return f"EXTRACT({self.pick('year', 'month', 'day')} FROM {self.date(depth + 1)})"

    def date(self, depth: int = 0) -> str:
        r = self.rng.random()
        literal_date = f"DATE '{self.pick('2020-01-31', '2020-02-29', '2019-12-31', '2020-03-01', '2021-01-01')}'"
        if depth > 2 or r < 0.5:
            return self.pick("t.d", literal_date)
        if r < 0.75:
            return f"({self.date(depth + 1)} {self.pick('+', '-')} {self.pick('1', '30', '366')})"
        return f"({self.date(depth + 1)} {self.pick('+', '-')} INTERVAL {self.pick('1', '2')} " \
               f"{self.pick('DAY', 'WEEK', 'MONTH', 'YEAR')})"

    def text(self) -> str:
        r = self.rng.random()
        if r < 0.6:
            return "t.s"
        if r < 0.75:
            return f"(t.s || {self.pick(repr('!'), repr(''))})"
        if r < 0.85:
            return f"substring(t.s FROM {self.pick('1', '2')} FOR {self.pick('1', '3')})"
        return f"{self.pick('upper', 'lower')}(t.s)"

    def condition(self, depth: int = 0) -> str:
        r = self.rng.random()
        cmp = self.pick("<", "<=", "=", "<>", ">", ">=")
        if depth < 2 and r < 0.2:
            return f"({self.condition(depth + 1)} {self.pick('AND', 'OR')} {self.condition(depth + 1)})"
        if depth < 2 and r < 0.27:
            return f"NOT ({self.condition(depth + 1)})"
        if r < 0.6:
            return f"{self.number()} {cmp} {self.pick('0', '1', '2.5', '-3', '10', '1e308', 't.a', 't.x')}"
        if r < 0.72:
            return f"{self.date()} {cmp} {self.date()}"
        if r < 0.82:
            pattern = self.pick("'a%'", "'%b'", "'a_b'", "'é%'", "'%E%'", "'a\\%'", "'%ß%'", "'_'", "'APPLE'")
            return f"{self.text()} {self.pick('LIKE', 'NOT LIKE', 'ILIKE', 'NOT ILIKE')} {pattern}"
        if r < 0.88:
            return f"{self.text()} {cmp} {self.pick(repr('apple'), repr('école'), repr('B'), repr(''))}"
        if r < 0.94:
            return f"{self.number()} IS {self.pick('', 'NOT ')}DISTINCT FROM {self.number()}"
        return f"{self.number()} IS {self.pick('', 'NOT ')}NULL"

    def group_condition(self) -> str:
        aggregate = self.pick("sum", "avg", "min", "max", "count", "bool_or", "bool_and", "stddev_pop", "median")
        if aggregate in ("bool_or", "bool_and"):
            return f"{self.pick('', 'NOT ')}{aggregate}({self.condition(1)})"
        group = f"{aggregate}({self.number(1)})"
        self.groups.append(group)
        return f"{group} {self.pick('<', '>=', '=')} {self.pick('0', '1', '2.5', '-3')}"


@pytest.mark.parametrize("seed", range(8))
def test_random_constraints_mean_what_they_mean_in_duckdb(database, oracle, seed):
    grammar = Grammar(seed)
    for grouped in [False] * 40 + [True] * 10:
        constraint = grammar.constraint(grouped)
        agrees(database, oracle, constraint, GROUP_QUERY if grouped else ROW_QUERY,
               special_values(oracle, grammar.values, grammar.groups))



@pytest.mark.parametrize("dialect", ["sqlite", "postgres", "clickhouse", "datafusion"])
@pytest.mark.parametrize("constraint, printed", [
    # A guarded division or remainder may copy its operands: nested, they would grow the statement
    # exponentially, and the rewrite refuses them instead (or prints a form that does not copy).
    ("t.a" + " / t.b" * 24 + " < 1", False),
    ("t.a" + " % t.b" * 24 + " < 1", False),
    # Long chains that lower without copying are printed.
    (" AND ".join(f"t.a <> {i}" for i in range(4000)), True),
    ("t.a / t.b < 1 AND t.b / t.a < 1", True),
])
def test_lowered_constraints_stay_linear_in_their_size(dialect, constraint, printed):
    sql = rewritten(constraint, "SELECT id FROM t", dialect)
    assert sql is not None or not printed
    assert sql is None or len(sql) < 64 * len(constraint) + 4096
