import json

import pytest

import quenmark._lumaret as m


def test_functions_are_added_in_order():
    names = [n for n in vars(m) if n.endswith("_py") or n == "parse_policy_to_json"]
    expected = [
        "parse_policy_to_json",
        "validate_constraint_expression_py",
        "normalize_policy_sources_py",
        "normalize_policy_source_aliases_py",
        "normalize_policy_dimensions_py",
        "normalize_policy_dimension_aliases_py",
        "normalize_policy_dimension_queries_py",
        "resolution_to_python_py",
    ]
    assert names == [n for n in expected if n in names]
    assert names[-1] == "resolution_to_python_py"


def test_parse_policy_to_json_document():
    text = """
        SOURCES orders o, customers AS c REQUIRED
        SINK audit AS A
        DIMENSIONS regions r, (SELECT id FROM u) q
        CONSTRAINT sum(o.amount) > 100 AND o.note <> 'a  b'
        ON FAIL UDF notify
        DESCRIPTION Keeps   totals private
    """
    out = m.parse_policy_to_json(policy_text=text)
    assert out.startswith('{\n  "Tvr": {\n    "sources": [\n      "orders",\n      "customers"\n    ],\n')
    assert not out.endswith("\n")
    assert json.loads(out) == {
        "Tvr": {
            "sources": ["orders", "customers"],
            "required_sources": ["customers"],
            "dimension_tables": ["regions"],
            "dimension_aliases": {"r": "regions", "q": "q"},
            "dimension_queries": {"q": "(SELECT id FROM u)"},
            "sink": "audit",
            "sink_alias": "A",
            "source_aliases": {"o": "orders", "c": "customers"},
            "constraint": "sum(o.amount) > 100 AND o.note <> 'a  b'",
            "on_fail": {"Udf": "notify"},
            "description": "Keeps totals private",
        }
    }


def test_parse_policy_to_json_minimal():
    doc = json.loads(m.parse_policy_to_json("constraint sum(t.x) > 1 on fail kill"))
    assert doc == {
        "Tvr": {
            "sources": [],
            "required_sources": [],
            "dimension_tables": [],
            "dimension_aliases": {},
            "dimension_queries": {},
            "sink": None,
            "sink_alias": None,
            "source_aliases": {},
            "constraint": "sum(t.x) > 1",
            "on_fail": "Kill",
            "description": None,
        }
    }


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "policy text is empty"),
        ("  \n\t", "policy text is empty"),
        ("SOURCES t CONSTRAINT x", "missing required clause: ON FAIL"),
        ("SOURCES t ON FAIL KILL", "missing required clause: CONSTRAINT"),
        ("CONSTRAINT x ON FAIL DROP", "invalid resolution: DROP (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"),
        ("CONSTRAINT x ON FAILURE KILL", "invalid policy syntax: expected on_fail_boundary or raw_until_on_fail"),
        (
            "DESCRIPTION d CONSTRAINT x ON FAIL KILL",
            "invalid policy syntax:  --> 1:1\n  |\n1 | DESCRIPTION d CONSTRAINT x ON FAIL KILL\n"
            "  | ^---\n  |\n  = expected policy",
        ),
        ("SOURCES t; DROP CONSTRAINT x ON FAIL KILL", "invalid policy syntax: invalid source entry: t; DROP"),
        (
            "CONSTRAINT " + "(" * 5000 + " ON FAIL KILL",
            "invalid policy syntax: parentheses nested deeper than 64 levels",
        ),
    ],
)
def test_parse_policy_to_json_errors(text, message):
    with pytest.raises(ValueError) as info:
        m.parse_policy_to_json(text)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_list_normalisers():
    assert m.normalize_policy_sources_py([]) == []
    assert m.normalize_policy_sources_py(["None"]) == []
    assert m.normalize_policy_sources_py(["a, b", "REQUIRED c"]) == ["a", "b", "c"]
    assert m.normalize_policy_sources_py(("orders o",)) == ["orders"]
    assert m.normalize_policy_source_aliases_py(["orders O", "customers AS c"]) == {"o": "orders", "c": "customers"}
    assert m.normalize_policy_dimensions_py(["regions r", "(SELECT 1) q"]) == ["regions"]
    assert m.normalize_policy_dimension_aliases_py(["u", "U"]) == {}
    assert m.normalize_policy_dimension_aliases_py(["regions r", "(SELECT 1) Q"]) == {"r": "regions", "q": "Q"}
    assert m.normalize_policy_dimension_queries_py(["(SELECT a, b FROM u) AS q"]) == {"q": "(SELECT a, b FROM u)"}


@pytest.mark.parametrize(
    "function, entries, message",
    [
        (m.normalize_policy_dimensions_py, ["u", "U"], "Duplicate dimension table 'U' in dimensions list"),
        (m.normalize_policy_sources_py, ["t", "T"], "duplicate source table 'T' in sources list"),
        (m.normalize_policy_sources_py, ["a", "", "b"], "source entry must be non-empty"),
        (m.normalize_policy_source_aliases_py, ["t x y"], "invalid source entry: t x y"),
        (m.normalize_policy_dimension_queries_py, ["(SELECT 1)"], "dimension subquery requires an alias"),
        (
            m.normalize_policy_dimension_aliases_py,
            ["a x", "b X"],
            "duplicate dimension alias 'X' in dimension entry: b X",
        ),
    ],
)
def test_list_normaliser_errors(function, entries, message):
    with pytest.raises(ValueError) as info:
        function(entries)
    assert type(info.value) is ValueError
    assert str(info.value) == "invalid policy syntax: " + message


@pytest.mark.parametrize(
    "function, argument",
    [
        (m.normalize_policy_sources_py, "sources"),
        (m.normalize_policy_source_aliases_py, "sources"),
        (m.normalize_policy_dimensions_py, "dimensions"),
        (m.normalize_policy_dimension_aliases_py, "dimensions"),
        (m.normalize_policy_dimension_queries_py, "dimensions"),
    ],
)
def test_list_normalisers_refuse_non_lists(function, argument):
    for value in ("orders", b"orders", None, 3, ["a", 1]):
        with pytest.raises(TypeError, match=f"argument '{argument}'"):
            function(value)
    assert function(**{argument: ["t"]}) in (["t"], {})


def test_parse_policy_to_json_refuses_non_str():
    with pytest.raises(TypeError):
        m.parse_policy_to_json(["CONSTRAINT x ON FAIL KILL"])
