"""REMOVE policies enforced end to end: rewritten queries run on a real DuckDB.

Oracle for row-level policies: the rewritten query, on the full tables, returns exactly the rows that the
original query returns on tables that hold only the rows passing the policies.
"""

import json
from collections import Counter

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 1, "c"), (8, 9, "a")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (7, 5), (5, None), (8, 40)]
ORDERS_ROWS = [(1, "east", 400), (2, "east", 300), (3, "west", 900), (4, "west", 500), (5, "north", 100)]
CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"]}, "u": {"columns": ["id", "y"]},
                      "orders": {"columns": ["id", "region", "amount"]}}}

ROW_POLICIES = [
    {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "REMOVE"},
    {"sources": ["u"], "constraint": "u.y < 50", "on_fail": "REMOVE"},
]


def load(con, t_filter="TRUE", u_filter="TRUE"):
    create_tables(con, {
        "t": ("id INTEGER, x INTEGER, grp VARCHAR", T_ROWS),
        "u": ("id INTEGER, y INTEGER", U_ROWS),
        "orders": ("id INTEGER, region VARCHAR, amount INTEGER", ORDERS_ROWS),
    })
    # Rows that fail a policy (a NULL condition fails too) are taken out of the oracle's tables.
    con.execute(f"DELETE FROM t WHERE ({t_filter}) IS NOT TRUE")
    con.execute(f"DELETE FROM u WHERE ({u_filter}) IS NOT TRUE")
    return con


@pytest.fixture(scope="module")
def full_db():
    return load(duckdb.connect())


@pytest.fixture(scope="module")
def filtered_db():
    return load(duckdb.connect(), "t.x > 5", "u.y < 50")


def planner(specs):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps(specs))
    return p


@pytest.fixture(scope="module")
def row_planner():
    return planner(ROW_POLICIES)


def rows(con, sql):
    return Counter(con.execute(sql).fetchall())


ORACLE_QUERIES = [
    "SELECT * FROM t",
    "SELECT a.id, a.grp FROM t AS a WHERE a.id > 1",
    "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id",
    "SELECT t.id, u.y FROM t INNER JOIN u USING (id)",
    "SELECT u.id, t.x FROM u LEFT JOIN t ON u.id = t.id",
    "SELECT u.id, t.x FROM u LEFT JOIN t USING (id)",
    "SELECT u.id, t.x FROM t RIGHT JOIN u ON u.id = t.id",
    "SELECT u.id, t.id FROM u FULL JOIN t ON u.id = t.id",
    "SELECT count(*) FROM t CROSS JOIN u",
    "SELECT t.id, u.id FROM t, u WHERE t.id = u.id",
    "SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.grp = b.grp",
    "SELECT t.id, t2.id FROM t LEFT JOIN t AS t2 ON t.id + 1 = t2.id",
    "SELECT u.id FROM u SEMI JOIN t ON u.id = t.id",
    "SELECT u.id FROM u ANTI JOIN t ON u.id = t.id",
    "SELECT * FROM (u JOIN t ON u.id = t.id)",
    "SELECT u.id FROM u LEFT JOIN t ON u.id = t.id WHERE t.id IS NULL",
    "SELECT id FROM u WHERE id IN (SELECT id FROM t)",
    "SELECT id FROM u WHERE id NOT IN (SELECT id FROM t WHERE id IS NOT NULL)",
    "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id)",
    "SELECT id FROM u WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = u.id)",
    "SELECT id, (SELECT max(x) FROM t) AS m FROM u",
    "SELECT id, (SELECT count(*) FROM t WHERE t.id = u.id) FROM u",
    "SELECT id FROM u WHERE y < (SELECT max(x) FROM t) * 10",
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM t WHERE t.id = u.id) THEN 'yes' ELSE 'no' END FROM u",
    "SELECT coalesce((SELECT max(x) FROM t WHERE t.id = u.id), -1) FROM u",
    "SELECT u.id FROM u JOIN u AS v ON u.id = v.id AND u.id IN (SELECT id FROM t)",
    "SELECT count(*) FILTER (WHERE id IN (SELECT id FROM t)) FROM u",
    "SELECT grp, count(*) FROM t GROUP BY grp HAVING count(*) > (SELECT count(*) FROM u) - 5",
    "SELECT id FROM u ORDER BY (SELECT max(x) FROM t WHERE t.id = u.id) NULLS FIRST, id",
    "WITH c AS (SELECT * FROM t WHERE grp <> 'z') SELECT c.id, u.y FROM c JOIN u ON c.id = u.id",
    "WITH c AS (SELECT id FROM t) SELECT a.id FROM c AS a JOIN c AS b ON a.id = b.id",
    "SELECT id FROM t UNION SELECT id FROM u",
    "SELECT id FROM t UNION ALL SELECT id FROM u",
    "SELECT id FROM u EXCEPT SELECT id FROM t",
    "SELECT id FROM u INTERSECT SELECT id FROM t",
    "SELECT d.id FROM (SELECT * FROM t WHERE grp = 'a') AS d",
    "SELECT count(*) FROM (SELECT * FROM t) AS d",
    "SELECT d.grp, count(*), sum(d.x) FROM (SELECT * FROM t) AS d GROUP BY d.grp",
    "SELECT grp, count(*), sum(x), min(x) FROM t GROUP BY grp",
    "SELECT count(DISTINCT grp) FROM t",
    "SELECT id, row_number() OVER (ORDER BY id) FROM t",
    "SELECT id, sum(x) OVER (PARTITION BY grp) FROM t",
    "SELECT id FROM t QUALIFY row_number() OVER (PARTITION BY grp ORDER BY id) = 1",
    "SELECT id FROM t USING SAMPLE 100 PERCENT (bernoulli)",
    "SELECT grp, count(*) FROM t WHERE id > 1 GROUP BY grp USING SAMPLE 100%",
    "SELECT id FROM t TABLESAMPLE 100%",
    "SELECT * FROM (VALUES ((SELECT max(x) FROM t))) AS v(m)",
    # A column alias list renames the table's columns: the policy still reads its own (here id becomes x).
    "SELECT * FROM t AS o(x, id)",
    "SELECT o.c, o.a FROM t AS o(a, b, c) WHERE o.a > 1",
    "SELECT u.id, o.y FROM u JOIN t AS o(id, y) ON u.id = o.id",
    "SELECT u.id, o.y FROM u LEFT JOIN t AS o(id, y) USING (id)",
    "SELECT o.grp, count(*) FROM t AS o(i, x, grp) GROUP BY o.grp",
    # PIVOT and UNPIVOT, as statements, as FROM sources and as FROM suffixes: the rows are filtered first.
    "PIVOT t ON grp USING sum(x)",
    "PIVOT_WIDER t ON grp IN ('a', 'b') USING count(*) AS n, max(id) GROUP BY x",
    "SELECT * FROM (PIVOT t ON grp USING sum(x) GROUP BY id) AS p",
    "WITH p AS (PIVOT t AS q ON grp USING sum(x)) SELECT * FROM p",
    "PIVOT (SELECT * FROM t WHERE id > 1) ON grp USING sum(x)",
    "PIVOT t JOIN u USING (id) ON grp USING sum(y)",
    "PIVOT (TABLE t) ON grp USING min(x)",
    "SELECT * FROM t PIVOT (sum(x) FOR grp IN ('a', 'b', 'c'))",
    "SELECT * FROM (u JOIN t USING (id)) PIVOT (count(*) FOR grp IN ('a', 'b'))",
    "UNPIVOT t ON x, id INTO NAME k VALUE v",
    "SELECT * FROM (UNPIVOT u ON y INTO NAME k VALUE v) AS w",
    "SELECT * FROM t UNPIVOT (v FOR k IN (x, id))",
    # SUMMARIZE in FROM summarises the rows the policies leave.
    "SELECT column_name, min, max, count FROM (SUMMARIZE t)",
    "SELECT column_name, max FROM (SUMMARIZE SELECT x, grp FROM t WHERE id < 8) AS s",
    "SELECT column_name, max FROM (SUMMARIZE TABLE u)",
    "SELECT * FROM (DESCRIBE t)",
    # A CTE named like a policy table is the CTE; its own body is enforced as usual.
    "WITH t AS (SELECT * FROM u) SELECT * FROM t",
    "WITH t AS (SELECT id, y AS x FROM u) SELECT t.id, t.x FROM t WHERE t.x > 0",
    "WITH t AS (SELECT * FROM t WHERE x > 6) SELECT t.* FROM t",
    "WITH T AS (SELECT * FROM u) SELECT * FROM \"t\" WHERE id IN (SELECT id FROM t)",
    "WITH a AS (SELECT * FROM t), t AS (SELECT * FROM u) SELECT a.id, t.y FROM a JOIN t USING (id)",
    "WITH t AS (SELECT * FROM u) SELECT * FROM (WITH t AS (SELECT id FROM t) SELECT * FROM t) AS d",
    "SELECT d.id, t.x FROM (WITH t AS (SELECT * FROM u) SELECT * FROM t) AS d JOIN t USING (id)",
    "WITH RECURSIVE t AS (SELECT 1 AS id UNION ALL SELECT id + 1 FROM t WHERE id < 3) SELECT * FROM t",
    "WITH RECURSIVE t AS (SELECT id FROM t WHERE id = 2 UNION ALL SELECT id + 10 FROM t WHERE id < 20) "
    "SELECT * FROM t",
    "WITH RECURSIVE a AS (SELECT * FROM t), t AS (SELECT 1 AS id) SELECT * FROM a",
    "WITH u AS (SELECT * FROM t) SELECT u.* FROM u JOIN (SELECT * FROM u) AS w USING (id)",
    # A derived table named like a policy table, with a column of the policy's name: nothing lands on it.
    "SELECT t.id, t.x FROM (SELECT id, y AS x FROM u) AS t WHERE t.x > 0",
    # DuckDB reads a string in FROM as a table (or CTE) name.
    "SELECT * FROM 't'",
    "WITH t AS (SELECT * FROM u) SELECT * FROM 't'",
]


@pytest.mark.parametrize("sql", ORACLE_QUERIES)
def test_row_level_remove_matches_filtered_tables(row_planner, full_db, filtered_db, sql):
    rewritten = row_planner.transform_registered(sql)
    assert rows(full_db, rewritten) == rows(filtered_db, sql), rewritten


# Ways to read a policy table that a rewrite could miss: each must be enforced (the oracle holds) or refused.
BYPASS_ATTEMPTS = [
    "SELECT * FROM T",
    'SELECT * FROM "t"',
    "SELECT * FROM main.t",
    'SELECT * FROM "main"."T"',
    'SELECT * FROM t AS "x.y" WHERE "x.y".id > 1',
    "SELECT * FROM t AS exists_subquery",
    "SELECT * FROM (SELECT * FROM t) AS exists_subquery",
    "SELECT * FROM (SELECT * FROM t) AS in_subquery",
    "SELECT CASE WHEN (SELECT count(*) FROM t) > 3 THEN 'many' ELSE 'few' END",
    "SELECT u.id FROM u JOIN u AS v ON u.id = v.id AND u.id IN (SELECT id FROM t WHERE x IS NOT NULL)",
    "SELECT * FROM u JOIN (u AS w JOIN t ON w.id = t.id) ON u.id = w.id",
    "TABLE t",
    "SELECT id FROM u UNION ALL SELECT id FROM t",
    "SELECT id FROM u UNION ALL (SELECT id FROM t ORDER BY id)",
    "SELECT * FROM t LIMIT 100",
    # Columns of the query named like the wrapper's hidden columns cannot stand in for them.
    "SELECT *, 100 AS __lumaret_filter_x FROM t LIMIT 100",
    "SELECT * FROM t, (SELECT 100 AS __lumaret_filter_x) AS d LIMIT 100",
    "SELECT DISTINCT * FROM t LIMIT 100",
    "SELECT unnest(d), t.x FROM t, (SELECT 100 AS x, 100 AS __lumaret_filter_x) AS d LIMIT 100",
    "SELECT id, (SELECT max(x) FROM t) FROM u WINDOW w AS (ORDER BY id)",
    "SELECT * FROM u WHERE id IN (SELECT id FROM (TABLE t) AS s)",
    "WITH t AS (SELECT * FROM t) SELECT * FROM t",
    # Tables read by name or through SQL text.
    "SELECT * FROM query_table('t')",
    "SELECT * FROM query_table(['u', 't'])",
    "SELECT * FROM query_table(t)",
    "SELECT * FROM query_table(main.t)",
    "SELECT * FROM query_table('\"T\"')",
    "SELECT * FROM query_table('main.t')",
    "SELECT * FROM query_table('t' || '')",
    "SELECT * FROM query_table(concat('t', ''))",
    "SELECT * FROM query('SELECT * FROM t')",
    "SELECT * FROM query(E'SELECT * FROM t')",
    "SELECT * FROM query($$SELECT * FROM u$$)",
    "SELECT * FROM query('SELECT * FROM query_table(''t'')')",
    "SELECT * FROM query('WITH t AS (SELECT 1) SELECT * FROM t')",
    "SELECT * FROM u WHERE id IN (SELECT id FROM query_table('t'))",
    "SELECT * FROM pragma_storage_info('t')",
    "SELECT * FROM duckdb_table_sample('t')",
    "SELECT * FROM histogram(t, x)",
    "SELECT * FROM histogram_values('u', y)",
    "WITH t AS (SELECT * FROM u) SELECT * FROM query_table('t')",
    # Schema and database qualifications that the policies do not use.
    "SELECT * FROM memory.t",
    "SELECT * FROM memory.main.t",
    "SELECT * FROM u WHERE EXISTS (SELECT 1 FROM memory.main.t WHERE t.id = u.id)",
    "WITH t AS (SELECT * FROM u) SELECT * FROM main.t",
    # PIVOT and SUMMARIZE over a table read by name.
    "PIVOT query_table('t') ON grp USING sum(x)",
    "SELECT * FROM (SUMMARIZE SELECT * FROM query_table('t'))",
]


# Whatever the options: a strategy that cannot serve the statement refuses it, never passes it.
@pytest.mark.parametrize("options", [{}, {"use_partial_push": True}])
@pytest.mark.parametrize("sql", BYPASS_ATTEMPTS)
def test_bypass_attempts_are_enforced_or_refused(row_planner, full_db, filtered_db, sql, options):
    try:
        rewritten = row_planner.transform_registered(sql, **options)
    except m.LumaretRewriteError as error:
        assert error.kind in ("unsupported_statement", "rewrite_strategy_unavailable"), str(error)
        return
    assert rows(full_db, rewritten) == rows(filtered_db, sql), rewritten


# A limited query: REMOVE policies remove the rows before the limit picks, so that a removed row neither
# takes a place nor steers the order. Oracle: the query on the tables holding only the allowed rows.
LIMITED_QUERIES = [
    "SELECT id, grp FROM t ORDER BY id LIMIT 4",
    "SELECT id FROM u ORDER BY id OFFSET 1",
    "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id ORDER BY t.id LIMIT 3",
    # The output name x is u's y: the policy still reads t.x.
    "SELECT t.id, u.y AS x FROM t JOIN u ON t.id = u.id ORDER BY t.id LIMIT 5",
    "SELECT a.id, b.id AS id2 FROM t AS a JOIN t AS b ON a.grp = b.grp ORDER BY a.id, b.id LIMIT 6",
    "SELECT id FROM u WHERE id IN (SELECT id FROM t) ORDER BY id LIMIT 2",
    # Grouped: rows that fail are removed before they are grouped.
    "SELECT grp, count(*) FROM t GROUP BY grp ORDER BY grp LIMIT 2",
    # Wildcards.
    "SELECT * FROM t ORDER BY id LIMIT 4",
    "SELECT * EXCLUDE (x), x AS x2 FROM t ORDER BY 1 DESC LIMIT 4",
    "SELECT t.*, u.y FROM t JOIN u ON t.id = u.id ORDER BY t.id FETCH FIRST 3 ROWS ONLY",
    # Two output columns of one name.
    "SELECT t.id, u.id FROM t JOIN u ON t.id = u.id ORDER BY t.id LIMIT 3",
    # DISTINCT, on a returned column and on another.
    "SELECT DISTINCT x FROM t ORDER BY x LIMIT 3",
    "SELECT DISTINCT grp FROM t ORDER BY grp LIMIT 2",
    # Outer joins: a policy on t removes t's rows (they never join), never the preserved side's.
    "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id ORDER BY u.id LIMIT 100",
    "SELECT u.id, t.grp FROM t RIGHT JOIN u ON t.id = u.id ORDER BY u.id LIMIT 4",
    "SELECT u.id FROM u ANTI JOIN t ON t.id = u.id ORDER BY u.id LIMIT 100",
    # A window reads the rows around each row: they are checked before the windows see them.
    "SELECT id, lag(x) OVER (ORDER BY id), row_number() OVER (ORDER BY id) FROM t ORDER BY id LIMIT 4",
    "SELECT id FROM t QUALIFY lag(x) OVER (ORDER BY id) > 5 ORDER BY id LIMIT 3",
    "SELECT id FROM t ORDER BY lead(x) OVER (ORDER BY id) DESC NULLS LAST, id LIMIT 2",
]


@pytest.mark.parametrize("catalog", [False, True], ids=["no-catalog", "catalog"])
@pytest.mark.parametrize("sql", LIMITED_QUERIES)
def test_limited_queries_remove_rows_before_the_limit_picks(full_db, filtered_db, sql, catalog):
    p = m.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps(ROW_POLICIES))
    rewritten = p.transform_registered(sql)
    assert rows(full_db, rewritten) == rows(filtered_db, sql), rewritten


def test_limited_aggregating_query_removes_the_groups_before_the_limit_picks(full_db):
    p = planner([{"sources": ["orders"], "constraint": "sum(orders.amount) < 1000", "on_fail": "REMOVE"}])
    sql = "SELECT region, sum(amount) AS amount FROM orders GROUP BY region ORDER BY region LIMIT 2"
    expected = ("SELECT region, sum(amount) AS amount FROM orders GROUP BY region HAVING sum(amount) < 1000 "
                "ORDER BY region LIMIT 2")
    assert rows(full_db, p.transform_registered(sql)) == rows(full_db, expected)


REFUSED = [
    ("UPDATE t SET (x, grp) = (1, 'a')", "unsupported_statement", "tuple assignment"),
    ("MERGE INTO u USING t ON u.id = t.id WHEN MATCHED THEN DELETE", "unsupported_statement", "MERGE into a table"),
]


@pytest.mark.parametrize("sql, kind, words", REFUSED)
def test_statements_that_cannot_be_enforced_yet_are_refused(row_planner, sql, kind, words):
    with pytest.raises(m.LumaretRewriteError) as info:
        row_planner.transform_registered(sql)
    assert info.value.kind == kind
    assert words in str(info.value)


def test_rewritten_sql_text(row_planner):
    assert row_planner.transform_registered("SELECT * FROM t") == "SELECT * FROM t WHERE t.x > 5"
    assert (
        row_planner.transform_registered("SELECT u.id FROM u LEFT JOIN t AS a ON u.id = a.id")
        == "SELECT u.id FROM u LEFT JOIN t AS a ON u.id = a.id AND a.x > 5 WHERE u.y < 50"
    )


# Aggregate policies --------------------------------------------------------------------------------------

AGGREGATE_CASES = [
    # (policy constraint, query, independently written query that keeps the groups the policy allows)
    (
        "sum(orders.amount) < 1000",
        "SELECT region, sum(amount) FROM orders GROUP BY region",
        "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000",
    ),
    (
        "count(*) >= 2",
        "SELECT region, max(amount) FROM orders GROUP BY region",
        "SELECT region, max(amount) FROM orders GROUP BY region HAVING count(*) >= 2",
    ),
    (
        "max(orders.amount) <= 500",
        "SELECT o.region, count(*) FROM orders AS o GROUP BY o.region",
        "SELECT region, count(*) FROM orders GROUP BY region HAVING max(amount) <= 500",
    ),
]


@pytest.mark.parametrize("constraint, sql, expected", AGGREGATE_CASES)
def test_aggregate_policy_keeps_the_allowed_groups(full_db, constraint, sql, expected):
    p = planner([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}])
    assert rows(full_db, p.transform_registered(sql)) == rows(full_db, expected)


# An aggregate policy on a table read through a derived table is checked in the HAVING of the SELECT that
# aggregates the derived table's rows. (query, independently written query that keeps the allowed groups)
DERIVED_CASES = [
    ("SELECT d.region, sum(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    ("SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region",
     "SELECT region, count(*) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    # Column alias lists: the reused item under its new name (here the old name of another column), an
    # added item beyond the list.
    ("SELECT d.r, count(*) FROM (SELECT o.amount AS a, o.id AS b, o.region FROM orders AS o) AS d (b, a, r) "
     "GROUP BY d.r",
     "SELECT region, count(*) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    ("SELECT d.r, max(d.region) FROM (SELECT o.region AS r, o.region FROM orders AS o) AS d (r) GROUP BY d.r",
     "SELECT region, max(region) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    ('SELECT "x.y".region, count(*) FROM (SELECT region FROM orders) AS "x.y" GROUP BY "x.y".region',
     "SELECT region, count(*) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    # A wildcard, or an item of several columns, of the derived table cannot bring its own column of the
    # hidden item's name.
    ("SELECT d.region, sum(d.amount) FROM (SELECT * FROM orders, (SELECT 0 AS __lumaret_filter_policy_0_orders_amount)"
     " AS z) AS d GROUP BY d.region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    ("SELECT d.region, sum(d.amount) FROM (SELECT unnest(s), region, amount FROM orders, "
     "(SELECT {'__lumaret_filter_policy_0_orders_amount': 0} AS s) AS z ORDER BY 3) AS d GROUP BY d.region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000"),
    # The other branch reads the table itself and enforces the policy there.
    ("SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region "
     "UNION ALL SELECT region, count(*) FROM orders WHERE amount > 350 GROUP BY region",
     "SELECT region, count(*) FROM orders GROUP BY region HAVING sum(amount) < 1000 "
     "UNION ALL SELECT region, count(*) FROM orders WHERE amount > 350 GROUP BY region HAVING sum(amount) < 1000"),
]


@pytest.mark.parametrize("sql, expected", DERIVED_CASES)
def test_aggregate_policy_through_a_derived_table(full_db, sql, expected):
    p = planner([{"sources": ["orders"], "constraint": "sum(orders.amount) < 1000", "on_fail": "REMOVE"}])
    rewritten = p.transform_registered(sql)
    assert rows(full_db, rewritten) == rows(full_db, expected), rewritten
    # The check means something: the policy removes a group.
    assert rows(full_db, expected) != rows(full_db, sql)


def test_alias_list_on_a_table_with_aggregate_policies(full_db):
    # The aggregate is checked in the SELECT that groups the renamed rows, which must know which column the
    # policy sums: the catalog's column list names it, SELECT * does not.
    spec = [{"sources": ["orders"], "constraint": "sum(orders.amount) < 1000", "on_fail": "REMOVE"}]
    sql = "SELECT o.r, sum(o.a) FROM orders AS o(i, r, a) GROUP BY o.r"
    expected = "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) < 1000"
    with pytest.raises(m.LumaretRewriteError) as info:
        planner(spec).transform_registered(sql)
    assert info.value.kind == "unsupported_statement"
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "region", "amount"]}}}))
    p.register_policy_specs(json.dumps(spec))
    assert rows(full_db, p.transform_registered(sql)) == rows(full_db, expected)


def test_multi_source_policy_on_a_join(full_db):
    p = planner([{"sources": ["t", "u"], "constraint": "t.x + u.y > 20", "on_fail": "REMOVE"}])
    sql = "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id"
    expected = "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE t.x + u.y > 20"
    assert rows(full_db, p.transform_registered(sql)) == rows(full_db, expected)


@pytest.mark.parametrize(
    "sql, kind",
    [
        ("SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id)", "unsupported_statement"),
        ("SELECT * FROM (SELECT * FROM t) AS d JOIN u ON d.id = u.id", "unsupported_statement"),
        ("WITH c AS (SELECT * FROM t) SELECT * FROM c JOIN u ON c.id = u.id", "unsupported_statement"),
        ("SELECT id FROM t UNION SELECT id FROM u", "unsupported_policy_combination"),
    ],
)
def test_multi_source_policy_read_across_scopes_is_refused(sql, kind):
    p = planner([{"sources": ["t", "u"], "constraint": "t.x + u.y > 20", "on_fail": "REMOVE"}])
    with pytest.raises(m.LumaretRewriteError) as info:
        p.transform_registered(sql)
    assert info.value.kind == kind


# A policy over (t, u) whose conjuncts each concern one source: split per source under outer joins and
# between the operands of set operations; each part then works as a row-level policy on its own table.
SPLIT_POLICY = [{"sources": ["t", "u"], "constraint": "t.x > 5 AND u.y < 50", "on_fail": "REMOVE"}]


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id FROM t UNION SELECT id FROM u",
        "SELECT id FROM t EXCEPT SELECT id FROM u",
        "SELECT t.id, u.y FROM t LEFT JOIN u ON t.id = u.id",
        "SELECT t.id, u.y FROM t FULL JOIN u ON t.id = u.id",
    ],
)
def test_split_policy_matches_filtered_tables(full_db, filtered_db, sql):
    rewritten = planner(SPLIT_POLICY).transform_registered(sql)
    assert rows(full_db, rewritten) == rows(filtered_db, sql), rewritten


def test_set_operation_operand_reading_a_split_source_in_a_subquery_is_refused():
    with pytest.raises(m.LumaretRewriteError) as info:
        planner(SPLIT_POLICY).transform_registered(
            "SELECT id FROM t UNION SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id)"
        )
    assert info.value.kind == "unsupported_statement"


def test_statistics_and_summary_of_a_rewrite(row_planner):
    row_planner.transform_registered(
        "SELECT u.id FROM u WHERE u.id IN (SELECT id FROM t) AND u.id > 2", collect_stats=True
    )
    stats = row_planner.last_rewrite_stats()
    assert stats.select_scopes_analyzed == 2
    assert (stats.candidate_policies, stats.applicable_policies) == (2, 2)
    assert stats.ast_nodes_visited_rewrite > 0
    assert stats.policy_constraints_parsed_during_rewrite == 0
    summary = row_planner.last_statement_rewrite_summary()
    assert (summary.scope_count, summary.candidate_policies, summary.applicable_policies) == (2, 2, 2)


# Names resolved through the catalog: policies written with the schema, queries without it or the other way
# round. A name that the catalog does not settle (a database part, an unknown schema) and that may be a
# policy table is refused. s1 holds copies of t and u that no policy governs.
def catalog_planner(path, qualified):
    names = [f"{schema}.{table}" for schema in ("main", "s1") for table in ("t", "u")]
    if not qualified:
        names = [name.removeprefix("main.") for name in names]
    columns = {"t": ["id", "x", "grp"], "u": ["id", "y"]}
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({**path, "tables": {name: {"columns": columns[name[-1]]} for name in names}}))
    t, u = names[0], names[1]
    p.register_policy_specs(json.dumps([
        {"sources": [t], "constraint": f"{t}.x > 5", "on_fail": "REMOVE"},
        {"sources": [u], "constraint": f"{u}.y < 50", "on_fail": "REMOVE"},
    ]))
    return p


@pytest.fixture(scope="module")
def schema_dbs():
    def db(filtered):
        con = load(duckdb.connect(), "t.x > 5" if filtered else "TRUE", "u.y < 50" if filtered else "TRUE")
        con.execute("CREATE SCHEMA s1")
        con.execute("CREATE TABLE s1.t (id INTEGER, x INTEGER, grp VARCHAR)")
        con.executemany("INSERT INTO s1.t VALUES (?, ?, ?)", T_ROWS)
        con.execute("CREATE TABLE s1.u (id INTEGER, y INTEGER)")
        con.executemany("INSERT INTO s1.u VALUES (?, ?)", U_ROWS)
        return con
    return db(False), db(True)


CATALOG_SETUPS = [({"default_schema": "main"}, True), ({"search_path": ["main", "s1"]}, True),
                  ({"default_schema": "main"}, False)]


@pytest.mark.parametrize("path, qualified", CATALOG_SETUPS)
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM t",
        "SELECT * FROM main.t",
        "SELECT t.id, u.y FROM t JOIN main.u AS u ON t.id = u.id",
        "SELECT id FROM main.u WHERE id IN (SELECT id FROM t)",
        "SELECT a.id, b.id FROM t AS a, s1.t AS b WHERE a.id = b.id",
        "PIVOT main.t ON grp USING sum(x)",
    ],
)
def test_names_resolved_through_the_catalog(schema_dbs, path, qualified, sql):
    full, filtered = schema_dbs
    rewritten = catalog_planner(path, qualified).transform_registered(sql)
    assert rows(full, rewritten) == rows(filtered, sql), rewritten


@pytest.mark.parametrize("path, qualified", CATALOG_SETUPS)
@pytest.mark.parametrize("sql", ["SELECT * FROM memory.main.t", "SELECT * FROM memory.t",
                                 "SELECT * FROM u JOIN other.t USING (id)"])
def test_names_the_catalog_does_not_settle_are_refused(path, qualified, sql):
    with pytest.raises(m.LumaretRewriteError) as info:
        catalog_planner(path, qualified).transform_registered(sql)
    assert info.value.kind == "unsupported_statement"


# Reads that the rewrite cannot filter, in every statement that reads, whatever the policy's resolution:
# refused. (dialect, statement)
UNSEEN_READS = [
    ("duckdb", "SELECT * FROM query_table('t')"),
    ("duckdb", "INSERT INTO u SELECT id, x FROM query_table('t')"),
    ("duckdb", "MERGE INTO u USING query_table('t') AS s ON u.id = s.id WHEN MATCHED THEN DELETE"),
    ("duckdb", "UPDATE u SET y = 1 FROM query('SELECT * FROM t') AS s WHERE u.id = s.id"),
    ("duckdb", "DELETE FROM u USING pragma_storage_info('t') AS s"),
    ("duckdb", "SELECT (SELECT count(*) FROM query('FROM t')) AS n"),
    ("duckdb", "SELECT * FROM json_execute_serialized_sql('{}')"),
    ("postgres", "SELECT query_to_xml('SELECT * FROM t', true, false, '')"),
    ("postgres", "SELECT table_to_xml('t'::regclass, true, false, '')"),
    ("postgres", "SELECT u.id FROM u WHERE table_to_xml(u.id::text::regclass, true, false, '') IS NULL"),
    ("postgres", "SELECT * FROM dblink('dbname=x', 'SELECT 1') AS r"),
    ("postgres", "SELECT * FROM pg_stats WHERE tablename = 'u'"),
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL", "UDF fix_id", "RELATION UDF approve"])
@pytest.mark.parametrize("dialect, sql", UNSEEN_READS)
def test_reads_the_rewrite_cannot_see_are_refused(on_fail, dialect, sql):
    p = planner([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": on_fail}])
    with pytest.raises(m.LumaretRewriteError) as info:
        p.transform_registered(sql, dialect=dialect)
    assert info.value.kind == "unsupported_statement", str(info.value)


# Reads of other tables pass; SQL text goes to the database as printed from what was checked.
@pytest.mark.parametrize("dialect, sql, expected", [
    ("duckdb", "SELECT * FROM query('SELECT 1 AS a')", None),
    ("duckdb", "SELECT * FROM query_table('orders')", None),
    ("duckdb", "SELECT * FROM pragma_table_info('t')", None),
    ("postgres", "SELECT query_to_xml('SELECT * FROM orders', true, false, '')", None),
    ("duckdb", "SELECT * FROM query('from orders -- t\n')", "SELECT * FROM query('SELECT * FROM orders')"),
])
def test_named_reads_of_other_tables_pass(row_planner, dialect, sql, expected):
    assert row_planner.transform_registered(sql, dialect=dialect) == (expected or sql)


# PIVOT, UNPIVOT and SUMMARIZE aggregate or reshape rows outside any SELECT that the rewrite could check: only
# REMOVE policies without aggregates are served there.
@pytest.mark.parametrize("constraint, on_fail", [("t.x > 5", "KILL"), ("t.x > 5", "UDF fix_id"),
                                                 ("t.x > 5", "RELATION UDF approve"), ("sum(t.x) < 20", "REMOVE")])
@pytest.mark.parametrize("sql", [
    "PIVOT t ON grp USING sum(x)",
    "SELECT * FROM (UNPIVOT t ON x INTO NAME k VALUE v)",
    "SELECT * FROM t PIVOT (sum(x) FOR grp IN ('a'))",
    "SELECT * FROM (SUMMARIZE t)",
    "SELECT * FROM (SUMMARIZE SELECT grp FROM t WHERE id > 1)",
    "PIVOT (SELECT * FROM u JOIN t USING (id)) ON grp USING count(*)",
])
def test_pivot_and_summarize_serve_only_row_level_remove_policies(constraint, on_fail, sql):
    p = planner([{"sources": ["t"], "constraint": constraint, "on_fail": on_fail}])
    with pytest.raises(m.LumaretRewriteError) as info:
        p.transform_registered(sql)
    assert info.value.kind == "unsupported_statement", str(info.value)


def test_limited_windows_over_groups_see_only_the_groups_that_pass(full_db):
    # Ranked among every group, an allowed group's rank would tell where a removed group stands.
    p = planner([{"sources": ["orders"], "constraint": "sum(orders.amount) < 1000", "on_fail": "REMOVE"}])
    sql = ("SELECT region, sum(amount), rank() OVER (ORDER BY sum(amount) DESC) FROM orders GROUP BY region "
           "ORDER BY region LIMIT 3")
    expected = ("SELECT region, sum(amount), rank() OVER (ORDER BY sum(amount) DESC) FROM orders GROUP BY region "
                "HAVING sum(amount) < 1000 ORDER BY region LIMIT 3")
    assert rows(full_db, p.transform_registered(sql)) == rows(full_db, expected)
