"""Enforcement cost on PostgreSQL: row-level security against quenmark's rewritten queries.

The 22 TPC-H queries at scale factor 0.1 in a throw-away PostgreSQL server. Each query runs as a role that
reads the tables under row-level security policies (the row-level REMOVE set of the end-to-end tests), and
rewritten by quenmark under the same policies as the tables' owner, to whom no row-level security applies.
The tables are analysed once loaded, so that both sides are planned from the same statistics (autovacuum could
otherwise analyse them between the two sides' runs), and the two sides of a query take turns, so that a
passing load on the machine falls on both. Median times per query and in total, and their ratio (rewritten
over row-level security), the largest ratio of one query beside it. The query under row-level security runs a
second time in each turn: the largest ratio of its two series is the noise of the measurement, which the
ratios are read against. That both sides return the same rows is asserted in the test suite
(tests/test_dialect_tpch.py), not here.
"""

from __future__ import annotations

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import real_databases  # noqa: E402
import tpch_data  # noqa: E402
from partial_push_bench import interleaved_median_ms  # noqa: E402

SCALE_FACTOR = 0.1


def run() -> dict[str, float]:
    texts = tpch_data.tpch_query_texts()
    bin_dir, reason = real_databases.postgres_bin_dir()
    if not texts or bin_dir is None:
        print(f"{reason or 'TPC-H queries not found'}; skipping the PostgreSQL benchmark", file=sys.stderr)
        return {}
    duck, reason = tpch_data.tpch_connection(SCALE_FACTOR)
    if duck is None:
        print(f"{reason}; skipping the PostgreSQL benchmark", file=sys.stderr)
        return {}
    from quenmark import _lumaret

    server = real_databases.PostgresServer(bin_dir).start()
    try:
        owner = server.connect()
        real_databases.load_tpch_postgres(duck, owner)
        real_databases.enable_row_level_security(owner, "reader")
        owner.execute("ANALYZE")
        reader = server.connect(user="reader")
        planner = _lumaret.PyPlanner()
        planner.register_policy_specs(
            json.dumps([tpch_data.policy_record(p.text) for p in real_databases.ROW_LEVEL_POLICIES]))
        planner.sync_catalog(json.dumps({**json.loads(tpch_data.catalog_json(duck)), "dialect": "postgres"}))
        out: dict[str, float] = {}
        rls_total = rewritten_total = 0.0
        noise = 1.0
        for name, query in texts.items():
            rls, rewritten, again = interleaved_median_ms(
                [(reader, query), (owner, planner.transform_registered(query)), (reader, query)])
            noise = max(noise, again / rls, rls / again)
            out[f"postgres_{name}_rls_ms"] = rls
            out[f"postgres_{name}_rewritten_ms"] = rewritten
            out[f"postgres_{name}_rewritten_over_rls"] = rewritten / rls
            rls_total += rls
            rewritten_total += rewritten
        out["postgres_rls_total_ms"] = rls_total
        out["postgres_rewritten_total_ms"] = rewritten_total
        out["postgres_rewritten_over_rls_total"] = rewritten_total / rls_total
        out["postgres_rewritten_over_rls_max"] = max(out[f"postgres_{name}_rewritten_over_rls"] for name in texts)
        out["postgres_rls_repeated_noise_max"] = noise
        reader.close()
        owner.close()
        return out
    finally:
        server.stop()
        duck.close()


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
