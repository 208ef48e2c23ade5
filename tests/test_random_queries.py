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

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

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

    def relation(self, depth: int) -> tuple[str, str, str]:
        """A FROM item: (its text, its alias, the table whose columns it exposes)."""
        table = self.pick(list(TABLES))
        alias = self.alias()
        if depth > 0 and self.r.random() < 0.25:
            inner = self.alias()
            where = self.predicate(inner, table, depth - 1)
            return f"(SELECT * FROM {table} AS {inner} WHERE {where}) AS {alias}", alias, table
        return f"{table} AS {alias}", alias, table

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
        text, alias, table = self.relation(depth)
        sources = [(alias, table)]
        joins = ""
        for _ in range(self.r.randint(0, 2)):
            other, other_alias, other_table = self.relation(depth)
            kind = self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", "SEMI JOIN", "ANTI JOIN"])
            if kind == "CROSS JOIN":
                joins += f" CROSS JOIN {other}"
            else:
                left_alias, left_table = self.pick(sources)
                joins += (f" {kind} {other} ON {other_alias}.{self.pick(KEYS[other_table])} = "
                          f"{left_alias}.{self.pick(KEYS[left_table])}")
            if kind not in ("SEMI JOIN", "ANTI JOIN"):
                sources.append((other_alias, other_table))
        where = " AND ".join(self.predicate(a, t, depth) for a, t in self.r.sample(sources, min(2, len(sources))))
        key_alias, key_table = self.pick(sources)
        value_alias, value_table = self.pick(sources)
        key = f"{key_alias}.{self.pick(COLUMNS[key_table])}"
        value = f"{value_alias}.{self.pick(NUMERIC[value_table])}"
        shape = self.r.random()
        body = f"FROM {text}{joins} WHERE {where}"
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
            body = f"FROM {text}{joins}, LATERAL ({correlated}) AS {lateral}(m) WHERE {where}"
            return f"SELECT {key} AS k, {lateral}.m AS v {body}"
        return f"SELECT {key} AS k, {value} AS v {body}"

    def query(self, depth: int = 2) -> str:
        shape = self.r.random()
        if shape < 0.15:
            op = self.pick(["UNION ALL", "UNION", "EXCEPT", "INTERSECT", "EXCEPT ALL"])
            return f"{self.select(depth)} {op} {self.select(depth)}"
        if shape < 0.3:
            name = self.pick(["c", "orders", "customers"])
            return f"WITH {name} AS ({self.select(depth)}) SELECT k, v FROM {name} WHERE v IS NOT NULL OR k IS NULL"
        if shape < 0.4:
            inner = self.alias()
            return f"SELECT {inner}.k, count(*) AS v FROM ({self.select(depth)}) AS {inner} GROUP BY {inner}.k"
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
