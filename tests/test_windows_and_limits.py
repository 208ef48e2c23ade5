"""No removed or violating row reaches an answer through a limit or a window, on DuckDB, SQLite and PostgreSQL.

- REMOVE under LIMIT, OFFSET and FETCH: the policies remove rows and groups before the limit picks, so that a
  removed row neither takes one of its places nor steers its order. Oracle: the query on tables holding only
  the allowed rows, or the group check written by hand in HAVING.
- KILL and RELATION UDF with windows: every row a window reads is checked, whatever QUALIFY or the query
  around it then drops. Oracle: the database's own kill function is called (or the relation function told
  of a violation) exactly when a row the windows read violates.
- Windows over the groups of an aggregate policy (partial push, median or on request): the groups the policy
  removes are gone before a window reads them. Oracle: HAVING written by hand, before the windows.
"""

from __future__ import annotations

from collections import Counter

import pytest

import quenmark._lumaret as m
from small_tables import connection_of, other_engine, planner_of

ORDERS = [(1, "US", 2000), (2, "US", 100), (3, "EU", 300), (4, "EU", 700), (5, "ASIA", 50), (6, "ASIA", 900),
          (7, "US", 260), (8, "EU", 20), (9, "ASIA", 950)]
U_ROWS = [(1,), (2,), (3,)]
T_ROWS = [(1, 10), (1, 20), (2, 5)]
TABLES = {"orders": ("id INTEGER, region VARCHAR(8), amount INTEGER", ORDERS),
          "u": ("k INTEGER", U_ROWS), "t": ("k INTEGER, x INTEGER", T_ROWS)}
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount"]}, "u": {"columns": ["k"]},
                      "t": {"columns": ["k", "x"]}}}

PG_FUNCTIONS = [
    "CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'lumaret_kill called'; END $$ "
    "LANGUAGE plpgsql VOLATILE",
    "CREATE TABLE flags (flag boolean)",
    "CREATE FUNCTION approve(flag boolean) RETURNS boolean AS $$ BEGIN INSERT INTO flags VALUES (flag); "
    "RETURN NOT flag; END $$ LANGUAGE plpgsql VOLATILE",
]


class Killed(Exception):
    pass


def kill():
    raise Killed("lumaret_kill called")


class Database:
    """One real database holding the tables, its kill function and a relation function `approve` that
    records the flags it is handed and lets a result through when it holds no violation."""

    def __init__(self, dialect, con, flags):
        self.dialect, self.con, self.flags = dialect, con, flags

    def rows(self, sql):
        return Counter(tuple(row) for row in self.con.execute(sql).fetchall())

    def killed(self, sql) -> bool:
        try:
            self.rows(sql)
        except Exception as error:  # each database wraps the function's exception its own way
            # SQLite names no function: lumaret_kill is the only one that raises there.
            assert any(text in str(error) for text in ("lumaret_kill called", "user-defined function raised")), error
            return True
        return False

    def told(self) -> list[bool]:
        if self.dialect != "postgres":
            told, self.flags[:] = [bool(f) for f in self.flags], []
            return told
        told = [row[0] for row in self.con.execute("SELECT flag FROM flags").fetchall()]
        self.con.execute("DELETE FROM flags")
        return told


def load(dialect, con, keep):
    """The tables with the rows `keep` (table, row) allows, and the functions."""
    flags = []
    for name, (columns, rows) in TABLES.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        rows = [row for row in rows if keep(name, row)]
        if not rows:
            continue
        marks = ", ".join(["%s" if dialect == "postgres" else "?"] * len(rows[0]))
        if dialect == "postgres":
            with con.cursor() as cursor:
                cursor.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
        else:
            con.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)

    def approve(flag):
        flags.append(flag)
        return not flag

    if dialect == "duckdb":
        con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
        con.create_function("approve", approve, ["BOOLEAN"], "BOOLEAN", side_effects=True)
    elif dialect == "sqlite":
        con.create_function("lumaret_kill", 0, kill)
        con.create_function("approve", 1, approve)
    else:
        for statement in PG_FUNCTIONS:
            con.execute(statement)
    return Database(dialect, con, flags)


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def databases(request):
    """(the database with every row, one whose orders and t hold only the rows the row policies allow)."""
    dialect = request.param
    full = load(dialect, connection_of(request, "windows_full"), lambda table, row: True)
    allowed = load(dialect, connection_of(request, "windows_allowed"),
                   lambda table, row: table != "orders" or row[2] < 1000)
    yield full, allowed
    full.con.close()
    allowed.con.close()


def planner(constraint, on_fail="REMOVE", sources=("orders",)):
    return planner_of([{"sources": list(sources), "constraint": constraint, "on_fail": on_fail}], CATALOG)


def spelled(sql: str, dialect: str) -> str:
    """The statement, which the database can run; the test is skipped where it has no such construct."""
    if (dialect != "duckdb" and "QUALIFY" in sql) or (
            dialect == "sqlite" and ("FETCH" in sql or ("OFFSET" in sql and "LIMIT" not in sql))):
        pytest.skip("no such construct in this database")
    return sql


# A REMOVE policy on single rows, under a limit: the query on the allowed rows is the oracle.
ROW_LIMITED = [
    ("orders.amount < 1000", "SELECT id FROM orders ORDER BY amount DESC LIMIT 3"),
    ("orders.amount < 1000", "SELECT id, amount FROM orders ORDER BY amount DESC, id OFFSET 1"),
    ("orders.amount < 1000", "SELECT id FROM orders ORDER BY amount DESC, id FETCH FIRST 2 ROWS ONLY"),
    ("orders.amount < 1000", "SELECT id FROM orders ORDER BY amount DESC LIMIT 2 OFFSET 1"),
    # The order asks a yes/no question about a row: a removed row must not answer it.
    ("orders.amount < 1000",
     "SELECT id FROM orders ORDER BY CASE WHEN region = 'US' AND amount > 1500 THEN 0 ELSE 1 END, id LIMIT 1"),
    ("orders.amount < 1000", "SELECT region, count(*) AS n FROM orders GROUP BY region ORDER BY n DESC, region LIMIT 1"),
    ("orders.amount < 1000", "SELECT DISTINCT region FROM orders ORDER BY region LIMIT 2"),
    ("orders.amount < 1000", "SELECT u.k, o.id FROM u LEFT JOIN orders AS o ON o.id = u.k ORDER BY u.k LIMIT 2"),
    ("orders.amount < 1000",
     "SELECT d.id FROM (SELECT id FROM orders ORDER BY amount DESC LIMIT 2) AS d ORDER BY d.id"),
    # The values the statement returns.
    ("_OUTPUT_.amount < 1000", "SELECT id, amount FROM orders ORDER BY amount DESC LIMIT 3"),
    # Windows read the allowed rows only.
    ("orders.amount < 1000", "SELECT id, max(amount) OVER () AS m FROM orders ORDER BY id DESC LIMIT 2"),
    ("orders.amount < 1000",
     "SELECT id, lag(amount) OVER (ORDER BY id) AS prev FROM orders QUALIFY prev > 600 ORDER BY id LIMIT 2"),
]


@pytest.mark.parametrize("partial_push", [False, True], ids=["full", "partial"])
@pytest.mark.parametrize("constraint, sql", ROW_LIMITED)
def test_a_limit_picks_among_the_allowed_rows(databases, constraint, sql, partial_push):
    full, allowed = databases
    sql = spelled(sql, full.dialect)
    rewritten = planner(constraint).transform_registered(sql, dialect=full.dialect, use_partial_push=partial_push)
    assert full.rows(rewritten) == allowed.rows(sql), rewritten


# A group check under a limit, whatever the join: (query, the same with the check written in HAVING).
GROUP_LIMITED = [
    (f"SELECT u.k, sum(t.x) FROM {join} GROUP BY u.k ORDER BY u.k {limit}",
     f"SELECT u.k, sum(t.x) FROM {join} GROUP BY u.k HAVING sum(t.x) < 25 ORDER BY u.k {limit}")
    for join in ["u LEFT JOIN t ON t.k = u.k", "t RIGHT JOIN u ON t.k = u.k", "u FULL JOIN t ON t.k = u.k",
                 "u JOIN t ON t.k = u.k"]
    for limit in ["LIMIT 5", "LIMIT 5 OFFSET 0", "OFFSET 0", "FETCH FIRST 5 ROWS ONLY"]
]


@pytest.mark.parametrize("partial_push", [False, True], ids=["full", "partial"])
@pytest.mark.parametrize("sql, expected", GROUP_LIMITED)
def test_a_group_check_under_a_limit_stays(databases, sql, expected, partial_push):
    full, _ = databases
    sql, expected = spelled(sql, full.dialect), spelled(expected, full.dialect)
    rewritten = planner("sum(t.x) < 25", sources=("t",)).transform_registered(
        sql, dialect=full.dialect, use_partial_push=partial_push)
    assert full.rows(rewritten) == full.rows(expected), rewritten
    assert (1, 30) not in full.rows(rewritten)


# Windows over the groups of an aggregate policy: (policy, query, the groups it keeps written in HAVING).
# The policies remove ASIA (median 900) or US (sum 2360), which a window would otherwise read.
WINDOWED_GROUPS = [
    (constraint, f"SELECT region, {window} AS w FROM orders GROUP BY region{qualify}",
     f"SELECT region, {window} AS w FROM orders GROUP BY region HAVING {having}{qualify}")
    for constraint, having in [("median(orders.amount) < 600", "median(amount) < 600"),
                               ("sum(orders.amount) < 2000", "sum(amount) < 2000")]
    for window in ["lag(sum(amount)) OVER (ORDER BY region)", "lead(sum(amount)) OVER (ORDER BY region)",
                   "rank() OVER (ORDER BY sum(amount))", "sum(count(*)) OVER ()", "max(max(amount)) OVER ()"]
    for qualify in ["", " QUALIFY region = 'EU'"]
]


@pytest.mark.parametrize("partial_push", [False, True], ids=["default", "partial"])
@pytest.mark.parametrize("constraint, sql, expected", WINDOWED_GROUPS)
def test_windows_over_groups_read_only_the_groups_kept(databases, constraint, sql, expected, partial_push):
    full, _ = databases
    if full.dialect != "duckdb" and "median" in constraint:
        pytest.skip("no median in this database")
    sql, expected = spelled(sql, full.dialect), spelled(expected, full.dialect)
    try:
        rewritten = planner(constraint).transform_registered(sql, dialect=full.dialect, use_partial_push=partial_push)
    except m.LumaretRewriteError:
        # Refused: a window whose value merges the groups' aggregates into one the policy cannot judge.
        assert "OVER ()" in sql
        return
    if "OVER ()" in sql:
        # The value over every group is checked as the policy's aggregate over their rows: US and ASIA gone,
        # the sum of the rest (EU) passes, the median of the rest fails.
        assert full.rows(rewritten) in (full.rows(expected), Counter()), rewritten
    else:
        assert full.rows(rewritten) == full.rows(expected), rewritten


# Windows under KILL and RELATION UDF policies on single rows: row 1 (2000) violates `amount < 1000`; each
# query reads it through a window (or a limit) and then drops it (QUALIFY, a query around, a limit).
WINDOW_READS = [
    "SELECT id, max(amount) OVER () AS m FROM orders QUALIFY id = 2",
    "SELECT id, row_number() OVER (ORDER BY amount DESC) AS r FROM orders QUALIFY id = 2",
    "SELECT id, sum(amount) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS s FROM orders "
    "QUALIFY id = 2",
    "SELECT d.id, d.m FROM (SELECT id, max(amount) OVER () AS m FROM orders) AS d WHERE d.id = 2",
    "SELECT d.id, d.r FROM (SELECT id, rank() OVER (ORDER BY amount) AS r FROM orders) AS d WHERE d.r = 2",
    "SELECT id, max(amount) OVER () AS m FROM orders ORDER BY id DESC LIMIT 1",
    "SELECT region, lead(sum(amount)) OVER (ORDER BY region) AS nxt FROM orders GROUP BY region "
    "QUALIFY region = 'EU'",
    "SELECT d.region, d.nxt FROM (SELECT region, lead(max(amount)) OVER (ORDER BY region) AS nxt FROM orders "
    "GROUP BY region) AS d WHERE d.region = 'EU'",
    # Not a window: a row the limit picked took a place, whatever the query around then drops.
    "SELECT d.id FROM (SELECT id FROM orders ORDER BY amount DESC LIMIT 3) AS d WHERE d.id <> 1",
]


# A computed item the rewrite has to name must not take the name of a column the ORDER BY reads: the ORDER
# BY would then read the item, and the limit pick (and the check see) other rows.
NAMED_LIKE_AN_ORDER_COLUMN = [
    "SELECT id, -amount FROM orders ORDER BY amount DESC LIMIT 1",
    "SELECT id, amount * -1 FROM orders ORDER BY amount DESC LIMIT 2",
]


@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF approve"])
@pytest.mark.parametrize("sql", WINDOW_READS + NAMED_LIKE_AN_ORDER_COLUMN)
def test_every_row_a_window_reads_is_checked(databases, sql, on_fail):
    full, allowed = databases
    sql = spelled(sql, full.dialect)
    if on_fail != "KILL" and "QUALIFY" in sql:
        # The flag rides on the rows QUALIFY keeps: where it keeps none, no row would carry it.
        with pytest.raises(m.LumaretRewriteError, match="RELATION UDF"):
            planner("orders.amount < 1000", on_fail).transform_registered(sql, dialect=full.dialect)
        return
    rewritten = planner("orders.amount < 1000", on_fail).transform_registered(sql, dialect=full.dialect)
    full.told()
    if on_fail == "KILL":
        assert full.killed(rewritten), rewritten
    else:
        assert full.rows(rewritten) == Counter(), rewritten
        # (SQLite may call the function once more for the same result.)
        assert set(full.told()) == {True}, rewritten
    # Without a violating row, the query's own answer.
    assert allowed.rows(rewritten) == allowed.rows(sql), rewritten
    assert set(allowed.told()) == (set() if on_fail == "KILL" else {False}), rewritten


def test_a_kill_of_groups_sees_every_group_a_window_reads(databases):
    full, allowed = databases
    sql = WINDOW_READS[6] if full.dialect == "duckdb" else WINDOW_READS[7]
    p = planner("sum(orders.amount) < 2000", "KILL")
    assert full.killed(p.transform_registered(sql, dialect=full.dialect))
    # No group of the allowed rows reaches 2000.
    assert allowed.rows(p.transform_registered(sql, dialect=full.dialect)) == allowed.rows(sql)


# A window aggregate that only the ORDER BY, QUALIFY or a named WINDOW reads is checked as one of the items:
# under sum(orders.amount) < 1500 over the rows below 1000, ASIA's partition (1900) fails, US (360) and EU (1020)
# pass. (statement over {rows}, the same with the window among the items)
WINDOWS_OUTSIDE_THE_ITEMS = [
    ("SELECT id FROM orders WHERE {rows} ORDER BY sum(amount) OVER (PARTITION BY region), id",
     "SELECT id, sum(amount) OVER (PARTITION BY region) AS s FROM orders WHERE {rows} ORDER BY s, id"),
    ("SELECT id FROM orders WHERE {rows} WINDOW w AS (PARTITION BY region) ORDER BY sum(amount) OVER w DESC, id",
     "SELECT id, sum(amount) OVER w AS s FROM orders WHERE {rows} WINDOW w AS (PARTITION BY region) "
     "ORDER BY s DESC, id"),
    ("SELECT id FROM orders WHERE {rows} QUALIFY sum(amount) OVER (PARTITION BY region) > 0",
     "SELECT id, sum(amount) OVER (PARTITION BY region) AS s FROM orders WHERE {rows} QUALIFY s > 0"),
]


@pytest.mark.parametrize("on_fail", ["KILL", "REMOVE"])
@pytest.mark.parametrize("sql, listed", WINDOWS_OUTSIDE_THE_ITEMS)
def test_a_window_outside_the_items_is_checked_as_an_item(databases, sql, listed, on_fail):
    full, _ = databases
    p = planner("sum(orders.amount) < 1500", on_fail)
    for rows, fails in (("amount < 1000", True), ("amount < 1000 AND region <> 'ASIA'", False)):
        written = spelled(sql.format(rows=rows), full.dialect)
        rewritten = p.transform_registered(written, dialect=full.dialect)
        if on_fail == "KILL":
            assert full.killed(rewritten) == fails, rewritten
            if fails:
                continue
            expected = written
        else:
            # The partitions that fail are removed, as where the items show the window.
            kept = full.con.execute(p.transform_registered(listed.format(rows=rows), dialect=full.dialect)).fetchall()
            assert fails == (len(kept) < len(full.con.execute(written).fetchall()))
            expected = f"SELECT id FROM orders WHERE {rows} AND region <> 'ASIA' ORDER BY id"
            assert sorted(full.con.execute(rewritten).fetchall()) == sorted(row[:1] for row in kept), rewritten
        assert sorted(full.con.execute(rewritten).fetchall()) == sorted(full.con.execute(expected).fetchall()), rewritten


@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF approve"])
def test_a_named_item_leaves_the_order_on_its_column(databases, on_fail):
    full, _ = databases
    ordered = "SELECT id, -amount FROM orders WHERE amount < 1000 ORDER BY amount, id"
    rewritten = planner("orders.amount < 1000", on_fail).transform_registered(ordered, dialect=full.dialect)
    assert full.con.execute(rewritten).fetchall() == full.con.execute(ordered).fetchall(), rewritten
    full.told()


@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF approve", "UDF fix"])
def test_an_order_the_limit_wrapper_cannot_carry_is_refused(on_fail):
    # SQLite orders a SELECT DISTINCT by a column it does not return; the wrapper cannot carry that order out
    # without changing which rows are distinct, so it refuses rather than return the rows in another order.
    with pytest.raises(m.LumaretRewriteError, match="cannot order a SELECT DISTINCT"):
        planner("orders.region <> 'x'", on_fail).transform_registered(
            "SELECT DISTINCT region FROM orders ORDER BY amount LIMIT 2", dialect="sqlite")


# Windows over the groups of an aggregate REMOVE policy in a dialect without QUALIFY: the SELECT computes each
# window's check as a column of a derived table, which a WHERE then reads (as DuckDB's QUALIFY does).
# sum(orders.amount) < 2000 removes US (2360) in HAVING; over the window of ASIA and EU (1900 + 1020) the
# policy removes EU. (query, the same written by hand: the checks in HAVING and in a WHERE around.)
SLIDING = "sum(sum(amount)) OVER (ORDER BY region ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)"
WINDOWS_OVER_CHECKED_GROUPS = [
    (f"SELECT region, sum(amount) AS s, {SLIDING} AS w FROM orders GROUP BY region ORDER BY region DESC",
     f"SELECT region, s, w FROM (SELECT region, sum(amount) AS s, {SLIDING} AS w FROM orders GROUP BY region "
     "HAVING sum(amount) < 2000) AS k WHERE w < 2000 ORDER BY region DESC"),
    # An order by a value the SELECT does not return, and a limit.
    (f"SELECT region, {SLIDING} AS w FROM orders GROUP BY region ORDER BY max(amount) LIMIT 1",
     f"SELECT region, w FROM (SELECT region, max(amount) AS m, {SLIDING} AS w FROM orders GROUP BY region "
     "HAVING sum(amount) < 2000) AS k WHERE w < 2000 ORDER BY m LIMIT 1"),
    # DISTINCT keeps one row of those the window checks keep; an item without a name.
    (f"SELECT DISTINCT count(*) > 0, {SLIDING} > 0 FROM orders GROUP BY region",
     f"SELECT DISTINCT a, b FROM (SELECT count(*) > 0 AS a, {SLIDING} > 0 AS b, {SLIDING} AS w FROM orders "
     "GROUP BY region HAVING sum(amount) < 2000) AS k WHERE w < 2000"),
]


@pytest.mark.parametrize("sql, expected", WINDOWS_OVER_CHECKED_GROUPS)
def test_windows_over_checked_groups_are_filtered_where_there_is_no_qualify(databases, sql, expected):
    full, _ = databases
    rewritten = planner("sum(orders.amount) < 2000").transform_registered(sql, dialect=full.dialect)
    assert full.rows(rewritten) == full.rows(expected), rewritten
    assert full.rows(expected)


@pytest.mark.parametrize("engine", ["datafusion", "clickhouse"])
def test_windows_over_checked_groups_are_filtered_on_other_engines(engine):
    import duckdb

    columns = [("id", "INT", "Int32"), ("region", "VARCHAR", "String"), ("amount", "INT", "Int32")]
    run = other_engine(engine, "orders", columns, ORDERS)
    oracle = duckdb.connect()
    oracle.execute(f"CREATE TABLE orders ({', '.join(f'{n} {t}' for n, t, _ in columns)})")
    oracle.executemany("INSERT INTO orders VALUES (?, ?, ?)", ORDERS)
    sql, expected = WINDOWS_OVER_CHECKED_GROUPS[0]
    rewritten = planner("sum(orders.amount) < 2000").transform_registered(sql, dialect=engine)
    assert run(rewritten) == Counter(oracle.execute(expected).fetchall()), rewritten
