"""INSERT under policies that check the rows it writes (sink policies and `_OUTPUT_` policies), run on a real
DuckDB.

Oracle: the rewritten statement leaves the tables exactly as a hand-written statement that writes only what
the policies allow. A check reads the value written into each target column: the item at its position (by
name with BY NAME), through derived tables, CTEs and set operations, in VALUES rows and in the row that
ON CONFLICT DO UPDATE makes.
"""

import json

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

ORDERS = [(1, 100, "EU"), (2, 450, "EU"), (3, 700, "US"), (4, None, "EU"), (5, 20, "US"), (6, 3, "EU")]
T_ROWS = [(1, 3), (2, 7), (3, 10)]
SRC = [(1, "EU"), (1, "EU"), (2, "EU"), (2, "US"), (3, "US")]
CATALOG = {"tables": {"sink": {"columns": ["id", "amount"]}, "orders": {"columns": ["id", "amount", "region"]},
                      "t": {"columns": ["id", "x"]}, "src": {"columns": ["k", "region"]},
                      "totals": {"columns": ["k", "n"]}}}

SINK = {"sources": ["orders"], "sink": "sink", "constraint": "sink.amount < 500", "on_fail": "REMOVE"}
OUTPUT = {"sources": ["orders"], "constraint": "_OUTPUT_.amount < 500", "on_fail": "REMOVE"}
ROWS_ONLY = {"sources": [], "sink": "sink", "constraint": "sink.amount < 500", "on_fail": "REMOVE"}
T_POLICY = {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "REMOVE"}


class Killed(Exception):
    pass


def kill():
    raise Killed("killed")


def database(keyed=False):
    con = create_tables(duckdb.connect(), {
        "orders": ("id INTEGER, amount INTEGER, region VARCHAR", ORDERS),
        "sink": (f"id INTEGER{' PRIMARY KEY' if keyed else ''}, amount INTEGER", [(2, 10), (6, 1)] if keyed else []),
        "t": ("id INTEGER, x INTEGER", T_ROWS),
        "src": ("k INTEGER, region VARCHAR", SRC),
        "totals": ("k INTEGER, n INTEGER", []),
    })
    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    con.create_function("judge", lambda violation: not violation, ["BOOLEAN"], "BOOLEAN")
    con.create_function("zero", lambda id_, amount: {"id": id_, "amount": 0}, ["INTEGER", "INTEGER"],
                        "STRUCT(id INTEGER, amount INTEGER)")
    return con


def tables_after(sql, keyed=False):
    con = database(keyed)
    con.execute(sql)
    return {name: sorted(con.execute(f"SELECT * FROM {name}").fetchall(), key=repr) for name in ("sink", "t", "totals")}


def planner(specs, catalog=True):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(CATALOG))
    p.register_aggregate_function_name("arbitrary", None, "opaque")
    p.register_policy_specs(json.dumps(specs))
    return p


# (policy, statement, hand-written statement that writes what the policy allows)
CASES = [
    # Target columns are filled by position: without a column list in the catalog's order.
    (SINK, "INSERT INTO sink SELECT id AS amount, amount AS id FROM orders",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE amount < 500"),
    (SINK, "INSERT INTO sink (amount, id) SELECT id * 100 AS id, id + 10 AS amount FROM orders",
     "INSERT INTO sink SELECT id + 10, id * 100 FROM orders WHERE id * 100 < 500"),
    (SINK, "INSERT INTO sink BY NAME SELECT id * 100 AS amount, id + 10 AS id FROM orders",
     "INSERT INTO sink SELECT id + 10, id * 100 FROM orders WHERE id * 100 < 500"),
    # Each operand of a set operation by position.
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders UNION ALL SELECT 1 AS amount, 9999 AS id FROM orders",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE amount < 500"),
    # The value written, not the one read below it.
    (SINK, "INSERT INTO sink SELECT id, amount FROM (SELECT id, amount * 2 AS amount FROM orders) d",
     "INSERT INTO sink SELECT id, amount * 2 FROM orders WHERE amount * 2 < 500"),
    (SINK, "INSERT INTO sink WITH c AS (SELECT id, amount FROM orders) SELECT id, amount * 2 AS amount FROM c",
     "INSERT INTO sink SELECT id, amount * 2 FROM orders WHERE amount * 2 < 500"),
    (SINK, "WITH c AS (SELECT id, amount FROM orders) INSERT INTO sink SELECT id, amount * 2 AS amount FROM c",
     "INSERT INTO sink SELECT id, amount * 2 FROM orders WHERE amount * 2 < 500"),
    (SINK, "INSERT INTO sink SELECT x.id, x.amount FROM (SELECT id, amount FROM orders WHERE id > 1) x",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE id > 1 AND amount < 500"),
    (SINK, "INSERT INTO sink SELECT 7, (SELECT max(amount) FROM orders)", "INSERT INTO sink SELECT 7, 1 WHERE false"),
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders WHERE id < 4 UNION ALL (SELECT 8, max(amount) FROM orders)",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE id < 4 AND amount < 500"),
    # A grouped SELECT's rows are its groups: checked after grouping, also where the check reads no aggregate.
    (SINK, "INSERT INTO sink SELECT max(id), 9999 FROM orders", "INSERT INTO sink SELECT 1, 1 WHERE false"),
    (OUTPUT, "INSERT INTO sink SELECT count(*), max(amount) FROM orders GROUP BY region", "INSERT INTO sink VALUES (4, 450)"),
    # The rows are checked before a limit picks them.
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders ORDER BY id LIMIT 3",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE id IN (1, 2, 5)"),
    (OUTPUT, "INSERT INTO sink WITH c AS (SELECT id, amount FROM orders) SELECT id, amount * 2 AS amount FROM c",
     "INSERT INTO sink SELECT id, amount * 2 FROM orders WHERE amount * 2 < 500"),
    (OUTPUT, "INSERT INTO sink (amount, id) SELECT id, amount FROM orders",
     "INSERT INTO sink (amount, id) SELECT id, amount FROM orders"),
    # VALUES rows are checked one by one.
    (ROWS_ONLY, "INSERT INTO sink VALUES (1, 9999), (2, 5), (3, NULL)", "INSERT INTO sink VALUES (2, 5)"),
    (ROWS_ONLY, "INSERT INTO sink (amount, id) VALUES (9999, 1), (5, 2)", "INSERT INTO sink VALUES (2, 5)"),
    (ROWS_ONLY, "INSERT INTO sink SELECT 1, 2 UNION ALL VALUES (3, 4000)", "INSERT INTO sink VALUES (1, 2)"),
    # A user function gets a failing row under the target's column names and writes what it returns.
    ({**ROWS_ONLY, "on_fail": "UDF zero"}, "INSERT INTO sink VALUES (1, 9999), (2, 5)",
     "INSERT INTO sink VALUES (1, 0), (2, 5)"),
    # A policy without a sink reads its source, even when the INSERT writes into that table.
    (T_POLICY, "INSERT INTO t (id, x) SELECT id + 100, 100 FROM t", "INSERT INTO t SELECT id + 100, 100 FROM t WHERE x > 5"),
]


@pytest.mark.parametrize("policy, sql, expected", CASES)
def test_insert_writes_what_the_policies_allow(policy, sql, expected):
    rewritten = planner([policy]).transform_registered(sql)
    assert tables_after(rewritten) == tables_after(expected), rewritten


# The row ON CONFLICT DO UPDATE writes is checked too; the sink holds (2, 10) and (6, 1) before.
CONFLICT_CASES = [
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders WHERE id > 1 ON CONFLICT (id) DO UPDATE SET amount = 9999",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE id > 1 AND amount < 500 ON CONFLICT (id) DO NOTHING"),
    (SINK, "INSERT INTO sink AS s SELECT id, amount FROM orders ON CONFLICT (id) DO UPDATE SET amount = "
           "s.amount * 100 + excluded.amount",
     "INSERT INTO sink SELECT id, amount FROM orders WHERE amount < 500 AND id <> 2 ON CONFLICT (id) DO UPDATE SET "
     "amount = 103"),
    (ROWS_ONLY, "INSERT INTO sink VALUES (6, 700), (2, 400) ON CONFLICT (id) DO UPDATE SET amount = excluded.amount + 200",
     "UPDATE sink SET amount = 600 WHERE false"),
]


@pytest.mark.parametrize("policy, sql, expected", CONFLICT_CASES)
def test_on_conflict_update_writes_what_the_policies_allow(policy, sql, expected):
    rewritten = planner([policy]).transform_registered(sql)
    assert tables_after(rewritten, keyed=True) == tables_after(expected, keyed=True), rewritten


# (policy, statement, whether it writes a row whose checked value is not below 500 or NULL)
KILL_CASES = [
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders WHERE amount < 200", False),
    (SINK, "INSERT INTO sink SELECT id, amount FROM orders WHERE id = 4", True),
    (SINK, "INSERT INTO sink SELECT id, amount FROM (SELECT id, amount * 10 AS amount FROM orders WHERE id = 1) d", True),
    (SINK, "INSERT INTO sink (amount, id) SELECT id, amount FROM orders WHERE id = 3", False),
    (ROWS_ONLY, "INSERT INTO sink VALUES (3, 600)", True),
]


@pytest.mark.parametrize("policy, sql, dies", KILL_CASES)
def test_kill_aborts_exactly_when_a_failing_row_is_written(policy, sql, dies):
    rewritten = planner([{**policy, "on_fail": "KILL"}]).transform_registered(sql)
    if dies:
        with pytest.raises(duckdb.Error, match="killed"):
            tables_after(rewritten)
    else:
        assert tables_after(rewritten) == tables_after(sql), rewritten


@pytest.mark.parametrize("sql, dies", [
    ("INSERT INTO sink VALUES (2, 1) ON CONFLICT (id) DO UPDATE SET amount = 9999", True),
    ("INSERT INTO sink VALUES (3, 1) ON CONFLICT (id) DO UPDATE SET amount = 9999", False),
])
def test_kill_on_conflict_update_fires_only_on_the_update_it_checks(sql, dies):
    rewritten = planner([{**ROWS_ONLY, "on_fail": "KILL"}]).transform_registered(sql)
    if dies:
        with pytest.raises(duckdb.Error, match="killed"):
            tables_after(rewritten, keyed=True)
    else:
        assert tables_after(rewritten, keyed=True) == tables_after(sql, keyed=True), rewritten


# Rows of each group k of src are aggregated in a CTE; the policy checks a group by aggregates of its rows
# that the CTE computes as hidden columns: one region, and that region EU.
GROUPS = ("INSERT INTO totals (k, n) WITH base AS (SELECT k, region FROM src{}), agg AS (SELECT k, count(*) AS n "
          "FROM base GROUP BY k) SELECT k, n FROM agg")
GROUP_CHECK = "arbitrary(src.region) = 'EU' AND count(DISTINCT src.region) = 1 AND {}.n > 0"


@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF judge"])
@pytest.mark.parametrize("where, allowed", [(" WHERE k = 1", True), (" WHERE k = 2", False), ("", False)])
@pytest.mark.parametrize("written", ["totals", "_OUTPUT_"])
def test_aggregates_of_the_written_groups_are_checked(written, on_fail, where, allowed):
    """A policy naming the written rows by _OUTPUT_ checks them as one naming the sink does: the statement
    stays a write, and writes what the policy allows."""
    policy = {"sources": ["src"], "constraint": GROUP_CHECK.format(written), "on_fail": on_fail}
    if written == "totals":
        policy["sink"] = "totals"
    rewritten = planner([policy]).transform_registered(GROUPS.format(where))
    if written == "totals":
        assert "__lumaret_arbitrary_region" in rewritten and "__lumaret_count_distinct_one" in rewritten
    if allowed:
        assert tables_after(rewritten)["totals"] == [(1, 2)]
    elif on_fail == "KILL":
        with pytest.raises(duckdb.Error, match="killed"):
            tables_after(rewritten)
    else:
        assert tables_after(rewritten)["totals"] == []


def test_an_aggregation_cte_read_twice_is_refused():
    # Each reading brings its own hidden columns: a check could not tell whose groups it reads.
    policy = {"sources": ["src"], "sink": "totals", "constraint": GROUP_CHECK.format("totals"), "on_fail": "KILL"}
    sql = ("INSERT INTO totals (k, n) WITH base AS (SELECT k, region FROM src), agg AS (SELECT k, count(*) AS n "
           "FROM base GROUP BY k) SELECT a.k, b.n FROM agg a JOIN agg b ON a.k = b.k")
    with pytest.raises(m.LumaretRewriteError, match="reads agg more than once"):
        planner([policy]).transform_registered(sql)


@pytest.mark.parametrize("sql, expected", [
    ("SELECT max(id), 9999 AS amount FROM orders", []),
    ("SELECT region, max(amount) AS amount FROM orders GROUP BY region", [("EU", 450)]),
])
def test_output_policy_of_a_grouped_query_checks_its_groups(sql, expected):
    for on_fail in ("REMOVE", "UDF lumaret_kill"):
        rewritten = planner([{**OUTPUT, "on_fail": on_fail}]).transform_registered(sql)
        if on_fail == "REMOVE":
            assert database().execute(rewritten).fetchall() == expected, rewritten
        else:
            with pytest.raises(duckdb.Error, match="killed"):
                database().execute(rewritten).fetchall()


# (policies, statement, words of the refusal, catalog synced)
REFUSED = [
    ([SINK], "INSERT INTO sink (id) SELECT id FROM orders", "sink.amount is not a projected output column", True),
    ([SINK], "INSERT INTO sink SELECT id AS amount, amount AS id FROM orders", "are not known", False),
    ([{**SINK, "constraint": "sink.amount < orders.amount"}],
     "INSERT INTO sink SELECT id, amount FROM (SELECT id, amount FROM orders) d", "does not read directly", True),
    ([SINK], "INSERT INTO sink SELECT id, row_number() OVER () FROM orders", "window function", True),
    ([SINK], "INSERT INTO sink SELECT id, amount FROM orders UNION BY NAME SELECT id, amount FROM orders", "BY NAME", True),
    ([SINK], "INSERT INTO sink SELECT * FROM orders", "follows a wildcard", True),
    ([OUTPUT], "SELECT count(*) FROM orders", "_OUTPUT_.amount is not a projected output column", True),
    ([{**OUTPUT, "constraint": "_OUTPUT_.amount < (SELECT max(id) FROM t WHERE t.x = _OUTPUT_.id)"}],
     "SELECT id, amount FROM orders", "inside a subquery", True),
    ([ROWS_ONLY], "INSERT INTO sink DEFAULT VALUES", "sink.amount < 500", True),
    ([ROWS_ONLY], "INSERT INTO sink VALUES (1, DEFAULT)", "DEFAULT", True),
    ([{**ROWS_ONLY, "on_fail": "UDF fix"}], "INSERT INTO sink VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET amount = 3",
     "ON CONFLICT DO UPDATE", True),
    ([{"sources": ["src"], "constraint": GROUP_CHECK.format("_OUTPUT_"), "on_fail": "KILL"}],
     "INSERT INTO totals (k, n) WITH agg AS (SELECT k, count(*) AS n FROM src GROUP BY k) SELECT k, n FROM agg",
     "does not read directly", True),
]


@pytest.mark.parametrize("specs, sql, words, catalog", REFUSED)
def test_statements_whose_written_rows_cannot_be_checked_are_refused(specs, sql, words, catalog):
    with pytest.raises(m.LumaretRewriteError, match=words.replace("(", r"\(").replace(")", r"\)").replace("*", r"\*")):
        planner(specs, catalog).transform_registered(sql)


# PostgreSQL fills the leading columns of the target with rows shorter than it. The column list the rewrite
# writes (in the catalog's order) names as many columns as the rows hold. (statement, what the policies let it
# write): the policy on orders removes its row of amount 700; the sink policy on wide a written id of 500 or more.
SHORT_ROWS = [
    ("INSERT INTO wide SELECT id FROM orders", "INSERT INTO wide SELECT id FROM orders WHERE amount < 500"),
    ("INSERT INTO wide SELECT id, amount FROM orders UNION ALL SELECT id, amount FROM orders WHERE id = 1",
     "INSERT INTO wide SELECT id, amount FROM orders WHERE amount < 500 UNION ALL VALUES (1, 100)"),
    ("INSERT INTO wide (SELECT 1000, 2 UNION ALL SELECT 4, 5)", "INSERT INTO wide VALUES (4, 5)"),
    ("INSERT INTO wide VALUES (700, 6), (8, 8)", "INSERT INTO wide VALUES (8, 8)"),
    # The catalog tells how many columns a wildcard stands for.
    ("INSERT INTO plain SELECT * FROM orders", "INSERT INTO plain SELECT * FROM orders WHERE amount < 500"),
    ("INSERT INTO plain SELECT o.*, t.x FROM orders AS o JOIN t USING (id)",
     "INSERT INTO plain SELECT 1, 100, 3"),
]


@pytest.fixture(scope="module")
def postgres_tables(postgres_server):
    con = postgres_server.fresh_database("insert_short_rows")
    for name, (columns, rows) in {"orders": ("id INTEGER, amount INTEGER", [(1, 100), (3, 700), (4, None)]),
                                  "t": ("id INTEGER, x INTEGER", T_ROWS),
                                  "wide": ("id INTEGER, amount INTEGER, note TEXT", []),
                                  "plain": ("id INTEGER, amount INTEGER, x INTEGER, note TEXT", [])}.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.cursor().executemany(f"INSERT INTO {name} VALUES (%s, %s)", rows)
    yield con
    con.close()


@pytest.mark.parametrize("sql, expected", SHORT_ROWS)
def test_rows_shorter_than_the_target_fill_its_leading_columns_on_postgres(postgres_tables, sql, expected):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": "postgres", "tables": {
        "orders": {"columns": ["id", "amount"]}, "t": {"columns": ["id", "x"]},
        "wide": {"columns": ["id", "amount", "note"]}, "plain": {"columns": ["id", "amount", "x", "note"]}}}))
    p.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": "orders.amount < 500", "on_fail": "REMOVE"},
        {"sources": [], "sink": "wide", "constraint": "wide.id < 500", "on_fail": "REMOVE"}]))
    rewritten = p.transform_registered(sql)
    written = []
    for statement in (rewritten, expected):
        try:
            postgres_tables.execute(statement)
            written.append([sorted(postgres_tables.execute(f"SELECT * FROM {name}").fetchall(), key=repr)
                            for name in ("wide", "plain")])
        finally:
            postgres_tables.execute("DELETE FROM wide; DELETE FROM plain")
    assert written[0] == written[1], rewritten
