"""Rewrite latency over the 22 TPC-H queries, against sqlglot, and DuckDB's time on the rewritten queries.

- `transform_registered` with 1, 10, 100 and 1,000 registered REMOVE policies on the TPC-H tables: the median over
  the queries of each query's median time per call, in microseconds;
- in the same run, sqlglot parsing and generating the same texts (DuckDB dialect), the same median;
- DuckDB (TPC-H at scale factor 0.01) running each original query and its rewrite under policies that every
  row and group satisfies, so that the difference is the cost of enforcement alone;
- the same two figures under one policy that reads a dimension table (line items priced from their parts);
- the same under three KILL policies and under one UDF policy that every row passes (the geometric mean of
  the per-query ratios beside the totals);
- rewrite time under 1,000 row and aggregate policies with varied thresholds (both directions, signed
  numbers, exact duplicates), against the same time under only the policies of that set that no other one
  implies (what dominance keeps);
- calls per second of `transform_registered` on one planner from 1, 2 and 4 threads (100 policies).

`run()` returns the figures, one key each; bench/run.py adds them to bench/results/latest.json.
"""

from __future__ import annotations

import json
import math
import re
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import tpch_data  # noqa: E402

POLICY_COUNTS = (1, 10, 100, 1000)
CALLS_PER_QUERY = 200
EXECUTIONS_PER_QUERY = 5

# Numeric columns of the TPC-H tables that REMOVE policies bound.
_BOUNDED = [
    ("lineitem", "l_quantity"), ("lineitem", "l_extendedprice"), ("lineitem", "l_discount"),
    ("orders", "o_totalprice"), ("customer", "c_acctbal"), ("part", "p_retailprice"),
    ("partsupp", "ps_supplycost"), ("supplier", "s_acctbal"), ("nation", "n_nationkey"),
    ("region", "r_regionkey"), ("partsupp", "ps_availqty"), ("lineitem", "l_tax"),
]
_AGGREGATES = ("max", "sum", "min", "count")

# Policies that every row and every group satisfies: DuckDB's extra work is the enforcement alone.
SATISFIED = [
    "SOURCE lineitem CONSTRAINT sum(lineitem.l_extendedprice) > 0 ON FAIL REMOVE",
    "SOURCE orders CONSTRAINT coalesce(max(orders.o_totalprice), 0) < 1000000000 ON FAIL REMOVE",
    "SOURCE customer CONSTRAINT count(customer.c_custkey) >= 1 ON FAIL REMOVE",
]


def remove_policies(count: int) -> list[dict]:
    """`count` single-source REMOVE policies, spread over the tables, aggregates and columns."""
    out = []
    for i in range(count):
        table, column = _BOUNDED[i % len(_BOUNDED)]
        aggregate = _AGGREGATES[(i // len(_BOUNDED)) % len(_AGGREGATES)]
        out.append({"sources": [table], "constraint": f"{aggregate}({table}.{column}) < {1000000000 + i}",
                    "on_fail": "REMOVE"})
    return out


def varied_policies(count: int, seed: int = 7) -> list[dict]:
    """`count` REMOVE policies over the bounded columns: row and aggregate bounds in both directions, with
    thresholds drawn from a small range (negative ones among them), and every tenth one a copy of an earlier
    one."""
    import random

    rng = random.Random(seed)
    out: list[dict] = []
    for i in range(count):
        if i % 10 == 9:
            out.append(dict(out[rng.randrange(len(out))]))
            continue
        table, column = rng.choice(_BOUNDED)
        aggregate = rng.choice(("",) + _AGGREGATES)
        side = f"{aggregate}({table}.{column})" if aggregate else f"{table}.{column}"
        op = rng.choice((">", ">=", "<", "<="))
        bound = rng.randint(-1000, -1) if op in (">", ">=") else rng.randint(1000000000, 1000001000)
        out.append({"sources": [table], "constraint": f"{side} {op} {bound}", "on_fail": "REMOVE"})
    return out


def survivors(policies: list[dict]) -> list[dict]:
    """The policies of `varied_policies` that no other one implies: per compared side and direction, the
    strictest bound (a strict one before a non-strict one of the same number), the first of equals."""
    best: dict[tuple[str, bool], tuple[int, bool, dict]] = {}
    for policy in policies:
        side, op, number = policy["constraint"].rsplit(" ", 2)
        lower, value, strict = op.startswith(">"), int(number), len(op) == 1
        rank = (value if lower else -value, strict)
        if (side, lower) not in best or rank > best[(side, lower)][:2]:
            best[(side, lower)] = (*rank, policy)
    return [entry[2] for entry in best.values()]


def varied_figures(texts: dict[str, str], catalog: str | None) -> dict[str, float]:
    from quenmark import _lumaret

    everything = varied_policies(1000)
    out: dict[str, float] = {"tpch_varied_policies_implied_by_none": len(survivors(everything))}
    for label, policies in (("1000_varied", everything), ("varied_survivors", survivors(everything))):
        planner = _lumaret.PyPlanner()
        if catalog:
            planner.sync_catalog(catalog)
        planner.register_policy_specs(json.dumps(policies))
        ok, _ = rewriteable(planner, texts)
        if ok:
            out[f"tpch_rewrite_median_us_{label}_policies"] = median_call_us(
                planner.transform_registered, [texts[name] for name in ok], calls=50)
    return out


THREAD_COUNTS = (1, 2, 4)
CALLS_PER_THREAD = 400


def thread_figures(texts: dict[str, str], catalog: str | None) -> dict[str, float]:
    """Rewrites per second on one planner from each number of threads, each thread running every query in
    turn; the ratio of 4 threads' rate to one thread's shows how far rewrites run in parallel."""
    import threading

    from quenmark import _lumaret

    planner = _lumaret.PyPlanner()
    if catalog:
        planner.sync_catalog(catalog)
    planner.register_policy_specs(json.dumps(remove_policies(100)))
    ok, _ = rewriteable(planner, texts)
    sqls = [texts[name] for name in ok]
    if not sqls:
        return {}
    out: dict[str, float] = {}
    for threads in THREAD_COUNTS:
        start_line = threading.Barrier(threads + 1)

        def work():
            start_line.wait()
            for i in range(CALLS_PER_THREAD):
                planner.transform_registered(sqls[i % len(sqls)])

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        start_line.wait()
        start = time.perf_counter()
        for worker in workers:
            worker.join()
        out[f"tpch_rewrite_calls_per_s_{threads}_threads"] = threads * CALLS_PER_THREAD / (time.perf_counter() - start)
    out["tpch_rewrite_thread_speedup_4_vs_1"] = (out["tpch_rewrite_calls_per_s_4_threads"]
                                                 / out["tpch_rewrite_calls_per_s_1_threads"])
    return out


def median_call_us(work, texts: list[str], calls: int = CALLS_PER_QUERY) -> float:
    """The median over `texts` of the median time of one call of `work(text)`, in microseconds."""
    per_text = []
    for text in texts:
        work(text)  # warm up
        samples = []
        for _ in range(calls):
            start = time.perf_counter_ns()
            work(text)
            samples.append(time.perf_counter_ns() - start)
        per_text.append(statistics.median(samples) / 1000)
    return statistics.median(per_text)


def rewriteable(planner, texts: dict[str, str]) -> tuple[dict[str, str], list[str]]:
    """The queries the planner rewrites, and the names of those it refuses."""
    from quenmark import _lumaret

    ok, refused = {}, []
    for name, sql in texts.items():
        try:
            ok[name] = planner.transform_registered(sql)
        except _lumaret.LumaretRewriteError:
            refused.append(name)
    return ok, refused


def rewrite_figures(texts: dict[str, str], catalog: str | None) -> dict[str, float]:
    from quenmark import _lumaret

    out: dict[str, float] = {}
    for count in POLICY_COUNTS:
        planner = _lumaret.PyPlanner()
        if catalog:
            planner.sync_catalog(catalog)
        planner.register_policy_specs(json.dumps(remove_policies(count)))
        ok, refused = rewriteable(planner, texts)
        out[f"tpch_rewrite_refused_{count}_policies"] = len(refused)
        if ok:
            sqls = [texts[name] for name in ok]
            out[f"tpch_rewrite_median_us_{count}_policies"] = median_call_us(planner.transform_registered, sqls)
    return out


def sqlglot_figures(texts: dict[str, str]) -> dict[str, float]:
    try:
        import sqlglot
    except ImportError:
        print("sqlglot not installed; skipping it", file=sys.stderr)
        return {}
    work = lambda t: sqlglot.parse_one(t, read="duckdb").sql(dialect="duckdb")  # noqa: E731
    return {"tpch_sqlglot_parse_generate_median_us": median_call_us(work, list(texts.values()), calls=20)}


def median_execution_ms(con, sql: str) -> float:
    con.execute(sql).fetchall()  # warm up
    samples = []
    for _ in range(EXECUTIONS_PER_QUERY):
        start = time.perf_counter()
        con.execute(sql).fetchall()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000


def execution_figures(con, texts: dict[str, str], rewritten: dict[str, str], prefix: str,
                      prepare=None) -> dict[str, float]:
    """DuckDB's time on each rewritten query and on its original, summed over the queries the database runs,
    as `{prefix}_queries_timed`, `_original_total_ms`, `_rewritten_total_ms` and `_overhead_ratio`, and the
    geometric mean of the per-query ratios as `_geomean_ratio`. `prepare(rewritten)`, when given, runs first."""
    original_ms, rewritten_ms, failed, ratios = 0.0, 0.0, 0, []
    for name, sql in rewritten.items():
        try:
            if prepare:
                prepare(sql)
            after = median_execution_ms(con, sql)
        except Exception:  # a rewrite the database refuses is counted, not timed
            failed += 1
            continue
        before = median_execution_ms(con, texts[name])
        original_ms += before
        rewritten_ms += after
        ratios.append(after / before)
    out = {f"{prefix}_queries_timed": len(rewritten) - failed, f"{prefix}_original_total_ms": original_ms,
           f"{prefix}_rewritten_total_ms": rewritten_ms}
    if ratios:
        out[f"{prefix}_geomean_ratio"] = math.exp(sum(map(math.log, ratios)) / len(ratios))
    if original_ms:
        out[f"{prefix}_overhead_ratio"] = rewritten_ms / original_ms
    return out


def duckdb_figures(texts: dict[str, str], con, catalog: str) -> dict[str, float]:
    from quenmark import _lumaret

    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog)
    planner.register_policy_specs(json.dumps([tpch_data.policy_record(p) for p in SATISFIED]))
    rewritten, _ = rewriteable(planner, texts)
    out = execution_figures(con, texts, rewritten, "tpch_duckdb")
    # The key this figure has always had.
    if "tpch_duckdb_overhead_ratio" in out:
        out["tpch_duckdb_enforcement_overhead_ratio"] = out.pop("tpch_duckdb_overhead_ratio")
    return out


# Policies that every row passes, resolved by a function: the cost of the checks and of the forms that route
# failing rows (never met here) to the kill function or the user's function.
KILL_SATISFIED = [
    "SOURCE lineitem CONSTRAINT lineitem.l_quantity > 0 ON FAIL KILL",
    "SOURCE orders CONSTRAINT orders.o_totalprice > 0 ON FAIL KILL",
    "SOURCE customer CONSTRAINT customer.c_custkey >= 1 ON FAIL KILL",
]
UDF_SATISFIED = ["SOURCE lineitem CONSTRAINT lineitem.l_quantity > 0 ON FAIL UDF fix_row"]


def define_fix_row(con, rewritten: str) -> None:
    """`fix_row` as a DuckDB macro of the arguments the rewrite hands it, returning a row with the fields the
    rewrite reads back (NULL: never called here, as every row passes)."""
    start = rewritten.index("fix_row(") + len("fix_row(")
    depth, count, at = 0, 1, start
    while depth or rewritten[at] != ")":
        depth += {"(": 1, ")": -1}.get(rewritten[at], 0)
        count += rewritten[at] == "," and not depth
        at += 1
    fields = list(dict.fromkeys(re.findall(r"__lumaret_resolved_row\w*\)?\.(\w+)", rewritten)))
    value = f"struct_pack({', '.join(f'{f} := a{i}' for i, f in enumerate(fields))})" if fields else "a0"
    con.execute("DROP MACRO IF EXISTS fix_row")
    con.execute(f"CREATE MACRO fix_row({', '.join(f'a{i}' for i in range(count))}) AS "
                f"CASE WHEN random() > 2 THEN {value} END")


def resolution_figures(texts: dict[str, str], con, catalog: str) -> dict[str, float]:
    """DuckDB's time on the rewrites under KILL and UDF policies that every row passes."""
    from quenmark import _lumaret

    out: dict[str, float] = {}
    con.create_function("lumaret_kill", lambda: True, [], "BOOLEAN", side_effects=True)
    for prefix, policies, prepare in (("tpch_kill_duckdb", KILL_SATISFIED, None),
                                      ("tpch_udf_duckdb", UDF_SATISFIED, lambda sql: define_fix_row(con, sql))):
        planner = _lumaret.PyPlanner()
        planner.sync_catalog(catalog)
        planner.register_policy_specs(json.dumps([tpch_data.policy_record(p) for p in policies]))
        rewritten, refused = rewriteable(planner, texts)
        if prefix == "tpch_udf_duckdb":
            rewritten = {name: sql for name, sql in rewritten.items() if "fix_row(" in sql}
        out[f"{prefix}_refused"] = len(refused)
        out.update(execution_figures(con, texts, rewritten, prefix, prepare))
    return out


# A policy that reads a dimension: each line item is priced from its part (a lookup per row).
DIMENSION = ("SOURCE lineitem DIMENSION part p CONSTRAINT coalesce(max(lineitem.l_extendedprice - p.p_retailprice * "
             "lineitem.l_quantity), 0) <= 0.01 AND p.p_partkey = max(lineitem.l_partkey) ON FAIL REMOVE")


def dimension_figures(texts: dict[str, str], con, catalog: str) -> dict[str, float]:
    """Rewrite time and DuckDB's time under the dimension policy alone."""
    from quenmark import _lumaret

    planner = _lumaret.PyPlanner()
    planner.sync_catalog(catalog)
    planner.register_policy_specs(json.dumps([tpch_data.policy_record(DIMENSION)]))
    rewritten, refused = rewriteable(planner, texts)
    out = {"tpch_dimension_rewrite_refused": len(refused)}
    if rewritten:
        out["tpch_dimension_rewrite_median_us"] = median_call_us(planner.transform_registered,
                                                                 [texts[name] for name in rewritten])
    out.update(execution_figures(con, texts, rewritten, "tpch_dimension_duckdb"))
    return out


def run() -> dict[str, float]:
    texts = tpch_data.tpch_query_texts()
    if not texts:
        print(f"TPC-H queries not found at {tpch_data.TPCH_QUERIES}; skipping the rewrite benchmark",
              file=sys.stderr)
        return {}
    try:
        from quenmark import _lumaret
    except ImportError as error:
        print(f"quenmark is not installed ({error}); skipping the rewrite benchmark", file=sys.stderr)
        return {}
    if not hasattr(_lumaret, "PyPlanner"):
        print("the module has no PyPlanner yet; skipping the rewrite benchmark", file=sys.stderr)
        return {}

    con, reason = tpch_data.tpch_connection(0.01)
    catalog = tpch_data.catalog_json(con) if con else None
    out = rewrite_figures(texts, catalog)
    out.update(varied_figures(texts, catalog))
    out.update(thread_figures(texts, catalog))
    out.update(sqlglot_figures(texts))
    glot = out.get("tpch_sqlglot_parse_generate_median_us")
    for count in POLICY_COUNTS:
        mine = out.get(f"tpch_rewrite_median_us_{count}_policies")
        if glot and mine:
            out[f"tpch_rewrite_speedup_vs_sqlglot_{count}_policies"] = glot / mine
    if con is None:
        print(f"{reason}; skipping the DuckDB execution figures", file=sys.stderr)
    else:
        out.update(duckdb_figures(texts, con, catalog))
        out.update(dimension_figures(texts, con, catalog))
        out.update(resolution_figures(texts, con, catalog))
        con.close()
    return out


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
