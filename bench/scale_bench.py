"""How rewriting and registration grow with the size of their input.

- Joins of N tables (`t0 JOIN t1 ON ... JOIN tN-1`) with one REMOVE policy on each table: the rewrite time of
  a row query (`SELECT t0.a FROM ...`, row-level policies) and of an aggregate one (`SELECT t0.g, count(*)
  FROM ... GROUP BY t0.g`, aggregate policies), for N = 250 ... 2,000, and the exponent of the growth from
  1,000 to 2,000 tables (1 for linear growth, 2 for quadratic);
- Chains of N CTEs (`WITH c0 AS (SELECT ... FROM orders), c1 AS (SELECT ... FROM c0), ...`) under a row policy
  and under an aggregate policy, for N = 10,000 ... 100,000, and the exponent of the growth from 50,000 to
  100,000 CTEs;
- a constraint of N terms joined by AND (or OR), for N = 250 ... 32,000: the rewrite time of a row query and
  of a grouped one, the resident memory the rewrites add, and the exponent of the growth from 8,000 to 32,000;
- KILL, UDF and RELATION UDF rewrites of n OR'd `id IN (SELECT cust FROM orders ...)` subqueries and of n unused
  CTEs reading orders, for n = 2,000 and 8,000, and the exponent of the growth between them;
- 100,000 policies registered through the host API (`register_policy_specs`) over a synced catalog, as
  a host registers them: the time and the resident memory it adds, and the longest rewrite of another thread
  meanwhile (registration compiles beside the rewrites and holds them back only to publish);
- N bounds on one column (`orders.amount > i`) registered in one batch, for N = 1,000 ... 16,000, and the
  exponent of the growth from 8,000 to 16,000 (1 for linear growth);
- churn: a policy registered and deleted N times beside a live one, for N = 3,000 and 30,000: the rewrite time
  of a query and of TPC-H q05 after the cycles over before them, and the time of one cycle (deleted policies
  leave every index, so the cost follows the live policies only);
- changes beside the rewrites: an aggregate declaration over 50,000 registered policies (its time and the
  longest rewrite of another thread meanwhile: the policies are read again beside the rewrites), the deletion
  of N bounds on one table one by one, for N = 8,000 and 64,000, in the order of registration (the mean time
  of one: the same for any N) and strictest first (the next bound stands in, found in the order of the bounds:
  the same for any N; 0.36-0.39 and 4.9-5.8 ms per deletion before, when each deletion compared the bounds
  left, 0.0045 and 0.0044 ms after),
  the resident memory one register-and-delete cycle leaves over 50,000 cycles (none: a deleted policy keeps
  only its id's place), and a record whose sources name one table 400,000 and 1,000,000 times (linear).

Each case runs in a fresh interpreter, so that one case's memory never counts toward another's.
`run()` returns the figures, one key each; bench/run.py adds them to bench/results/latest.json.
"""

from __future__ import annotations

import json
import math
import pathlib
import subprocess
import sys

JOIN_SIZES = (250, 500, 1000, 2000)
CHAIN_SIZES = (10_000, 50_000, 100_000)
CHECKED_READS = (2000, 8000)
TERM_COUNTS = (250, 2000, 8000, 32000)
REGISTERED = 100_000
ONE_COLUMN_SIZES = (1000, 4000, 8000, 16000)
CHURN_CYCLES = (3000, 30000)
DECLARED_OVER = 50_000
DELETED = (8000, 64000)
MEMORY_CYCLES = 50_000
DUPLICATED_SOURCES = (400_000, 1_000_000)

# The end of a timing script: the median time of `runs` rewrites of `sql` by the planner `p`, in ms.
_MEDIAN_MS = r"""
samples = []
for _ in range(runs):
    start = time.perf_counter()
    p.transform_registered(sql)
    samples.append(time.perf_counter() - start)
print(json.dumps({"ms": statistics.median(samples) * 1e3}))
"""

# argv: kind ("row" or "aggregate"), table count, runs. Prints the median rewrite time in ms.
_JOINS = r"""
import json, statistics, sys, time
from quenmark import _lumaret
kind, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
joins = "".join(f" JOIN t{i} ON t{i - 1}.id = t{i}.id" for i in range(1, n))
if kind == "row":
    sql, constraint = "SELECT t0.a FROM t0" + joins, "t{0}.a > 0"
else:
    sql, constraint = "SELECT t0.g, count(*) FROM t0" + joins + " GROUP BY t0.g", "sum(t{0}.a) > 0"
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": [f"t{i}"], "constraint": constraint.format(i), "on_fail": "REMOVE"}
                                    for i in range(n)]))
p.transform_registered(sql)
"""

# argv: policy kind ("row" or "aggregate"), CTE count, runs. Prints the median rewrite time in ms.
_CHAIN = r"""
import json, statistics, sys, time
from quenmark import _lumaret
kind, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ctes = ["c0 AS (SELECT id, amount FROM orders)"] + [f"c{i} AS (SELECT id, amount FROM c{i - 1})" for i in range(1, n)]
sql = "WITH " + ", ".join(ctes) + f" SELECT id, amount FROM c{n - 1}"
constraint = "orders.amount < 1000" if kind == "row" else "sum(orders.amount) < 1000"
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}]))
"""

# argv: resolution ("KILL", "UDF", "RELATION UDF"), shape ("in" or "ctes"), n, runs. Prints the median rewrite
# time in ms of a statement of n subqueries (or n unused CTEs) that each read the policy's table.
_CHECKED_READS = r"""
import json, statistics, sys, time
from quenmark import _lumaret
resolution, shape, n, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if shape == "in":
    sql = "SELECT id FROM orders WHERE " + " OR ".join(f"id IN (SELECT cust FROM orders WHERE amount > {i})"
                                                        for i in range(n))
else:
    sql = "WITH " + ", ".join(f"c{i} AS (SELECT id FROM orders)" for i in range(n)) + " SELECT id FROM orders"
on_fail = resolution if resolution == "KILL" else resolution + " approve"
p = _lumaret.PyPlanner()
p.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "region", "amount", "cust"]}}}))
p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": on_fail}]))
"""

# argv: connective ("AND" or "OR"), term count, runs. Prints the median rewrite time in ms of a row query and
# of a grouped one under one policy of that many terms, and the resident memory the rewrites add.
_TERMS = r"""
import json, resource, statistics, sys, time
from quenmark import _lumaret
op, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
constraint = f" {op} ".join(f"orders.amount <> {i}" for i in range(n))
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}]))
def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)
before = resident_kib()
out = {}
for kind, sql in (("row", "SELECT id FROM orders"), ("grouped", "SELECT region, count(*) FROM orders GROUP BY region")):
    p.transform_registered(sql)
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        p.transform_registered(sql)
        samples.append(time.perf_counter() - start)
    out[kind + "_ms"] = statistics.median(samples) * 1e3
out["resident_mb"] = (resident_kib() - before) / 1024
print(json.dumps(out))
"""

# argv: policy count. Registers a mix of row-level and aggregate policies, one and two sources, over 300
# tables of a synced catalog; prints the time and the resident memory it adds.
_REGISTRATION = r"""
import json, resource, sys, threading, time
from quenmark import _lumaret
count = int(sys.argv[1])
tables = 300
types = {"id": "INTEGER", "amount": "DOUBLE", "region": "VARCHAR", "flag": "BOOLEAN", "score": "DOUBLE"}
catalog = {"dialect": "duckdb", "tables": {f"t{i}": {"columns": list(types), "types": types} for i in range(tables)}}
def policy(n):
    a, b = f"t{(n * 7) % tables}", f"t{(n * 13 + 1) % tables}"
    limit = 10 + n % 1000
    kind = n % 5
    if kind == 0:
        return {"sources": [a], "constraint": f"{a}.amount > {limit} AND {a}.region <> 'x'", "on_fail": "REMOVE"}
    if kind == 1:
        return {"sources": [a], "constraint": f"sum({a}.amount) > {limit}", "on_fail": "REMOVE"}
    if kind == 2:
        return {"sources": [a], "constraint": f"count(DISTINCT {a}.id) >= {limit % 50 + 2}", "on_fail": "REMOVE"}
    if kind == 3:
        return {"sources": [a], "constraint": f"avg({a}.score) < {limit} AND max({a}.score) <= 100", "on_fail": "KILL"}
    return {"sources": [a, b], "constraint": f"{a}.amount > {limit} AND {b}.flag = true", "on_fail": "REMOVE"}
specs = json.dumps([policy(n) for n in range(count)])
p = _lumaret.PyPlanner()
p.sync_catalog(json.dumps(catalog))
p.register_policy_specs(json.dumps([policy(0)]))
def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)
done = threading.Event()
longest = [0.0]
def rewrite():
    while not done.is_set():
        start = time.perf_counter()
        p.transform_registered("SELECT t0.amount FROM t0")
        longest[0] = max(longest[0], time.perf_counter() - start)
before = resident_kib()
reader = threading.Thread(target=rewrite)
reader.start()
start = time.perf_counter()
p.register_policy_specs(specs)
seconds = time.perf_counter() - start
done.set()
reader.join()
print(json.dumps({"ms": seconds * 1e3, "resident_mb": (resident_kib() - before) / 1024,
                  "longest_rewrite_meanwhile_ms": longest[0] * 1e3}))
"""

# argv: policy count. Registers that many lower bounds on one column in one batch; prints the time.
_ONE_COLUMN = r"""
import json, sys, time
from quenmark import _lumaret
count = int(sys.argv[1])
specs = json.dumps([{"sources": ["orders"], "constraint": f"orders.amount > {i}", "on_fail": "REMOVE"}
                    for i in range(count)])
p = _lumaret.PyPlanner()
start = time.perf_counter()
p.register_policy_specs(specs)
print(json.dumps({"ms": (time.perf_counter() - start) * 1e3}))
"""

# argv: cycle count, the TPC-H q05 text's path. Prints the median rewrite times (us) of a query and of q05
# before and after that many register-and-delete cycles beside a live policy on each table, and the mean
# time of one cycle.
_CHURN = r"""
import json, pathlib, statistics, sys, time
from quenmark import _lumaret
cycles, q05 = int(sys.argv[1]), pathlib.Path(sys.argv[2]).read_text()
tables = ["customer", "orders", "lineitem", "supplier", "nation", "region"]
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": [t], "constraint": f"{t}.{t[0]}_dummy IS NULL OR true",
                                     "on_fail": "REMOVE"} for t in tables]))
churned = [json.dumps([{"sources": [t], "constraint": f"{t}.{t[0]}_churn < 100", "on_fail": "REMOVE"}])
           for t in tables]
def median_us(sql, runs=200):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        p.transform_registered(sql)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e6
out = {"query_before_us": median_us("SELECT o_orderkey FROM orders"), "q05_before_us": median_us(q05)}
start = time.perf_counter()
for i in range(cycles):
    t = tables[i % len(tables)]
    p.register_policy_specs(churned[i % len(tables)])
    p.delete_policy(sources=[t], constraint=f"{t}.{t[0]}_churn < 100")
out["cycle_us"] = (time.perf_counter() - start) / cycles * 1e6
out["query_after_us"] = median_us("SELECT o_orderkey FROM orders")
out["q05_after_us"] = median_us(q05)
print(json.dumps(out))
"""

# argv: policy count. Declares an aggregate that the registered policies call while another thread rewrites;
# prints the declaration's time and the longest rewrite meanwhile.
_DECLARATION = r"""
import json, sys, threading, time
from quenmark import _lumaret
count = int(sys.argv[1])
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps(
    [{"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "REMOVE"}] +
    [{"sources": [f"t{i % 500}"], "constraint": f"my_agg(t{i % 500}.x) > {i}", "on_fail": "REMOVE"}
     for i in range(count)]))
done = threading.Event()
longest = [0.0]
def rewrite():
    while not done.is_set():
        start = time.perf_counter()
        p.transform_registered("SELECT id FROM orders")
        longest[0] = max(longest[0], time.perf_counter() - start)
reader = threading.Thread(target=rewrite)
reader.start()
time.sleep(0.05)
start = time.perf_counter()
p.register_aggregate_function_name("my_agg", classification="opaque")
seconds = time.perf_counter() - start
done.set()
reader.join()
print(json.dumps({"ms": seconds * 1e3, "longest_rewrite_meanwhile_ms": longest[0] * 1e3}))
"""

# argv: policy count, order ("registered" or "strictest"). Registers that many bounds on one table, then
# deletes them one by one, in the order of registration or strictest first; prints the mean time of one
# deletion. Deleting the bound that stands for the others finds the next one in the order of the bounds.
_DELETIONS = r"""
import json, sys, time
from quenmark import _lumaret
count, order = int(sys.argv[1]), sys.argv[2]
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": f"t.a > {i}", "on_fail": "REMOVE"}
                                    for i in range(count)]))
start = time.perf_counter()
for i in (reversed(range(count)) if order == "strictest" else range(count)):
    p.delete_policy(sources=["t"], constraint=f"t.a > {i}")
print(json.dumps({"ms_per_delete": (time.perf_counter() - start) / count * 1e3}))
"""

# argv: cycle count. Registers and deletes one policy that many times, after a first round; prints the
# resident memory that one cycle leaves.
_CYCLE_MEMORY = r"""
import json, resource, sys
from quenmark import _lumaret
cycles = int(sys.argv[1])
def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
p = _lumaret.PyPlanner()
p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "REMOVE"}]))
spec = json.dumps([{"sources": ["t"], "constraint": "t.a > 1 AND t.b < 5", "on_fail": "REMOVE"}])
def cycle():
    p.register_policy_specs(spec)
    p.delete_policy(sources=["t"], constraint="t.a > 1 AND t.b < 5")
for _ in range(2000):
    cycle()
before = resident_bytes()
for _ in range(cycles):
    cycle()
print(json.dumps({"bytes_per_cycle": (resident_bytes() - before) / cycles}))
"""

# argv: copies. Registers a record whose sources name one table that many times; prints the time.
_DUPLICATED_SOURCES = r"""
import json, sys, time
from quenmark import _lumaret
copies = int(sys.argv[1])
text = json.dumps([{"sources": ["t"] * copies, "constraint": "t.a > 1", "on_fail": "REMOVE"}])
p = _lumaret.PyPlanner()
start = time.perf_counter()
p.register_policy_specs(text)
print(json.dumps({"ms": (time.perf_counter() - start) * 1e3}))
"""


def child(script: str, *args) -> dict | None:
    run = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"scale case {args} failed: {run.stderr.strip()[-300:]}", file=sys.stderr)
        return None
    return json.loads(run.stdout)


def growth(script: str, prefix: str, suffix: str, sizes: tuple[int, ...], runs: int) -> dict[str, float]:
    """Per kind of policy ("row", "aggregate") and size n, `script`'s median time as {prefix}_{kind}_{n}{suffix},
    and the exponent of its growth between the two largest sizes."""
    out: dict[str, float] = {}
    small_n, large_n = sizes[-2], sizes[-1]
    for kind in ("row", "aggregate"):
        for n in sizes:
            figures = child(script, kind, n, runs)
            if figures:
                out[f"{prefix}_{kind}_{n}{suffix}"] = figures["ms"]
        small, large = out.get(f"{prefix}_{kind}_{small_n}{suffix}"), out.get(f"{prefix}_{kind}_{large_n}{suffix}")
        if small and large:
            out[f"{prefix}_{kind}_growth_exponent_{small_n}_to_{large_n}"] = math.log2(large / small)
    return out


def joins() -> dict[str, float]:
    return growth(_JOINS + _MEDIAN_MS, "joins", "_tables_ms", JOIN_SIZES, 5)


def cte_chains() -> dict[str, float]:
    return growth(_CHAIN + _MEDIAN_MS, "cte_chain", "_ms", CHAIN_SIZES, 3)


def checked_reads() -> dict[str, float]:
    out: dict[str, float] = {}
    small_n, large_n = CHECKED_READS
    for resolution in ("KILL", "UDF", "RELATION UDF"):
        for shape in ("in", "ctes"):
            key = f"checked_{resolution.lower().replace(' ', '_')}_{shape}"
            for n in CHECKED_READS:
                figures = child(_CHECKED_READS + _MEDIAN_MS, resolution, shape, n, 3)
                if figures:
                    out[f"{key}_{n}_ms"] = figures["ms"]
            small, large = out.get(f"{key}_{small_n}_ms"), out.get(f"{key}_{large_n}_ms")
            if small and large:
                out[f"{key}_growth_exponent_{small_n}_to_{large_n}"] = math.log(large / small) / math.log(large_n / small_n)
    return out


def constraint_terms() -> dict[str, float]:
    out: dict[str, float] = {}
    for op in ("AND", "OR"):
        for n in TERM_COUNTS:
            figures = child(_TERMS, op, n, 5)
            if not figures:
                continue
            for key, value in figures.items():
                out[f"terms_{op.lower()}_{n}_{key}"] = value
        for kind in ("row", "grouped"):
            small = out.get(f"terms_{op.lower()}_{TERM_COUNTS[-2]}_{kind}_ms")
            large = out.get(f"terms_{op.lower()}_{TERM_COUNTS[-1]}_{kind}_ms")
            if small and large:
                out[f"terms_{op.lower()}_{kind}_growth_exponent"] = math.log(large / small) / math.log(
                    TERM_COUNTS[-1] / TERM_COUNTS[-2])
    return out


def registration() -> dict[str, float]:
    out: dict[str, float] = {}
    figures = child(_REGISTRATION, REGISTERED)
    if figures:
        out.update({f"register_{REGISTERED}_policies_ms": figures["ms"],
                    f"register_{REGISTERED}_policies_resident_mb": figures["resident_mb"],
                    f"register_{REGISTERED}_policies_longest_rewrite_meanwhile_ms":
                        figures["longest_rewrite_meanwhile_ms"]})
    for n in ONE_COLUMN_SIZES:
        if figures := child(_ONE_COLUMN, n):
            out[f"register_one_column_{n}_policies_ms"] = figures["ms"]
    small, large = (out.get(f"register_one_column_{n}_policies_ms") for n in ONE_COLUMN_SIZES[-2:])
    if small and large:
        out["register_one_column_growth_exponent"] = math.log2(large / small)
    return out


def churn() -> dict[str, float]:
    q05 = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus" / "tpch" / "queries" / "q05.sql"
    if not q05.is_file():
        print(f"TPC-H q05 not found at {q05}; skipping the churn benchmark", file=sys.stderr)
        return {}
    out: dict[str, float] = {}
    for n in CHURN_CYCLES:
        figures = child(_CHURN, n, q05) or {}
        for key, value in figures.items():
            out[f"churn_{n}_{key}"] = value
        for kind in ("query", "q05"):
            if f"churn_{n}_{kind}_before_us" in out:
                out[f"churn_{n}_{kind}_after_over_before"] = (out[f"churn_{n}_{kind}_after_us"] /
                                                              out[f"churn_{n}_{kind}_before_us"])
    return out


def changes() -> dict[str, float]:
    out: dict[str, float] = {}
    if figures := child(_DECLARATION, DECLARED_OVER):
        out[f"declare_over_{DECLARED_OVER}_policies_ms"] = figures["ms"]
        out[f"declare_over_{DECLARED_OVER}_policies_longest_rewrite_meanwhile_ms"] = (
            figures["longest_rewrite_meanwhile_ms"])
    for n in DELETED:
        for order in ("registered", "strictest"):
            if figures := child(_DELETIONS, n, order):
                out[f"delete_one_of_{n}_policies_{order}_first_ms"] = figures["ms_per_delete"]
    if figures := child(_CYCLE_MEMORY, MEMORY_CYCLES):
        out[f"register_delete_cycle_resident_bytes_over_{MEMORY_CYCLES}"] = figures["bytes_per_cycle"]
    for n in DUPLICATED_SOURCES:
        if figures := child(_DUPLICATED_SOURCES, n):
            out[f"register_{n}_duplicated_sources_ms"] = figures["ms"]
    return out


def run() -> dict[str, float]:
    try:
        from quenmark import _lumaret  # noqa: F401
    except ImportError as error:
        print(f"quenmark is not installed ({error}); skipping the scale benchmark", file=sys.stderr)
        return {}
    out = joins()
    out.update(cte_chains())
    out.update(checked_reads())
    out.update(constraint_terms())
    out.update(registration())
    out.update(churn())
    out.update(changes())
    return out


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
