"""The planner inside a host process: errors that cross to another process, and threads that share one
planner while it changes."""

import collections
import json
import pickle
import threading
import time

import duckdb
import pytest

from quenmark import _lumaret as m


def refusal(make):
    with pytest.raises(m.LumaretRewriteError) as info:
        make()
    return info.value


def with_policy():
    p = m.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount < 1000",
                                         "on_fail": "REMOVE"}]))
    return p


@pytest.mark.parametrize("make", [
    lambda: with_policy().transform_registered("SELEC id FROM orders"),
    lambda: with_policy().transform_registered("SELECT id FROM orders", dialect="nosuch"),
    lambda: m.PyPlanner().register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "u.x > 1",
                                                             "on_fail": "REMOVE"}])),
], ids=["parse", "dialect", "registration"])
def test_a_pickled_error_comes_back_equal(make):
    error = refusal(make)
    back = pickle.loads(pickle.dumps(error))
    assert (type(back), back.args, str(back), back.kind) == (type(error), error.args, str(error), error.kind)
    assert isinstance(back, ValueError)


ORDERS = [(i, amount) for i, amount in enumerate([5, 1500, 999, 1000, 20000, 7] * 5)]


def test_a_rewrite_under_a_policy_filters_while_another_thread_registers_and_deletes():
    p = with_policy()
    allowed = sorted(i for i, amount in ORDERS if amount < 1000)
    stop = threading.Event()
    failures = []

    def change():
        # Policies on other tables, copies and weaker bounds of the orders policy: registered, then deleted.
        n = 0
        while not stop.is_set():
            p.register_policy_specs(json.dumps([
                {"sources": [f"t{n}"], "constraint": f"t{n}.x > {n}", "on_fail": "REMOVE"},
                {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "REMOVE"},
                {"sources": ["orders"], "constraint": f"orders.amount < {2000 + n}", "on_fail": "REMOVE"},
            ]))
            p.delete_policy(constraint=f"orders.amount < {2000 + n}")
            if n % 2:
                p.delete_policy(sources=[f"t{n}"])
            n += 1

    def rewrite():
        con = duckdb.connect()
        con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?)", ORDERS)
        try:
            for i in range(150):
                sql = p.transform_registered("SELECT id FROM orders" if i % 2 else "SELECT * FROM orders")
                got = sorted(row[0] for row in con.execute(sql).fetchall())
                if got != allowed:
                    failures.append(sql)
        except Exception as error:  # noqa: BLE001 - any failure of a rewriting thread is the test's failure
            failures.append(repr(error))

    changer = threading.Thread(target=change)
    readers = [threading.Thread(target=rewrite) for _ in range(3)]
    changer.start()
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    stop.set()
    changer.join()
    assert failures == []
    assert p.has_registered_policies()


# Results per calling thread ------------------------------------------------------------------------------

UI_TABLES = {"a": ("x", 0), "b": ("y", 100)}


def ui_planner():
    p = m.PyPlanner()
    p.sync_catalog(json.dumps({
        "dialect": "duckdb",
        "tables": {t: {"columns": ["id", c, "note"], "types": {"id": "INTEGER", c: "INTEGER", "note": "INTEGER"}}
                   for t, (c, _) in UI_TABLES.items()},
        "unique_columns": [[t, "id"] for t in UI_TABLES],
    }))
    p.register_policy_specs(json.dumps([{"sources": [t], "constraint": f"{t}.{c} > {bound}", "on_fail": "UI"}
                                        for t, (c, bound) in UI_TABLES.items()]))
    return p


def in_threads(work, names, rounds):
    """Runs `work(name, i)` for i in range(rounds) on one thread per name at once; the first exception of any
    thread, or each thread's list of results."""
    start = threading.Barrier(len(names))
    results = {name: [] for name in names}
    errors = []

    def run(name):
        start.wait()
        try:
            for i in range(rounds):
                results[name].append(work(name, i))
        except Exception as error:  # noqa: BLE001 - any failure of a thread is the test's failure
            errors.append(repr(error))

    threads = [threading.Thread(target=run, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    return results


def test_each_thread_takes_the_follow_up_of_its_own_update():
    p = ui_planner()

    def update(table, i):
        p.transform_registered(f"UPDATE {table} SET note = {i}", ui_update_mode="edited_rows",
                               ui_stream_endpoint=f"/tmp/{table}.tsv")
        return p.last_ui_followup_sql(), p.last_ui_followup_sql()

    for table, followups in in_threads(update, list(UI_TABLES), 400).items():
        for followup, again in followups:
            assert followup.startswith(f"UPDATE {table} SET note = "), followup
            assert f"read_csv('/tmp/{table}.tsv'" in followup and f"({table}.{UI_TABLES[table][0]} > " in followup
            assert again is None


def test_each_thread_reads_the_stats_and_summary_of_its_own_rewrite():
    p = with_policy()
    # Statements of different shapes: one scope, and three.
    queries = {"one": ("SELECT id FROM orders", 1),
               "three": ("SELECT id FROM orders WHERE id IN (SELECT id FROM orders) "
                         "AND amount IN (SELECT amount FROM orders)", 3)}

    def rewrite(name, i):
        p.transform_registered(queries[name][0], collect_stats=True)
        return p.last_rewrite_stats().select_scopes_analyzed, p.last_statement_rewrite_summary().scope_count

    for name, figures in in_threads(rewrite, list(queries), 400).items():
        assert set(figures) == {(queries[name][1], queries[name][1])}, name


def test_a_thread_reads_no_results_of_a_thread_that_ended():
    p = ui_planner()

    def update():
        p.transform_registered("UPDATE a SET note = 1", ui_update_mode="edited_rows", ui_stream_endpoint="/tmp/a.tsv")

    for _ in range(20):
        thread = threading.Thread(target=update)
        thread.start()
        thread.join()
        # A new thread may get the ended one's id; it has no follow-up of its own.
        seen = []
        reader = threading.Thread(target=lambda: seen.append(p.last_ui_followup_sql()))
        reader.start()
        reader.join()
        assert seen == [None]


def test_readers_wait_while_another_thread_reads_a_change_s_arguments():
    # While one thread's deletion reads a slow sequence of sources, the other threads' rewrites go on: none
    # fails.
    p = with_policy()

    class SlowSources(collections.UserList):
        def __iter__(self):
            time.sleep(0.001)
            return super().__iter__()

    def delete(name, i):
        return p.delete_policy(sources=SlowSources(["nothing"]))

    def rewrite(name, i):
        return p.transform_registered("SELECT id FROM orders")

    work = {"delete": delete, "rewrite 1": rewrite, "rewrite 2": rewrite}
    results = in_threads(lambda name, i: work[name](name, i), list(work), 300)
    assert set(results["delete"]) == {False}
    assert set(results["rewrite 1"] + results["rewrite 2"]) == {"SELECT id FROM orders WHERE orders.amount < 1000"}


# Changes beside the rewrites -------------------------------------------------------------------------------


def test_rewrites_go_on_while_an_aggregate_declaration_reads_the_policies_again():
    # A declaration reads every registered policy again; meanwhile another thread's rewrites go on, and
    # afterwards the policies call the declared aggregate.
    p = with_policy()
    p.register_policy_specs(json.dumps([{"sources": [f"t{i % 500}"], "constraint": f"my_agg(t{i % 500}.x) > {i}",
                                         "on_fail": "REMOVE"} for i in range(30_000)]))
    declaring, declared = threading.Event(), threading.Event()
    during = []

    def rewrite():
        declaring.wait()
        while not declared.is_set():
            out = p.transform_registered("SELECT id FROM orders")
            if not declared.is_set():
                during.append(out)

    def declare():
        declaring.set()
        p.register_aggregate_function_name("my_agg", classification="opaque")
        declared.set()

    reader = threading.Thread(target=rewrite)
    reader.start()
    declare()
    reader.join()
    # Held back for the whole declaration, the reader would finish one rewrite or two at its edges.
    assert len(during) >= 10
    assert set(during) == {"SELECT id FROM orders WHERE orders.amount < 1000"}
    assert "AS policy_eval" in p.transform_registered("SELECT t7.x FROM t7 GROUP BY t7.x")
