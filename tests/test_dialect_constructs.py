"""Policy constructs, written in DuckDB's SQL, on SQLite and PostgreSQL: each is printed in the database's own
form and keeps the rows DuckDB keeps, or the rewrite is refused with code unsupported_backend_capability.

The oracle is DuckDB itself, running the constraint on the same rows, not the rewriter's output.
"""

from __future__ import annotations

import contextlib
import json
import sqlite3
from collections import Counter

import duckdb
import pytest

import tpch_data
from small_tables import planner_of
from quenmark import _lumaret

ROWS = [
    (1, 1, 2, 0.5, "Apple", "1995-01-10"),
    (2, 3, 2, -1.5, "apple", "1996-06-30"),
    (3, 7, 5, 2.25, "a%b", "1995-12-31"),
    (4, -7, 2, None, "B_x", None),
    (5, None, 3, 10.0, None, "1994-02-01"),
    (6, 10, 4, 3.0, "a*c", "1997-03-15"),
    (7, 2, 5, 1.0, "ap", "1995-06-01"),
]
COLUMNS = {"duckdb": "id INTEGER, a INTEGER, b INTEGER, x DOUBLE, s VARCHAR, d DATE",
           "postgres": "id INTEGER, a INTEGER, b INTEGER, x DOUBLE PRECISION, s TEXT, d DATE",
           "sqlite": "id INTEGER, a INTEGER, b INTEGER, x REAL, s TEXT, d TEXT"}

BOTH = ("sqlite", "postgres")
# Row-level constraints on `SELECT id FROM t`: (constraint, the dialects that refuse it).
ROW_CASES = [
    ("t.a / 2 > 1", ()),  # DuckDB divides exactly; the others would divide integers
    ("t.a / 2 <= 0.5", ()),
    ("t.a // 2 >= 1", ()),
    ("t.a // 2 = -3", ()),
    ("t.a % 3 = 1", ()),
    ("t.a ** 2 > 10", ()),
    ("t.x::DOUBLE / 2 >= 1", ()),
    ("CAST(t.a AS DOUBLE) / 4 = 0.75", ()),
    ("t.a::INTEGER > 2", ("sqlite",)),  # SQLite truncates where DuckDB rounds
    ("CAST(t.a AS VARCHAR) = '7'", ()),
    ("t.a::DECIMAL(10, 2) / 4 = 0.75", ("sqlite",)),
    ("TRY_CAST(t.s AS INTEGER) IS NULL", BOTH),
    ("t.s LIKE 'a%'", ()),  # SQLite's LIKE ignores case
    ("t.s LIKE 'a*%'", ()),
    ("t.s LIKE 'a!%b' ESCAPE '!'", ()),
    ("t.s LIKE 'a\\%'", ()),  # no escape character in DuckDB; a backslash escapes in PostgreSQL
    ("t.s NOT LIKE '%p%'", ()),
    ("t.s ILIKE 'APPLE'", ()),
    ("t.s LIKE lower(t.s)", BOTH),  # DuckDB maps the case of every Unicode letter
    ("t.s SIMILAR TO 'a.*'", BOTH),
    ("t.s GLOB 'a*'", ("postgres",)),
    ("t.d >= DATE '1995-06-01'", ()),
    ("t.d < DATE '1995-06-01' + INTERVAL 30 DAY", ()),
    ("EXTRACT(year FROM t.d) = 1995", ()),
    ("year(t.d) = 1995", ()),
    ("t.s || '!' = 'apple!'", ()),
    ("t.a * 2 || 'x' = '14x'", ()),  # || binds tighter than * in SQLite
    ("t.a IS DISTINCT FROM 3", ()),
    ("(t.a > 2) IS TRUE", ()),
    ("(t.a > 2) IS UNKNOWN", ()),
    ("t.a BETWEEN 1 AND 7", ()),
    ("t.a IN (1, 3, 10)", ()),
    ("CASE WHEN t.a > 2 THEN t.b ELSE 0 END >= 2", ()),
    ("coalesce(t.a, 0) >= 0", ()),
    ("contains(t.s, 'pp')", ()),
    ("t.a < 1_000", ()),
    ("t.x > 1e0", ()),
    ("length(t.s) = 5", ()),
    ("substring(t.s FROM 1 FOR 2) = 'ap'", ()),
    ("position('p' IN t.s) = 2", ()),
    ("trim(LEADING 'a' FROM t.s) = 'pple'", ()),
    ("greatest(t.a, t.b) > 4", ("sqlite",)),
    ("list_contains([1, 3], t.a)", BOTH),
    ("strftime(t.d, '%Y') = '1995'", BOTH),
    ("t.a = ANY (SELECT u.a FROM t AS u WHERE u.b = 5)", ("sqlite",)),
    ("t.a IN (SELECT u.a // 1 FROM t AS u WHERE u.x / 2 > 0.2)", ()),
]
# Aggregate constraints on `SELECT b FROM t GROUP BY b`.
GROUP_CASES = [
    ("avg(t.a) > 4.2", ()),  # the group b = 5 averages 4.5: 9 / 2 in integers is 4
    ("sum(t.a) / count(t.a) > 4.2", ()),
    ("sum(t.a) // count(t.a) >= 4", ()),
    ("count_if(t.a > 2) >= 1", ()),
    ("bool_or(t.a > 5)", ()),
    ("bool_and(t.a > 0)", ()),
    ("max(t.x) ** 2 >= 9", ()),
    # DuckDB's list of the two greatest values; SQLite's max(a, 2) would be the greater of a and 2.
    ("max(t.a, 2) IS NOT NULL", BOTH),
    ("len(min(t.a, 2)) = 2", BOTH),
]


def insert_rows(con, dialect: str, table: str, rows) -> None:
    placeholders = ", ".join(["?" if dialect != "postgres" else "%s"] * len(rows[0]))
    if dialect == "postgres":
        with con.cursor() as cursor:
            cursor.executemany(f"INSERT INTO {table} VALUES ({placeholders})", rows)
    else:
        con.executemany(f"INSERT INTO {table} VALUES ({placeholders})", rows)


def create_table(con, dialect: str) -> None:
    con.execute(f"CREATE TABLE t ({COLUMNS[dialect]})")
    insert_rows(con, dialect, "t", ROWS)


@pytest.fixture(scope="module")
def oracle():
    con = duckdb.connect()
    create_table(con, "duckdb")
    # The RELATION UDF function: a result passes when no row of it violates the policy.
    con.create_function("approve", lambda violated: not violated, ["BOOLEAN"], "BOOLEAN", side_effects=True)
    yield con
    con.close()


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def target(request, oracle):
    if request.param == "duckdb":
        yield "duckdb", oracle
        return
    if request.param == "sqlite":
        con = sqlite3.connect(":memory:")
        create_table(con, "sqlite")
        yield "sqlite", con
        con.close()
        return
    con = request.getfixturevalue("postgres_server").fresh_database("constructs")
    create_table(con, "postgres")
    yield "postgres", con
    con.close()


def rewritten(policy: str, query: str, dialect: str) -> str:
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps([tpch_data.policy_record(policy)]))
    return planner.transform_registered(query, dialect=dialect)


def rewritten_unless_refused(constraint: str, query: str, dialect: str, refused_in) -> str | None:
    """The query rewritten under a REMOVE policy on t, or None after checking that the dialect refuses it."""
    policy = f"SOURCE t CONSTRAINT {constraint} ON FAIL REMOVE"
    if dialect not in refused_in:
        return rewritten(policy, query, dialect)
    with pytest.raises(_lumaret.LumaretRewriteError) as info:
        rewritten(policy, query, dialect)
    assert info.value.kind == "unsupported_backend_capability"
    return None


def check(target, oracle, constraint: str, refused_in, query: str, expected_sql: str) -> None:
    dialect, con = target
    sql = rewritten_unless_refused(constraint, query, dialect, refused_in)
    if sql is None:
        return
    expected = sorted(oracle.execute(expected_sql).fetchall())
    assert sorted(tuple(r) for r in con.execute(sql).fetchall()) == expected, sql


@pytest.mark.parametrize("constraint, refused_in", ROW_CASES)
def test_row_constructs(target, oracle, constraint, refused_in):
    check(target, oracle, constraint, refused_in, "SELECT id FROM t", f"SELECT id FROM t WHERE {constraint}")


@pytest.mark.parametrize("constraint, refused_in", GROUP_CASES)
def test_aggregate_constructs(target, oracle, constraint, refused_in):
    check(target, oracle, constraint, refused_in, "SELECT b FROM t GROUP BY b",
          f"SELECT b FROM t GROUP BY b HAVING {constraint}")


# A policy on the statement's output reads each output as the statement computes it in its own dialect: in
# PostgreSQL and SQLite `a / 2` divides integers, and a row whose returned c is 1 fails c >= 1.2.
OUTPUT_CASES = [
    ("SELECT id, a / 2 AS c FROM t", "_OUTPUT_.c >= 1.2", ()),
    ("SELECT id, s LIKE 'a%' AS c FROM t", "_OUTPUT_.c", ("sqlite",)),
]


@pytest.mark.parametrize("query, constraint, refused_in", OUTPUT_CASES)
def test_output_policies_read_the_statements_own_values(target, query, constraint, refused_in):
    dialect, con = target
    sql = rewritten_unless_refused(constraint, query, dialect, refused_in)
    if sql is None:
        return
    condition = constraint.replace("_OUTPUT_.", "q.")
    expected = sorted(tuple(r) for r in con.execute(f"SELECT * FROM ({query}) AS q WHERE {condition}").fetchall())
    assert sorted(tuple(r) for r in con.execute(sql).fetchall()) == expected, sql


# A statement's max or min of several values is SQLite's scalar of them, not an aggregate: the SELECT does not
# group, and an aggregate policy is checked on each row. Policy `sum(t.a) < 5`. (statement, oracle over the rows
# and groups the policy allows, written by hand)
SQLITE_SCALARS = [
    ("SELECT id, max(a, b) AS m FROM t", "SELECT id, max(a, b) AS m FROM t WHERE a < 5"),
    ("SELECT id, min(a, b, 0) AS m FROM t", "SELECT id, min(a, b, 0) AS m FROM t WHERE a < 5"),
    ("SELECT id FROM t WHERE max(a, b) > 1 ORDER BY min(a, b)", "SELECT id FROM t WHERE max(a, b) > 1 AND a < 5"),
    ("SELECT d.m FROM (SELECT max(a, b) AS m FROM t) AS d", "SELECT max(a, b) FROM t WHERE a < 5"),
    ("SELECT max(a, b) AS m FROM t UNION ALL SELECT min(a, b) FROM t",
     "SELECT max(a, b) FROM t WHERE a < 5 UNION ALL SELECT min(a, b) FROM t WHERE a < 5"),
    # Grouping SELECTs: the policy checks each group.
    ("SELECT b, max(max(a, b)) AS m FROM t GROUP BY b",
     "SELECT b, max(max(a, b)) FROM t GROUP BY b HAVING sum(a) < 5"),
    ("SELECT count(*) AS n FROM t WHERE max(a, b) < 3", "SELECT count(*) FROM t WHERE max(a, b) < 3 HAVING sum(a) < 5"),
    ("SELECT count(*) AS n FROM t WHERE min(a, b) > 1", "SELECT count(*) FROM t WHERE min(a, b) > 1 HAVING sum(a) < 5"),
]


@pytest.mark.parametrize("query, oracle_sql", SQLITE_SCALARS)
def test_sqlite_max_of_several_values_is_a_scalar(query, oracle_sql):
    con = sqlite3.connect(":memory:")
    create_table(con, "sqlite")
    sql = planner_of([{"sources": ["t"], "constraint": "sum(t.a) < 5", "on_fail": "REMOVE"}]).transform_registered(
        query, dialect="sqlite")
    assert rows_of(con, sql) == rows_of(con, oracle_sql), sql


# ---------------------------------------------------------------------------------------------------------
# Names: every quoting form of a dialect names the same table, and the policy's columns are read where the
# statement reads that table. Oracle: the same statement on a table holding only the allowed rows.

ORDERS = [(1, 100), (2, 450), (3, 50), (4, None), (5, 250)]
ORDERS_POLICY = {"sources": ["orders"], "constraint": "orders.amount < 300", "on_fail": "REMOVE"}
# The quoted spellings of `orders` in each dialect.
QUOTED_ORDERS = {"duckdb": ['"orders"', '"ORDERS"'], "sqlite": ['[orders]', '`orders`', '"orders"', '"Orders"'],
                 "postgres": ['"orders"']}
NAME_QUERIES = [
    "SELECT a.id, a.amount FROM orders JOIN {q} a ON a.id <> orders.id",
    "SELECT a.id, a.amount FROM orders LEFT JOIN {q} a ON a.id <> orders.id",
    "SELECT a.id, a.amount FROM orders b JOIN {q} a ON a.id <> b.id",
    "SELECT a.id, b.amount FROM {q} a LEFT JOIN {q} AS b ON a.id = b.id + 1",
    "SELECT {q}.id FROM {q}",
]


@pytest.fixture(scope="module")
def orders(target):
    """`orders` with every row, and `allowed` with the rows ORDERS_POLICY allows, in the target database."""
    dialect, con = target
    for table, rows in (("orders", ORDERS), ("allowed", [r for r in ORDERS if r[1] is not None and r[1] < 300])):
        con.execute(f"CREATE TABLE {table} (id INTEGER, amount INTEGER)")
        insert_rows(con, dialect, table, rows)
    return dialect, con


def rows_of(con, sql):
    return sorted(tuple(r) for r in con.execute(sql).fetchall())


@pytest.mark.parametrize("query", NAME_QUERIES)
def test_every_quoting_form_names_the_policy_table(orders, query):
    dialect, con = orders
    planner = planner_of([ORDERS_POLICY])
    for quoted in QUOTED_ORDERS[dialect]:
        sql = query.format(q=quoted)
        rewritten = planner.transform_registered(sql, dialect=dialect)
        oracle = sql.replace("orders", "allowed").replace("Orders", "allowed").replace("ORDERS", "allowed")
        assert rows_of(con, rewritten) == rows_of(con, oracle), rewritten


def test_a_bare_policy_column_is_read_from_its_table(orders):
    # The derived table's column of the same name would otherwise be read, or the name be ambiguous.
    dialect, con = orders
    planner = planner_of([{"sources": ["orders"], "constraint": "amount < 300", "on_fail": "REMOVE"}])
    for sql in ["SELECT orders.id FROM orders, (SELECT 5000 AS amount) x",
                "SELECT o.id, x.amount FROM (SELECT 1 AS amount) x JOIN orders o ON o.id > x.amount"]:
        rewritten = planner.transform_registered(sql, dialect=dialect)
        assert rows_of(con, rewritten) == rows_of(con, sql.replace("orders", "allowed")), rewritten


def test_udf_resolution_returns_a_row_where_the_database_can(orders):
    """The function's composite result is unpacked field by field, a row with a NULL field included; SQLite,
    whose functions return no rows, refuses a wrap that needs one."""
    dialect, con = orders
    planner = planner_of([{"sources": ["orders"], "constraint": "orders.amount < 300", "on_fail": "UDF fix"}])
    sql = "SELECT o.id, o.amount FROM orders o"
    if dialect == "sqlite":
        with pytest.raises(_lumaret.LumaretRewriteError) as info:
            planner.transform_registered(sql, dialect=dialect)
        assert info.value.kind == "unsupported_backend_capability"
        # One column: the function returns a value, which SQLite can.
        con.create_function("fix", 1, lambda i: i * 10 if i % 2 == 0 else None)
        rewritten = planner.transform_registered("SELECT o.id FROM orders o", dialect=dialect)
        assert rows_of(con, rewritten) == [(1,), (3,), (5,), (20,), (40,)]
        return
    if dialect == "postgres":
        con.execute("CREATE TYPE fixed AS (id INTEGER, amount INTEGER)")
        con.execute("CREATE FUNCTION fix(i INTEGER, a INTEGER) RETURNS fixed AS "
                    "$$ SELECT CASE WHEN i % 2 = 0 THEN ROW(i, NULL)::fixed END $$ LANGUAGE sql")
    else:
        con.create_function("fix", lambda i, a: {"id": i, "amount": None} if i % 2 == 0 else None,
                            ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, amount INTEGER)", null_handling="special")
    rewritten = planner.transform_registered(sql, dialect=dialect)
    # Passing rows as they are; failing ones (NULL amount too) replaced when the id is even, else dropped.
    assert rows_of(con, rewritten) == sorted([(1, 100), (3, 50), (5, 250), (2, None), (4, None)],
                                             key=lambda r: (r[0], r[1] or 0)), rewritten


# Subquery expressions that group the rows of orders under a UDF policy: each row is resolved before it is
# grouped, however deep the subquery and whatever WITH the statement has of its own.
GROUPED_UDF_SUBQUERIES = [
    # (statement, the ids of the failing rows the function is handed: those the subquery's own conditions on
    # orders keep)
    ("SELECT k.id, (SELECT sum(o.amount) FROM orders o WHERE o.id = k.id) FROM keyed k", {2, 4}),
    ("SELECT k.id FROM keyed k WHERE k.id IN (SELECT o.id FROM orders o GROUP BY o.id HAVING count(*) = 1)", {2, 4}),
    ("SELECT k.id, (SELECT max(d.n) FROM (SELECT (SELECT count(*) FROM orders o WHERE o.amount > k.id * 40) AS n) "
     "AS d) FROM keyed k", {2, 4}),
    ("WITH w AS (SELECT id FROM keyed) SELECT w.id, (SELECT count(amount) FROM orders o WHERE o.id <= w.id) FROM w",
     {2, 4}),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) "
     "SELECT n, (SELECT sum(o.amount) + count(*) FROM orders o WHERE o.id = r.n) FROM r", {2, 4}),
    ("SELECT (SELECT count(*) FROM orders o WHERE o.amount < 300) + (SELECT count(*) FROM orders o WHERE o.id > 2)",
     {4}),
]


@pytest.mark.parametrize("sql, handed_ids", GROUPED_UDF_SUBQUERIES)
def test_grouped_udf_inside_subquery_expressions(orders, sql, handed_ids):
    """The answer is the statement's over the resolved rows (failing rows with an even id come back with a NULL
    amount, the others are dropped), and the function is handed the failing rows the subqueries read."""
    dialect, con = orders
    if dialect == "sqlite":
        pytest.skip("SQLite's functions return no rows")
    con.execute("CREATE TABLE IF NOT EXISTS keyed (id INTEGER)")
    con.execute("DELETE FROM keyed")
    insert_rows(con, dialect, "keyed", [(1,), (2,), (4,), (6,)])
    handed = []
    if dialect == "postgres":
        con.execute("CREATE TABLE IF NOT EXISTS handed (id INTEGER, amount INTEGER)")
        con.execute("DELETE FROM handed")
        con.execute("DO $$ BEGIN CREATE TYPE logged AS (id INTEGER, amount INTEGER); "
                    "EXCEPTION WHEN duplicate_object THEN NULL; END $$")
        con.execute("CREATE OR REPLACE FUNCTION fix_logged(i INTEGER, a INTEGER) RETURNS logged AS $$ BEGIN "
                    "INSERT INTO handed VALUES (i, a); RETURN CASE WHEN i % 2 = 0 THEN ROW(i, NULL)::logged END; "
                    "END $$ LANGUAGE plpgsql")
    else:
        try:
            con.remove_function("fix_logged")
        except Exception:
            pass

        def fix(i, a):
            handed.append((i, a))
            return {"id": i, "amount": None} if i % 2 == 0 else None

        con.create_function("fix_logged", fix, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, amount INTEGER)",
                            null_handling="special", side_effects=True)
    catalog = {"tables": {"orders": {"columns": ["id", "amount"], "types": {"id": "INTEGER", "amount": "INTEGER"}},
                          "keyed": {"columns": ["id"], "types": {"id": "INTEGER"}}}}
    planner = planner_of([{"sources": ["orders"], "constraint": "orders.amount < 300", "on_fail": "UDF fix_logged"}],
                         catalog)
    rewritten = planner.transform_registered(sql, dialect=dialect)
    got = rows_of(con, rewritten)
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE keyed AS SELECT * FROM (VALUES (1), (2), (4), (6)) v(id)")
    resolved = [r for r in ORDERS if r[1] is not None and r[1] < 300] + [(r[0], None) for r in ORDERS
                                                                        if not (r[1] is not None and r[1] < 300)
                                                                        and r[0] % 2 == 0]
    oracle.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
    oracle.executemany("INSERT INTO orders VALUES (?, ?)", resolved)
    assert got == rows_of(oracle, sql), rewritten
    if dialect == "postgres":
        handed = [tuple(r) for r in con.execute("SELECT * FROM handed").fetchall()]
    assert set(handed) == {r for r in ORDERS if r[0] in handed_ids}, rewritten


# A grouped SELECT joining `lines` (a UDF policy on qty) to `parts`: the rows of lines handed to the function
# are those the WHERE can keep, told by the conditions it implies on lines alone and, where the database
# plans a semi join, by its equalities to parts and its conditions on parts (only where parts is read as stored).
PARTS = [(1, "a"), (2, "b"), (3, "c")]
PICKS = [(1,), (3,)]
LINES = [(1, 1, 5, "air"), (2, 1, 50, "air"), (3, 2, 60, "sea"), (4, 2, 70, "air"), (5, 3, 80, "air"),
         (6, 1, 90, "rail"), (7, 2, 3, "sea"), (8, 3, None, "sea")]
LINES_OR = ("SELECT count(*), sum(coalesce(qty, -1)) FROM lines, parts WHERE (part = parts.id AND brand = 'a' AND "
            "mode = 'air') OR (part = parts.id AND brand = 'b' AND mode = 'sea')")
GROUPED_UDF_JOINED_READS = [
    # (statement, REMOVE constraint on parts or picks or None, the ids of the failing rows handed to the function on
    # PostgreSQL, and on DuckDB, which reads lines without the semi join)
    (LINES_OR, None, {2, 3, 4}, {2, 3, 4, 5, 8}),
    ("SELECT p.brand, count(*), max(l.id) FROM lines l, parts p WHERE l.part = p.id AND p.brand = 'a' GROUP BY p.brand",
     None, {2, 6}, {2, 3, 4, 5, 6, 8}),
    # parts is a CTE here, and a policy's table below: its rows are not the stored ones
    ("WITH parts AS (SELECT id, 'a' AS brand FROM parts) " + LINES_OR, None, {2, 3, 4, 5, 8}, {2, 3, 4, 5, 8}),
    (LINES_OR, "parts.brand <> 'b'", {2, 3, 4, 5, 8}, {2, 3, 4, 5, 8}),
    # A subquery's rows: those the other conjuncts of the WHERE that holds it leave a partner for, on PostgreSQL;
    # every failing row where it is no conjunct of a WHERE (an item, an arm of an OR).
    ("SELECT p.id FROM parts p WHERE p.brand = 'a' AND 2 <= (SELECT count(*) FROM lines l WHERE l.part = p.id)",
     None, {2, 6}, {2, 3, 4, 5, 6, 8}),
    ("SELECT p.id, (SELECT count(*) FROM lines l WHERE l.part = p.id) FROM parts p WHERE p.brand = 'a'",
     None, {2, 3, 4, 5, 6, 8}, {2, 3, 4, 5, 6, 8}),
    ("SELECT p.id FROM parts p WHERE p.brand = 'a' OR 2 <= (SELECT count(*) FROM lines l WHERE l.part = p.id)",
     None, {2, 3, 4, 5, 6, 8}, {2, 3, 4, 5, 6, 8}),
    # The other conjunct an IN subquery: copied only where it reads tables as stored (picks: parts 1 and 3), no
    # policy's table and no CTE of a table's name, wherever that CTE stands.
    ("SELECT p.id FROM parts p WHERE p.id IN (SELECT id FROM picks WHERE id < 3) AND "
     "2 <= (SELECT count(*) FROM lines l WHERE l.part = p.id)", None, {2, 6}, {2, 3, 4, 5, 6, 8}),
    ("SELECT p.id FROM parts p WHERE p.id IN (SELECT id FROM picks) AND "
     "2 <= (SELECT count(*) FROM lines l WHERE l.part = p.id)", "picks.id <> 3", {2, 3, 4, 5, 6, 8}, {2, 3, 4, 5, 6, 8}),
    ("WITH picks AS (SELECT 2 AS id) SELECT p.id FROM parts p WHERE p.id IN (SELECT id FROM picks) AND "
     "2 <= (SELECT count(*) FROM lines l WHERE l.part = p.id)", None, {2, 3, 4, 5, 6, 8}, {2, 3, 4, 5, 6, 8}),
    ("SELECT p.id FROM parts p WHERE p.id IN (SELECT id FROM picks) AND "
     "2 <= (WITH picks AS (SELECT 2 AS id) SELECT count(*) FROM lines l WHERE l.part = p.id)",
     None, {2, 3, 4, 5, 6, 8}, {2, 3, 4, 5, 6, 8}),
]


def lines_and_parts(target, moved_part=None):
    """`lines` and `parts` in the target database, and `fix_line`, which returns a failing row with an even id
    with a NULL qty (and its part moved to `moved_part` when given) and drops the others; the function that
    tells the ids of the rows handed to it since."""
    dialect, con = target
    if dialect == "sqlite":
        pytest.skip("SQLite's functions return no rows")
    for table in ("lines", "parts", "picks"):
        con.execute(f"DROP TABLE IF EXISTS {table}{' CASCADE' if dialect == 'postgres' else ''}")
    text = "TEXT" if dialect == "postgres" else "VARCHAR"
    con.execute(f"CREATE TABLE lines (id INTEGER, part INTEGER, qty INTEGER, mode {text})")
    con.execute(f"CREATE TABLE parts (id INTEGER, brand {text})")
    con.execute("CREATE TABLE picks (id INTEGER)")
    insert_rows(con, dialect, "lines", LINES)
    insert_rows(con, dialect, "parts", PARTS)
    insert_rows(con, dialect, "picks", PICKS)
    if dialect == "postgres":
        con.execute("CREATE TABLE IF NOT EXISTS handed_lines (id INTEGER)")
        con.execute("DELETE FROM handed_lines")
        part = "p" if moved_part is None else str(moved_part)
        con.execute("CREATE OR REPLACE FUNCTION fix_line(i INTEGER, p INTEGER, q INTEGER, m TEXT) RETURNS lines AS $$ "
                    "BEGIN INSERT INTO handed_lines VALUES (i); "
                    f"RETURN CASE WHEN i % 2 = 0 THEN ROW(i, {part}, NULL, m)::lines END; END $$ LANGUAGE plpgsql")
        return lambda: [r[0] for r in con.execute("SELECT id FROM handed_lines").fetchall()]
    handed = []
    with contextlib.suppress(Exception):
        con.remove_function("fix_line")

    def fix(i, p, q, m):
        handed.append(i)
        return {"id": i, "part": p if moved_part is None else moved_part, "qty": None, "mode": m} if i % 2 == 0 else None

    con.create_function("fix_line", fix, ["INTEGER", "INTEGER", "INTEGER", "VARCHAR"],
                        "STRUCT(id INTEGER, part INTEGER, qty INTEGER, mode VARCHAR)", null_handling="special",
                        side_effects=True)
    return lambda: list(handed)


LINES_CATALOG = {"tables": {"lines": {"columns": ["id", "part", "qty", "mode"]}, "parts": {"columns": ["id", "brand"]},
                            "picks": {"columns": ["id"]}}}
LINES_UDF = {"sources": ["lines"], "constraint": "lines.qty < 10", "on_fail": "UDF fix_line"}


def lines_oracle(lines, parts=PARTS):
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE lines (id INTEGER, part INTEGER, qty INTEGER, mode VARCHAR)")
    oracle.executemany("INSERT INTO lines VALUES (?, ?, ?, ?)", lines)
    oracle.execute("CREATE TABLE parts (id INTEGER, brand VARCHAR)")
    oracle.executemany("INSERT INTO parts VALUES (?, ?)", parts)
    oracle.execute("CREATE TABLE picks (id INTEGER)")
    oracle.executemany("INSERT INTO picks VALUES (?)", PICKS)
    return oracle


PASSING_LINES = [r for r in LINES if r[2] is not None and r[2] < 10]


@pytest.mark.parametrize("sql, remove, handed_postgres, handed_duckdb", GROUPED_UDF_JOINED_READS)
def test_grouped_udf_reads_the_rows_its_where_can_keep(target, sql, remove, handed_postgres, handed_duckdb):
    """The answer is the statement's over the resolved rows (failing rows with an even id come back with a NULL
    qty, the others are dropped), and the function is handed every failing row an arm of the WHERE keeps."""
    handed = lines_and_parts(target)
    dialect, con = target
    records = [LINES_UDF]
    table = remove.split(".")[0] if remove else None
    if remove:
        records.append({"sources": [table], "constraint": remove, "on_fail": "REMOVE"})
    rewritten = planner_of(records, LINES_CATALOG).transform_registered(sql, dialect=dialect)
    resolved = PASSING_LINES + [(r[0], r[1], None, r[3]) for r in LINES if r not in PASSING_LINES and r[0] % 2 == 0]
    oracle = lines_oracle(resolved)
    if remove:
        oracle.execute(f"DELETE FROM {table} WHERE ({remove}) IS NOT TRUE")
    assert rows_of(con, rewritten) == rows_of(oracle, sql), rewritten
    assert sorted(handed()) == sorted(handed_postgres if dialect == "postgres" else handed_duckdb), rewritten


# [NOT] EXISTS over lines under the UDF policy: a failing row stays where the function answers with a row, and
# the subquery's conditions read the row's own values (the function moves the part of the rows it keeps).
# On PostgreSQL the rows are resolved once for the statement: the function meets each failing row that the
# subquery's conditions on lines alone keep, once.
UDF_EXISTS = [
    # (statement, the ids of the failing rows handed to the function)
    ("SELECT p.id FROM parts p WHERE EXISTS (SELECT * FROM lines l WHERE l.part = p.id AND l.mode = 'air')",
     {2, 4, 5}),
    ("SELECT p.id FROM parts p WHERE NOT EXISTS (SELECT * FROM lines AS l WHERE l.part = p.id AND l.qty > 55)",
     {3, 4, 5, 6}),
    ("SELECT id FROM parts WHERE EXISTS (SELECT * FROM lines WHERE part = parts.id AND mode = 'sea') "
     "AND brand <> 'x'", {3, 8}),
]


@pytest.mark.parametrize("sql, handed_ids", UDF_EXISTS)
def test_udf_under_exists_keeps_the_rows_the_function_answers(target, sql, handed_ids):
    handed = lines_and_parts(target, moved_part=99)
    dialect, con = target
    rewritten = planner_of([LINES_UDF], LINES_CATALOG).transform_registered(sql, dialect=dialect)
    kept = PASSING_LINES + [r for r in LINES if r not in PASSING_LINES and r[0] % 2 == 0]
    assert rows_of(con, rewritten) == rows_of(lines_oracle(kept), sql), rewritten
    assert set(handed()) == handed_ids, rewritten


def test_a_kill_keeps_a_wildcard_the_catalog_does_not_expand(orders):
    """The check goes into the SELECT's WHERE: nothing wraps the SELECT, which returns its columns as written."""
    dialect, con = orders
    if dialect == "postgres":
        con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'killed'; END $$ "
                    "LANGUAGE plpgsql")
    elif dialect == "sqlite":
        con.create_function("lumaret_kill", 0, lambda: 1 / 0)
    else:
        con.create_function("lumaret_kill", lambda: 1 / 0 > 0, [], "BOOLEAN", side_effects=True)
    planner = planner_of([{"sources": ["orders"], "constraint": "orders.amount < 300", "on_fail": "KILL"}])
    sql = "SELECT * FROM orders WHERE amount < 300"
    rewritten = planner.transform_registered(sql, dialect=dialect)
    assert rewritten.startswith("SELECT * FROM orders"), rewritten
    assert rows_of(con, rewritten) == rows_of(con, sql), rewritten


# A policy is checked against the catalog whichever comes first: accepted in both orders and enforced alike,
# or refused in both (at registration, or by the catalog sync).
@pytest.mark.parametrize("constraint, refused_in", ROW_CASES)
def test_row_constructs_with_the_catalog_synced_first(target, oracle, constraint, refused_in):
    dialect, con = target
    catalog = {"dialect": dialect, "tables": {"t": {"columns": ["id", "a", "b", "x", "s", "d"]}}}
    record = tpch_data.policy_record(f"SOURCE t CONSTRAINT {constraint} ON FAIL REMOVE")
    try:
        planner = planner_of([record], catalog)
    except _lumaret.LumaretRewriteError as error:
        with pytest.raises(_lumaret.LumaretRewriteError) as later:
            planner_of([record]).sync_catalog(json.dumps(catalog))
        assert (later.value.kind, str(later.value)) == (error.kind, str(error))
        return
    planner_of([record]).sync_catalog(json.dumps(catalog))
    if dialect in refused_in:
        return
    sql = planner.transform_registered("SELECT id FROM t")
    expected = sorted(oracle.execute(f"SELECT id FROM t WHERE {constraint}").fetchall())
    assert sorted(tuple(r) for r in con.execute(sql).fetchall()) == expected, sql


# PostgreSQL tells "Orders"."Amount" from Orders.Amount: the names a rewrite writes (the policy's columns, the
# columns of an expanded wildcard, an INSERT's column list, a UI call's arguments) are the catalog's, quoted
# where PostgreSQL would fold them, whatever case the policy writes them in.
MIXED_CASE_CATALOG = {"dialect": "postgres", "tables": {"Orders": {"columns": ["Id", "Amount"]},
                                                       "Log": {"columns": ["Id", "Amount"]}}}


@pytest.fixture
def mixed_case(postgres_server):
    con = postgres_server.fresh_database("mixed_case")
    for table in ("Orders", "Log"):
        con.execute(f'CREATE TABLE "{table}" ("Id" INTEGER, "Amount" INTEGER)')
    insert_rows(con, "postgres", '"Orders"', ORDERS)
    con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'killed'; END $$ "
                "LANGUAGE plpgsql")
    con.execute("CREATE TABLE asked (id INTEGER)")
    con.execute("CREATE FUNCTION address_violating_rows(amount INTEGER, id INTEGER, a TEXT, b TEXT, c TEXT, d TEXT) "
                "RETURNS boolean AS $$ INSERT INTO asked VALUES (id); SELECT true $$ LANGUAGE sql")
    yield con
    con.close()


def test_postgres_names_are_written_as_the_catalog_spells_them(mixed_case):
    con = mixed_case
    allowed = sorted(r for r in ORDERS if r[1] is not None and r[1] < 300)

    def planner(on_fail):
        return planner_of([{"sources": ["Orders"], "constraint": "Orders.Amount < 300", "on_fail": on_fail}],
                          MIXED_CASE_CATALOG)

    remove = planner("REMOVE")
    for sql, expected in [('SELECT "Id", "Amount" FROM "Orders"', allowed),
                          ('SELECT * FROM "Orders" ORDER BY "Id" LIMIT 10', allowed),
                          ('SELECT o."Id", o."Amount" FROM "Orders" o FULL JOIN "Log" l ON l."Id" = o."Id"', allowed)]:
        rewritten = remove.transform_registered(sql)
        assert rows_of(con, rewritten) == expected, rewritten
    rewritten = remove.transform_registered('INSERT INTO "Log" SELECT "Id", "Amount" FROM "Orders"')
    con.execute(rewritten)
    assert rows_of(con, 'SELECT * FROM "Log"') == allowed, rewritten

    kill = planner("KILL")
    rewritten = kill.transform_registered('SELECT * FROM "Orders" WHERE "Amount" < 200')
    assert rows_of(con, rewritten) == [r for r in allowed if r[1] < 200], rewritten
    with pytest.raises(Exception, match="killed"):
        con.execute(kill.transform_registered('SELECT * FROM "Orders" ORDER BY "Id" LIMIT 3')).fetchall()

    ui = planner("UI")
    rewritten = ui.transform_registered('SELECT "Id" FROM "Orders"')
    assert rows_of(con, rewritten) == [(r[0],) for r in sorted(ORDERS)], rewritten
    assert rows_of(con, "SELECT id FROM asked") == [(2,), (4,)]


# Printed forms that a database or the engine once rejected. Each statement is refused, or runs in the
# database, returns only rows the policy allows (the query's rows on the allowed rows: `allowed`, a
# statement for the oracle), and reads back in the engine as it was printed.
PRINTED_FORM_CASES = [
    # A keyword written as an alias names no column in the wrapper that reads it.
    ("t.x > 1", "REMOVE", "SELECT a AS NOT FROM t ORDER BY 1 LIMIT 2", "SELECT a FROM t WHERE x > 1", ("sqlite",)),
    ("t.x > 1", "REMOVE", "SELECT a AS select, b FROM t ORDER BY 1, 2 LIMIT 3", "SELECT a, b FROM t WHERE x > 1",
     ("sqlite",)),
    # ORDER BY * orders by every returned column.
    ("t.x > 1", "REMOVE", "SELECT a, b FROM t ORDER BY * LIMIT 2", "SELECT a, b FROM t WHERE x > 1",
     ("sqlite", "postgres")),
    # A group check under LIMIT reads only what the GROUP BY groups.
    ("sum(t.x) < 100", "UI", "SELECT t.a + 1, count(*) FROM t GROUP BY t.a + 1 LIMIT 2", None, ()),
    # A RELATION UDF wrap keeps the limit, the offset and the fetch inside its input only.
    *(("sum(t.x) < 100", "RELATION UDF approve",
       f"SELECT d.a, count(*) FROM (SELECT a, sum(x) AS s FROM t GROUP BY a) d JOIN (SELECT 1 AS a UNION ALL "
       f"SELECT 7) u ON u.a = d.a GROUP BY d.a {tail}",
       "SELECT a, 1 FROM t WHERE a IN (1, 7) GROUP BY a", ("sqlite", "postgres"))
      for tail in ("ORDER BY d.a LIMIT 2", "ORDER BY 1 OFFSET 1", "ORDER BY d.a FETCH FIRST 2 ROWS ONLY")),
    # The groups of a limited SELECT that reads t directly and through a grouped derived table.
    ("sum(t.x) < 100", "KILL", "SELECT d.a, count(*) FROM t JOIN (SELECT a, sum(x) AS s FROM t GROUP BY a) d "
     "ON t.a = d.a GROUP BY d.a ORDER BY d.a LIMIT 2", None, ()),
]


@pytest.mark.parametrize("constraint, on_fail, query, allowed, not_in", PRINTED_FORM_CASES)
def test_printed_forms_read_back(target, oracle, constraint, on_fail, query, allowed, not_in):
    dialect, con = target
    if dialect in not_in:
        return  # the database does not read the query itself
    planner = planner_of([{"sources": ["t"], "constraint": constraint, "on_fail": on_fail}])
    try:
        sql = planner.transform_registered(query, dialect=dialect)
    except _lumaret.LumaretRewriteError:
        assert allowed is None, query
        return
    assert allowed is not None, sql
    got = Counter(tuple(r) for r in con.execute(sql).fetchall())
    assert not got - Counter(tuple(r) for r in oracle.execute(allowed).fetchall()), sql
    reader = planner_of([{"sources": ["elsewhere"], "constraint": "elsewhere.x > 1", "on_fail": "REMOVE"}])
    assert reader.transform_registered(sql, dialect=dialect) == sql
