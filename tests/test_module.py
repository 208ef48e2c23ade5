import pytest

import quenmark._lumaret as m


def test_exception_type():
    err = m.LumaretRewriteError
    assert issubclass(err, ValueError)
    assert err.__name__ == "LumaretRewriteError"
    assert err.__module__ == "quenmark._lumaret"
    assert err is m.LumaretRewriteError


@pytest.mark.parametrize(
    "value, label",
    [
        ('"Kill"', "KILL"),
        ("kill", "KILL"),
        ('{"Udf": "check_row"}', "UDF check_row"),
        ("udf check_row", "UDF check_row"),
        ('{"RelationUdf": "agg"}', "RELATION UDF agg"),
        ("  remove ", "REMOVE"),
        ('{"Ui": null}', "UI"),
    ],
)
def test_resolution_labels(value, label):
    assert m.resolution_to_python_py(value) == label


@pytest.mark.parametrize(
    "value, message",
    [
        ('"kill"', 'invalid resolution: "kill" (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)'),
        ("UDF f(1) OR true", "invalid resolution: UDF f(1) OR true (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"),
        ("KILL ALL", "invalid resolution: KILL ALL (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"),
    ],
)
def test_resolution_errors(value, message):
    with pytest.raises(ValueError) as info:
        m.resolution_to_python_py(value)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_resolution_wrong_type():
    with pytest.raises(TypeError):
        m.resolution_to_python_py(1)
    with pytest.raises(TypeError):
        m.resolution_to_python_py(value=None)
