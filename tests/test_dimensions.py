"""Policies that read dimension tables and dimension subqueries, run on DuckDB.

Oracle: a REMOVE policy over rows of orders promises that the query sees exactly the orders rows that pass
the constraint, each once. The allowed rows are worked out here in Python from the data; the rewritten query
must return what the original query returns on a database whose orders table holds only those rows. An
orders row is judged by the one dimension row its keys name: a region with no row, or with two, fails.
"""

import json
import sqlite3
from collections import Counter
from decimal import Decimal

import duckdb
import pytest

import quenmark._lumaret as m

ORDERS = [(1, "east", 100, 1), (2, "east", 250, 2), (3, "west", 50, 1), (4, "west", 400, 3),
          (5, "north", 70, 2), (6, "south", 30, 4), (7, None, 20, 1)]
# north has two rows, south none.
REGIONS = [("east", 2, 200, "z1"), ("west", 3, 1000, "z2"), ("north", 1, 50, "z1"), ("north", 5, 500, "z1")]
LIMITS = [("east", 300), ("east", 150), ("west", 100)]
ZONES = [("z1", 90), ("z2", 1000)]
# One row per (region, cust); several per region.
QUOTAS = [("east", 1, 100), ("east", 2, 100), ("west", 1, 60), ("west", 3, 60)]
CUSTOMERS = [(1, "a"), (2, "b"), (3, "c"), (4, "d")]
SETTINGS = [(75,)]
# Keyed by an integer: customer 3 has two rows, 4 none.
CREDIT = [(1, 200), (2, 60), (3, 1000), (3, 5)]

TABLES = {
    "orders": ("id INTEGER, region VARCHAR, amount INTEGER, cust INTEGER", ORDERS),
    "regions": ("region VARCHAR, rate INTEGER, lim INTEGER, zone VARCHAR", REGIONS),
    "limits": ("region VARCHAR, lim INTEGER", LIMITS),
    "zones": ("zone VARCHAR, cap INTEGER", ZONES),
    "quotas": ("region VARCHAR, cust INTEGER, cap INTEGER", QUOTAS),
    "customers": ("id INTEGER, name VARCHAR", CUSTOMERS),
    "settings": ("max_amount INTEGER", SETTINGS),
    "credit": ("cust INTEGER, lim INTEGER", CREDIT),
}


def database(orders=ORDERS, settings=SETTINGS):
    con = duckdb.connect()
    for name, (columns, rows) in TABLES.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        rows = orders if name == "orders" else settings if name == "settings" else rows
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
    return con


def _kill():
    raise RuntimeError("policy violated")


def one_row(rows, **key):
    found = [row for row in rows if all(row[k] == v for k, v in key.items())]
    return found[0] if len(found) == 1 else None


def region_row(region):
    row = one_row([dict(region=r, rate=rate, lim=lim, zone=z) for r, rate, lim, z in REGIONS], region=region)
    return row


def credit_limit(cust):
    limits = [lim for c, lim in CREDIT if c == cust]
    return limits[0] if len(limits) == 1 else None


def max_limit(region):
    values = [lim for r, lim in LIMITS if r == region]
    return max(values) if values else None


# name: (policy fields, which orders rows it allows)
POLICIES = {
    "table": (
        {"dimensions": ["regions"], "dimension_aliases": {"r": "regions"},
         "constraint": "orders.amount <= r.lim AND r.region = orders.region"},
        lambda o: region_row(o[1]) is not None and o[2] <= region_row(o[1])["lim"],
    ),
    "subquery": (
        {"dimension_queries": {"q": "(SELECT region, max(lim) AS lim FROM limits GROUP BY region)"},
         "constraint": "orders.amount <= q.lim AND q.region = orders.region"},
        lambda o: max_limit(o[1]) is not None and o[2] <= max_limit(o[1]),
    ),
    # zones is reached through regions only.
    "through another dimension": (
        {"dimensions": ["zones", "regions"], "dimension_aliases": {"z": "zones", "r": "regions"},
         "constraint": "orders.amount <= z.cap AND z.zone = r.zone AND r.region = orders.region"},
        lambda o: region_row(o[1]) is not None and o[2] <= dict(ZONES)[region_row(o[1])["zone"]],
    ),
    "two key columns": (
        {"dimensions": ["quotas"],
         "constraint": "orders.amount <= quotas.cap AND quotas.region = orders.region AND quotas.cust = orders.cust"},
        lambda o: any(q[0] == o[1] and q[1] == o[3] and o[2] <= q[2] for q in QUOTAS),
    ),
    # Integer keys compare exactly: the dimension is joined (text keys, whose collation the catalog does
    # not tell, are read by subqueries).
    "integer key": (
        {"dimensions": ["credit"], "constraint": "orders.amount <= credit.lim AND credit.cust = orders.cust"},
        lambda o: credit_limit(o[3]) is not None and o[2] <= credit_limit(o[3]),
    ),
    # The catalog declares customers.id unique: the dimension is joined as it is, without grouping it.
    "declared unique key": (
        {"dimensions": ["customers"], "dimension_aliases": {"c": "customers"},
         "constraint": "c.name <> 'c' AND c.id = orders.cust"},
        lambda o: o[3] != 3,
    ),
    "linked to nothing": (
        {"dimensions": ["settings"], "constraint": "orders.amount <= settings.max_amount"},
        lambda o: o[2] <= SETTINGS[0][0],
    ),
}

QUERIES = {
    "plain": "SELECT id, amount FROM orders",
    "star": "SELECT * FROM orders",
    "alias": "SELECT o.id FROM orders AS o WHERE o.amount > 0",
    "self-join": "SELECT a.id, b.id FROM orders AS a JOIN orders AS b ON a.cust = b.cust",
    "own join of the dimension": "SELECT o.id, r.rate FROM orders AS o JOIN regions AS r ON r.rate = o.cust",
    "own join by its name": "SELECT orders.id, regions.lim FROM orders JOIN regions ON regions.rate = orders.cust",
    "own join on the policy's key": "SELECT o.id, r.lim FROM orders AS o LEFT JOIN regions AS r ON r.region = o.region",
    "left join": "SELECT c.id, o.id FROM customers AS c LEFT JOIN orders AS o ON o.cust = c.id",
    "right join": "SELECT c.id, o.id FROM customers AS c RIGHT JOIN orders AS o ON o.cust = c.id",
    "full join": "SELECT c.id, o.id FROM customers AS c FULL JOIN orders AS o ON o.cust = c.id",
    "derived": "SELECT d.id FROM (SELECT id, amount FROM orders) AS d",
    "cte": "WITH x AS (SELECT * FROM orders) SELECT id FROM x",
    "union all": "SELECT id FROM orders UNION ALL SELECT id FROM orders WHERE amount > 60",
    "grouped": "SELECT region, count(*), sum(amount) FROM orders GROUP BY region",
    "engine's names": "SELECT __lumaret_dim.id FROM orders AS __lumaret_dim",
    "comma join": "SELECT o.id, c.name FROM customers AS c, orders AS o WHERE o.cust = c.id",
    "nested join": "SELECT o.id, c.name FROM (customers AS c JOIN orders AS o ON o.cust = c.id)",
    "window": "SELECT id, sum(amount) OVER (PARTITION BY region) FROM orders",
    "distinct": "SELECT DISTINCT region FROM orders",
    "qualified star": "SELECT o.* FROM orders AS o",
    "exists with star": "SELECT c.id FROM customers AS c WHERE EXISTS (SELECT * FROM orders AS o WHERE o.cust = c.id)",
    "in": "SELECT c.id FROM customers AS c WHERE c.id IN (SELECT o.cust FROM orders AS o WHERE o.amount > 40)",
    "scalar subquery": "SELECT c.id, (SELECT max(o.amount) FROM orders AS o WHERE o.cust = c.id) FROM customers AS c",
    "own join on the declared key, filtered": "SELECT o.id, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust "
                                              "WHERE c.name <> 'b'",
    "own outer join on the declared key": "SELECT o.id, c.name FROM orders AS o LEFT JOIN customers AS c "
                                          "ON c.id = o.cust AND c.name <> 'a'",
}


CATALOG = {"tables": {name: {"columns": [c.split()[0] for c in columns.split(", ")],
                             "types": dict(c.split() for c in columns.split(", "))}
                      for name, (columns, _) in TABLES.items()}}
# A dimension linked to nothing is joined when the catalog counts one row in it.
ONE_SETTINGS_ROW = json.loads(json.dumps(CATALOG))
ONE_SETTINGS_ROW["tables"]["settings"]["row_count"] = 1
ONE_SETTINGS_ROW["unique_columns"] = [["customers", "id"]]


def planner(fields, on_fail="REMOVE", catalog=None):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "on_fail": on_fail, **fields}]))
    # Synced after registration: a policy is checked against the catalog it is registered under, and these
    # row-level constraints read columns that are not unique.
    if catalog:
        p.sync_catalog(json.dumps(catalog))
    return p


def rows(con, sql):
    return Counter(con.execute(sql).fetchall())


@pytest.mark.parametrize("query", sorted(QUERIES))
@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_a_query_sees_the_allowed_rows_once(policy, query):
    fields, allowed = POLICIES[policy]
    kept = [o for o in ORDERS if allowed(o)]
    assert 0 < len(kept) < len(ORDERS)
    rewritten = planner(fields, catalog=ONE_SETTINGS_ROW).transform_registered(QUERIES[query])
    assert rows(database(), rewritten) == rows(database(orders=kept), QUERIES[query]), rewritten


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_a_dimension_with_a_declared_unique_key_is_read_without_counting_its_rows(dialect):
    fields, _ = POLICIES["declared unique key"]
    declared = planner(fields, catalog=ONE_SETTINGS_ROW).transform_registered(QUERIES["plain"], dialect=dialect)
    undeclared = planner(fields, catalog=CATALOG).transform_registered(QUERIES["plain"], dialect=dialect)
    assert "count(*)" in undeclared and "count(*)" not in declared, declared


@pytest.mark.parametrize("policy", sorted(POLICIES))
def test_a_limited_query_picks_from_the_allowed_rows(policy):
    fields, allowed = POLICIES[policy]
    # The policy's keys are not returned: the rows are checked before the limit picks them.
    rewritten = planner(fields, catalog=ONE_SETTINGS_ROW).transform_registered(
        "SELECT amount FROM orders ORDER BY id LIMIT 4")
    assert database().execute(rewritten).fetchall() == [(o[2],) for o in ORDERS if allowed(o)][:4], rewritten


# The group check reads the rate of each row's region.
AGGREGATE = {"dimensions": ["regions"], "dimension_aliases": {"r": "regions"},
             "constraint": "sum(orders.amount * r.rate) <= 1000 AND r.region = orders.region"}
AGGREGATE_ORACLE = (
    "SELECT o.region, sum(o.amount) FROM orders AS o JOIN regions AS r ON r.region = o.region "
    "WHERE o.region IN (SELECT region FROM regions GROUP BY region HAVING count(*) = 1) "
    "GROUP BY o.region HAVING sum(o.amount * r.rate) <= 1000")
GROUPED_SPELLINGS = {
    "plain": "SELECT region, sum(amount) FROM orders GROUP BY region",
    "join": "SELECT o.region, sum(o.amount) FROM orders AS o JOIN customers AS c ON c.id = o.cust GROUP BY o.region",
    "derived": "SELECT d.region, sum(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region",
    "cte": "WITH c AS (SELECT region, amount FROM orders) SELECT region, sum(amount) FROM c GROUP BY region",
    "own join of the dimension": "SELECT o.region, sum(o.amount) FROM orders AS o LEFT JOIN regions AS r "
                                 "ON r.rate = o.cust GROUP BY o.region",
}


@pytest.mark.parametrize("partial_push", [False, True])
@pytest.mark.parametrize("spelling", sorted(GROUPED_SPELLINGS))
def test_an_aggregate_policy_checks_each_group_over_its_rows_dimension_values(spelling, partial_push):
    con = database()
    expected = rows(con, AGGREGATE_ORACLE)
    assert 0 < len(expected) < len(rows(con, GROUPED_SPELLINGS["plain"]))
    rewritten = planner(AGGREGATE).transform_registered(GROUPED_SPELLINGS[spelling], use_partial_push=partial_push)
    assert rows(con, rewritten) == expected, rewritten


def test_an_aggregate_policy_over_rows_a_derived_table_carries():
    con = database()
    rewritten = planner(AGGREGATE).transform_registered("SELECT count(*) FROM (SELECT orders.region FROM orders) AS d")
    # The rows that pass the row part (east and west) sum to more than 1000: the one group is removed.
    assert rows(con, rewritten) == Counter(), rewritten
    loose = dict(AGGREGATE, constraint=AGGREGATE["constraint"].replace("1000", "5000"))
    rewritten = planner(loose).transform_registered("SELECT count(*) FROM (SELECT orders.region FROM orders) AS d")
    assert rows(con, rewritten) == Counter({(4,): 1}), rewritten


def test_a_policy_reads_its_dimension_whole_whatever_governs_the_dimension_table():
    # A KILL policy on regions fires on the query's own reads of regions, never on the orders policy's reads.
    p = m.PyPlanner()
    loose = dict(AGGREGATE, constraint=AGGREGATE["constraint"].replace("1000", "5000"))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "on_fail": "REMOVE", **loose},
                                        {"sources": ["regions"], "constraint": "regions.rate < 3", "on_fail": "KILL"}]))
    con = database()
    carried = p.transform_registered("SELECT count(*) FROM (SELECT orders.region FROM orders) AS d")
    assert rows(con, carried) == Counter({(4,): 1}), carried
    grouped = p.transform_registered(GROUPED_SPELLINGS["plain"])
    assert rows(con, grouped) == rows(con, AGGREGATE_ORACLE.replace("1000", "5000")), grouped
    with pytest.raises(duckdb.Error, match="policy violated"):
        con.execute(p.transform_registered("SELECT rate FROM regions")).fetchall()


# Dimension entries written with blanks around them name the same tables and aliases as the trimmed ones,
# as source names do.
BLANKED_DIMENSIONS = {
    "table": {"dimensions": [" regions "], "dimension_aliases": {" r ": "\u00a0regions\t"},
              "constraint": POLICIES["table"][0]["constraint"]},
    "table without alias": {"dimensions": ["\tregions "],
                            "constraint": "orders.amount <= regions.lim AND regions.region = orders.region"},
    "subquery": {"dimension_queries": {" q ": " " + POLICIES["subquery"][0]["dimension_queries"]["q"] + "\n"},
                 "constraint": POLICIES["subquery"][0]["constraint"]},
}


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("policy", sorted(BLANKED_DIMENSIONS))
def test_dimension_entries_are_trimmed_like_sources(policy, on_fail):
    blanked = BLANKED_DIMENSIONS[policy]
    trimmed = {key: [v.strip() for v in value] if isinstance(value, list)
               else {k.strip(): v.strip() for k, v in value.items()} if isinstance(value, dict) else value
               for key, value in blanked.items()}
    query = "SELECT id, amount FROM orders WHERE id IN (1, 3)"
    rewritten = planner(blanked, on_fail).transform_registered(query)
    assert rewritten == planner(trimmed, on_fail).transform_registered(query)
    # Orders 1 and 3 pass every one of these policies.
    assert rows(database(), rewritten) == Counter({(1, 100): 1, (3, 50): 1}), rewritten
    if on_fail == "KILL":
        with pytest.raises(duckdb.Error, match="policy violated"):
            database().execute(planner(blanked, on_fail).transform_registered("SELECT id FROM orders")).fetchall()


@pytest.mark.parametrize("fields, message", [
    ({"dimensions": ["regions"], "dimension_aliases": {" r ": "regions", "r": "regions"}}, "duplicate dimension alias 'r'"),
    ({"dimension_queries": {"q ": "(SELECT 1 AS region)", "q": "(SELECT 2 AS region)"}},
     "duplicate dimension query alias 'q'"),
    ({"dimensions": [" "]}, "dimension table name must be non-empty"),
    ({"dimensions": ["regions"], "dimension_aliases": {" ": "regions"}}, "must be non-empty"),
])
def test_dimension_entries_that_trim_to_nothing_or_to_one_name_are_refused(fields, message):
    with pytest.raises(m.LumaretRewriteError, match=message):
        planner(dict(fields, constraint="orders.amount < 500"))


@pytest.mark.parametrize("order_id, violates", [(1, False), (2, True), (5, True), (6, True), (7, True)])
def test_kill_fires_on_a_row_without_its_one_dimension_row(order_id, violates):
    rewritten = planner(POLICIES["table"][0], "KILL").transform_registered(
        f"SELECT d.id FROM (SELECT * FROM orders WHERE id = {order_id}) AS d")
    con = database()
    if violates:
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten).fetchall()
    else:
        assert con.execute(rewritten).fetchall() == [(order_id,)]


@pytest.mark.parametrize("policy", ["table", "subquery", "through another dimension"])
def test_update_changes_the_allowed_rows_only(policy):
    fields, allowed = POLICIES[policy]
    con = database()
    con.execute(planner(fields).transform_registered("UPDATE orders SET amount = amount + 1000"))
    changed = {id for id, amount in con.execute("SELECT id, amount FROM orders").fetchall() if amount >= 1000}
    assert changed == {o[0] for o in ORDERS if allowed(o)}


def test_update_kills_on_a_row_without_its_dimension_row():
    rewritten = planner(POLICIES["table"][0], "KILL").transform_registered("UPDATE orders SET amount = 0 WHERE id = 6")
    with pytest.raises(duckdb.Error, match="policy violated"):
        database().execute(rewritten)


@pytest.mark.parametrize("policy", ["table", "subquery"])
def test_merge_reads_the_allowed_source_rows(policy):
    fields, allowed = POLICIES[policy]
    con = database()
    con.execute("CREATE TABLE target (id INTEGER, amount INTEGER)")
    con.execute(planner(fields).transform_registered(
        "MERGE INTO target USING orders AS s ON target.id = s.id "
        "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.amount)"))
    assert sorted(con.execute("SELECT id FROM target").fetchall()) == [(o[0],) for o in ORDERS if allowed(o)]


def test_a_dimension_linked_to_nothing_must_hold_one_row():
    fields, _ = POLICIES["linked to nothing"]
    rewritten = planner(fields, catalog=ONE_SETTINGS_ROW).transform_registered(QUERIES["plain"])
    assert rows(database(settings=[(75,), (1000,)]), rewritten) == Counter()
    assert rows(database(settings=[]), rewritten) == Counter()




def warnings_of(fields, catalog):
    p = planner(fields, catalog=catalog)
    rewritten = p.transform_registered(QUERIES["plain"])
    return p.last_statement_rewrite_summary().warnings, rewritten


def test_the_scope_is_told_how_each_dimension_joins():
    joined = ("Dimension '{}' is joined for policy evaluation; query output multiplicity may increase if dimension "
              "cardinality or key relationships change")
    not_unique = ("Dimension '{}' join uses constraint equality but the dimension key column is not marked unique "
                  "in the catalog; rows may duplicate if the relationship is not one-to-one")
    fields = POLICIES["table"][0]
    assert warnings_of(fields, CATALOG)[0] == [not_unique.format("regions"), joined.format("regions")]
    unique = dict(CATALOG, unique_columns=[["regions", "region"]])
    assert warnings_of(fields, unique)[0] == [joined.format("regions")]
    assert warnings_of(POLICIES["subquery"][0], CATALOG)[0] == [not_unique.format("q"), joined.format("q")]


@pytest.mark.parametrize("row_count, allowed", [(1, True), (2, False), (None, False)])
def test_a_dimension_linked_to_nothing_is_joined_when_the_catalog_counts_one_row(row_count, allowed):
    catalog = json.loads(json.dumps(CATALOG))
    catalog["tables"]["settings"]["row_count"] = row_count
    warnings, rewritten = warnings_of(POLICIES["linked to nothing"][0], catalog)
    kept = rows(database(), rewritten)
    if allowed:
        assert kept == rows(database(), "SELECT id, amount FROM orders WHERE amount <= 75")
        assert len(warnings) == 1 and "is joined" in warnings[0]
    else:
        # Left unjoined: the constraint that reads it fails on every row.
        assert kept == Counter()
        assert warnings == ["Dimension 'settings' was not joined: no equality link to the query or another dimension "
                            "in the policy constraint and catalog row count is not 1"]


@pytest.mark.parametrize("fields, query, message", [
    (POLICIES["table"][0], "WITH regions AS (SELECT 'south' AS region, 9 AS rate, 999 AS lim, 'z' AS zone) "
                           "SELECT id FROM orders", "a CTE named regions hides the table"),
    (POLICIES["subquery"][0], "SELECT id FROM orders WHERE id IN (WITH limits AS (SELECT 'south' AS region, 999 AS "
                              "lim) SELECT id FROM orders)", "a CTE named limits hides the table"),
    ({"dimension_queries": {"q": "DELETE FROM limits"}, "constraint": "q.region = orders.region"},
     "SELECT id FROM orders", "dimension subquery must be a query"),
    ({"dimension_queries": {"q": "SELEC region FROM limits"}, "constraint": "q.region = orders.region"},
     "SELECT id FROM orders", "dimension subquery: SQL parse error"),
    ({"dimension_queries": {"q": "(SELECT region FROM limits FOR UPDATE)"}, "constraint": "q.region = orders.region"},
     "SELECT id FROM orders", "dimension subquery must only read"),
    ({"dimension_queries": {"q": "SELECT 1; SELECT 2"}, "constraint": "q.region = orders.region"},
     "SELECT id FROM orders", "dimension subquery: "),
])
def test_refused(fields, query, message):
    with pytest.raises(m.LumaretRewriteError, match=message) as raised:
        planner(fields).transform_registered(query)
    assert raised.value.kind == "unsupported_statement"


def other_database(dialect, request):
    if dialect == "sqlite":
        con = sqlite3.connect(":memory:")
        for name, (columns, data) in TABLES.items():
            con.execute(f"CREATE TABLE {name} ({columns})")
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(data[0]))})", data)
        return con
    con = request.getfixturevalue("postgres_server").fresh_database("dimensions")
    with con.cursor() as cursor:
        for name, (columns, data) in TABLES.items():
            cursor.execute(f"CREATE TABLE {name} ({columns})")
            cursor.executemany(f"INSERT INTO {name} VALUES ({', '.join(['%s'] * len(data[0]))})", data)
    return con


@pytest.mark.parametrize("dialect", ["sqlite", "postgres"])
def test_other_dialects_see_the_allowed_rows_once(dialect, request):
    # The oracle: the query on DuckDB over the allowed orders rows only.
    con = other_database(dialect, request)
    for policy in sorted(set(POLICIES) - {"subquery"}):
        fields, allowed = POLICIES[policy]
        kept = database(orders=[o for o in ORDERS if allowed(o)])
        p = planner(fields, catalog=ONE_SETTINGS_ROW)
        for query in QUERIES.values():
            rewritten = p.transform_registered(query, dialect=dialect)
            assert Counter(con.execute(rewritten).fetchall()) == rows(kept, query), (policy, rewritten)
    for query in GROUPED_SPELLINGS.values():
        rewritten = planner(AGGREGATE).transform_registered(query, dialect=dialect)
        assert Counter(con.execute(rewritten).fetchall()) == rows(database(), AGGREGATE_ORACLE), rewritten
    con.close()


@pytest.mark.parametrize("dialect", ["sqlite", "postgres"])
def test_other_dialects_read_dimension_tables_and_refuse_dimension_subqueries(dialect, request):
    con = other_database(dialect, request)
    for policy in ("through another dimension", "two key columns"):
        fields, allowed = POLICIES[policy]
        rewritten = planner(fields).transform_registered(QUERIES["plain"], dialect=dialect)
        assert Counter(con.execute(rewritten).fetchall()) == Counter((o[0], o[2]) for o in ORDERS if allowed(o))
    con.close()
    with pytest.raises(m.LumaretRewriteError, match="DuckDB's SQL") as raised:
        planner(POLICIES["subquery"][0]).transform_registered(QUERIES["plain"], dialect=dialect)
    assert raised.value.kind == "unsupported_backend_capability"


# A dimension keyed by a column that `=` compares with the source's value looser than the dimension's rows are
# told apart: a BIGINT key against a DOUBLE value (2^53 and 2^53 + 1 both equal the double 2^53), a NUMERIC
# against a float, a text against a text of a case-insensitive collation. A row that two dimension rows match
# fails the query; never is it seen twice, or judged by one of them. The catalog gives the types as the
# databases' own catalogs write them (without the collation).
BIG = 2 ** 53
# name: (key column type and catalog type, value column type and catalog type, dimension rows (key, cap), the
# source value that two of them match where `=` is loose, the key types compare exactly, databases)
KEY_TYPES = {
    "bigint and double": (("BIGINT", "BIGINT"), ("DOUBLE PRECISION", "DOUBLE"),
                          [(BIG, 1000), (BIG + 1, 10), (7, 100)], float(BIG), False,
                          ("duckdb", "postgres", "sqlite")),
    "numeric and double": (("NUMERIC(20,0)", "numeric"), ("DOUBLE PRECISION", "double precision"),
                           [(Decimal(BIG), 1000), (Decimal(BIG + 1), 10), (Decimal(7), 100)], float(BIG), False,
                           ("duckdb", "postgres")),
    "text of a case-insensitive collation": (("VARCHAR", "VARCHAR"), ("VARCHAR COLLATE NOCASE", "VARCHAR"),
                                             [("a", 1000), ("A", 10), ("7", 100)], "a", False, ("duckdb",)),
    "bigint and bigint": (("BIGINT", "BIGINT"), ("BIGINT", "int8"),
                           [(BIG, 1000), (BIG + 1, 10), (7, 100)], BIG, True, ("duckdb", "postgres", "sqlite")),
}
KEY_TYPE_POLICY = {"sources": ["facts"], "dimensions": ["dims"], "on_fail": "REMOVE",
                   "constraint": "facts.amount <= dims.cap AND dims.k = facts.v"}


def typed_database(dialect, request):
    if dialect == "duckdb":
        return duckdb.connect()
    if dialect == "sqlite":
        return sqlite3.connect(":memory:")
    return request.getfixturevalue("postgres_server").fresh_database("dimension_key_types")


def load(con, dialect, table, columns, rows):
    con.execute(f"DROP TABLE IF EXISTS {table}")
    con.execute(f"CREATE TABLE {table} ({columns})")
    marker = "%s" if dialect == "postgres" else "?"
    for row in rows:
        con.execute(f"INSERT INTO {table} VALUES ({', '.join([marker] * len(row))})", row)


@pytest.mark.parametrize("case", sorted(KEY_TYPES))
def test_a_row_two_dimension_rows_match_fails_the_query(case, request):
    (key_type, key_text), (value_type, value_text), dimension, value, exact, dialects = KEY_TYPES[case]
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([KEY_TYPE_POLICY]))
    p.sync_catalog(json.dumps({"tables": {
        "dims": {"columns": ["k", "cap"], "types": {"k": key_text, "cap": "INTEGER"}},
        "facts": {"columns": ["id", "v", "amount"], "types": {"id": "INTEGER", "v": value_text, "amount": "INTEGER"}}}}))
    # Fact 1 is matched by the first two dimension rows where `=` is loose; 2 and 3 by the third, once.
    facts = [(1, value, 500), (2, "7" if isinstance(value, str) else 7, 50), (3, "7" if isinstance(value, str) else 7, 500)]
    for dialect in dialects:
        con = typed_database(dialect, request)
        # SQLite compares an integer with a real exactly.
        loose = not exact and dialect != "sqlite"

        def matches(rows, v):
            if isinstance(v, str):
                return [cap for k, cap in rows if k.lower() == v.lower()] if loose else [cap for k, cap in rows if k == v]
            return [cap for k, cap in rows if (float(k) == float(v) if loose else k == v)]

        for rows in (dimension, dimension[:1] + dimension[2:]):
            load(con, dialect, "dims", f"k {key_type}, cap INTEGER", rows)
            for query in ("SELECT id, amount FROM facts", "SELECT sum(amount) FROM facts"):
                load(con, dialect, "facts", f"id INTEGER, v {value_type}, amount INTEGER", facts)
                rewritten = p.transform_registered(query, dialect=dialect)
                assert ("LEFT JOIN" in rewritten) == (exact and dialect != "sqlite"), rewritten
                if any(len(matches(rows, f[1])) > 1 for f in facts):
                    with pytest.raises(Exception, match="(?i)more than one row"):
                        con.execute(rewritten).fetchall()
                    continue
                got = Counter(con.execute(rewritten).fetchall())
                allowed = [f for f in facts if len(matches(rows, f[1])) == 1 and f[2] <= matches(rows, f[1])[0]]
                load(con, dialect, "facts", f"id INTEGER, v {value_type}, amount INTEGER", allowed)
                assert got == Counter(con.execute(query).fetchall()), (dialect, rows, rewritten)
        con.close()


# The catalog declares customers.id unique. Data that breaks the declaration (a key twice) must not let a row
# through that the policy fails on (its key matches two customers): the query sees either exactly the
# allowed rows or none. NULL keys, which `=` never matches, keep the declaration.
DECLARED_UNIQUE_POLICY = {"sources": ["orders"], "dimensions": ["customers"], "dimension_aliases": {"c": "customers"},
                          "constraint": "c.name <> 'c' AND c.id = orders.cust"}
# An order without a customer key fails.
DECLARED_ORDERS = ORDERS + [(8, "east", 10, None)]
DECLARED_DATA = {
    "a key twice": CUSTOMERS + [(2, "b2")],
    "a key twice, one of them failing": CUSTOMERS + [(1, "c")],
    "NULL keys twice": CUSTOMERS + [(None, "n1"), (None, "n2")],
}
DECLARED_QUERIES = [
    "SELECT id, amount FROM orders",
    "SELECT o.id, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust",
    "SELECT o.id, c.name FROM orders AS o LEFT JOIN customers AS c ON c.id = o.cust WHERE c.name <> 'd'",
    "SELECT cust, count(*), sum(amount) FROM orders GROUP BY cust",
    "SELECT sum(amount) FROM orders",
]


def declared_database(dialect, request, customers):
    if dialect == "postgres":
        con = request.getfixturevalue("postgres_server").fresh_database("declared_unique")
        con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'policy violated'; "
                    "END $$ LANGUAGE plpgsql VOLATILE")
    else:
        con = typed_database(dialect, request)
        if dialect == "sqlite":
            con.create_function("lumaret_kill", 0, _kill)
        else:
            con.create_function("lumaret_kill", _kill, [], "BOOLEAN", side_effects=True)
    load(con, dialect, "orders", TABLES["orders"][0], DECLARED_ORDERS)
    load(con, dialect, "customers", TABLES["customers"][0], customers)
    return con


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite"])
@pytest.mark.parametrize("data", sorted(DECLARED_DATA))
def test_a_key_declared_unique_that_the_data_breaks_fails_closed(data, dialect, request):
    customers = DECLARED_DATA[data]
    ids = [id for id, _ in customers if id is not None]
    by_key = {id: [name for i, name in customers if i == id] for id, _ in customers}
    allowed = [o for o in DECLARED_ORDERS if len(by_key.get(o[3], [])) == 1 and by_key[o[3]][0] != "c"]
    oracle = duckdb.connect()
    load(oracle, "duckdb", "customers", TABLES["customers"][0], customers)
    broken = len(set(ids)) < len(ids)
    con = declared_database(dialect, request, customers)
    catalog = dict(CATALOG, unique_columns=[["customers", "id"]])
    fail_closed = [allowed, []] if broken else [allowed]
    try:
        for query in DECLARED_QUERIES:
            rewritten = planner(DECLARED_UNIQUE_POLICY, catalog=catalog).transform_registered(query, dialect=dialect)
            got = Counter(con.execute(rewritten).fetchall())
            expected = []
            for kept in fail_closed:
                load(oracle, "duckdb", "orders", TABLES["orders"][0], kept)
                expected.append(rows(oracle, query))
            assert got in expected, (rewritten, got, expected)
            killing = planner(DECLARED_UNIQUE_POLICY, "KILL", catalog=catalog).transform_registered(query, dialect=dialect)
            # SQLite reports the kill function's error as its own.
            with pytest.raises(Exception, match="policy violated|user-defined function raised exception"):
                con.execute(killing).fetchall()
        # A statement that is no query.
        load(con, dialect, "copy", "id INTEGER, amount INTEGER", [])
        con.execute(planner(DECLARED_UNIQUE_POLICY, catalog=catalog).transform_registered(
            "INSERT INTO copy SELECT id, amount FROM orders", dialect=dialect))
        copied = Counter(con.execute("SELECT id, amount FROM copy").fetchall())
        assert copied in [Counter((o[0], o[2]) for o in kept) for kept in fail_closed]
    finally:
        con.close()
