"""Parameters bound by the host: the rewritten statement binds them exactly as the input did, on DuckDB, SQLite
and PostgreSQL, even where the rewrite moves a subquery ahead of the WHERE that held it (EXISTS and IN joins)
or copies a clause (the partial push, the LIMIT wrapper).

The policies hold on every row and group of the data, so the rewritten statement must return what the
original returns with the same parameters: a parameter bound to another place changes the answer.
"""

import json
import re
import sqlite3

import duckdb
import pytest

import quenmark._lumaret as m

CUSTOMERS = [(1, 10), (2, 40), (3, 50), (4, 25), (5, 90)]
ORDERS = [(1, 1, 5), (2, 1, 20), (3, 2, 9), (4, 3, 7), (5, 3, 30), (6, 4, 12), (7, 5, 3), (8, 5, 60)]
CATALOG = {"tables": {"customer": {"columns": ["id", "balance"]}, "orders": {"columns": ["id", "cust", "amount"]}}}
HOLDS = [
    {"sources": ["orders"], "constraint": "sum(orders.amount) < 1000", "on_fail": "REMOVE"},
    {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "REMOVE"},
]

# (query with anonymous parameters, parameters, whether to ask for the partial push)
CASES = [
    # The EXISTS and IN joins put the subquery's parameter into a derived table ahead of the outer WHERE.
    ("SELECT c.id FROM customer c WHERE c.balance > ? AND EXISTS (SELECT 1 FROM orders o WHERE o.cust = c.id "
     "AND o.amount > ?) ORDER BY c.id", [30, 8], False),
    ("SELECT c.id FROM customer c WHERE c.balance > ? AND c.id IN (SELECT o.cust FROM orders o WHERE o.amount > ?) "
     "ORDER BY c.id", [30, 8], False),
    # The partial push copies the WHERE into its evaluation query.
    ("SELECT o.cust, sum(o.amount) AS s FROM orders o WHERE o.amount > ? AND o.cust < ? GROUP BY o.cust ORDER BY o.cust",
     [6, 5], True),
    # The LIMIT wrapper keeps the limit and its parameter in its CTE.
    ("SELECT o.id FROM orders o WHERE o.amount > ? ORDER BY o.id LIMIT ?", [6, 3], False),
]


def numbered(sql):
    """The query with $1, $2, ... in place of its anonymous parameters (PostgreSQL's form)."""
    counter = iter(range(1, 100))
    return re.sub(r"\?", lambda _: f"${next(counter)}", sql)


def rewritten(sql, dialect, partial):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps(HOLDS))
    return p.transform_registered(sql, dialect=dialect, use_partial_push=partial)


def fill(con, placeholder):
    con.execute("CREATE TABLE customer (id INTEGER, balance INTEGER)")
    con.execute("CREATE TABLE orders (id INTEGER, cust INTEGER, amount INTEGER)")
    for name, rows in (("customer", CUSTOMERS), ("orders", ORDERS)):
        for row in rows:
            con.execute(f"INSERT INTO {name} VALUES ({', '.join([placeholder] * len(row))})", row)


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def database(request):
    if request.param == "duckdb":
        con = duckdb.connect()
        fill(con, "?")
        yield "duckdb", lambda sql, params: con.execute(sql, params).fetchall()
        con.close()
        return
    if request.param == "sqlite":
        con = sqlite3.connect(":memory:")
        fill(con, "?")
        yield "sqlite", lambda sql, params: con.execute(sql, params).fetchall()
        con.close()
        return
    con = request.getfixturevalue("postgres_server").fresh_database("parameters")
    fill(con, "%s")

    def run(sql, params):
        if not params:
            cursor = con.execute(sql)
            return cursor.fetchall() if cursor.description else []
        # Bound by the server, by number, as the host's driver would.
        con.execute(f"PREPARE q AS {sql}")
        try:
            values = ", ".join(str(v) for v in params)
            cursor = con.execute(f"EXECUTE q({values})")
            return cursor.fetchall() if cursor.description else []
        finally:
            con.execute("DEALLOCATE q")

    yield "postgres", run
    con.close()


@pytest.mark.parametrize("sql,params,partial", CASES)
def test_rewritten_statement_binds_the_parameters_as_the_input(database, sql, params, partial):
    dialect, run = database
    if dialect == "postgres":
        sql = numbered(sql)
    out = rewritten(sql, dialect, partial)
    assert [tuple(r) for r in run(out, params)] == [tuple(r) for r in run(sql, params)], out


def test_numbered_where_the_dialect_allows_refused_where_forms_mix():
    out = rewritten(CASES[0][0], "duckdb", False)
    assert "$1" in out and "$2" in out and "?" not in out
    assert "?1" in rewritten(CASES[0][0], "sqlite", False)
    with pytest.raises(m.LumaretRewriteError, match="anonymous \\? parameters stand beside"):
        rewritten("SELECT o.id FROM orders o WHERE o.amount > ? AND o.cust = $1", "duckdb", False)


# A policy over the statement's output value: the value holds a parameter, copied into the check. Each case:
# policy, statement (anonymous parameters), parameters, the statement that reads what came back or was written,
# and the test an allowed answer row passes (its last column is the checked value).
OUTPUT_CASES = [
    ({"sources": ["orders"], "constraint": "_OUTPUT_.v > 20", "on_fail": "REMOVE"},
     "SELECT o.id, o.amount * ? AS v FROM orders o WHERE o.cust < ?", [2, 5], None, lambda v: v > 20),
    ({"sources": ["orders"], "constraint": "_OUTPUT_.v < 40", "on_fail": "REMOVE"},
     "SELECT o.cust, sum(o.amount * ?) AS v FROM orders o GROUP BY o.cust", [2], None, lambda v: v < 40),
    ({"sources": [], "sink": "audit", "constraint": "audit.v <= 20", "on_fail": "REMOVE"},
     "INSERT INTO audit (id, v) SELECT o.id, o.amount * ? FROM orders o WHERE o.amount > ?", [2, 6],
     "SELECT id, v FROM audit", lambda v: v <= 20),
]


@pytest.mark.parametrize("policy,sql,params,read,allowed", OUTPUT_CASES)
def test_policy_over_a_parameterised_output_binds_the_parameters(database, policy, sql, params, read, allowed):
    dialect, run = database
    if dialect == "postgres":
        sql = numbered(sql)
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {**CATALOG["tables"], "audit": {"columns": ["id", "v"]}}}))
    p.register_policy_specs(json.dumps([policy]))
    out = p.transform_registered(sql, dialect=dialect)
    if read is None:
        # The oracle: the original answer, its failing rows dropped here.
        expected = sorted(tuple(r) for r in run(sql, params) if allowed(r[-1]))
        assert sorted(tuple(r) for r in run(out, params)) == expected, out
        return
    run("CREATE TABLE audit (id INTEGER, v INTEGER)", [])
    try:
        run(sql, params)
        expected = sorted(tuple(r) for r in run(read, []) if allowed(r[-1]))
        run("DELETE FROM audit", [])
        run(out, params)
        assert sorted(tuple(r) for r in run(read, [])) == expected, out
    finally:
        run("DROP TABLE audit", [])


@pytest.mark.parametrize("constraint", ["orders.amount < $1", "orders.amount < ?",
                                        "orders.amount < (SELECT max(c.balance) FROM customer c WHERE c.id = ?)"])
def test_a_policy_constraint_holds_no_parameter(constraint):
    # The host of each statement would bind it, to a value of its choice.
    p = m.PyPlanner()
    with pytest.raises(m.LumaretRewriteError, match="holds no parameter"):
        p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}]))
    assert not p.has_registered_policies()


@pytest.mark.parametrize("sql,params", [
    ("SELECT o.id, o.amount * :k AS v FROM orders o", {"k": 2}),
    ("SELECT o.id, o.amount * @k AS v FROM orders o", {"k": 2}),
    ("SELECT o.id, o.amount * $k AS v FROM orders o", {"k": 2}),
    ("SELECT o.id, o.amount * ?2 AS v FROM orders o WHERE o.cust < ?1", (5, 2)),
])
def test_a_named_parameter_of_sqlite_is_copied_into_the_check(sql, params):
    con = sqlite3.connect(":memory:")
    fill(con, "?")
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(dict(CATALOG, dialect="sqlite")))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "_OUTPUT_.v > 20", "on_fail": "REMOVE"}]))
    out = p.transform_registered(sql)
    expected = sorted(r for r in con.execute(sql, params).fetchall() if r[-1] > 20)
    assert sorted(con.execute(out, params).fetchall()) == expected, out
