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
            "unsupported query form: Invalid constraint SQL expression 'sum(t.a) >'",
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
