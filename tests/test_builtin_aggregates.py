"""Every built-in aggregate of DuckDB, DataFusion and ClickHouse makes its SELECT aggregate, and is checked per
group on the database itself.

- The lists come from each installed database's own catalog (tools/aggregate_lists.py): a new version that
  adds an aggregate fails the first test until the engine's lists are generated again.
- Policy `sum(orders.amount) < 1000`, whole-table sum 4260. Oracle: an ungrouped SELECT's one group fails
  (REMOVE answers nothing, KILL stops the query); a grouped SELECT answers what it answers over a table
  holding only the orders of the regions whose sum passes, written by hand.
"""

from __future__ import annotations

import json
import pathlib
import sys

import duckdb
import pytest

from conftest import clickhouse_session, unavailable
from quenmark import _lumaret as m
from test_readme import block_after

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import aggregate_lists  # noqa: E402

ORDERS = [(1, "east", 400, 1), (2, "east", 300, 2), (3, "west", 900, 1), (4, "west", 500, 3), (5, "north", 100, 2),
          (6, "north", 2000, 2), (8, "south", 50, 4), (9, "solo", 10, 2)]
KEPT_REGIONS = {"east", "south", "solo"}  # sums 700, 50 and 10
KEPT = [row for row in ORDERS if row[1] in KEPT_REGIONS]
POLICY = "sum(orders.amount) < 1000"


def planner(dialect: str, on_fail: str = "REMOVE"):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": dialect,
                               "tables": {"orders": {"columns": ["id", "region", "amount", "cust"]}}}))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": POLICY, "on_fail": on_fail}]))
    return p


class DuckDb:
    def __init__(self):
        self.con = duckdb.connect()
        for name, rows in (("orders", ORDERS), ("kept", KEPT)):
            self.con.execute(f"CREATE TABLE {name} (id INTEGER, region VARCHAR, amount INTEGER, cust INTEGER)")
            self.con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?)", rows)
        self.con.create_function("lumaret_kill", self.kill, [], "BOOLEAN", side_effects=True)

    @staticmethod
    def kill():
        raise RuntimeError("a policy was violated")

    def rows(self, sql):
        return sorted(map(tuple, self.con.execute(sql).fetchall()), key=repr)


class ClickHouse:
    def __init__(self):
        self.session = clickhouse_session("builtin_aggregates")
        self.session.query(block_after("ClickHouse (`lumaret_kill` only", "sql")[0])
        for name, rows in (("orders", ORDERS), ("kept", KEPT)):
            self.session.query(f"CREATE TABLE {name} (id Int32, region String, amount Int32, cust Int32) "
                               "ENGINE = Memory")
            self.session.query(f"INSERT INTO {name} VALUES " + ", ".join(f"({i}, '{r}', {a}, {c})"
                                                                      for i, r, a, c in rows))

    def rows(self, sql):
        result = json.loads(self.session.query(sql, "JSONCompact").bytes() or b'{"data": []}')["data"]
        return sorted(map(tuple, result), key=repr)


class DataFusion:
    def __init__(self):
        try:
            import datafusion
            import pyarrow
        except ImportError:
            unavailable("datafusion is not installed")
        self.ctx = datafusion.SessionContext()
        exec(block_after("DataFusion (Python", "python")[0], {"ctx": self.ctx})
        for name, rows in (("orders", ORDERS), ("kept", KEPT)):
            self.ctx.register_record_batches(name, [[pyarrow.RecordBatch.from_pylist(
                [{"id": i, "region": r, "amount": a, "cust": c} for i, r, a, c in rows])]])

    def rows(self, sql):
        return sorted((tuple(row.values()) for row in self.ctx.sql(sql).to_pylist()), key=repr)


DATABASES = {"duckdb": DuckDb, "clickhouse": ClickHouse, "datafusion": DataFusion}


@pytest.fixture(scope="module")
def databases():
    """Each database, made when a test first asks for it."""
    made = {}

    def of(dialect):
        if dialect not in made:
            made[dialect] = DATABASES[dialect]()
        return made[dialect]

    return of


BUILTINS = {"duckdb": aggregate_lists.duckdb_aggregates, "datafusion": aggregate_lists.datafusion_aggregates,
            "clickhouse": aggregate_lists.clickhouse_aggregates}


def combined_names():
    """A few ClickHouse aggregates under each combinator suffix, once and stacked."""
    suffixes = sorted(aggregate_lists.clickhouse_combinators())
    names = [f"{base}{suffix}" for base in ("sum", "stddevPop", "groupUniqArray") for suffix in suffixes]
    return names + [f"uniq{a}{b}" for a in suffixes for b in ("OrNull", "State", "Merge", "If")]


@pytest.mark.parametrize("dialect", sorted(BUILTINS))
def test_every_builtin_aggregate_makes_a_select_aggregate(dialect):
    try:
        names = BUILTINS[dialect]()
    except ImportError:
        unavailable(f"the {dialect} engine is not installed")
    if dialect == "clickhouse":
        names |= set(combined_names())
    p = planner(dialect)
    # A SELECT taken for a plain one gets the constraint on each row, in its WHERE.
    plain = sorted(name for name in names if "HAVING" not in p.transform_registered(f"SELECT {name}(amount) FROM orders"))
    assert plain == []


# (dialects, aggregate call over orders): each is the only aggregate of its SELECT.
CALLS = [
    (("duckdb",), "geomean(amount)"),
    (("duckdb",), "geometric_mean(amount)"),
    (("duckdb",), "weighted_avg(amount, cust)"),
    (("duckdb",), "wavg(amount, cust)"),
    (("duckdb", "datafusion"), "string_agg(region, ',' ORDER BY id)"),
    (("datafusion",), "approx_median(amount)"),
    (("datafusion",), "stddev(amount)"),
    (("datafusion",), "regr_count(amount, cust)"),
    (("datafusion",), "var_population(amount)"),
    (("datafusion",), "covar(amount, cust)"),
    (("datafusion", "clickhouse"), "any_value(cust)"),
    (("clickhouse",), "stddevPop(amount)"),
    (("clickhouse",), "medianExact(amount)"),
    (("clickhouse",), "length(groupUniqArray(region))"),
    (("clickhouse",), "groupBitOr(cust)"),
    (("clickhouse",), "anyHeavy(cust)"),
    (("clickhouse",), "uniqHLL12(cust)"),
    (("clickhouse",), "skewPop(amount)"),
    (("clickhouse",), "sumWithOverflow(amount)"),
    (("clickhouse",), "singleValueOrNull(cust)"),
    (("clickhouse",), "group_concat(region)"),
    (("clickhouse",), "max_by(id, amount)"),
    (("clickhouse",), "sumIf(amount, id > 1)"),
    (("clickhouse",), "sumArray([amount])"),
    (("clickhouse",), "sumOrDefault(amount)"),
    (("clickhouse",), "sumIfOrNull(amount, id > 1)"),
    (("clickhouse",), "countDistinct(cust)"),
    (("clickhouse",), "finalizeAggregation(sumState(amount))"),
    (("clickhouse",), "sumForEach([amount, id])"),
]
AGGREGATES = [(dialect, call) for dialects, call in CALLS for dialect in dialects]


@pytest.mark.parametrize("grouped", [False, True], ids=["ungrouped", "grouped"])
@pytest.mark.parametrize("dialect, call", AGGREGATES)
def test_an_aggregate_is_checked_per_group(databases, dialect, call, grouped):
    db = databases(dialect)
    sql = (f"SELECT region, {call} AS v FROM orders GROUP BY region" if grouped
           else f"SELECT {call} AS v FROM orders")
    expected = db.rows(sql.replace("FROM orders", "FROM kept")) if grouped else []
    rewritten = planner(dialect).transform_registered(sql)
    assert db.rows(rewritten) == expected, rewritten


@pytest.mark.parametrize("dialect, call", AGGREGATES)
def test_a_kill_policy_stops_the_failing_group(databases, dialect, call):
    # The check runs on the database (no check of a single row that it rejects) and fails the one group.
    db = databases(dialect)
    p = planner(dialect, "KILL")
    with pytest.raises(Exception, match="a policy was violated"):
        db.rows(p.transform_registered(f"SELECT {call} AS v FROM orders"))
    kept = f"SELECT region, {call} AS v FROM orders WHERE region IN ('east', 'south', 'solo') GROUP BY region"
    assert db.rows(p.transform_registered(kept)) == db.rows(kept.replace("FROM orders", "FROM kept"))


# (statement, whether its one group passes): an aggregate only in the ORDER BY, the HAVING, QUALIFY or a named
# window makes the SELECT one group all the same.
ONE_GROUP = [
    ("SELECT 1 AS one FROM orders ORDER BY sum(amount)", False),
    ("SELECT 1 AS one FROM orders WHERE region = 'east' ORDER BY max(amount) DESC", True),
    ("SELECT 1 AS one FROM orders HAVING count(*) > 0", False),
    ("SELECT 1 AS one FROM orders WHERE region IN ('south', 'solo') HAVING min(amount) > 0", True),
    ("SELECT d.one FROM (SELECT 1 AS one FROM orders ORDER BY sum(amount)) AS d", False),
    ("WITH c AS (SELECT 1 AS one FROM orders WHERE region = 'south' ORDER BY sum(amount)) SELECT one FROM c", True),
    ("SELECT rank() OVER w AS r FROM orders WINDOW w AS (ORDER BY sum(amount))", False),
    ("SELECT rank() OVER w AS r FROM orders WHERE region = 'east' WINDOW w AS (ORDER BY sum(amount))", True),
    ("SELECT 1 AS one FROM orders QUALIFY rank() OVER (ORDER BY sum(amount)) = 1", False),
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("dialect", sorted(DATABASES))
@pytest.mark.parametrize("sql, passes", ONE_GROUP)
def test_an_aggregate_only_in_order_by_or_having_makes_one_group(databases, dialect, sql, passes, on_fail):
    db = databases(dialect)
    rewritten = planner(dialect, on_fail).transform_registered(sql)
    if passes:
        assert db.rows(rewritten) == db.rows(sql) == [(1,)], rewritten
    elif on_fail == "KILL":
        with pytest.raises(Exception, match="a policy was violated"):
            db.rows(rewritten)
    else:
        assert db.rows(rewritten) == [], rewritten


@pytest.mark.parametrize("column", ["amount", "f"])
@pytest.mark.parametrize("quantile", ["median({})", "quantile_cont({}, 0.5)", "quantile_cont({}, 0.25)"])
def test_a_clickhouse_quantile_of_a_decimal(databases, quantile, column):
    # The median of a Decimal column is DuckDB's DECIMAL, from ClickHouse's exact lower and upper medians, and
    # keeps the groups a float column's keeps. At another fraction no ClickHouse form gives DuckDB's quantile
    # of a DECIMAL (cut to its scale) for certain: the query stops, saying why.
    db = databases("clickhouse")
    db.session.query("CREATE TABLE IF NOT EXISTS dorders (region String, amount Decimal(10, 2), f Float64) "
                     "ENGINE = Memory")
    db.session.query("TRUNCATE TABLE dorders")
    db.session.query("INSERT INTO dorders VALUES " + ", ".join(f"('{r}', {a}, {a})" for _, r, a, _ in ORDERS))
    constraint = quantile.format(f"dorders.{column}") + " < 400"
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["dorders"], "constraint": constraint, "on_fail": "REMOVE"}]))
    rewritten = p.transform_registered("SELECT region, count(*) FROM dorders GROUP BY region", dialect="clickhouse")
    if column == "amount" and "0.25" in quantile:
        with pytest.raises(Exception, match="of a Decimal value at a fraction other than 0.5 has no exact"):
            db.rows(rewritten)
    else:  # east 350 (0.25: 325), south 50, solo 10 pass; west 700 (600) and north 1050 (575) fail
        assert db.rows(rewritten) == [("east", 2), ("solo", 1), ("south", 1)]
