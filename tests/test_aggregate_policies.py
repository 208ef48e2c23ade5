"""Aggregate policies are checked where the rows are aggregated, whatever the spelling of the query.

Oracle: a policy such as sum(orders.amount) < 1000 (REMOVE) promises that no result row is computed from a
group of orders rows that breaks the constraint. Every spelling below asks the same question (per region, the
total amount), so each rewritten spelling must return exactly the groups of an independently written query:
the question grouped by region with the constraint as its HAVING clause. Those are the groups that satisfy
the constraint over their own rows, and only those.
"""

import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

ORDERS = [
    (1, "east", 400, 1), (2, "east", 300, 2),
    (3, "west", 900, 1), (4, "west", 500, 3), (9, "west", 50, 2),
    (5, "north", 100, 2), (6, "north", 2000, 3),
    (7, "south", None, 1), (8, "south", 50, 4),
]
CUSTOMERS = [(1, "a"), (2, "b"), (3, "c"), (4, "d")]


@pytest.fixture(scope="module")
def db():
    con = create_tables(duckdb.connect(), {
        "orders": ("id INTEGER, region VARCHAR, amount INTEGER, cust INTEGER", ORDERS),
        "customers": ("id INTEGER, name VARCHAR", CUSTOMERS),
    })
    con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
    con.create_function("allow", lambda violation: not violation, ["BOOLEAN"], "BOOLEAN")
    yield con
    con.close()


def _kill():
    raise RuntimeError("policy violated")


CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount", "cust"]},
                      "customers": {"columns": ["id", "name"]}}}


def planner(constraint, on_fail="REMOVE"):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}]))
    return p


def rows(con, sql):
    return Counter(con.execute(sql).fetchall())


# Per region, the total amount: equivalent spellings of one question.
SPELLINGS = {
    "plain": "SELECT region, sum(amount) FROM orders GROUP BY region",
    "comma join": "SELECT o.region, sum(o.amount) FROM orders AS o, customers AS c WHERE c.id = o.cust GROUP BY o.region",
    "join on": "SELECT o.region, sum(o.amount) FROM orders AS o JOIN customers AS c ON c.id = o.cust GROUP BY o.region",
    "left join": "SELECT o.region, sum(o.amount) FROM orders AS o LEFT JOIN customers AS c ON c.id = o.cust "
                 "GROUP BY o.region",
    "right join": "SELECT o.region, sum(o.amount) FROM customers AS c RIGHT JOIN orders AS o ON c.id = o.cust "
                  "GROUP BY o.region",
    "self-join": "SELECT o.region, sum(o.amount) FROM orders AS o JOIN orders AS p ON p.id = o.id GROUP BY o.region",
    "cte": "WITH c AS (SELECT region, amount FROM orders) SELECT region, sum(amount) FROM c GROUP BY region",
    "cte over a join": "WITH c AS (SELECT o.region, o.amount FROM orders AS o JOIN customers AS k ON k.id = o.cust) "
                       "SELECT region, sum(amount) FROM c GROUP BY region",
    "nested derived": "SELECT region, sum(amount) FROM (SELECT * FROM (SELECT region, amount FROM orders) AS a) AS b "
                      "GROUP BY region",
    "union all body": "SELECT region, sum(amount) FROM (SELECT region, amount FROM orders WHERE id <= 4 "
                      "UNION ALL SELECT region, amount FROM orders WHERE id > 4) AS d GROUP BY region",
    "grouping derived": "SELECT d.region, d.total FROM (SELECT region, sum(amount) AS total FROM orders "
                        "GROUP BY region) AS d",
    "window": "SELECT DISTINCT region, sum(amount) OVER (PARTITION BY region) FROM orders",
}

# (constraint, the question written by hand with the constraint over each group's own rows)
POLICIES = {
    "count": ("count(*) < 3", "SELECT region, sum(amount) FROM orders GROUP BY region HAVING count(*) < 3"),
    "count column": ("count(orders.amount) >= 2",
                     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING count(amount) >= 2"),
    "sum": ("sum(orders.amount) < 1000",
            "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    "avg": ("avg(orders.amount) < 600",
            "SELECT region, sum(amount) FROM orders GROUP BY region HAVING avg(amount) < 600"),
    "min": ("min(orders.amount) >= 100",
            "SELECT region, sum(amount) FROM orders GROUP BY region HAVING min(amount) >= 100"),
    "max": ("max(orders.amount) <= 900",
            "SELECT region, sum(amount) FROM orders GROUP BY region HAVING max(amount) <= 900"),
    "count distinct": ("count(DISTINCT orders.cust) >= 3",
                       "SELECT region, sum(amount) FROM orders GROUP BY region HAVING count(DISTINCT cust) >= 3"),
    "inside a function": ("coalesce(sum(orders.amount), 0) < 1000",
                          "SELECT region, sum(amount) FROM orders GROUP BY region HAVING coalesce(sum(amount), 0) < 1000"),
    # The row part is checked on the rows before they are grouped, the aggregate part on each group.
    "row and group": ("sum(orders.amount) < 1000 AND orders.amount > 100",
                      "SELECT region, sum(amount) FROM orders WHERE amount > 100 GROUP BY region "
                      "HAVING sum(amount) < 1000"),
}


@pytest.mark.parametrize("policy", sorted(POLICIES))
@pytest.mark.parametrize("spelling", sorted(SPELLINGS))
def test_every_spelling_keeps_the_groups_that_satisfy_the_constraint(db, spelling, policy):
    constraint, expected = POLICIES[policy]
    rewritten = planner(constraint).transform_registered(SPELLINGS[spelling])
    assert rows(db, rewritten) == rows(db, expected), rewritten


def test_the_policies_remove_some_groups_and_keep_others(db):
    everything = rows(db, SPELLINGS["plain"])
    for constraint, expected in POLICIES.values():
        assert 0 < len(rows(db, expected)) < len(everything), constraint


# Every row under 2001, the north group over it: a check of rows alone would pass.
BROKEN_BY_A_GROUP = "sum(orders.amount) < 2001"
HELD_BY_EVERY_GROUP = "sum(orders.amount) < 5000"


@pytest.mark.parametrize("spelling", sorted(SPELLINGS))
def test_kill_fires_on_a_group_that_breaks_the_constraint(db, spelling):
    sql = SPELLINGS[spelling]
    with pytest.raises(duckdb.Error, match="policy violated"):
        db.execute(planner(BROKEN_BY_A_GROUP, "KILL").transform_registered(sql)).fetchall()
    assert rows(db, planner(HELD_BY_EVERY_GROUP, "KILL").transform_registered(sql)) == rows(db, sql)


RELATION_SPELLINGS = ["plain", "join on", "cte", "nested derived", "union all body", "grouping derived"]


@pytest.mark.parametrize("spelling", RELATION_SPELLINGS)
def test_relation_udf_is_told_of_a_group_that_breaks_the_constraint(db, spelling):
    sql = SPELLINGS[spelling]
    assert rows(db, planner(BROKEN_BY_A_GROUP, "RELATION UDF allow").transform_registered(sql)) == Counter()
    assert rows(db, planner(HELD_BY_EVERY_GROUP, "RELATION UDF allow").transform_registered(sql)) == rows(db, sql)


# Other questions, each with the query written by hand that keeps what the constraint allows.
CHECKED_CASES = [
    # A SELECT that aggregates groups checks the groups they form together, each over all of its rows; the
    # groups below are not checked apart, which would leave the group above judged on part of its rows.
    ("sum(orders.amount) < 1000",
     "WITH t AS (SELECT region, sum(amount) AS s FROM orders GROUP BY region) SELECT sum(s) FROM t",
     "SELECT sum(amount) FROM orders HAVING sum(amount) < 1000"),
    ("count(*) >= 2",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d GROUP BY n",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) GROUP BY n HAVING sum(n) >= 2"),
    ("max(orders.amount) < 1000",
     "SELECT count(*) FROM (SELECT region, max(amount) AS top FROM orders GROUP BY region) AS d WHERE d.top > 200",
     "SELECT count(*) FROM (SELECT region, max(amount) AS top FROM orders GROUP BY region) WHERE top > 200 "
     "HAVING max(top) < 1000"),
    # A SELECT DISTINCT groups its rows: each distinct row stands for the rows it was made of, and the SELECT
    # that aggregates the distinct rows checks all the rows of its own groups.
    ("sum(orders.amount) < 1000",
     "SELECT n, count(*) FROM (SELECT DISTINCT region, cust AS n FROM orders) AS d GROUP BY n",
     "SELECT cust, count(DISTINCT region) FROM orders GROUP BY cust HAVING sum(amount) < 1000"),
    ("count(*) < 3",
     "SELECT region, sum(amount) FROM (SELECT DISTINCT id, region, amount FROM orders) AS d GROUP BY region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING count(*) < 3"),
    # INTERSECT keeps the rows both operands return, each standing for the rows of both that it is (a row of
    # orders that both return counted once). EXCEPT keeps rows of its first operand by testing the second's:
    # the kept rows are grouped (the operation's DISTINCT) and carry their groups' values; the tested rows are
    # checked one by one where they are tested. UNION is the DISTINCT of the rows of both operands.
    ("sum(orders.amount) < 1000",
     "SELECT region, count(*) FROM (SELECT region, cust FROM orders WHERE id < 7 INTERSECT "
     "SELECT region, cust FROM orders WHERE id > 2) AS d GROUP BY region",
     "SELECT region, count(*) FROM (SELECT region, cust FROM orders WHERE id < 7 INTERSECT "
     "SELECT region, cust FROM orders WHERE id > 2) AS k GROUP BY region HAVING (SELECT sum(o.amount) "
     "FROM orders AS o WHERE o.region = k.region AND EXISTS (SELECT 1 FROM orders AS a WHERE a.id < 7 "
     "AND a.region = o.region AND a.cust = o.cust) AND EXISTS (SELECT 1 FROM orders AS b WHERE b.id > 2 "
     "AND b.region = o.region AND b.cust = o.cust)) < 1000"),
    ("sum(orders.amount) < 1000",
     "SELECT region, count(*) FROM (SELECT region, cust FROM orders WHERE id < 7 EXCEPT "
     "SELECT region, cust FROM orders WHERE id > 4) AS d GROUP BY region",
     "SELECT region, count(*) FROM (SELECT region, cust, sum(amount) AS s FROM orders WHERE id < 7 "
     "GROUP BY region, cust) AS k WHERE NOT EXISTS (SELECT 1 FROM orders AS o "
     "WHERE o.id > 4 AND o.amount < 1000 AND o.region = k.region AND o.cust = k.cust) GROUP BY region "
     "HAVING sum(s) < 1000"),
    ("sum(orders.amount) < 1000",
     "SELECT n, count(*) FROM (SELECT cust AS n FROM orders WHERE id < 4 UNION SELECT cust FROM orders "
     "WHERE id > 5 UNION SELECT cust FROM orders WHERE id = 5) AS d GROUP BY n",
     "SELECT cust, 1 FROM orders WHERE id <> 4 GROUP BY cust HAVING sum(amount) < 1000"),
    # Windows over groups read the groups that HAVING kept, and are checked over the groups they read: in the
    # SELECT that groups, and in a SELECT that reads the groups through a derived table.
    ("sum(orders.amount) < 480",
     "SELECT n, count(*), sum(count(*)) OVER () FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d "
     "GROUP BY n",
     "SELECT n, count(*), sum(count(*)) OVER () FROM (SELECT cust, count(*) AS n, sum(amount) AS s FROM orders "
     "GROUP BY cust) GROUP BY n HAVING sum(s) < 480 QUALIFY sum(sum(s)) OVER () < 480"),
    ("sum(orders.amount) < 480",
     "SELECT cust, n, sum(n) OVER (ORDER BY cust) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d",
     "SELECT cust, n, w FROM (SELECT cust, n, s, sum(n) OVER (ORDER BY cust) AS w, sum(s) OVER (ORDER BY cust) AS ws "
     "FROM (SELECT cust, count(*) AS n, sum(amount) AS s FROM orders GROUP BY cust HAVING sum(amount) < 480)) "
     "WHERE s < 480 AND ws < 480"),
    # Groups of groups under an aggregate that their values cannot make up: the outer SELECT checks all the
    # rows of the inner groups it aggregates, which it reads again.
    ("count(DISTINCT orders.cust) > 3",
     "SELECT max(n) FROM (SELECT region, count(DISTINCT cust) AS n FROM orders GROUP BY region) AS d",
     "SELECT max(n) FROM (SELECT region, count(DISTINCT cust) AS n FROM orders GROUP BY region) "
     "HAVING (SELECT count(DISTINCT cust) FROM orders) > 3"),
    ("median(orders.amount) < 400 OR count(*) = 1",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS d GROUP BY n",
     "SELECT n, count(*) FROM (SELECT cust, count(*) AS n FROM orders GROUP BY cust) AS k GROUP BY n "
     "HAVING (SELECT median(amount) < 400 OR count(*) = 1 FROM orders WHERE cust IN "
     "(SELECT cust FROM orders GROUP BY cust HAVING count(*) = k.n))"),
    # The grouped table on the side an outer join null-extends: a customer that matches no group reads no
    # rows, not the rows whose group key is NULL (order 7's amount); the three groups read hold three rows.
    ("median(orders.id) > 0 AND count(*) <= 3",
     "SELECT count(*), count(d.n) FROM customers AS c LEFT JOIN (SELECT amount, count(*) AS n FROM orders "
     "GROUP BY amount) AS d ON d.amount = c.id * 100",
     "SELECT 4, 3"),
    ("median(orders.id) > 0 AND count(*) <= 2",
     "SELECT count(*), count(d.n) FROM customers AS c LEFT JOIN (SELECT amount, count(*) AS n FROM orders "
     "GROUP BY amount) AS d ON d.amount = c.id * 100",
     "SELECT 4, 3 WHERE false"),
    # Rows of a SELECT that does not aggregate are groups of one; windows are the groups of their values.
    ("avg(orders.amount) < 600", "SELECT id, amount FROM orders",
     "SELECT id, amount FROM orders WHERE amount < 600"),
    ("min(orders.amount) > 300", "SELECT o.id FROM orders AS o JOIN customers AS c ON c.id = o.cust",
     "SELECT id FROM orders WHERE amount > 300"),
    ("count(*) >= 2", "SELECT id, count(*) OVER (PARTITION BY region) FROM orders",
     "SELECT id, 1 FROM orders WHERE false"),
    ("sum(orders.amount) < 1000", "SELECT id, sum(amount) OVER (PARTITION BY region ORDER BY id) FROM orders",
     "SELECT id, s FROM (SELECT id, amount, sum(amount) OVER (PARTITION BY region ORDER BY id) AS s FROM orders) "
     "WHERE amount < 1000 AND s < 1000"),
    # Rows that a SEMI join only tests reach no group: each is checked where it is tested.
    ("sum(orders.amount) < 1000",
     "SELECT n, count(*) FROM (SELECT c.id AS n FROM customers AS c SEMI JOIN orders AS o ON o.cust = c.id) AS d "
     "GROUP BY n",
     "SELECT id, count(*) FROM customers AS c WHERE EXISTS (SELECT 1 FROM orders AS o WHERE o.cust = c.id "
     "AND o.amount < 1000) GROUP BY id"),
]


@pytest.mark.parametrize("constraint", ["sum(orders.amount) < 1000", "median(orders.amount) < 1000"])
def test_a_semi_join_test_is_checked_row_by_row_by_either_rewrite(db, constraint):
    sql = "SELECT c.id, count(*) FROM customers AS c SEMI JOIN orders AS o ON o.cust = c.id GROUP BY c.id"
    expected = rows(db, "SELECT id, count(*) FROM customers AS c WHERE EXISTS (SELECT 1 FROM orders AS o "
                        "WHERE o.cust = c.id AND o.amount < 1000) GROUP BY id")
    for partial_push in (False, True):
        rewritten = planner(constraint).transform_registered(sql, use_partial_push=partial_push)
        assert rows(db, rewritten) == expected, rewritten


@pytest.mark.parametrize("constraint, sql, expected", CHECKED_CASES)
def test_regrouped_rows_and_windows_are_checked_as_their_own_groups(db, constraint, sql, expected):
    rewritten = planner(constraint).transform_registered(sql)
    assert rows(db, rewritten) == rows(db, expected), rewritten


REFUSED = [
    # No row-level form: the engine never checks a single row against the whole table instead.
    ("sum(orders.amount) FILTER (WHERE orders.cust > 1) < 600", "SELECT id FROM orders"),
    ("stddev(orders.amount) < 600", "SELECT id FROM orders"),
    ("sum(orders.amount) OVER () < 600", "SELECT region, count(*) FROM orders GROUP BY region"),
    # One condition that checks a row and a group at once.
    ("sum(orders.amount) < 1000 OR orders.amount > 100", "SELECT region, count(*) FROM orders GROUP BY region"),
    # Rows that cannot be followed to the SELECT that aggregates them.
    ("sum(orders.amount) < 1000",
     "SELECT count(*) FROM (SELECT DISTINCT region, count(*) AS n FROM orders GROUP BY region) AS d"),
    ("sum(orders.amount) < 1000", "SELECT count(*) FROM (SELECT DISTINCT ON (region) region, amount FROM orders) AS d"),
    ("sum(orders.amount) < 1000", "SELECT count(*) FROM (SELECT DISTINCT * FROM orders) AS d"),
    ("sum(orders.amount) < 1000",
     "SELECT count(*) FROM (SELECT region FROM orders INTERSECT ALL SELECT region FROM orders) AS d"),
    ("sum(orders.amount) < 1000",
     "SELECT count(*) FROM (SELECT region, amount + 1 FROM orders EXCEPT SELECT region, cust FROM orders) AS d"),
    ("sum(orders.amount) < 1000", "SELECT count(*) FROM (SELECT amount FROM orders ORDER BY id LIMIT 3) AS d"),
    # Windows over groups that a SELECT above groups again: the window would read groups the SELECT above
    # checks only as a whole.
    ("sum(orders.amount) < 480",
     "SELECT count(*) FROM (SELECT cust, sum(count(*)) OVER (ORDER BY cust) AS cume FROM orders GROUP BY cust) AS d "
     "WHERE cume > 1"),
    # A column named like the engine's hidden column would be read in its place (the first of two names wins)
    # where the hidden column must come last, in a UNION ALL operand.
    ("sum(orders.amount) < 1000",
     "SELECT region, sum(amount) FROM (SELECT *, amount AS a2 FROM (SELECT 0 AS "
     "__lumaret_filter_policy_0_orders_amount) AS x, orders UNION ALL SELECT 0, id, region, amount, cust, amount "
     "FROM orders) AS d GROUP BY region"),
    # A CTE whose query reads a table named like the CTE itself: read where the CTE is read, the name would
    # mean the CTE.
    ("count(*) >= 2",
     "WITH customers AS (SELECT o.id FROM orders AS o WHERE o.cust <= (SELECT max(c.id) FROM customers AS c)) "
     "SELECT count(*) FROM customers"),
    # CTEs each reading the one before twice: following the rows would take for ever.
    ("sum(orders.amount) < 1000",
     "WITH a0 AS (SELECT amount FROM orders), " + ", ".join(
         f"a{i} AS (SELECT x.amount FROM a{i - 1} AS x, a{i - 1} AS y)" for i in range(1, 30)) +
     " SELECT sum(amount) FROM a29"),
]


@pytest.mark.parametrize("constraint, sql", REFUSED)
def test_what_cannot_be_checked_is_refused(constraint, sql):
    with pytest.raises(m.LumaretRewriteError) as info:
        planner(constraint).transform_registered(sql)
    assert info.value.kind in ("unsupported_statement", "rewrite_strategy_unavailable")


def test_union_all_operands_read_through_a_star_carry_the_columns_of_every_policy(db):
    """Operands that read one policy's table and not another's: each operand's columns stay in line with the
    others' whichever policy pads them, so every group is checked over its own rows of both tables."""
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": "coalesce(sum(orders.amount), 0) < 1000", "on_fail": "REMOVE"},
        {"sources": ["customers"], "constraint": "coalesce(max(customers.id), 0) < 4", "on_fail": "REMOVE"},
    ]))
    sql = ("WITH a AS (SELECT o.region AS k, sum(o.amount) AS s FROM orders AS o GROUP BY o.region), "
           "b AS (SELECT c.name AS k, count(*) AS s FROM customers AS c GROUP BY c.name), "
           "d AS (SELECT o.region AS k, count(*) AS s FROM orders AS o JOIN customers AS c ON c.id = o.cust "
           "GROUP BY o.region) "
           "SELECT k, sum(s) FROM (SELECT * FROM a UNION ALL SELECT * FROM b UNION ALL SELECT * FROM d) AS u GROUP BY k")
    expected = (
        "SELECT k, sum(s) FROM ("
        "SELECT region AS k, sum(amount) AS s, sum(amount) AS oa, NULL AS cm FROM orders GROUP BY region "
        "UNION ALL SELECT name, count(*), NULL, max(id) FROM customers GROUP BY name "
        "UNION ALL SELECT o.region, count(*), sum(o.amount), max(c.id) FROM orders AS o JOIN customers AS c "
        "ON c.id = o.cust GROUP BY o.region"
        ") GROUP BY k HAVING coalesce(sum(oa), 0) < 1000 AND coalesce(max(cm), 0) < 4")
    rewritten = p.transform_registered(sql)
    assert 0 < len(rows(db, expected)) < len(rows(db, sql))
    assert rows(db, rewritten) == rows(db, expected), rewritten


WINDOW_OVER_CARRIED_GROUPS = ("SELECT cust, n, sum(n) OVER (ORDER BY cust) FROM "
                              "(SELECT cust, count(*) AS n FROM orders WHERE cust IN (2, 4) GROUP BY cust) AS d")


def test_kill_fires_on_a_window_over_groups_that_breaks_the_constraint(db):
    """Each group passes (450 and 50) but the window over both (500) does not."""
    with pytest.raises(duckdb.Error, match="policy violated"):
        db.execute(planner("sum(orders.amount) < 480", "KILL").transform_registered(WINDOW_OVER_CARRIED_GROUPS)).fetchall()
    rewritten = planner("sum(orders.amount) < 501", "KILL").transform_registered(WINDOW_OVER_CARRIED_GROUPS)
    assert rows(db, rewritten) == rows(db, WINDOW_OVER_CARRIED_GROUPS)


def test_a_relation_udf_over_windows_of_carried_groups_is_refused():
    with pytest.raises(m.LumaretRewriteError, match="window aggregates over rows that a derived table"):
        planner("sum(orders.amount) < 480", "RELATION UDF allow").transform_registered(WINDOW_OVER_CARRIED_GROUPS)
