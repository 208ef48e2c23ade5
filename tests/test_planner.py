import json
import threading

import pytest

import quenmark._lumaret as m


def spec(sources=("orders",), constraint="orders.amount > 10", on_fail="REMOVE", **fields):
    return dict(sources=list(sources), constraint=constraint, on_fail=on_fail, **fields)


def planner(*specs):
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps(list(specs)))
    return p


def rewrite_error(call, *args, **kwargs):
    with pytest.raises(m.LumaretRewriteError) as info:
        call(*args, **kwargs)
    assert info.value.args == (str(info.value),)
    return info.value


# Module --------------------------------------------------------------------------------------------------


def test_module_attributes_in_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    classes = ["PyPlanner", "PyRewriteStatsTimings", "PyRewriteStats", "PyStatementRewriteSummary"]
    assert names[:5] == classes + ["LumaretRewriteError"]
    assert names[5] == "parse_policy_to_json"
    for name in classes:
        cls = getattr(m, name)
        assert cls.__module__ == "quenmark._lumaret"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_statistics_classes_cannot_be_created():
    for cls in (m.PyRewriteStats, m.PyRewriteStatsTimings, m.PyStatementRewriteSummary):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        m.PyPlanner(1)


def test_errors_carry_their_kind_and_one_type_for_every_planner():
    p, q = planner(spec()), planner(spec())
    parse = rewrite_error(p.transform_query, "SELECT (")
    assert parse.kind == "dialect_parse_failure"
    assert str(parse).startswith("SQL parse error: ")
    empty = rewrite_error(q.transform_registered, "")
    assert (empty.kind, str(empty)) == ("parse", "expected exactly one SQL statement")
    assert type(parse) is type(empty) is m.LumaretRewriteError
    assert isinstance(parse, ValueError)


# A new planner -----------------------------------------------------------------------------------------


def test_new_planner():
    p = m.PyPlanner()
    assert p.has_registered_policies() is False
    assert p.policies_json() == "[]"
    assert p.last_ui_followup_sql() is None
    stats = p.last_rewrite_stats()
    assert stats.total_policies == stats.query_nodes == 0
    assert stats.timings.elapsed_total_ms == 0.0
    summary = p.last_statement_rewrite_summary()
    assert (summary.scope_count, summary.candidate_policies, summary.warnings) == (0, 0, [])
    assert p.transform_query("not sql ((") == "not sql (("
    assert p.transform_registered("not sql ((") == "not sql (("


def test_statistics_objects():
    p = planner(spec())
    p.transform_registered("SELECT * FROM customers", collect_stats=True)
    stats = p.last_rewrite_stats()
    assert (stats.total_policies, stats.query_nodes) == (1, 1)
    assert stats.timings is not stats.timings
    assert stats.timings.elapsed_total_ms == stats.timings.elapsed_total_ms >= 0.0
    # Calls without statistics leave the figures of the last call that collected them.
    p.transform_query("SELECT * FROM a, (SELECT 1) AS b")
    p.transform_registered("SELECT * FROM a, (SELECT 1) AS b")
    assert p.last_rewrite_stats().query_nodes == 1
    summary = p.last_statement_rewrite_summary()
    assert summary.warnings is not summary.warnings
    with pytest.raises(AttributeError):
        summary.scope_count = 3
    with pytest.raises(AttributeError):
        stats.total_policies = 3


# Registration ------------------------------------------------------------------------------------------


def test_registration_and_listing():
    p = planner(
        spec(constraint="orders.amount > 1", sink=None, description="first", extra_key=[1]),
        spec(sources=["items"], constraint="items.qty > 2", sink="audit", on_fail="kill"),
        ["third"] * 0 or [["c"], [], [], {}, {}, None, None, {}, "c.x > 3", "UDF f", None],
    )
    assert p.has_registered_policies() is True
    docs = json.loads(p.policies_json())
    assert [d["Tvr"]["constraint"] for d in docs] == ["orders.amount > 1", "items.qty > 2", "c.x > 3"]
    assert docs[2]["Tvr"]["on_fail"] == {"Udf": "f"}
    assert p.delete_policy(sources=["items"]) is True
    assert [d["Tvr"]["sources"] for d in json.loads(p.policies_json())] == [["orders"], ["c"]]
    assert p.policies_json().startswith('[\n  {\n    "Tvr": {\n      "sources": [')
    assert p.policies_json().endswith("\n  }\n]")


@pytest.mark.parametrize(
    "text, message",
    [
        ("[{}]", "missing field `sources`"),
        ('[{"sources": []}]', "missing field `constraint`"),
        ('[{"sources": [], "constraint": "x"}]', "missing field `on_fail`"),
        ('[{"sources": [], "sources": [], "constraint": "x", "on_fail": "KILL"}]', "duplicate field `sources`"),
        ('[{"sources": "orders", "constraint": "x", "on_fail": "KILL"}]', "invalid type"),
        ('[{"sources": [], "constraint": null, "on_fail": "KILL"}]', "invalid type"),
        ('[{"sources": [], "constraint": "x", "on_fail": "KILL", "dimensions": null}]', "invalid type"),
        ('[[[], [], [], {}, {}, null, null, {}, "x", "KILL"]]', "invalid length 10"),
        ('{"sources": [], "constraint": "x", "on_fail": "KILL"}', "invalid type"),
        ("[] x", ""),
        ("[", ""),
    ],
)
def test_policy_spec_reader_messages(text, message):
    p = m.PyPlanner()
    with pytest.raises(ValueError) as info:
        p.register_policy_specs(text)
    assert type(info.value) is ValueError
    assert message in str(info.value)
    assert " at line 1 column " in str(info.value)
    assert not p.has_registered_policies()


def test_policy_spec_accepts_nulls_and_ignores_unknown_keys():
    p = planner(spec(sink=None, sink_alias=None, description=None, dimension_aliases={"D": "dims"}, other=1))
    doc = json.loads(p.policies_json())[0]["Tvr"]
    assert (doc["sink"], doc["sink_alias"], doc["description"]) == (None, None, None)
    # Aliases are keyed lower-cased, as the policy text writes them.
    assert doc["dimension_aliases"] == {"d": "dims"}


@pytest.mark.parametrize("alias", ["O", "o"])
def test_source_alias_keys_in_any_case_are_resolved(alias):
    p = planner(spec(source_aliases={alias: "orders"}, constraint=f"{alias}.amount > 10"))
    assert p.transform_registered("SELECT * FROM orders") == "SELECT * FROM orders WHERE orders.amount > 10"


def test_alias_keys_that_differ_only_in_case_are_refused():
    p = m.PyPlanner()
    with pytest.raises(m.LumaretRewriteError) as info:
        p.register_policy_specs(json.dumps([spec(source_aliases={"O": "orders", "o": "customers"})]))
    assert info.value.kind == "policy_parse"
    assert not p.has_registered_policies()


CHOICES = " (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"


@pytest.mark.parametrize(
    "records, message, registered",
    [
        # A record that cannot be read ends the batch as a refused one does: the records before it stay.
        ([spec(), spec(on_fail="EXPLODE"), spec(constraint="orders.amount > 3")],
         "policies_json[1] (the records before it are registered): invalid resolution: EXPLODE" + CHOICES,
         ["orders.amount > 10"]),
        ([spec(on_fail="UDF f(1)")],
         "policies_json[0] (nothing is registered): invalid resolution: UDF f(1)" + CHOICES, []),
        ([spec(), {"sources": ["orders"], "on_fail": "KILL"}],
         "policies_json[1] (the records before it are registered): missing field `constraint` at line 1 column ",
         ["orders.amount > 10"]),
        ([spec(), spec(), {**spec(), "sources": 3}],
         "policies_json[2] (the records before it are registered): invalid type: ", ["orders.amount > 10"] * 2),
    ],
)
def test_a_record_that_cannot_be_read_ends_the_batch_there(records, message, registered):
    p = m.PyPlanner()
    with pytest.raises(ValueError) as info:
        p.register_policy_specs(json.dumps(records))
    assert type(info.value) is ValueError
    assert str(info.value).startswith(message)
    assert [d["Tvr"]["constraint"] for d in json.loads(p.policies_json())] == registered


@pytest.mark.parametrize("text", ["{}", "[", '"orders"'])
def test_a_text_that_is_not_an_array_registers_nothing(text):
    p = m.PyPlanner()
    with pytest.raises(ValueError) as info:
        p.register_policy_specs(text)
    assert not str(info.value).startswith("policies_json[")
    assert p.has_registered_policies() is False


def test_registration_stops_at_the_first_engine_failure():
    p = m.PyPlanner()
    records = [spec(constraint="orders.a > 1"), spec(constraint="orders.a >"), spec(constraint="orders.a > 3")]
    error = rewrite_error(p.register_policy_specs, json.dumps(records))
    assert str(error) == (
        "policies_json[1] (the records before it are registered): unsupported query form: Invalid constraint SQL "
        "expression 'orders.a >': Expected: an expression, found: end of input at line 1, column 11"
    )
    assert [d["Tvr"]["constraint"] for d in json.loads(p.policies_json())] == ["orders.a > 1"]


def test_registration_is_checked_against_a_synced_catalog():
    catalog = json.dumps({"tables": {"orders": {"columns": ["amount"]}}})
    # Registered before the catalog, a policy is checked when the catalog arrives: the catalog that refuses
    # it is refused, and the planner goes on without it.
    p = planner(spec(sources=["nope"], constraint="nope.a > 1"))
    error = rewrite_error(p.sync_catalog, catalog)
    assert (error.kind, str(error)) == ("unknown_table", "Source table 'nope' does not exist")
    p.transform_registered("SELECT nope.a FROM nope")
    p = m.PyPlanner()
    p.sync_catalog(catalog)
    records = [spec(), spec(sources=["nope"], constraint="nope.a > 1"), spec(constraint="orders.amount > 3")]
    error = rewrite_error(p.register_policy_specs, json.dumps(records))
    assert (error.kind, str(error)) == (
        "unknown_table", "policies_json[1] (the records before it are registered): Source table 'nope' does not exist")
    assert [d["Tvr"]["constraint"] for d in json.loads(p.policies_json())] == ["orders.amount > 10"]


def test_catalog_intake_errors():
    p = m.PyPlanner()
    for text, message in [
        ('{"tables": {}, "tables": {}}', "duplicate field `tables`"),
        ("{} {}", ""),
        ('{"tables": 3}', "invalid type"),
    ]:
        with pytest.raises(ValueError) as info:
            p.sync_catalog(text)
        assert type(info.value) is ValueError
        assert message in str(info.value)
    p.sync_catalog('{"dialect": "sqlite", "tables": {"orders": {"columns": ["amount"]}}}')


# Deletion ----------------------------------------------------------------------------------------------


def test_delete_policy():
    p = planner(spec(), spec(sources=["items"], constraint="items.amount > 10", sink="audit"),
                spec(sources=["c"], constraint="c.amount > 10", on_fail="UDF f"))
    with pytest.raises(ValueError):
        p.delete_policy()
    with pytest.raises(ValueError) as info:
        p.delete_policy(on_fail="EXPLODE")
    assert str(info.value) == "invalid resolution: EXPLODE" + CHOICES
    with pytest.raises(TypeError):
        p.delete_policy(sources="orders")
    assert len(json.loads(p.policies_json())) == 3
    assert p.delete_policy(sink="AUDIT") is False
    assert p.delete_policy(on_fail="UDF g") is False
    assert p.delete_policy(on_fail="udf f") is True
    assert p.delete_policy(None, "audit") is True
    assert p.delete_policy(sources=("orders",), constraint="orders.amount > 10") is True
    assert p.has_registered_policies() is False
    assert p.delete_policy(sources=["orders"]) is False


# Options and argument types ----------------------------------------------------------------------------


@pytest.mark.parametrize("mode", [None, "approval_only", "APPROVAL", "edited_rows", "EDITED"])
def test_ui_update_modes(mode):
    p = planner(spec())
    assert p.transform_registered("SELECT 1", ui_update_mode=mode) == "SELECT 1"


@pytest.mark.parametrize("mode, shown", [(" edited", '" edited"'), ("", '""'), ('E"x', '"e\\"x"')])
def test_invalid_ui_update_mode(mode, shown):
    p = planner(spec())
    with pytest.raises(ValueError) as info:
        p.transform_registered("SELECT 1", ui_update_mode=mode)
    assert type(info.value) is ValueError
    assert str(info.value) == f"invalid ui_update_mode {shown}: expected 'approval_only' or 'edited_rows'"


def test_dialect_names():
    p = planner(spec())
    # Backticks read as identifiers only in the dialects that quote with them.
    assert p.transform_registered("SELECT `a` FROM t", dialect=" SQLite ") == "SELECT `a` FROM t"
    assert p.transform_registered("SELECT `a` FROM t", dialect="sqlite3") == "SELECT `a` FROM t"
    # A name that names no dialect is refused, never read as DuckDB.
    for name in ("no such dialect", "", "sqlite4"):
        error = rewrite_error(p.transform_registered, "SELECT 1", dialect=name)
        assert error.kind == "unsupported_dialect" and "expected one of duckdb" in str(error)
    assert rewrite_error(p.transform_registered, "SELECT `a` FROM t").kind == "dialect_parse_failure"
    p.sync_catalog('{"dialect": "sqlite", "tables": {"orders": {"columns": ["amount"]}}}')
    assert p.transform_registered("SELECT `a` FROM t") == "SELECT `a` FROM t"
    # ... also in the catalog, which then stays as it was.
    assert rewrite_error(p.sync_catalog, '{"dialect": "mysql", "tables": {}}').kind == "unsupported_dialect"
    assert p.transform_registered("SELECT `a` FROM t") == "SELECT `a` FROM t"


@pytest.mark.parametrize(
    "method, kwargs, name",
    [
        ("transform_query", {"query": 1}, "query"),
        ("transform_registered", {"query": "SELECT 1", "use_partial_push": None}, "use_partial_push"),
        ("transform_registered", {"query": "SELECT 1", "collect_stats": 1}, "collect_stats"),
        ("transform_registered", {"query": "SELECT 1", "dialect": 3}, "dialect"),
        ("transform_registered", {"query": b"SELECT 1"}, "query"),
        ("register_policy_specs", {"policies_json": []}, "policies_json"),
        ("sync_catalog", {"catalog_json": {}}, "catalog_json"),
        ("register_aggregate_function_name", {"name": None}, "name"),
        ("register_aggregate_function_name", {"name": "f", "classification": 1}, "classification"),
        ("delete_policy", {"sources": ["a", 1]}, "sources"),
        ("delete_policy", {"description": 2}, "description"),
        ("explain_rewrite", {"query": None}, "query"),
        ("explain_rewrite_registered", {"query": 1}, "query"),
    ],
)
def test_wrong_argument_types(method, kwargs, name):
    p = planner(spec())
    with pytest.raises(TypeError) as info:
        getattr(p, method)(**kwargs)
    assert f"'{name}'" in str(info.value)


GROUPED = "SELECT region, sum(amount) FROM orders GROUP BY region"


@pytest.mark.parametrize(
    "declare, where_checked",
    [
        # Undeclared, the call is an ordinary function: each row is checked before grouping.
        (None, "FROM orders WHERE my_agg(orders.amount) > 1 GROUP BY region"),
        # Merged from parts: checked on the query's own groups.
        (dict(schema="analytics", classification="distributive_inline"), "GROUP BY region HAVING my_agg"),
        # A classification it does not know reads as opaque, and no classification as unknown: neither is
        # merged, so the groups are checked by an evaluation beside the query's columns.
        (dict(schema=None, classification="no such class"), "my_agg(orders.amount) > 1 AS policy_eval FROM orders "
                                                             "GROUP BY region) SELECT"),
        (dict(), "AS policy_eval FROM"),
    ],
)
def test_register_aggregate_function_name(declare, where_checked):
    p = m.PyPlanner()
    if declare is not None:
        p.register_aggregate_function_name(name="my_agg", **declare)
    p.register_policy_specs(json.dumps([spec(constraint="my_agg(orders.amount) > 1")]))
    assert where_checked in p.transform_registered(GROUPED)


# Overlapping use ---------------------------------------------------------------------------------------


class CallingBack:
    """A sequence whose reading runs host code while the planner is borrowed."""

    def __init__(self, callback):
        self.callback = callback

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index > 0:
            raise IndexError
        self.callback()
        return "orders"


def test_reentrant_use_raises_runtime_error():
    p = planner(spec())
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        p.delete_policy(sources=CallingBack(lambda: p.transform_query("SELECT 1")))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        p.delete_policy(sources=CallingBack(lambda: p.sync_catalog("{}")))
    # The borrow is released: the planner works as before.
    assert p.delete_policy(sources=["orders"]) is True


def test_another_thread_is_not_held_back_while_a_call_reads_its_arguments():
    # Host code run while a call reads its arguments waits for another thread's calls, which neither fail
    # nor wait for the first call.
    p = planner(spec())
    outcomes = []

    def other_thread():
        try:
            p.register_policy_specs(json.dumps([spec(sources=["items"], constraint="items.amount > 1")]))
            outcomes.append(p.transform_registered("SELECT * FROM items"))
        except RuntimeError as error:
            outcomes.append(str(error))

    def run_other_thread():
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()

    assert p.delete_policy(sources=CallingBack(run_other_thread)) is True
    assert outcomes == ["SELECT * FROM items WHERE items.amount > 1"]
    assert [d["Tvr"]["sources"] for d in json.loads(p.policies_json())] == [["items"]]


# Fail closed -------------------------------------------------------------------------------------------


def outcome(p, sql, **options):
    """The rewritten text, or the refusal's message."""
    try:
        return p.transform_registered(sql, **options)
    except m.LumaretRewriteError as error:
        return str(error)


def enforced_or_refused(p, sql, **options):
    """The statement comes back with the policy's filter in it, or is refused; never unenforced."""
    try:
        out = p.transform_registered(sql, **options)
    except m.LumaretRewriteError as error:
        return str(error)
    # The check names the table as the statement does ("ORDERS", `Orders`, ...).
    assert "orders.amount > 10" in out.lower().translate(str.maketrans("", "", '"`[]')), out
    return out


def test_statements_with_candidates_never_come_back_unenforced():
    p = planner(spec())
    assert "WHERE orders.amount > 10" in enforced_or_refused(p, "SELECT * FROM orders")
    assert "WHERE orders.amount > 10" in enforced_or_refused(p, "SELECT * FROM orders", use_partial_push=True)
    # Partial push does not split these: each scope is checked as the full push checks it.
    assert "WHERE orders.amount > 10" in enforced_or_refused(p, "SELECT 1 UNION SELECT amount FROM orders",
                                                             use_partial_push=True)
    # Whatever clause of a write reads the table.
    for sql in ["DELETE FROM t WHERE id IN (SELECT id FROM orders)", "DELETE FROM orders WHERE id = 1",
                "UPDATE t SET a = 1 RETURNING (SELECT max(amount) FROM orders)",
                "INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a = (SELECT max(amount) FROM orders)",
                "MERGE INTO t USING u ON t.id = u.id WHEN MATCHED AND u.a IN (SELECT id FROM orders) THEN DELETE"]:
        # The same as without partial push: the write's scopes are checked as the full push checks them.
        assert outcome(p, sql, use_partial_push=True) == outcome(p, sql)
    enforced_or_refused(p, "DELETE FROM t WHERE id IN (SELECT id FROM orders)", use_partial_push=True)
    enforced_or_refused(p, "INSERT INTO t SELECT * FROM orders")
    # Tables inside nested joins and subqueries of any expression are found.
    enforced_or_refused(p, "SELECT * FROM t JOIN (u JOIN orders AS o ON u.id = o.id) ON t.id = u.id")
    enforced_or_refused(p, "SELECT CASE WHEN (SELECT count(*) FROM orders) > 0 THEN 1 END")
    # Whatever quote style names the table.
    enforced_or_refused(p, 'SELECT * FROM "ORDERS"')
    enforced_or_refused(p, "SELECT * FROM `Orders`", dialect="sqlite")
    enforced_or_refused(p, "SELECT * FROM [orders]", dialect="sqlite")
    # A statement that reads none of the policy tables passes, as the engine read it.
    assert p.transform_registered("SELECT  *  FROM customers") == "SELECT * FROM customers"
    assert p.transform_registered("SELECT  *  FROM customers", use_partial_push=True) == "SELECT * FROM customers"


def test_schema_qualified_names_do_not_escape_policies():
    p = planner(spec())
    for sql in ["SELECT * FROM main.orders", "SELECT * FROM public.orders", 'SELECT * FROM "main"."ORDERS"']:
        error = rewrite_error(p.transform_query, sql)
        assert error.kind == "unsupported_statement"
        assert "'orders'" in str(error) and "schema" in str(error)
    assert p.transform_query("SELECT * FROM main.customers") == "SELECT * FROM main.customers"


def test_update_sink_is_its_target():
    p = planner(spec(sources=[], constraint="1 = 1", sink="t"))
    assert (p.transform_registered("UPDATE t SET x = 1 FROM u, v WHERE t.id = u.id")
            == "UPDATE t SET x = 1 FROM u, v WHERE t.id = u.id AND 1 = 1")
    assert p.transform_registered("UPDATE u SET x = 1 FROM t") == "UPDATE u SET x = 1 FROM t"


def test_other_statements_are_refused_once_a_policy_is_active():
    p = planner(spec())
    error = rewrite_error(p.transform_query, "DROP TABLE customers")
    assert (error.kind, str(error)) == (
        "unsupported_statement",
        "unsupported query form: unsupported statement form with registered policies: drop",
    )


def test_ui_policies_refuse_partial_push():
    p = planner(spec(on_fail="UI"))
    error = rewrite_error(p.transform_registered, "SELECT 1", use_partial_push=True)
    assert (error.kind, str(error)) == (
        "unsupported_statement",
        "unsupported query form: UI resolution is not supported with partial-push rewrites yet: policy "
        "'orders.amount > 10' on orders (ON FAIL UI)",
    )


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("DELETE FROM orders RETURNING *", None),
        ("DELETE FROM t USING orders WHERE t.id = orders.id", None),
        ("DELETE FROM t WHERE id IN (SELECT id FROM orders)",
         "DELETE FROM t WHERE id IN (SELECT id FROM orders WHERE orders.amount > 10)"),
        ("DELETE FROM orders", "DELETE FROM orders"),
    ],
)
def test_delete_never_reads_policy_rows_unenforced(sql, expected):
    p = planner(spec())
    if expected is None:
        rewrite_error(p.transform_registered, sql)
    else:
        assert p.transform_registered(sql) == expected


def test_subquery_inside_a_wildcard_replace_is_enforced():
    p = planner(spec())
    out = p.transform_registered("SELECT * REPLACE ((SELECT max(amount) FROM orders) AS id) FROM u")
    assert "FROM orders WHERE orders.amount > 10" in out


# Explain -----------------------------------------------------------------------------------------------

REPORT_KEYS = ["scope", "applicable_policies", "candidates", "chosen", "steps", "policy_plan"]


def test_explain_rewrite_ignores_registered_policies():
    report = json.loads(planner(spec()).explain_rewrite(query="SELECT amount FROM orders"))
    assert list(report) == REPORT_KEYS
    assert report["applicable_policies"] == []
    assert report["chosen"]["strategy"] == "StableOutputFallback"
    assert report["chosen"]["rewritten_sql"] == "SELECT amount FROM orders"
    assert [step["stage"] for step in report["steps"]] == ["parse", "analyze", "optimize", "policy_plan"]


def test_explain_rewrite_registered_shows_the_real_rewrite():
    p = planner(spec(), spec(sources=["users"], constraint="users.age > 18"))
    sql = "SELECT o.amount FROM orders AS o"
    text = p.explain_rewrite_registered(sql)
    assert text.startswith('{\n  "scope": {\n    "visible_tables": [\n      "o"\n    ],')
    report = json.loads(text)
    assert list(report) == REPORT_KEYS + ["statement_plan"]
    assert report["chosen"]["rewritten_sql"] == p.transform_registered(sql) != sql
    assert report["chosen"]["rewrite_error"] is None
    assert report["applicable_policies"] == json.loads(p.policies_json())[:1]
    assert [c["strategy"] for c in report["candidates"]] == ["FullPush", "RootFilter", "StableOutputFallback"]
    assert report["policy_plan"]["applicable_policies"] == 1
    assert report["statement_plan"] == {"scope_diagnostics": [report["policy_plan"]]}
    assert report["steps"][-1] == {"stage": "policy_plan", "detail": "total=2; candidates=1; applicable=1; dominated=0"}


def test_explain_rewrite_registered_leaves_the_last_rewrite_alone():
    p = planner(spec())
    p.transform_registered("SELECT amount FROM orders", collect_stats=True)
    before = (p.last_rewrite_stats().applicable_policies, p.last_statement_rewrite_summary().scope_count)
    p.explain_rewrite_registered("SELECT 1 FROM users")
    assert (p.last_rewrite_stats().applicable_policies, p.last_statement_rewrite_summary().scope_count) == before


def test_explain_reports_a_failed_rewrite_instead_of_raising():
    sql = "SELECT amount FROM orders"
    p = planner(spec(constraint="_OUTPUT_.missing > 1"))
    error = rewrite_error(p.transform_registered, sql)
    report = json.loads(p.explain_rewrite_registered(sql))
    assert (report["chosen"]["rewritten_sql"], report["chosen"]["rewrite_error"]) == (sql, str(error))
    assert {"stage": "fallback", "detail": f"Rewrite failed: {error}"} in report["steps"]


@pytest.mark.parametrize("method", ["explain_rewrite", "explain_rewrite_registered"])
def test_explain_refuses_sql_that_does_not_parse(method):
    with pytest.raises(ValueError) as info:
        getattr(planner(spec()), method)("SELECT 1; SELECT 2")
    assert str(info.value) == "expected exactly one SQL statement"
    assert not isinstance(info.value, m.LumaretRewriteError)
