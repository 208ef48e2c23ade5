"""Spellings of one policy that must mean the same, the relations a constraint may name and what `_OUTPUT_`
names, judged on the real databases.

The oracle is the original statement on tables that hold only the rows the policy allows, or a statement
written by hand that says what the policy allows; neither shares code with the rewriter.
"""

from __future__ import annotations

import sqlite3
from collections import Counter

import duckdb
import pytest

from quenmark import _lumaret
from small_tables import planner_of

# t: a column and a label whose names and texts hold the word "output".
TABLES = {
    "t": ("g TEXT, x_output_y INTEGER, label TEXT",
          [("a", 10, "ok"), ("a", 1, "ok"), ("b", 7, "no_output_here"), ("b", 8, "x"), ("c", 3, "no_output_here")]),
}
CATALOG = {"tables": {"t": {"columns": ["g", "x_output_y", "label"]}}}


def fill(con, dialect, tables):
    mark = "%s" if dialect == "postgres" else "?"
    for name, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        insert = f"INSERT INTO {name} VALUES ({', '.join([mark] * len(rows[0]))})"
        if dialect == "postgres":
            with con.cursor() as cursor:
                cursor.executemany(insert, rows)
        else:
            con.executemany(insert, rows)
    return con


def connect(dialect, request, name):
    if dialect == "duckdb":
        return duckdb.connect()
    if dialect == "sqlite":
        return sqlite3.connect(":memory:")
    con = request.getfixturevalue("postgres_server").fresh_database(name)
    con.autocommit = True
    return con


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def db(request):
    """The dialect and a connection to a database of that dialect holding every table of this module."""
    dialect = request.param
    con = fill(connect(dialect, request, "spellings"), dialect,
               {**TABLES, **UNIQUE_TABLES, **ORDERS, **OUTPUT_TABLES})
    yield dialect, con
    con.close()


def run(con, sql):
    return Counter(tuple(row) for row in con.execute(sql).fetchall())


def planner(specs, catalog=CATALOG):
    return planner_of(specs, catalog)


# Row constraints whose text holds the word "_output_" without reading the output: checked on each row,
# before grouping. (constraint, the rows it allows)
OUTPUT_WORDS = [
    ("t.x_output_y > 5", "x_output_y > 5"),
    ("t.label <> 'no_output_here'", "label <> 'no_output_here'"),
    ("t.label <> '_OUTPUT_.g'", "label <> '_OUTPUT_.g'"),
]
OUTPUT_WORD_QUERIES = [
    "SELECT g, sum(x_output_y) FROM t GROUP BY g",
    "SELECT g, count(*) FROM t GROUP BY g HAVING count(*) > 0",
    "SELECT g, x_output_y FROM t",
]


@pytest.mark.parametrize("constraint, allowed", OUTPUT_WORDS)
@pytest.mark.parametrize("sql", OUTPUT_WORD_QUERIES)
def test_a_constraint_naming_the_word_output_is_a_row_check(db, constraint, allowed, sql):
    dialect, con = db
    rewritten = planner([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]).transform_registered(
        sql, dialect=dialect)
    expected = sql.replace("FROM t", f"FROM (SELECT * FROM t WHERE {allowed}) AS t")
    assert run(con, rewritten) == run(con, expected), rewritten


UNIQUE_TABLES = {"o": ("id INTEGER, k INTEGER", [(1, 5), (2, None), (3, 7), (4, 5)])}


# A row that does not aggregate is a group of one, in every statement: UNIQUE o.k keeps the rows whose k is
# there, NOT UNIQUE o.k the rows whose k is NULL. (constraint, the rows it allows)
@pytest.mark.parametrize("constraint, allowed", [("UNIQUE o.k", "k IS NOT NULL"), ("NOT UNIQUE o.k", "k IS NULL"),
                                                 ("count(DISTINCT o.k) = 1", "k IS NOT NULL")])
@pytest.mark.parametrize("sql", ["SELECT id FROM o", "SELECT id, count(*) FROM o GROUP BY id",
                                 "SELECT o.id, o.k FROM o WHERE o.id > 1"])
def test_unique_checks_each_row_as_a_group_of_one(db, constraint, allowed, sql):
    dialect, con = db
    p = planner([{"sources": ["o"], "constraint": constraint, "on_fail": "REMOVE"}],
                {"tables": {"o": {"columns": ["id", "k"]}}})
    rewritten = p.transform_registered(sql, dialect=dialect)
    expected = sql.replace("FROM o", f"FROM (SELECT * FROM o WHERE {allowed}) AS o")
    assert run(con, rewritten) == run(con, expected), rewritten


# Aggregate comparisons spelled several ways: each spelling keeps what the plain form keeps, through EXISTS
# and IN joins (grouped or not) and in a grouping SELECT.
ORDERS = {
    "customers": ("id INTEGER, region TEXT", [(1, "US"), (2, "EU"), (3, "US"), (4, "EU"), (5, "US")]),
    "orders": ("id INTEGER, cust INTEGER, amount INTEGER",
               [(1, 1, 100), (2, 1, 200), (3, 2, 900), (4, 2, 400), (5, 3, 50), (6, 4, 700), (7, 4, 100),
                (8, 5, 2000), (9, None, 10)]),
}
ORDERS_CATALOG = {"tables": {"customers": {"columns": ["id", "region"]},
                             "orders": {"columns": ["id", "cust", "amount"]}}}

# (what the plain form checks per group, its spellings, the dialects that have its aggregates)
FAMILIES = [
    ("sum(amount) < 1000",
     ["sum(orders.amount) < 1000", "1000 > sum(orders.amount)", "NOT (sum(orders.amount) >= 1000)",
      "NOT (1000 <= sum(orders.amount))", "(sum(orders.amount) < 1000)", "sum(orders.amount) BETWEEN 0 AND 999",
      "NOT NOT (999 >= sum(orders.amount))"],
     ("duckdb", "sqlite", "postgres")),
    ("max(amount) < 600 AND count(*) >= 2",
     ["max(orders.amount) < 600 AND count(*) >= 2", "2 <= count(*) AND 600 > max(orders.amount)",
      "NOT (max(orders.amount) >= 600) AND NOT (count(*) < 2)", "(max(orders.amount) < 600) AND (count(*) >= 2)",
      "count(*) BETWEEN 2 AND 1000 AND (600 > max(orders.amount))"],
     ("duckdb", "sqlite", "postgres")),
    ("median(amount) < 600 AND count(*) >= 1",
     ["median(orders.amount) < 600 AND count(*) >= 1", "600 > median(orders.amount) AND 1 <= count(*)",
      "NOT (median(orders.amount) >= 600 OR count(*) < 1)"],
     ("duckdb",)),
    ("sum(amount) < 100 OR sum(amount) > 1000",
     ["sum(orders.amount) NOT BETWEEN 100 AND 1000", "NOT (sum(orders.amount) BETWEEN 100 AND 1000)",
      "100 > sum(orders.amount) OR NOT (sum(orders.amount) <= 1000)"],
     ("duckdb", "sqlite", "postgres")),
]

ALLOWED_KEYS = "SELECT cust FROM orders GROUP BY cust HAVING {check}"
SPELLING_QUERIES = [
    ("SELECT c.id FROM customers c WHERE EXISTS (SELECT 1 FROM orders WHERE orders.cust = c.id)",
     "SELECT c.id FROM customers c WHERE c.id IN (" + ALLOWED_KEYS + ")"),
    ("SELECT c.id FROM customers c WHERE c.id IN (SELECT cust FROM orders)",
     "SELECT c.id FROM customers c WHERE c.id IN (" + ALLOWED_KEYS + ")"),
    ("SELECT c.region, count(*) FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id) "
     "GROUP BY c.region",
     "SELECT c.region, count(*) FROM customers c WHERE c.id IN (" + ALLOWED_KEYS + ") GROUP BY c.region"),
    ("SELECT c.region, count(*) FROM customers c WHERE c.id IN (SELECT cust FROM orders) GROUP BY c.region",
     "SELECT c.region, count(*) FROM customers c WHERE c.id IN (" + ALLOWED_KEYS + ") GROUP BY c.region"),
    ("SELECT cust, sum(amount) FROM orders GROUP BY cust", "SELECT cust, sum(amount) FROM orders GROUP BY cust HAVING {check}"),
]


@pytest.mark.parametrize("check, spellings, dialects", FAMILIES, ids=[f[0] for f in FAMILIES])
@pytest.mark.parametrize("sql, expected", SPELLING_QUERIES)
def test_every_spelling_keeps_what_the_plain_form_keeps(db, check, spellings, dialects, sql, expected):
    dialect, con = db
    if dialect not in dialects:
        pytest.skip(f"{dialect} has no {check}")
    oracle = run(con, expected.format(check=check))
    for constraint in spellings:
        p = planner([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}], ORDERS_CATALOG)
        rewritten = p.transform_registered(sql, dialect=dialect)
        assert run(con, rewritten) == oracle, (constraint, rewritten)


# A constraint names only the relations its policy declares: any other name would bind to whatever the
# statement calls it. (policy fields, the qualifier refused or None when it registers)
RELATIONS = [
    ({"constraint": "customers.id = orders.cust AND customers.tier = 'gold'"}, "customers"),
    ({"constraint": "customers.tier = 'gold' AND orders.amount > 1", "dimension_aliases": {"r": "regions"}},
     "customers"),
    ({"constraint": "customers.tier = 'gold' AND orders.amount > 1",
      "dimension_queries": {"q": "SELECT id, name FROM regions"}}, "customers"),
    # Behind an alias the dimension is read as the alias: its table's own name is the query's.
    ({"constraint": "regions.name = 'x' AND regions.id = orders.cust", "dimension_aliases": {"r": "regions"}},
     "regions"),
    ({"constraint": "o.amount < 5 AND c.id = 1", "source_aliases": {"o": "orders"}}, "c"),
    ({"constraint": "sum(orders.amount) < 5 AND max(customers.id) > 0"}, "customers"),
    ({"constraint": "r.name = 'x' AND r.id = orders.cust", "dimension_aliases": {"r": "regions"}}, None),
    ({"constraint": "q.name = 'x' AND q.id = orders.cust", "dimension_queries": {"q": "SELECT id, name FROM regions"}},
     None),
    ({"constraint": "regions.name = 'x' AND regions.id = orders.cust", "dimensions": ["regions"]}, None),
    ({"constraint": "o.amount < 5", "source_aliases": {"o": "orders"}}, None),
    ({"constraint": "_OUTPUT_.amount < 5"}, None),
    ({"constraint": "sink.amount < 5 AND s.id > 0", "sink": "sink", "sink_alias": "s"}, None),
]
RELATIONS_CATALOG = {"tables": {"customers": {"columns": ["id", "tier"]}, "orders": {"columns": ["id", "cust", "amount"]},
                                "regions": {"columns": ["id", "name"]}, "sink": {"columns": ["id", "amount"]}},
                     "unique_columns": [["orders", "cust"]]}


@pytest.mark.parametrize("catalog", [None, RELATIONS_CATALOG], ids=["no catalog", "catalog"])
@pytest.mark.parametrize("fields, refused", RELATIONS)
def test_a_constraint_names_only_declared_relations(fields, refused, catalog):
    spec = {"sources": ["orders"], "on_fail": "REMOVE", **fields}
    if refused is None:
        planner([spec], catalog)
        return
    with pytest.raises(_lumaret.LumaretRewriteError, match=f"qualified by '{refused}'") as caught:
        planner([spec], catalog)
    assert caught.value.kind == "unknown_table"


# `_OUTPUT_` is what the statement returns. (query, what it returns under _OUTPUT_.amount < 1000 written by
# hand, or None when refused)
OUTPUT_TABLES = {"payments": ("id INTEGER, amount INTEGER", [(1, 100), (2, 40), (3, 900), (4, 2000)])}
OUTPUT_CASES = [
    ("SELECT id, amount FROM payments", "SELECT id, amount FROM payments WHERE amount < 1000"),
    ("SELECT id, amount * 10 AS amount FROM payments", "SELECT id, amount * 10 FROM payments WHERE amount * 10 < 1000"),
    ("SELECT id, amount + 1 AS amount FROM payments WHERE id > 1",
     "SELECT id, amount + 1 FROM payments WHERE id > 1 AND amount + 1 < 1000"),
    ("SELECT count(*) AS amount FROM payments", "SELECT count(*) FROM payments HAVING count(*) < 1000"),
    # Read through a derived table, a CTE, a subquery or a set operation, the table's columns are not the
    # output: before, the inner amount was checked and 1000 and 9000 came back.
    ("SELECT id, amount * 10 AS amount FROM (SELECT id, amount FROM payments) d", None),
    ("WITH d AS (SELECT id, amount FROM payments) SELECT id, amount * 10 AS amount FROM d", None),
    ("SELECT id, 5000 AS amount FROM (SELECT 1 AS id) x WHERE id IN (SELECT id FROM payments)", None),
    ("SELECT id, amount FROM payments UNION ALL SELECT id, amount * 10 FROM payments", None),
]


def output_planner():
    return planner([{"sources": ["payments"], "constraint": "_OUTPUT_.amount < 1000", "on_fail": "REMOVE"}],
                   {"tables": {"payments": {"columns": ["id", "amount"]}}})


@pytest.mark.parametrize("sql, expected", OUTPUT_CASES)
def test_output_names_what_the_statement_returns(db, sql, expected):
    dialect, con = db
    if expected is None:
        with pytest.raises(_lumaret.LumaretRewriteError, match="the statement's output"):
            output_planner().transform_registered(sql, dialect=dialect)
        return
    rewritten = output_planner().transform_registered(sql, dialect=dialect)
    assert run(con, rewritten) == run(con, expected), rewritten


# An output column that is a window's value is checked after the windows are computed: by QUALIFY in DuckDB,
# by a derived table with a WHERE where there is none.
@pytest.mark.parametrize("sql, expected", [
    ("SELECT id, sum(amount) OVER (ORDER BY id) AS amount FROM payments",
     "SELECT * FROM (SELECT id, sum(amount) OVER (ORDER BY id) AS amount FROM payments) AS w WHERE amount < 1000"),
    ("SELECT id, max(amount) OVER (PARTITION BY id > 2) AS amount FROM payments",
     "SELECT * FROM (SELECT id, max(amount) OVER (PARTITION BY id > 2) AS amount FROM payments) AS w "
     "WHERE amount < 1000"),
])
def test_an_output_window_value_is_checked_after_the_windows(db, sql, expected):
    dialect, con = db
    rewritten = output_planner().transform_registered(sql, dialect=dialect)
    assert run(con, rewritten) == run(con, expected), rewritten
