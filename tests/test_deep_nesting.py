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


@pytest.mark.parametrize("shape", SHAPES)
def test_small_thread_stack(shape):
    result = {}

    def run():
        try:
            result["outcomes"] = rewrite_all(shape)
        except BaseException as error:  # reported to the test's own thread
            result["error"] = error

    old = threading.stack_size(512 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    assert "error" not in result, result.get("error")
    assert result["outcomes"][0] is True  # shallow nesting is rewritten
    assert result["outcomes"][-1] == "refused"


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
