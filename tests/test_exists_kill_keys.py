"""A KILL policy on the table of an EXISTS or NOT EXISTS conjunct fires exactly where the table's failing rows
change the statement's answer, on DuckDB, SQLite and PostgreSQL: the oracle runs the statement as written on a
second database holding only the rows the policies allow; where the two answers differ the rewritten statement
must be killed, and where they agree it must answer as the statement does over all rows.

The policy on t allows a row whose x is above 5 (a NULL x fails). Keys of t: 10 has a passing and a failing
row, 20 and 40 failing rows only, 30 a passing row only, 50 a passing row of group c and a failing one of group
d; a failing row has no key. c has a NULL key, and a key 60 that t does not have. By the two keys (k, n): c 1
matches a passing and a failing row, c 2 and c 7 a failing row alone, c 3 a passing one; c 5's NULL n matches
nothing (t 6 has a NULL n too).
"""

import os
import random
from collections import Counter

import pytest

from small_tables import database_of, kill_function, planner_of

T_ROWS = [(1, 10, 7, "a", 1), (2, 10, 3, "a", 1), (3, 20, 2, "b", 2), (4, 30, 8, "b", 3), (5, None, 1, "a", 1),
          (6, 40, None, "c", None), (7, 50, 9, "c", 7), (8, 50, 1, "d", 8)]
C_ROWS = [(1, 10, 1, "a", 1), (2, 20, 2, "b", 2), (3, 30, 3, "b", 3), (4, None, 4, "a", 4), (5, 40, 5, "c", None),
          (6, 60, 6, "a", 6), (7, 50, 7, "d", 8)]
COLUMNS = {"t": "id INTEGER, ck INTEGER, x INTEGER, grp VARCHAR(4), n INTEGER",
           "c": "id INTEGER, k INTEGER, v INTEGER, grp VARCHAR(4), n INTEGER"}
CATALOG = {"tables": {name: {"columns": [d.split()[0] for d in columns.split(", ")],
                             "types": dict(d.split() for d in columns.split(", "))}
                      for name, columns in COLUMNS.items()}}
ON_T = {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "KILL"}
# A policy of the outer SELECT's own table, whose check shares the CASE with the keyed one: c 1 fails it.
ON_C = {"sources": ["c"], "constraint": "c.v <> 1", "on_fail": "KILL"}
ALLOWED = {"t": lambda row: row[2] is not None and row[2] > 5, "c": lambda row: row[2] != 1}

NOT_EXISTS = "NOT EXISTS (SELECT 1 FROM t WHERE t.ck = c.k{})"
EXISTS = "EXISTS (SELECT * FROM t WHERE c.k = t.ck{})"
CASES = [
    # NOT EXISTS: c 2 and c 5 have only failing rows; c 1 has a passing one too, and c 4 a NULL key.
    f"SELECT c.id FROM c WHERE {NOT_EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.id IN (1, 3, 4, 6) AND {NOT_EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.id = 2 AND {NOT_EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE {NOT_EXISTS.format('')} AND c.v > 5",
    f"SELECT c.id, c.v FROM c WHERE {NOT_EXISTS.format(' AND t.grp = {}'.format(repr('b')))} AND c.id IN (2, 3)",
    f"SELECT c.id, c.v FROM c WHERE {NOT_EXISTS.format(' AND t.grp = {}'.format(repr('a')))} AND c.id IN (2, 3)",
    f"SELECT c.grp, count(*) FROM c WHERE {NOT_EXISTS.format('')} GROUP BY c.grp",
    f"SELECT c.grp, count(*) FROM c WHERE c.id <> 2 AND c.id <> 5 AND {NOT_EXISTS.format('')} GROUP BY c.grp",
    # EXISTS: c 2 and c 5 match failing rows only; c 1 and c 7 a passing row as well.
    f"SELECT c.id FROM c WHERE {EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.id IN (1, 3, 7) AND {EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.id = 5 AND {EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.id IN (4, 6) AND {EXISTS.format('')}",
    f"SELECT c.id FROM c WHERE c.v < 2 AND {EXISTS.format(' AND t.grp IN (' + repr('a') + ', ' + repr('d') + ')')}",
    f"SELECT c.id FROM c WHERE c.v > 6 AND {EXISTS.format(' AND t.grp = ' + repr('d'))}",
    # Both: c 7 passes the one over group c and fails the NOT EXISTS over group d.
    f"SELECT c.id FROM c WHERE {EXISTS.format(' AND t.grp = ' + repr('c'))} AND "
    f"{NOT_EXISTS.format(' AND t.grp = ' + repr('d'))}",
    # Two keys.
    "SELECT c.id FROM c WHERE EXISTS (SELECT 1 FROM t WHERE t.ck = c.k AND t.n = c.n)",
    "SELECT c.id FROM c WHERE c.id IN (1, 3, 4, 5, 6) AND EXISTS (SELECT 1 FROM t WHERE t.ck = c.k AND t.n = c.n)",
    "SELECT c.id FROM c WHERE c.id = 7 AND EXISTS (SELECT 1 FROM t WHERE t.ck = c.k AND c.n = t.n AND t.grp = 'd')",
    "SELECT c.id FROM c WHERE NOT EXISTS (SELECT 1 FROM t WHERE c.n = t.n AND t.ck = c.k)",
    "SELECT c.id FROM c WHERE c.id IN (1, 3, 4, 5, 6) AND NOT EXISTS (SELECT 1 FROM t WHERE c.n = t.n AND t.ck = c.k)",
    # Shapes that keep each subquery's own check: a correlation by `<` or by text, an EXISTS under OR.
    "SELECT c.id FROM c WHERE c.id IN (3, 6) AND EXISTS (SELECT 1 FROM t WHERE t.ck = c.k AND t.grp = c.grp)",
    "SELECT c.id FROM c WHERE c.id = 1 AND NOT EXISTS (SELECT 1 FROM t WHERE t.ck < c.k)",
    "SELECT c.id FROM c WHERE c.id = 3 AND NOT EXISTS (SELECT 1 FROM t WHERE t.ck < c.k AND t.grp = 'b')",
    "SELECT c.id FROM c WHERE c.id IN (4, 6) AND (c.v > 100 OR EXISTS (SELECT 1 FROM t WHERE t.ck = c.k))",
    "SELECT c.id FROM c WHERE c.id = 2 AND (c.v > 100 OR EXISTS (SELECT 1 FROM t WHERE t.ck = c.k))",
]
# Statements whose failing rows change the answer only through a row a limit ranks out may be killed too.
LIMITED = [
    (f"SELECT c.id FROM c WHERE {NOT_EXISTS.format('')} ORDER BY c.id LIMIT 1", True),
    (f"SELECT c.id FROM c WHERE c.id IN (3, 6) AND {NOT_EXISTS.format('')} ORDER BY c.id LIMIT 1", False),
]


def answer(con, sql):
    return Counter(tuple(row) for row in con.execute(sql).fetchall())


def outcome(con, sql):
    """The rows `sql` answers, or "killed"."""
    try:
        return answer(con, sql)
    except Exception as error:  # each database reports the kill function's error its own way
        assert "policy violated" in str(error) or "user-defined function raised exception" in str(error), error
        return "killed"


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def databases(request):
    """(dialect, {tables whose failing rows are left out: database}): none, t, and both t and c."""
    made = {}
    for left_out in ((), ("t",), ("t", "c")):
        name = "exists_keys_" + "_".join(("all",) + left_out)
        tables = {table: (COLUMNS[table], [row for row in rows if table not in left_out or ALLOWED[table](row)])
                  for table, rows in (("t", T_ROWS), ("c", C_ROWS))}
        con = database_of(request, name, tables)
        kill_function(con, request.param)
        if request.param == "postgres":
            con.autocommit = True
        made[left_out] = con
    yield request.param, made
    for con in made.values():
        con.close()


def rewrite(policies, sql, dialect):
    return planner_of(policies, {**CATALOG, "dialect": dialect}).transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("policies", [[ON_T], [ON_T, ON_C]], ids=["t", "t and c"])
@pytest.mark.parametrize("sql", CASES)
def test_kill_fires_exactly_where_the_failing_rows_change_the_answer(databases, policies, sql):
    dialect, made = databases
    full = made[()]
    allowed = made[tuple(policy["sources"][0] for policy in policies)]
    rewritten = rewrite(policies, sql, dialect)
    expected = answer(full, sql)
    assert outcome(allowed, rewritten) == answer(allowed, sql), rewritten
    assert outcome(full, rewritten) == ("killed" if expected != answer(allowed, sql) else expected), rewritten


@pytest.mark.parametrize("sql, forbidden", LIMITED)
def test_kill_under_a_limit_fires_where_a_failing_row_decides_the_picked_rows(databases, sql, forbidden):
    dialect, made = databases
    rewritten = rewrite([ON_T], sql, dialect)
    assert outcome(made[("t",)], rewritten) == answer(made[("t",)], sql), rewritten
    assert (outcome(made[()], rewritten) == "killed") == forbidden, rewritten


def test_postgres_plans_the_checked_not_exists_as_an_anti_join(databases):
    """The NOT EXISTS calls no function: PostgreSQL joins it instead of running it once per outer row."""
    dialect, made = databases
    if dialect != "postgres":
        pytest.skip("a PostgreSQL plan")
    rewritten = rewrite([ON_T, ON_C], CASES[0], dialect)
    plan = "\n".join(row[0] for row in made[()].execute(f"EXPLAIN {rewritten}").fetchall())
    assert "Anti Join" in plan, plan


def random_statement(seed: int) -> tuple[str, bool]:
    """A SELECT over c with one or two EXISTS or NOT EXISTS conjuncts over t, correlated by key (or, now and
    then, by another comparison), among random conditions on c's and t's own columns; and whether it has one
    such conjunct, correlated by key. Where the failing rows change two conjuncts a check may fire though they
    change the answer of neither (one conjunct rejects a row over all rows, the other over the allowed ones),
    as a subquery's own check may where a passing and a failing row both match by another comparison."""
    r = random.Random(seed)

    def condition(table: str) -> str:
        column = r.choice(["id", "v"] if table == "c" else ["id", "x"])
        if r.random() < 0.2:
            return f"{table}.{column} IS {r.choice(['', 'NOT '])}NULL"
        if table == "t" and r.random() < 0.3:
            return f"t.grp {r.choice(['=', '<>'])} '{r.choice('abcd')}'"
        return f"{table}.{column} {r.choice(['<', '>', '<>', '>=', '='])} {r.randint(0, 9)}"

    conjuncts = [condition("c") for _ in range(r.randint(0, 2))]
    correlations = [r.choice(["t.ck = c.k", "c.k = t.ck", "t.ck = c.k AND t.n = c.n", "t.ck < c.k"])
                    for _ in range(r.randint(1, 2))]
    for correlation in correlations:
        own = "".join(f" AND {condition('t')}" for _ in range(r.randint(0, 2)))
        conjuncts.insert(r.randint(0, len(conjuncts)),
                         f"{r.choice(['', 'NOT '])}EXISTS (SELECT 1 FROM t WHERE {correlation}{own})")
    where = " AND ".join(conjuncts)
    exact = len(correlations) == 1 and "<" not in correlations[0]
    if r.random() < 0.3:
        return f"SELECT c.grp, count(*) FROM c WHERE {where} GROUP BY c.grp", exact
    return f"SELECT c.id, c.v FROM c WHERE {where}", exact


# More seeds: SEEDS=1000 pytest tests/test_exists_kill_keys.py
@pytest.mark.parametrize("seed", range(int(os.environ.get("SEEDS", "40"))))
def test_random_exists_conjuncts_kill_exactly_where_the_failing_rows_change_the_answer(databases, seed):
    dialect, made = databases
    policies = [ON_T, ON_C] if seed % 3 == 0 else [ON_T]
    sql, exact = random_statement(seed)
    full, allowed = made[()], made[tuple(policy["sources"][0] for policy in policies)]
    rewritten = rewrite(policies, sql, dialect)
    expected = answer(full, sql)
    assert outcome(allowed, rewritten) == answer(allowed, sql), f"{sql}\n-> {rewritten}"
    got = outcome(full, rewritten)
    if expected != answer(allowed, sql):
        assert got == "killed", f"{sql}\n-> {rewritten}"
    elif exact or got != "killed":
        assert got == expected, f"{sql}\n-> {rewritten}"
