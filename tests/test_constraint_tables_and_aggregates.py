"""Policies hold whatever names the statement binds and whatever aggregates it calls, on DuckDB, SQLite and
PostgreSQL.

- A constraint whose subquery reads a table (`limits`) meets statements that bind that name themselves,
  in CTEs at every level, in any case, recursive or not. Oracle: the statement run as written on a database
  whose orders hold only the rows the policy allows; for an UPDATE, that database's rows after it plus the
  forbidden rows as they were; a KILL policy kills exactly when a forbidden row is read.
- A SELECT aggregates when it calls any aggregate of its database, one written as only an aggregate can be
  (FILTER, DISTINCT), or one the host registered. Oracle: a grouped query gives on the full table the rows it
  gives on a table holding only the groups whose sum passes; an ungrouped one's single group fails.
- The per-call dialect brings that dialect's aggregates, as a catalog of it would.
"""

import json
import sqlite3
import statistics

import pytest

from quenmark import _lumaret as m
from small_tables import connection_of, planner_of

ORDERS = [(1, "north", 100, 1), (2, "south", 500, 2), (3, "north", 900, 1), (4, "south", 1500, 2),
          (5, "east", 300, 3), (6, "north", 2000, 3)]
CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]
CAP = 1000
ALLOWED = [row for row in ORDERS if row[2] < CAP]
FORBIDDEN = [row for row in ORDERS if row[2] >= CAP]
# Group 1 sums 130, group 2 sums 90.
T = [(1, 60), (1, 70), (2, 40), (2, 50)]
T_ALLOWED = [row for row in T if sum(x for g, x in T if g == row[0]) <= 100]

COLUMNS = {
    "orders": "id INTEGER, region VARCHAR(10), amount INTEGER, cust INTEGER",
    "customers": "id INTEGER, name VARCHAR(10)",
    "limits": "cap INTEGER",
    "t": "g INTEGER, x INTEGER",
}


def kill():
    raise RuntimeError("lumaret_kill called")


def fill(con, dialect, tables):
    marks = "%s" if dialect == "postgres" else "?"
    for name, rows in tables.items():
        con.execute(f"CREATE TABLE {name} ({COLUMNS[name]})")
        if rows:
            con.cursor().executemany(f"INSERT INTO {name} VALUES ({', '.join([marks] * len(rows[0]))})", rows)
    if dialect == "duckdb":
        con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
        con.execute("CREATE MACRO mysum(x) AS sum(x)")
    elif dialect == "sqlite":
        con.create_function("lumaret_kill", 0, kill)

        class MySum:
            def __init__(self):
                self.total = 0

            def step(self, value):
                self.total += value

            def finalize(self):
                return self.total

        con.create_aggregate("mysum", 1, MySum)
    else:
        con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION "
                    "'lumaret_kill called'; END $$ LANGUAGE plpgsql VOLATILE")
        con.execute("CREATE AGGREGATE mysum (integer) (sfunc = int4pl, stype = integer)")
    return con


class Db:
    """A database of one dialect: `full` holds every row, `allowed` only those the policies allow."""

    def __init__(self, request):
        self.dialect = request.param
        self.full = fill(connection_of(request, "ct_full"), self.dialect,
                         {"orders": ORDERS, "customers": CUSTOMERS, "limits": [(CAP,)], "t": T})
        self.allowed = fill(connection_of(request, "ct_allowed"), self.dialect,
                            {"orders": ALLOWED, "customers": CUSTOMERS, "limits": [(CAP,)], "t": T_ALLOWED})

    def rows(self, con, sql):
        cursor = con.execute(sql)
        return sorted(cursor.fetchall(), key=repr) if cursor.description else []

    def reset_orders(self, con, rows):
        con.execute("DELETE FROM orders")
        marks = "%s" if self.dialect == "postgres" else "?"
        con.cursor().executemany(f"INSERT INTO orders VALUES ({', '.join([marks] * 4)})", rows)


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def db(request):
    database = Db(request)
    yield database
    database.full.close()
    database.allowed.close()


def limits_policy(on_fail="REMOVE"):
    return planner_of([{"sources": ["orders"], "constraint": "orders.amount < (SELECT max(cap) FROM limits)",
                        "on_fail": on_fail}])


SHADOWING_QUERIES = [
    "WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders",
    "WITH LIMITS AS (SELECT 99999 AS cap) SELECT id FROM orders",
    'WITH "limits" AS (SELECT 99999 AS cap) SELECT id FROM orders',
    'WITH "LIMITS" AS (SELECT 99999 AS cap) SELECT id FROM orders',
    "WITH limits AS (SELECT 5 AS cap) SELECT o.id, l.cap FROM orders AS o, limits AS l",
    "WITH limits AS (SELECT 99999 AS cap) SELECT region, count(*) FROM orders GROUP BY region",
    "WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders ORDER BY amount DESC LIMIT 2",
    "WITH RECURSIVE limits(cap) AS (SELECT 99990 UNION ALL SELECT cap + 1 FROM limits WHERE cap < 99999) "
    "SELECT id FROM orders",
    "SELECT c.name FROM customers AS c WHERE EXISTS (WITH limits AS (SELECT 99999 AS cap) "
    "SELECT 1 FROM orders AS o WHERE o.cust = c.id)",
    "SELECT id FROM orders WHERE id IN (WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders)",
    "SELECT d.id FROM (WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders) AS d",
    "WITH a AS (WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders) SELECT id FROM a",
    "SELECT (WITH limits AS (SELECT 99999 AS cap) SELECT max(amount) FROM orders)",
]


@pytest.mark.parametrize("sql", SHADOWING_QUERIES)
def test_a_cte_named_like_a_constraint_table_is_not_read_by_the_constraint(db, sql):
    rewritten = limits_policy().transform_registered(sql, dialect=db.dialect)
    assert db.rows(db.full, rewritten) == db.rows(db.allowed, sql), rewritten


UPDATES = [
    "WITH limits AS (SELECT 99999 AS cap) UPDATE orders SET amount = amount + 1",
    "UPDATE orders SET amount = 0 WHERE id IN (WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders)",
    "UPDATE orders SET amount = 7 WHERE EXISTS (WITH Limits AS (SELECT 99999 AS cap) SELECT 1)",
]


@pytest.mark.parametrize("sql", UPDATES)
def test_an_update_writes_only_the_rows_the_constraint_table_allows(db, sql):
    rewritten = limits_policy().transform_registered(sql, dialect=db.dialect)
    try:
        db.full.execute(rewritten)
        db.allowed.execute(sql)
        assert db.rows(db.full, "SELECT * FROM orders") == sorted(
            db.rows(db.allowed, "SELECT * FROM orders") + FORBIDDEN, key=repr), rewritten
    finally:
        db.reset_orders(db.full, ORDERS)
        db.reset_orders(db.allowed, ALLOWED)


@pytest.mark.parametrize("sql, kills", [
    ("WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders", True),
    ("SELECT id FROM orders WHERE EXISTS (WITH limits AS (SELECT 99999 AS cap) SELECT 1)", True),
    ("WITH limits AS (SELECT 99999 AS cap) SELECT id FROM orders WHERE amount < 600", False),
])
def test_a_kill_policy_reads_the_constraint_table_through_a_shadowing_cte(db, sql, kills):
    rewritten = limits_policy("KILL").transform_registered(sql, dialect=db.dialect)
    if kills:
        with pytest.raises(Exception, match="lumaret_kill called|user-defined function raised exception"):
            db.rows(db.full, rewritten)
        if db.dialect == "postgres":
            db.full.rollback()
    else:
        assert db.rows(db.full, rewritten) == db.rows(db.allowed, sql)


SUM_POLICY = [{"sources": ["t"], "constraint": "sum(t.x) <= 100", "on_fail": "REMOVE"}]

# (dialects, query, grouped): an aggregate of the database, or one written as an aggregate.
AGGREGATE_QUERIES = [
    (("duckdb",), "SELECT fsum(t.x) FROM t", False),
    (("duckdb",), "SELECT t.g, kahan_sum(t.x) FROM t GROUP BY t.g", True),
    (("duckdb",), "SELECT product(t.x) FROM t", False),
    (("duckdb",), "SELECT max_by(t.x, t.x) FROM t", False),
    (("duckdb",), "SELECT arg_max(t.g, t.x), kurtosis(t.x) FROM t", False),
    (("duckdb",), "SELECT favg(t.x) FROM t", False),
    (("sqlite",), "SELECT total(t.x) FROM t", False),
    (("sqlite",), "SELECT t.g, total(t.x) FROM t GROUP BY t.g", True),
    (("postgres",), "SELECT regr_sxx(t.x, t.x) FROM t", False),
    (("postgres",), "SELECT bit_or(t.x), covar_pop(t.x, t.x) FROM t", False),
    (("sqlite", "postgres"), "SELECT mysum(t.x) FILTER (WHERE t.x > 0) FROM t", False),
    (("sqlite", "postgres"), "SELECT t.g, mysum(DISTINCT t.x) FROM t GROUP BY t.g", True),
    (("duckdb", "sqlite", "postgres"), "SELECT count(DISTINCT t.x) FROM t", False),
    (("duckdb", "postgres"), "SELECT string_agg(CAST(t.x AS VARCHAR), ',') FROM t", False),
    (("duckdb", "sqlite"), "SELECT group_concat(t.x) FROM t", False),
    # An aggregate only in the ORDER BY or the HAVING (both of which SQLite rejects without GROUP BY) makes one
    # group.
    (("duckdb", "postgres"), "SELECT 1 AS one FROM t ORDER BY sum(t.x)", False),
    (("duckdb", "postgres"), "SELECT 1 AS one FROM t HAVING count(*) > 0", False),
    # So does one in a named window or QUALIFY: their windows are computed over the groups.
    (("duckdb", "postgres"), "SELECT rank() OVER w AS r FROM t WINDOW w AS (ORDER BY sum(t.x))", False),
    (("duckdb",), "SELECT 1 AS one FROM t QUALIFY rank() OVER (ORDER BY sum(t.x)) = 1", False),
]


def sum_planner(registered=()):
    planner = planner_of(SUM_POLICY)
    for name in registered:
        planner.register_aggregate_function_name(name)
    return planner


def judge_aggregate(db, planner, sql, grouped):
    rewritten = planner.transform_registered(sql, dialect=db.dialect)
    expected = db.rows(db.allowed, sql) if grouped else []
    assert db.rows(db.full, rewritten) == expected, rewritten


@pytest.mark.parametrize("dialects, sql, grouped", AGGREGATE_QUERIES)
def test_a_select_calling_an_aggregate_of_its_database_is_checked_per_group(db, dialects, sql, grouped):
    if db.dialect not in dialects:
        pytest.skip(f"not an aggregate call of {db.dialect}")
    judge_aggregate(db, sum_planner(), sql, grouped)


@pytest.mark.parametrize("sql, grouped", [
    ("SELECT mysum(t.x) FROM t", False),
    ("SELECT t.g, mysum(t.x) FROM t GROUP BY t.g", True),
    ("SELECT mysum(t.x) + 1 AS s FROM t", False),
    ("SELECT d.s FROM (SELECT mysum(t.x) AS s FROM t) AS d", False),
])
def test_a_registered_user_aggregate_is_checked_per_group(db, sql, grouped):
    judge_aggregate(db, sum_planner(["mysum"]), sql, grouped)


def test_an_aggregate_the_catalog_declares_is_checked_per_group(db):
    # The host names its aggregates in the catalog too; the call's dialect keeps them.
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"t": {"columns": ["g", "x"]}},
                                     "aggregate_functions": [{"name": "mysum"}]}))
    planner.register_policy_specs(json.dumps(SUM_POLICY))
    judge_aggregate(db, planner, "SELECT mysum(t.x) FROM t", False)


MEDIAN = [{"sources": ["orders"], "constraint": "median(orders.amount) < 600", "on_fail": "REMOVE"}]


@pytest.mark.parametrize("sql", [
    "SELECT count(*) FROM orders",
    "SELECT region, count(*) FROM orders GROUP BY region",
    "SELECT (SELECT count(*) FROM orders)",
])
def test_the_call_dialect_brings_its_own_aggregates(db, sql):
    if db.dialect == "sqlite" and sqlite3.sqlite_version_info < (3, 47):
        pytest.skip("this SQLite has no median")
    rewritten = planner_of(MEDIAN).transform_registered(sql, dialect=db.dialect)
    regions = {region for _, region, _, _ in ORDERS}
    kept = {r for r in regions if statistics.median(a for _, g, a, _ in ORDERS if g == r) < 600}
    everything = statistics.median(a for _, _, a, _ in ORDERS) < 600
    if "GROUP BY" in sql:
        expected = sorted(((r, sum(1 for o in ORDERS if o[1] == r)) for r in kept), key=repr)
    else:
        expected = [(len(ORDERS) if everything else None,)] if sql.startswith("SELECT (") else (
            [(len(ORDERS),)] if everything else [])
    assert db.rows(db.full, rewritten) == expected, rewritten


def many_terms(connective, terms):
    if connective == "AND":
        return " AND ".join([f"orders.amount < {CAP}"] + [f"orders.id <> {-i}" for i in range(1, terms)])
    return " OR ".join([f"orders.amount < {CAP}"] + [f"orders.id = {-i}" for i in range(1, terms)])


@pytest.mark.parametrize("connective", ["AND", "OR"])
@pytest.mark.parametrize("sql", ["SELECT id FROM orders", "SELECT region, count(*) FROM orders GROUP BY region"])
def test_a_constraint_of_many_terms_is_enforced(db, connective, sql):
    # SQLite evaluates no deeper expression than 1,000 levels.
    planner = planner_of([{"sources": ["orders"], "constraint": many_terms(connective, 400), "on_fail": "REMOVE"}])
    rewritten = planner.transform_registered(sql, dialect=db.dialect)
    assert db.rows(db.full, rewritten) == db.rows(db.allowed, sql)
    # Long enough that walking the chain by recursion would overflow the stack (the host's process with it).
    planner = planner_of([{"sources": ["orders"], "constraint": many_terms(connective, 40000), "on_fail": "REMOVE"}])
    assert planner.transform_registered(sql, dialect=db.dialect).count(f" {connective} ") >= 40000 - 1


# Functions SQLite lists beside its aggregates that only ever run over a window.
SQLITE_WINDOW_ONLY = {"row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead",
                      "first_value", "last_value", "nth_value"}


def aggregates_of(db):
    """Every built-in aggregate the database's own catalog lists (PostgreSQL: plain and ordered-set ones)."""
    if db.dialect == "duckdb":
        sql = "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'aggregate'"
    elif db.dialect == "sqlite":
        sql = "SELECT DISTINCT name FROM pragma_function_list WHERE type IN ('a', 'w')"
    else:
        sql = ("SELECT DISTINCT p.proname FROM pg_aggregate AS a JOIN pg_proc AS p ON p.oid = a.aggfnoid "
               "JOIN pg_namespace AS n ON n.oid = p.pronamespace "
               "WHERE n.nspname = 'pg_catalog' AND a.aggkind IN ('n', 'o')")
    return sorted({name for (name,) in db.full.execute(sql).fetchall()} - SQLITE_WINDOW_ONLY - {"mysum"})


def test_every_aggregate_of_the_database_makes_a_select_aggregate(db):
    planner = sum_planner()
    plain = [name for name in aggregates_of(db)
             if "HAVING" not in planner.transform_registered(f"SELECT {name}(t.x) FROM t", dialect=db.dialect)]
    assert plain == []


@pytest.mark.parametrize("sql, expected", [
    ("SELECT mysum(amount) FROM orders", [(sum(a for _, _, a, _ in ORDERS),)]),
    ("SELECT region, mysum(amount) FROM orders GROUP BY region", [("east", 300)]),
])
def test_a_registered_aggregate_groups_the_reads_of_a_dimension(db, sql, expected):
    # Each group passes when its amounts stay below one cap per row: north and south reach it exactly.
    planner = m.PyPlanner()
    types = {"id": "INTEGER", "region": "VARCHAR", "amount": "INTEGER", "cust": "INTEGER"}
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": list(types), "types": types},
                                                "limits": {"columns": ["cap"], "types": {"cap": "INTEGER"},
                                                           "row_count": 1}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "dimensions": ["limits"],
                                               "constraint": "sum(orders.amount - limits.cap) < 0",
                                               "on_fail": "REMOVE"}]))
    planner.register_aggregate_function_name("mysum")
    rewritten = planner.transform_registered(sql, dialect=db.dialect)
    assert db.rows(db.full, rewritten) == expected, rewritten


@pytest.mark.parametrize("steps", [
    ("declare", "register", "sync"),
    ("register", "declare"),
    ("register", "sync", "declare", "sync"),
    ("sync", "register", "declare"),
])
def test_a_declared_aggregate_holds_in_any_order_of_registration_and_sync(db, steps):
    # The policy's aggregate is known whether it was declared before or after the policy, and across syncs.
    planner = m.PyPlanner()
    actions = {"declare": lambda: planner.register_aggregate_function_name("mysum"),
               "register": lambda: planner.register_policy_specs(json.dumps(SUM_POLICY).replace("sum(", "mysum(")),
               "sync": lambda: planner.sync_catalog(json.dumps({"tables": {"t": {"columns": ["g", "x"]}}}))}
    for step in steps:
        actions[step]()
    judge_aggregate(db, planner, "SELECT t.g, count(*) FROM t GROUP BY t.g", True)
