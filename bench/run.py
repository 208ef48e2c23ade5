"""Runs the benchmarks and writes every figure, one key each, to bench/results/latest.json.

Parse throughput of sqlkit over the TPC-H and TPC-DS query texts, and in the same run the same texts through
sqlglot (parse_one, then .sql()) and pglast (parse, then deparse), with the ratios; then the rewrite benchmark
of rewrite_bench.py (rewrite latency, sqlglot on the same queries, DuckDB time of original and rewritten SQL),
partial_push_bench.py (the same under a median policy on lineitem, which takes the partial push),
postgres_bench.py (PostgreSQL row-level security against the rewritten queries), cost_bench.py (rewritten
over original TPC-H queries whose rewrites' shapes once cost far more than enforcement), resources_bench.py (peak
memory of a rewrite of a large statement, time of the policy JSON writers) and scale_bench.py (joins of many
tables under a policy each, registration of 100,000 policies and of bounds on one column, rewrites after many
register-and-delete cycles). Last, each figure that has a goal is printed
beside it, with the peers' figures of the same run.
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

import cost_bench
import partial_push_bench
import postgres_bench
import resources_bench
import rewrite_bench
import scale_bench

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
BUILD = ROOT / "build" / "bench"


def build() -> None:
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DLUMARET_BUILD_BENCH=ON", "-DLUMARET_BUILD_TESTS=OFF"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "sqlkit_bench", "store_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def queries() -> list[str]:
    files = sorted((CORPUS / "tpch" / "queries").glob("*.sql")) + sorted((CORPUS / "tpcds" / "queries").glob("*.sql"))
    return [f.read_text() for f in files]


def median_mb_per_s(texts: list[str], work, runs: int = 3) -> tuple[float, int]:
    total = sum(len(t.encode()) for t in texts)
    times, failures = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        failures = 0
        for text in texts:
            try:
                work(text)
            except Exception:  # a text the library does not read counts as a failure, not a crash
                failures += 1
        times.append(time.perf_counter() - start)
    return total / 1e6 / statistics.median(times), failures


def comparison(texts: list[str]) -> dict[str, float]:
    out: dict[str, float] = {}
    try:
        import sqlglot

        out["sqlglot_parse_mb_per_s"], out["sqlglot_failures"] = median_mb_per_s(
            texts, lambda t: sqlglot.parse_one(t, read="duckdb"))
        out["sqlglot_parse_print_mb_per_s"], _ = median_mb_per_s(
            texts, lambda t: sqlglot.parse_one(t, read="duckdb").sql(dialect="duckdb"))
    except ImportError:
        print("sqlglot not installed; skipping it", file=sys.stderr)
    try:
        import pglast
        from pglast.stream import RawStream

        out["pglast_parse_mb_per_s"], out["pglast_failures"] = median_mb_per_s(texts, pglast.parse_sql)
        out["pglast_parse_print_mb_per_s"], _ = median_mb_per_s(
            texts, lambda t: RawStream()(pglast.parse_sql(t)))
    except ImportError:
        print("pglast not installed; skipping it", file=sys.stderr)
    return out


def flatten(value, prefix: str) -> dict[str, float]:
    """Nested figures as one key each: {"a": [{"b": 1}]} under prefix p becomes {"p_a_0_b": 1}."""
    if isinstance(value, dict):
        items = value.items()
    elif isinstance(value, list):
        items = enumerate(value)
    else:
        return {prefix: value}
    out: dict[str, float] = {}
    for key, inner in items:
        out.update(flatten(inner, f"{prefix}_{key}"))
    return out


# The figures that have a goal: (key, "<=" or ">=", goal, what it is, the keys of the peers' figures of the
# same run that it is read against).
GOALS = [
    ("tpch_rewrite_median_us_10_policies", "<=", 25, "rewrite, TPC-H, 10 policies (us)",
     ["tpch_sqlglot_parse_generate_median_us"]),
    ("tpch_rewrite_median_us_1000_policies", "<=", 300, "rewrite, TPC-H, 1,000 policies (us)",
     ["tpch_sqlglot_parse_generate_median_us"]),
    ("sqlkit_parse_mb_per_s", ">=", 80, "sqlkit parse (MB/s)", ["sqlglot_parse_mb_per_s", "pglast_parse_mb_per_s"]),
    ("sqlkit_parse_print_mb_per_s", ">=", 60, "sqlkit parse+print (MB/s)",
     ["sqlglot_parse_print_mb_per_s", "pglast_parse_print_mb_per_s"]),
    ("joins_row_2000_tables_ms", "<=", 20, "join of 2,000 tables, row policies (ms)",
     ["joins_row_growth_exponent_1000_to_2000"]),
    ("joins_aggregate_2000_tables_ms", "<=", 20, "join of 2,000 tables, aggregate policies (ms)",
     ["joins_aggregate_growth_exponent_1000_to_2000"]),
    ("tpch_duckdb_enforcement_overhead_ratio", "<=", 1.3, "DuckDB, satisfied policies / original query",
     ["tpch_duckdb_original_total_ms", "tpch_duckdb_rewritten_total_ms"]),
    ("tpch_dimension_duckdb_overhead_ratio", "<=", 1.3, "DuckDB, dimension policy / original query",
     ["tpch_dimension_duckdb_original_total_ms", "tpch_dimension_duckdb_rewritten_total_ms"]),
    ("tpch_partial_push_duckdb_over_full_push_max", "<=", 1.2, "DuckDB, partial push / full push, worst query",
     ["tpch_partial_push_duckdb_over_full_push_geomean", "tpch_partial_push_asked_duckdb_over_full_push_max"]),
    ("postgres_rewritten_over_rls_max", "<=", 1.05, "PostgreSQL, rewritten / row-level security, worst query",
     ["postgres_rewritten_over_rls_total", "postgres_rls_total_ms", "postgres_rls_repeated_noise_max"]),
    ("register_100000_policies_ms", "<", 1000, "registration of 100,000 policies (ms)",
     ["register_100000_policies_resident_mb", "register_100000_policies_longest_rewrite_meanwhile_ms"]),
    ("register_one_column_growth_exponent", "<=", 1.2, "registration of bounds on one column, growth 8,000 to 16,000",
     ["register_one_column_16000_policies_ms"]),
    ("churn_30000_q05_after_over_before", "<=", 1.2, "TPC-H q05 after 30,000 register-delete cycles / before",
     ["churn_30000_cycle_us", "churn_30000_query_after_over_before"]),
] + [
    (f"rewrite_memory_{case}_multiple_of_statement", "<=", 20, f"peak memory of a rewrite, {case} / statement",
     ["rewrite_memory_input_mb", f"rewrite_memory_{case}_growth_mb"])
    for case in ("none", "remove", "remove_limit", "kill", "kill_limit", "udf", "udf_limit", "relation_udf",
                 "relation_udf_limit", "ui", "ui_limit")
]


def goal_table(results: dict[str, float]) -> str:
    """One line per figure with a goal: the figure, the goal, whether it is met, and the peers' figures."""
    compare = {"<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, "<": lambda a, b: a < b}
    lines = [f"{'figure':58} {'measured':>10} {'goal':>10}  met  peers (same run)"]
    for key, op, goal, label, peers in GOALS:
        value = results.get(key)
        measured = f"{value:10.3g}" if value is not None else f"{'-':>10}"
        met = "-" if value is None else ("yes" if compare[op](value, goal) else "NO")
        peer_text = ", ".join(f"{peer}={results[peer]:.3g}" for peer in peers if peer in results)
        lines.append(f"{label:58} {measured} {op + str(goal):>10}  {met:3}  {peer_text}")
    return "\n".join(lines)


def main() -> None:
    if not CORPUS.is_dir():
        sys.exit(f"corpus not found at {CORPUS}")
    build()
    exe = BUILD / "bench" / "sqlkit_bench"
    results: dict[str, float] = json.loads(subprocess.run([str(exe), str(CORPUS)], check=True,
                                                          capture_output=True, text=True).stdout)
    results.update(json.loads(subprocess.run([str(exe), str(CORPUS), "--memory"], check=True,
                                             capture_output=True, text=True).stdout))
    results.pop("sink", None)
    results.update(comparison(queries()))
    for lib in ("sqlglot", "pglast"):
        if f"{lib}_parse_mb_per_s" in results:
            results[f"parse_ratio_vs_{lib}"] = results["sqlkit_parse_mb_per_s"] / results[f"{lib}_parse_mb_per_s"]
            results[f"parse_print_ratio_vs_{lib}"] = (
                results["sqlkit_parse_print_mb_per_s"] / results[f"{lib}_parse_print_mb_per_s"])
    store = json.loads(subprocess.run([str(BUILD / "bench" / "store_bench")], check=True,
                                      capture_output=True, text=True).stdout)
    results.update(flatten(store, "store"))
    results.update(rewrite_bench.run())
    results.update(partial_push_bench.run())
    results.update(postgres_bench.run())
    results.update(cost_bench.run())
    results.update(resources_bench.run())
    results.update(scale_bench.run())
    out = ROOT / "bench" / "results"
    out.mkdir(exist_ok=True)
    (out / "latest.json").write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(results, indent=2))
    print("\nGoals (wall-clock figures hold only on an otherwise idle machine):")
    print(goal_table(results))


if __name__ == "__main__":
    main()
