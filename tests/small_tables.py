"""Small DuckDB tables and planners for the end-to-end tests."""

import json

from quenmark import _lumaret


def create_tables(con, tables):
    """Creates each table of `tables` (name -> (column definitions, rows)) in `con` and fills it."""
    for name, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {name} ({columns})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return con


def planner_of(records, catalog=None):
    """A planner with the policy `records` registered, after syncing `catalog` when one is given."""
    planner = _lumaret.PyPlanner()
    if catalog:
        planner.sync_catalog(json.dumps(catalog))
    planner.register_policy_specs(json.dumps(records))
    return planner
