"""TPC-H in SQLite and PostgreSQL, and a throw-away PostgreSQL server, for the end-to-end tests and benchmarks.

The data comes from DuckDB's generator (`tpch_data.tpch_connection`) and is copied table by table. SQLite keeps
dates as ISO text and decimals as REAL; PostgreSQL gets the same column types as DuckDB.

The PostgreSQL server is the Debian package's: `PostgresServer.start` creates a cluster in a temporary folder,
listens on a Unix socket there only, and `stop` removes it. Run as root, the server runs as the `postgres`
system user, as PostgreSQL refuses to run as root.
"""

from __future__ import annotations

import glob
import os
import pathlib
import pwd
import re
import shutil
import sqlite3
import subprocess
import tempfile
from typing import NamedTuple, Optional

TPCH_TABLES = ["region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem"]


class RowPolicy(NamedTuple):
    text: str  # the policy in the text notation
    table: str
    condition: str  # the same rule for PostgreSQL's row-level security
    forbidden: str  # a statement deleting the rows it forbids


# Row-level REMOVE policies on TPC-H, with the same rules written independently of the rewriter (no integer
# division anywhere: DuckDB's `/` divides exactly).
ROW_LEVEL_POLICIES = [
    RowPolicy("SOURCE customer CONSTRAINT customer.c_acctbal >= 0 ON FAIL REMOVE", "customer", "c_acctbal >= 0",
              "DELETE FROM customer WHERE c_acctbal < 0"),
    RowPolicy("SOURCE partsupp CONSTRAINT partsupp.ps_availqty / 1000 > 0.5 ON FAIL REMOVE", "partsupp",
              "ps_availqty::float8 / 1000 > 0.5", "DELETE FROM partsupp WHERE ps_availqty <= 500"),
]


def enable_row_level_security(pg, role: str) -> None:
    """A role `role` that reads the TPC-H tables under ROW_LEVEL_POLICIES as row-level security policies."""
    if not pg.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", [role]).fetchone():
        pg.execute(f"CREATE ROLE {role} LOGIN")
    pg.execute(f"GRANT SELECT ON {', '.join(TPCH_TABLES)} TO {role}")
    for policy in ROW_LEVEL_POLICIES:
        pg.execute(f"ALTER TABLE {policy.table} ENABLE ROW LEVEL SECURITY")
        pg.execute(f"DROP POLICY IF EXISTS allowed ON {policy.table}")
        pg.execute(f"CREATE POLICY allowed ON {policy.table} FOR SELECT TO {role} USING ({policy.condition})")


def _columns(duck, table: str) -> list[tuple[str, str]]:
    return duck.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
        "ORDER BY ordinal_position", [table]).fetchall()


def _sqlite_type(duckdb_type: str) -> str:
    if duckdb_type in ("INTEGER", "BIGINT", "SMALLINT", "TINYINT"):
        return "INTEGER"
    if duckdb_type.startswith("DECIMAL") or duckdb_type in ("DOUBLE", "FLOAT", "REAL"):
        return "REAL"
    return "TEXT"


_TPCH_KEYS = [("region", "r_regionkey"), ("nation", "n_nationkey"), ("supplier", "s_suppkey"),
                ("customer", "c_custkey"), ("part", "p_partkey"), ("partsupp", "ps_partkey, ps_suppkey"),
                ("orders", "o_orderkey"), ("lineitem", "l_orderkey"), ("lineitem", "l_partkey, l_suppkey")]


def load_tpch_sqlite(duck) -> sqlite3.Connection:
    """An in-memory SQLite database holding the TPC-H tables of the DuckDB connection `duck`."""
    con = sqlite3.connect(":memory:")
    for table in TPCH_TABLES:
        columns = _columns(duck, table)
        con.execute(f"CREATE TABLE {table} ({', '.join(f'{c} {_sqlite_type(t)}' for c, t in columns)})")
        casts = ", ".join(
            f"CAST({c} AS DOUBLE)" if t.startswith("DECIMAL") else f"CAST({c} AS VARCHAR)" if t == "DATE" else c
            for c, t in columns)
        rows = duck.execute(f"SELECT {casts} FROM {table}").fetchall()
        con.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' for _ in columns)})", rows)
    # SQLite joins by nested loops: without the keys indexed, q19 and q21 take seconds to a minute.
    for table, key in _TPCH_KEYS:
        con.execute(f"CREATE INDEX {table}_{key.replace(', ', '_')} ON {table} ({key})")
    con.commit()
    return con


def load_tpch_postgres(duck, pg) -> None:
    """Creates the TPC-H tables of `duck` in the PostgreSQL connection `pg` (psycopg) and copies their rows."""
    for table in TPCH_TABLES:
        columns = _columns(duck, table)
        pg.execute(f"DROP TABLE IF EXISTS {table}")
        pg.execute(f"CREATE TABLE {table} ({', '.join(f'{c} {t}' for c, t in columns)})")
        rows = duck.execute(f"SELECT * FROM {table}").fetchall()
        with pg.cursor().copy(f"COPY {table} FROM STDIN") as copy:
            for row in rows:
                copy.write_row(row)
    # Indexed as in SQLite: without them q20's correlated subquery takes tens of seconds.
    for table, key in _TPCH_KEYS:
        pg.execute(f"CREATE INDEX {table}_{key.replace(', ', '_')} ON {table} ({key})")
    for table in TPCH_TABLES:
        pg.execute(f"ANALYZE {table}")


def postgres_bin_dir() -> tuple[Optional[str], str]:
    """The folder of the PostgreSQL server programs (initdb, pg_ctl), or (None, why not)."""
    if shutil.which("initdb") and shutil.which("pg_ctl"):
        return os.path.dirname(shutil.which("initdb")), ""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(re.search(r"/(\d+)/bin/", p).group(1)))
    if found:
        return os.path.dirname(found[-1]), ""
    return None, "no PostgreSQL server programs (initdb, pg_ctl) found; `make install` installs them"


class PostgresServer:
    """A PostgreSQL cluster in a temporary folder, reached through a Unix socket in that folder."""

    def __init__(self, bin_dir: str):
        self.bin_dir = bin_dir
        self.folder = tempfile.mkdtemp(prefix="quenmark-pg-")
        self.data = os.path.join(self.folder, "data")
        self.user = None
        if os.geteuid() == 0:
            self.user = "postgres"
            entry = pwd.getpwnam(self.user)
            os.chown(self.folder, entry.pw_uid, entry.pw_gid)

    def _run(self, *args: str) -> None:
        command = [os.path.join(self.bin_dir, args[0]), *args[1:]]
        if self.user:
            command = ["runuser", "-u", self.user, "--", *command]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.folder)

    def start(self) -> "PostgresServer":
        # The C locale orders text byte by byte, as DuckDB does.
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "--locale=C", "-E", "UTF8")
        options = f"-k {self.folder} -c listen_addresses='' -F -c max_connections=20"
        self._run("pg_ctl", "-D", self.data, "-o", options, "-w", "-l", os.path.join(self.folder, "log"), "start")
        return self

    def connect(self, user: str = "postgres", dbname: str = "postgres"):
        import psycopg

        return psycopg.connect(host=self.folder, user=user, dbname=dbname, autocommit=True)

    def fresh_database(self, dbname: str):
        """A connection to the database `dbname`, created empty (dropped first when it exists)."""
        admin = self.connect()
        admin.execute(f"DROP DATABASE IF EXISTS {dbname}")
        admin.execute(f"CREATE DATABASE {dbname}")
        admin.close()
        return self.connect(dbname=dbname)

    def stop(self) -> None:
        try:
            if pathlib.Path(self.data, "postmaster.pid").exists():
                self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
