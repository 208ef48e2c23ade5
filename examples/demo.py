"""The demo: policies written in the text notation, queries before and after the rewrite, and their rows.

An in-memory DuckDB holds the TPC-H tables (scale factor 0.01 through the tpch extension, or a small generated
data set with the same tables where the extension is missing). The engine learns the tables from a catalog
record, registers a few policies, and rewrites each query; DuckDB runs both the original and the rewritten SQL.
"""

from __future__ import annotations

import json
import pathlib
import sys
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tpch_data  # noqa: E402

from quenmark import _lumaret  # noqa: E402

POLICIES = [
    # Row-level: a row breaks it by itself.
    """SOURCE customer
       CONSTRAINT customer.c_acctbal >= 0
       ON FAIL REMOVE
       DESCRIPTION customers in debt are not reported""",
    # Aggregate: a query that groups line items may only report groups of at least 400 of them.
    """SOURCE lineitem
       CONSTRAINT count(lineitem.l_orderkey) >= 400
       ON FAIL REMOVE
       DESCRIPTION small groups of line items stay private""",
    # Multi-source: where a query combines orders with customers, an order may not exceed a bound that its
    # customer's balance sets.
    """SOURCES orders, customer
       CONSTRAINT max(orders.o_totalprice) <= 50 * max(customer.c_acctbal) + 100000
       ON FAIL REMOVE
       DESCRIPTION no order far beyond what its customer holds""",
]

QUERIES = [
    ("Customers of one segment",
     "SELECT c_custkey, c_name, c_acctbal FROM customer WHERE c_mktsegment = 'BUILDING' AND c_custkey <= 60 "
     "ORDER BY c_custkey"),
    ("Quantities by return flag (TPC-H Q1, shortened)",
     "SELECT l_returnflag, l_linestatus, sum(l_quantity) AS sum_qty, count(*) AS count_order "
     "FROM lineitem WHERE l_shipdate <= DATE '1998-09-02' "
     "GROUP BY l_returnflag, l_linestatus ORDER BY l_returnflag, l_linestatus"),
    ("Orders with their customers",
     "SELECT o.o_orderkey, c.c_name, o.o_totalprice, c.c_acctbal "
     "FROM orders o JOIN customer c ON o.o_custkey = c.c_custkey WHERE o.o_orderkey <= 40 "
     "ORDER BY o.o_orderkey"),
]

WIDTH = 100


def show_rows(con, sql: str, limit: int = 8) -> str:
    try:
        cursor = con.execute(sql)
    except Exception as error:  # the database's own refusal is part of what the demo shows
        return f"    database error: {str(error).splitlines()[0]}"
    names = [d[0] for d in cursor.description]
    rows = cursor.fetchall()
    lines = ["    " + " | ".join(names)]
    lines += ["    " + " | ".join(str(v) for v in row) for row in rows[:limit]]
    if len(rows) > limit:
        lines.append(f"    ... {len(rows) - limit} more")
    lines.append(f"    ({len(rows)} rows)")
    return "\n".join(lines)


def wrap(sql: str) -> str:
    return textwrap.fill(sql, WIDTH, initial_indent="    ", subsequent_indent="      ")


def main() -> None:
    con, reason = tpch_data.tpch_connection(0.01)
    if con is None:
        print(f"[{reason}]\n[using a small generated data set with the TPC-H tables instead]\n")
        con = tpch_data.small_connection()
    else:
        print("TPC-H at scale factor 0.01 in an in-memory DuckDB\n")

    if not hasattr(_lumaret, "PyPlanner"):
        sys.exit("this build of quenmark has no planner yet: nothing to rewrite")
    planner = _lumaret.PyPlanner()
    planner.sync_catalog(tpch_data.catalog_json(con))
    print("Policies")
    for text in POLICIES:
        print(wrap(" ".join(text.split())))
    planner.register_policy_specs(json.dumps([tpch_data.policy_record(text) for text in POLICIES]))
    print()

    for title, sql in QUERIES:
        print("=" * WIDTH)
        print(title)
        print("  original SQL\n" + wrap(sql))
        try:
            rewritten = planner.transform_registered(sql)
        except _lumaret.LumaretRewriteError as error:
            print(f"  refused by the rewriter ({getattr(error, 'kind', '?')}): {error}\n")
            continue
        print("  rewritten SQL\n" + wrap(rewritten))
        print("  rows before\n" + show_rows(con, sql))
        print("  rows after\n" + show_rows(con, rewritten))
        print()


if __name__ == "__main__":
    main()
