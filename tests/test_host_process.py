"""The planner inside a host process: errors that cross to another process, and threads that share one
planner while it changes."""

import json
import pickle
import threading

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
