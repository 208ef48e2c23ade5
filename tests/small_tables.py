"""Small DuckDB tables and planners for the end-to-end tests."""

import json
import sqlite3

import duckdb

from quenmark import _lumaret


def create_tables(con, tables):
    """Creates each table of `tables` (name -> (column definitions, rows)) in `con` and fills it."""
    for name, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return con


def planner_of(records, catalog=None):
    """A planner with the policy `records` registered, after syncing `catalog` when one is given."""
    planner = _lumaret.PyPlanner()
    if catalog:
        planner.sync_catalog(json.dumps(catalog))
    planner.register_policy_specs(json.dumps(records))
    return planner


def connection_of(request, name, dialect=None):
    """An empty database of the kind `dialect` (by default `request.param`) names: "duckdb", "sqlite", or
    "postgres" (a fresh database `name` on the session's server)."""
    dialect = dialect or request.param
    if dialect == "duckdb":
        return duckdb.connect()
    if dialect == "sqlite":
        return sqlite3.connect(":memory:")
    return request.getfixturevalue("postgres_server").fresh_database(name)


def database_of(request, name, tables):
    """`connection_of(request, name)` holding `tables` (name -> (column definitions, rows))."""
    con = connection_of(request, name)
    marks = "%s" if request.param == "postgres" else "?"
    for table, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
        con.cursor().executemany(f"INSERT INTO {table} VALUES ({', '.join([marks] * len(rows[0]))})", rows)
    return con


def other_engine(engine, table, columns, rows):
    """A function that runs SQL on a fresh DataFusion or ClickHouse (chdb) database holding `table` (as SQL
    writes its name) with `columns` ((name as SQL writes it, DataFusion type, ClickHouse type)) and `rows`
    of numbers and plain strings, and answers a Counter of the row tuples; the test is skipped where the
    engine is not installed."""
    from collections import Counter

    import pytest

    values = ", ".join("(" + ", ".join(f"'{v}'" if isinstance(v, str) else str(v) for v in row) + ")" for row in rows)
    if engine == "datafusion":
        ctx = pytest.importorskip("datafusion").SessionContext()
        listed = ", ".join(f"{name} {type_}" for name, type_, _ in columns)
        ctx.sql(f"CREATE TABLE {table} ({listed}) AS VALUES {values}").collect()
        return lambda sql: Counter(tuple(r.values()) for r in ctx.sql(sql).to_pylist())
    session = pytest.importorskip("chdb.session").Session()
    listed = ", ".join(f"{name} {type_}" for name, _, type_ in columns)
    session.query(f"CREATE TABLE {table} ({listed}) ENGINE = Memory")
    session.query(f"INSERT INTO {table} VALUES {values}")
    return lambda sql: Counter(tuple(r.values()) for r in session.query(sql, "ArrowTable").to_pylist())



def define_kill(con, dialect):
    """`kill_function` on the connection, unless it is defined there already."""
    try:
        kill_function(con, dialect)
    except Exception:  # the database refuses a second definition
        pass


def kill_function(con, dialect):
    """Creates `lumaret_kill()` in `con` (a database of `dialect`), raising "policy violated"."""
    if dialect == "postgres":
        con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'policy violated'; "
                    "END $$ LANGUAGE plpgsql VOLATILE")
        return

    def kill():
        raise RuntimeError("policy violated")

    if dialect == "sqlite":
        con.create_function("lumaret_kill", 0, kill)
    else:
        con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)


def define_approve(con, dialect):
    """Creates `approve(violation)`, a relation function that lets a result through when none of its rows
    violates the policy."""
    if dialect == "postgres":
        con.execute("CREATE FUNCTION approve(v boolean) RETURNS boolean AS $$ SELECT NOT v $$ LANGUAGE sql VOLATILE")
    elif dialect == "sqlite":
        con.create_function("approve", 1, lambda violation: not violation)
    else:
        con.create_function("approve", lambda violation: not violation, ["BOOLEAN"], "BOOLEAN", side_effects=True)


def rows(con, sql):
    """The rows `sql` answers in `con`, sorted."""
    return sorted(tuple(row) for row in con.execute(sql).fetchall())


def killed(con, sql):
    """Whether `sql` is stopped by the kill function of `kill_function`."""
    try:
        con.execute(sql).fetchall()
    except Exception as error:  # each database reports the kill function's error its own way
        assert "policy violated" in str(error) or "user-defined function raised exception" in str(error), error
        return True
    return False
