"""The time of rewritten TPC-H queries over the same queries unrewritten, in the same run, where a rewrite's
shape once cost far more than the enforcement itself: one figure per case, `cost_<case>_rewritten_over_original`
(the median of interleaved runs of each), beside the original's time in milliseconds.

- PostgreSQL (scale 0.1), KILL policies every row passes (rewrite_bench.KILL_SATISFIED): q22, whose NOT EXISTS
  over orders is checked by customer key in the outer row's check, so that it calls no function;
- PostgreSQL (scale 0.1), a UDF policy every row passes (rewrite_bench.UDF_SATISFIED): q17, q19, q20, q21;
- aggregate REMOVE policies every group passes (rewrite_bench.SATISFIED): q04 on DuckDB (scale 1) and
  PostgreSQL (scale 0.1), whose EXISTS becomes a join to lineitem's values per order;
- the same policies resolved by RELATION UDF (a function `approve` that lets a result without violations
  through): q04 on DuckDB (scale 1) and PostgreSQL (scale 0.1), whose EXISTS decides in its own SELECT;
- a median policy on lineitem (the partial push): q18 on DuckDB (scale 1);
- a dimension policy (rewrite_bench.DIMENSION) whose part key the catalog declares unique: q15 and q19 on
  DuckDB (scale 1) and PostgreSQL (scale 0.1).

Measured on a shared 8-core machine when these shapes changed (rewritten over original; before: the earlier
shapes, measured by hand in the same way; after: a run of this benchmark):
- postgres q22 KILL: 812x -> 2.2x (the NOT EXISTS reads the passing orders and calls no function: a hash
  anti-join; the customers' check asks once for the keys of failing orders that no passing order shares)
- postgres q17 UDF: 41x -> 21x; then 16.5x -> 1.9x-2.0x (both reads of lineitem, the outer one and the subquery's,
  semi-joined to the parts the outer WHERE keeps)
- postgres q20 UDF: 35x -> 8.1x; then 7.1x -> 5.7x-6.8x; then 8.6x-11.1x -> 2.2x-2.6x (the subquery's read of
  lineitem semi-joined to partsupp under its IN subquery over part, copied: it reads no policy's table)
- postgres q19 UDF: 38x -> 31x; then 31.5x -> 1.5x-2.0x (lineitem read under each arm's conditions on it and a semi
  join to the parts the arms keep, which PostgreSQL drives from part through the index on l_partkey)
- postgres q21 UDF: 27x -> 23x; then 23.6x -> 9.6x (the EXISTS and NOT EXISTS resolved once for the statement and
  joined as a semi and an anti join; left: hashing lineitem for each, where the original probes its index)
- duckdb q04 aggregates (scale 1): 3.7x -> 1.05x
- postgres q04 aggregates: 6.6x -> 2.4x
- duckdb q04 relation_udf (scale 1): 7.9x -> 1.06x
- postgres q04 relation_udf: 8.8x -> 6.6x (the EXISTS, which aggregates, stays a subplan per order: its estimated
  cost makes PostgreSQL compile the query (JIT, about 0.2 s); with jit off it runs as fast as the original)
- duckdb q18 median, partial push (scale 1): 3.9x -> 1.15x (the same bound as a sum: 1.3x)
- duckdb q15 dimension, declared unique key (scale 1): 4.1x -> 2.8x; checking that the data keeps the key:
  2.8x-3.4x (the same runs without the check: 2.6x-3.4x)
- duckdb q19 dimension, declared unique key (scale 1): 1.3x -> 1.0x-1.3x (noise); checking the key: 1.2x (the
  same runs without the check: 1.05x-1.3x)
- postgres q19 dimension, declared unique key: 3.3x -> 1.1x; checking the key: 1.2x-1.6x (the same runs
  without the check: 0.95x-1.1x)
- postgres q15 dimension, declared unique key: 2.5x -> 2.4x (the view's two reads each join the dimension);
  checking the key: 2.6x-2.7x (the same runs without the check: 2.4x-2.5x)

`run()` returns the figures, one key each; bench/run.py adds them to bench/results/latest.json.
"""

from __future__ import annotations

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import real_databases  # noqa: E402
import tpch_data  # noqa: E402
from partial_push_bench import interleaved_median_ms  # noqa: E402
from rewrite_bench import DIMENSION, KILL_SATISFIED, SATISFIED, UDF_SATISFIED  # noqa: E402

MEDIAN = "SOURCE lineitem CONSTRAINT median(lineitem.l_quantity) > 0 ON FAIL REMOVE"
RELATION_UDF_SATISFIED = [text.replace("ON FAIL REMOVE", "ON FAIL RELATION UDF approve") for text in SATISFIED]
EXECUTIONS = 5

# (case, database, policies, queries, whether the catalog declares part.p_partkey unique)
CASES = [
    ("kill", "postgres", KILL_SATISFIED, ["q22"], False),
    ("udf", "postgres", UDF_SATISFIED, ["q17", "q19", "q20", "q21"], False),
    ("aggregates", "duckdb", SATISFIED, ["q04"], False),
    ("aggregates", "postgres", SATISFIED, ["q04"], False),
    ("relation_udf", "duckdb", RELATION_UDF_SATISFIED, ["q04"], False),
    ("relation_udf", "postgres", RELATION_UDF_SATISFIED, ["q04"], False),
    ("median", "duckdb", [MEDIAN], ["q18"], False),
    ("dimension_unique", "duckdb", [DIMENSION], ["q15", "q19"], True),
    ("dimension_unique", "postgres", [DIMENSION], ["q15", "q19"], True),
]


def planner(policies: list[str], catalog: str, dialect: str, unique: bool):
    from quenmark import _lumaret

    record = {**json.loads(catalog), "dialect": dialect}
    if unique:
        record["unique_columns"] = [["part", "p_partkey"]]
    p = _lumaret.PyPlanner()
    p.sync_catalog(json.dumps(record))
    p.register_policy_specs(json.dumps([tpch_data.policy_record(text) for text in policies]))
    return p


def prepare_postgres(con) -> None:
    """The kill function, a `fix_row` that hands back nothing (never called: every row passes) and the relation
    function `approve`."""
    con.execute("CREATE OR REPLACE FUNCTION lumaret_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION "
                "'policy violated'; END $$ LANGUAGE plpgsql VOLATILE")
    con.execute("CREATE OR REPLACE FUNCTION approve(v boolean) RETURNS boolean AS $$ BEGIN RETURN NOT v; END $$ "
                "LANGUAGE plpgsql VOLATILE")
    columns = con.execute("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
                          "FROM information_schema.columns WHERE table_name = 'lineitem'").fetchone()[0]
    con.execute(f"CREATE OR REPLACE FUNCTION fix_row({columns}) RETURNS lineitem AS $$ BEGIN RETURN NULL; END $$ "
                "LANGUAGE plpgsql VOLATILE")


def run() -> dict[str, float]:
    texts = tpch_data.tpch_query_texts()
    bin_dir, reason = real_databases.postgres_bin_dir()
    if not texts:
        print("TPC-H queries not found; skipping the cost benchmark", file=sys.stderr)
        return {}
    small, reason_small = tpch_data.tpch_connection(0.1)
    large, reason_large = tpch_data.tpch_connection(1)
    if small is None or large is None:
        print(f"{reason_small or reason_large}; skipping the cost benchmark", file=sys.stderr)
        return {}
    catalog = tpch_data.catalog_json(small)
    large.create_function("approve", lambda violation: not violation, ["BOOLEAN"], "BOOLEAN", side_effects=True)
    connections = {"duckdb": large}
    server = None
    if bin_dir is not None:
        server = real_databases.PostgresServer(bin_dir).start()
        postgres = server.connect()
        real_databases.load_tpch_postgres(small, postgres)
        prepare_postgres(postgres)
        postgres.execute("ANALYZE")
        connections["postgres"] = postgres
    else:
        print(f"{reason}; the cost benchmark runs DuckDB only", file=sys.stderr)
    out: dict[str, float] = {}
    try:
        for case, database, policies, names, unique in CASES:
            con = connections.get(database)
            if con is None:
                continue
            p = planner(policies, catalog, database, unique)
            for name in names:
                rewritten = p.transform_registered(texts[name])
                original, after = interleaved_median_ms([(con, texts[name]), (con, rewritten)], EXECUTIONS)
                out[f"cost_{database}_{case}_{name}_original_ms"] = original
                out[f"cost_{database}_{case}_{name}_rewritten_over_original"] = after / original
    finally:
        if server is not None:
            connections["postgres"].close()
            server.stop()
        small.close()
        large.close()
    return out


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
