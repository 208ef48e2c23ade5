"""The UI edited-rows follow-up writes the person's edits only into the rows the first UPDATE handed to the
person, and a stream it cannot read whole writes nothing, on DuckDB and PostgreSQL.

Policy orders.amount < 1000 (UI); the person keeps no row as the UPDATE would write it. Oracle: the rows
handed are worked out here from the rows before the UPDATE (in the WHERE, failing the policy); after the
follow-up, those rows hold the streamed values and every other row is as the first statement left it,
whatever the stream names. An UPDATE whose changes could make the follow-up take a row it changed itself for
a handed one is refused.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import tempfile

import duckdb
import pytest

import quenmark._lumaret as m

ORDERS = [(1, "east", 400), (2, "east", 1200), (3, "west", 900), (4, "north", 100), (5, "north", 2000),
          (6, "north", None), (7, "south", 999)]
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount"],
                                 "types": {"id": "INTEGER", "region": "VARCHAR", "amount": "INTEGER"}}},
           "unique_columns": [["orders", "id"]]}
POLICY = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "UI"}
# The ids DuckDB's UI function is handed (PostgreSQL's records them in a table).
HANDED: list[int] = []


@pytest.fixture(scope="module", params=["duckdb", "postgres"])
def connection(request):
    """A database with a UI function that records the ids it is handed and keeps no row as the UPDATE
    would write it."""
    if request.param == "duckdb":
        con = duckdb.connect()

        def hand(amount, id_, region, constraint, description, names, endpoint):
            HANDED.append(id_)
            return False

        con.create_function("address_violating_rows", hand, ["INTEGER", "INTEGER", "VARCHAR"] + ["VARCHAR"] * 4,
                            "BOOLEAN", side_effects=True, null_handling="special")
    else:
        con = request.getfixturevalue("postgres_server").fresh_database("write_safety")
        con.execute("CREATE FUNCTION address_violating_rows(a integer, id integer, r varchar, c text, d text, n text, "
                    "e text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN INSERT INTO handed VALUES (id); "
                    "RETURN false; END $$")
    yield request.param, con
    con.close()


@pytest.fixture
def database(connection):
    """(dialect, the connection holding orders afresh, a folder the database may read a stream from)."""
    dialect, con = connection
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    if dialect == "postgres":
        con.rollback()
    for statement in ("DROP TABLE IF EXISTS orders", "CREATE TABLE orders (id INTEGER, region VARCHAR(8), amount INTEGER)"):
        con.execute(statement)
    if dialect == "postgres":
        con.execute("DROP TABLE IF EXISTS handed")
        con.execute("CREATE TABLE handed (id INTEGER)")
    else:
        HANDED.clear()
    for row in ORDERS:
        con.execute(f"INSERT INTO orders VALUES ({row[0]}, '{row[1]}', {'NULL' if row[2] is None else row[2]})")
    if dialect == "postgres":
        con.commit()
    yield dialect, con, pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


def handed_ids(con):
    if isinstance(con, duckdb.DuckDBPyConnection):
        return sorted(HANDED)
    return sorted(i for (i,) in con.execute("SELECT id FROM handed").fetchall())


def orders(con):
    return sorted(tuple(row) for row in con.execute("SELECT id, region, amount FROM orders").fetchall())


def rewrite(sql, dialect, stream):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({**CATALOG, "dialect": dialect}))
    p.register_policy_specs(json.dumps([POLICY]))
    first = p.transform_registered(sql, ui_stream_endpoint=str(stream), ui_update_mode="edited_rows")
    return first, p.last_ui_followup_sql()


def write_stream(stream, lines):
    stream.write_text("".join("\t".join(fields) + "\n" for fields in lines))
    stream.chmod(0o644)


# (UPDATE that sets region, the rows of its WHERE as a test on (id, region, amount) before it runs)
ACCEPTED = [
    ("UPDATE orders SET region = 'z' WHERE id IN (3, 5)", lambda i, r, a: i in (3, 5)),
    ("UPDATE orders SET region = 'z' WHERE region = 'north'", lambda i, r, a: r == "north"),
    ("UPDATE orders SET region = 'z' WHERE amount > 500 OR region = 'east'",
     lambda i, r, a: (a is not None and a > 500) or r == "east"),
]


@pytest.mark.parametrize("sql, in_where", ACCEPTED)
def test_the_follow_up_writes_only_the_rows_handed_to_the_person(database, sql, in_where):
    dialect, con, folder = database
    stream = folder / "edits.tsv"
    first, followup = rewrite(sql, dialect, stream)
    con.execute(first)
    handed = [i for i, r, a in ORDERS if in_where(i, r, a) and not (a is not None and a < 1000)]
    assert handed_ids(con) == handed
    after_first = {i: (i, "z" if in_where(i, r, a) and i not in handed else r, a) for i, r, a in ORDERS}
    assert orders(con) == sorted(after_first.values())
    # The stream names every row: only the handed ones take its values.
    write_stream(stream, [(str(i), f"e{i}") for i, _, _ in ORDERS])
    con.execute(followup)
    expected = {i: (i, f"e{i}", a) if i in handed else after_first[i] for i, _, a in ORDERS}
    assert orders(con) == sorted(expected.values())


# UPDATEs after which testing the rows again could take a row the UPDATE changed for one it handed.
REFUSED = [
    # Order 3 passes with 900 and is raised to 1500, which fails: it was never handed to the person.
    "UPDATE orders SET amount = amount + 600 WHERE id IN (3, 5)",
    "UPDATE orders SET amount = 1500, region = 'z'",
    # The identity moves: the edits would land on other rows.
    "UPDATE orders SET id = id + 10 WHERE amount > 100",
    # The rows of the WHERE depend on the rows the UPDATE changes.
    "UPDATE orders SET region = 'z' WHERE id IN (SELECT o.id FROM orders AS o WHERE o.region = 'north')",
    "WITH n AS (SELECT id FROM orders WHERE region <> 'z') UPDATE orders SET region = 'z' WHERE id IN "
    "(SELECT id FROM n)",
    # The same, with the target spelled otherwise than where it is read again.
    'UPDATE "orders" SET region = \'z\' WHERE id IN (SELECT o.id FROM ORDERS AS o WHERE o.region = \'north\')',
]


@pytest.mark.parametrize("sql", REFUSED)
def test_updates_whose_handed_rows_cannot_be_found_again_are_refused(sql):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([POLICY]))
    with pytest.raises(m.LumaretRewriteError, match="cannot tell the rows it handed") as info:
        p.transform_registered(sql, ui_stream_endpoint="/tmp/edits.tsv", ui_update_mode="edited_rows")
    assert info.value.kind == "unsupported_statement"
    assert p.last_ui_followup_sql() is None
    # Asking the person for approval needs no follow-up.
    assert p.transform_registered(sql, ui_update_mode="approval_only")


@pytest.mark.parametrize("lines", [
    [("5", "fine"), ("4", "a", "b")],  # a field too many
    [("5", "fine"), ("4",)],  # a field too few
    [("5", "fine", "x", "y")],
])
def test_a_malformed_stream_fails_the_follow_up(database, lines):
    dialect, con, folder = database
    stream = folder / "edits.tsv"
    first, followup = rewrite("UPDATE orders SET region = 'z' WHERE region = 'north'", dialect, stream)
    con.execute(first)
    if dialect == "postgres":
        con.commit()
    before = orders(con)
    assert handed_ids(con) == [5, 6]
    write_stream(stream, lines)
    with pytest.raises(Exception):
        con.execute(followup)
    if dialect == "postgres":
        con.rollback()
    assert orders(con) == before
