"""Names as each database reads them: PostgreSQL keeps quoted names apart and folds bare ones to lower case,
DuckDB and SQLite ignore case. The rewritten statement must name the relation and column the engine means on
each database, or be refused.

The oracle runs the original statement on a second database that holds only the rows the policy allows; the
rewritten statement, run on the full data, must return the same rows.
"""

import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m

from small_tables import connection_of, define_kill, other_engine

# x's row (1, 10) breaks the row policy x.a > 1.
X_ROWS = [(1, 10), (2, 20), (3, 30)]
ALLOWED_X_ROWS = [r for r in X_ROWS if r[0] > 1]
TABLES = {
    "x": ("a INTEGER, b INTEGER", X_ROWS),
    "y": ("a INTEGER", [(5,), (0,)]),
    "sales": ('"Amount" INTEGER', [(100,), (200,)]),
    # A dimension table whose names PostgreSQL holds in upper case.
    "f": ("k INTEGER, amount INTEGER", [(1, 5), (1, 50), (2, 5), (3, 5)]),
    '"D"': ('"K" INTEGER, "Lim" INTEGER', [(1, 10), (2, 1)]),
    # A policy table whose names PostgreSQL holds in upper case: west's amounts sum to 1400.
    '"Sales2"': ('"Id" INTEGER, "Region" VARCHAR(8), "Amount" INTEGER',
                 [(1, "east", 400), (2, "east", 300), (3, "west", 900), (4, "west", 500)]),
}
ALLOWED = {"x": ALLOWED_X_ROWS, "sales": [(100,)], "f": [(1, 5)]}
CATALOG_TABLES = {"x": {"columns": ["a", "b"]}, "y": {"columns": ["a"]}, "sales": {"columns": ["Amount"]},
                  "f": {"columns": ["k", "amount"]}, "D": {"columns": ["K", "Lim"]},
                  "Sales2": {"columns": ["Id", "Region", "Amount"],
                             "types": {"Id": "INTEGER", "Region": "VARCHAR(8)", "Amount": "INTEGER"}}}
ROW_POLICY = [{"sources": ["x"], "constraint": "x.a > 1", "on_fail": "REMOVE"}]

DIALECTS = ["duckdb", "sqlite", "postgres"]


def fill(con, dialect, tables):
    marks = "%s" if dialect == "postgres" else "?"
    for name, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.cursor().executemany(f"INSERT INTO {name} VALUES ({', '.join([marks] * len(rows[0]))})", rows)


@pytest.fixture(scope="module", params=DIALECTS)
def databases(request):
    """(dialect, the full database, the database holding only allowed rows)."""
    full = connection_of(request, "name_case_full")
    fill(full, request.param, TABLES)
    allowed = connection_of(request, "name_case_allowed")
    fill(allowed, request.param, {n: (c, ALLOWED.get(n, rows)) for n, (c, rows) in TABLES.items()})
    yield request.param, full, allowed
    full.close()
    allowed.close()


def rows(con, sql):
    return sorted(tuple(r) for r in con.execute(sql).fetchall())


def rewritten(dialect, policies, sql, catalog_tables=CATALOG_TABLES):
    p = m.PyPlanner()
    if catalog_tables is not None:
        p.sync_catalog(json.dumps({"dialect": dialect, "tables": catalog_tables}))
    p.register_policy_specs(json.dumps(policies))
    return p.transform_registered(sql, dialect=dialect)


# (query, dialects whose database reads it): a quoted upper-case alias in every predicate the engine adds.
QUOTED_ALIASES = [
    # PostgreSQL reads "X" and x as two names; the check belongs to "X", not to y's alias x.
    ('SELECT "X".b FROM x AS "X" CROSS JOIN y AS x', ["postgres"]),
    ('SELECT "X".b FROM x AS "X"', DIALECTS),
    ('SELECT "X".b, count(*) FROM x AS "X" GROUP BY "X".b', DIALECTS),
    ('SELECT y.a FROM y WHERE EXISTS (SELECT 1 FROM x AS "X" WHERE "X".b > y.a)', DIALECTS),
    ('SELECT "X".b FROM x AS "X" JOIN y AS "Y" ON "Y".a > "X".a - 10', DIALECTS),
    # A bare upper-case alias is the folded name on PostgreSQL.
    ('SELECT X.b FROM x AS X', DIALECTS),
]


@pytest.mark.parametrize("sql,readers", QUOTED_ALIASES)
def test_quoted_aliases_name_the_policy_table(databases, sql, readers):
    dialect, full, allowed = databases
    if dialect not in readers:
        pytest.skip(f"{dialect} reads {sql} as one alias given twice")
    out = rewritten(dialect, ROW_POLICY, sql)
    assert rows(full, out) == rows(allowed, sql), out


# (policy, query): a constraint's column as the catalog spells it, and a bare column of a source written in
# quotes of another dialect.
SPELLINGS = [
    ({"sources": ["sales"], "constraint": "sales.amount < 150", "on_fail": "REMOVE"}, "SELECT * FROM sales", True),
    ({"sources": ["f"], "dimensions": ["D"], "constraint": "f.amount <= d.lim AND d.k = f.k", "on_fail": "REMOVE"},
     "SELECT f.k, f.amount FROM f", True),
    ({"sources": ["`x`"], "constraint": "a > 1", "on_fail": "REMOVE"}, "SELECT x.b FROM x", False),
    ({"sources": ["[x]"], "constraint": "a > 1", "on_fail": "REMOVE"}, "SELECT q.b FROM x AS q", False),
]


@pytest.mark.parametrize("policy,sql,with_catalog", SPELLINGS)
def test_constraint_names_are_printed_as_the_database_reads_them(databases, policy, sql, with_catalog):
    dialect, full, allowed = databases
    out = rewritten(dialect, [policy], sql, CATALOG_TABLES if with_catalog else None)
    assert rows(full, out) == rows(allowed, sql), out


def test_a_kill_check_on_a_quoted_alias_fires_on_the_forbidden_row(databases):
    dialect, full, allowed = databases
    policy = [{"sources": ["x"], "constraint": "x.a > 1", "on_fail": "KILL"}]
    out = rewritten(dialect, policy, 'SELECT "X".b FROM x AS "X"')
    for con in (full, allowed):
        define_kill(con, dialect)
    # The allowed rows pass; the forbidden row aborts the query.
    assert rows(allowed, out) == rows(allowed, 'SELECT "X".b FROM x AS "X"')
    with pytest.raises(Exception):
        rows(full, out)


# Catalogs whose names only case tells apart: PostgreSQL holds two tables or columns, the engine's keys one.
CASE_PAIRS = [
    {"x": {"columns": ["a"]}, '"X"': {"columns": ["a"]}},
    {"Orders": {"columns": ["a"]}, "orders": {"columns": ["a"]}},
    {"x": {"columns": ["a", '"A"']}},
]


@pytest.mark.parametrize("tables", CASE_PAIRS)
def test_a_catalog_of_names_told_apart_by_case_is_refused_on_postgres(tables):
    p = m.PyPlanner()
    with pytest.raises(m.LumaretRewriteError, match="tells apart by case"):
        p.sync_catalog(json.dumps({"dialect": "postgres", "tables": tables}))
    # DuckDB reads each pair as one name.
    p.sync_catalog(json.dumps({"dialect": "duckdb", "tables": tables}))


@pytest.mark.parametrize("dialect,expected", [("postgres", "$1"), ("sqlite", "?1"), ("duckdb", "$1")])
def test_parameters_are_numbered_when_no_policy_applies(dialect, expected):
    sql = "SELECT y.a FROM y WHERE y.a > ?"
    for policies in ([], ROW_POLICY):
        p = m.PyPlanner()
        p.sync_catalog(json.dumps({"dialect": dialect, "tables": CATALOG_TABLES}))
        p.register_policy_specs(json.dumps(policies))
        out = p.transform_registered(sql)
        if policies or dialect == "postgres":
            assert expected in out and "?" not in out.replace(expected, ""), out


def test_parameters_bind_on_postgres_when_no_policy_applies(databases):
    dialect, full, _ = databases
    if dialect != "postgres":
        pytest.skip("PostgreSQL alone reads no ?")
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": dialect, "tables": CATALOG_TABLES}))
    p.register_policy_specs(json.dumps(ROW_POLICY))
    out = p.transform_registered("SELECT y.a FROM y WHERE y.a > ?")
    full.execute(f"PREPARE q AS {out}")
    try:
        assert full.execute("EXECUTE q(1)").fetchall() == [(5,)]
    finally:
        full.execute("DEALLOCATE q")


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse", "generic"])
@pytest.mark.parametrize("sql", [
    'SELECT "a\u00a0b".b FROM x AS "a\u00a0b"',
    "SELECT x.b FROM x ORDER BY * + 42",
])
def test_every_printed_statement_reads_back_or_is_refused(dialect, sql):
    policy = [{"sources": ["x"], "constraint": "x.a > 1", "on_fail": "KILL"}]
    try:
        out = rewritten(dialect, policy, sql, None)
    except m.LumaretRewriteError:
        return
    # Read back in its dialect and printed again (a policy on another table applies nothing), it is the same
    # statement.
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["zz"], "constraint": "zz.a > 1", "on_fail": "REMOVE"}]))
    assert p.transform_registered(out, dialect=dialect) == out
    if dialect == "duckdb":
        con = duckdb.connect()
        con.execute("CREATE TABLE x (a INTEGER, b INTEGER)")
        con.create_function("lumaret_kill", lambda: True, [], "BOOLEAN", side_effects=True)
        try:
            con.execute(sql)
        except duckdb.Error:
            # The statement as written is no query the database reads: nor is the rewritten one.
            with pytest.raises(duckdb.Error):
                con.execute(out)
            return
        con.execute(out)


AGGREGATE_POLICY = [{"sources": ["x"], "constraint": "sum(x.a) < 4", "on_fail": "REMOVE"}]
# (query, the groups it keeps written by hand, dialects whose database reads it): the group check reads the
# policy table under its quoted alias, in HAVING and in the partial push's evaluation query.
GROUPED = [
    ('SELECT "X".b, count(*) FROM x AS "X" CROSS JOIN y AS x GROUP BY "X".b',
     'SELECT "X".b, count(*) FROM x AS "X" CROSS JOIN y AS x GROUP BY "X".b HAVING sum("X".a) < 4', ["postgres"]),
    ('SELECT "X".b, count(*) FROM x AS "X" GROUP BY "X".b',
     'SELECT b, count(*) FROM x GROUP BY b HAVING sum(a) < 4', DIALECTS),
]


@pytest.mark.parametrize("partial_push", [False, True])
@pytest.mark.parametrize("sql,oracle,readers", GROUPED)
def test_group_checks_read_the_quoted_alias(databases, sql, oracle, readers, partial_push):
    dialect, full, _ = databases
    if dialect not in readers:
        pytest.skip(f"{dialect} reads {sql} as one alias given twice")
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": dialect, "tables": CATALOG_TABLES}))
    p.register_policy_specs(json.dumps(AGGREGATE_POLICY))
    out = p.transform_registered(sql, use_partial_push=partial_push)
    assert rows(full, out) == rows(full, oracle), out


def test_an_update_through_a_quoted_alias_changes_only_allowed_rows(databases):
    dialect, full, _ = databases
    out = rewritten(dialect, ROW_POLICY, 'UPDATE x AS "X" SET b = 0')
    try:
        full.execute(out)
        assert rows(full, "SELECT a, b FROM x") == [(a, 0 if a > 1 else b) for a, b in X_ROWS], out
    finally:
        full.execute("UPDATE x SET b = a * 10")


def test_a_constraint_column_reads_the_catalog_spelling_on_datafusion():
    """DataFusion folds unquoted names: sales.amount would name no column of a table holding Amount."""
    datafusion = pytest.importorskip("datafusion")
    import pyarrow as pa

    ctx = datafusion.SessionContext()
    ctx.register_record_batches("sales", [[pa.record_batch({"Amount": pa.array([100, 200], pa.int64())})]])
    out = rewritten("datafusion", [SPELLINGS[0][0]], "SELECT * FROM sales")
    assert ctx.sql(out).to_pydict() == {"Amount": [100]}, out


# (query, whether the partial push rewrites it): the columns that carry a group check of "Sales2" to the SELECT
# that aggregates its rows, or the partial push's evaluation query, read "Sales2"."Amount" as the catalog
# spells it. Each answers east's 700 alone under sum(sales2.amount) < 1000.
CARRIED = [
    ('SELECT "Region", sum(s) FROM (SELECT "Region", "Amount" AS s FROM "Sales2") AS d GROUP BY "Region"', False),
    ('SELECT r, sum(a) FROM (SELECT "Region" AS r, "Amount" AS a FROM "Sales2" WHERE "Id" < 3 UNION ALL '
     'SELECT "Region", "Amount" FROM "Sales2" WHERE "Id" >= 3) AS d GROUP BY r', False),
    ('SELECT "Region", sum("Amount") FROM "Sales2" GROUP BY "Region"', True),
]


def carried_rewrite(dialect, sql, partial_push, constraint="sum(sales2.amount) < 1000", on_fail="REMOVE"):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": dialect, "tables": CATALOG_TABLES}))
    p.register_policy_specs(json.dumps([{"sources": ["sales2"], "constraint": constraint, "on_fail": on_fail}]))
    return p.transform_registered(sql, dialect=dialect, use_partial_push=partial_push)


@pytest.mark.parametrize("sql,partial_push", CARRIED)
def test_carried_group_checks_read_the_catalog_spelling(databases, sql, partial_push):
    dialect, full, _ = databases
    out = carried_rewrite(dialect, sql, partial_push)
    assert rows(full, out) == [("east", 700)], out
    if not partial_push:
        # A KILL check through the derived table, which every group passes.
        if dialect == "duckdb":
            try:
                full.remove_function("lumaret_kill")
            except duckdb.Error:
                pass
            full.create_function("lumaret_kill", lambda: True, [], "BOOLEAN", side_effects=True)
        elif dialect == "sqlite":
            full.create_function("lumaret_kill", 0, lambda: 1)
        else:
            full.execute("CREATE OR REPLACE FUNCTION lumaret_kill() RETURNS boolean AS $$ SELECT true $$ LANGUAGE sql")
        out = carried_rewrite(dialect, sql, False, "sum(sales2.amount) < 10000", "KILL")
        assert rows(full, out) == rows(full, sql), out


@pytest.mark.parametrize("sql,partial_push", CARRIED)
@pytest.mark.parametrize("engine", ["datafusion", "clickhouse"])
def test_carried_group_checks_read_the_catalog_spelling_on_other_engines(engine, sql, partial_push):
    run = other_engine(engine, '"Sales2"', [('"Id"', "INT", "Int32"), ('"Region"', "VARCHAR", "String"),
                                            ('"Amount"', "INT", "Int32")], TABLES['"Sales2"'][1])
    out = carried_rewrite(engine, sql, partial_push)
    assert run(out) == Counter({("east", 700): 1}), out


# PostgreSQL holds "Orders" and orders as two tables; a policy names either without regard to case, so that it
# governs both, and each statement's check reads the table the statement names, as the statement names it.
MIXED_CASE = {'"Orders"': [(1, 5), (2, -5)], "orders": [(3, 7), (4, -7)], "src": [(5, 9), (6, -9)]}


@pytest.mark.parametrize("sql, expected", [
    ("SELECT id FROM orders", [(3,)]),
    ("SELECT o.id FROM orders o", [(3,)]),
    ('SELECT id FROM "Orders"', [(1,)]),
    ('SELECT id FROM "Orders" UNION ALL SELECT id FROM orders', [(1,), (3,)]),
    ('SELECT o.id, p.id FROM orders o, "Orders" p', [(3, 1)]),
    ("UPDATE orders SET amount = amount * 10", [(1, 5), (2, -5), (3, 70), (4, -7)]),
    ("INSERT INTO orders (id, amount) SELECT id, amount FROM src", [(1, 5), (2, -5), (3, 7), (4, -7), (5, 9)]),
])
@pytest.mark.parametrize("policy", [
    {"sources": ['"Orders"'], "constraint": '"Orders".amount >= 0'},
    {"sources": ["orders"], "constraint": "orders.amount >= 0"},
])
def test_a_policy_on_a_mixed_case_postgresql_table_reads_the_table_the_statement_names(
        postgres_server, policy, sql, expected):
    con = mixed_case_database(postgres_server)
    try:
        writes = not sql.startswith("SELECT")
        spec = dict(policy, on_fail="REMOVE")
        if sql.startswith("INSERT"):  # a sink policy on the written table
            spec = {"sources": [], "sink": policy["sources"][0], "constraint": policy["constraint"], "on_fail": "REMOVE"}
        p = m.PyPlanner()
        p.register_policy_specs(json.dumps([spec]))
        rewritten = p.transform_registered(sql, dialect="postgres")
        cursor = con.execute(rewritten)
        got = con.execute('SELECT id, amount FROM "Orders" UNION ALL SELECT id, amount FROM orders').fetchall() \
            if writes else cursor.fetchall()
        assert sorted(got) == expected, rewritten
    finally:
        con.close()


def mixed_case_database(postgres_server):
    con = postgres_server.fresh_database("mixed_case")
    for table, rows in MIXED_CASE.items():
        con.execute(f"CREATE TABLE {table} (id INTEGER, amount INTEGER)")
        con.cursor().executemany(f"INSERT INTO {table} VALUES (%s, %s)", rows)
    return con


@pytest.mark.parametrize("sql, expected", [
    # Each src row's subquery reads one orders row: 3 (amount 7, failing) for src 5, 4 (amount -7) for src 6.
    ("SELECT s.id FROM src s WHERE EXISTS (SELECT 1 FROM orders WHERE orders.id = s.id - 2)", [(6,)]),
    ("SELECT s.id FROM src s WHERE s.id - 2 IN (SELECT id FROM orders)", [(6,)]),
    # And "Orders": 1 (amount 5, failing) for src 5, 2 (amount -5) for src 6.
    ('SELECT s.id FROM src s WHERE s.id - 4 IN (SELECT id FROM "Orders")', [(6,)]),
])
def test_an_aggregate_check_of_a_subquery_reads_the_mixed_case_table_it_names(postgres_server, sql, expected):
    con = mixed_case_database(postgres_server)
    try:
        p = m.PyPlanner()
        p.register_policy_specs(json.dumps([{"sources": ['"Orders"'], "constraint": 'sum("Orders".amount) < 5',
                                             "on_fail": "REMOVE"}]))
        rewritten = p.transform_registered(sql, dialect="postgres")
        assert sorted(con.execute(rewritten).fetchall()) == expected, rewritten
    finally:
        con.close()
