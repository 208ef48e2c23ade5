"""Resources of one call on large inputs: peak memory of a rewrite, and the time of the policy JSON writers.

- Peak RSS of `transform_registered` on one statement of ITEMS select items (`SELECT c0, c1, ... FROM t`,
  about 9 MB), with no policy on its table and under one REMOVE, KILL, UDF, RELATION UDF and UI policy, with
  and without a LIMIT; each case runs in a fresh interpreter, which reports its peak resident memory before
  and after the call. The figures are the growth in MB, with the statement's size and the printed output's
  size beside them, and the growth as a multiple of the statement's size.
- `policies_json` and `parse_policy_to_json` of a policy whose alias map has N entries, for two sizes: the
  ratio of the times shows how the cost grows with the map (2 for linear growth, 4 for quadratic).
- `transform_registered` of `SELECT a + 0, ..., a + N FROM t LIMIT 5` under a UI policy (every item goes to
  the UI call) and without the LIMIT, for two sizes: the same ratio of the times.

`run()` returns the figures, one key each; bench/run.py adds them to bench/results/latest.json.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time

ITEMS = 1_000_000
ALIAS_SIZES = (10_000, 40_000)
UI_ITEM_SIZES = (20_000, 80_000)

RESOLUTIONS = {
    "none": None,
    "remove": "REMOVE",
    "kill": "KILL",
    "udf": "UDF fix_row",
    "relation_udf": "RELATION UDF allow",
    "ui": "UI",
}

# Runs in a child interpreter: argv = resolution (or ""), item count, "limit" or "".
_CHILD = r"""
import json, sys
from quenmark import _lumaret
def peak_kib():
    # The peak resident set of this process's own memory (VmHWM): getrusage's ru_maxrss keeps the peak of
    # the process that started this interpreter, which can hide the call's growth.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
on_fail, items, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "limit"
sql = "SELECT " + ", ".join(f"c{i}" for i in range(items)) + " FROM t" + (" LIMIT 5" if limit else "")
p = _lumaret.PyPlanner()
table = "t" if on_fail else "other"
p.register_policy_specs(json.dumps([{"sources": [table], "constraint": f"{table}.c0 > 1",
                                     "on_fail": on_fail or "REMOVE"}]))
before = peak_kib()
out = p.transform_registered(sql)
after = peak_kib()
print(json.dumps({"input_mb": len(sql) / 1e6, "output_mb": len(out) / 1e6, "growth_mb": (after - before) / 1e3}))
"""


def peak_memory(items: int = ITEMS) -> dict[str, float]:
    out: dict[str, float] = {}
    for name, on_fail in RESOLUTIONS.items():
        for limit in ("", "limit"):
            if name == "none" and limit:
                continue
            run = subprocess.run([sys.executable, "-c", _CHILD, on_fail or "", str(items), limit],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                print(f"memory case {name} {limit} failed: {run.stderr.strip()[-300:]}", file=sys.stderr)
                continue
            figures = json.loads(run.stdout)
            key = f"rewrite_memory_{name}{'_limit' if limit else ''}"
            out[f"{key}_growth_mb"] = figures["growth_mb"]
            out[f"{key}_output_mb"] = figures["output_mb"]
            out[f"{key}_multiple_of_statement"] = figures["growth_mb"] / figures["input_mb"]
            out["rewrite_memory_input_mb"] = figures["input_mb"]
    return out


def timed_growth(sizes: tuple[int, int], unit: str, cases) -> dict[str, float]:
    """Times each case of `cases(size)` (name, work) once per size; the figures are the times in ms and, per
    name, the ratio of the large size's time to the small size's."""
    out: dict[str, float] = {}
    times: dict[tuple[str, int], float] = {}
    for size in sizes:
        for name, work in cases(size):
            start = time.perf_counter()
            work()
            times[(name, size)] = time.perf_counter() - start
            out[f"{name}_{size}_{unit}_ms"] = times[(name, size)] * 1e3
    small, large = sizes
    for name in dict.fromkeys(name for name, _ in times):
        out[f"{name}_time_ratio_{large}_vs_{small}_{unit}"] = times[(name, large)] / times[(name, small)]
    return out


def json_writers() -> dict[str, float]:
    from quenmark import _lumaret

    def cases(size):
        aliases = {f"a{i}": "orders" for i in range(size)}
        p = _lumaret.PyPlanner()
        p.register_policy_specs(json.dumps([{"sources": ["orders"], "source_aliases": aliases,
                                             "constraint": "orders.x > 1", "on_fail": "REMOVE"}]))
        text = "SOURCES " + ", ".join(f"t{i} a{i}" for i in range(size)) + " CONSTRAINT t0.x > 1 ON FAIL REMOVE"
        return (("policies_json", p.policies_json), ("parse_policy_to_json",
                                                     lambda: _lumaret.parse_policy_to_json(text)))

    return timed_growth(ALIAS_SIZES, "aliases", cases)


def ui_limit_scaling() -> dict[str, float]:
    from quenmark import _lumaret

    p = _lumaret.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": "UI"}]))

    def cases(size):
        sql = "SELECT " + ", ".join(f"a + {i}" for i in range(size)) + " FROM t"
        return (("ui_limit", lambda: p.transform_registered(sql + " LIMIT 5")),
                ("ui_no_limit", lambda: p.transform_registered(sql)))

    return timed_growth(UI_ITEM_SIZES, "items", cases)


NESTING_DEPTHS = (8, 16)


def nested_subqueries(depth: int) -> str:
    """A statement whose WHERE holds an EXISTS `depth` levels deep, each level a join with its own filters."""
    sql = "SELECT 1 FROM t WHERE t.x > 0"
    for _ in range(depth):
        sql = f"SELECT 1 FROM t JOIN u ON t.id = u.id WHERE u.y > 1 AND EXISTS ({sql})"
    return sql


def nested_items(depth: int) -> str:
    """A statement whose SELECT list holds a scalar subquery `depth` levels deep."""
    sql = "SELECT max(t.id) FROM t WHERE t.x > 0"
    for _ in range(depth):
        sql = f"SELECT ({sql}) AS v, t.id FROM t WHERE t.x > 1"
    return sql


def nested_resolution_output() -> dict[str, float]:
    """Size (characters) and time of the rewrite of nested EXISTS and of nested scalar subqueries in the SELECT
    list under each resolution that calls a function, at two depths: linear output grows by the same amount
    per level."""
    from quenmark import _lumaret

    catalog = {"tables": {"t": {"columns": ["id", "x"]}, "u": {"columns": ["id", "y"]}}}
    out: dict[str, float] = {}
    for on_fail in ("KILL", "UDF fix", "RELATION UDF approve", "UI"):
        key = on_fail.split()[0].lower() if on_fail != "RELATION UDF approve" else "relation_udf"
        p = _lumaret.PyPlanner()
        p.sync_catalog(json.dumps(catalog))
        p.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": "t.x > 5", "on_fail": on_fail}]))
        for form, statement in (("exists", nested_subqueries), ("items", nested_items)):
            name = f"nested_{form}_{key}"

            def cases(depth, p=p, name=name, statement=statement):
                return ((name, lambda: p.transform_registered(statement(depth))),)

            out.update(timed_growth(NESTING_DEPTHS, "levels", cases))
            for depth in NESTING_DEPTHS:
                out[f"{name}_{depth}_levels_output_chars"] = float(len(p.transform_registered(statement(depth))))
    return out


def run() -> dict[str, float]:
    try:
        from quenmark import _lumaret  # noqa: F401
    except ImportError as error:
        print(f"quenmark is not installed ({error}); skipping the resource benchmark", file=sys.stderr)
        return {}
    out = json_writers()
    out.update(ui_limit_scaling())
    out.update(nested_resolution_output())
    out.update(peak_memory())
    return out


if __name__ == "__main__":
    print(json.dumps(run(), indent=2))
