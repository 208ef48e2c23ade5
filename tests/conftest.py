"""Real databases shared by the end-to-end tests of the SQLite and PostgreSQL dialects.

A database that cannot be had (no TPC-H generator, no PostgreSQL server programs) skips its tests with the
reason; with QUENMARK_REQUIRE_DATABASES set (CI sets it) the tests fail instead. So do the tests that read
../shared/corpus where it is missing, failing instead with QUENMARK_REQUIRE_CORPUS set.
"""

from __future__ import annotations

import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import real_databases  # noqa: E402
import tpch_data  # noqa: E402


def unavailable(reason: str):
    if os.environ.get("QUENMARK_REQUIRE_DATABASES"):
        pytest.fail(f"a database the tests need is missing: {reason}")
    pytest.skip(reason)


def clickhouse_session(database: str):
    """An embedded ClickHouse (chdb) session whose current database is `database`, created when missing."""
    try:
        from chdb import session
    except ImportError:
        unavailable("chdb (ClickHouse) is not installed")
    con = session.Session()
    con.query(f"CREATE DATABASE IF NOT EXISTS {database}")
    con.query(f"USE {database}")
    return con


def corpus_unavailable(reason: str):
    if os.environ.get("QUENMARK_REQUIRE_CORPUS"):
        pytest.fail(f"the corpus the tests need is missing: {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="module", autouse=True)
def _corpus_present(request):
    """A test module that reads the corpus sets CORPUS_MISSING to why it cannot be read, else None."""
    missing = getattr(request.module, "CORPUS_MISSING", None)
    if missing:
        corpus_unavailable(missing)


def generated(connect):
    """The database `connect` makes at scale factor 0.01, closed after the session."""
    con, reason = connect(0.01)
    if con is None:
        unavailable(reason)
    yield con
    con.close()


@pytest.fixture(scope="session")
def tpch_duckdb():
    yield from generated(tpch_data.tpch_connection)


@pytest.fixture(scope="session")
def tpcds_duckdb():
    yield from generated(tpch_data.tpcds_connection)


@pytest.fixture(scope="session")
def tpch_sqlite(tpch_duckdb):
    con = real_databases.load_tpch_sqlite(tpch_duckdb)
    yield con
    con.close()


@pytest.fixture(scope="session")
def postgres_server():
    bin_dir, reason = real_databases.postgres_bin_dir()
    if bin_dir is None:
        unavailable(reason)
    try:
        import psycopg  # noqa: F401
    except ImportError:
        unavailable("the PostgreSQL client psycopg is not installed (`make install` installs it)")
    server = real_databases.PostgresServer(bin_dir)
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def tpch_postgres(tpch_duckdb, postgres_server):
    admin = postgres_server.connect()
    admin.execute("CREATE DATABASE tpch")
    admin.close()
    con = postgres_server.connect(dbname="tpch")
    real_databases.load_tpch_postgres(tpch_duckdb, con)
    yield con
    con.close()
