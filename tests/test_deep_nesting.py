"""Deeply nested statements are rewritten or refused with LumaretRewriteError, never crash the host, on whatever
stack the calling thread has: a thread with a 512 KiB stack, and the main thread with its default one."""

import json
import threading

import pytest

import quenmark._lumaret as m

SHAPES = {
    "scalar subqueries": lambda d: "SELECT " + "(SELECT " * d + "a FROM t" + ")" * d,
    "parentheses": lambda d: "SELECT " + "(" * d + "a" + ")" * d + " FROM t",
    "function arguments": lambda d: "SELECT " + "f(" * d + "a" + ")" * d + " FROM t",
    "CASE": lambda d: "SELECT " + "CASE WHEN a > 1 THEN " * d + "a" + " END" * d + " FROM t",
    "derived tables": lambda d: "SELECT * FROM " + "(SELECT * FROM " * d + "t" + ")" * d,
    "IN subqueries": lambda d: "SELECT a FROM t WHERE " + "a IN (SELECT a FROM t WHERE " * d + "a > 0" + ")" * d,
    "set operations": lambda d: "SELECT a FROM t" + " UNION (SELECT a FROM t" * d + ")" * d,
    "nested WITH": lambda d: "WITH c AS (" * d + "SELECT a FROM t" + ") SELECT a FROM c" * d,
    "UPDATE": lambda d: "UPDATE t SET a = " + "(SELECT " * d + "max(a) FROM t" + ")" * d,
}
DEPTHS = [10, 40, 120, 250]
POLICIES = [
    {"sources": ["t"], "constraint": "t.a > 5", "on_fail": "REMOVE"},
    {"sources": ["t"], "constraint": "max(t.a) > 1", "on_fail": "REMOVE"},
]


def rewrite_all(shape):
    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps(POLICIES))
    outcomes = []
    for depth in DEPTHS:
        try:
            outcomes.append(planner.transform_registered(SHAPES[shape](depth)) is not None)
        except m.LumaretRewriteError:
            outcomes.append("refused")
    return outcomes


def on_thread(stack_kib, body):
    """`body()` run on a thread of `stack_kib` KiB of stack (0: the default); its result or its exception."""
    result = {}

    def run():
        try:
            result["value"] = body()
        except BaseException as error:  # reported to the test's own thread
            result["error"] = error

    old = threading.stack_size(stack_kib * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    if "error" in result:
        raise result["error"]
    return result["value"]


@pytest.mark.parametrize("shape", SHAPES)
def test_small_thread_stack(shape):
    outcomes = on_thread(512, lambda: rewrite_all(shape))
    assert outcomes[0] is True  # shallow nesting is rewritten
    assert outcomes[-1] == "refused"


@pytest.mark.parametrize("shape", SHAPES)
def test_main_thread_stack(shape):
    outcomes = rewrite_all(shape)
    assert outcomes[0] is True


# A chain of CTEs carries the table's rows to the SELECT that groups them, however long the chain: each group
# is checked there, or the statement is refused; the check is never cut down to a row filter.
@pytest.mark.parametrize("length", [2, 33, 34, 60, 200])
def test_a_long_chain_of_ctes_keeps_the_group_check(length):
    import duckdb

    con = duckdb.connect()
    con.execute("CREATE TABLE lineitem (l_returnflag TEXT, l_quantity INTEGER)")
    con.execute("INSERT INTO lineitem VALUES ('A', 10), ('A', 20), ('N', 50), ('N', 60), ('R', 5), ('R', 90)")
    ctes = ["c0 AS (SELECT l_returnflag, l_quantity FROM lineitem)"]
    ctes += [f"c{i} AS (SELECT l_returnflag, l_quantity FROM c{i - 1})" for i in range(1, length)]
    sql = f"WITH {', '.join(ctes)} SELECT l_returnflag, sum(l_quantity) FROM c{length - 1} GROUP BY l_returnflag"
    planner = m.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"lineitem": {"columns": ["l_returnflag", "l_quantity"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["lineitem"], "constraint": "sum(lineitem.l_quantity) < 100",
                                               "on_fail": "REMOVE"}]))
    try:
        rewritten = planner.transform_registered(sql)
    except m.LumaretRewriteError:
        return
    expected = "SELECT l_returnflag, sum(l_quantity) FROM lineitem GROUP BY l_returnflag HAVING sum(l_quantity) < 100"
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(expected).fetchall()), rewritten


CHAINS = {
    "UNION ALL": lambda n: " UNION ALL ".join(["SELECT a FROM t"] * n),
    "EXCEPT and INTERSECT": lambda n: "SELECT a FROM t" + "".join(
        f" {'EXCEPT' if i % 2 else 'INTERSECT'} SELECT a FROM t WHERE a > {i}" for i in range(n - 1)),
    "in a derived table": lambda n: "SELECT count(*) FROM (" + " UNION ALL ".join(["SELECT a FROM t"] * n) + ") s",
    "in an IN subquery": lambda n: "SELECT a FROM t WHERE a IN (" + " UNION ALL ".join(["SELECT a FROM t"] * n) + ")",
}


# A flat chain of set operations is one level of nesting, however many arms it has: what DuckDB runs is
# rewritten on a default stack (and keeps the rows DuckDB keeps over the allowed rows); a chain longer than the
# stack can take is refused, on any stack, never a crash.
@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("chain", CHAINS)
def test_a_flat_chain_of_set_operations_is_one_level(chain, on_fail):
    import duckdb

    planner = m.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.a > 5", "on_fail": on_fail}]))
    allowed = duckdb.connect()
    allowed.execute("CREATE TABLE t AS SELECT * FROM range(6, 12) r(a)")
    # REMOVE runs over failing rows too; a KILL's wrap is judged where it does not fire.
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT * FROM range(6, 12) r(a)")
    if on_fail == "REMOVE":
        con.execute("INSERT INTO t VALUES (1), (2)")
    con.create_function("lumaret_kill", lambda: False, [], "BOOLEAN", side_effects=True)
    sql = CHAINS[chain](600)
    rewritten = on_thread(0, lambda: planner.transform_registered(sql))
    assert sorted(con.execute(rewritten).fetchall()) == sorted(allowed.execute(sql).fetchall())
    for stack_kib in (0, 512):
        with pytest.raises(m.LumaretRewriteError):
            on_thread(stack_kib, lambda: planner.transform_registered(CHAINS[chain](100_000)))
        assert on_thread(stack_kib, lambda: planner.transform_registered(CHAINS[chain](20))) is not None
