"""A KILL fires for every failing row whose presence can change the answer, on DuckDB, SQLite and PostgreSQL,
also where the row decides the answer without reaching it (an outer join read as an anti-join, a HAVING, an
OFFSET, a filter over a derived table's values); it may skip a row that an inner join or the WHERE rejects on
its own joined values, and a row ranked below the rows an ORDER BY ... LIMIT keeps.

The oracle shares no code with the rewriter: each statement runs over all rows and over the passing rows
only; where the answers differ the rewritten statement must be killed. The controls must not be killed and
answer as the statement does.
"""

import inspect
import json
import re
import sqlite3

import duckdb
from quenmark import _lumaret
import pytest

from small_tables import database_of, kill_function, killed, planner_of, rows

# Order 6 (amount 2000) is the one failing row.
ORDERS = [(1, "east", 400, 1), (2, "east", 300, 2), (3, "west", 900, 1), (4, "west", 500, 3), (5, "north", 100, 2),
          (6, "north", 2000, 2), (8, "south", 50, 4), (9, "solo", 10, 2)]
CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]
ORDER_COLUMNS = "id INTEGER, region VARCHAR(8), amount INTEGER, cust INTEGER"
CUSTOMER_COLUMNS = "id INTEGER, name VARCHAR(8)"
KILL = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "KILL"}
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount", "cust"]},
                      "customers": {"columns": ["id", "name"]}}}

DECIDING = [
    # An outer join read as an anti-join: bob's absence tells that order 6 exists.
    "SELECT c.name FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 WHERE o.id IS NULL",
    "SELECT c.name FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 "
    "WHERE coalesce(o.id, 0) = 0",
    "SELECT c.name FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 "
    "GROUP BY c.name HAVING count(o.id) = 0",
    "SELECT c.name FROM orders o RIGHT JOIN customers c ON o.cust = c.id AND o.amount > 1000 WHERE o.id IS NULL",
    "SELECT c.name FROM customers c WHERE NOT EXISTS "
    "(SELECT 1 FROM orders o WHERE o.cust = c.id AND o.amount > 1000)",
    # A group that HAVING drops because of the failing row.
    "SELECT region FROM orders GROUP BY region HAVING max(amount) < 1500",
    "SELECT count(*) FROM orders HAVING max(amount) < 1500",
    # A row that OFFSET skips.
    "SELECT id FROM orders ORDER BY amount DESC LIMIT 2 OFFSET 1",
    # Under a limit: a row no rank reaches, and a row of a group the limit does not pick that moves its group.
    "SELECT c.name FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 WHERE o.id IS NULL "
    "ORDER BY c.name LIMIT 2",
    "SELECT region FROM orders GROUP BY region ORDER BY count(*), region LIMIT 1",
    "SELECT id FROM orders ORDER BY amount DESC LIMIT -1 OFFSET 1",
    # Ranked below the limit, but its absence would leave bob's row NULL-filled, which ranks first.
    "SELECT c.name, o.amount FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 "
    "ORDER BY o.amount NULLS FIRST, c.name DESC LIMIT 3",
    # A filter over a derived table's or CTE's values that the failing row decides.
    "SELECT d.region FROM (SELECT region, max(amount) AS m FROM orders GROUP BY region) AS d WHERE d.m < 1500",
    "WITH s AS (SELECT cust, sum(amount) AS total FROM orders GROUP BY cust) "
    "SELECT c.name FROM customers c LEFT JOIN s ON s.cust = c.id WHERE s.total IS NULL OR s.total < 1500",
    "SELECT c.name FROM customers c LEFT JOIN (SELECT cust, amount FROM orders WHERE amount > 1000) AS big "
    "ON big.cust = c.id WHERE big.cust IS NULL",
    # An outer filter over a derived table's or CTE's plain columns that keeps the failing row, or that the
    # derived table's own check could not skip it by: a limit inside, a NULL-filled side, a second read.
    "SELECT d.id FROM (SELECT id, region FROM orders) AS d WHERE d.region <> 'east'",
    "SELECT d.id FROM (SELECT id, region FROM orders ORDER BY amount DESC LIMIT 3) AS d WHERE d.region <> 'north'",
    # The failing row takes the limit's only place and the outer filter rejects it: a filter the database moves
    # into the check's block must not keep the check from meeting the picked rows.
    "SELECT d.id FROM (SELECT id, amount FROM orders ORDER BY amount DESC LIMIT 1) AS d WHERE d.amount < 1500",
    "SELECT d.id FROM (SELECT id, amount, lag(amount) OVER (ORDER BY id) AS prev FROM orders "
    "ORDER BY amount DESC LIMIT 1) AS d WHERE d.amount < 1500",
    "SELECT c.name FROM customers c LEFT JOIN (SELECT cust, region FROM orders WHERE amount > 1000) AS d "
    "ON d.cust = c.id WHERE d.region IS NULL",
    "WITH s AS (SELECT id, region, cust FROM orders) "
    "SELECT a.id, b.id FROM s AS a JOIN s AS b ON a.cust = b.cust WHERE a.region <> 'north'",
    "WITH s AS (SELECT id, region FROM orders) SELECT s.id FROM s WHERE s.region <> 'north' "
    "AND (SELECT count(*) FROM s) > 7",
    "SELECT d.id, c.name FROM (SELECT id, cust, region FROM orders) AS d LEFT JOIN customers c "
    "ON c.id = d.cust AND d.region <> 'north'",
    # An equality with a constant, which SQLite writes into the other conditions, keeps the failing row.
    "SELECT d.id FROM (SELECT id, cust AS amount FROM orders) AS d WHERE d.amount = 2",
    "SELECT o.id FROM orders o JOIN customers c ON o.cust = 2 WHERE c.id = 1",
    # A USING join that matches the failing row (bob is its customer).
    "SELECT c.name FROM orders o JOIN (SELECT id AS cust, name FROM customers) AS c USING (cust)",
    # A subquery condition that reads the policy table, directly, through a CTE or a derived table.
    "SELECT o.id FROM orders o WHERE o.amount = (SELECT max(amount) FROM orders)",
    "WITH top AS (SELECT max(amount) AS m FROM orders) SELECT o.id FROM orders o "
    "WHERE o.amount * 3 > (SELECT m FROM top)",
    "SELECT c.name FROM customers c WHERE c.id NOT IN "
    "(SELECT x.cust FROM (SELECT cust, amount FROM orders) AS x WHERE x.amount > 1000)",
]

CONTROLS = [
    # The WHERE or an inner join rejects the failing row on its own values.
    "SELECT c.name, o.id FROM customers c JOIN orders o ON o.cust = c.id WHERE o.amount < 1000",
    "SELECT c.name, o.id FROM customers c JOIN orders o ON o.cust = c.id AND o.amount < 1000",
    "SELECT c.name, o.id FROM customers c, orders o WHERE o.cust = c.id AND c.name <> 'bob'",
    "SELECT id FROM orders WHERE region <> 'north'",
    "SELECT region, count(*) FROM orders WHERE amount < 1000 GROUP BY region HAVING count(*) > 1",
    # The outer join's ON rejects it: it fills no row in its place.
    "SELECT c.name FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount < 1000 WHERE o.id IS NULL",
    # A WHERE over the outer join's preserved side.
    "SELECT c.name, o.id FROM customers c LEFT JOIN orders o ON o.cust = c.id WHERE c.name <> 'bob'",
    # Ranked below the rows the limit keeps.
    "SELECT id FROM orders ORDER BY amount LIMIT 3",
    "SELECT region, count(*) FROM orders GROUP BY region ORDER BY region LIMIT 1",
    "SELECT id FROM orders ORDER BY amount LIMIT 3 OFFSET 2",
    "SELECT c.name, o.amount FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1000 "
    "ORDER BY c.name LIMIT 1",
    # The rows the limit picks pass, and the outer filter rejects one or all of them.
    "SELECT d.id FROM (SELECT id, amount FROM orders ORDER BY amount LIMIT 2) AS d WHERE d.amount > 20",
    "SELECT d.id FROM (SELECT id, amount FROM orders ORDER BY amount LIMIT 2) AS d WHERE d.amount > 5000",
    # A derived table or CTE whose rows an outer filter rejects on their plain columns (each read of a CTE
    # read twice), or on the keys of their groups.
    "SELECT d.id FROM (SELECT id, region FROM orders) AS d WHERE d.region <> 'north'",
    "SELECT id FROM (SELECT id, region FROM orders) AS d WHERE region <> 'north'",
    "SELECT c.name, d.id FROM customers c JOIN (SELECT id, cust, region FROM orders) AS d ON d.cust = c.id "
    "WHERE d.region <> 'north'",
    "SELECT d.id, c.name FROM (SELECT id, cust, region FROM orders) AS d LEFT JOIN customers c ON c.id = d.cust "
    "WHERE d.region <> 'north' AND c.name IS NOT NULL",
    "WITH s AS (SELECT region, sum(amount) AS total FROM orders GROUP BY region) "
    "SELECT s.region, s.total FROM s WHERE s.region <> 'north'",
    "WITH s AS (SELECT id, region, cust FROM orders) "
    "SELECT a.id, b.id FROM s AS a JOIN s AS b ON a.cust = b.cust WHERE a.region <> 'north' AND b.region = 'east'",
    # A self-join of a grouped CTE whose ON picks the groups of each side.
    "WITH s AS (SELECT region, cust, sum(amount) AS total FROM orders GROUP BY region, cust) "
    "SELECT a.cust, a.total, b.total FROM s AS a JOIN s AS b ON a.cust = b.cust AND a.region = 'east' "
    "AND b.region = 'solo'",
    # An equality with a constant rejects the failing row, also where SQLite writes the constant into the
    # other conditions (the check's among them) after merging a derived table's or an inner join's conditions
    # with the WHERE.
    "SELECT d.id FROM (SELECT id, cust AS amount FROM orders) AS d WHERE d.amount = 3",
    "WITH s AS (SELECT id, region, cust FROM orders) SELECT s.id FROM s WHERE s.cust = 3 AND s.region = 'west'",
    "SELECT o.id FROM orders o JOIN customers c ON o.cust = 3 WHERE c.id = 1",
    "SELECT o.id, c.name FROM customers c JOIN orders o ON o.cust = c.id AND o.cust = 3",
    # An equality with a constant that no row of the inner table holds: the check reads that table's row
    # itself, not the constant, so it waits for a row the equality keeps.
    "SELECT o.id, c.name FROM orders o CROSS JOIN customers c WHERE o.amount > 1000 AND c.id = 9",
    # A USING or NATURAL join matches no customer to the failing row (order 6): its columns guard the check.
    "SELECT o.id, c.name FROM orders o JOIN customers c USING (id)",
    "SELECT c.name, o.amount FROM customers c JOIN orders o USING (id) WHERE c.name <> 'ann'",
    "SELECT o.id, c.name FROM orders o NATURAL JOIN customers c",
    # A subquery condition that reads no table of the failing rows rejects them on their own values, directly
    # or through a CTE.
    "SELECT o.id FROM orders o WHERE o.cust = (SELECT max(id) FROM customers)",
    "SELECT o.id, o.amount FROM orders o WHERE o.cust IN (SELECT id FROM customers WHERE name <> 'bob')",
    "WITH named AS (SELECT id FROM customers WHERE name <> 'bob') "
    "SELECT o.id, o.region FROM orders o WHERE EXISTS (SELECT 1 FROM named WHERE named.id = o.cust)",
    "SELECT o.id FROM orders o WHERE o.cust IN (SELECT id FROM customers WHERE name <> 'bob') "
    "ORDER BY o.amount DESC LIMIT 2",
]


def tables(passing):
    orders = [row for row in ORDERS if row[2] < 1000] if passing else ORDERS
    return {"orders": (ORDER_COLUMNS, orders), "customers": (CUSTOMER_COLUMNS, CUSTOMERS)}


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def db(request):
    full = database_of(request, "deciding_rows_all", tables(False))
    passing = database_of(request, "deciding_rows_passing", tables(True))
    kill_function(full, request.param)
    kill_function(passing, request.param)
    approve_function(full, request.param, TOLD)
    to_east_function(full, request.param)
    for con in (full, passing):
        if request.param == "postgres":
            con.autocommit = True
    yield request.param, full, passing
    full.close()
    passing.close()


@pytest.mark.parametrize("sql", DECIDING)
def test_a_failing_row_that_decides_the_answer_kills(db, sql):
    dialect, full, passing = db
    if "LIMIT -1" in sql and dialect != "sqlite":
        sql = sql.replace("LIMIT -1 ", "")
    assert rows(full, sql) != rows(passing, sql), "the statement must tell the failing row"
    rewritten = planner_of([KILL], CATALOG).transform_registered(sql, dialect=dialect)
    assert killed(full, rewritten), rewritten


@pytest.mark.parametrize("sql", CONTROLS)
def test_a_failing_row_that_cannot_change_the_answer_does_not_kill(db, sql):
    dialect, full, passing = db
    assert rows(full, sql) == rows(passing, sql)
    rewritten = planner_of([KILL], CATALOG).transform_registered(sql, dialect=dialect)
    assert rows(full, rewritten) == rows(full, sql), rewritten


# A limit whose row count the rows set (a percentage of them, a count a subquery reads): the failing row, ranked
# last, is never picked, but it still sets how many rows are (over all rows 4, over the passing rows 3).
# (dialects, statement, whether the count depends on the rows)
COUNTED_LIMITS = [
    ({"duckdb"}, "SELECT id FROM orders ORDER BY amount ASC LIMIT 50%", True),
    ({"duckdb"}, "SELECT id FROM orders ORDER BY amount ASC LIMIT 50 PERCENT", True),
    ({"duckdb", "sqlite", "postgres"}, "SELECT id FROM orders ORDER BY amount ASC LIMIT (SELECT count(*) - 4 FROM orders)",
     True),
    ({"duckdb", "sqlite", "postgres"}, "SELECT c.name, o.id FROM customers c JOIN orders o ON o.cust = c.id "
                                       "ORDER BY o.amount LIMIT (SELECT count(*) FROM orders) - 4", True),
    # A count written out: the failing row ranked below the rows kept changes nothing.
    ({"duckdb", "sqlite", "postgres"}, "SELECT id FROM orders ORDER BY amount ASC LIMIT 2 * 2", False),
]


@pytest.mark.parametrize("dialects, sql, decides", COUNTED_LIMITS)
def test_a_limit_counted_from_the_rows_checks_every_row(db, dialects, sql, decides):
    dialect, full, passing = db
    if dialect not in dialects:
        pytest.skip("no such limit in this database")
    assert (rows(full, sql) != rows(passing, sql)) == decides
    rewritten = planner_of([KILL], CATALOG).transform_registered(sql, dialect=dialect)
    assert killed(full, rewritten) == decides, rewritten
    if not decides:
        assert rows(full, rewritten) == rows(full, sql), rewritten
    # Without the failing row the statement answers as written.
    assert rows(passing, rewritten) == rows(passing, sql), rewritten


TOLD = []


def approve_function(con, dialect, told):
    """approve(violation) refuses the rows when some row violates; it records what it is told (not on
    PostgreSQL, whose function is SQL)."""
    if dialect == "postgres":
        con.execute("CREATE FUNCTION approve(v boolean) RETURNS boolean AS $$ SELECT NOT v $$ LANGUAGE sql VOLATILE")
        return

    def approve(violation):
        told.append(violation)
        return not violation

    if dialect == "sqlite":
        con.create_function("approve", 1, approve)
    else:
        con.create_function("approve", approve, ["BOOLEAN"], "BOOLEAN", side_effects=True)


def to_east_function(con, dialect):
    """to_east(region) resolves a failing row into a row of the region 'east', which passing rows have too."""
    if dialect == "postgres":
        con.execute("CREATE FUNCTION to_east(v varchar) RETURNS varchar AS $$ SELECT 'east'::varchar $$ LANGUAGE sql")
    elif dialect == "sqlite":
        con.create_function("to_east", 1, lambda region: "east")
    else:
        con.create_function("to_east", lambda region: "east", ["VARCHAR"], "VARCHAR", side_effects=True)


# DISTINCT applies to the rows the statement returns: a failing row that the function resolves into the value
# of a passing row comes back once. (Order 6, north, becomes east; under the policy on regions, both north
# orders do, and the limit picks east and north.)
@pytest.mark.parametrize("constraint, sql, expected", [
    ("orders.amount < 1000", "SELECT DISTINCT region FROM orders", [("east",), ("north",), ("solo",), ("south",), ("west",)]),
    ("orders.amount < 1000", "SELECT DISTINCT region FROM orders WHERE amount > 300", [("east",), ("west",)]),
    ("orders.amount < 1000", "SELECT DISTINCT region FROM orders WHERE cust = 2 ORDER BY region",
     [("east",), ("north",), ("solo",)]),
    ("orders.region <> 'north'", "SELECT DISTINCT region FROM orders ORDER BY region", [("east",), ("solo",), ("south",), ("west",)]),
    ("orders.region <> 'north'", "SELECT DISTINCT region FROM orders ORDER BY region LIMIT 2", [("east",)]),
])
def test_a_udf_under_distinct_returns_each_value_once(db, constraint, sql, expected):
    dialect, full, _ = db
    policy = dict(KILL, constraint=constraint, on_fail="UDF to_east")
    rewritten = planner_of([policy], CATALOG).transform_registered(sql, dialect=dialect)
    assert rows(full, rewritten) == expected, rewritten


# The statements whose answer the failing row decides where a RELATION UDF sees it: not yet a row that a
# limit ranks nowhere or that moves its group among those a limit picks, nor a derived table's values.
RELATION_DECIDING = [sql for sql in DECIDING if "NOT EXISTS" not in sql and "NOT IN" not in sql and "LIMIT -1" not in sql
                     and " AS d " not in sql and "WITH s AS" not in sql and " AS big " not in sql
                     and ("LIMIT" not in sql or "OFFSET" in sql)]


@pytest.mark.parametrize("sql", RELATION_DECIDING + CONTROLS)
def test_a_relation_udf_sees_the_failing_rows_that_decide_the_answer(db, sql):
    dialect, full, _ = db
    policy = dict(KILL, on_fail="RELATION UDF approve")
    rewritten = planner_of([policy], CATALOG).transform_registered(sql, dialect=dialect)
    TOLD.clear()
    got = rows(full, rewritten)
    if sql in CONTROLS:
        assert got == rows(full, sql), rewritten
        assert True not in TOLD, rewritten
    else:
        assert got == [], rewritten
        assert dialect == "postgres" or True in TOLD, rewritten


def test_the_person_is_asked_about_a_failing_row_that_decides_the_answer():
    con = duckdb.connect()
    for name, (columns, content) in tables(False).items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(content[0]))})", content)
    asked = []

    def person(amount, name, constraint, description, columns, endpoint):
        asked.append((amount, name))
        return False

    con.create_function("address_violating_rows", person, ["INTEGER", "VARCHAR"] + ["VARCHAR"] * 4, "BOOLEAN",
                        side_effects=True, null_handling="special")
    policy = dict(KILL, on_fail="UI")
    # Order 6 is bob's; the control's ON rejects it.
    for sql, expected in [(DECIDING[0], [(2000, "bob")]), (CONTROLS[5], [])]:
        asked.clear()
        rewritten = planner_of([policy], CATALOG).transform_registered(sql, ui_stream_endpoint="/tmp/stream")
        con.execute(rewritten).fetchall()
        assert asked == expected, rewritten


# The person is asked inside a derived table about the rows that the filter reading it keeps.
@pytest.mark.parametrize("dialect", ["duckdb", "sqlite"])
@pytest.mark.parametrize("region, asked", [("north", []), ("east", [(2000, 6)])])
def test_the_person_is_asked_only_about_the_rows_the_filter_over_a_derived_table_keeps(dialect, region, asked):
    con = duckdb.connect() if dialect == "duckdb" else sqlite3.connect(":memory:")
    for name, (columns, content) in tables(False).items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(content[0]))})", content)
    told = []

    def person(amount, id_, region, constraint, description, columns, endpoint):
        told.append((amount, id_))
        return True

    if dialect == "duckdb":
        con.create_function("address_violating_rows", person, ["INTEGER", "INTEGER", "VARCHAR"] + ["VARCHAR"] * 4,
                            "BOOLEAN", side_effects=True, null_handling="special")
    else:
        con.create_function("address_violating_rows", 7, person)
    sql = f"SELECT d.id FROM (SELECT id, region FROM orders) AS d WHERE d.region <> '{region}'"
    rewritten = planner_of([dict(KILL, on_fail="UI")], CATALOG).transform_registered(
        sql, dialect=dialect, ui_stream_endpoint="/tmp/s")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall()), rewritten
    assert told == asked, rewritten


# SQLite writes the constant of `cust = 3` (the outer filter, merged with the derived table's) into the
# other conditions, the guard's among them: the person is still asked only about the rows the filter keeps.
@pytest.mark.parametrize("sql, asked", [
    ("SELECT d.id FROM (SELECT id, cust AS c FROM orders) AS d WHERE d.c = 3", []),
    ("SELECT d.id FROM (SELECT id, cust AS c FROM orders) AS d WHERE d.c = 2", [6]),
    ("SELECT o.id FROM orders o JOIN customers c ON o.cust = 3 WHERE c.id = 1", []),
])
def test_sqlite_asks_the_person_only_about_the_rows_an_equality_keeps(sql, asked):
    con = sqlite3.connect(":memory:")
    for name, (columns, content) in tables(False).items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(content[0]))})", content)
    told = []

    def person(*values):
        told.append(values[1])  # the order's id, after the amount the policy reads
        return True

    con.create_function("address_violating_rows", -1, person)
    rewritten = planner_of([dict(KILL, on_fail="UI")], CATALOG).transform_registered(sql, dialect="sqlite",
                                                                                       ui_stream_endpoint="/tmp/s")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall()), rewritten
    assert told == asked, rewritten


# DuckDB's SEMI and ANTI joins return none of the joined table's columns: its rows that the join matches are
# checked in the join's condition.
SEMI_AND_ANTI = [
    ("SELECT c.name FROM customers c ANTI JOIN orders o ON o.cust = c.id AND o.amount > 1000", True),
    ("SELECT c.name FROM customers c SEMI JOIN orders o ON o.cust = c.id AND o.amount > 1000", True),
    ("SELECT c.name FROM customers c ANTI JOIN orders o ON o.cust = c.id AND o.amount < 1000", False),
    ("SELECT c.name FROM customers c SEMI JOIN orders o ON o.cust = c.id AND o.region <> 'north'", False),
]


@pytest.mark.parametrize("sql, decides", SEMI_AND_ANTI)
def test_a_semi_or_anti_join_checks_the_rows_it_matches(sql, decides):
    full = duckdb.connect()
    for name, (columns, content) in tables(False).items():
        full.execute(f"CREATE TABLE {name} ({columns})")
        full.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(content[0]))})", content)
    kill_function(full, "duckdb")
    rewritten = planner_of([KILL], CATALOG).transform_registered(sql)
    if decides:
        assert killed(full, rewritten), rewritten
    else:
        assert rows(full, rewritten) == rows(full, sql), rewritten


def datafusion_of(passing):
    datafusion = pytest.importorskip("datafusion")
    pyarrow = pytest.importorskip("pyarrow")
    ctx = datafusion.SessionContext()

    def kill():
        raise RuntimeError("policy violated")

    ctx.register_udf(datafusion.udf(kill, [], pyarrow.bool_(), "volatile", name="lumaret_kill"))
    for name, (columns, content) in tables(passing).items():
        names = [column.split()[0] for column in columns.split(", ")]
        ctx.register_record_batches(name, [[pyarrow.RecordBatch.from_pylist([dict(zip(names, row)) for row in content])]])
    return ctx


@pytest.fixture(scope="module")
def datafusion_context():
    return datafusion_of(False)


def datafusion_rows(ctx, sql):
    return sorted(tuple(row.values()) for row in ctx.sql(sql).to_pylist())


def datafusion_rewrite(sql):
    """The statement rewritten for DataFusion, or None where it is refused as a form DataFusion cannot check."""
    try:
        return planner_of([KILL], dict(CATALOG, dialect="datafusion")).transform_registered(sql, dialect="datafusion")
    except _lumaret.LumaretRewriteError as refused:
        assert refused.kind == "unsupported_backend_capability", refused
        return None


@pytest.mark.parametrize("sql", CONTROLS)
def test_datafusion_meets_no_row_its_filter_rejects(datafusion_context, sql):
    """DataFusion evaluates a filter's CASE over whole batches: its check meets the rows of the answer, and a
    SELECT whose answer rows it does not meet may decide is refused."""
    rewritten = datafusion_rewrite(sql)
    if rewritten is None:
        assert "HAVING" in sql or "IS NULL" in sql, sql
        return
    assert datafusion_rows(datafusion_context, rewritten) == datafusion_rows(datafusion_context, sql), rewritten


@pytest.mark.parametrize("sql", DECIDING)
def test_datafusion_refuses_or_kills_where_a_failing_row_decides_the_answer(datafusion_context, sql):
    rewritten = datafusion_rewrite(sql)
    if rewritten is None:
        return
    try:
        got = datafusion_rows(datafusion_context, rewritten)
    except Exception as error:  # killed, or a form DataFusion does not run: no row comes back either way
        assert "policy violated" in str(error) or "kill" not in str(error).lower(), error
        return
    assert got == datafusion_rows(datafusion_of(True), sql), rewritten


# A UDF meets the rows of the answer: where a failing row decides the answer without reaching it, it is refused;
# so is a check under an OFFSET the wrap cannot move outside it.
@pytest.mark.parametrize("policy, sql", [
    (dict(KILL, on_fail="UDF fix"), DECIDING[0]),
    (dict(KILL, on_fail="UDF fix"), "SELECT o.id FROM orders o WHERE o.cust IN (SELECT cust FROM orders "
                                    "WHERE amount > 1000)"),
    (dict(KILL, on_fail="UDF fix"), "SELECT id FROM orders ORDER BY amount DESC LIMIT 2 OFFSET 1"),
    (KILL, "SELECT id FROM orders ORDER BY amount DESC LIMIT 2 OFFSET $1"),
    # A RELATION UDF's flag where it cannot cover the rows that decide the answer.
    (dict(KILL, on_fail="RELATION UDF approve"), "SELECT DISTINCT c.name FROM customers c LEFT JOIN orders o "
                                                 "ON o.cust = c.id AND o.amount > 1000 WHERE o.id IS NULL"),
    (dict(KILL, on_fail="RELATION UDF approve"), DECIDING[0] + " ORDER BY c.name LIMIT 2"),
    (dict(KILL, on_fail="RELATION UDF approve"), "SELECT region FROM orders GROUP BY region ORDER BY count(*), region "
                                                 "LIMIT 1"),
    (dict(KILL, on_fail="RELATION UDF approve"), "SELECT id FROM orders QUALIFY max(amount) OVER () < 1500"),
    # Under a limit the function meets the rows the limit picks.
    (dict(KILL, on_fail="UDF fix"), DECIDING[0] + " ORDER BY c.name LIMIT 2"),
    # A refused row is removed where a REMOVE filter goes: an ON condition that can read the values the person
    # is handed, of the one outer join that fills the table.
    (dict(KILL, on_fail="UI"), "SELECT c.id FROM customers c FULL JOIN orders o ON o.cust = c.id"),
    (dict(KILL, on_fail="UI"), "SELECT c.id FROM customers c LEFT JOIN orders o USING (id)"),
    (dict(KILL, on_fail="UI"), "SELECT c.id, d.name FROM customers c LEFT JOIN orders o ON o.cust = c.id "
                               "JOIN customers d ON d.id = c.id"),
    (dict(KILL, on_fail="UI"), "SELECT c.id, x.id FROM customers c LEFT JOIN orders o ON o.cust = c.id, customers x"),
    (dict(KILL, on_fail="UI"), "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id "
                               "RIGHT JOIN customers d ON d.id = c.id"),
] + [(dict(KILL, on_fail=on_fail), sql) for on_fail in ("UDF fix", "RELATION UDF approve") for sql in (
    "SELECT c.name, o.amount FROM customers c LEFT JOIN orders o ON o.cust = c.id ORDER BY o.amount NULLS FIRST LIMIT 3",
    # Every row sets how many rows a percentage keeps; the function meets only those kept.
    "SELECT id FROM orders ORDER BY amount LIMIT 50%",
    "SELECT id FROM orders ORDER BY amount LIMIT (SELECT count(*) FROM customers)")])
def test_a_check_that_would_miss_a_deciding_row_is_refused(policy, sql):
    with pytest.raises(_lumaret.LumaretRewriteError):
        planner_of([policy], CATALOG).transform_registered(sql)


# A row the person refuses is removed as a REMOVE policy removes it: where an outer join reads its table, its
# partner row is NULL-filled; it takes no place under a limit; its group loses it before HAVING. The answer is
# the statement's over the passing rows when the person refuses every failing row, over all rows when they
# approve it. (The person is handed integers only: the policy's amount and these output columns.)
PERSON_DECIDES = [
    "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1500 WHERE o.id IS NULL",
    "SELECT c.id, o.id FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 300",
    "SELECT c.id FROM orders o RIGHT JOIN customers c ON o.cust = c.id AND o.amount > 1500 WHERE o.id IS NULL",
    "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1500 GROUP BY c.id "
    "HAVING count(o.id) = 0",
    "SELECT o.cust FROM orders o GROUP BY o.cust HAVING max(o.amount) < 1500",
    "SELECT id FROM orders ORDER BY amount DESC LIMIT 2 OFFSET 1",
    "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1500 WHERE o.id IS NULL "
    "ORDER BY c.id LIMIT 2",
    "SELECT c.id, o.amount FROM customers c LEFT JOIN orders o ON o.cust = c.id ORDER BY o.amount NULLS FIRST, c.id "
    "LIMIT 3",
    "SELECT c.id, o.id FROM customers c JOIN orders o ON o.cust = c.id AND o.amount < 1000",
    # A condition over a relation joined later, which the filling join's ON cannot read.
    "SELECT c.id FROM customers c LEFT JOIN orders o ON o.cust = c.id AND o.amount > 1500 "
    "JOIN customers k ON k.id = c.id WHERE k.name <> 'cy' AND o.id IS NULL",
]


def person(con, dialect, arity, approves):
    """address_violating_rows over `arity` integers and the four texts, approving every row or none."""
    if dialect == "postgres":
        ints = ", ".join(f"a{i} integer" for i in range(arity))
        con.execute(f"CREATE OR REPLACE FUNCTION address_violating_rows({ints}, t1 text, t2 text, t3 text, t4 text) "
                    f"RETURNS boolean AS $$ BEGIN RETURN {str(approves).lower()}; END $$ LANGUAGE plpgsql VOLATILE")
        return

    def answer(*args):
        return approves

    if dialect == "sqlite":
        con.create_function("address_violating_rows", arity + 4, answer)
        return
    answer.__signature__ = inspect.Signature(
        [inspect.Parameter(f"a{i}", inspect.Parameter.POSITIONAL_ONLY) for i in range(arity + 4)])
    try:
        con.remove_function("address_violating_rows")
    except Exception:  # not defined yet
        pass
    con.create_function("address_violating_rows", answer, ["INTEGER"] * arity + ["VARCHAR"] * 4, "BOOLEAN",
                        side_effects=True, null_handling="special")


@pytest.mark.parametrize("sql", PERSON_DECIDES)
def test_a_row_the_person_refuses_is_removed_as_remove_removes_it(db, sql):
    dialect, full, passing = db
    rewritten = planner_of([dict(KILL, on_fail="UI")], CATALOG).transform_registered(sql, dialect=dialect)
    arity = len(json.loads(re.search(r"'(\[[^']*\])'", rewritten).group(1)))
    for approves, oracle in ((False, passing), (True, full)):
        person(full, dialect, arity, approves)
        assert rows(full, rewritten) == rows(oracle, sql), (approves, rewritten)


@pytest.mark.parametrize("dialect", ["clickhouse", "datafusion"])
def test_a_relation_udf_inside_a_subquery_expression_is_refused_where_it_cannot_run(dialect):
    policy = dict(KILL, on_fail="RELATION UDF approve")
    sql = "SELECT c.name, (SELECT max(o.amount) FROM orders o WHERE o.cust = c.id) AS top FROM customers c"
    with pytest.raises(_lumaret.LumaretRewriteError) as refused:
        planner_of([policy], dict(CATALOG, dialect=dialect)).transform_registered(sql, dialect=dialect)
    assert refused.value.kind == "unsupported_backend_capability"


# The check goes into the SELECT as it is: a NULL or an untyped literal keeps the type the statement gives it.
@pytest.mark.parametrize("sql", [
    "SELECT id, NULL AS note FROM orders WHERE amount < 1000 UNION ALL SELECT 100, 'x'",
    "SELECT 100 AS id, 'x' AS note UNION SELECT id, NULL FROM orders WHERE amount < 1000",
])
def test_an_untyped_value_beside_a_check_keeps_its_type(db, sql):
    dialect, full, _ = db
    rewritten = planner_of([KILL], CATALOG).transform_registered(sql, dialect=dialect)
    assert sorted(map(repr, full.execute(rewritten).fetchall())) == sorted(map(repr, full.execute(sql).fetchall()))


# A group is judged whole: an aggregate KILL fires for a failing group the answer keeps, never for one its HAVING
# drops (dropping it changes no answer). North's sum, 2100, fails.
@pytest.mark.parametrize("sql, fires", [
    ("SELECT region FROM orders GROUP BY region HAVING max(amount) < 1500", False),
    ("SELECT region FROM orders GROUP BY region HAVING count(*) > 1", True),
])
def test_a_failing_group_kills_only_where_the_answer_keeps_it(db, sql, fires):
    dialect, full, _ = db
    policy = dict(KILL, constraint="sum(orders.amount) < 2000")
    rewritten = planner_of([policy], CATALOG).transform_registered(sql, dialect=dialect)
    assert killed(full, rewritten) == fires, rewritten
    if not fires:
        assert rows(full, rewritten) == rows(full, sql), rewritten


@pytest.fixture(scope="module")
def clickhouse():
    """A ClickHouse session (chdb) with the kill function and two databases: `full`, holding all rows, and
    `passing`, the passing rows only."""
    chdb = pytest.importorskip("chdb.session")
    con = chdb.Session()
    con.query("CREATE FUNCTION lumaret_kill AS () -> throwIf(true, 'a policy was violated')")
    for database, passing in (("full", False), ("passing", True)):
        con.query(f"CREATE DATABASE {database}")
        con.query(f"CREATE TABLE {database}.orders (id Int32, region String, amount Int32, cust Int32) ENGINE = Memory")
        con.query(f"CREATE TABLE {database}.customers (id Int32, name String) ENGINE = Memory")
        for name, (_, content) in tables(passing).items():
            con.query(f"INSERT INTO {database}.{name} VALUES " + ", ".join(
                "(" + ", ".join(f"'{v}'" if isinstance(v, str) else str(v) for v in row) + ")" for row in content))
    yield con
    con.query("DROP FUNCTION lumaret_kill")
    con.close()


def clickhouse_rows(con, database, sql):
    con.query(f"USE {database}")
    return sorted(tuple(row.values()) for row in con.query(sql, "ArrowTable").to_pylist())


# The controls and deciding statements over derived tables and CTEs, on ClickHouse with its default settings
# (whose outer joins fill with default values rather than NULLs): the rewritten statement says that it is read
# with SQL's NULLs, and the oracle is the statement read so over the passing rows.
DERIVED = [sql for sql in CONTROLS + DECIDING if " AS d" in sql or "WITH s AS" in sql]
SQL_NULLS = " SETTINGS join_use_nulls = 1, aggregate_functions_null_for_empty = 1"
# The joins by USING and NATURAL, and the subquery conditions over customers.
JOINED_AND_SUBQUERIES = [sql for sql in CONTROLS + DECIDING
                         if (" USING " in sql or "NATURAL" in sql or "FROM customers WHERE" in sql) and sql not in DERIVED]


@pytest.mark.parametrize("sql", DERIVED + JOINED_AND_SUBQUERIES)
def test_clickhouse_kills_only_where_a_failing_row_decides_the_answer(clickhouse, sql):
    rewritten = planner_of([KILL], dict(CATALOG, dialect="clickhouse")).transform_registered(sql, dialect="clickhouse")
    expected = clickhouse_rows(clickhouse, "full", sql + SQL_NULLS)
    try:
        got = clickhouse_rows(clickhouse, "full", rewritten)
    except Exception as error:  # chdb raises its own error type
        assert "a policy was violated" in str(error), error
        assert expected != clickhouse_rows(clickhouse, "passing", sql + SQL_NULLS), rewritten
        return
    assert got == expected, rewritten
    assert sql in CONTROLS or expected == clickhouse_rows(clickhouse, "passing", sql), rewritten


# A window aggregate that only the ORDER BY reads is checked as one of the items, on ClickHouse and DataFusion
# too: under sum(orders.amount) < 1000, west's partition (1400) fails, east's (700) and solo's (10) pass.
@pytest.mark.parametrize("engine", ["clickhouse", "datafusion"])
@pytest.mark.parametrize("regions, fails", [("region <> 'north'", True), ("region IN ('east', 'solo')", False)])
def test_a_window_only_the_order_reads_is_checked_on_other_engines(request, engine, regions, fails):
    sql = f"SELECT region FROM orders WHERE {regions} ORDER BY sum(amount) OVER (PARTITION BY region), region"
    policy = dict(KILL, constraint="sum(orders.amount) < 1000")
    rewritten = planner_of([policy], dict(CATALOG, dialect=engine)).transform_registered(sql, dialect=engine)
    if engine == "clickhouse":
        con = request.getfixturevalue("clickhouse")
        run = lambda text: clickhouse_rows(con, "full", text)  # noqa: E731
    else:
        ctx = request.getfixturevalue("datafusion_context")
        run = lambda text: datafusion_rows(ctx, text)  # noqa: E731
    try:
        got = run(rewritten)
    except Exception as error:  # each engine raises its own error type
        assert fails and "violated" in str(error), error
        return
    assert not fails, rewritten
    assert got == run(sql), rewritten
