"""UI policies end to end: rewritten statements run on a real DuckDB whose UI functions record what they are
handed and answer per row.

The person's answer is a rule on the values a row arrives with: a row is kept when every value of the
policy's column x is NULL, odd or greater than 5. Oracle: the statement run without the policy on tables
holding only the rows that pass the policy or that the rule keeps.
"""

import inspect
import json
import os
import pathlib
import re
import shutil
import tempfile

import duckdb
import pytest

import quenmark._lumaret as m
from small_tables import create_tables

T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 2, "c"), (7, 4, "a"), (8, 9, "a"),
          (9, 0, "b"), (10, 5, "d")]
U_ROWS = [(1, 10), (2, 60), (3, 20), (6, 5), (8, 40), (9, 1)]
UI_POLICY = {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "UI"}
CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"], "types": {"id": "INTEGER", "x": "INTEGER", "grp": "VARCHAR"}},
                      "u": {"columns": ["id", "y"]},
                      "w": {"columns": ["id", "x"]}},
           "unique_columns": [["t", "id"]]}


def x_allowed(x):
    return x is None or x % 2 == 1 or x > 5


def kept_by_person(values):
    return all(x_allowed(v) for name, v in values.items() if name == "x" or name.endswith(".x"))


class Recorder:
    """A UI function of `arity` value columns: records each call as (values by name, texts) and answers by
    `kept_by_person`."""

    def __init__(self, texts):
        self.calls = []
        self.texts = texts

    def function(self, arity):
        def call(*args):
            values, texts = args[:arity], args[arity:]
            names = json.loads(texts[2])
            assert len(names) == arity
            self.calls.append((dict(zip(names, values)), texts))
            return kept_by_person(dict(zip(names, values)))

        call.__signature__ = inspect.Signature(
            [inspect.Parameter(f"a{i}", inspect.Parameter.POSITIONAL_ONLY) for i in range(arity + self.texts)])
        return call


def database(t_rows=T_ROWS):
    return create_tables(duckdb.connect(), {
        "t": ("id INTEGER, x INTEGER, grp VARCHAR", t_rows),
        "u": ("id INTEGER, y INTEGER", U_ROWS),
        "w": ("id INTEGER, x INTEGER", []),
    })


def with_function(con, name, types, texts):
    recorder = Recorder(texts)
    con.create_function(name, recorder.function(len(types)), [*types, *["VARCHAR"] * texts], "BOOLEAN",
                        side_effects=True, null_handling="special")
    return recorder


def planner(specs=(UI_POLICY,)):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps(list(specs)))
    return p


ALLOWED_T = [row for row in T_ROWS if x_allowed(row[1])]
FAILING_T = [row for row in T_ROWS if not (row[1] is not None and row[1] > 5)]


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


# (query, the names of the values, their types, the rows of t that fail and reach the person, as the
# values the person sees)
SELECT_CASES = [
    ("SELECT id, grp FROM t", ["t.x", "id", "grp"], ["INTEGER", "INTEGER", "VARCHAR"],
     [{"t.x": x, "id": i, "grp": g} for i, x, g in FAILING_T]),
    ("SELECT o.id * 10 AS ten FROM t AS o WHERE o.id < 7", ["t.x", "ten"], ["INTEGER", "INTEGER"],
     [{"t.x": x, "ten": i * 10} for i, x, _ in FAILING_T if i < 7]),
    # A wildcard: the catalog's columns.
    ("SELECT * FROM t WHERE grp <> 'b'", ["t.x", "id", "x", "grp"], ["INTEGER", "INTEGER", "INTEGER", "VARCHAR"],
     [{"t.x": x, "id": i, "x": x, "grp": g} for i, x, g in FAILING_T if g != "b"]),
    ("SELECT DISTINCT grp FROM t", ["t.x", "grp"], ["INTEGER", "VARCHAR"],
     [{"t.x": x, "grp": g} for _, x, g in FAILING_T]),
    # Grouped, a row-level condition: each row before grouping, with the values a row has.
    ("SELECT grp, count(*) AS n, max(x) AS top FROM t GROUP BY grp", ["t.x", "grp"], ["INTEGER", "VARCHAR"],
     [{"t.x": x, "grp": g} for _, x, g in FAILING_T]),
    # Both occurrences of a table read twice.
    ("SELECT a.id, b.id AS other FROM t AS a JOIN t AS b ON b.id = a.id + 1", ["a.x", "b.x", "id", "other"],
     ["INTEGER"] * 4,
     [{"a.x": a[1], "b.x": b[1], "id": a[0], "other": b[0]} for a in T_ROWS for b in T_ROWS
      if b[0] == a[0] + 1 and not (a[1] is not None and a[1] > 5 and b[1] is not None and b[1] > 5)]),
    ("SELECT id FROM t WHERE id < 3 UNION ALL SELECT id FROM t WHERE id > 8", ["t.x", "id"], ["INTEGER", "INTEGER"],
     [{"t.x": x, "id": i} for i, x, _ in FAILING_T if i < 3 or i > 8]),
    ("WITH c AS (SELECT id, x AS v FROM t) SELECT v FROM c", ["t.x", "id", "v"], ["INTEGER"] * 3,
     [{"t.x": x, "id": i, "v": x} for i, x, _ in FAILING_T]),
    # A policy table read in a subquery.
    ("SELECT u.id, u.y FROM u WHERE u.id IN (SELECT id FROM t)", ["t.x", "id"], ["INTEGER", "INTEGER"],
     [{"t.x": x, "id": i} for i, x, _ in FAILING_T]),
]


def sort_calls(calls):
    return sorted(calls, key=lambda values: json.dumps(values, sort_keys=True, default=str))


@pytest.mark.parametrize("sql, names, types, reaching", SELECT_CASES)
def test_failing_rows_reach_the_person_who_decides_whether_they_stay(sql, names, types, reaching):
    rewritten = planner().transform_registered(sql, ui_stream_endpoint="/tmp/stream")
    con = database()
    recorder = with_function(con, "address_violating_rows", types, 4)
    got = rows(con, rewritten)
    assert got == rows(database(ALLOWED_T), sql), rewritten
    assert {json.dumps(list(values)) for values, _ in recorder.calls} <= {json.dumps(names)}
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(reaching), rewritten
    for _, texts in recorder.calls:
        assert texts == ("t.x > 5", "", json.dumps(names, separators=(",", ":")), "/tmp/stream")


# A row the person refuses is removed before the limit picks, as a REMOVE policy removes it: it takes no place,
# and the rows after it move up (under OFFSET too). Every failing row the SELECT reads is asked about.
@pytest.mark.parametrize("sql, places", [
    ("SELECT id, x FROM t ORDER BY id LIMIT 7", slice(0, 7)),
    ("SELECT id, x FROM t ORDER BY id LIMIT 3 OFFSET 2", slice(2, 5)),
])
def test_a_limit_picks_among_the_rows_the_person_allows(sql, places):
    con = database()
    recorder = with_function(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER"], 4)
    got = con.execute(planner().transform_registered(sql)).fetchall()
    assert got == [(i, x) for i, x, _ in sorted(T_ROWS) if x_allowed(x)][places]
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(
        {"t.x": x, "id": i, "x": x} for i, x, _ in FAILING_T)


def test_a_group_that_fails_reaches_the_person_with_its_output_columns():
    policy = {"sources": ["t"], "constraint": "count(*) >= 3", "on_fail": "UI"}
    sql = "SELECT grp, count(*) AS n, min(x) AS x FROM t GROUP BY grp"
    con = database()
    recorder = with_function(con, "address_violating_rows", ["VARCHAR", "BIGINT", "INTEGER"], 4)
    got = rows(con, planner([policy]).transform_registered(sql))
    groups = rows(database(), sql)
    # The person sees each group of fewer than three rows and keeps it when its x is allowed.
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(
        {"grp": g, "n": n, "x": x} for g, n, x in groups if n < 3)
    assert got == [(g, n, x) for g, n, x in groups if n >= 3 or x_allowed(x)]


@pytest.mark.parametrize("sql", [
    "SELECT d.grp, count(*) FROM (SELECT grp, x FROM t) AS d GROUP BY d.grp",
    "WITH c AS (SELECT grp, x FROM t) SELECT grp, sum(x) FROM c GROUP BY grp",
])
def test_a_group_check_of_rows_read_through_another_query_is_refused(sql):
    # The group is formed where the person cannot be shown it; the rows alone do not judge the group.
    policy = {"sources": ["t"], "constraint": "count(*) >= 3", "on_fail": "UI"}
    with pytest.raises(m.LumaretRewriteError) as info:
        planner([policy]).transform_registered(sql)
    assert info.value.kind == "unsupported_statement"


def test_a_join_asks_about_the_joined_rows():
    # A value of u among the arguments keeps the check above the join. (With values of t alone, the database
    # may ask about rows of t before the join drops them.)
    sql = "SELECT t.id, u.y FROM t JOIN u ON t.id = u.id"
    con = database()
    recorder = with_function(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER"], 4)
    assert rows(con, planner().transform_registered(sql)) == rows(database(ALLOWED_T), sql)
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(
        {"t.x": x, "id": i, "y": dict(U_ROWS)[i]} for i, x, _ in FAILING_T if i in dict(U_ROWS))


def test_insert_select_writes_the_rows_the_person_allows():
    policy = {**UI_POLICY, "sink": "w"}
    sql = "INSERT INTO w SELECT id, x FROM t"
    con = database()
    with_function(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER"], 4)
    con.execute(planner([policy]).transform_registered(sql))
    oracle = database(ALLOWED_T)
    oracle.execute(sql)
    assert rows(con, "SELECT * FROM w") == rows(oracle, "SELECT * FROM w")


HOSTILE = "it's\n'); DROP TABLE t; --"


def test_hostile_texts_reach_the_function_as_they_are(tmp_path):
    policy = {**UI_POLICY, "constraint": "t.x > 5 AND t.grp <> 'it''s'", "description": HOSTILE}
    sql = 'SELECT id AS "we\'ird""name" FROM t'
    con = database()
    recorder = with_function(con, "address_violating_rows", ["VARCHAR", "INTEGER", "INTEGER"], 4)
    rewritten = planner([policy]).transform_registered(sql, ui_stream_endpoint=HOSTILE)
    assert len(rows(con, rewritten)) == len(ALLOWED_T)
    assert recorder.calls
    for _, texts in recorder.calls:
        assert texts == (policy["constraint"], HOSTILE, '["t.grp","t.x","we\'ird\\"name"]', HOSTILE)
    assert len(rows(con, "SELECT * FROM t")) == len(T_ROWS)


# ---------------------------------------------------------------------------------------------------------
# UPDATE


def grp_after(con):
    return rows(con, "SELECT id, x, grp FROM t")


def test_update_approval_only_changes_the_rows_allowed():
    sql = "UPDATE t SET grp = 'z' WHERE id < 8"
    rewritten = planner().transform_registered(sql, ui_update_mode="approval_only")
    con = database()
    # The policy's column, the assigned column and the identity column, as the row holds them.
    recorder = with_function(con, "lumaret_ui_approve", ["INTEGER", "VARCHAR", "INTEGER"], 3)
    con.execute(rewritten)
    oracle = database()
    oracle.execute(sql + " AND (x > 5 OR x IS NULL OR x % 2 = 1)")
    assert grp_after(con) == grp_after(oracle)
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(
        {"t.x": x, "grp": g, "id": i} for i, x, g in FAILING_T if i < 8)
    assert {texts for _, texts in recorder.calls} == {("t.x > 5", "", '["t.x","grp","id"]')}


def test_update_approval_shows_the_row_as_it_will_be_written():
    # A policy on the written row judges the new value and shows it to the person.
    policy = {**UI_POLICY, "sink": "t"}
    sql = "UPDATE t SET x = x + 1 WHERE id < 8"
    con = database()
    recorder = with_function(con, "lumaret_ui_approve", ["INTEGER", "INTEGER", "INTEGER"], 3)
    con.execute(planner([policy]).transform_registered(sql))
    written = {i: (i, None if x is None else x + 1, g) for i, x, g in T_ROWS if i < 8}
    asked = [row for row in written.values() if not (row[1] is not None and row[1] > 5)]
    assert sort_calls(values for values, _ in recorder.calls) == sort_calls(
        {"t.x": x, "x": x, "id": i} for i, x, _ in asked)
    expected = {i: written[i] if i in written and x_allowed(written[i][1]) else (i, x, g) for i, x, g in T_ROWS}
    assert grp_after(con) == sorted(expected.values(), key=repr)


def test_update_asks_only_about_rows_inside_its_where_and_the_remove_policies():
    policies = [UI_POLICY, {"sources": ["t"], "constraint": "t.grp <> 'b'", "on_fail": "REMOVE"}]
    sql = "UPDATE t SET grp = 'z' WHERE id < 8 OR id = 9"
    for mode, function, types, texts in [("approval_only", "lumaret_ui_approve", ["INTEGER", "VARCHAR", "INTEGER"], 3),
                                         ("edited_rows", "address_violating_rows", ["INTEGER", "INTEGER", "VARCHAR"], 4)]:
        con = database()
        recorder = with_function(con, function, types, texts)
        con.execute(planner(policies).transform_registered(sql, ui_stream_endpoint="/tmp/s", ui_update_mode=mode))
        assert sorted(values["id"] for values, _ in recorder.calls) == [
            i for i, x, g in FAILING_T if (i < 8 or i == 9) and g != "b"], mode


# The edited-rows follow-up under attack. Policies: the UI policy on t.x, a REMOVE policy hiding the rows of
# group b, a REMOVE and a KILL policy on the written group. The person keeps the rows the rule keeps; the
# stream then holds whatever an attacker writes into it.
EDITED_POLICIES = [
    UI_POLICY,
    {"sources": ["t"], "constraint": "t.grp <> 'b'", "on_fail": "REMOVE"},
    {"sources": ["t"], "sink": "t", "constraint": "t.grp <> 'bad'", "on_fail": "REMOVE"},
    {"sources": ["t"], "sink": "t", "constraint": "t.grp <> 'boom'", "on_fail": "KILL"},
]
EDITED_SQL = "UPDATE t SET grp = 'z' WHERE id < 8"


def edited_rows(stream, policies=EDITED_POLICIES, sql=EDITED_SQL):
    """The first statement run with the person's answers, and the follow-up statement."""
    p = planner(policies)
    first = p.transform_registered(sql, ui_stream_endpoint=str(stream), ui_update_mode="edited_rows")
    followup = p.last_ui_followup_sql()
    assert p.last_ui_followup_sql() is None
    con = database()
    recorder = with_function(con, "address_violating_rows", ["INTEGER", "INTEGER", "VARCHAR"], 4)

    def kill():
        raise ValueError("killed")

    con.create_function("lumaret_kill", kill, [], "BOOLEAN", side_effects=True)
    con.execute(first)
    return con, followup, recorder


def allowed_after_first():
    """Each row as the first statement leaves it, and the ids of the rows it handed to the person."""
    after, shown = {}, set()
    for i, x, g in T_ROWS:
        after[i] = (i, x, g)
        if i >= 8 or g == "b":
            continue
        if x is not None and x > 5:
            after[i] = (i, x, "z")
        else:
            shown.add(i)
            if x_allowed(x):
                after[i] = (i, x, "z")
    return after, shown


def stream_lines(rows):
    return "".join("\t".join(fields) + "\n" for fields in rows)


def test_the_follow_up_writes_only_what_the_person_may_decide(tmp_path):
    stream = tmp_path / "edits.tsv"
    con, followup, recorder = edited_rows(stream)
    after, shown = allowed_after_first()
    assert sorted(values["id"] for values, _ in recorder.calls) == sorted(shown) == [1, 6, 7]
    attack = [
        ("3", "hidden"), ("4", "hidden"),  # rows the REMOVE policy hides
        ("8", "outside"), ("10", "outside"),  # rows outside the UPDATE's WHERE
        ("2", "unseen"), ("5", "unseen"),  # rows that passed the policy and were never shown
        ("7", "bad"),  # a value the written row's REMOVE policy forbids
        ("1", "one"), ("1", "two"),  # one identity twice
        ("6", "it's \"q\", a;b|c 'x' --"),  # quotes and separators inside a value
    ]
    stream.write_text(stream_lines(attack))
    con.execute(followup)
    expected = dict(after)
    expected[6] = (6, 2, attack[-1][1])
    assert grp_after(con) == sorted(expected.values(), key=repr)


def test_a_value_failing_a_kill_policy_aborts_the_follow_up(tmp_path):
    stream = tmp_path / "edits.tsv"
    con, followup, _ = edited_rows(stream)
    before = grp_after(con)
    stream.write_text(stream_lines([("6", "fine"), ("7", "boom")]))
    with pytest.raises(duckdb.Error, match="killed"):
        con.execute(followup)
    assert grp_after(con) == before
    # A line with a field too many is refused whole.
    stream.write_text(stream_lines([("6", "fine"), ("7", "a", "b")]))
    with pytest.raises(duckdb.Error):
        con.execute(followup)
    assert grp_after(con) == before


def test_the_follow_up_reads_every_field_as_the_text_it_is(tmp_path):
    stream = tmp_path / "edits.tsv"
    con = duckdb.connect()
    con.execute("CREATE TABLE v (id INTEGER, s VARCHAR, d DOUBLE, k INTEGER)")
    texts = ["1e3", "12:00", '"q"', "0x10", "", "inf", "NULL", "\\N", " pad "]
    con.executemany("INSERT INTO v VALUES (?, 'old', 0, 0)", [(i,) for i in range(len(texts) + 1)])
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {"v": {"columns": ["id", "s", "d", "k"], "types": {
        "id": "INTEGER", "s": "VARCHAR", "d": "DOUBLE", "k": "INTEGER"}}}, "unique_columns": [["v", "id"]]}))
    p.register_policy_specs(json.dumps([{"sources": ["v"], "constraint": "v.k > 0", "on_fail": "UI"}]))
    first = p.transform_registered("UPDATE v SET s = 'new', d = 1", ui_stream_endpoint=str(stream),
                                   ui_update_mode="edited_rows")
    followup = p.last_ui_followup_sql()
    # The person keeps no row as the UPDATE would write it.
    con.create_function("address_violating_rows", lambda k, i, s, d, c, e, n, p: False,
                        ["INTEGER", "INTEGER", "VARCHAR", "DOUBLE"] + ["VARCHAR"] * 4, "BOOLEAN", side_effects=True)
    con.execute(first)
    assert rows(con, "SELECT id, s, d FROM v") == [(i, "old", 0.0) for i in range(len(texts) + 1)]
    # The person edited nothing.
    stream.write_text("")
    con.execute(followup)
    assert rows(con, "SELECT count(*) FROM v WHERE s = 'old'") == [(len(texts) + 1,)]
    doubles = ["1e3", "inf", "-0.5", "1e3", "2", "inf", "3", "4", "5"]
    stream.write_text(stream_lines((str(i), text, doubles[i]) for i, text in enumerate(texts)))
    con.execute(followup)
    assert rows(con, "SELECT id, s, d FROM v") == sorted(
        [(i, text, float(doubles[i])) for i, text in enumerate(texts)] + [(len(texts), "old", 0.0)], key=repr)


def test_hostile_names_in_the_follow_up(tmp_path):
    stream = tmp_path / "it's.tsv"
    con = duckdb.connect()
    con.execute('CREATE TABLE "h""t" ("k\'ey" INTEGER, "it\'s" VARCHAR, v INTEGER)')
    con.execute("INSERT INTO \"h\"\"t\" VALUES (1, 'a', 1), (2, 'b', 9)")
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {'"h""t"': {"columns": ["k'ey", "it's", "v"],
                                                     "types": {"k'ey": "INTEGER", "it's": "VARCHAR"}}},
                               "unique_columns": [['"h""t"', "k'ey"]]}))
    p.register_policy_specs(json.dumps([{"sources": ['"h""t"'], "constraint": '"h""t".v > 5', "on_fail": "UI"}]))
    rewritten = p.transform_registered('UPDATE "h""t" SET "it\'s" = \'new\'', ui_stream_endpoint=str(stream),
                                       ui_update_mode="edited_rows")
    recorder = with_function(con, "address_violating_rows", ["INTEGER", "INTEGER", "VARCHAR"], 4)
    con.execute(rewritten)
    assert [values for values, _ in recorder.calls] == [{'h"t.v': 1, "k'ey": 1, "it's": "a"}]
    stream.write_text("1\tfrom the person\n")
    con.execute(p.last_ui_followup_sql())
    assert rows(con, 'SELECT * FROM "h""t"') == [(1, "from the person", 1), (2, "new", 9)]


@pytest.mark.parametrize("types, dialect, kind, message", [
    ({"id": "INTEGER"}, "duckdb", "unsupported_statement", "requires the catalog's type of t.grp"),
    ({"id": "INTEGER", "grp": "VARCHAR) FROM t; DROP TABLE t; --"}, "duckdb", "unsupported_statement",
     "could not read the catalog's type"),
    ({"id": "INTEGER", "grp": "VARCHAR"}, "sqlite", "unsupported_backend_capability", "no follow-up form"),
    ({"id": "INTEGER", "grp": "VARCHAR"}, "clickhouse", "unsupported_backend_capability", "no follow-up form"),
])
def test_edited_rows_refused_where_no_follow_up_can_read_the_edits(types, dialect, kind, message):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({**CATALOG, "tables": {**CATALOG["tables"], "t": {"columns": ["id", "x", "grp"],
                                                                               "types": types}},
                               "dialect": dialect}))
    p.register_policy_specs(json.dumps([UI_POLICY]))
    with pytest.raises(m.LumaretRewriteError, match=re.escape(message)) as info:
        p.transform_registered(EDITED_SQL, ui_stream_endpoint="/tmp/edits.tsv", ui_update_mode="edited_rows")
    assert info.value.kind == kind
    assert p.last_ui_followup_sql() is None


# ---------------------------------------------------------------------------------------------------------
# SQLite and PostgreSQL


def dialect_planner(dialect, policies):
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({**CATALOG, "dialect": dialect}))
    p.register_policy_specs(json.dumps(list(policies)))
    return p


def approval_expected(sql_filter):
    """The rows of t after `UPDATE t SET grp = 'z'` on the rows `sql_filter` picks, under the UI policy and the
    person's rule, and the values the person is asked about."""
    expected, asked = {}, []
    for i, x, g in T_ROWS:
        expected[i] = (i, x, g)
        if not sql_filter(i, g):
            continue
        if not (x is not None and x > 5):
            asked.append({"t.x": x, "grp": g, "id": i})
            if not x_allowed(x):
                continue
        expected[i] = (i, x, "z")
    return sorted(expected.values(), key=repr), asked


APPROVAL_POLICIES = [UI_POLICY, {"sources": ["t"], "constraint": "t.grp <> 'b'", "on_fail": "REMOVE"}]
APPROVAL_SQL = "UPDATE t SET grp = 'z' WHERE id < 8"


def test_sqlite_approval_end_to_end():
    import sqlite3

    con = sqlite3.connect(":memory:")
    create_tables(con, {"t": ("id INTEGER, x INTEGER, grp VARCHAR", T_ROWS)})
    calls = []

    def approve(x, grp, id_, constraint, description, names):
        calls.append(dict(zip(json.loads(names), (x, grp, id_))))
        return x_allowed(x)

    con.create_function("lumaret_ui_approve", 6, approve)
    con.execute(dialect_planner("sqlite", APPROVAL_POLICIES).transform_registered(APPROVAL_SQL))
    expected, asked = approval_expected(lambda i, g: i < 8 and g != "b")
    assert sorted(con.execute("SELECT id, x, grp FROM t").fetchall(), key=repr) == expected
    assert sort_calls(calls) == sort_calls(asked)


@pytest.fixture
def pg(request):
    con = request.getfixturevalue("postgres_server").fresh_database("ui_resolution")
    con.execute("CREATE TABLE t (id integer, x integer, grp varchar)")
    with con.cursor() as cur:
        cur.executemany("INSERT INTO t VALUES (%s, %s, %s)", T_ROWS)
    # The person, recorded: keeps a row whose x is NULL, odd or greater than 5.
    con.execute("CREATE TABLE asked (x integer, a integer, b varchar, texts text)")
    rule = "RETURN x IS NULL OR x % 2 = 1 OR x > 5;"
    con.execute("CREATE FUNCTION lumaret_ui_approve(x integer, grp varchar, id integer, c text, d text, n text) "
                f"RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN INSERT INTO asked VALUES (x, id, grp, n); {rule} END $$")
    con.execute("CREATE FUNCTION address_violating_rows(x integer, id integer, grp varchar, c text, d text, n text, "
                f"e text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN INSERT INTO asked VALUES (x, id, grp, e); {rule} "
                "END $$")
    con.execute("CREATE FUNCTION lumaret_kill() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                "'killed'; END $$")
    yield con
    con.close()


def pg_rows(con):
    return sorted(con.execute("SELECT id, x, grp FROM t").fetchall(), key=repr)


def test_postgres_approval_end_to_end(pg):
    pg.execute(dialect_planner("postgres", APPROVAL_POLICIES).transform_registered(APPROVAL_SQL))
    expected, asked = approval_expected(lambda i, g: i < 8 and g != "b")
    assert pg_rows(pg) == expected
    assert sort_calls({"t.x": x, "grp": g, "id": i} for x, i, g, _ in pg.execute("SELECT * FROM asked").fetchall()) \
        == sort_calls(asked)
    assert {n for *_, n in pg.execute("SELECT * FROM asked").fetchall()} == {'["t.x","grp","id"]'}


def test_postgres_edited_rows_follow_up_under_attack(pg, request):
    # The server reads the stream: a file it may read.
    folder = tempfile.mkdtemp()
    request.addfinalizer(lambda: shutil.rmtree(folder, ignore_errors=True))
    os.chmod(folder, 0o755)
    stream = pathlib.Path(folder) / "edits.tsv"
    p = dialect_planner("postgres", EDITED_POLICIES)
    first = p.transform_registered(EDITED_SQL, ui_stream_endpoint=str(stream), ui_update_mode="edited_rows")
    followup = p.last_ui_followup_sql()
    assert "pg_read_file" in followup and "read_csv" not in followup
    pg.execute(first)
    after, shown = allowed_after_first()
    assert sorted(i for _, i, _, _ in pg.execute("SELECT * FROM asked").fetchall()) == sorted(shown)
    attack = [("3", "hidden"), ("8", "outside"), ("2", "unseen"), ("7", "bad"), ("1", "one"), ("1", "two"),
              ("6", "it's \"q\", a;b")]
    stream.write_text(stream_lines(attack) + "\n")
    stream.chmod(0o644)
    pg.execute(followup)
    expected = dict(after)
    expected[6] = (6, 2, attack[-1][1])
    assert pg_rows(pg) == sorted(expected.values(), key=repr)
    stream.write_text(stream_lines([("7", "boom")]))
    with pytest.raises(Exception, match="killed"):
        pg.execute(followup)
    stream.write_text("")
    pg.execute(followup)
    assert pg_rows(pg) == sorted(expected.values(), key=repr)
