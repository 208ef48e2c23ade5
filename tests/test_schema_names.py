"""Schema-qualified and quoted table names under a catalog's search path or default schema: the rewritten
statement must read and write the very tables the statement named, on every database.

The database holds `"SalesOrders"`, `"Regions"` and `"Orders"`, which policies govern, and, where it tells names
apart by case, unrelated tables `regions` and `orders` that a name printed without its quotes would read. The
oracle runs the original statement on a second database that holds only the rows the policies allow; a write
is compared with the same write spelled out by hand with the policies' conditions.
"""

import json

import pytest

from conftest import unavailable
from quenmark import _lumaret
from small_tables import connection_of, define_kill

SALES = ("id INTEGER, region TEXT, amount INTEGER", [(1, "n", 5), (2, "s", 0), (3, "n", 7)])
REGIONS = ('region TEXT, "Manager" TEXT', [("n", "ann"), ("s", "bob")])
ORDERS = ("id INTEGER, amount INTEGER", [(1, 5), (2, 0)])
TABLES = {'"SalesOrders"': SALES, '"Regions"': REGIONS, '"Orders"': ORDERS}
# Only the databases that tell case apart hold these beside the tables above.
OTHERS = {"regions": ('region TEXT, "Manager" TEXT', [("n", "other"), ("s", "other")]),
          "orders": ("id INTEGER, amount INTEGER", [(1, 500), (2, 600)])}
ALLOWED = {'"SalesOrders"': lambda r: r[2] > 1, '"Regions"': lambda r: r[1] != "bob", '"Orders"': lambda r: r[1] > 1}

CATALOG_TABLES = {"SalesOrders": {"columns": ["id", "region", "amount"]}, "Regions": {"columns": ["region", "Manager"]},
                  "Orders": {"columns": ["id", "amount"]}}
POLICIES = [{"sources": ["SalesOrders"], "constraint": "SalesOrders.amount > 1", "on_fail": "REMOVE"},
            {"sources": ["Regions"], "constraint": "Regions.Manager <> 'bob'", "on_fail": "REMOVE"},
            {"sources": ["Orders"], "constraint": "Orders.amount > 1", "on_fail": "REMOVE"}]
DIMENSION_POLICY = [{"sources": ["SalesOrders"], "dimensions": ["Regions"], "on_fail": "REMOVE",
                     "constraint": "SalesOrders.amount > 1 AND Regions.region = SalesOrders.region AND "
                                   "Regions.Manager <> 'bob'"}]
# Under the dimension policy a row of "SalesOrders" is allowed only where its region's manager is not bob.
ALLOWED_BY_DIMENSION = {'"SalesOrders"': lambda r: r[2] > 1 and r[1] != "s"}


class Database:
    """Tables of one database, reached by `run` (rows of a query, [] for a write)."""

    schema = "main"
    tells_case_apart = False
    table_options = ""

    def create(self, tables):
        for name, (columns, rows) in tables.items():
            self.run(f"CREATE TABLE {name} ({self.columns(columns)}){self.table_options}")
            if rows:
                values = ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in rows)
                self.run(f"INSERT INTO {name} VALUES {values}")

    def names(self):
        return [*TABLES, *(OTHERS if self.tells_case_apart else {})]

    def refill(self):
        for name in self.names():
            self.run(f"DROP TABLE {name}")
        filled(self, {})

    def columns(self, columns):
        return columns


def literal(value):
    return f"'{value}'" if isinstance(value, str) else str(value)


class Connection(Database):
    def __init__(self, con, dialect):
        self.con, self.dialect = con, dialect
        if dialect == "postgres":
            self.schema, self.tells_case_apart = "public", True

    def run(self, sql):
        cursor = self.con.execute(sql)
        return sorted(map(tuple, cursor.fetchall()), key=repr) if cursor.description else []


class ClickHouse(Database):
    tells_case_apart = True
    table_options = " ENGINE = Memory"

    def __init__(self, session, database):
        self.session, self.schema = session, database
        session.query(f"CREATE DATABASE {database}")

    def columns(self, columns):
        return columns.replace("INTEGER", "Nullable(Int64)").replace("TEXT", "Nullable(String)")

    def run(self, sql):
        self.session.query(f"USE {self.schema}")
        result = self.session.query(sql, "JSONCompact").bytes()
        return sorted(map(tuple, json.loads(result)["data"]), key=repr) if result else []


class DataFusion(Database):
    schema = "public"
    tells_case_apart = True

    def __init__(self, datafusion):
        self.ctx = datafusion.SessionContext()

    def run(self, sql):
        return sorted((tuple(row.values()) for row in self.ctx.sql(sql).to_pylist()), key=repr)


def filled(database, allowed):
    database.create({name: (columns, [r for r in rows if allowed.get(name, lambda _: True)(r)])
                     for name, (columns, rows) in TABLES.items()})
    if database.tells_case_apart:
        database.create(OTHERS)
    return database


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres", "clickhouse", "datafusion"])
def engines(request):
    """(dialect, a database with every row, one holding the rows the policies allow, one holding those the
    dimension policy allows)."""
    dialect = request.param
    closing = []
    if dialect == "clickhouse":
        try:
            import chdb.session
        except ImportError:
            unavailable("the ClickHouse engine chdb is not installed (`make install` installs it)")
        session = chdb.session.Session()
        closing.append(session)
        made = [ClickHouse(session, name) for name in ("names_full", "names_allowed", "names_dimension")]
    elif dialect == "datafusion":
        datafusion = pytest.importorskip("datafusion")
        made = [DataFusion(datafusion) for _ in range(3)]
    else:
        made = [Connection(connection_of(request, name), dialect)
                for name in ("schema_names_full", "schema_names_allowed", "schema_names_dimension")]
        closing += [database.con for database in made]
    yield (dialect, filled(made[0], {}), filled(made[1], ALLOWED), filled(made[2], ALLOWED_BY_DIMENSION))
    for resource in closing:
        resource.close()


def rewritten(dialect, schema, settles, policies, sql):
    catalog = {"dialect": dialect, "tables": CATALOG_TABLES}
    catalog.update({"search_path": [schema]} if settles == "search_path" else {"default_schema": schema})
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(catalog))
    planner.register_policy_specs(json.dumps(policies))
    return planner.transform_registered(sql)


# {S} stands for the database's schema (ClickHouse: its database).
READS = [
    'SELECT r."Manager", o.amount FROM {S}."SalesOrders" o JOIN {S}."Regions" r ON o.region = r.region',
    'SELECT amount FROM {S}."SalesOrders"',
    'SELECT "SalesOrders".amount FROM {S}."SalesOrders"',
    'SELECT {S}."SalesOrders".amount FROM {S}."SalesOrders"',
    'SELECT region, sum(amount), count(*) FROM {S}."SalesOrders" GROUP BY region',
    'SELECT "Manager" FROM {S}."Regions" UNION ALL SELECT region FROM "SalesOrders"',
    'WITH "S" AS (SELECT amount FROM {S}."SalesOrders") SELECT "S".amount FROM "S"',
    'SELECT id FROM {S}."Orders" o WHERE EXISTS (SELECT 1 FROM {S}."SalesOrders" s WHERE s.id = o.id)',
    'SELECT id FROM {S}."Orders" WHERE id IN (SELECT id FROM {S}."SalesOrders")',
    'SELECT d."Id" FROM (SELECT id AS "Id" FROM {S}."SalesOrders" ORDER BY id LIMIT 2) AS d',
]


@pytest.mark.parametrize("settles", ["search_path", "default_schema"])
@pytest.mark.parametrize("sql", READS)
def test_reads_name_the_tables_the_statement_named(engines, settles, sql):
    dialect, full, allowed, _ = engines
    sql = sql.replace("{S}", full.schema)
    out = rewritten(dialect, full.schema, settles, POLICIES, sql)
    assert full.run(out) == allowed.run(sql.replace(full.schema + ".", allowed.schema + ".")), out


@pytest.mark.parametrize("sql", [
    'SELECT id, amount FROM {S}."SalesOrders"',
    # "O" and o are two aliases where the database tells case apart, one otherwise.
    'SELECT o.region, count(*) FROM {S}."SalesOrders" AS "O" JOIN {S}."Regions" o ON "O".region = o.region '
    'GROUP BY o.region',
])
def test_a_dimension_reads_the_table_the_catalog_names(engines, sql):
    dialect, full, _, allowed = engines
    if "AS \"O\"" in sql and not full.tells_case_apart:
        pytest.skip(f"{dialect} reads \"O\" and o as one alias given twice")
    sql = sql.replace("{S}", full.schema)
    out = rewritten(dialect, full.schema, "search_path", DIMENSION_POLICY, sql)
    assert full.run(out) == allowed.run(sql.replace(full.schema + ".", allowed.schema + ".")), out


@pytest.mark.parametrize("partial_push", [False, True])
@pytest.mark.parametrize("sql", [
    'SELECT region, count(*) FROM {S}."SalesOrders" GROUP BY region',
    'SELECT region, count(*) FROM "SalesOrders" GROUP BY region',
])
def test_group_checks_name_the_table_as_the_database_reads_it(engines, sql, partial_push):
    dialect, full, _, _ = engines
    policy = [{"sources": ["SalesOrders"], "constraint": "sum(SalesOrders.amount) > 5", "on_fail": "REMOVE"}]
    catalog = {"dialect": dialect, "tables": CATALOG_TABLES, "default_schema": full.schema}
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(catalog))
    planner.register_policy_specs(json.dumps(policy))
    out = planner.transform_registered(sql.replace("{S}", full.schema), use_partial_push=partial_push)
    assert full.run(out) == full.run(
        'SELECT region, count(*) FROM "SalesOrders" GROUP BY region HAVING sum(amount) > 5'), out


# (statement, the same write with the policies' conditions spelled out)
WRITES = [
    ('UPDATE {S}."Orders" SET amount = 0 WHERE id = 1', 'UPDATE "Orders" SET amount = 0 WHERE id = 1 AND amount > 1'),
    ('UPDATE {S}."Orders" AS "O" SET amount = 9 WHERE "O".id > 0', 'UPDATE "Orders" SET amount = 9 WHERE amount > 1'),
    ('UPDATE {S}."Orders" SET amount = s.amount FROM {S}."SalesOrders" s WHERE s.id = "Orders".id',
     'UPDATE "Orders" SET amount = s.amount FROM "SalesOrders" s WHERE s.id = "Orders".id AND s.amount > 1 '
     'AND "Orders".amount > 1'),
    ('INSERT INTO {S}."Orders" SELECT id + 10, amount FROM {S}."SalesOrders"',
     'INSERT INTO "Orders" SELECT id + 10, amount FROM "SalesOrders" WHERE amount > 1'),
    ('DELETE FROM {S}."Orders" WHERE id IN (SELECT id FROM {S}."SalesOrders")',
     'DELETE FROM "Orders" WHERE id IN (SELECT id FROM "SalesOrders" WHERE amount > 1)'),
]


@pytest.mark.parametrize("sql,by_hand", WRITES)
def test_writes_change_the_table_the_statement_named(engines, sql, by_hand):
    dialect, full, _, _ = engines
    if dialect in ("clickhouse", "datafusion"):
        pytest.skip(f"the engine's UPDATE and DELETE are not run on {dialect}")
    sql = sql.replace("{S}", full.schema)
    out = rewritten(dialect, full.schema, "search_path", POLICIES, sql)
    states = []
    for statement in (out, by_hand):
        full.run(statement)
        states.append([full.run(f"SELECT * FROM {name}") for name in full.names()])
        full.refill()
    assert states[0] == states[1], out


@pytest.mark.parametrize("sql, dies", [
    ('SELECT o.amount FROM {S}."SalesOrders" AS o WHERE o.id <> 2', False),
    ('SELECT o.amount FROM {S}."SalesOrders" AS o', True),
    ('UPDATE {S}."Orders" SET amount = 1 WHERE id IN (SELECT id FROM {S}."SalesOrders")', True),
])
def test_a_kill_policy_fires_on_the_table_the_statement_named(engines, sql, dies):
    dialect, full, _, _ = engines
    if dialect in ("clickhouse", "datafusion"):
        pytest.skip(f"the kill function is not defined on {dialect} here")
    define_kill(full.con, dialect)
    policy = [{"sources": ["SalesOrders"], "constraint": "SalesOrders.amount > 1", "on_fail": "KILL"}]
    out = rewritten(dialect, full.schema, "default_schema", policy, sql.replace("{S}", full.schema))
    if dies:
        with pytest.raises(Exception):
            full.run(out)
    else:
        assert full.run(out) == [(5,), (7,)], out
    full.refill()
