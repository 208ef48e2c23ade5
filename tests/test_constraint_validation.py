import json

import pytest

import quenmark._lumaret as m

UNQUALIFIED = "All columns in constraints and dimensions must be qualified with table names. Unqualified columns found: "


@pytest.mark.parametrize("label", ["orders_policy", ""])
def test_qualified_constraint_passes_whatever_the_label(label):
    assert m.validate_constraint_expression_py("sum(orders.amount) > 10 AND UNIQUE orders.id", label) is None
    assert m.validate_constraint_expression_py(sql="max(t.a) < 3", label=label) is None


@pytest.mark.parametrize(
    "sql, kind, message",
    [
        ("sum(amount) > 10 AND CASE WHEN flag THEN 1 END = 1", "unqualified_column", UNQUALIFIED + "amount, flag"),
        (
            "sum(t.a) >",
            "unsupported_statement",
            "unsupported query form: Invalid constraint SQL expression 'sum(t.a) >': Expected: an expression, "
            "found: end of input at line 1, column 11",
        ),
    ],
)
def test_failures_carry_their_kind(sql, kind, message):
    with pytest.raises(m.LumaretRewriteError) as caught:
        m.validate_constraint_expression_py(sql, "label")
    assert caught.value.kind == kind
    assert str(caught.value) == message
    assert caught.value.args == (message,)


def test_arguments_must_be_str():
    with pytest.raises(TypeError):
        m.validate_constraint_expression_py(1, "label")
    with pytest.raises(TypeError):
        m.validate_constraint_expression_py("t.a > 1")


CATALOG = json.dumps({"tables": {"orders": {"columns": ["id", "amount", "flag"]}}})


@pytest.mark.parametrize("synced", [False, True])
@pytest.mark.parametrize(
    "constraint, computes",
    [("orders.amount + 1", "a number"), ("sum(orders.amount)", "a number"), ("orders.amount || 'x'", "a text")],
)
def test_a_constraint_that_is_no_condition_is_refused_as_such(synced, constraint, computes):
    p = m.PyPlanner()
    if synced:
        p.sync_catalog(CATALOG)
    record = {"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}
    with pytest.raises(m.LumaretRewriteError) as caught:
        p.register_policy_specs(json.dumps([record]))
    assert str(caught.value) == (
        f"policies_json[0] (nothing is registered): unsupported query form: Invalid constraint SQL expression "
        f"'{constraint}': a constraint must be a boolean condition, and this one computes {computes}"
    )
    assert not p.has_registered_policies()


def test_a_constraint_syntax_error_has_its_position_in_a_record_and_in_text():
    # The position counts in the constraint itself, in a record as in the text notation.
    p = m.PyPlanner()
    record = {"sources": ["orders"], "constraint": "orders.amount >\n  AND", "on_fail": "REMOVE"}
    with pytest.raises(m.LumaretRewriteError) as caught:
        p.register_policy_specs(json.dumps([record]))
    assert str(caught.value).endswith("Expected: an expression, found: AND at line 2, column 3")
    with pytest.raises(ValueError) as caught:
        m.parse_policy_to_json("SOURCE orders CONSTRAINT orders.amount > ON FAIL REMOVE")
    assert str(caught.value).endswith("Expected: an expression, found: end of input at line 1, column 16")


def test_an_sql_parse_error_names_its_kind_once():
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 1", "on_fail": "REMOVE"}]))
    with pytest.raises(m.LumaretRewriteError) as caught:
        p.transform_registered("SELECT * FRM orders")
    assert str(caught.value) == "SQL parse error: Expected: end of statement, found: FRM at line 1, column 10"
