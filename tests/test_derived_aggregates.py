"""An aggregate policy on rows that reach a grouping SELECT through derived tables, CTEs, SELECT DISTINCT or
UNION is checked once, in the SELECT that aggregates the rows last, over all the rows of each of its groups.

A check of the groups on the way would take some rows out of a group above before it is judged, which then
passes on the rest: with sum(orders.amount) < 1000, north's orders 5 (100) and 6 (2000) sum to 2100, and a
SELECT that totals north through per-order groups must not answer 100.

Oracle: each statement's question written by hand over the base table, with the constraint as the HAVING of
its groups (for groups of groups, a correlated subquery over the rows of each outer group). DuckDB, SQLite and
PostgreSQL each run the rewritten statement and the oracle.
"""

from __future__ import annotations

from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from conftest import unavailable
from small_tables import create_tables, database_of, planner_of

ORDERS = [(1, "east", 400, 1), (2, "east", 300, 2), (3, "west", 900, 1), (4, "west", 500, 3), (9, "west", 50, 2),
          (5, "north", 100, 2), (6, "north", 2000, 3), (7, "south", None, 1), (8, "south", 50, 4)]
CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]
TABLES = {"orders": ("id INTEGER, region VARCHAR(8), amount INTEGER, cust INTEGER", ORDERS),
          "customers": ("id INTEGER, name VARCHAR(8)", CUSTOMERS)}
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount", "cust"],
                                 "types": {"id": "INTEGER", "region": "VARCHAR(8)", "amount": "INTEGER",
                                           "cust": "INTEGER"}},
                      "customers": {"columns": ["id", "name"], "types": {"id": "INTEGER", "name": "VARCHAR(8)"}}}}

# Constraints, written over {o} (the orders rows of a group); each removes some groups and keeps others.
CONSTRAINTS = {
    "sum": "sum({o}.amount) < 1000",
    "count": "count(*) >= 3",
    "max": "max({o}.amount) <= 900",
    "min and row part": "min({o}.amount) >= 50 AND {o}.amount <> 300",
}

# (statement, its question written by hand over `kept`, the orders rows that pass the constraint's row part,
# with {having} as the constraint's group part over the rows {o} of each of its groups).
SHAPES = {
    "grouped derived table": (
        "SELECT region, sum(s) FROM (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) AS d "
        "GROUP BY region",
        "SELECT region, sum(amount) FROM kept AS o GROUP BY region HAVING {having}"),
    "grouped CTE": (
        "WITH c AS (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) "
        "SELECT region, sum(s) FROM c GROUP BY region",
        "SELECT region, sum(amount) FROM kept AS o GROUP BY region HAVING {having}"),
    "grouped twice on the way": (
        "SELECT count(*) FROM (SELECT region, sum(s) AS s FROM (SELECT region, id, sum(amount) AS s FROM orders "
        "GROUP BY region, id) AS e GROUP BY region) AS d",
        "SELECT count(DISTINCT region) FROM kept AS o HAVING {having}"),
    "select distinct": (
        "SELECT count(*) FROM (SELECT DISTINCT region FROM orders) AS d",
        "SELECT count(DISTINCT region) FROM kept AS o HAVING {having}"),
    "select distinct, grouped again": (
        "SELECT region, count(*) FROM (SELECT DISTINCT region, cust FROM orders) AS d GROUP BY region",
        "SELECT region, count(DISTINCT cust) FROM kept AS o GROUP BY region HAVING {having}"),
    "union": (
        "SELECT count(*) FROM (SELECT region FROM orders WHERE id <= 4 UNION SELECT region FROM orders "
        "WHERE id > 4) AS d",
        "SELECT count(DISTINCT region) FROM kept AS o HAVING {having}"),
    "union in a CTE": (
        "WITH u AS (SELECT region, cust FROM orders WHERE id <= 4 UNION SELECT region, cust FROM orders "
        "WHERE id > 4) SELECT region, count(*) FROM u GROUP BY region",
        "SELECT region, count(DISTINCT cust) FROM kept AS o GROUP BY region HAVING {having}"),
    # A row that both operands of a UNION return is kept once and counted once, however many operands read it.
    "union of one row twice": (
        "SELECT region, count(*) FROM (SELECT region, id, amount FROM orders UNION SELECT region, id, amount "
        "FROM orders) AS d GROUP BY region",
        "SELECT region, count(*) FROM kept AS o GROUP BY region HAVING {having}"),
    "union of overlapping operands": (
        "SELECT region, count(*) FROM (SELECT region, cust FROM orders WHERE id <= 5 UNION SELECT region, cust "
        "FROM orders WHERE id >= 3) AS d GROUP BY region",
        "SELECT region, count(DISTINCT cust) FROM kept AS o GROUP BY region HAVING {having}"),
    "union all under a union": (
        "SELECT region, count(*) FROM (SELECT region, id FROM orders UNION ALL SELECT region, id FROM orders "
        "UNION SELECT o.region, o.id FROM orders AS o WHERE o.id > 4) AS d GROUP BY region",
        "SELECT region, count(*) FROM kept AS o GROUP BY region HAVING {having}"),
    # An operand that reads another table returns no row of orders (PostgreSQL types its placeholders).
    "union with an operand of another table": (
        "SELECT count(*) FROM (SELECT name, id FROM customers UNION SELECT region, id FROM orders WHERE id < 5 "
        "UNION SELECT region, id FROM orders WHERE id > 2) AS d",
        "SELECT count(*) + 4 FROM kept AS o HAVING {having}"),
    # A row of INTERSECT stands for the rows of both operands that it is, each counted once.
    "intersect of one row twice": (
        "SELECT region, count(*) FROM (SELECT id, region FROM orders INTERSECT SELECT id, region FROM orders) AS d "
        "GROUP BY region",
        "SELECT region, count(*) FROM kept AS o GROUP BY region HAVING {having}"),
    "intersect of overlapping operands": (
        "SELECT region, count(*) FROM (SELECT region, cust FROM orders WHERE id <= 6 INTERSECT SELECT region, cust "
        "FROM orders WHERE id >= 1) AS d GROUP BY region",
        "SELECT region, count(DISTINCT cust) FROM kept AS o WHERE EXISTS (SELECT 1 FROM kept AS a WHERE a.id <= 6 "
        "AND a.region = o.region AND a.cust = o.cust) GROUP BY region HAVING {having}"),
    # Operands that read no orders row hold typed placeholders of the carried values (PostgreSQL types two
    # bare NULLs as text, which no later operand's number matches).
    "union all after operands of another table": (
        "SELECT k, sum(a) FROM (SELECT name AS k, id AS a FROM customers UNION ALL SELECT name, id FROM customers "
        "UNION ALL SELECT region, amount FROM orders) AS d GROUP BY k",
        "SELECT region, sum(amount) FROM kept AS o GROUP BY region HAVING {having}"),
    "groups after operands of another table": (
        "SELECT k, sum(s) FROM (SELECT name AS k, id AS s FROM customers UNION ALL SELECT name, id FROM customers "
        "UNION ALL SELECT region, sum(amount) FROM orders GROUP BY region) AS d GROUP BY k",
        "SELECT region, sum(amount) FROM kept AS o GROUP BY region HAVING {having}"),
    "except of another table": (
        "SELECT region, count(*) FROM (SELECT region, cust FROM orders EXCEPT SELECT name, id FROM customers) AS d "
        "GROUP BY region",
        "SELECT region, count(DISTINCT cust) FROM kept AS o GROUP BY region HAVING {having}"),
    "union all of groups": (
        "SELECT region, sum(s) FROM (SELECT region, sum(amount) AS s FROM orders WHERE id <= 4 GROUP BY region "
        "UNION ALL SELECT region, sum(amount) FROM orders WHERE id > 4 GROUP BY region) AS d GROUP BY region",
        "SELECT region, sum(amount) FROM kept AS o GROUP BY region HAVING {having}"),
    "groups filtered above": (
        "SELECT region, count(*) FROM (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) AS d "
        "WHERE s > 60 GROUP BY region",
        "SELECT region, count(*) FROM kept AS o WHERE amount > 60 GROUP BY region HAVING {having}"),
    "groups joined above": (
        "SELECT c.name, sum(d.s) FROM customers AS c JOIN (SELECT cust, sum(amount) AS s FROM orders "
        "GROUP BY cust) AS d ON d.cust = c.id GROUP BY c.name",
        "SELECT c.name, sum(o.amount) FROM customers AS c JOIN kept AS o ON o.cust = c.id GROUP BY c.name "
        "HAVING {having}"),
    # The outer groups gather the inner groups of equal counts: the oracle finds each outer group's rows.
    "groups of groups": (
        "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d GROUP BY n",
        "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM kept GROUP BY cust) AS k GROUP BY n "
        "HAVING (SELECT {having} FROM kept AS o WHERE o.cust IN (SELECT cust FROM kept GROUP BY cust "
        "HAVING count(*) = k.n))"),
}


def oracle(shape: str, constraint: str, shapes=SHAPES) -> str:
    """The shape's question over the rows that pass the constraint's row part, its groups checked by the
    group part."""
    group, _, row = CONSTRAINTS[constraint].partition(" AND ")
    where = f" WHERE {row.format(o='orders')}" if row else ""
    return f"WITH kept AS (SELECT * FROM orders{where}) " + shapes[shape][1].format(having=group.format(o="o"))


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def database(request):
    con = database_of(request, "derived_aggregates", TABLES)
    yield request.param, con
    con.close()


def rows(con, sql):
    return Counter(tuple(row) for row in con.cursor().execute(sql).fetchall())


def rewrite(constraint: str, sql: str, dialect: str, on_fail: str = "REMOVE") -> str:
    planner = planner_of([{"sources": ["orders"], "constraint": constraint.format(o="orders"), "on_fail": on_fail}],
                         {**CATALOG, "dialect": dialect})
    return planner.transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("constraint", sorted(CONSTRAINTS))
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_the_last_groups_are_checked_over_all_their_rows(database, shape, constraint):
    dialect, con = database
    rewritten = rewrite(CONSTRAINTS[constraint], SHAPES[shape][0], dialect)
    assert rows(con, rewritten) == rows(con, oracle(shape, constraint)), rewritten


def test_a_list_of_the_greatest_values_is_checked_over_the_rows():
    """DuckDB's max(x, 2), the list of the two greatest values, is checked over the rows of each outer group,
    never merged from the inner groups' values; south holds one amount."""
    con = create_tables(duckdb.connect(), TABLES)
    sql = SHAPES["grouped derived table"][0]
    rewritten = rewrite("len(max({o}.amount, 2)) = 2", sql, "duckdb")
    expected = "SELECT region, sum(amount) FROM orders GROUP BY region HAVING len(max(amount, 2)) = 2"
    assert rows(con, rewritten) == rows(con, expected) != rows(con, sql), rewritten


# DataFusion, its catalog without types: an operand that reads no orders row holds placeholders that it plans
# a sum over (a bare NULL it does not sum). Oracle: DuckDB.
UNTYPED_SHAPES = {
    **{shape: SHAPES[shape] for shape in ("union all after operands of another table",
                                          "groups after operands of another table")},
    "union after an operand of another table": (
        "SELECT k, count(*) FROM (SELECT name AS k, id AS a FROM customers UNION SELECT region, amount FROM orders) "
        "AS d GROUP BY k",
        "SELECT region, count(*) FROM kept AS o GROUP BY region HAVING {having}"),
}


@pytest.fixture(scope="module")
def datafusion_tables():
    try:
        import datafusion
        import pyarrow
    except ImportError:
        unavailable("datafusion is not installed")
    ctx = datafusion.SessionContext()
    for name, (columns, table_rows) in TABLES.items():
        names = [c.split()[0] for c in columns.split(", ")]
        ctx.register_record_batches(name, [[pyarrow.RecordBatch.from_pylist([dict(zip(names, r)) for r in table_rows])]])
    return ctx, create_tables(duckdb.connect(), TABLES)


@pytest.mark.parametrize("constraint", sorted(CONSTRAINTS))
@pytest.mark.parametrize("shape", sorted(UNTYPED_SHAPES))
def test_datafusion_sums_over_operands_of_another_table(datafusion_tables, shape, constraint):
    ctx, duck = datafusion_tables
    catalog = {"dialect": "datafusion",
               "tables": {name: {"columns": table["columns"]} for name, table in CATALOG["tables"].items()}}
    planner = planner_of([{"sources": ["orders"], "constraint": CONSTRAINTS[constraint].format(o="orders"),
                           "on_fail": "REMOVE"}], catalog)
    rewritten = planner.transform_registered(UNTYPED_SHAPES[shape][0])
    got = Counter(tuple(r.values()) for r in ctx.sql(rewritten).to_pylist())
    assert got == rows(duck, oracle(shape, constraint, UNTYPED_SHAPES)), rewritten


def test_the_oracles_remove_some_groups(database):
    """Each shape under the sum policy: the oracle differs from the statement without a policy, and the
    per-order groups of north (100 and 2000) would each pass alone where the region does not."""
    _, con = database
    for shape, (sql, _) in SHAPES.items():
        assert rows(con, oracle(shape, "sum")) != rows(con, sql), shape


# The statements the issue was found with: each group holds every order, whose total breaks the policy.
EVERY_ORDER = [
    "SELECT region, sum(s) FROM (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) AS d "
    "WHERE region = 'north' GROUP BY region",
    "SELECT count(*) FROM (SELECT region FROM orders UNION SELECT region FROM orders) AS d",
    "SELECT count(*) FROM (SELECT DISTINCT region FROM orders) AS d",
    "WITH c AS (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) SELECT sum(s) FROM c",
]


@pytest.mark.parametrize("sql", EVERY_ORDER)
def test_a_group_over_every_failing_row_is_removed(database, sql):
    dialect, con = database
    rewritten = rewrite("sum({o}.amount) < 1000", sql, dialect)
    assert rows(con, rewritten) == Counter(), rewritten


# Aggregates that the values of groups cannot make up: the SELECT that aggregates the groups reads their rows
# again, all of them (DuckDB and PostgreSQL, which have a median), or the statement is refused.
MEDIANS = [
    ("SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d GROUP BY n",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS k GROUP BY n "
     "HAVING (SELECT {median} < 450 FROM orders AS o WHERE o.cust IN (SELECT cust FROM orders GROUP BY cust "
     "HAVING count(*) = k.n))"),
    ("SELECT max(s) FROM (SELECT region, sum(amount) AS s FROM orders GROUP BY region) AS d",
     "SELECT max(s) FROM (SELECT region, sum(amount) AS s FROM orders GROUP BY region) AS d "
     "HAVING (SELECT {median} < 450 FROM orders AS o)"),
]


@pytest.mark.parametrize("sql, expected", MEDIANS)
def test_medians_of_groups_of_groups_read_every_row(database, sql, expected):
    dialect, con = database
    if dialect == "sqlite":
        pytest.skip("SQLite has no median")
    median = "median(o.amount)" if dialect == "duckdb" else "percentile_cont(0.5) WITHIN GROUP (ORDER BY o.amount)"
    rewritten = rewrite("median({o}.amount) < 450", sql, dialect)
    assert rows(con, rewritten) == rows(con, expected.format(median=median)), rewritten


REFUSED = [
    # A median of the groups below a SELECT that groups them twice.
    ("median({o}.amount) < 450",
     "SELECT count(*) FROM (SELECT region, sum(s) AS s FROM (SELECT region, id, sum(amount) AS s FROM orders "
     "GROUP BY region, id) AS e GROUP BY region) AS d"),
    # Windows over groups that a SELECT above groups again.
    ("sum({o}.amount) < 1000",
     "SELECT count(*) FROM (SELECT region, sum(sum(amount)) OVER () AS w FROM orders GROUP BY region) AS d"),
]


@pytest.mark.parametrize("constraint, sql", REFUSED)
def test_what_cannot_be_checked_over_all_rows_is_refused(constraint, sql):
    with pytest.raises(m.LumaretRewriteError) as info:
        rewrite(constraint, sql, "duckdb")
    assert info.value.kind == "unsupported_statement"


# UNION operands that may return one row of orders each, where the rewrite cannot tell the rows apart; and
# whether max, which a row read twice leaves alone, is served there.
REPEATED_ROWS = [
    # Databases without a row identity.
    ("clickhouse", "SELECT region, count(*) FROM (SELECT region, id FROM orders UNION SELECT region, id FROM orders) "
                   "AS d GROUP BY region", True),
    ("datafusion", "SELECT count(*) FROM (SELECT region FROM orders UNION SELECT region FROM orders) AS d", True),
    ("clickhouse", "SELECT count(*) FROM (SELECT region FROM orders INTERSECT SELECT region FROM orders) AS d", True),
    # An operand whose rows stand for groups of rows, or that reads orders twice, or through a derived table.
    ("duckdb", "SELECT count(*) FROM (SELECT region FROM orders GROUP BY region UNION SELECT region FROM orders) "
               "AS d", False),
    ("postgres", "SELECT count(*) FROM (SELECT a.region FROM orders AS a JOIN orders AS b ON a.id = b.cust "
                 "UNION SELECT region FROM orders) AS d", False),
    ("sqlite", "SELECT count(*) FROM (SELECT region FROM (SELECT region FROM orders) AS e UNION SELECT region "
               "FROM orders) AS d", True),
]


@pytest.mark.parametrize("dialect, sql, served_under_max", REPEATED_ROWS)
def test_rows_a_union_may_repeat_are_refused_where_they_cannot_be_told_apart(dialect, sql, served_under_max):
    with pytest.raises(m.LumaretRewriteError, match="keeps once"):
        rewrite("count(*) >= 2", sql, dialect)
    if served_under_max:
        rewrite("max({o}.amount) <= 900", sql, dialect)


def test_a_union_under_kill_counts_a_repeated_row_once(database):
    """Without order 8, south holds one order, which both operands return: its group breaks count(*) >= 2."""
    dialect, con = database
    sql = ("SELECT region, count(*) FROM (SELECT region, id FROM orders WHERE region <> 'east' UNION "
           "SELECT region, id FROM orders WHERE region <> 'east') AS d WHERE id <> 8 GROUP BY region")
    install_kill(dialect, con)
    with pytest.raises(Exception, match="lumaret_kill called|user-defined function raised"):
        rows(con, rewrite("count(*) >= 2", sql, dialect, "KILL"))
    if dialect == "postgres":
        con.rollback()
    assert rows(con, rewrite("count(*) >= 1", sql, dialect, "KILL")) == rows(con, sql)


def test_kill_fires_on_the_last_groups_only(database):
    """Under KILL a per-order group that breaks the constraint kills only through its region's group, and a
    region whose rows pass runs though one of its per-order groups alone would not."""
    dialect, con = database
    install_kill(dialect, con)
    per_order = ("SELECT region, sum(s) FROM (SELECT region, id, sum(amount) AS s FROM orders GROUP BY region, id) "
                 "AS d WHERE region {} GROUP BY region")
    # Orders 3 and 4 (900 and 500) pass alone; west's groups hold 1450.
    with pytest.raises(Exception, match="lumaret_kill called|user-defined function raised"):
        rows(con, rewrite("sum({o}.amount) < 1000", per_order.format("= 'west'"), dialect, "KILL"))
    if dialect == "postgres":
        con.rollback()
    # Order 6 (2000) breaks it alone; east's group holds 700.
    safe = per_order.format("= 'east'")
    assert rows(con, rewrite("sum({o}.amount) < 1000", safe, dialect, "KILL")) == rows(con, safe)


def _kill():
    raise RuntimeError("lumaret_kill called")


def install_kill(dialect, con):
    if dialect == "postgres":
        con.execute("CREATE OR REPLACE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN "
                    "RAISE EXCEPTION 'lumaret_kill called'; END $$ LANGUAGE plpgsql VOLATILE")
    elif dialect == "sqlite":
        con.create_function("lumaret_kill", 0, _kill)
    else:
        try:
            con.remove_function("lumaret_kill")
        except duckdb.Error:
            pass
        con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)


# A derived table or CTE whose column alias list renames its columns: the columns the rewrite hands up are
# named in the list too (ClickHouse and DataFusion refuse a list shorter than the columns). (statement, its
# question over the base table, with the constraint's group part as {having}.)
ALIAS_LISTS = [
    ("SELECT n, count(*) AS k FROM (SELECT cust, count(*) FROM orders GROUP BY cust) AS t (ck, n) GROUP BY n",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS k GROUP BY n "
     "HAVING (SELECT {having} FROM orders AS o WHERE o.cust IN (SELECT cust FROM orders GROUP BY cust "
     "HAVING count(*) = k.n))"),
    ("WITH t (r) AS (SELECT region FROM orders) SELECT r, count(*) FROM t GROUP BY r",
     "SELECT region, count(*) FROM orders AS o GROUP BY region HAVING {having}"),
    ("SELECT r, sum(a) FROM (SELECT region, amount, id FROM orders) AS t (r, a) GROUP BY r",
     "SELECT region, sum(amount) FROM orders AS o GROUP BY region HAVING {having}"),
]


@pytest.mark.parametrize("constraint", ["sum", "count"])
@pytest.mark.parametrize("sql, expected", ALIAS_LISTS)
def test_column_alias_lists_name_the_carried_columns(database, sql, expected, constraint):
    dialect, con = database
    if dialect == "sqlite":
        pytest.skip("SQLite has no column alias list on a derived table")
    rewritten = rewrite(CONSTRAINTS[constraint], sql, dialect)
    assert rows(con, rewritten) == rows(con, expected.format(having=CONSTRAINTS[constraint].format(o="o"))), rewritten


@pytest.mark.parametrize("sql, expected", ALIAS_LISTS)
def test_column_alias_lists_run_on_datafusion(sql, expected):
    datafusion = pytest.importorskip("datafusion")
    pa = pytest.importorskip("pyarrow")
    ctx = datafusion.SessionContext()
    ctx.register_record_batches("orders", [[pa.record_batch({
        name: [row[i] for row in ORDERS] for i, name in enumerate(CATALOG["tables"]["orders"]["columns"])})]])
    rewritten = rewrite(CONSTRAINTS["sum"], sql, "datafusion")
    got = Counter(tuple(row.values()) for row in ctx.sql(rewritten).to_pylist())
    # DataFusion cannot plan the oracle's correlated subquery in HAVING: DuckDB answers it.
    oracle_db = create_tables(duckdb.connect(), TABLES)
    assert got == rows(oracle_db, expected.format(having="sum(o.amount) < 1000")), rewritten


@pytest.mark.parametrize("constraint", sorted(CONSTRAINTS))
@pytest.mark.parametrize("shape", ["union all after operands of another table", "groups after operands of another table",
                                   "union all of groups", "grouped derived table", "except of another table"])
def test_carried_columns_run_on_datafusion(shape, constraint):
    datafusion = pytest.importorskip("datafusion")
    pa = pytest.importorskip("pyarrow")
    ctx = datafusion.SessionContext()
    for table, (_, data) in TABLES.items():
        ctx.register_record_batches(table, [[pa.record_batch({
            name: [row[i] for row in data] for i, name in enumerate(CATALOG["tables"][table]["columns"])})]])
    rewritten = rewrite(CONSTRAINTS[constraint], SHAPES[shape][0], "datafusion")
    got = Counter(tuple(row.values()) for row in ctx.sql(rewritten).to_pylist())
    assert got == rows(create_tables(duckdb.connect(), TABLES), oracle(shape, constraint)), rewritten


def test_a_union_over_partitions_tells_their_rows_apart(postgres_server):
    """PostgreSQL's ctid tells rows apart within one partition: the first rows of two partitions share it, and
    a row of each (both of amount 5) are two rows of the table, which count(*) <= 1 does not let through."""
    con = postgres_server.fresh_database("union_partitions")
    con.execute("CREATE TABLE parts (region VARCHAR(8), amount INTEGER) PARTITION BY LIST (region)")
    con.execute("CREATE TABLE parts_a PARTITION OF parts FOR VALUES IN ('a')")
    con.execute("CREATE TABLE parts_b PARTITION OF parts FOR VALUES IN ('b')")
    con.execute("INSERT INTO parts VALUES ('a', 5), ('b', 5), ('b', 7)")
    planner = planner_of([{"sources": ["parts"], "constraint": "count(*) <= 1", "on_fail": "REMOVE"}],
                         {"dialect": "postgres", "tables": {"parts": {"columns": ["region", "amount"]}}})
    sql = "SELECT amount, count(*) FROM (SELECT amount FROM parts UNION SELECT amount FROM parts) AS d GROUP BY amount"
    rewritten = planner.transform_registered(sql, dialect="postgres")
    assert rows(con, rewritten) == Counter({(7, 1): 1}), rewritten
    con.close()


# The catalog does not tell a table from a view: a source whose rows have no identity of their own (a view,
# a SQLite table WITHOUT ROWID) stops the statement, which never merges two of its rows of equal values. Region
# a's two rows (600 each) sum to 1200 and fail sum < 1000; b's one row passes.
@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres"])
@pytest.mark.parametrize("source", [
    "CREATE TABLE v AS SELECT region, amount FROM base",
    "CREATE VIEW v AS SELECT region, amount FROM base",
    "CREATE TABLE v (region VARCHAR(8) PRIMARY KEY, amount INTEGER) WITHOUT ROWID",
])
def test_a_union_over_rows_without_an_identity_is_stopped(request, dialect, source):
    if "WITHOUT ROWID" in source and dialect != "sqlite":
        pytest.skip("a SQLite table")
    con = (duckdb.connect() if dialect == "duckdb" else __import__("sqlite3").connect(":memory:") if dialect == "sqlite"
           else request.getfixturevalue("postgres_server").fresh_database("union_identity"))
    con.execute("CREATE TABLE base (region VARCHAR(8), amount INTEGER)")
    con.execute("INSERT INTO base VALUES ('a', 600), ('a', 600), ('b', 100)")
    con.execute(source)
    if "WITHOUT ROWID" in source:
        con.execute("INSERT INTO v VALUES ('a', 1200), ('b', 100)")
    planner = planner_of([{"sources": ["v"], "constraint": "sum(v.amount) < 1000", "on_fail": "REMOVE"}],
                         {"dialect": dialect, "tables": {"v": {"columns": ["region", "amount"]}}})
    sql = ("SELECT d.region, sum(d.amount) FROM (SELECT region, amount FROM v WHERE amount > 50 UNION "
           "SELECT region, amount FROM v WHERE amount < 1000) AS d GROUP BY d.region")
    rewritten = planner.transform_registered(sql, dialect=dialect)
    if source.startswith("CREATE TABLE v AS"):
        assert rows(con, rewritten) == Counter({("b", 100): 1}), rewritten
    else:
        with pytest.raises(Exception) as stopped:  # each database reports it its own way
            rows(con, rewritten)
        assert any(word in str(stopped.value) for word in ("rowid", "tableoid", "overflow")), stopped.value
    con.close()
