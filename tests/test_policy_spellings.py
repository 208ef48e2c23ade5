"""Spellings of one policy that must mean the same, judged on the real databases.

The oracle is the original statement on tables that hold only the rows the policy allows, or a statement
written by hand that says what the policy allows; neither shares code with the rewriter.
"""

from __future__ import annotations

import json
import sqlite3
from collections import Counter

import duckdb
import pytest

from quenmark import _lumaret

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


def run(con, sql):
    return Counter(tuple(row) for row in con.execute(sql).fetchall())


def planner(specs, catalog=CATALOG):
    p = _lumaret.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps(specs))
    return p


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def output_words(request):
    dialect = request.param
    full = fill(connect(dialect, request, "spellings_full"), dialect, TABLES)
    yield dialect, full
    full.close()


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
def test_a_constraint_naming_the_word_output_is_a_row_check(output_words, constraint, allowed, sql):
    dialect, con = output_words
    rewritten = planner([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]).transform_registered(
        sql, dialect=dialect)
    expected = sql.replace("FROM t", f"FROM (SELECT * FROM t WHERE {allowed}) AS t")
    assert run(con, rewritten) == run(con, expected), rewritten


UNIQUE_TABLES = {"o": ("id INTEGER, k INTEGER", [(1, 5), (2, None), (3, 7), (4, 5)])}


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def unique_db(request):
    dialect = request.param
    con = fill(connect(dialect, request, "spellings_unique"), dialect, UNIQUE_TABLES)
    yield dialect, con
    con.close()


# A row that does not aggregate is a group of one, in every statement: UNIQUE o.k keeps the rows whose k is
# there, NOT UNIQUE o.k the rows whose k is NULL. (constraint, the rows it allows)
@pytest.mark.parametrize("constraint, allowed", [("UNIQUE o.k", "k IS NOT NULL"), ("NOT UNIQUE o.k", "k IS NULL"),
                                                 ("count(DISTINCT o.k) = 1", "k IS NOT NULL")])
@pytest.mark.parametrize("sql", ["SELECT id FROM o", "SELECT id, count(*) FROM o GROUP BY id",
                                 "SELECT o.id, o.k FROM o WHERE o.id > 1"])
def test_unique_checks_each_row_as_a_group_of_one(unique_db, constraint, allowed, sql):
    dialect, con = unique_db
    p = planner([{"sources": ["o"], "constraint": constraint, "on_fail": "REMOVE"}],
                {"tables": {"o": {"columns": ["id", "k"]}}})
    rewritten = p.transform_registered(sql, dialect=dialect)
    expected = sql.replace("FROM o", f"FROM (SELECT * FROM o WHERE {allowed}) AS o")
    assert run(con, rewritten) == run(con, expected), rewritten
