"""A UDF wrap over a SELECT that returns NULL or an untyped literal, as an operand of a set operation or as the
rows of an INSERT: the wrap moves the SELECT's items into a CTE, where PostgreSQL would read such a value as
text (and DuckDB a NULL as an integer); the value keeps the type the statement gives it, that of the other
operand's value at its position or of the column it fills.

Oracle: with a function that drops every failing row, the original statement over the passing rows only; with
one that hands each row back unchanged, the original statement over all rows.
"""

import json
import sqlite3

import duckdb
import pytest

from quenmark import _lumaret
from small_tables import kill_function

ROWS = [(1, "east", 400, True), (2, "east", 300, False), (3, "west", 1500, True), (4, "west", 500, False),
        (5, "north", 100, True), (6, "north", 2000, False)]
PASSING = [row for row in ROWS if row[2] < 1000]
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount", "flag"],
                                 "types": {"id": "INTEGER", "region": "VARCHAR", "amount": "INTEGER",
                                           "flag": "BOOLEAN"}},
                      "t": {"columns": ["a", "b"], "types": {"a": "INTEGER", "b": "INTEGER"}},
                      "u": {"columns": ["a", "b"]}}}

# DuckDB types a string literal as text beside an integer too (the function takes text there).
TEXT_LITERALS = ("sqlite", "postgres")
DIALECTS = ("duckdb", "sqlite", "postgres")

# (statement, the function: "fix" hands back (id, note) of two integers, "fixb" (id, flag) of an integer and a
# boolean, "fix1" one integer; the databases that give the values the types these functions take)
STATEMENTS = [
    ("SELECT id, NULL AS note FROM orders UNION ALL SELECT 100, 5", "fix", DIALECTS),
    ("SELECT 100 AS id, 5 AS note UNION SELECT id, NULL AS note FROM orders", "fix", DIALECTS),
    # The other operand reads the table too (a catalog column), and is wrapped itself.
    ("SELECT id, amount AS note FROM orders WHERE id < 3 UNION ALL SELECT id, NULL AS note FROM orders", "fix", DIALECTS),
    # A string literal that PostgreSQL reads as an integer beside a cast; VALUES; a nested set operation.
    ("SELECT id, '7' AS note FROM orders UNION ALL SELECT 100, CAST(5 AS INTEGER)", "fix", TEXT_LITERALS),
    ("SELECT id, NULL AS note FROM orders UNION ALL VALUES (100, 5)", "fix", DIALECTS),
    ("SELECT id, NULL AS note FROM orders UNION ALL (SELECT 100, 5 UNION SELECT id, amount + 1 AS note "
     "FROM orders WHERE id > 4)", "fix", DIALECTS),
    # An aggregate beside it: its type as the database gives it (count is a bigint on PostgreSQL).
    ("SELECT NULL AS note FROM orders UNION ALL SELECT count(*) FROM (SELECT 1 AS x UNION ALL SELECT 2) AS v",
     "fix1", DIALECTS),
    ("SELECT '7' AS note FROM orders EXCEPT SELECT 8", "fix1", TEXT_LITERALS),
    # A boolean stays a boolean: DuckDB reads a NULL that a CTE returns as an integer, and true as 1 beside it.
    ("SELECT id, NULL AS flag FROM orders UNION ALL SELECT id, flag FROM orders WHERE id = 1", "fixb", DIALECTS),
]


class Database:
    """One database holding `orders` (all rows) and `allowed` (the passing rows), with the functions "fix",
    "fixb" and "fix1" that drop every row (`keep` false) or hand it back unchanged; `t` and `t_allowed` to
    write into."""

    def __init__(self, dialect, con, keep):
        self.dialect, self.con = dialect, con
        marks = "%s" if dialect == "postgres" else "?"
        flag = "INTEGER" if dialect == "sqlite" else "BOOLEAN"
        for table, rows in (("orders", ROWS), ("allowed", PASSING)):
            con.execute(f"CREATE TABLE {table} (id INTEGER, region VARCHAR(8), amount INTEGER, flag {flag})")
            con.cursor().executemany(f"INSERT INTO {table} VALUES ({', '.join([marks] * 4)})", rows)
        kill_function(con, dialect)
        for table in ("t", "t_allowed"):
            con.execute(f"CREATE TABLE {table} (a INTEGER, b INTEGER)")
        if dialect == "postgres":
            con.execute("CREATE TYPE fixed AS (id INTEGER, note INTEGER)")
            row, value = ("ROW(i, n)::fixed", "n") if keep else ("NULL::fixed", "NULL::integer")
            con.execute(f"CREATE FUNCTION fix(i INTEGER, n INTEGER) RETURNS fixed AS $$ SELECT {row} $$ LANGUAGE sql")
            con.execute("CREATE TYPE flagged AS (id INTEGER, flag BOOLEAN)")
            row = "ROW(i, f)::flagged" if keep else "NULL::flagged"
            con.execute(f"CREATE FUNCTION fixb(i INTEGER, f BOOLEAN) RETURNS flagged AS $$ SELECT {row} $$ "
                        "LANGUAGE sql")
            for type_ in ("INTEGER", "BIGINT"):
                con.execute(f"CREATE FUNCTION fix1(n {type_}) RETURNS {type_} AS $$ SELECT {value} $$ LANGUAGE sql")
        elif dialect == "sqlite":
            con.create_function("fix1", 1, (lambda n: n) if keep else (lambda n: None))
        else:
            con.create_function("fix", (lambda i, n: {"id": i, "note": n}) if keep else (lambda i, n: None),
                                ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, note INTEGER)", null_handling="special")
            con.create_function("fixb", (lambda i, f: {"id": i, "flag": f}) if keep else (lambda i, f: None),
                                ["INTEGER", "BOOLEAN"], "STRUCT(id INTEGER, flag BOOLEAN)", null_handling="special")
            con.create_function("fix1", (lambda n: n) if keep else (lambda n: None), ["BIGINT"], "BIGINT",
                                null_handling="special")

    def rows(self, sql):
        return sorted(map(repr, self.con.execute(sql).fetchall()))


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def dialect(request):
    return request.param


@pytest.fixture(scope="module", params=[False, True], ids=["drops", "keeps"])
def database(request, dialect):
    keep = request.param
    if dialect == "duckdb":
        con = duckdb.connect()
    elif dialect == "sqlite":
        con = sqlite3.connect(":memory:")
    else:
        con = request.getfixturevalue("postgres_server").fresh_database(f"untyped_{'keeps' if keep else 'drops'}")
    yield Database(dialect, con, keep), keep
    con.close()


def rewritten(sql, function, dialect, on_fail=None):
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(json.dumps(dict(CATALOG, dialect=dialect)))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount < 1000",
                                               "on_fail": on_fail or f"UDF {function}"}]))
    return planner.transform_registered(sql, dialect=dialect)


def runs_here(dialect, function):
    """SQLite functions return no rows: a wrap of two columns is refused there."""
    return dialect != "sqlite" or function == "fix1"


@pytest.mark.parametrize("sql, function, dialects", STATEMENTS)
def test_an_untyped_value_in_a_wrapped_operand_keeps_the_statements_type(database, sql, function, dialects):
    db, keep = database
    if db.dialect not in dialects:
        return
    if not runs_here(db.dialect, function):
        with pytest.raises(_lumaret.LumaretRewriteError):
            rewritten(sql, function, db.dialect)
        return
    got = db.rows(rewritten(sql, function, db.dialect))
    # Of one column, a NULL handed back unchanged drops the row.
    if function == "fix1" and "NULL" in sql:
        keep = False
    assert got == db.rows(sql if keep else sql.replace("orders", "allowed")), rewritten(sql, function, db.dialect)


# DuckDB types the string literal as text, which the function does not take: PostgreSQL only.
@pytest.mark.parametrize("sql, dialects", [
    ("INSERT INTO t SELECT id, NULL AS note FROM orders", DIALECTS),
    ("INSERT INTO t SELECT id, '7' AS note FROM orders", ("postgres",)),
])
def test_an_insert_writes_its_untyped_value_as_the_columns_type(database, sql, dialects):
    db, keep = database
    if db.dialect not in dialects or not runs_here(db.dialect, "fix"):
        return
    db.con.execute("DELETE FROM t")
    db.con.execute("DELETE FROM t_allowed")
    db.con.execute(rewritten(sql, "fix", db.dialect))
    db.con.execute(sql.replace("INTO t", "INTO t_allowed") if keep else
                   sql.replace("INTO t", "INTO t_allowed").replace("orders", "allowed"))
    assert db.rows("SELECT * FROM t") == db.rows("SELECT * FROM t_allowed")


# A parameter is typed as the value beside it too (PostgreSQL infers a parameter's type from its place).
def test_a_parameter_in_a_wrapped_operand_keeps_the_statements_type(database):
    db, keep = database
    if db.dialect != "postgres":
        return
    sql = "SELECT id, $1 AS note FROM orders UNION ALL SELECT 100, 5"
    name = f"param_{'keeps' if keep else 'drops'}"
    db.con.execute(f"PREPARE {name} AS {rewritten(sql, 'fix', db.dialect)}")
    db.con.execute(f"PREPARE {name}_oracle AS {sql if keep else sql.replace('orders', 'allowed')}")
    assert db.rows(f"EXECUTE {name}(7)") == db.rows(f"EXECUTE {name}_oracle(7)")


# The LIMIT wrapper keeps the limited SELECT in a CTE of its own, which the UDF wrap reads: the NULL is typed
# where that CTE returns it. The function meets the rows the limit picks (ids 1 to 3, of which 3 fails).
def test_a_limited_operand_keeps_the_statements_type(database):
    db, keep = database
    if not runs_here(db.dialect, "fix"):
        return
    sql = "(SELECT id, NULL AS note FROM orders ORDER BY id LIMIT 3) UNION ALL SELECT 100, 5"
    picked = "SELECT id, NULL AS note FROM orders WHERE id <= 3" + ("" if keep else " AND amount < 1000")
    assert db.rows(rewritten(sql, "fix", db.dialect)) == db.rows(picked + " UNION ALL SELECT 100, 5")


# A KILL under a limit wraps the rows the limit picks too (ids 1 and 2 pass; 3 fails).
@pytest.mark.parametrize("limit, killed", [(2, False), (3, True)])
def test_a_limited_operand_under_a_kill_keeps_the_statements_type(database, limit, killed):
    db, _ = database
    if db.dialect == "sqlite":  # no parenthesised operand of a set operation
        return
    sql = f"(SELECT id, NULL AS note FROM orders ORDER BY id LIMIT {limit}) UNION ALL SELECT 100, 5"
    try:
        got = db.rows(rewritten(sql, "", db.dialect, on_fail="KILL"))
    except Exception as error:  # each database reports the kill function's error its own way
        assert killed and ("policy violated" in str(error) or "user-defined function raised" in str(error)), error
        return
    assert not killed
    assert got == db.rows(f"SELECT id, NULL AS note FROM orders WHERE id <= {limit} UNION ALL SELECT 100, 5")


# Where the other value's type cannot be told, or the column's, the wrap would hand PostgreSQL text where it
# cannot take it: refused. Where the other value is untyped too, text is what the database gives: printed.
@pytest.mark.parametrize("sql, refused", [
    ("SELECT id, NULL AS note FROM orders UNION ALL SELECT 1, (SELECT 5)", True),
    ("INSERT INTO u SELECT id, NULL AS note FROM orders", True),
    ("SELECT id, NULL AS note FROM orders UNION ALL SELECT 1, NULL", False),
    ("SELECT id, 'x' AS note FROM orders UNION ALL SELECT 1, 'y'", False),
])
def test_a_type_postgres_cannot_be_told_is_refused(sql, refused):
    if not refused:
        assert "CAST" not in rewritten(sql, "fix", "postgres")
        return
    with pytest.raises(_lumaret.LumaretRewriteError) as error:
        rewritten(sql, "fix", "postgres")
    assert "cannot tell the type" in str(error.value)


# DataFusion and ClickHouse keep a NULL's type through the wrap's CTE: the wraps run there as written. A
# ClickHouse tuple is never NULL, so a function of two columns drops no row there.
OTHER_ENGINE_STATEMENTS = [
    ("SELECT id, NULL AS note FROM orders UNION ALL SELECT 100, 5", "fix"),
    ("SELECT NULL AS note FROM orders UNION ALL SELECT count(*) FROM (SELECT 1 AS x UNION ALL SELECT 2) AS v", "fix1"),
    ("SELECT id, NULL AS flag FROM orders UNION ALL SELECT id, flag FROM orders WHERE id = 1", "fixb"),
]


def other_engine_with_functions(engine, keep):
    """A function that runs SQL on a fresh DataFusion or ClickHouse database holding `orders` and `allowed`
    and the functions of `Database`, and answers the sorted reprs of the rows."""
    values = {table: ", ".join(f"({i}, '{r}', {a}, {str(f).lower()})" for i, r, a, f in rows)
              for table, rows in (("orders", ROWS), ("allowed", PASSING))}
    if engine == "datafusion":
        datafusion = pytest.importorskip("datafusion")
        import pyarrow

        ctx = datafusion.SessionContext()
        for table, rows in values.items():
            ctx.sql(f"CREATE TABLE {table} (id INT, region VARCHAR, amount INT, flag BOOLEAN) AS VALUES {rows}").collect()

        def udf(name, arguments, fields):
            result = pyarrow.struct(fields) if len(fields) > 1 else fields[0][1]

            def call(*columns):
                if not keep:
                    return pyarrow.nulls(len(columns[0]), result)
                if len(fields) == 1:
                    return columns[0]
                return pyarrow.StructArray.from_arrays(list(columns), fields=list(result))

            ctx.register_udf(datafusion.udf(call, arguments, result, "volatile", name=name))

        udf("fix", [pyarrow.int32(), pyarrow.int32()], [("id", pyarrow.int32()), ("note", pyarrow.int32())])
        udf("fixb", [pyarrow.int32(), pyarrow.bool_()], [("id", pyarrow.int32()), ("flag", pyarrow.bool_())])
        udf("fix1", [pyarrow.int64()], [("note", pyarrow.int64())])
        return lambda sql: sorted(repr(tuple(r.values())) for r in ctx.sql(sql).to_pylist())
    session = pytest.importorskip("chdb.session").Session()
    for table, rows in values.items():
        session.query(f"CREATE TABLE {table} (id Int32, region String, amount Int32, flag Bool) ENGINE = Memory")
        session.query(f"INSERT INTO {table} VALUES {rows}")
    session.query(f"CREATE FUNCTION fix1 AS (n) -> {'n' if keep else 'NULL'}")
    for name, second in (("fix", "note Nullable(Int32)"), ("fixb", "flag Nullable(Bool)")):
        session.query(f"CREATE FUNCTION {name} AS (i, n) -> CAST(tuple(i, n), 'Tuple(id Int32, {second})')")
    return lambda sql: sorted(repr(tuple(r.values())) for r in session.query(sql, "ArrowTable").to_pylist())


@pytest.mark.parametrize("engine", ["datafusion", "clickhouse"])
@pytest.mark.parametrize("keep", [False, True], ids=["drops", "keeps"])
def test_other_engines_run_the_wraps_as_the_statement(engine, keep):
    run = other_engine_with_functions(engine, keep)
    for sql, function in OTHER_ENGINE_STATEMENTS:
        if engine == "clickhouse" and function != "fix1" and not keep:
            continue
        got = run(rewritten(sql, function, engine))
        # Of one column, a NULL handed back unchanged drops the row.
        keeps = keep and function != "fix1"
        assert got == run(sql if keeps else sql.replace("orders", "allowed")), (engine, sql)
