"""A constraint whose subquery reads back the row of its policy table (`EXISTS (SELECT 1 FROM acl WHERE acl.doc =
docs.id)`) checks each row the statement reads, whatever the statement calls the table: under an alias, twice
in a self-join, in a subquery, a set operation's operand, a derived table, a CTE, a grouped or limited SELECT, an
UPDATE; the subquery's references reach the row at every depth, and a name the subquery binds itself keeps
reading its own relation.

Oracle: the database evaluates the constraint itself over the full table (plain SQL, no engine) to find the
passing rows; the statement as written, run on a database holding only those rows, gives the answer the
rewritten statement must give on the full data. A KILL policy stops every statement below on the full data
(each reads the failing row 4) and stops none on the passing rows.
"""

import json
from collections import Counter

import duckdb
import pytest

from quenmark import _lumaret as m
from small_tables import connection_of, define_kill, killed

DOCS = [(1, 10, 100), (2, 20, 200), (3, 10, 300), (4, 30, 400)]
TABLES = {
    "docs": ("id INTEGER, owner INTEGER, v INTEGER", DOCS),
    "acl": ("doc INTEGER, usr INTEGER", [(1, 10), (3, 10), (2, 99)]),
    "grp": ("usr INTEGER, lvl INTEGER", [(10, 5), (99, 1)]),
}

# Constraints on docs whose subqueries read the docs row; row 4 fails every one of them.
CONSTRAINTS = {
    "exists": "EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id AND acl.usr = docs.owner)",
    "scalar": "docs.owner = (SELECT max(acl.usr) FROM acl WHERE acl.doc = docs.id)",
    "in": "docs.id IN (SELECT acl.doc FROM acl WHERE acl.usr = docs.owner)",
    # The row read two subqueries down.
    "depth2": "EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id AND "
              "EXISTS (SELECT 1 FROM grp WHERE grp.usr = acl.usr AND grp.lvl > docs.id))",
    "derived": "EXISTS (SELECT 1 FROM (SELECT acl.doc FROM acl WHERE acl.usr = docs.owner) AS g WHERE g.doc = docs.id)",
    # The subquery's own docs is the whole table, not the row.
    "shadowed": "docs.v <= (SELECT max(docs.v) FROM docs WHERE docs.owner = 10)",
}

STATEMENTS = [
    "SELECT d.id FROM docs d",
    "SELECT id FROM docs",
    "SELECT (SELECT max(d.v) FROM docs d) AS m FROM docs",
    "SELECT d.owner, count(*), sum(d.v) FROM docs d GROUP BY d.owner",
    "SELECT d.owner FROM docs d GROUP BY d.owner HAVING sum(d.v) > 0",
    "SELECT DISTINCT d.owner FROM docs d",
    # Self-joins: each instance's check reads its own row.
    "SELECT a.id, b.id FROM docs a JOIN docs b ON a.owner = b.owner",
    "SELECT a.id, b.id FROM docs a LEFT JOIN docs b ON b.id = a.id + 1",
    "SELECT d.id FROM docs d WHERE EXISTS (SELECT 1 FROM docs e WHERE e.owner = d.owner AND e.id <> d.id)",
    "SELECT d.id FROM docs d UNION ALL SELECT e.id FROM docs e",
    "SELECT t.id FROM (SELECT d.id FROM docs d) AS t",
    "WITH c AS (SELECT d.id, d.v FROM docs d) SELECT c.id FROM c",
    "SELECT d.id FROM docs d ORDER BY d.v DESC LIMIT 2",
    # The statement's own acl beside the constraint's.
    "SELECT d.id, acl.usr FROM docs d LEFT JOIN acl ON acl.doc = d.id",
]


def fill(con, dialect, rows_of):
    marks = "%s" if dialect == "postgres" else "?"
    for name, (columns, rows) in TABLES.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        con.cursor().executemany(f"INSERT INTO {name} VALUES ({', '.join([marks] * len(rows[0]))})", rows_of(name, rows))
    define_kill(con, dialect)
    return con


class Databases:
    """`full` holds every row; `allowed` holds the docs rows the constraint last given to `allow` passes."""

    def __init__(self, request):
        self.dialect = request.param
        self.full = fill(connection_of(request, "cs_full"), self.dialect, lambda name, rows: rows)
        self.allowed = fill(connection_of(request, "cs_allowed"), self.dialect, lambda name, rows: rows)

    def rows(self, con, sql):
        cursor = con.execute(sql)
        return sorted(cursor.fetchall(), key=repr) if cursor.description else []

    def set_docs(self, con, rows):
        con.execute("DELETE FROM docs")
        if rows:
            marks = "%s" if self.dialect == "postgres" else "?"
            con.cursor().executemany(f"INSERT INTO docs VALUES ({marks}, {marks}, {marks})", rows)

    def allow(self, constraint):
        """The docs rows that pass `constraint`, as the database itself evaluates it over the full table."""
        passing = self.rows(self.full, f"SELECT * FROM docs WHERE {constraint}")
        self.set_docs(self.allowed, passing)
        return passing


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def dbs(request):
    databases = Databases(request)
    yield databases
    databases.full.close()
    databases.allowed.close()


def rewrite(constraint, sql, dialect, on_fail="REMOVE", **extra):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["docs"], "constraint": constraint, "on_fail": on_fail, **extra}]))
    return p.transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("sql", STATEMENTS)
@pytest.mark.parametrize("name", CONSTRAINTS)
def test_remove_keeps_the_rows_whose_own_check_passes(dbs, name, sql):
    passing = dbs.allow(CONSTRAINTS[name])
    assert 0 < len(passing) < len(DOCS)
    rewritten = rewrite(CONSTRAINTS[name], sql, dbs.dialect)
    assert dbs.rows(dbs.full, rewritten) == dbs.rows(dbs.allowed, sql), rewritten


@pytest.mark.parametrize("sql", STATEMENTS)
@pytest.mark.parametrize("name", ["exists", "depth2", "shadowed"])
def test_kill_stops_on_the_failing_row_and_only_there(dbs, name, sql):
    dbs.allow(CONSTRAINTS[name])
    rewritten = rewrite(CONSTRAINTS[name], sql, dbs.dialect, "KILL")
    assert killed(dbs.full, rewritten), rewritten
    if dbs.dialect == "postgres":
        dbs.full.rollback()
    assert dbs.rows(dbs.allowed, rewritten) == dbs.rows(dbs.allowed, sql), rewritten


@pytest.mark.parametrize("name", ["exists", "depth2", "derived"])
@pytest.mark.parametrize("sql, column", [("UPDATE docs AS d SET v = d.v + 1", 2), ("UPDATE docs SET v = v + 1", 2)])
def test_an_update_changes_only_the_rows_whose_own_check_passes(dbs, name, sql, column):
    passing = dbs.allow(CONSTRAINTS[name])
    rewritten = rewrite(CONSTRAINTS[name], sql, dbs.dialect)
    try:
        dbs.full.execute(rewritten)
        expected = [(i, o, v + 1) if (i, o, v) in passing else (i, o, v) for i, o, v in DOCS]
        assert dbs.rows(dbs.full, "SELECT * FROM docs") == sorted(expected, key=repr), rewritten
    finally:
        dbs.set_docs(dbs.full, DOCS)


def test_policy_aliases_inside_the_subquery_read_the_row(dbs):
    constraint = "EXISTS (SELECT 1 FROM acl WHERE acl.doc = t.id AND acl.usr = t.owner)"
    dbs.allow(CONSTRAINTS["exists"])
    for sql in ["SELECT d.id FROM docs d", "SELECT a.id, b.id FROM docs a JOIN docs b ON a.owner = b.owner"]:
        rewritten = rewrite(constraint, sql, dbs.dialect, source_aliases={"t": "docs"})
        assert dbs.rows(dbs.full, rewritten) == dbs.rows(dbs.allowed, sql), rewritten


# (constraint, statement): the statement names its table the way the constraint's subquery names a relation of
# its own, so that the check could not name the row.
CAPTURED = [
    ("EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id)", "SELECT acl.id FROM docs acl"),
    ("EXISTS (SELECT 1 FROM acl AS x WHERE x.doc = docs.id)", "SELECT x.id FROM docs x"),
    ("EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id AND EXISTS (SELECT 1 FROM grp AS g WHERE g.usr = docs.owner))",
     "SELECT g.id FROM docs g"),
    ("EXISTS (SELECT 1 FROM acl AS x WHERE x.doc = docs.id)", "SELECT d.id FROM docs d UNION SELECT x.id FROM docs x"),
    ("EXISTS (SELECT 1 FROM acl WHERE acl.doc = t.id)", "SELECT acl.id FROM docs acl"),
    # A source alias of the policy beside the table the subquery reads under the policy table's own name.
    ("EXISTS (SELECT 1 FROM docs WHERE docs.owner = t.owner AND docs.id <> t.id)", "SELECT d.id FROM docs d"),
]


@pytest.mark.parametrize("constraint, sql", CAPTURED)
@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
def test_a_name_the_subquery_binds_itself_is_refused(constraint, sql, on_fail):
    with pytest.raises(m.LumaretRewriteError, match="binds .* itself"):
        rewrite(constraint, sql, "duckdb", on_fail, source_aliases={"t": "docs"})


def test_a_subquery_alias_like_the_statements_is_left_where_nothing_reaches_out():
    constraint = "docs.v > 100 AND EXISTS (SELECT 1 FROM acl AS d WHERE d.usr = 10)"
    con = fill(duckdb.connect(), "duckdb", lambda name, rows: rows)
    rewritten = rewrite(constraint, "SELECT d.id FROM docs d", "duckdb")
    assert sorted(con.execute(rewritten).fetchall()) == [(2,), (3,), (4,)], rewritten


# Neither database plans a subquery correlated two levels up, nor one in a join condition.
@pytest.mark.parametrize("engine", ["datafusion", "clickhouse"])
@pytest.mark.parametrize("name", ["exists", "scalar"])
@pytest.mark.parametrize("sql", [
    "SELECT d.id FROM docs d",
    "SELECT a.id AS x, b.id AS y FROM docs a, docs b WHERE a.owner = b.owner",
    "SELECT d.owner, count(*) AS n FROM docs d GROUP BY d.owner",
])
def test_other_engines_read_the_row_under_the_alias(engine, name, sql):
    oracle = fill(duckdb.connect(), "duckdb", lambda table, rows: rows)
    passing = oracle.execute(f"SELECT * FROM docs WHERE {CONSTRAINTS[name]}").fetchall()
    oracle.execute("DELETE FROM docs")
    oracle.executemany("INSERT INTO docs VALUES (?, ?, ?)", passing)
    expected = Counter(oracle.execute(sql).fetchall())
    run = other_engine_with(engine)
    assert run(rewrite(CONSTRAINTS[name], sql, engine)) == expected


def other_engine_with(engine):
    """A function running SQL on a fresh DataFusion or ClickHouse database holding TABLES, answering a Counter of
    row tuples; the test is skipped where the engine is not installed."""
    values = {name: ", ".join(str(row) for row in rows) for name, (_, rows) in TABLES.items()}
    if engine == "datafusion":
        ctx = pytest.importorskip("datafusion").SessionContext()
        for name, (columns, _) in TABLES.items():
            ctx.sql(f"CREATE TABLE {name} ({columns}) AS VALUES {values[name]}").collect()
        return lambda sql: Counter(tuple(r.values()) for r in ctx.sql(sql).to_pylist())
    session = pytest.importorskip("chdb.session").Session()
    session.query("CREATE DATABASE IF NOT EXISTS constraint_subqueries")
    session.query("USE constraint_subqueries")
    for name, (columns, _) in TABLES.items():
        session.query(f"DROP TABLE IF EXISTS {name}")
        session.query(f"CREATE TABLE {name} ({columns.replace('INTEGER', 'Nullable(Int32)')}) ENGINE = Memory")
        session.query(f"INSERT INTO {name} VALUES {values[name]}")
    return lambda sql: Counter(tuple(r.values()) for r in session.query(sql, "ArrowTable").to_pylist())


CATALOG = {name: {"columns": [c.split()[0] for c in columns.split(", ")]} for name, (columns, _) in TABLES.items()}


def test_an_alias_that_names_a_column_of_the_subquerys_tables(dbs):
    """DuckDB reads `usr.id` inside the subquery as a field of acl's column usr before the outer usr: there the
    alias is refused where the catalog lists acl's columns. The other databases read the outer row."""
    constraint = "EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id AND acl.usr = docs.owner)"
    sql = "SELECT usr.id FROM docs usr"
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"dialect": dbs.dialect, "tables": CATALOG}))
    p.register_policy_specs(json.dumps([{"sources": ["docs"], "constraint": constraint, "on_fail": "REMOVE"}]))
    if dbs.dialect == "duckdb":
        with pytest.raises(m.LumaretRewriteError, match="binds usr itself"):
            p.transform_registered(sql, dialect=dbs.dialect)
        return
    dbs.allow(constraint)
    rewritten = p.transform_registered(sql, dialect=dbs.dialect)
    assert dbs.rows(dbs.full, rewritten) == dbs.rows(dbs.allowed, sql), rewritten


# (policy, statement): a subquery of a sink policy's constraint that names a column of the row the statement
# writes would read the row as it was (or another relation of that name), so the statement is refused.
SINK_SUBQUERIES = [
    ({"sink": "docs", "constraint": "EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id)"},
     "INSERT INTO docs (id, owner, v) SELECT g.usr, g.lvl, 0 FROM grp g"),
    ({"sink": "docs", "sink_alias": "w", "constraint": "EXISTS (SELECT 1 FROM acl WHERE acl.doc = w.id)"},
     "INSERT INTO docs (id, owner, v) SELECT d.id + 10, d.owner, d.v FROM docs d"),
    ({"sink": "docs", "sources": ["docs"], "constraint": "EXISTS (SELECT 1 FROM acl WHERE acl.doc = docs.id)"},
     "UPDATE docs SET id = id + 1"),
]


@pytest.mark.parametrize("policy, sql", SINK_SUBQUERIES)
def test_a_written_column_inside_a_sink_policys_subquery_is_refused(policy, sql):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": [], "on_fail": "REMOVE", **policy}]))
    with pytest.raises(m.LumaretRewriteError, match="of the row docs writes inside a subquery"):
        p.transform_registered(sql)


@pytest.mark.parametrize("sql, expected", [
    ("SELECT d.id FROM docs d", [-4, -2, 1, 3]),
    # The limit picks rows 4 and 3; the check of each reads it where the limit wrapper moves the check.
    ("SELECT d.id FROM docs d ORDER BY d.v DESC LIMIT 2", [-4, 3]),
])
def test_a_udf_is_handed_the_rows_whose_own_check_fails(sql, expected):
    con = fill(duckdb.connect(), "duckdb", lambda name, rows: rows)
    con.create_function("fix", lambda value: -value, ["INTEGER"], "INTEGER")
    rewritten = rewrite(CONSTRAINTS["exists"], sql, "duckdb", "UDF fix")
    assert sorted(row[0] for row in con.execute(rewritten).fetchall()) == expected, rewritten
