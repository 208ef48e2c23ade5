"""Random queries under row-level REMOVE policies, run on DuckDB.

Oracle: the original query on a database whose policy tables hold only the allowed rows. Each query is built
from a fixed seed out of joins of every kind, derived tables, CTEs (some named like a policy table), IN and
EXISTS subqueries (correlated or not, negated or not), scalar subqueries, set operations, grouping and
DISTINCT, so that a statement whose shape lets a forbidden row through, or drops an allowed one, shows up as a
difference with the query that produced it.
"""

from __future__ import annotations

import json
import os
import random
from collections import Counter

import sqlite3

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import connection_of, create_tables

# Keys repeat and some values are NULL, so that joins fan out and three-valued logic matters.
TABLES = {
    "orders": ("id INTEGER, region VARCHAR, amount INTEGER, cust INTEGER",
               [(1, "east", 100, 1), (2, "east", 450, 2), (3, "west", 50, 1), (4, "west", 900, 3),
                (5, "north", 70, None), (6, None, 300, 4), (7, "south", None, 2), (8, "east", 20, 2)]),
    "customers": ("id INTEGER, name VARCHAR, tier VARCHAR",
                  [(1, "a", "gold"), (2, "b", "basic"), (3, "c", None), (4, "d", "basic"), (5, "e", "gold")]),
    "items": ("order_id INTEGER, qty INTEGER", [(1, 3), (2, 1), (2, 5), (4, 2), (5, 7), (9, 1), (3, None)]),
}
POLICIES = {"orders": "orders.amount < 300", "customers": "customers.tier <> 'gold'"}
COLUMNS = {"orders": ["id", "region", "amount", "cust"], "customers": ["id", "name", "tier"],
           "items": ["order_id", "qty"]}
NUMERIC = {"orders": ["id", "amount", "cust"], "customers": ["id"], "items": ["order_id", "qty"]}
# Columns that may be equated across tables.
KEYS = {"orders": ["id", "cust"], "customers": ["id"], "items": ["order_id"]}


class Generator:
    def __init__(self, seed: int):
        self.r = random.Random(seed)
        self.n = 0

    def alias(self) -> str:
        self.n += 1
        return f"a{self.n}"

    def pick(self, options):
        return self.r.choice(options)

    tables = TABLES
    keys = KEYS
    joins = ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", "SEMI JOIN", "ANTI JOIN"]
    # How often a join of two relations that both have an id column matches by USING (id) or NATURAL.
    using = 0.0

    def table(self, table: str) -> str:
        """How the query writes `table`."""
        return table

    def column(self, alias: str, column: str) -> str:
        """How the query writes `alias`.`column`."""
        return f"{alias}.{column}"

    def joined(self, depth: int) -> tuple[str, list[tuple[str, str]]]:
        """A FROM item with up to two joins, and the (alias, table) of each relation whose columns it returns."""
        text, alias, table = self.relation(depth)
        sources = [(alias, table)]
        for _ in range(self.r.randint(0, 2)):
            other, other_alias, other_table = self.relation(depth)
            kind = self.pick(self.joins)
            if kind == "CROSS JOIN":
                text += f" CROSS JOIN {other}"
            elif (self.using and len(sources) == 1 and kind not in ("SEMI JOIN", "ANTI JOIN")
                  and "id" in self.keys[table] and "id" in self.keys[other_table] and self.r.random() < self.using):
                text += f" NATURAL {kind} {other}" if self.r.random() < 0.3 else f" {kind} {other} USING (id)"
            else:
                left_alias, left_table = self.pick(sources)
                text += (f" {kind} {other} ON {self.column(other_alias, self.pick(self.keys[other_table]))} = "
                         f"{self.column(left_alias, self.pick(self.keys[left_table]))}")
            if kind not in ("SEMI JOIN", "ANTI JOIN"):
                sources.append((other_alias, other_table))
        return text, sources

    def relation(self, depth: int) -> tuple[str, str, str]:
        """A FROM item: (its text, its alias, the table whose columns it exposes)."""
        table = self.pick(list(self.tables))
        alias = self.alias()
        if depth > 0 and self.r.random() < 0.25:
            inner = self.alias()
            where = self.predicate(inner, table, depth - 1)
            return f"(SELECT * FROM {self.table(table)} AS {inner} WHERE {where}) AS {alias}", alias, table
        return f"{self.table(table)} AS {alias}", alias, table

    def predicate(self, alias: str, table: str, depth: int) -> str:
        kind = self.r.random()
        column = self.pick(NUMERIC[table])
        if depth > 0 and kind < 0.2:
            sub_table = self.pick(list(TABLES))
            sub = self.alias()
            negate = self.pick(["", "NOT "])
            return (f"{alias}.{column} {negate}IN (SELECT {sub}.{self.pick(KEYS[sub_table])} FROM {sub_table} AS {sub} "
                    f"WHERE {self.predicate(sub, sub_table, depth - 1)})")
        if depth > 0 and kind < 0.4:
            sub_table = self.pick(list(TABLES))
            sub = self.alias()
            negate = self.pick(["", "NOT "])
            return (f"{negate}EXISTS (SELECT 1 FROM {sub_table} AS {sub} WHERE "
                    f"{sub}.{self.pick(KEYS[sub_table])} = {alias}.{self.pick(KEYS[table])})")
        if depth > 0 and kind < 0.5:
            sub_table = self.pick(list(TABLES))
            sub = self.alias()
            value = self.pick(NUMERIC[sub_table])
            return f"{alias}.{column} <= (SELECT {self.pick(['max', 'min', 'sum'])}({sub}.{value}) FROM {sub_table} AS {sub})"
        if kind < 0.7:
            return f"{alias}.{column} {self.pick(['<', '>', '<>', '>='])} {self.r.randint(0, 500)}"
        if kind < 0.8:
            return f"{alias}.{column} IS {self.pick(['', 'NOT '])}NULL"
        return "true"

    def select(self, depth: int) -> str:
        """A SELECT of two columns named k and v."""
        text, sources = self.joined(depth)
        where = " AND ".join(self.predicate(a, t, depth) for a, t in self.r.sample(sources, min(2, len(sources))))
        key_alias, key_table = self.pick(sources)
        value_alias, value_table = self.pick(sources)
        key = f"{key_alias}.{self.pick(COLUMNS[key_table])}"
        value = f"{value_alias}.{self.pick(NUMERIC[value_table])}"
        shape = self.r.random()
        body = f"FROM {text} WHERE {where}"
        if shape < 0.3:
            aggregate = self.pick(["count(*)", f"sum({value})", f"max({value})", f"count(DISTINCT {value})"])
            return f"SELECT {key} AS k, {aggregate} AS v {body} GROUP BY {key}"
        if shape < 0.4:
            return f"SELECT DISTINCT {key} AS k, {value} AS v {body}"
        if shape < 0.5:
            return f"SELECT {key} AS k, sum({value}) OVER (PARTITION BY {key}) AS v {body}"
        if shape < 0.6 and depth > 0:
            sub_table = self.pick(list(TABLES))
            sub = self.alias()
            correlated = (f"SELECT max({sub}.{self.pick(NUMERIC[sub_table])}) FROM {sub_table} AS {sub} "
                          f"WHERE {sub}.{self.pick(KEYS[sub_table])} = {key_alias}.{self.pick(KEYS[key_table])}")
            if self.r.random() < 0.5:
                return f"SELECT {key} AS k, ({correlated}) AS v {body}"
            lateral = self.alias()
            body = f"FROM {text}, LATERAL ({correlated}) AS {lateral}(m) WHERE {where}"
            return f"SELECT {key} AS k, {lateral}.m AS v {body}"
        return f"SELECT {key} AS k, {value} AS v {body}"

    def set_operations(self) -> list[str]:
        return ["UNION ALL", "UNION", "EXCEPT", "INTERSECT", "EXCEPT ALL"]

    limits = False

    def query(self, depth: int = 2) -> str:
        shape = self.r.random()
        if shape < 0.15:
            op = self.pick(self.set_operations())
            return f"{self.select(depth)} {op} {self.select(depth)}"
        if shape < 0.3:
            name = self.pick(["c", "orders", "customers"])
            return f"WITH {name} AS ({self.select(depth)}) SELECT k, v FROM {name} WHERE v IS NOT NULL OR k IS NULL"
        if shape < 0.4:
            inner = self.alias()
            return f"SELECT {inner}.k, count(*) AS v FROM ({self.select(depth)}) AS {inner} GROUP BY {inner}.k"
        if shape < 0.5 and self.limits:
            return f"{self.select(depth)} ORDER BY 1, 2 LIMIT {self.r.randint(1, 6)}"
        return self.select(depth)


def database(allowed_only: bool):
    con = create_tables(duckdb.connect(), TABLES)
    if allowed_only:
        for table, condition in POLICIES.items():
            con.execute(f"DELETE FROM {table} WHERE ({condition}) IS NOT TRUE")
    return con


@pytest.fixture(scope="module")
def setup():
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [t], "constraint": c, "on_fail": "REMOVE"}
                                              for t, c in POLICIES.items()]))
    planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
    yield planner, database(False), database(True)


def check(setup, sql):
    planner, full, allowed = setup
    try:
        rewritten = planner.transform_registered(sql)
    except m.LumaretRewriteError:
        return  # refused: nothing was read
    got = Counter(full.execute(rewritten).fetchall())
    assert got == Counter(allowed.execute(sql).fetchall()), f"{sql}\n-> {rewritten}"


# More seeds: SEEDS=1000 pytest tests/test_random_queries.py
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "40"))))
def test_random_queries_read_only_allowed_rows(setup, seed):
    generator = Generator(seed)
    for _ in range(10):
        check(setup, generator.query())


# Queries the generator once found wrong, kept whatever the generator draws now.
FOUND = [
    # A table filtered in the ON condition of a RIGHT join was filtered again in a later RIGHT join's
    # condition, which dropped the rows the first join had extended with NULLs.
    "SELECT a41.tier AS k, a40.cust AS v FROM orders AS a40 RIGHT JOIN customers AS a41 ON a41.id = a40.id "
    "RIGHT JOIN items AS a42 ON a42.order_id = a41.id",
    "SELECT a.id, c.id, i.qty FROM orders AS a JOIN customers AS c ON c.id = a.cust RIGHT JOIN items AS i "
    "ON i.order_id = a.id RIGHT JOIN customers AS d ON d.id = i.qty",
]


@pytest.mark.parametrize("sql", FOUND)
def test_queries_once_found_wrong(setup, sql):
    check(setup, sql)


# Aggregate policies: the full push and the partial push are two rewrites of one promise, and must agree
# (or both refuse) on every query.
AGGREGATE_POLICIES = [
    {"sources": ["orders"], "constraint": "coalesce(sum(orders.amount), 0) < 600", "on_fail": "REMOVE"},
    {"sources": ["customers"], "constraint": "count(customers.id) <= 2", "on_fail": "REMOVE"},
]


@pytest.fixture(scope="module")
def aggregate_planner():
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps(AGGREGATE_POLICIES))
    planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
    return planner


def outcome(planner, con, sql, partial_push):
    try:
        rewritten = planner.transform_registered(sql, use_partial_push=partial_push)
    except m.LumaretRewriteError:
        return "refused"
    return Counter(con.execute(rewritten).fetchall())


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_full_and_partial_push_agree_on_aggregate_policies(setup, aggregate_planner, seed):
    _, full, _ = setup
    generator = Generator(seed)
    for _ in range(10):
        sql = generator.query()
        assert outcome(aggregate_planner, full, sql, False) == outcome(aggregate_planner, full, sql, True), sql


# Writes: an UPDATE of a policy table changes only its allowed rows, as the same UPDATE on the allowed rows
# alone would (subqueries reading only allowed rows too); MERGE and INSERT ... SELECT into a table without
# policies write what the statement writes from the allowed rows.
def write_statement(generator: Generator) -> tuple[str, str]:
    """A write and the table whose contents it decides."""
    shape = generator.r.random()
    if shape < 0.5:
        table = generator.pick(["orders", "customers"])
        alias = generator.alias()
        assignment = "amount = amount + 1000" if table == "orders" else "name = name || 'x'"
        return f"UPDATE {table} AS {alias} SET {assignment} WHERE {generator.predicate(alias, table, 2)}", table
    rows = generator.query()
    if shape < 0.75:
        return (f"MERGE INTO sink USING (SELECT DISTINCT ON (k) k, v FROM ({rows}) AS z ORDER BY k, v) AS s "
                "ON sink.k = CAST(s.k AS VARCHAR) WHEN MATCHED THEN UPDATE SET v = s.v "
                "WHEN NOT MATCHED THEN INSERT VALUES (CAST(s.k AS VARCHAR), s.v)"), "sink"
    return f"INSERT INTO sink SELECT CAST(k AS VARCHAR), v FROM ({rows}) AS z", "sink"


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "30"))))
def test_random_writes_change_what_the_allowed_rows_decide(setup, seed):
    planner = setup[0]
    statement, table = write_statement(Generator(seed))
    full, allowed = database(False), database(True)
    for con in (full, allowed):
        con.execute("CREATE TABLE sink (k VARCHAR, v BIGINT)")
        con.execute("INSERT INTO sink VALUES ('1', 0), ('east', 0)")
    try:
        rewritten = planner.transform_registered(statement)
    except m.LumaretRewriteError:
        return
    try:
        allowed.execute(statement)
    except duckdb.Error:
        return  # the generator wrote a statement the database rejects (a write that matches a row twice)
    full.execute(rewritten)
    expected = Counter(allowed.execute(f"SELECT * FROM {table}").fetchall())
    if table in POLICIES:
        # The rows the policy forbids are left as they were.
        expected += Counter(database(False).execute(
            f"SELECT * FROM {table} WHERE ({POLICIES[table]}) IS NOT TRUE").fetchall())
    assert Counter(full.execute(f"SELECT * FROM {table}").fetchall()) == expected, f"{statement}\n-> {rewritten}"


# Windows, QUALIFY and limits under every resolution of a policy on single rows of orders. The queries read
# orders (joined with customers or items at times), group or not, show a window over the rows or groups,
# filter by it in QUALIFY, and limit the rows, in a query of their own or below another.
WINDOWED_POLICY = "orders.amount < 300"

ROW_WINDOWS = ["lag(a.amount) OVER (ORDER BY a.id)", "max(a.amount) OVER ()",
               "row_number() OVER (ORDER BY a.amount DESC NULLS LAST, a.id)",
               "sum(a.amount) OVER (PARTITION BY a.region ORDER BY a.id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
               "count(*) OVER (PARTITION BY a.cust)", "lead(a.id) OVER (ORDER BY a.amount NULLS FIRST, a.id)"]
GROUP_WINDOWS = ["lag(sum(a.amount)) OVER (ORDER BY k)", "sum(count(*)) OVER ()", "rank() OVER (ORDER BY max(a.id))",
                 "lead(max(a.amount)) OVER (ORDER BY k NULLS LAST)"]


def windowed_query(g: Generator, windowed_only: bool = False, subqueries: bool = True) -> str:
    """A query of three columns k, v, w (w a window value, or NULL unless `windowed_only`) over orders; its
    WHERE may hold subqueries on the three tables when `subqueries` is set."""
    joins = ""
    join = g.r.random()
    if join < 0.2:
        joins = f" {g.pick(['JOIN', 'LEFT JOIN'])} customers AS c ON c.id = a.cust"
    elif join < 0.35:
        joins = f" {g.pick(['JOIN', 'LEFT JOIN', 'RIGHT JOIN'])} items AS i ON i.order_id = a.id"
    where = f" WHERE {g.predicate('a', 'orders', 1 if subqueries else 0)}" if g.r.random() < 0.5 else ""
    windowed = windowed_only or g.r.random() < 0.8
    if g.r.random() < 0.3:
        key = g.pick(["a.region", "a.cust"])
        window = g.pick(GROUP_WINDOWS) if windowed else "NULL"
        select = (f"SELECT {key} AS k, {g.pick(['sum(a.amount)', 'count(*)', 'max(a.id)'])} AS v, {window} AS w "
                  f"FROM orders AS a{joins}{where} GROUP BY {key}")
    else:
        window = g.pick(ROW_WINDOWS) if windowed else "NULL"
        select = f"SELECT a.id AS k, a.amount AS v, {window} AS w FROM orders AS a{joins}{where}"
    if windowed and g.r.random() < 0.4:
        select += " QUALIFY " + g.pick(["w IS NOT NULL", "CAST(k AS VARCHAR) IS DISTINCT FROM '2'", "w > 100", "v < 500"])
    limit = g.r.random()
    if limit < 0.6:
        # A window that only the ORDER BY reads (over the rows, not the groups).
        ranked = (f"{g.pick(['sum(a.amount)', 'max(a.amount)', 'count(*)'])} OVER (PARTITION BY "
                  f"{g.pick(['a.region', 'a.cust'])}) NULLS FIRST, ") if "GROUP BY" not in select and g.r.random() < 0.3 else ""
        select += (f" ORDER BY {ranked}k NULLS FIRST, v NULLS FIRST, w NULLS FIRST "
                   f"{g.pick(['LIMIT 1', 'LIMIT 3', 'LIMIT 2 OFFSET 1', 'OFFSET 2', 'FETCH FIRST 2 ROWS ONLY', 'LIMIT 40%'])}")
    if g.r.random() < 0.3:
        d = g.alias()
        n = g.r.randint(1, 4)
        # A condition over the derived table's plain columns is copied into its WHERE where nothing there
        # reads other rows (no window, QUALIFY or limit; only over the keys of its groups).
        condition = g.pick([f"CAST({d}.k AS VARCHAR) IS DISTINCT FROM '{n}'", f"{d}.v < {150 * n}",
                            f"{d}.k IS NOT NULL AND {d}.v <> {n}", f"{d}.v IN ({n}, {100 * n}) OR {d}.k IS NULL"])
        return f"SELECT {d}.k, {d}.v, {d}.w FROM ({select}) AS {d} WHERE {condition}"
    return select


class Recorded:
    """The functions of the KILL, UDF and RELATION UDF resolutions, recording what they are handed."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.kills = 0
        self.flags = []
        self.handed = []

    def kill(self):
        self.kills += 1
        raise RuntimeError("lumaret_kill called")

    def approve(self, flag):
        self.flags.append(flag)
        return not flag

    def drop(self, id_, region, amount, cust):
        self.handed.append((id_, region, amount, cust))
        return None


def resolution_database(allowed_only: bool):
    con = create_tables(duckdb.connect(), TABLES)
    if allowed_only:
        con.execute(f"DELETE FROM orders WHERE ({WINDOWED_POLICY}) IS NOT TRUE")
    recorded = Recorded()
    con.create_function("lumaret_kill", recorded.kill, [], "BOOLEAN", side_effects=True)
    con.create_function("approve", recorded.approve, ["BOOLEAN"], "BOOLEAN", side_effects=True, null_handling="special")
    con.create_function("drop_row", recorded.drop, ["INTEGER", "VARCHAR", "INTEGER", "INTEGER"],
                        "STRUCT(id INTEGER, region VARCHAR, amount INTEGER, cust INTEGER)", side_effects=True,
                        null_handling="special")
    return con, recorded


def resolution_planner(on_fail: str):
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": WINDOWED_POLICY,
                                               "on_fail": on_fail}]))
    planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
    return planner


RESOLUTIONS = ["REMOVE", "KILL", "RELATION UDF approve", "UDF drop_row"]


@pytest.fixture(scope="module")
def resolution_planners():
    return {on_fail: resolution_planner(on_fail) for on_fail in RESOLUTIONS}


@pytest.fixture(scope="module")
def resolution_databases():
    """(the full tables, the tables holding only the orders the policy allows), each with its functions."""
    return resolution_database(False), resolution_database(True)


def run_or_killed(con, sql):
    try:
        return Counter(con.execute(sql).fetchall())
    except duckdb.Error as error:
        assert "lumaret_kill called" in str(error), f"{sql}\n{error}"
        return "killed"


def check_resolution(planners, databases, on_fail, sql):
    """What comes back never depends on a row that fails the policy, unless its resolution let it:
    REMOVE returns what the allowed rows alone give; KILL either kills or returns that same answer, which the
    full tables give too; a RELATION UDF function, which lets a result through when told of no violation,
    lets only that answer through (a subquery's own check may empty what it reads); a UDF that drops the rows
    it is handed (only failing ones) leaves the allowed rows' answer. Without a failing row, every resolution
    returns the query's own answer."""
    try:
        rewritten = planners[on_fail].transform_registered(sql)
    except m.LumaretRewriteError:
        return  # refused: nothing was read
    (full, recorded), (allowed, allowed_recorded) = databases
    recorded.reset()
    allowed_recorded.reset()
    original_full = Counter(full.execute(sql).fetchall())
    original_allowed = Counter(allowed.execute(sql).fetchall())
    context = f"{on_fail}: {sql}\n-> {rewritten}"
    on_allowed = run_or_killed(allowed, rewritten)
    # A KILL or RELATION UDF check of the rows a RIGHT JOIN extends with NULLs fails on them (over-enforcing).
    if not ("RIGHT JOIN" in sql and on_fail != "REMOVE" and on_allowed in ("killed", Counter())):
        assert on_allowed == original_allowed, context
        assert allowed_recorded.kills == 0 and True not in allowed_recorded.flags, context
    assert not allowed_recorded.handed, context
    got = run_or_killed(full, rewritten)
    if on_fail == "KILL":
        assert got == "killed" or got == original_full == original_allowed, context
    elif on_fail.startswith("RELATION"):
        assert got != "killed", context
        assert not got or got == original_allowed, context
    else:
        assert got == original_allowed, context
        assert all(row[2] is None or row[2] >= 300 for row in recorded.handed), context


# More seeds: SEEDS=1000 pytest tests/test_random_queries.py
@pytest.mark.parametrize("on_fail", RESOLUTIONS)
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "25"))))
def test_random_windows_and_limits_under_every_resolution(resolution_planners, resolution_databases, on_fail, seed):
    generator = Generator(10_000 + seed)
    # A UDF resolves the rows of a windowed SELECT where it reads them, handed the table's columns; a subquery's
    # own RELATION UDF check may refuse what it reads, which the oracle does not foresee.
    for _ in range(4):
        sql = windowed_query(generator, windowed_only=on_fail.startswith("UDF"), subqueries=on_fail in ("REMOVE", "KILL"))
        check_resolution(resolution_planners, resolution_databases, on_fail, sql)


# An aggregate KILL policy over windows that only the ORDER BY, QUALIFY or a named WINDOW reads: it fires
# exactly where a partition the window reads fails it (or, as the query shows each row's own values, where a
# row alone fails it: a NULL amount). Oracle: those partitions, counted by hand over the rows the WHERE keeps.
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_random_windows_outside_the_items_are_checked(resolution_databases, seed):
    (full, _), _ = resolution_databases
    g = Generator(30_000 + seed)
    for _ in range(4):
        limit = g.r.randint(300, 1200)
        planner = m.PyPlanner()
        planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": f"sum(orders.amount) < {limit}",
                                                   "on_fail": "KILL"}]))
        partition = g.pick(["a.region", "a.cust", "a.region, a.cust"])
        where = f"a.{g.pick(NUMERIC['orders'])} {g.pick(['<', '>', '<>'])} {g.r.randint(0, 500)}"
        window = g.pick(["sum(a.amount)", "max(a.amount)", "count(*)"])
        sql = g.pick([
            f"SELECT a.id FROM orders AS a WHERE {where} ORDER BY {window} OVER (PARTITION BY {partition}), a.id",
            f"SELECT a.id FROM orders AS a WHERE {where} WINDOW p AS (PARTITION BY {partition}) "
            f"ORDER BY {window} OVER p DESC, a.id",
            f"SELECT a.id FROM orders AS a WHERE {where} QUALIFY {window} OVER (PARTITION BY {partition}) IS NOT NULL",
        ])
        rewritten = planner.transform_registered(sql)
        failing = full.execute(f"SELECT count(*) FROM (SELECT a.amount, sum(a.amount) OVER (PARTITION BY {partition}) "
                               f"AS s FROM orders AS a WHERE {where}) AS q WHERE q.amount IS NULL OR q.s IS NULL OR "
                               f"q.s >= {limit}").fetchone()[0]
        got = run_or_killed(full, rewritten)
        assert (got == "killed") == (failing > 0), f"{sql}\n-> {rewritten}"
        if got != "killed":
            answer = list if "ORDER BY" in sql else Counter
            assert answer(full.execute(rewritten).fetchall()) == answer(full.execute(sql).fetchall()), \
                f"{sql}\n-> {rewritten}"


# ---------------------------------------------------------------------------------------------------------
# The same promise on every database, under every resolution, with the names written in each dialect's
# spellings (mixed case, quoted; in PostgreSQL the policy table is the case-sensitive "Orders").
#
# REMOVE: the rewritten query returns what the query returns on the allowed rows alone. KILL, UDF (a function
# handing back its row unchanged), RELATION UDF and UI (functions that approve, counting the violations they
# are told of): on the allowed rows nothing fires and the query's result comes back; on all rows the result is
# the query's own, and where the forbidden rows change the query's result, the check must have fired (killed,
# or a violation reported).

DIALECT_TABLES = {
    "Orders": ("id INTEGER, region VARCHAR(10), amount INTEGER, cust INTEGER", TABLES["orders"][1]),
    "customers": ("id INTEGER, name VARCHAR(10), tier VARCHAR(10)", TABLES["customers"][1]),
    "items": ("order_id INTEGER, qty INTEGER", TABLES["items"][1]),
}
DIALECT_POLICIES = {"Orders": "Orders.amount < 300", "customers": "customers.tier <> 'gold'"}
DIALECT_COLUMNS = {"Orders": COLUMNS["orders"], "customers": COLUMNS["customers"], "items": COLUMNS["items"]}
DIALECT_NUMERIC = {"Orders": NUMERIC["orders"], "customers": NUMERIC["customers"], "items": NUMERIC["items"]}
DIALECT_KEYS = {"Orders": KEYS["orders"], "customers": KEYS["customers"], "items": KEYS["items"]}
# How each dialect may write each table's name: the database resolves every spelling to the same table.
TABLE_SPELLINGS = {
    "duckdb": {"Orders": ["Orders", "orders", '"ORDERS"', '"Orders"'], "customers": ["customers", '"Customers"'],
               "items": ["items", "ITEMS"]},
    "sqlite": {"Orders": ["Orders", "ORDERS", "[orders]", "`Orders`", '"orders"'],
               "customers": ["customers", "[Customers]", "`customers`"], "items": ["items", '"ITEMS"']},
    "postgres": {"Orders": ['"Orders"'], "customers": ["customers", "CUSTOMERS", '"customers"'],
                 "items": ["items", '"items"']},
}
COLUMN_QUOTES = {"duckdb": ['{}', '"{}"', '{}'], "sqlite": ['{}', '[{}]', '`{}`', '"{}"'],
                 "postgres": ['{}', '"{}"']}
JOINS = {"duckdb": ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"],
         "sqlite": ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"],
         "postgres": ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"]}
SET_OPERATIONS = {"duckdb": ["UNION ALL", "UNION", "EXCEPT", "INTERSECT"], "sqlite": ["UNION ALL", "UNION", "EXCEPT"],
                  "postgres": ["UNION ALL", "UNION", "EXCEPT", "INTERSECT", "EXCEPT ALL"]}


class DialectGenerator(Generator):
    """Queries of two numeric columns k and v in the SQL that one dialect reads."""

    def __init__(self, seed: int, dialect: str, outer_joins: bool = True, limits: bool = True, distinct: bool = True):
        super().__init__(seed)
        self.dialect = dialect
        self.joins = JOINS[dialect] if outer_joins else ["JOIN", "CROSS JOIN"]
        self.limits = limits
        self.distinct = distinct

    tables = DIALECT_TABLES
    keys = DIALECT_KEYS

    def alias(self) -> str:
        # PostgreSQL keeps quoted names apart: "A3" is another alias than a3, which may stand in the same scope.
        name = super().alias()
        if self.dialect != "postgres" or self.r.random() < 0.6:
            return name
        quoted = getattr(self, "quoted", set())
        self.quoted = quoted
        twin = self.n - 1 if self.n > 1 and self.n - 1 not in quoted and self.r.random() < 0.5 else self.n
        quoted.add(twin)
        return f'"A{twin}"'

    def table(self, table: str) -> str:
        return self.pick(TABLE_SPELLINGS[self.dialect][table])

    def column(self, alias: str, column: str) -> str:
        # Upper case only where the database folds an unquoted name (PostgreSQL: to lower case).
        written = column.upper() if self.r.random() < 0.2 else column
        quote = self.pick(COLUMN_QUOTES[self.dialect])
        return f"{alias}.{quote.format(column if quote != '{}' else written)}"

    def predicate(self, alias: str, table: str, depth: int) -> str:
        kind = self.r.random()
        column = self.column(alias, self.pick(DIALECT_NUMERIC[table]))
        if depth > 0 and kind < 0.2:
            sub_table = self.pick(list(DIALECT_TABLES))
            sub = self.alias()
            return (f"{column} {self.pick(['', 'NOT '])}IN (SELECT {self.column(sub, self.pick(DIALECT_KEYS[sub_table]))} "
                    f"FROM {self.table(sub_table)} AS {sub} WHERE {self.predicate(sub, sub_table, depth - 1)})")
        if depth > 0 and kind < 0.4:
            sub_table = self.pick(list(DIALECT_TABLES))
            sub = self.alias()
            return (f"{self.pick(['', 'NOT '])}EXISTS (SELECT 1 FROM {self.table(sub_table)} AS {sub} WHERE "
                    f"{self.column(sub, self.pick(DIALECT_KEYS[sub_table]))} = "
                    f"{self.column(alias, self.pick(DIALECT_KEYS[table]))})")
        if depth > 0 and kind < 0.5:
            sub_table = self.pick(list(DIALECT_TABLES))
            sub = self.alias()
            value = self.column(sub, self.pick(DIALECT_NUMERIC[sub_table]))
            return f"{column} <= (SELECT {self.pick(['max', 'min'])}({value}) FROM {self.table(sub_table)} AS {sub})"
        if kind < 0.75:
            return f"{column} {self.pick(['<', '>', '<>', '>='])} {self.r.randint(0, 500)}"
        return f"{column} IS {self.pick(['', 'NOT '])}NULL"

    def columns_and_body(self, text: str, sources: list[tuple[str, str]], depth: int) -> tuple[str, str, str]:
        """A key and a value column of the FROM item `text` and the FROM ... WHERE ... that reads them."""
        where = " AND ".join(self.predicate(a, t, depth) for a, t in self.r.sample(sources, min(2, len(sources))))
        key_alias, key_table = self.pick(sources)
        value_alias, value_table = self.pick(sources)
        key = self.column(key_alias, self.pick(DIALECT_NUMERIC[key_table]))
        value = self.column(value_alias, self.pick(DIALECT_NUMERIC[value_table]))
        return key, value, f"FROM {text} WHERE {where}"

    def select(self, depth: int) -> str:
        key, value, body = self.columns_and_body(*self.joined(depth), depth)
        shape = self.r.random()
        if shape < 0.3:
            aggregate = self.pick(["count(*)", f"max({value})", f"count(DISTINCT {value})"])
            return f"SELECT {key} AS k, {aggregate} AS v {body} GROUP BY {key}"
        if shape < 0.4 and self.distinct:
            return f"SELECT DISTINCT {key} AS k, {value} AS v {body}"
        if shape < 0.5:
            return f"SELECT {key} AS k, count(*) OVER (PARTITION BY {key}) AS v {body}"
        return f"SELECT {key} AS k, {value} AS v {body}"

    def set_operations(self) -> list[str]:
        return SET_OPERATIONS[self.dialect]


class Killed(Exception):
    pass


class DialectDatabase:
    """One database of a dialect with the tables (all rows, or only the allowed ones), the kill function and
    approving functions that count their calls."""

    def __init__(self, dialect: str, con, allowed_only: bool):
        self.dialect, self.con, self.python_calls = dialect, con, [0]
        for table, (columns, rows) in DIALECT_TABLES.items():
            name = f'"{table}"' if dialect == "postgres" else table
            if allowed_only and table in DIALECT_POLICIES:
                condition = DIALECT_POLICIES[table].replace("Orders.", "").replace("customers.", "")
                rows = [r for r in rows if self.allowed(table, r, condition)]
            self.execute(f"CREATE TABLE {name} ({columns})")
            if rows:
                mark = "%s" if dialect == "postgres" else "?"
                if dialect == "postgres":
                    with con.cursor() as cursor:
                        cursor.executemany(f"INSERT INTO {name} VALUES ({', '.join([mark] * len(rows[0]))})", rows)
                else:
                    con.executemany(f"INSERT INTO {name} VALUES ({', '.join([mark] * len(rows[0]))})", rows)
        self.functions()

    @staticmethod
    def allowed(table, row, condition):
        con = duckdb.connect()
        con.execute(f"CREATE TABLE x ({DIALECT_TABLES[table][0]})")
        con.execute(f"INSERT INTO x VALUES ({', '.join('?' * len(row))})", list(row))
        return con.execute(f"SELECT ({condition}) IS TRUE FROM x").fetchone()[0]

    def execute(self, sql):
        return self.con.execute(sql)

    def functions(self):
        calls = self.python_calls

        def kill():
            raise Killed("killed")

        def approve(flag):
            calls[0] += bool(flag)  # told of a violation
            return True

        def approve_rows(*args):
            calls[0] += 1
            return 1

        if self.dialect == "duckdb":
            self.con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
            self.con.create_function("approve", approve, ["BOOLEAN"], "BOOLEAN", null_handling="special",
                                     side_effects=True)
        elif self.dialect == "sqlite":
            self.con.create_function("lumaret_kill", 0, kill)
            self.con.create_function("approve", 1, approve)
            self.con.create_function("address_violating_rows", -1, approve_rows)
        else:
            self.execute("CREATE TABLE calls (n INTEGER)")
            self.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'killed'; END $$ "
                         "LANGUAGE plpgsql VOLATILE")
            self.execute("CREATE TYPE kv AS (k BIGINT, v BIGINT)")
            # A wrap hands the function the columns of the block it wraps: a query's k and v, or a table's row;
            # one column is given back as a value.
            for arguments, result in [("k BIGINT, v BIGINT", "kv"), ("a INTEGER", "INTEGER"), ("a BIGINT", "BIGINT"),
                                      ('a INTEGER, b VARCHAR, c INTEGER, d INTEGER', '"Orders"'),
                                      ("a INTEGER, b VARCHAR, c VARCHAR", "customers")]:
                row = ", ".join(part.split()[0] for part in arguments.split(", "))
                value = row if "," not in arguments else f"ROW({row})::{result}"
                self.execute(f"CREATE FUNCTION fix({arguments}) RETURNS {result} AS $$ INSERT INTO calls VALUES (1); "
                             f"SELECT {value} $$ LANGUAGE sql VOLATILE")
            self.execute("CREATE FUNCTION approve(flag boolean) RETURNS boolean AS $$ INSERT INTO calls SELECT 1 "
                         "WHERE flag; SELECT true $$ LANGUAGE sql VOLATILE")

    def calls(self) -> int:
        if self.dialect == "postgres":
            return self.execute("SELECT count(*) FROM calls").fetchone()[0]
        return self.python_calls[0]

    def run(self, sql):
        """(rows, calls made) or "killed"."""
        before = self.calls()
        try:
            rows = Counter(tuple(r) for r in self.execute(sql).fetchall())
        except Exception as error:  # each database reports the kill function's failure its own way
            if "killed" in str(error) or isinstance(error, Killed) or "user-defined function raised" in str(error):
                return "killed"
            raise
        return rows, self.calls() - before


# UDF on DuckDB: test_row_resolution.py (a Python function there has one signature, and the wraps here hand
# it rows of several shapes).
DIALECT_RESOLUTIONS = {"duckdb": ["REMOVE", "KILL", "RELATION UDF approve"],
                       "sqlite": ["REMOVE", "KILL", "RELATION UDF approve", "UI"],
                       "postgres": ["REMOVE", "KILL", "UDF fix", "RELATION UDF approve"]}


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def dialect_databases(request):
    dialect = request.param
    made = []

    def connect(name):
        con = connection_of(request, name)
        made.append(con)
        return con

    yield dialect, DialectDatabase(dialect, connect("random_full"), False), \
        DialectDatabase(dialect, connect("random_allowed"), True)
    for con in made:
        con.close()


def dialect_planner(dialect: str, on_fail: str):
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {
        t: {"columns": cols} for t, cols in DIALECT_COLUMNS.items()}}))
    planner.register_policy_specs(json.dumps([{"sources": [t], "constraint": c, "on_fail": on_fail}
                                              for t, c in DIALECT_POLICIES.items()]))
    return planner


def check_on_dialect(databases, on_fail: str, sql: str, absence_fires: bool = True) -> None:
    """`absence_fires`: a result that the forbidden rows change must fire a check (False where a forbidden
    row may change it only by its absence from an outer join, which reads no row of it)."""
    dialect, full, allowed = databases
    planner = dialect_planner(dialect, on_fail)
    try:
        rewritten = planner.transform_registered(sql, dialect=dialect)
    except m.LumaretRewriteError:
        return  # refused: nothing was read
    try:
        expected_allowed = allowed.run(sql)
    except (duckdb.Error, sqlite3.Error):
        return  # the database rejects the query itself (SQLite: a CTE reading the table it shadows)
    got_allowed = allowed.run(rewritten)
    if on_fail == "REMOVE":
        assert full.run(rewritten) == expected_allowed, f"{sql}\n-> {rewritten}"
        return
    # No row fails on the allowed rows: nothing fires, and the query's result comes back.
    assert got_allowed == expected_allowed, f"{sql}\n-> {rewritten}"
    expected_full = full.run(sql)
    got_full = full.run(rewritten)
    if got_full == "killed":
        assert on_fail == "KILL", f"{sql}\n-> {rewritten}"
        return
    rows, calls = got_full
    # The approving functions keep every row.
    assert rows == expected_full[0], f"{sql}\n-> {rewritten}"
    if absence_fires and expected_full[0] != expected_allowed[0]:
        # The forbidden rows changed the result: some check must have fired.
        assert calls > 0, f"{sql}\n-> {rewritten}"


# The checks that fire on output rows (KILL, UDF, RELATION UDF, UI) run without outer joins: a row that an
# outer join extends with NULLs reads no row of the NULL side, and yet its NULL policy columns fail the check.
# REMOVE runs without LIMIT: the rows are limited before the policy removes some of them. UDF runs without
# DISTINCT: the wrap makes the block's rows distinct together with their pass flags, so that one row may come
# back once passing and once resolved.
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "10"))))
def test_random_queries_on_every_database_and_resolution(dialect_databases, seed):
    dialect = dialect_databases[0]
    for on_fail in DIALECT_RESOLUTIONS[dialect]:
        remove = on_fail == "REMOVE"
        generator = DialectGenerator(seed, dialect, outer_joins=remove, limits=not remove,
                                     distinct=not on_fail.startswith("UDF"))
        for _ in range(4):
            check_on_dialect(dialect_databases, on_fail, generator.query())


# The same with joins that match by USING (id) or NATURAL.
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "10"))))
def test_random_using_joins_on_every_database_and_resolution(dialect_databases, seed):
    dialect = dialect_databases[0]
    for on_fail in DIALECT_RESOLUTIONS[dialect]:
        remove = on_fail == "REMOVE"
        generator = DialectGenerator(200_000 + seed, dialect, outer_joins=remove, limits=not remove,
                                     distinct=not on_fail.startswith("UDF"))
        generator.using = 0.5
        for _ in range(4):
            check_on_dialect(dialect_databases, on_fail, generator.query())


class OwnValuesGenerator(DialectGenerator):
    """SELECTs of rows (no grouping, DISTINCT, window or limit) over inner joins (ON, USING, NATURAL, CROSS)
    whose WHERE decides on each row's own values: comparisons, NULL tests, and IN, EXISTS and scalar subqueries
    over items, which no policy covers. A failing row changes the answer exactly where it reaches it."""

    def __init__(self, seed: int, dialect: str):
        super().__init__(seed, dialect, outer_joins=False, limits=False, distinct=False)
        self.joins = ["JOIN", "JOIN", "JOIN", "CROSS JOIN"]
        self.using = 0.8

    def relation(self, depth: int) -> tuple[str, str, str]:
        table = self.pick(list(self.tables))
        alias = self.alias()
        return f"{self.table(table)} AS {alias}", alias, table

    def predicate(self, alias: str, table: str, depth: int) -> str:
        column = self.column(alias, self.pick(DIALECT_NUMERIC[table]))
        sub = self.alias()
        kind = self.r.random()
        if depth > 0 and kind < 0.2:
            return (f"{column} {self.pick(['', 'NOT '])}IN (SELECT {sub}.order_id FROM items AS {sub} "
                    f"WHERE {self.predicate(sub, 'items', depth - 1)})")
        if depth > 0 and kind < 0.4:
            return (f"{self.pick(['', 'NOT '])}EXISTS (SELECT 1 FROM items AS {sub} WHERE {sub}.order_id = "
                    f"{self.column(alias, self.pick(DIALECT_KEYS[table]))})")
        if depth > 0 and kind < 0.55:
            return f"{column} <= (SELECT {self.pick(['max', 'min'])}({sub}.qty) FROM items AS {sub})"
        if depth > 0 and kind < 0.65:
            return (f"{column} = (SELECT {sub}.qty FROM items AS {sub} WHERE {sub}.order_id = "
                    f"{self.column(alias, self.pick(DIALECT_KEYS[table]))} ORDER BY {sub}.qty LIMIT 1)")
        if kind < 0.9:
            return f"{column} {self.pick(['<', '>', '<>', '>=', '='])} {self.r.randint(0, 5) if kind < 0.75 else self.r.randint(0, 500)}"
        return f"{column} IS {self.pick(['', 'NOT '])}NULL"

    def query(self, depth: int = 2) -> str:
        text, sources = self.joined(depth)
        while len(sources) == 1 and self.r.random() < 0.5:  # mostly joins
            text, sources = self.joined(depth)
        key, value, body = self.columns_and_body(text, sources, depth)
        return f"SELECT {key} AS k, {value} AS v {body}"


# A KILL fires exactly where a failing row reaches the answer of such a SELECT: never for a row that its joins
# (USING and NATURAL ones among them) or its subquery conditions over other tables reject.
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "15"))))
def test_random_kills_fire_exactly_where_a_failing_row_reaches_the_answer(dialect_databases, seed):
    dialect, full, allowed = dialect_databases
    planner = dialect_planner(dialect, "KILL")
    generator = OwnValuesGenerator(300_000 + seed, dialect)
    for _ in range(6):
        sql = generator.query()
        rewritten = planner.transform_registered(sql, dialect=dialect)
        expected_full, expected_allowed = full.run(sql)[0], allowed.run(sql)[0]
        got_full = full.run(rewritten)
        assert (got_full == "killed") == (expected_full != expected_allowed), f"{sql}\n-> {rewritten}"
        if got_full != "killed":
            assert got_full[0] == expected_full, f"{sql}\n-> {rewritten}"


# The same over LEFT and RIGHT joins: a row that an outer join fills with NULLs for a policy's table is none of
# its rows, so on the allowed rows no check fires (a FULL JOIN's row may be NULL-filled on either side while
# the other is real: its rows stay checked, and it is left out here).
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "10"))))
def test_random_outer_joins_under_the_resolutions_that_call_functions(dialect_databases, seed):
    dialect = dialect_databases[0]
    for on_fail in DIALECT_RESOLUTIONS[dialect]:
        if on_fail == "REMOVE":
            continue
        generator = DialectGenerator(100_000 + seed, dialect, distinct=not on_fail.startswith("UDF"))
        generator.joins = [join for join in JOINS[dialect] if join != "FULL JOIN"]
        for _ in range(4):
            check_on_dialect(dialect_databases, on_fail, generator.query(), absence_fires=False)


# EXISTS and IN on a table with an aggregate policy, in grouped and plain SELECTs: each outer row counts only
# when the rows of its key that the subquery reads pass the policy. The oracle states that by hand, with a
# correlated scalar subquery per outer row.
ITEM_AGGREGATES = [("sum(items.qty)", "sum(s.qty)", "<", 6), ("count(*)", "count(*)", ">=", 2),
                   ("max(items.qty)", "max(s.qty)", "<=", 4), ("min(items.qty)", "min(s.qty)", ">", 1)]


def semijoin_query(generator: Generator, oracle_agg: str, op: str, threshold: int) -> tuple[str, str]:
    """A SELECT on orders with an EXISTS or IN on items, and the same SELECT keeping only the allowed keys."""
    r = generator.r
    key = generator.pick(["id", "cust"])
    inner = generator.pick(["true", f"s.qty > {r.randint(0, 4)}", "s.qty IS NOT NULL", f"s.qty <> {r.randint(1, 5)}"])
    rows = f"FROM items AS s WHERE s.order_id = o.{key} AND {inner}"
    allowed = f"(SELECT {oracle_agg} {rows}) {op} {threshold}"
    if r.random() < 0.5:
        test, kept = f"EXISTS (SELECT 1 {rows})", f"EXISTS (SELECT 1 {rows}) AND {allowed}"
    else:
        subquery = f"SELECT s.order_id FROM items AS s WHERE {inner}"
        test = f"o.{key} IN ({subquery})"
        kept = f"o.{key} IN ({subquery} GROUP BY s.order_id HAVING {oracle_agg} {op} {threshold})"
    extra = generator.pick(["", f" AND o.amount > {r.randint(0, 400)}", " AND o.region IS NOT NULL"])
    group = generator.pick(["o.region", "o.cust", "o.id > 3", None])
    if group is None:
        select = generator.pick(["SELECT o.id, o.amount", "SELECT count(*), sum(o.amount)", "SELECT DISTINCT o.region"])
        return f"{select} FROM orders AS o WHERE {test}{extra}", f"{select} FROM orders AS o WHERE {kept}{extra}"
    having = generator.pick(["", " HAVING count(*) >= 1", " HAVING sum(o.amount) > 50"])
    select = f"SELECT {group} AS g, count(*), sum(o.amount)"
    tail = f" GROUP BY {group}{having}"
    return (f"{select} FROM orders AS o WHERE {test}{extra}{tail}",
            f"{select} FROM orders AS o WHERE {kept}{extra}{tail}")


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "30"))))
def test_random_semijoins_count_only_rows_whose_key_passes(setup, seed):
    _, full, _ = setup
    generator = Generator(seed)
    agg, oracle_agg, op, threshold = generator.pick(ITEM_AGGREGATES)
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
    planner.register_policy_specs(json.dumps([{"sources": ["items"], "constraint": f"{agg} {op} {threshold}",
                                               "on_fail": "REMOVE"}]))
    for _ in range(10):
        sql, expected = semijoin_query(generator, oracle_agg, op, threshold)
        try:
            rewritten = planner.transform_registered(sql)
        except m.LumaretRewriteError:
            continue
        assert Counter(full.execute(rewritten).fetchall()) == Counter(full.execute(expected).fetchall()), \
            f"{sql}\n-> {rewritten}"


# One aggregate comparison written several ways: every spelling gives the answer of the plain form (or both
# are refused), on the queries of the generator and on EXISTS / IN semijoins.
OPPOSITE = {"<": ">=", ">=": "<", ">": "<=", "<=": ">", "=": "<>", "<>": "="}
TURNED = {"<": ">", ">": "<", "<=": ">=", ">=": "<=", "=": "=", "<>": "<>"}
ORDER_AGGREGATES = ["sum(orders.amount)", "count(*)", "max(orders.amount)", "coalesce(sum(orders.amount), 0)",
                    "count(DISTINCT orders.region)"]


def comparison_spellings(r: random.Random, agg: str, op: str, value: int) -> list[str]:
    """The plain `agg op value` first, then equivalent spellings of it."""
    spellings = [f"{agg} {op} {value}", f"{value} {TURNED[op]} {agg}", f"NOT ({agg} {OPPOSITE[op]} {value})",
                 f"NOT ({value} {TURNED[OPPOSITE[op]]} {agg})", f"(({agg} {op} {value}))",
                 f"NOT NOT ({agg} {op} {value})"]
    bounds = {"<": (-10**6, value - 1), "<=": (-10**6, value), ">": (value + 1, 10**6), ">=": (value, 10**6)}
    if op in bounds:  # integer aggregates
        low, high = bounds[op]
        spellings += [f"{agg} BETWEEN {low} AND {high}", f"NOT ({agg} NOT BETWEEN {low} AND {high})"]
    return spellings


def conjunction_spellings(r: random.Random, first: list[str], second: list[str]) -> list[str]:
    return [f"{first[0]} AND {second[0]}"] + [f"{r.choice(second)} AND ({r.choice(first)})" for _ in range(3)]


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_random_constraint_spellings_agree(setup, seed):
    _, full, _ = setup
    generator = Generator(seed)
    r = generator.r
    spell = lambda: comparison_spellings(r, r.choice(ORDER_AGGREGATES), r.choice(list(OPPOSITE)), r.randint(0, 700))
    spellings = spell() if r.random() < 0.6 else conjunction_spellings(r, spell(), spell())
    planners = []
    for constraint in spellings:
        planner = m.PyPlanner()
        planner.sync_catalog(json.dumps({"tables": {t: {"columns": cols} for t, cols in COLUMNS.items()}}))
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
        planners.append(planner)
    queries = [generator.query() for _ in range(6)]
    queries += [f"SELECT c.tier, count(*) FROM customers AS c WHERE {test} GROUP BY c.tier"
                for test in ("EXISTS (SELECT 1 FROM orders AS o WHERE o.cust = c.id)",
                             "c.id IN (SELECT o.cust FROM orders AS o WHERE o.amount IS NOT NULL)")]
    for sql in queries:
        plain = outcome(planners[0], full, sql, False)
        for constraint, planner in zip(spellings[1:], planners[1:]):
            assert outcome(planner, full, sql, False) == plain, f"{spellings[0]} / {constraint}\n{sql}"


# Aggregate policies on rows that reach the last grouping SELECT through layers of derived tables and CTEs
# that group, DISTINCT, UNION [ALL], filter and join: each group of that SELECT is checked once, over all the
# orders rows it was made of. Oracle, written over the base table: the group keys whose rows (those that every
# layer's filter keeps, all on key columns) satisfy the constraint; the statement answers the rows of the
# original that have those keys. A constraint's row part is taken out of the tables first.
LAYERED_CONSTRAINTS = [("coalesce(sum(orders.amount), 0) < 600", None), ("count(*) <= 3", None),
                       ("max(orders.amount) < 500", None), ("count(*) <= 2 AND orders.amount > 40", "amount > 40")]


class LayerGenerator:
    """A statement whose rows come from orders through random layers, and the base-table filter they apply."""

    def __init__(self, seed: int):
        self.r = random.Random(seed)
        self.ctes: list[str] = []
        self.n = 0

    def name(self, prefix: str) -> str:
        self.n += 1
        return f"{prefix}{self.n}"

    def key_filter(self, alias: str, keys: list[str]) -> str:
        key = self.r.choice(keys)
        test = self.r.choice(["cust <= 2", "cust IS NOT NULL", "cust <> 3"] if key == "cust" else
                             ["region <> 'west'", "region IS NOT NULL", "region IN ('east', 'north')"])
        return test.replace(key, f"{alias}.{key}", 1)

    def relation(self, depth: int) -> tuple[str, list[str], list[str], bool]:
        """(a FROM item, the base filters its rows passed, its key columns, whether it has a value v)."""
        if depth == 0 and self.r.random() < 0.3:
            # A UNION whose operands read orders by name: a row both return is one row of orders.
            first, second = self.r.sample(["amount > 40", "id <> 3", "cust IS NOT NULL", "region <> 'west'", "id < 6"], 2)
            body = (f"SELECT region, cust, amount AS v FROM orders WHERE {first} UNION "
                    f"SELECT region, cust, amount FROM orders WHERE {second}")
            return self.wrap(body), [f"({first}) OR ({second})"], ["region", "cust"], True
        if depth == 0:
            test = self.r.choice([None, "amount > 40", "id <> 3", "cust IS NOT NULL", "region <> 'west'"])
            body = "SELECT region, cust, amount AS v FROM orders" + (f" WHERE {test}" if test else "")
            return self.wrap(body), [test] if test else [], ["region", "cust"], True
        inner, filters, keys, has_v = self.relation(depth - 1)
        x = self.name("x")
        value = f", {x}.v" if has_v else ""
        columns = ", ".join(f"{x}.{k}" for k in keys)
        shape = self.r.random()
        if shape < 0.25:
            kept = self.r.sample(keys, self.r.randint(1, len(keys)))
            aggregate = self.r.choice([f"sum({x}.v)" if has_v else "count(*)", "count(*)", f"max({x}.v)" if has_v else
                                       "count(*)"])
            group = ", ".join(f"{x}.{k}" for k in kept)
            body = f"SELECT {group}, {aggregate} AS v FROM {inner} AS {x} GROUP BY {group}"
            return self.wrap(body), filters, kept, True
        if shape < 0.4:
            return self.wrap(f"SELECT DISTINCT {columns} FROM {inner} AS {x}"), filters, keys, False
        if shape < 0.6:
            y = self.name("x")
            test = self.key_filter(x, keys)
            operation = self.r.choice(["UNION", "UNION ALL"])
            other = self.r.choice([f"({test.replace(x + '.', y + '.')}) IS NOT TRUE",
                                   f"({test.replace(x + '.', y + '.')}) IS NOT TRUE AND {self.key_filter(y, keys)}"])
            body = (f"SELECT {columns}{value} FROM {inner} AS {x} WHERE {test} {operation} SELECT "
                    f"{columns.replace(x + '.', y + '.')}{value.replace(x + '.', y + '.')} FROM {inner} AS {y} "
                    f"WHERE {other}")
            plain = lambda t, a: t.replace(a + ".", "")  # noqa: E731
            return self.wrap(body), filters + [f"({plain(test, x)}) OR ({plain(other, y)})"], keys, has_v
        if shape < 0.75 and "cust" in keys:
            c = self.name("c")
            body = f"SELECT {columns}{value} FROM {inner} AS {x} JOIN customers AS {c} ON {c}.id = {x}.cust"
            return self.wrap(body), filters + ["cust IN (SELECT id FROM customers)"], keys, has_v
        test = self.key_filter(x, keys)
        body = f"SELECT {columns}{value} FROM {inner} AS {x} WHERE {test}"
        return self.wrap(body), filters + [test.replace(x + ".", "")], keys, has_v

    def wrap(self, body: str) -> str:
        """A derived table of `body`, or a CTE named in its place."""
        if self.r.random() < 0.35:
            name = self.name("c")
            self.ctes.append(f"{name} AS ({body})")
            return name
        return f"({body})"

    def statement(self) -> tuple[str, list[str], list[str]]:
        """(the statement, the base filters of its rows, its group keys, which come first in its rows)."""
        inner, filters, keys, has_v = self.relation(self.r.randint(1, 3))
        d = self.name("d")
        grouped = self.r.sample(keys, self.r.randint(0, len(keys)))
        items = [f"{d}.{k}" for k in grouped] + ["count(*)"] + ([f"sum({d}.v)"] if has_v else [])
        sql = f"SELECT {', '.join(items)} FROM {inner} AS {d}"
        if self.r.random() < 0.3:
            test = self.key_filter(d, keys)
            sql += f" WHERE {test}"
            filters = filters + [test.replace(d + ".", "")]
        if grouped:
            sql += " GROUP BY " + ", ".join(f"{d}.{k}" for k in grouped)
        if self.ctes:
            sql = "WITH " + ", ".join(self.ctes) + " " + sql
        return sql, filters, grouped


@pytest.fixture(scope="module", params=[(d, kind) for d in ("duckdb", "sqlite", "postgres") for kind in ("table", "view")],
                ids=lambda p: "-".join(p))
def layered_databases(request):
    """(dialect, per row part of LAYERED_CONSTRAINTS: a database holding the orders rows that pass it, whether
    orders is a view). As a view, orders has no row identity of its own."""
    dialect, kind = request.param
    made = {}
    for _, row_part in LAYERED_CONSTRAINTS:
        if row_part in made:
            continue
        con = connection_of(request, f"layered_{kind}_{len(made)}", dialect)
        mark = "%s" if dialect == "postgres" else "?"
        for table in ("orders", "customers"):
            columns, rows = TABLES[table]
            stored = "orders_rows" if table == "orders" and kind == "view" else table
            con.execute(f"CREATE TABLE {stored} ({columns.replace('VARCHAR', 'VARCHAR(8)')})")
            con.cursor().executemany(f"INSERT INTO {stored} VALUES ({', '.join([mark] * len(rows[0]))})", rows)
        if kind == "view":
            con.execute("CREATE VIEW orders AS SELECT * FROM orders_rows")
        if row_part:
            con.execute(f"DELETE FROM {'orders_rows' if kind == 'view' else 'orders'} WHERE ({row_part}) IS NOT TRUE")
        made[row_part] = con
    yield dialect, kind, made
    for con in made.values():
        con.close()


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "30"))))
def test_random_layers_check_the_last_groups_over_all_their_rows(layered_databases, seed):
    dialect, kind, databases = layered_databases
    generator = LayerGenerator(seed)
    constraint, row_part = generator.r.choice(LAYERED_CONSTRAINTS)
    con = databases[row_part]
    group_check = constraint.split(" AND ")[0].replace("orders.", "")
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {t: {"columns": COLUMNS[t]}
                                                                    for t in ("orders", "customers")}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    for _ in range(4):
        sql, filters, keys = generator.statement()
        generator.ctes = []
        try:
            rewritten = planner.transform_registered(sql, dialect=dialect)
        except m.LumaretRewriteError:
            continue
        where = " WHERE " + " AND ".join(f"({f})" for f in filters) if filters else ""
        passing = f"SELECT {', '.join(keys) or '1'}, count(*) FROM orders{where}" + (
            f" GROUP BY {', '.join(keys)}" if keys else "") + f" HAVING {group_check}"
        allowed = {tuple(row[:-1]) for row in con.cursor().execute(passing).fetchall()}
        expected = Counter(tuple(row) for row in con.cursor().execute(sql).fetchall()
                           if (tuple(row[:len(keys)]) if keys else (1,)) in allowed)
        try:
            got = Counter(tuple(row) for row in con.cursor().execute(rewritten).fetchall())
        except Exception as stopped:  # each database's own error
            # A view's rows have no identity that a UNION could keep them apart by: the statement is stopped.
            assert kind == "view" and any(word in str(stopped) for word in ("rowid", "tableoid", "overflow")), \
                f"{sql}\n-> {rewritten}\n{stopped}"
            continue
        assert got == expected, f"{sql}\n-> {rewritten}"
# Mixed key types and collations in EXISTS and IN under an aggregate policy: an outer row that reads the
# policy table through the subquery stands for the rows its key matches by the comparison the query makes
# ('a' and 'A' under NOCASE, '1' and '01' against an integer, 2^53 and 2^53 + 1 against a double), which pass
# or fail together, and it comes back once. Oracle: the pairs of rows the database's own comparison matches,
# summed per outer row here.
KEYED = {
    "kc": ("id INTEGER, k VARCHAR COLLATE NOCASE, t VARCHAR, n INTEGER, x DOUBLE",
           [(1, "a", "a", 1, float(2**53)), (2, "B", "b", 2, 2.0), (3, "c", "C", 3, 3.0), (4, None, "d", None, None),
            (5, "e", "e", 9, 9.0), (6, "a", "A", 1, 1.0)]),
    "ko": ("k VARCHAR, n BIGINT, d VARCHAR, amount INTEGER",
           [("a", 1, "1", 300), ("A", 2**53, "01", 400), ("b", 2**53 + 1, "2", 500), ("01", 2, "1", 200),
            ("1", 3, "3", 100), ("c", 3, "03", 700), (None, None, None, 50), ("C", 9, "9", 900), ("2", 1, "2", 250)]),
}
KEYED_TYPES = {"kc": {"id": "INTEGER", "k": "VARCHAR", "t": "VARCHAR", "n": "INTEGER", "x": "DOUBLE"},
               "ko": {"k": "VARCHAR", "n": "BIGINT", "d": "VARCHAR", "amount": "INTEGER"}}
# (outer column, subquery column) pairs that DuckDB compares, and whether IN accepts them.
KEY_PAIRS = [("kc.k", "ko.k", True), ("kc.t", "ko.k", True), ("kc.n", "ko.d", False), ("kc.x", "ko.n", True),
             ("kc.n", "ko.n", True)]


@pytest.fixture(scope="module")
def keyed():
    return create_tables(duckdb.connect(), KEYED)


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_random_subquery_keys_of_mixed_types_and_collations(keyed, seed):
    r = random.Random(seed)
    threshold = r.choice([450, 650, 1000, 1500])
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {t: {"columns": list(c), "types": c} for t, c in KEYED_TYPES.items()}}))
    planner.register_policy_specs(json.dumps([{"sources": ["ko"], "constraint": f"sum(ko.amount) < {threshold}",
                                               "on_fail": "REMOVE"}]))
    for _ in range(8):
        outer, inner, in_ok = r.choice(KEY_PAIRS)
        match = r.choice([f"{outer} = {inner}", f"{inner} = {outer}"])
        extra = r.choice(["", " AND ko.amount > 150"])
        negated = r.random() < 0.3
        if in_ok and r.random() < 0.5:
            match = f"{outer} = {inner}"
            tail = r.choice(["", " ORDER BY ko.amount LIMIT 100", " GROUP BY ko.k, ko.n, ko.d, ko.amount"])
            test = f"{outer} IN (SELECT {inner} FROM ko WHERE TRUE{extra}{tail})"
            negated = False
        else:
            # DuckDB (1.4) compares a NOCASE key case-sensitively in a correlated subquery under a LIMIT.
            tail = r.choice(["", " ORDER BY ko.amount DESC LIMIT 1", " LIMIT 5"]) if outer != "kc.k" else ""
            test = f"{'NOT ' if negated else ''}EXISTS (SELECT 1 FROM ko WHERE {match}{extra}{tail})"
        sql = f"SELECT kc.id FROM kc WHERE {test}"
        sums: dict[int, int] = {}
        for outer_id, amount in keyed.execute(f"SELECT kc.id, ko.amount FROM kc, ko WHERE {match}{extra}").fetchall():
            sums[outer_id] = sums.get(outer_id, 0) + amount
        found = {outer_id for outer_id, total in sums.items() if total < threshold}
        ids = [row[0] for row in keyed.execute("SELECT id FROM kc").fetchall()]
        expected = Counter((i,) for i in ids if (i in found) != negated)
        rewritten = planner.transform_registered(sql)
        assert Counter(keyed.execute(rewritten).fetchall()) == expected, f"{sql}\n-> {rewritten}"
# A constraint that reads a table through a subquery (`caps`, whose cap makes it the orders policy above),
# under random queries that bind that name in a CTE of their own, at the top or nested, in any case.
CAPPED_POLICIES = [{"sources": ["orders"], "constraint": "orders.amount < (SELECT max(cap) FROM caps)",
                    "on_fail": "REMOVE"},
                   {"sources": ["customers"], "constraint": POLICIES["customers"], "on_fail": "REMOVE"}]
SHADOWS = ["WITH {name} AS (SELECT 100000 AS cap) SELECT * FROM ({query}) AS q",
           "SELECT * FROM (WITH {name} AS (SELECT 100000 AS cap) {query}) AS q",
           "WITH {name}(cap) AS (VALUES (100000)) SELECT q.* FROM ({query}) AS q, {name} WHERE {name}.cap > 0"]


class InnerJoinGenerator(Generator):
    # DuckDB takes no subquery in the condition of an outer join, where the check of a joined table goes.
    joins = ["JOIN", "CROSS JOIN"]


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_random_queries_with_ctes_named_like_a_constraint_table(setup, seed):
    _, full, allowed = setup
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps(CAPPED_POLICIES))
    for con in (full, allowed):
        con.execute("CREATE TABLE IF NOT EXISTS caps AS SELECT 300 AS cap")
    generator = InnerJoinGenerator(seed)
    for _ in range(6):
        shape = generator.pick(SHADOWS)
        sql = shape.format(name=generator.pick(["caps", "CAPS", '"Caps"']), query=generator.query())
        try:
            rewritten = planner.transform_registered(sql)
        except m.LumaretRewriteError:
            continue
        assert Counter(full.execute(rewritten).fetchall()) == Counter(allowed.execute(sql).fetchall()), \
            f"{sql}\n-> {rewritten}"


# Grouped and whole-table queries calling aggregates of DuckDB's catalog and one the host registered (a
# macro over sum), under an aggregate policy. Oracle: the query with the policy's HAVING written by hand.
USER_AGGREGATES = ["fsum", "kahan_sum", "favg", "product", "mysum", "max_by"]


@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "20"))))
def test_random_queries_calling_aggregates_the_engine_must_know(seed):
    r = random.Random(seed)
    con = database(False)
    con.execute("CREATE MACRO mysum(x) AS sum(x)")
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "sum(orders.amount) < 600",
                                               "on_fail": "REMOVE"}]))
    planner.register_aggregate_function_name("mysum")
    for _ in range(8):
        aggregate = r.choice(USER_AGGREGATES)
        call = f"{aggregate}(o.amount, o.id)" if aggregate == "max_by" else f"{aggregate}(o.amount)"
        key = r.choice(["o.region", "o.cust", None])
        where = r.choice(["o.id > 1", "o.amount IS NOT NULL", "true", f"o.cust <> {r.randint(1, 4)}"])
        sql = f"SELECT {key + ', ' if key else ''}{call} AS v FROM orders AS o WHERE {where}"
        grouped = f" GROUP BY {key}" if key else ""
        expected = Counter(con.execute(f"{sql}{grouped} HAVING sum(o.amount) < 600").fetchall())
        rewritten = planner.transform_registered(sql + grouped)
        assert Counter(con.execute(rewritten).fetchall()) == expected, f"{sql}{grouped}\n-> {rewritten}"


class DecidingGenerator(DialectGenerator):
    """Queries whose answer a forbidden row may decide without returning it: outer joins tested for NULL,
    HAVING, OFFSET, and filters over the values of derived tables."""

    def select(self, depth: int) -> str:
        text = super().select(depth)
        if text.rsplit(" GROUP BY ", 1)[-1].count(" ") == 0 and " GROUP BY " in text and self.r.random() < 0.6:
            text += f" HAVING count(*) {self.pick(['>', '=', '<'])} {self.r.randint(1, 3)}"
        return text

    def query(self, depth: int = 2) -> str:
        shape = self.r.random()
        if shape < 0.25:
            inner = self.alias()
            bound = self.r.randint(0, 500)
            return f"SELECT {inner}.k, {inner}.v FROM ({self.select(depth)}) AS {inner} WHERE {inner}.v < {bound}"
        if shape < 0.45:
            return (f"{self.select(depth)} ORDER BY 1, 2 LIMIT {self.r.randint(1, 6)} "
                    f"OFFSET {self.r.randint(1, 4)}")
        return self.select(depth)


# KILL fires wherever the forbidden rows change the answer, also where they decide it without reaching it.
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "10"))))
def test_random_queries_a_forbidden_row_decides_kill(dialect_databases, seed):
    dialect = dialect_databases[0]
    generator = DecidingGenerator(200_000 + seed, dialect, distinct=True)
    generator.joins = [join for join in JOINS[dialect] if join != "FULL JOIN"]
    for _ in range(6):
        check_on_dialect(dialect_databases, "KILL", generator.query())
