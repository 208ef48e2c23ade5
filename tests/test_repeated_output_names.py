"""A statement returning two columns of one name, under every wrap a policy puts around it.

DataFusion tells a SELECT's columns apart by relation and name: it returns `o.id, c.id` as written, but refuses
a wrap that reads both through one derived table and names the second `id` again. There the second comes back
under the engine's name; the values, in the statement's column order, are the oracle's: the statement itself
run over only the passing rows. DuckDB keeps both names.
"""

import duckdb
import pytest

from small_tables import create_tables, planner_of
from test_deciding_rows import CATALOG, datafusion_of, tables

ROW_POLICY = "orders.amount < 1000"
RESOLUTIONS = ["KILL", "UDF fix", "RELATION UDF approve"]
JOINED = "SELECT o.id, c.id FROM orders o JOIN customers c ON o.cust = c.id"
# The limit picks the two cheapest orders: the failing one (order 6, amount 2000) is ranked below them.
LIMITED = JOINED + " ORDER BY o.amount LIMIT 2"

CASES = [(ROW_POLICY, on_fail, sql) for on_fail in RESOLUTIONS for sql in (JOINED, LIMITED)] + [
    # The partial push's evaluation query over the groups, which a median is checked apart for.
    ("median(orders.amount) < 1000", "REMOVE", JOINED + " GROUP BY o.id, c.id"),
    # QUALIFY written as a derived table that a WHERE reads.
    (ROW_POLICY, "REMOVE", JOINED + " QUALIFY row_number() OVER (PARTITION BY c.id ORDER BY o.id) = 1")]


def datafusion_context(passing):
    """The orders (only those passing the row policy when `passing`) and customers, with the functions of the
    resolutions: `fix` hands back a row whose second column is negated, for even order ids only."""
    datafusion = pytest.importorskip("datafusion")
    pyarrow = pytest.importorskip("pyarrow")
    ctx = datafusion_of(passing)
    fixed = pyarrow.struct([("id", pyarrow.int64()), ("id_2", pyarrow.int64())])

    def fix(order, customer):
        return pyarrow.array([{"id": o, "id_2": -c} if o % 2 == 0 else None
                              for o, c in zip(order.to_pylist(), customer.to_pylist())], type=fixed)

    ctx.register_udf(datafusion.udf(fix, [pyarrow.int64(), pyarrow.int64()], fixed, "volatile", name="fix"))
    ctx.register_udf(datafusion.udf(lambda flag: pyarrow.array([True] * len(flag)), [pyarrow.bool_()],
                                    pyarrow.bool_(), "volatile", name="approve"))
    return ctx


def answer(ctx, sql):
    """The rows by position (a name may repeat): in the order of the statements that pick rows by a limit,
    sorted otherwise."""
    table = ctx.sql(sql).to_arrow_table()
    got = list(zip(*(column.to_pylist() for column in table.columns)))
    return got if " LIMIT " in sql else sorted(got)


def ctx_names(ctx, sql):
    return ctx.sql(sql).to_arrow_table().schema.names


def rewritten(constraint, on_fail, sql, dialect="datafusion", partial_push=False):
    planner = planner_of([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}],
                         dict(CATALOG, dialect=dialect))
    return planner.transform_registered(sql, use_partial_push=partial_push)


@pytest.mark.parametrize("partial_push", [False, True])
@pytest.mark.parametrize("constraint, on_fail, sql", CASES)
def test_datafusion_runs_the_wrap_and_answers_the_values_in_order(constraint, on_fail, sql, partial_push):
    out = rewritten(constraint, on_fail, sql, partial_push=partial_push)
    passing = datafusion_context(True)
    expected = answer(passing, sql)
    assert answer(passing, out) == expected, out
    assert ctx_names(passing, out)[0] == "id", out


# Over every row: the failing order is read (KILL fires), resolved in place (its row comes back fixed), or
# ranked below the rows the limit keeps.
@pytest.mark.parametrize("on_fail, sql, expected", [
    ("KILL", JOINED, None),
    ("KILL", JOINED + " ORDER BY o.amount DESC LIMIT 2", None),
    ("KILL", LIMITED, "passing"),
    ("UDF fix", JOINED, [(6, -2)]),
    ("UDF fix", LIMITED, "passing"),
])
def test_datafusion_resolves_the_failing_row_the_statement_reads(on_fail, sql, expected):
    out = rewritten(ROW_POLICY, on_fail, sql)
    full = datafusion_context(False)
    if expected is None:
        with pytest.raises(Exception, match="policy violated"):
            answer(full, out)
        return
    oracle = answer(datafusion_context(True), sql)
    wanted = oracle if expected == "passing" else sorted(oracle + expected)
    assert answer(full, out) == wanted, out


@pytest.mark.parametrize("on_fail", RESOLUTIONS)
def test_duckdb_gives_both_columns_their_name_under_an_order_it_carries(on_fail):
    con = create_tables(duckdb.connect(), tables(False))
    con.create_function("lumaret_kill", lambda: True, [], "BOOLEAN", side_effects=True)
    con.create_function("fix", lambda o, c: None, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, id_2 INTEGER)",
                        side_effects=True)
    con.create_function("approve", lambda flag: True, ["BOOLEAN"], "BOOLEAN", side_effects=True)
    out = rewritten(ROW_POLICY, on_fail, LIMITED, dialect="duckdb")
    result = con.execute(out)
    assert [column[0] for column in result.description] == ["id", "id"], out
    assert result.fetchall() == con.execute(LIMITED).fetchall(), out
