"""The days between two dates, `a - b` in a constraint, printed for ClickHouse (through chdb) and DataFusion
over tables loaded from a Parquet file DuckDB wrote: ClickHouse reads its dates as Date32, which it does not
subtract, and DataFusion reads them as dates whose difference it then compares as a duration.

The oracle is DuckDB running the constraint itself on the same rows. A difference of two columns that the
catalog does not type stays `a - b` on ClickHouse, which it computes for Date columns and rejects for Date32
ones: there the query stops with ClickHouse's error, never with other rows.
"""

from __future__ import annotations

import json

import duckdb
import pytest

from conftest import unavailable
from quenmark import _lumaret

ROWS = "(1, DATE '2020-01-01', DATE '2020-01-05', 'a'), (2, DATE '2020-02-28', DATE '2020-03-01', 'a'), " \
       "(3, NULL, DATE '2020-01-01', 'b'), (4, DATE '1969-12-30', DATE '1970-01-02', 'b'), " \
       "(5, DATE '2021-03-01', DATE '2021-02-27', 'c')"

# (constraint, query); the query's answer on the rows (or groups) where DuckDB finds the constraint true.
CASES = [
    ("t.d2 - t.d1 <= 3", "SELECT id FROM t"),
    ("t.d2 - t.d1 > 0", "SELECT id FROM t"),
    ("(t.d2 - t.d1) * 2 <= 6", "SELECT id FROM t"),
    ("t.d2 - DATE '2020-01-01' <= 4", "SELECT id FROM t"),
    ("t.d2 - DATE '2020-01-01' + 1 > 2", "SELECT id FROM t"),
    ("sum(t.d2 - t.d1) >= 4", "SELECT g, count(*) AS n FROM t GROUP BY g"),
    ("max(t.d2 - DATE '2020-01-01') < 60", "SELECT g, count(*) AS n FROM t GROUP BY g"),
    # The DATE literal first.
    ("DATE '2020-03-01' - t.d1 >= 30", "SELECT id FROM t"),
    ("min(DATE '2021-01-01' - t.d2) > 300", "SELECT g, count(*) AS n FROM t GROUP BY g"),
]


@pytest.fixture(scope="module")
def parquet(tmp_path_factory):
    path = tmp_path_factory.mktemp("dates") / "t.parquet"
    duck = duckdb.connect()
    duck.execute(f"CREATE TABLE t AS SELECT * FROM (VALUES {ROWS}) AS v(id, d1, d2, g)")
    duck.execute(f"COPY t TO '{path}' (FORMAT parquet)")
    return duck, path


def expected(duck, constraint, sql):
    if "GROUP BY" in sql:
        return sorted(duck.execute(f"{sql} HAVING {constraint}").fetchall())
    return sorted(duck.execute(f"SELECT id FROM t WHERE {constraint}").fetchall())


def rewritten(constraint, sql, dialect, date_type=None):
    table = {"columns": ["id", "d1", "d2", "g"]}
    if date_type:
        table["types"] = {"d1": date_type, "d2": date_type}
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {"t": table}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return planner.transform_registered(sql)


@pytest.fixture(scope="module")
def clickhouse(parquet):
    try:
        import chdb.session
    except ImportError:
        unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
    _, path = parquet
    session = chdb.session.Session()
    session.query("CREATE DATABASE date32")
    session.query(f"CREATE TABLE date32.t ENGINE = Memory AS SELECT * FROM file('{path}', Parquet)")
    session.query("CREATE DATABASE date")
    session.query(f"CREATE TABLE date.t ENGINE = Memory AS SELECT id, toDate(d1) AS d1, toDate(d2) AS d2, g "
                  f"FROM file('{path}', Parquet)")
    assert "Date32" in session.query("SELECT toTypeName(d1) FROM date32.t LIMIT 1", "CSV").bytes().decode()
    yield session
    session.close()


@pytest.mark.parametrize("typed", [False, True], ids=["untyped", "typed"])
@pytest.mark.parametrize("database", ["date32", "date"])
@pytest.mark.parametrize("constraint,sql", CASES)
def test_clickhouse_counts_the_days_as_duckdb(parquet, clickhouse, database, typed, constraint, sql):
    duck, _ = parquet
    if database == "date":
        # ClickHouse's Date starts in 1970.
        duck = duckdb.connect()
        duck.execute(f"CREATE TABLE t AS SELECT * FROM (VALUES {ROWS}) AS v(id, d1, d2, g) WHERE id <> 4")
        clickhouse.query("ALTER TABLE date.t DELETE WHERE id = 4")
    date_type = ("Nullable(Date32)" if database == "date32" else "Date") if typed else None
    out = rewritten(constraint, sql, "clickhouse", date_type)
    clickhouse.query(f"USE {database}")
    try:
        rows = clickhouse.query(out, "ArrowTable").to_pylist()
    except Exception as error:
        # Two columns of unknown type: ClickHouse's own refusal of Date32 - Date32.
        assert not typed and database == "date32" and "ILLEGAL_TYPE_OF_ARGUMENT" in str(error), out
        return
    assert sorted(tuple(r.values()) for r in rows) == expected(duck, constraint, sql), out


@pytest.mark.parametrize("constraint,sql", CASES)
def test_datafusion_counts_the_days_as_duckdb(parquet, constraint, sql):
    try:
        import datafusion
    except ImportError:
        unavailable("the DataFusion engine is not installed (`make install` installs datafusion)")
    duck, path = parquet
    ctx = datafusion.SessionContext()
    ctx.register_parquet("t", str(path))
    out = rewritten(constraint, sql, "datafusion")
    rows = ctx.sql(out).to_arrow_table().to_pylist()
    assert sorted(tuple(r.values()) for r in rows) == expected(duck, constraint, sql), out


def output_planner(dialect):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {"t": {"columns": ["id", "d1", "d2", "g"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "_OUTPUT_.v > 3", "on_fail": "REMOVE"}]))
    return planner


# A statement's own difference, which an `_OUTPUT_` policy checks: the check reads the value the statement
# returns. (dialect, statement)
OUTPUT_CASES = [
    ("clickhouse", "SELECT id, d2 - DATE '2020-01-01' AS v FROM t"),
    ("clickhouse", "SELECT id, d2 - d1 AS v FROM t"),
    ("datafusion", "SELECT id, d2 - d1 AS v FROM t"),
    ("datafusion", "SELECT id, d2 - DATE '2020-01-01' AS v FROM t"),
]


@pytest.mark.parametrize("dialect,sql", OUTPUT_CASES)
def test_a_policy_on_a_difference_the_statement_returns(request, parquet, dialect, sql):
    out = output_planner(dialect).transform_registered(sql)
    if dialect == "clickhouse":
        clickhouse = request.getfixturevalue("clickhouse")
        clickhouse.query("USE date")
        run = lambda q: [tuple(r.values()) for r in clickhouse.query(q, "ArrowTable").to_pylist()]  # noqa: E731
    else:
        try:
            import datafusion
        except ImportError:
            unavailable("the DataFusion engine is not installed (`make install` installs datafusion)")
        ctx = datafusion.SessionContext()
        ctx.register_parquet("t", str(parquet[1]))
        run = lambda q: [tuple(r.values()) for r in ctx.sql(q).to_arrow_table().to_pylist()]  # noqa: E731
    expected = sorted(r for r in run(sql) if r[-1] is not None and r[-1] > 3)
    assert expected and sorted(run(out)) == expected, out
