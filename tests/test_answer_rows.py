"""KILL, UDF and RELATION UDF checks meet only the rows that reach a SELECT's answer, on DuckDB, SQLite and
PostgreSQL: never a row the statement's own joins, WHERE or limit drop, and never the row an outer join fills
with NULLs for a table that has no matching row (a real row of the table whose columns are NULL is checked).

The KILL policy allows a row of t whose x is above 5. Each statement comes with a control of the same shape
whose answer does hold a forbidden row; which of them do was worked out by hand from the rows below.
"""

import sqlite3

import duckdb
import pytest
from quenmark import _lumaret

from small_tables import create_tables, database_of, kill_function, killed, planner_of, rows

# Forbidden rows of t: 1 (x 3), 4 (x NULL), 6 (x 1). u has no row 1 or 6, and a row 7 that t does not have.
T_ROWS = [(1, 3, "a"), (2, 7, "a"), (3, 10, "b"), (4, None, "b"), (5, 6, "c"), (6, 1, "c"), (8, 9, "a")]
U_ROWS = [(2, 60), (3, 20), (5, 5), (7, 30), (8, 40), (4, 70)]
TABLES = {"t": ("id INTEGER, x INTEGER, grp VARCHAR(4)", T_ROWS), "u": ("id INTEGER, y INTEGER", U_ROWS)}
KILL = {"sources": ["t"], "constraint": "t.x > 5", "on_fail": "KILL"}
CATALOG = {"tables": {"t": {"columns": ["id", "x", "grp"]}, "u": {"columns": ["id", "y"]}}}

# (statement, whether its answer holds a forbidden row of t)
CASES = [
    # Explicit joins and the WHERE drop the forbidden rows.
    ("SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE u.y > 10 AND t.id <> 4", False),
    ("SELECT t.id, u.y FROM t JOIN u ON t.id = u.id WHERE u.y > 10", True),
    ("SELECT t.id FROM t, u WHERE t.id = u.id AND u.y >= 20 AND u.id <> 4", False),
    ("SELECT t.id FROM t, u WHERE t.id = u.id AND u.id = 4", True),
    # Grouped: the rows of each group.
    ("SELECT t.grp, count(*) FROM t JOIN u ON t.id = u.id WHERE t.id <> 4 GROUP BY t.grp", False),
    ("SELECT t.grp, count(*) FROM t JOIN u ON t.id = u.id GROUP BY t.grp", True),
    # Under a limit: the rows (groups, distinct rows) it picks.
    ("SELECT t.id FROM t JOIN u ON t.id = u.id ORDER BY t.id LIMIT 2", False),
    ("SELECT t.id FROM t JOIN u ON t.id = u.id ORDER BY t.id DESC LIMIT 3", True),
    ("SELECT t.grp, count(*) FROM t JOIN u ON t.id = u.id GROUP BY t.grp ORDER BY t.grp LIMIT 1", False),
    ("SELECT t.grp, count(*) FROM t JOIN u ON t.id = u.id GROUP BY t.grp ORDER BY t.grp DESC LIMIT 2", True),
    ("SELECT DISTINCT t.grp FROM t JOIN u ON t.id = u.id ORDER BY t.grp LIMIT 1", False),
    ("SELECT DISTINCT t.grp FROM t JOIN u ON t.id = u.id ORDER BY t.grp DESC LIMIT 2", True),
    # Outer joins: the row filled with NULLs for u 7 is none of t's; t 4 is a real row with a NULL x.
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (2, 7)", False),
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (4, 7)", True),
    ("SELECT u.id, t.x FROM t RIGHT JOIN u ON t.id = u.id WHERE u.id IN (2, 7)", False),
    ("SELECT u.id, t.x FROM t RIGHT JOIN u ON t.id = u.id WHERE u.id IN (4, 7)", True),
    ("SELECT u.id, count(t.id) FROM u LEFT JOIN t ON t.id = u.id WHERE u.id <> 4 GROUP BY u.id", False),
    ("SELECT u.y, t.x FROM u LEFT JOIN t USING (id) WHERE u.y IN (60, 30)", False),
    ("SELECT u.y, t.x FROM u LEFT JOIN t USING (id) WHERE u.y IN (70, 30)", True),
    # Subqueries check the rows they return.
    ("SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id AND t.x > 6)", False),
    ("SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id AND t.grp = 'b')", True),
    ("SELECT u.id FROM u WHERE u.id IN (SELECT t.id FROM t WHERE t.grp = 'a' AND t.id > 1)", False),
    ("SELECT u.id FROM u WHERE u.id IN (SELECT t.id FROM t WHERE t.grp = 'a')", True),
]


@pytest.fixture(scope="module", params=["duckdb", "sqlite", "postgres"])
def db(request):
    con = database_of(request, "answer_rows", TABLES)
    kill_function(con, request.param)
    if request.param == "postgres":
        con.autocommit = True
    yield request.param, con
    con.close()


@pytest.mark.parametrize("sql, forbidden", CASES)
def test_kill_fires_exactly_when_the_answer_holds_a_forbidden_row(db, sql, forbidden):
    dialect, con = db
    rewritten = planner_of([KILL]).transform_registered(sql, dialect=dialect)
    if forbidden:
        assert killed(con, rewritten), rewritten
    else:
        assert rows(con, rewritten) == rows(con, sql), rewritten


@pytest.mark.parametrize("sql, forbidden", CASES)
def test_two_kill_policies_on_one_select_fire_as_one(db, sql, forbidden):
    """Both policies' checks go through one call of the kill function per SELECT (ClickHouse merges two
    calls of one function without arguments into one, evaluated outside the CASE that guards it)."""
    dialect, con = db
    second = {"sources": ["t"], "constraint": "t.grp <> 'z'", "on_fail": "KILL"}
    rewritten = planner_of([KILL, second]).transform_registered(sql, dialect=dialect)
    alone = planner_of([KILL]).transform_registered(sql, dialect=dialect)
    assert rewritten.count("lumaret_kill()") == alone.count("lumaret_kill()"), rewritten
    assert killed(con, rewritten) == forbidden, rewritten


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite"])
def test_a_join_condition_that_answers_otherwise_when_asked_again_does_not_skip_the_check(dialect):
    """`once(id)` is true the first time it is asked about an id: the join keeps t 4 (a forbidden row), and a
    copy of the ON condition evaluated again would call the row filled with NULLs and skip its check."""
    asked = set()

    def once(key):
        first = key not in asked
        asked.add(key)
        return first

    if dialect == "sqlite":
        con = sqlite3.connect(":memory:")
        con.create_function("once", 1, once)
    else:
        con = duckdb.connect()
        con.create_function("once", once, ["INTEGER"], "BOOLEAN", side_effects=True)
    create_tables(con, TABLES)
    kill_function(con, dialect)
    sql = "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id AND once(t.id) WHERE u.id = 4"
    rewritten = planner_of([KILL]).transform_registered(sql, dialect=dialect)
    assert killed(con, rewritten), rewritten


# UDF: the function is handed each failing row the answer holds, and nothing else.
UDF_CASES = [
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (2, 7)", []),
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (4, 7)", [(4,)]),
    ("SELECT t.id FROM t JOIN u ON t.id = u.id WHERE u.y > 10 AND t.id <> 4", []),
    ("SELECT t.id FROM t JOIN u ON t.id = u.id WHERE u.y > 10", [(4,)]),
    # Grouped: the table's rows are resolved before grouping, those the SELECT's own conditions on them keep.
    ("SELECT t.grp, count(*) FROM t WHERE t.id <> 4 GROUP BY t.grp", [(1,), (6,)]),
    ("SELECT t.grp, count(*) FROM t WHERE t.id > 3 GROUP BY t.grp", [(4,), (6,)]),
]


@pytest.fixture
def udf_db():
    """DuckDB with t and u and the user functions, recording the ids of the rows they are handed (one column:
    it returns the column's value; more: a row), each dropped (NULL)."""
    seen = []

    def one(id_):
        seen.append((id_,))

    def two(id_, x):
        seen.append((id_,))

    def three(id_, x, grp):
        seen.append((id_,))

    con = create_tables(duckdb.connect(), TABLES)
    con.create_function("fix_one", one, ["INTEGER"], "INTEGER", side_effects=True, null_handling="special")
    con.create_function("fix_two", two, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, x INTEGER)", side_effects=True,
                        null_handling="special")
    con.create_function("fix_three", three, ["INTEGER", "INTEGER", "VARCHAR"],
                        "STRUCT(id INTEGER, x INTEGER, grp VARCHAR)", side_effects=True, null_handling="special")
    yield con, seen
    con.close()


@pytest.mark.parametrize("sql, handed", UDF_CASES)
def test_the_user_function_sees_only_failing_rows_of_the_answer(udf_db, sql, handed):
    con, seen = udf_db
    function = "fix_one" if sql.startswith("SELECT t.id FROM") else "fix_three" if "GROUP BY" in sql else "fix_two"
    policy = {"sources": ["t"], "constraint": "t.x > 5", "on_fail": f"UDF {function}"}
    rewritten = planner_of([policy], CATALOG).transform_registered(sql)
    con.execute(rewritten).fetchall()
    assert sorted(seen) == handed, rewritten


def nested(depth, form):
    """A statement holding a subquery `depth` levels deep: in its WHERE (EXISTS, IN) or as an item."""
    sql = "SELECT t.id FROM t WHERE t.x > 0"
    for _ in range(depth):
        if form == "item":
            sql = f"SELECT ({sql.replace('SELECT t.id', 'SELECT max(t.id)', 1)}) AS v, t.id FROM t WHERE t.x > 1"
            continue
        inner = sql.replace("SELECT t.id", "SELECT 1", 1) if form == "EXISTS" else sql
        sql = (f"SELECT t.id FROM t JOIN u ON t.id = u.id WHERE u.y > 1 AND "
               + (f"EXISTS ({inner})" if form == "EXISTS" else f"t.id IN ({inner})"))
    return sql


@pytest.mark.parametrize("form", ["EXISTS", "IN", "item"])
@pytest.mark.parametrize("on_fail", ["KILL", "UDF fix_one", "RELATION UDF approve", "UI"])
def test_the_rewrite_of_nested_subqueries_grows_linearly(form, on_fail):
    """Each level adds the same text: neither the filters nor the items of a level are copied into the checks."""
    planner = planner_of([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": on_fail}], CATALOG)
    if on_fail.startswith("UDF") and form != "item":
        # The function meets the rows of the answer; those a subquery condition rejects decide it unseen.
        with pytest.raises(_lumaret.LumaretRewriteError, match="UDF policy"):
            planner.transform_registered(nested(5, form))
        return
    sizes = [len(planner.transform_registered(nested(depth, form))) for depth in (5, 10, 15)]
    grown = [sizes[1] - sizes[0], sizes[2] - sizes[1]]
    assert grown[1] <= 1.2 * grown[0], sizes


# UI: the person is asked about each failing row of t the answer holds, never about a row an outer join fills
# with NULLs (SQLite, whose functions take any arguments).
UI_CASES = [
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (2, 7)", 0),
    ("SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id WHERE u.id IN (4, 7)", 1),
    ("SELECT u.id, t.x FROM t RIGHT JOIN u ON t.id = u.id WHERE u.id IN (2, 7)", 0),
]


@pytest.mark.parametrize("sql, asked", UI_CASES)
def test_the_person_is_asked_only_about_rows_of_the_table(sql, asked):
    calls = []
    con = create_tables(sqlite3.connect(":memory:"), TABLES)
    con.create_function("address_violating_rows", -1, lambda *args: calls.append(args) or True)
    rewritten = planner_of([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": "UI"}]).transform_registered(
        sql, dialect="sqlite")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall()), rewritten
    assert len(calls) == asked, rewritten
    con.close()
