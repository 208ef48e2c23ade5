"""Operator precedence as each database reads it. A policy constraint is written in DuckDB's SQL; the engine
reads `a OP1 b OP2 c` as DuckDB groups it and prints that tree for the target database, with the parentheses
the target needs to read the same grouping.

For every pair of the operators the engine prints, in both orders (so that each operator stands both inside
and around the other), the grouping DuckDB gives the text is found on DuckDB itself (the one of the two
explicitly parenthesised forms it agrees with); the rewritten query must then keep, on each database, the
rows that the database's own reading of that explicitly parenthesised form keeps.
"""

import itertools
import json

import duckdb
import pytest

from conftest import unavailable
from quenmark import _lumaret
from small_tables import connection_of

# The operand types: booleans, integers, texts.
VALUES = {"b": [True, False, None], "n": [1, 2, 3, None], "s": ["a", "ab", None]}
COLUMNS = {kind: [f"{kind}{i}" for i in (1, 2, 3)] for kind in VALUES}
# A chain computing an integer is compared with `v`, which takes every value it can have beside each
# combination of the integer columns: the rows a condition keeps tell its value apart on every combination.
RESULTS = list(range(-12, 28)) + [None]
ROWS = []
for row, (combination, result) in enumerate(itertools.product(itertools.product(VALUES["n"], repeat=3), RESULTS)):
    other = [list(itertools.product(VALUES[kind], repeat=3))[row % 27] for kind in ("b", "s")]
    ROWS.append((row, *other[0], *combination, *other[1], result))

# Infix operators: (text, left operand type, right operand type, result type).
INFIX = [
    ("OR", "b", "b", "b"), ("AND", "b", "b", "b"),
    ("=", "n", "n", "b"), ("<>", "n", "n", "b"), ("<", "n", "n", "b"), (">=", "n", "n", "b"), ("<=", "s", "s", "b"),
    ("IS DISTINCT FROM", "n", "n", "b"), ("IS NOT DISTINCT FROM", "b", "b", "b"),
    ("+", "n", "n", "n"), ("-", "n", "n", "n"), ("*", "n", "n", "n"), ("%", "n", "n", "n"),
    ("||", "s", "s", "s"), ("LIKE", "s", "s", "b"), ("NOT LIKE", "s", "s", "b"),
    # The high bound is the right operand.
    ("BETWEEN 2 AND", "n", "n", "b"),
]
# Prefix and postfix forms: (text with {} for the operand, operand type, result type).
PREFIX = [("NOT {}", "b", "b"), ("-{}", "n", "n")]
POSTFIX = [("{} IS NULL", "n", "b"), ("{} IS NOT NULL", "b", "b"), ("{} IN (1, 3)", "n", "b"),
           # Most databases take no computed pattern: a literal one makes LIKE a postfix form.
           ("{} LIKE 'a%'", "s", "b"), ("{} NOT LIKE '_b'", "s", "b"), ("{} ILIKE 'A%'", "s", "b"),
           ("{} IS TRUE", "b", "b")]


def column(kind, i):
    return f"t.{COLUMNS[kind][i]}"


def chains():
    """(text as DuckDB's SQL, one explicitly parenthesised reading of it, the type it computes): every chain of
    two forms, each reading with operands of the types it needs."""
    for (op1, l1, r1, t1), (op2, l2, r2, t2) in itertools.product(INFIX, INFIX):
        if t1 == l2:  # (a op1 b) op2 c
            a, b, c = column(l1, 0), column(r1, 1), column(r2, 2)
            yield f"{a} {op1} {b} {op2} {c}", f"({a} {op1} {b}) {op2} {c}", t2
        if t2 == r1:  # a op1 (b op2 c)
            a, b, c = column(l1, 0), column(l2, 1), column(r2, 2)
            yield f"{a} {op1} {b} {op2} {c}", f"{a} {op1} ({b} {op2} {c})", t1
    for (prefix, p, tp), (op, l, r, t) in itertools.product(PREFIX, INFIX):
        if tp == l:  # (prefix a) op b
            a, b = column(p, 0), column(r, 1)
            yield f"{prefix.format(a)} {op} {b}", f"({prefix.format(a)}) {op} {b}", t
        if t == p:  # prefix (a op b)
            a, b = column(l, 0), column(r, 1)
            yield prefix.format(f"{a} {op} {b}"), prefix.format(f"({a} {op} {b})"), tp
    for (op, l, r, t), (postfix, q, tq) in itertools.product(INFIX, POSTFIX):
        if t == q:  # (a op b) postfix
            a, b = column(l, 0), column(r, 1)
            yield postfix.format(f"{a} {op} {b}"), postfix.format(f"({a} {op} {b})"), tq
        if tq == r:  # a op (b postfix)
            a, b = column(l, 0), column(q, 1)
            yield f"{a} {op} {postfix.format(b)}", f"{a} {op} ({postfix.format(b)})", t
    for (prefix, p, tp), (postfix, q, tq) in itertools.product(PREFIX, POSTFIX):
        if tp == q:
            yield postfix.format(prefix.format(column(p, 0))), postfix.format(f"({prefix.format(column(p, 0))})"), tq
        if tq == p:
            yield prefix.format(postfix.format(column(q, 0))), prefix.format(f"({postfix.format(column(q, 0))})"), tp


def groupings():
    """(condition, its reading) of each chain: an integer chain compared with t.v, a text chain dropped (||, the
    one operator computing text, is associative)."""
    for text, reading, result in chains():
        if result == "n":
            yield f"({text}) IS NOT DISTINCT FROM t.v", f"({reading}) IS NOT DISTINCT FROM t.v"
        elif result == "b":
            yield text, reading


SCHEMA = ", ".join(["id INTEGER"] + [f"{c} {t}" for kind, t in (("b", "BOOLEAN"), ("n", "INTEGER"), ("s", "TEXT"))
                                     for c in COLUMNS[kind]] + ["v INTEGER"])


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    return f"'{value}'" if isinstance(value, str) else str(value)


VALUES_SQL = ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in ROWS)


def kept(run, query):
    """The ids the query returns, or None where the database rejects it."""
    try:
        return sorted(r[0] for r in run(query))
    except Exception:  # the database lacks the operator for these types: the pair says nothing there
        return None


def where(condition):
    return f"SELECT id FROM t WHERE {condition}"


@pytest.fixture(scope="module")
def duckdb_readings():
    """(constraint, its reading parenthesised) for each chain whose grouping DuckDB settles on these rows."""
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t ({SCHEMA})")
    con.execute(f"INSERT INTO t VALUES {VALUES_SQL}")
    run = lambda sql: con.execute(sql).fetchall()  # noqa: E731
    readings = []
    for text, reading in groupings():
        ids = kept(run, where(text))
        if ids is not None and ids == kept(run, where(reading)):
            readings.append((text, reading))
    con.close()
    return readings


# The tables of the set operations' per-key checks: a key of s2 is kept where its rows hold some b true.
KEYS_SCHEMA = "k INTEGER, b1 BOOLEAN, b BOOLEAN"
S1 = [(1, True, False), (2, True, True), (3, False, False), (4, None, True), (5, False, True)]
S2 = [(1, True, False), (2, True, True), (2, True, False), (3, False, False), (4, None, True), (6, False, True)]
TABLES = {"t": (SCHEMA, VALUES_SQL),
          "s1": (KEYS_SCHEMA, ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in S1)),
          "s2": (KEYS_SCHEMA, ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in S2))}


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres", "clickhouse", "datafusion"])
def target(request):
    """(dialect, a function running a query on the TABLES in the dialect's database)."""
    dialect = request.param
    if dialect == "clickhouse":
        try:
            import chdb.session
        except ImportError:
            unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
        session = chdb.session.Session()
        session.query("CREATE DATABASE precedence")
        session.query("USE precedence")
        for name, (schema, values) in TABLES.items():
            columns = schema.replace("BOOLEAN", "Nullable(Bool)").replace("INTEGER", "Nullable(Int64)").replace(
                "TEXT", "Nullable(String)")
            session.query(f"CREATE TABLE {name} ({columns}) ENGINE = Memory")
            session.query(f"INSERT INTO {name} VALUES {values}")

        def run(sql):
            result = session.query(sql, "JSONCompact").bytes()
            return json.loads(result)["data"] if result else []
        yield dialect, run
        session.close()
    elif dialect == "datafusion":
        datafusion = pytest.importorskip("datafusion")
        ctx = datafusion.SessionContext()
        for name, (schema, values) in TABLES.items():
            ctx.sql(f"CREATE TABLE {name} ({schema}) AS VALUES {values}").collect()
        yield dialect, lambda sql: [tuple(r.values()) for r in ctx.sql(sql).to_pylist()]
    else:
        con = connection_of(request, "operator_precedence")
        for name, (schema, values) in TABLES.items():
            con.execute(f"CREATE TABLE {name} ({schema})")
            con.execute(f"INSERT INTO {name} VALUES {values}")
        yield dialect, lambda sql: con.execute(sql).fetchall()
        con.close()


def test_printed_operators_group_as_duckdb_reads_them(duckdb_readings, target):
    dialect, run = target
    wrong = []
    for text, reading in duckdb_readings:
        expected = kept(run, where(reading))
        if expected is None:
            continue
        planner = _lumaret.PyPlanner()
        planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": text, "on_fail": "REMOVE"}]))
        try:
            rewritten = planner.transform_registered("SELECT id FROM t", dialect=dialect)
        except _lumaret.LumaretRewriteError:
            continue  # refused on this database
        if kept(run, rewritten) != expected:
            wrong.append(f"{text}: {rewritten} does not read as {reading}")
    assert not wrong, "\n".join(wrong)


# The per-key check of a set operation compares the keys with IS NOT DISTINCT FROM, joined by AND, which
# DataFusion reads otherwise without parentheses. The policy on s2 keeps a group whose rows hold some b true:
# a row of the set operation that no SELECT groups is a group of one; the count's one group holds them all,
# some with b true. (query, the rows the policy lets through written by hand, faults of a database)
SET_OPERATIONS = [
    ("SELECT count(*) FROM (SELECT b1, b FROM s1 INTERSECT SELECT b1, b FROM s2) AS x",
     "SELECT count(*) FROM (SELECT b1, b FROM s1 INTERSECT SELECT b1, b FROM s2) AS x",
     {"datafusion": "the typed placeholder of a boolean's value needs a cast to BOOLEAN, which has no DataFusion form"}),
    ("SELECT k, b1 FROM s1 INTERSECT SELECT k, b1 FROM s2",
     "SELECT k, b1 FROM s1 INTERSECT SELECT k, b1 FROM s2 WHERE k IN (2, 4, 6)", {}),
    ("SELECT k, b FROM s2 EXCEPT SELECT k, b FROM s1", "SELECT k, b FROM s2 WHERE b EXCEPT SELECT k, b FROM s1", {}),
]


@pytest.mark.parametrize("sql, allowed, faults", SET_OPERATIONS)
def test_set_operations_check_each_key_on_every_database(request, target, sql, allowed, faults):
    dialect, run = target
    if dialect in faults:
        request.applymarker(pytest.mark.xfail(strict=False, reason=faults[dialect]))
    planner = _lumaret.PyPlanner()
    keys = {"columns": ["k", "b1", "b"], "types": {"k": "INTEGER", "b1": "BOOLEAN", "b": "BOOLEAN"}}
    planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {"s1": keys, "s2": keys}}))
    planner.register_policy_specs(json.dumps([
        {"sources": ["s2"], "constraint": "sum(CASE WHEN s2.b THEN 1 ELSE 0 END) >= 1", "on_fail": "REMOVE"}]))
    rewritten = planner.transform_registered(sql)
    assert sorted(map(tuple, run(rewritten)), key=repr) == sorted(map(tuple, run(allowed)), key=repr), rewritten
