"""EXISTS, IN and scalar subqueries on a table under an aggregate policy, on DuckDB, SQLite and PostgreSQL.

An outer row that reads the policy table through a subquery stands for the rows its key matches, by the
comparison the query itself makes: the policy holds on those rows together, whatever the keys' types and
collations, whatever limits, order or DISTINCT the subquery has, and the outer row comes back once, as in the
original query. Each case's answer is written out by hand from the rows below.

Keys that `=` compares more loosely than grouping tells them apart: a case-insensitive text against a text
('a' and 'A' are one customer's), a text against an integer ('1' and '01' are customer 1's), a BIGINT against
a DOUBLE or a NUMERIC against a DOUBLE PRECISION (2^53 and 2^53 + 1 are one double).
"""

from collections import Counter

import duckdb
import pytest

from quenmark import _lumaret
from small_tables import create_tables, database_of, planner_of

BIG = 2**53
TEXT = {"duckdb": "VARCHAR", "sqlite": "TEXT", "postgres": "TEXT"}
NOCASE = {"duckdb": "VARCHAR COLLATE NOCASE", "sqlite": "TEXT COLLATE NOCASE"}
DOUBLE = {"duckdb": "DOUBLE", "sqlite": "REAL", "postgres": "DOUBLE PRECISION"}


def tables(dialect):
    text = TEXT[dialect]
    out = {
        # Orders per customer: ann 300 + 1000, bob 2000 + 410, cy 100, dee 500 + 200; eve has none.
        "customers": (f"id INTEGER, name {text}", [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee"), (5, "eve")]),
        "orders": ("id INTEGER, cust INTEGER, amount INTEGER",
                   [(1, 1, 300), (2, 1, 1000), (3, 2, 2000), (4, 2, 410), (5, 3, 100), (6, 4, 500), (7, 4, 200)]),
        "cus3": (f"id INTEGER, name {text}", [(1, "ann"), (2, "bob")]),
        "ord3": (f"k {text}, amount INTEGER", [("1", 600), ("01", 600), ("2", 100)]),
        "cus4": (f"x {DOUBLE[dialect]}, name {text}", [(float(BIG), "ann"), (5.0, "bob")]),
        "ord4": ("k BIGINT, amount INTEGER", [(BIG, 600), (BIG + 1, 600), (5, 100)]),
    }
    if dialect in NOCASE:
        out["cus2"] = (f"k {NOCASE[dialect]}, name {text}", [("a", "ann"), ("b", "bob")])
        out["ord2"] = (f"k {text}, amount INTEGER", [("a", 600), ("A", 600), ("b", 100)])
    if dialect == "postgres":
        out["ord5"] = ("k NUMERIC, amount INTEGER", [(BIG, 600), (BIG + 1, 600), (5, 100)])
    return out


# The catalog as a host would sync it: the columns' types (text, floating point and mixed keys never prove
# that `=` groups as GROUP BY does).
CATALOG = {"tables": {
    "customers": {"columns": ["id", "name"], "types": {"id": "INTEGER", "name": "VARCHAR"}},
    "orders": {"columns": ["id", "cust", "amount"], "types": {"id": "INTEGER", "cust": "INTEGER", "amount": "INTEGER"}},
    "cus2": {"columns": ["k", "name"], "types": {"k": "VARCHAR", "name": "VARCHAR"}},
    "ord2": {"columns": ["k", "amount"], "types": {"k": "VARCHAR", "amount": "INTEGER"}},
    "cus3": {"columns": ["id", "name"], "types": {"id": "INTEGER", "name": "VARCHAR"}},
    "ord3": {"columns": ["k", "amount"], "types": {"k": "VARCHAR", "amount": "INTEGER"}},
    "cus4": {"columns": ["x", "name"], "types": {"x": "DOUBLE", "name": "VARCHAR"}},
    "ord4": {"columns": ["k", "amount"], "types": {"k": "BIGINT", "amount": "INTEGER"}},
    "ord5": {"columns": ["k", "amount"], "types": {"k": "NUMERIC", "amount": "INTEGER"}},
}}


def policies(aggregate="sum"):
    return [{"sources": [t], "constraint": f"{aggregate}({t}.amount) < {1000 if aggregate == 'sum' else 600}",
             "on_fail": "REMOVE"} for t in ("orders", "ord2", "ord3", "ord4", "ord5")]


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def database(request):
    con = database_of(request, "subquery_join_keys", tables(request.param))
    yield request.param, con
    con.close()


def answer(con, sql):
    return Counter(con.cursor().execute(sql).fetchall())


ALL = ("duckdb", "sqlite", "postgres")
NAMES = lambda *names: [(n,) for n in names]  # noqa: E731

# (query, databases, the answer under sum(amount) < 1000 per key)
KEYS = [
    # Case-insensitive keys: ann's key matches 'a' and 'A', 1200 together. SQLite compares by the collation of
    # the left operand, so the customer's key comes first there.
    ("SELECT c.name FROM cus2 c WHERE EXISTS (SELECT 1 FROM ord2 o WHERE c.k = o.k)", ("duckdb", "sqlite"),
     NAMES("bob")),
    ("SELECT c.name FROM cus2 c WHERE EXISTS (SELECT 1 FROM ord2 o WHERE o.k = c.k)", ("duckdb",), NAMES("bob")),
    ("SELECT c.name FROM cus2 c WHERE c.k IN (SELECT o.k FROM ord2 o)", ("duckdb", "sqlite"), NAMES("bob")),
    ("SELECT c.name FROM cus2 c WHERE c.name <> 'zz' AND c.k IN (SELECT k FROM ord2)", ("duckdb", "sqlite"),
     NAMES("bob")),
    # Text keys against an integer: '1' and '01' are both customer 1's.
    ("SELECT c.name FROM cus3 c WHERE EXISTS (SELECT 1 FROM ord3 o WHERE o.k = c.id)", ("duckdb", "sqlite"),
     NAMES("bob")),
    ("SELECT c.name FROM cus3 c WHERE c.name <> 'zz' AND EXISTS (SELECT 1 FROM ord3 o WHERE o.k = c.id)",
     ("duckdb", "sqlite"), NAMES("bob")),
    ("SELECT c.name FROM cus3 c WHERE c.name <> 'zz' AND c.id IN (SELECT o.k FROM ord3 o)", ("sqlite",),
     NAMES("bob")),
    # BIGINT (and NUMERIC) keys against a double: 2^53 and 2^53 + 1 are one value.
    ("SELECT c.name FROM cus4 c WHERE EXISTS (SELECT 1 FROM ord4 o WHERE o.k = c.x)", ("duckdb", "postgres"),
     NAMES("bob")),
    ("SELECT c.name FROM cus4 c WHERE c.x IN (SELECT o.k FROM ord4 o)", ("duckdb", "postgres"), NAMES("bob")),
    ("SELECT c.name FROM cus4 c WHERE c.x IN (SELECT o.k FROM ord5 o)", ("postgres",), NAMES("bob")),
    ("SELECT count(*) FROM cus4 c WHERE EXISTS (SELECT 1 FROM ord5 o WHERE o.k = c.x)", ("postgres",), [(1,)]),
]

# Subqueries no join takes keep the per-key meaning: ann (1300) and bob (2410) fail, cy and dee pass.
SHAPES = [
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id)",
     NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id "
     "ORDER BY o.amount LIMIT 1)", NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id "
     "ORDER BY o.amount DESC LIMIT 1 OFFSET 1)", NAMES("dee")),
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o LIMIT 100)", NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT DISTINCT o.cust FROM orders o WHERE o.amount > 0 "
     "ORDER BY 1 LIMIT 10)", NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o GROUP BY o.cust)",
     NAMES("cy", "dee")),
    # Only the key's rows that the subquery's WHERE keeps count: ann's 300 and bob's 410 alone pass.
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o WHERE o.amount < 1000 LIMIT 9)",
     NAMES("ann", "bob", "cy", "dee")),
    # Customers whose orders all fail have none to find.
    ("SELECT c.name FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id)",
     NAMES("ann", "bob", "eve")),
    ("SELECT c.name FROM customers c WHERE c.id = 4 OR EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id "
     "LIMIT 1)", NAMES("cy", "dee")),
    ("SELECT c.name, EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id) FROM customers c",
     [("ann", False), ("bob", False), ("cy", True), ("dee", True), ("eve", False)]),
    ("SELECT c.name, (SELECT o.amount FROM orders o WHERE o.cust = c.id ORDER BY o.amount DESC LIMIT 1) "
     "FROM customers c", [("ann", None), ("bob", None), ("cy", 100), ("dee", 500), ("eve", None)]),
    # Without correlation every row the subquery's WHERE keeps is one group (4410 here).
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.amount > 150)", []),
    # The key of the SELECT two levels up.
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM customers d WHERE d.id = c.id AND "
     "EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id))", NAMES("cy", "dee")),
    ("SELECT count(*) FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id LIMIT 1)", [(2,)]),

    # Groups finer than the key would each be checked on part of its rows: the key's rows are checked.
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o GROUP BY o.cust, o.amount)",
     NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id GROUP BY o.amount)",
     NAMES("cy", "dee")),
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT o.cust FROM orders o WHERE o.cust = c.id "
     "GROUP BY o.cust HAVING count(*) > 1)", NAMES("dee")),
    ("SELECT c.name, (SELECT sum(o.amount) FROM orders o WHERE o.cust = c.id) FROM customers c",
     [("ann", None), ("bob", None), ("cy", 100), ("dee", 700), ("eve", None)]),
    # NOT IN, and IN in a disjunction, read the rows of the keys that pass (the keys are both INTEGER).
    ("SELECT c.name FROM customers c WHERE c.id NOT IN (SELECT o.cust FROM orders o)", NAMES("ann", "bob", "eve")),
    ("SELECT c.name FROM customers c WHERE c.id = 1 OR c.id IN (SELECT o.cust FROM orders o "
     "ORDER BY o.amount DESC LIMIT 1)", NAMES("ann", "dee")),
    # Through a derived table or CTE that groups by the key, or into an aggregate of the subquery itself, the
    # key's rows are checked together where they are aggregated.
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT o.cust FROM orders o GROUP BY o.cust) d "
     "WHERE d.cust = c.id)", NAMES("cy", "dee")),
    ("WITH t AS (SELECT o.cust FROM orders o GROUP BY o.cust) SELECT c.name FROM customers c "
     "WHERE c.id IN (SELECT t.cust FROM t)", NAMES("cy", "dee")),
    ("SELECT c.name, (SELECT sum(d.amount) FROM (SELECT * FROM orders) d WHERE d.cust = c.id) FROM customers c",
     [("ann", None), ("bob", None), ("cy", 100), ("dee", 700), ("eve", None)]),
]

REFUSED = [
    "SELECT c.name FROM customers c WHERE c.id = ANY (SELECT o.cust FROM orders o)",
    "SELECT c.name FROM customers c WHERE c.id = ANY (SELECT o.cust FROM orders o GROUP BY o.cust, o.amount)",
    "SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o UNION SELECT 9)",
    # A call that reads no column would draw other rows for the check than for the subquery (the join, which
    # reads the rows once, takes it without the limit).
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id AND random() < 0.5 "
    "LIMIT 1)",
    "SELECT c.name FROM customers c WHERE c.id NOT IN (SELECT o.cust FROM orders o WHERE o.amount > random() * 9)",
    # NOT IN with keys whose types do not compare exactly.
    "SELECT c.name FROM cus4 c WHERE c.x NOT IN (SELECT o.k FROM ord4 o)",
    "SELECT c.name FROM cus4 c WHERE c.name = 'bob' OR c.x IN (SELECT o.k FROM ord4 o)",
]


# A subquery that reads the orders one by one through a derived table or CTE (of the statement or its own),
# however deep, would have them checked row by row there: ann's and bob's orders of less than 1000 would
# find them. Refused on every dialect's reading of the statement.
THROUGH_DERIVED = [
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT * FROM orders) d WHERE d.cust = c.id)",
    "SELECT c.name FROM customers c WHERE NOT EXISTS (SELECT 1 FROM (SELECT * FROM orders) d WHERE d.cust = c.id)",
    "WITH o2 AS (SELECT * FROM orders) SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM o2 "
    "WHERE o2.cust = c.id)",
    "SELECT c.name FROM customers c WHERE EXISTS (WITH o2 AS (SELECT * FROM orders) SELECT 1 FROM o2 "
    "WHERE o2.cust = c.id)",
    "WITH a AS (SELECT * FROM orders), b AS (SELECT a.cust FROM a) SELECT c.name FROM customers c "
    "WHERE c.id IN (SELECT b.cust FROM b)",
    "SELECT c.name FROM customers c WHERE c.id IN (SELECT d.cust FROM (SELECT * FROM orders) d)",
    "SELECT c.name FROM customers c WHERE c.id NOT IN (SELECT d.cust FROM (SELECT o.cust FROM orders o) d)",
    "SELECT c.name FROM customers c WHERE c.id = 1 OR EXISTS (SELECT 1 FROM (SELECT * FROM (SELECT * FROM orders) x) d "
    "WHERE d.cust = c.id)",
    "SELECT c.name, (SELECT d.amount FROM (SELECT * FROM orders) d WHERE d.cust = c.id LIMIT 1) FROM customers c",
    # DISTINCT, UNION and UNION ALL hand each row up; groups of the subquery finer than the key are checked apart.
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT DISTINCT cust, amount FROM orders) d "
    "WHERE d.cust = c.id)",
    "SELECT c.name FROM customers c WHERE c.id IN (SELECT d.cust FROM (SELECT cust FROM orders UNION ALL "
    "SELECT 9) d)",
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT cust FROM orders UNION "
    "SELECT cust FROM orders) d WHERE d.cust = c.id)",
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT * FROM orders) d WHERE d.cust = c.id "
    "GROUP BY d.amount)",
    # INTERSECT and EXCEPT hand up rows their operands checked one by one.
    "SELECT c.name FROM customers c WHERE c.id IN (SELECT d.cust FROM (SELECT cust FROM orders INTERSECT "
    "SELECT id FROM customers) d)",
    "SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM (SELECT cust FROM orders EXCEPT "
    "SELECT 9) d WHERE d.cust = c.id)",
]


@pytest.mark.parametrize("dialect", ALL)
@pytest.mark.parametrize("sql", THROUGH_DERIVED)
def test_subqueries_reading_rows_through_derived_tables_are_refused(sql, dialect):
    with pytest.raises(_lumaret.LumaretRewriteError, match="checked per key"):
        planner_of(policies(), CATALOG).transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("sql, dialects, expected", KEYS)
def test_keys_that_compare_loosely_are_checked_on_all_their_rows(database, sql, dialects, expected):
    dialect, con = database
    if dialect not in dialects:
        pytest.skip(f"the keys do not compare so on {dialect}")
    rewritten = planner_of(policies(), CATALOG).transform_registered(sql, dialect=dialect)
    assert answer(con, rewritten) == Counter(expected), rewritten


@pytest.mark.parametrize("push", [False, True], ids=["full", "partial push"])
@pytest.mark.parametrize("sql, expected", SHAPES)
def test_subqueries_no_join_takes_keep_the_per_key_meaning(database, sql, expected, push):
    dialect, con = database
    rewritten = planner_of(policies(), CATALOG).transform_registered(sql, dialect=dialect, use_partial_push=push)
    assert answer(con, rewritten) == Counter(expected), rewritten


@pytest.mark.parametrize("sql", REFUSED)
def test_subqueries_that_would_be_checked_row_by_row_are_refused(sql):
    with pytest.raises(_lumaret.LumaretRewriteError, match="checked per key"):
        planner_of(policies(), CATALOG).transform_registered(sql)


# Under median(amount) < 600 per key (ann 650, bob 1205 fail; cy 100, dee 350 pass), as under the sum, the
# partial push takes the statement; a LIMIT over a SELECT that reads the orders only through a subquery is enforced as without
# it, before the limit picks.
LIMITED = [
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id) "
     "ORDER BY c.name LIMIT 1", NAMES("cy")),
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o) ORDER BY c.name DESC LIMIT 5",
     NAMES("dee", "cy")),
    ("SELECT c.name FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id "
     "ORDER BY o.amount LIMIT 1) ORDER BY c.name LIMIT 2 OFFSET 1", NAMES("bob", "eve")),
    ("SELECT count(*) AS n FROM customers c WHERE c.id IN (SELECT o.cust FROM orders o) LIMIT 1", [(2,)]),
]


@pytest.mark.parametrize("aggregate", ["sum", "median"])
@pytest.mark.parametrize("sql, expected", LIMITED)
def test_a_limit_over_subqueries_is_enforced_as_without_it(database, sql, expected, aggregate):
    dialect, con = database
    if aggregate == "median" and dialect == "sqlite":
        pytest.skip("SQLite has no median")
    rewritten = planner_of(policies(aggregate), CATALOG).transform_registered(sql, dialect=dialect,
                                                                             use_partial_push=True)
    assert con.cursor().execute(rewritten).fetchall() == expected, rewritten


# A write's WHERE reads the subqueries as a SELECT's does: only the keys whose rows pass (cy and dee) decide.
WRITES = [
    ("UPDATE customers SET name = upper(name) WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = customers.id "
     "ORDER BY o.amount LIMIT 1)", ["CY", "DEE", "ann", "bob", "eve"]),
    ("UPDATE customers SET name = upper(name) WHERE customers.id IN (SELECT o.cust FROM orders o WHERE o.amount > 0)",
     ["CY", "DEE", "ann", "bob", "eve"]),
    ("DELETE FROM customers WHERE customers.id IN (SELECT o.cust FROM orders o LIMIT 100)", ["ann", "bob", "eve"]),
    ("DELETE FROM customers WHERE customers.id NOT IN (SELECT o.cust FROM orders o)", ["cy", "dee"]),
]


@pytest.mark.parametrize("sql, names", WRITES)
def test_writes_read_subqueries_per_key(sql, names):
    con = create_tables(duckdb.connect(), tables("duckdb"))
    con.execute(planner_of(policies(), CATALOG).transform_registered(sql))
    assert sorted(row[0] for row in con.execute("SELECT name FROM customers").fetchall()) == names
