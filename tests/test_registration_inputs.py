"""Registration as a host meets it: the records it refuses and what the ones it takes mean, judged on DuckDB
against the rows that every registered policy allows (computed here in Python, not by the rewriter)."""

import json
from decimal import Decimal

import duckdb
import pytest

from quenmark import _lumaret as m

ORDERS = [(1, 100), (2, 1500), (3, -1), (4, -2), (5, -3), (6, 999)]
CATALOG = {"tables": {"orders": {"columns": ["id", "amount"]}, "customers": {"columns": ["id", "amount"]},
                      "regions": {"columns": ["id", "cap"]}}}


def database():
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?)", ORDERS)
    con.execute("CREATE TABLE customers (id INTEGER, amount INTEGER)")
    con.execute("CREATE TABLE regions (id INTEGER, cap INTEGER)")
    return con


def record(constraint, **fields):
    return dict({"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}, **fields)


def planner(*records, catalog=None):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps(list(records)))
    return p


def ids(p, sql="SELECT id FROM orders"):
    return sorted(row[0] for row in database().execute(p.transform_registered(sql)).fetchall())


def allowed(*predicates):
    """The ids of the orders that every predicate (of amount) allows."""
    return sorted(i for i, amount in ORDERS if all(keep(amount) for keep in predicates))


# Refused records ----------------------------------------------------------------------------------------

BASE = '{"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "REMOVE"'


@pytest.mark.parametrize("text, error, message", [
    # An alias names one of the policy's own relations, never a table the statement may call by that name.
    (json.dumps([record("o.amount < 1000", source_aliases={"o": "customers"})]), m.LumaretRewriteError,
     "source alias 'o' names 'customers', which is not one of the policy's sources"),
    (json.dumps([record("r.cap > 0", dimension_queries={"q": "(SELECT 1 AS cap)"}, dimension_aliases={"r": "q"})]),
     m.LumaretRewriteError, "dimension alias 'r' names 'q': the alias of a subquery dimension names that subquery"),
    (json.dumps([record("q.cap > 0", dimension_queries={"q": "(SELECT 1 AS cap)"},
                        dimension_aliases={"q": "regions"})]),
     m.LumaretRewriteError, "dimension alias 'q' names 'regions'"),
    # The name as the statement would read it: " orders " is a quoted name of its own.
    (json.dumps([record("o.amount < 1000", source_aliases={"o": " orders "})]), m.LumaretRewriteError,
     "source alias 'o' names ' orders '"),
    # A key given twice, at any depth.
    ('[{"sources": ["orders"], "constraint": "o.amount < 1000", "on_fail": "REMOVE", '
     '"source_aliases": {"o": "orders", "o": "zzz"}}]', ValueError, "duplicate field `o` at line 1 column 116"),
    ('[{"sources": ["orders"], "constraint": "q.cap > 0", "on_fail": "REMOVE", "dimension_queries": '
     '{"q": "(SELECT 1 AS cap)", "q": "(SELECT 0 AS cap)"}}]', ValueError, "duplicate field `q`"),
    ('[' + BASE + ', "note": 1, "note": 2}]', ValueError, "duplicate field `note`"),
    ('[' + BASE + ', "on_fail": "KILL"}]', ValueError, "duplicate field `on_fail`"),
    # Exactly JSON: no byte-order mark, nothing after a NUL.
    ("\ufeff[" + BASE + "}]", ValueError, "a byte-order mark is not JSON at line 1 column 0"),
    ("[" + BASE + "}]\x00 not JSON ]]]", ValueError, "a NUL byte is not JSON at line 1 column 84"),
])
@pytest.mark.parametrize("with_catalog", [False, True])
def test_refused_records_register_nothing(text, error, message, with_catalog):
    p = m.PyPlanner()
    if with_catalog:
        p.sync_catalog(json.dumps(CATALOG))
    with pytest.raises(error) as info:
        p.register_policy_specs(text)
    assert message in str(info.value)
    assert not p.has_registered_policies()


def test_an_alias_of_a_table_the_policy_does_not_read_cannot_release_rows():
    # The record of the attack: refused, so the statement below never meets a constraint bound to its
    # derived table. The same constraint under an alias of its own source filters the orders.
    attack = "SELECT orders.id FROM orders, (SELECT 0 AS amount) AS customers"
    with pytest.raises(m.LumaretRewriteError):
        planner(record("o.amount < 1000", source_aliases={"o": "customers"}))
    p = planner(record("o.amount < 1000", source_aliases={"O": "Orders"}))
    assert ids(p, attack) == allowed(lambda a: a < 1000)


# What accepted records mean -----------------------------------------------------------------------------


@pytest.mark.parametrize("fields, expected", [
    ({"source_aliases": {"O": "orders"}}, {"source_aliases": {"o": "orders"}}),
    ({"dimension_queries": {"Q": "(SELECT 1 AS cap)"}, "dimension_aliases": {"q": "Q"}},
     {"dimension_queries": {"q": "(SELECT 1 AS cap)"}, "dimension_aliases": {"q": "Q"}}),
    ({"dimensions": ["regions"], "dimension_aliases": {"r": " REGIONS "}},
     {"dimension_tables": ["regions"], "dimension_aliases": {"r": "REGIONS"}}),
    ({"description": "caf\u00e9 \u2603", "sink": None}, {"description": "caf\u00e9 \u2603", "sink": None}),
])
def test_accepted_records_register_what_they_say(fields, expected):
    p = planner(record("orders.amount < 1000", **fields))
    [document] = json.loads(p.policies_json())
    for key, value in expected.items():
        assert document["Tvr"][key] == value, key


def test_escapes_read_as_the_characters_they_stand_for():
    text = '[{"sources": ["\\u006frders"], "constraint": "orders.amount \\u003c 1000", "on_fail": "REMOVE"}]'
    p = m.PyPlanner()
    p.register_policy_specs(text)
    assert ids(p) == allowed(lambda a: a < 1000)


# The same policy twice, a stricter bound, deletion --------------------------------------------------------

QUERY = "SELECT id FROM orders"


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL", "UDF keep_none", "UI"])
def test_a_policy_registered_twice_enforces_as_one(on_fail):
    once = planner(record("orders.amount < 1000", on_fail=on_fail))
    twice = planner(record("orders.amount < 1000", on_fail=on_fail))
    twice.register_policy_specs(json.dumps([record("orders.amount < 1000", on_fail=on_fail)]))
    assert twice.transform_registered(QUERY) == once.transform_registered(QUERY)
    assert len(json.loads(twice.policies_json())) == 2
    # Deleting one copy leaves the other enforced; deleting both leaves nothing.
    assert twice.delete_policy(constraint="orders.amount < 1000") is True
    assert twice.transform_registered(QUERY) == once.transform_registered(QUERY)
    assert twice.delete_policy(constraint="orders.amount < 1000") is True
    assert twice.transform_registered(QUERY) == QUERY


def test_a_failed_batch_keeps_the_records_before_it_and_a_retry_registers_the_rest():
    good = record("orders.amount < 1000")
    bad = record("o.amount > -3", source_aliases={"o": "customers"})
    last = record("orders.amount > -3")
    p = m.PyPlanner()
    with pytest.raises(m.LumaretRewriteError) as info:
        p.register_policy_specs(json.dumps([good, bad, last]))
    assert str(info.value).startswith("policies_json[1] (the records before it are registered): ")
    assert info.value.kind == "policy_parse"
    assert [d["Tvr"]["constraint"] for d in json.loads(p.policies_json())] == ["orders.amount < 1000"]
    # The natural retry sends the whole batch again, mended.
    p.register_policy_specs(json.dumps([good, record("orders.amount > -3"), last]))
    assert ids(p) == allowed(lambda a: a < 1000, lambda a: a > -3)


# Sets of REMOVE bounds on one column: whatever pruning keeps, the rows are the ones every policy allows.
BOUND_SETS = [
    ["orders.amount >= -1", "orders.amount >= -2"],
    ["orders.amount >= -2", "orders.amount >= -1"],
    ["orders.amount > -2", "orders.amount >= -2", "orders.amount > -2.0"],
    ["orders.amount < 1000", "orders.amount < 1000", "orders.amount <= 999"],
    ["orders.amount < 1e3", "orders.amount < +999.5", "orders.amount <= 1500"],
    ["orders.amount > -3", "amount > -2", "orders.amount < 1500", "orders.amount <> 100"],
    ["orders.amount > 9007199254740992", "orders.amount > -9007199254740993"],
]


def predicate(constraint):
    side, op, number = constraint.rsplit(" ", 2)
    value = Decimal(number)
    return {">": lambda a: a > value, ">=": lambda a: a >= value, "<": lambda a: a < value,
            "<=": lambda a: a <= value, "<>": lambda a: a != value}[op]


@pytest.mark.parametrize("constraints", BOUND_SETS, ids=" / ".join)
def test_pruned_bounds_filter_what_every_bound_filters_and_deletion_brings_back_the_pruned(constraints):
    p = planner(*[record(c) for c in constraints])
    assert ids(p) == allowed(*map(predicate, constraints))
    # Delete the policies one by one, the strictest first when it comes first: what is left is enforced.
    left = list(constraints)
    while left:
        assert p.delete_policy(constraint=left.pop(0)) is True
        assert ids(p) == allowed(*map(predicate, left)), left


def test_bounds_one_double_cannot_tell_apart_are_compared_as_written():
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, amount DECIMAL(38, 20))")
    con.execute("INSERT INTO orders VALUES (1, 0.1), (2, 0.100000000000000005), (3, 0.2)")
    for order in ([0, 1], [1, 0]):
        texts = ["orders.amount > 0.1", "orders.amount > 0.10000000000000001"]
        p = planner(*[record(texts[i]) for i in order])
        rows = con.execute(p.transform_registered("SELECT id FROM orders")).fetchall()
        assert sorted(r[0] for r in rows) == [3]


def test_aggregate_bounds_keep_the_strictest_group_check():
    sql = "SELECT amount > 0 AS positive, count(*) AS n FROM orders GROUP BY amount > 0"
    p = planner(record("count(orders.id) >= 2"), record("count(orders.id) >= 3"), record("count(orders.id) > 2"))
    assert sorted(database().execute(p.transform_registered(sql)).fetchall()) == [(False, 3), (True, 3)]
    for constraint in ("count(orders.id) > 2", "count(orders.id) >= 3"):
        p.delete_policy(constraint=constraint)
    assert sorted(database().execute(p.transform_registered(sql)).fetchall()) == [(False, 3), (True, 3)]
    p.register_policy_specs(json.dumps([record("count(orders.id) > 3")]))
    assert database().execute(p.transform_registered(sql)).fetchall() == []
