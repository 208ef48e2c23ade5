"""ClickHouse's own query parameters, {name:Type}, come back as written under policies, and the rewritten
query binds them on ClickHouse (embedded, through chdb) to the rows of the table without the forbidden ones."""

from __future__ import annotations

import json

import pytest

from conftest import unavailable
from quenmark import _lumaret

ROWS = "(1, 5, 'x', '2024-01-02'), (2, -1, 'y', '2024-03-04'), (3, 7, 'z', '2024-05-06'), (4, -3, 'x', '2024-07-08')"
PARAMS = {"lo": 2, "tag": "t", "names": "['x', 'z']", "day": "2024-04-01 00:00:00", "n": 3}

# (query, where the parameters stand)
CASES = {
    "comparison": "SELECT id FROM t WHERE id >= {lo:UInt32} ORDER BY id",
    "select item and a function's argument": "SELECT id, {tag: String} AS tag FROM t WHERE has({names:Array(String)}, s) "
                                             "ORDER BY id",
    "type with arguments, LIMIT": "SELECT id FROM t WHERE d < {day:DateTime64(3, 'UTC')} ORDER BY id LIMIT {n:UInt8}",
    "aggregate": "SELECT s, count(*) AS k FROM t WHERE id < {n:Int64} GROUP BY s ORDER BY s",
}


@pytest.fixture(scope="module")
def session():
    try:
        import chdb.session
    except ImportError:
        unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
    session = chdb.session.Session()
    for database, condition in (("policed", "true"), ("allowed", "a >= 0")):
        session.query(f"CREATE DATABASE {database}")
        session.query(f"CREATE TABLE {database}.t (id Int32, a Int32, s String, d DateTime) ENGINE = Memory")
        session.query(f"INSERT INTO {database}.t SELECT * FROM values('id Int32, a Int32, s String, d DateTime', "
                      f"{ROWS}) WHERE {condition}")
    yield session
    session.close()


def run(session, database: str, sql: str) -> str:
    session.query(f"USE {database}")
    return session.query(sql, "CSV", params=PARAMS).bytes().decode()


@pytest.mark.parametrize("case", sorted(CASES))
def test_parameters_are_printed_back_and_bound(session, case):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": "clickhouse", "tables": {"t": {"columns": ["id", "a", "s", "d"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.a >= 0", "on_fail": "REMOVE"}]))
    query = CASES[case]
    rewritten = planner.transform_registered(query)
    expected = run(session, "allowed", query)
    assert expected and run(session, "policed", rewritten) == expected, rewritten


@pytest.mark.parametrize("query", [
    "SELECT id FROM {table:Identifier}",
    "SELECT {column: identifier } FROM t",
])
def test_a_parameter_that_names_a_table_or_column_is_refused(query):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": "clickhouse", "tables": {"t": {"columns": ["id", "a"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.a >= 0", "on_fail": "REMOVE"}]))
    with pytest.raises(_lumaret.LumaretRewriteError, match="Identifier"):
        planner.transform_registered(query)


def test_a_policy_over_an_output_that_holds_a_parameter_binds_it(session):
    # The output value is copied into the check with its parameter: the rows that come back are the
    # original's whose value passes.
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": "clickhouse", "tables": {"t": {"columns": ["id", "a", "s", "d"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "_OUTPUT_.v > 6", "on_fail": "REMOVE"}]))
    query = "SELECT id, a * {n:Int64} AS v FROM t ORDER BY id"
    rewritten = planner.transform_registered(query)
    rows = [line.split(",") for line in run(session, "policed", query).split()]
    expected = "".join(f"{i},{v}\n" for i, v in rows if int(v) > 6)
    assert expected and run(session, "policed", rewritten) == expected, rewritten
