"""Runs the benchmarks and writes every figure, one key each, to bench/results/latest.json.

Parse throughput of sqlkit over the TPC-H and TPC-DS query texts, and in the same run the same texts through
sqlglot (parse_one, then .sql()) and pglast (parse, then deparse), with the ratios; then the rewrite benchmark
of rewrite_bench.py (rewrite latency, sqlglot on the same queries, DuckDB time of original and rewritten SQL),
partial_push_bench.py (the same under a median policy on lineitem, which takes the partial push),
postgres_bench.py (PostgreSQL row-level security against the rewritten queries) and resources_bench.py (peak
memory of a rewrite of a large statement, time of the policy JSON writers).
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

import partial_push_bench
import postgres_bench
import resources_bench
import rewrite_bench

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
    results.update(resources_bench.run())
    out = ROOT / "bench" / "results"
    out.mkdir(exist_ok=True)
    (out / "latest.json").write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
