"""Integer literals and Unicode blanks as each database reads them. A policy or a statement holding an integer
past a database's integer types keeps exactly the rows Python's exact integers keep, or is refused; a Unicode
blank or format character around a table name never lets the table be read unfiltered.

The oracles are Python's integers and the rows of the table the policy allows, never the rewriter's output.
"""

from __future__ import annotations

import json
import operator
import sqlite3

import duckdb
import pytest

from conftest import unavailable
from quenmark import _lumaret

MIN64, MAX64 = -(2**63), 2**63 - 1
ROWS = [(1, MIN64), (2, MIN64 + 1), (3, -1), (4, 0), (5, MAX64 - 1), (6, MAX64)]
OPERATORS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "=": operator.eq,
             "<>": operator.ne}


class Database:
    """Table t(id, a BIGINT) holding ROWS on one database; `ids` runs a statement and returns its sorted ids."""

    def __init__(self, name, request):
        self.name = name
        if name == "duckdb":
            self.con = duckdb.connect()
            self.con.execute("CREATE TABLE t (id INTEGER, a BIGINT)")
            self.con.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
        elif name == "sqlite":
            self.con = sqlite3.connect(":memory:")
            self.con.execute("CREATE TABLE t (id INTEGER, a INTEGER)")
            self.con.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
        elif name == "postgres":
            self.con = request.getfixturevalue("postgres_server").fresh_database("literal_values")
            self.con.execute("CREATE TABLE t (id INTEGER, a BIGINT)")
            with self.con.cursor() as cursor:
                cursor.executemany("INSERT INTO t VALUES (%s, %s)", ROWS)
        elif name == "clickhouse":
            try:
                from chdb import session
            except ImportError:
                unavailable("chdb (ClickHouse) is not installed")
            self.con = session.Session()
            self.con.query("CREATE DATABASE IF NOT EXISTS literal_values")
            self.con.query("CREATE TABLE literal_values.t (id Int32, a Int64) ENGINE = Memory")
            self.con.query("INSERT INTO literal_values.t VALUES " + ", ".join(f"({i}, {a})" for i, a in ROWS))
            self.con.query("USE literal_values")
        else:
            try:
                import datafusion
                import pyarrow as pa
            except ImportError:
                unavailable("datafusion is not installed")
            ids, values = zip(*ROWS)
            self.con = datafusion.SessionContext()
            self.con.register_record_batches(
                "t", [[pa.record_batch([pa.array(ids, pa.int32()), pa.array(values, pa.int64())], names=["id", "a"])]])

    def ids(self, sql) -> list[int]:
        if self.name == "clickhouse":
            return sorted(r[0] for r in json.loads(self.con.query(sql, "JSONCompact").bytes() or b'{"data": []}')["data"])
        if self.name == "datafusion":
            return sorted(r["id"] for r in self.con.sql(sql).to_pylist())
        return sorted(r[0] for r in self.con.execute(sql).fetchall())


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres", "clickhouse", "datafusion"])
def database(request):
    return Database(request.param, request)


def rewrite(database, constraint: str, sql: str) -> str:
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return planner.transform_registered(sql, dialect=database.name)


def kept(test) -> list[int]:
    return sorted(i for i, a in ROWS if test(a))


# (operator, literal, the databases where the rewrite may be refused or the database may reject the statement:
# those that would read the literal as a rounded number, and DuckDB's 128-bit unsigned against a BIGINT)
PAST_64_BITS = ("sqlite", "clickhouse", "datafusion")
LITERALS = [
    ("<=", "-9223372036854775809", PAST_64_BITS),
    (">", "-9223372036854775809", PAST_64_BITS),
    (">=", "-9223372036854775808", ()),
    ("=", "-(9223372036854775808)", ("datafusion",)),  # DataFusion negates no unsigned number
    ("<", "9223372036854775807", ()),
    ("<", "9223372036854775808", ("sqlite", "datafusion")),
    ("<>", "18446744073709551615", ("sqlite", "datafusion")),
    (">=", "18446744073709551616", PAST_64_BITS),
    ("<", "170141183460469231731687303715884105728", ("duckdb",) + PAST_64_BITS),
    (">", "-170141183460469231731687303715884105729", ("duckdb",) + PAST_64_BITS),
    ("<", "340282366920938463463374607431768211456", ("duckdb",) + PAST_64_BITS),
    ("<", "00000000000000000000000000009223372036854775807", ()),
]


@pytest.mark.parametrize("op, literal, may_refuse", LITERALS)
def test_an_integer_literal_keeps_its_value_or_is_refused(database, op, literal, may_refuse):
    """In the policy, and in the statement under a policy: the rows kept are those exact integers keep."""
    value = eval(literal.lstrip("0") or "0")  # noqa: S307  (digits, a sign and parentheses)
    by_value = (lambda a: OPERATORS[op](a, value))
    cases = [(f"t.a {op} {literal}", "SELECT id FROM t", by_value),
             ("t.a <> 0", f"SELECT id FROM t WHERE a {op} {literal}", lambda a: a != 0 and by_value(a))]
    for constraint, sql, allowed in cases:
        try:
            rewritten = rewrite(database, constraint, sql)
        except _lumaret.LumaretRewriteError:
            assert database.name in may_refuse, (constraint, sql)
            continue
        try:
            ids = database.ids(rewritten)
        except Exception:  # noqa: BLE001
            if database.name not in may_refuse:
                raise
            continue
        assert ids == kept(allowed), (constraint, sql, rewritten)


# Unicode blanks and format characters; which of them each database reads as a blank differs.
CHARACTERS = ["\ufeff", "\u00a0", "\u2009", "\u200b", "\u2028", "\u0085", "\u1680", "\u3000", "\u180e", "\u200d",
              "\u2060", "\u202f"]


@pytest.mark.parametrize("character", CHARACTERS, ids=lambda c: f"U+{ord(c):04X}")
def test_a_unicode_blank_never_hides_the_table(database, character):
    """Each statement is refused, rejected by the database, or filtered: never the table's rows unfiltered."""
    allowed = kept(lambda a: a >= 0)
    for sql in (f"SELECT id FROM {character}t", f"SELECT id FROM{character}t", f"SELECT id FROM t{character}",
                f"{character}SELECT id FROM t", f"SELECT id{character}FROM t", f"SELECT id FROM t AS{character}x"):
        try:
            rewritten = rewrite(database, "t.a >= 0", sql)
        except _lumaret.LumaretRewriteError:
            continue
        try:
            ids = database.ids(rewritten)
        except Exception:  # noqa: BLE001  (the database rejects the text: nothing is read)
            continue
        assert ids == allowed, (sql, rewritten)


def test_sqlite_skips_a_byte_order_mark_where_a_word_starts():
    """SQLite reads U+FEFF before a name as a blank: the name is the policy's table, read filtered."""
    planner = _lumaret.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.a >= 0", "on_fail": "REMOVE"}]))
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, a INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    rewritten = planner.transform_registered("SELECT id FROM \ufefft WHERE \ufeff\ufeffid > 1", dialect="sqlite")
    assert sorted(r[0] for r in con.execute(rewritten)) == [i for i in kept(lambda a: a >= 0) if i > 1]
