"""The partial-push rewrite of the TPC-H queries that read lineitem, under a median policy on lineitem.

- rewrite latency of `transform_registered` under the median policy (which takes the partial push), and in
  the same run under the same bound written with sum (which the full push takes), on the queries both
  rewrite: the median over the queries of each query's median time per call, in microseconds, and the ratio;
- DuckDB (TPC-H at scale factor 0.01) running each original query and its partial-push rewrite under a
  median policy that every group satisfies, and the ratio of the totals; and its time against that of the
  full-push rewrite under the sum bound, per query (the geometric mean and the largest ratio), which holds
  the cost of computing the median beside that of the rewrite's shape;
- the shape alone: the partial push asked for under the sum bound against the full push under the same
  bound, per query (the geometric mean and the largest ratio);
- how many queries the partial push rewrites and how many it refuses.

`run()` returns the figures, one key each; bench/run.py adds them to bench/results/latest.json.
"""

from __future__ import annotations

import json
import math
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import tpch_data  # noqa: E402
from rewrite_bench import execution_figures, median_call_us, rewriteable  # noqa: E402

MEDIAN = "median(lineitem.l_quantity) > 0"
SUM = "sum(lineitem.l_quantity) > 0"
# Runs of each query beside its peer, taking turns.
EXECUTIONS = 11


def planner(constraint: str, catalog: str | None):
    from quenmark import _lumaret

    p = _lumaret.PyPlanner()
    if catalog:
        p.sync_catalog(catalog)
    p.register_policy_specs(json.dumps([{"sources": ["lineitem"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return p


def interleaved_median_ms(runs: list[tuple[object, str]], executions: int = EXECUTIONS) -> list[float]:
    """The median time of each (connection, SQL) of `runs`, in milliseconds, the runs taking turns so that
    a passing load on the machine falls on all of them alike; each is run once first to warm up."""
    samples: list[list[float]] = [[] for _ in runs]
    for con, sql in runs:
        con.execute(sql).fetchall()
    for _ in range(executions):
        for (con, sql), times in zip(runs, samples):
            start = time.perf_counter()
            con.execute(sql).fetchall()
            times.append(time.perf_counter() - start)
    return [statistics.median(times) * 1000 for times in samples]


def against_full_push(con, partial: dict[str, str], full: dict[str, str], prefix: str) -> dict[str, float]:
    """DuckDB's time on each partial-push rewrite over its full-push rewrite, on the queries both rewrite:
    the geometric mean and the largest ratio, and the query it belongs to."""
    ratios: dict[str, float] = {}
    for name in partial.keys() & full.keys():
        try:
            partial_ms, full_ms = interleaved_median_ms([(con, partial[name]), (con, full[name])])
        except Exception:  # a rewrite the database refuses is left out
            continue
        ratios[name] = partial_ms / full_ms
    if not ratios:
        return {}
    worst = max(ratios, key=ratios.get)
    return {f"{prefix}_geomean": math.exp(statistics.fmean(map(math.log, ratios.values()))),
            f"{prefix}_max": ratios[worst], f"{prefix}_{worst}": ratios[worst]}


def run() -> dict[str, float]:
    # The queries that read lineitem: the others have no policy to enforce.
    texts = {name: sql for name, sql in tpch_data.tpch_query_texts().items() if "lineitem" in sql.lower()}
    try:
        from quenmark import _lumaret  # noqa: F401
    except ImportError as error:
        print(f"quenmark is not installed ({error}); skipping the partial-push benchmark", file=sys.stderr)
        return {}
    if not texts:
        print(f"TPC-H queries not found at {tpch_data.TPCH_QUERIES}; skipping the partial-push benchmark",
              file=sys.stderr)
        return {}

    con, reason = tpch_data.tpch_connection(0.01)
    catalog = tpch_data.catalog_json(con) if con else None
    partial = planner(MEDIAN, catalog)
    full = planner(SUM, catalog)
    rewritten, refused = rewriteable(partial, texts)
    both = [texts[name] for name in rewritten if name in rewriteable(full, {name: texts[name]})[0]]
    out: dict[str, float] = {"tpch_partial_push_rewritten": len(rewritten),
                             "tpch_partial_push_refused": len(refused)}
    if both:
        partial_us = median_call_us(partial.transform_registered, both)
        full_us = median_call_us(full.transform_registered, both)
        out.update({"tpch_partial_push_rewrite_median_us": partial_us, "tpch_full_push_same_bound_median_us": full_us,
                    "tpch_partial_push_rewrite_ratio_vs_full_push": partial_us / full_us})
    if con is None:
        print(f"{reason}; skipping the DuckDB execution figures of the partial push", file=sys.stderr)
        return out
    out.update(execution_figures(con, texts, rewritten, "tpch_partial_push_duckdb"))
    full_rewritten = rewriteable(full, texts)[0]
    out.update(against_full_push(con, rewritten, full_rewritten, "tpch_partial_push_duckdb_over_full_push"))
    asked = {}
    for name in full_rewritten:
        try:
            asked[name] = full.transform_registered(texts[name], use_partial_push=True)
        except _lumaret.LumaretRewriteError:
            continue
    out.update(against_full_push(con, asked, full_rewritten, "tpch_partial_push_asked_duckdb_over_full_push"))
    con.close()
    return out


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
