"""TPC-H (and TPC-DS) data in an in-memory DuckDB, the catalog record of a database, and policy records from
policy text.

Shared by the demo, the end-to-end tests and the benchmarks. The generators are DuckDB's `tpch` and `tpcds`
extensions, taken offline from the Python packages `duckdb-ext-tpch` / `duckdb-ext-tpcds` of the same DuckDB
version when they are installed, else from DuckDB's own extension folder. Where neither has the TPC-H one,
`connect` can fall back to a small generated data set with the same tables and columns.
"""

from __future__ import annotations

import json
import pathlib
import random
from typing import Optional

import duckdb

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
TPCH_QUERIES = CORPUS / "tpch" / "queries"
TPCDS_QUERIES = CORPUS / "tpcds" / "queries"
TPCH_ANSWERS = CORPUS / "tpch" / "answers-sf0.01"


def _packaged_extension(name: str) -> Optional[pathlib.Path]:
    """The extension file that `duckdb-ext-<name>` ships for the installed DuckDB, if any."""
    try:
        import duckdb_ext  # the namespace package of the duckdb-ext-* packages
    except ImportError:
        return None
    version = "v" + duckdb.__version__
    for base in getattr(duckdb_ext, "__path__", []):
        for candidate in pathlib.Path(base).glob(f"extensions/{version}/*/{name}.duckdb_extension"):
            return candidate
    return None


def load_extension(con: duckdb.DuckDBPyConnection, name: str) -> Optional[str]:
    """Loads the generator extension `name` (tpch, tpcds) into `con`; returns None, or why it could not."""
    path = _packaged_extension(name)
    try:
        con.execute(f"LOAD '{path}'" if path else f"LOAD {name}")
        return None
    except duckdb.Error as error:
        first_line = str(error).splitlines()[0]
        return (f"the DuckDB {name} extension is not available for duckdb {duckdb.__version__} "
                f"(install the matching duckdb-ext-{name}): {first_line}")


def load_tpch_extension(con: duckdb.DuckDBPyConnection) -> Optional[str]:
    """Loads the tpch extension into `con`; returns None, or why it could not be loaded."""
    return load_extension(con, "tpch")


def tpch_connection(scale_factor: float = 0.01) -> tuple[Optional[duckdb.DuckDBPyConnection], Optional[str]]:
    """An in-memory database with the TPC-H tables at the scale factor, or (None, why not)."""
    con = duckdb.connect()
    reason = load_tpch_extension(con)
    if reason:
        con.close()
        return None, reason
    con.execute(f"CALL dbgen(sf = {scale_factor})")
    return con, None


def tpcds_connection(scale_factor: float = 0.01) -> tuple[Optional[duckdb.DuckDBPyConnection], Optional[str]]:
    """An in-memory database with the TPC-DS tables at the scale factor, or (None, why not)."""
    con = duckdb.connect()
    reason = load_extension(con, "tpcds")
    if reason:
        con.close()
        return None, reason
    con.execute(f"CALL dsdgen(sf = {scale_factor})")
    return con, None


# The eight TPC-H tables with their columns, for the stand-in data set.
_SMALL_SCHEMA = {
    "region": "r_regionkey INTEGER, r_name VARCHAR, r_comment VARCHAR",
    "nation": "n_nationkey INTEGER, n_name VARCHAR, n_regionkey INTEGER, n_comment VARCHAR",
    "supplier": "s_suppkey INTEGER, s_name VARCHAR, s_address VARCHAR, s_nationkey INTEGER, s_phone VARCHAR, "
                "s_acctbal DECIMAL(15,2), s_comment VARCHAR",
    "customer": "c_custkey INTEGER, c_name VARCHAR, c_address VARCHAR, c_nationkey INTEGER, c_phone VARCHAR, "
                "c_acctbal DECIMAL(15,2), c_mktsegment VARCHAR, c_comment VARCHAR",
    "part": "p_partkey INTEGER, p_name VARCHAR, p_mfgr VARCHAR, p_brand VARCHAR, p_type VARCHAR, p_size INTEGER, "
            "p_container VARCHAR, p_retailprice DECIMAL(15,2), p_comment VARCHAR",
    "partsupp": "ps_partkey INTEGER, ps_suppkey INTEGER, ps_availqty BIGINT, ps_supplycost DECIMAL(15,2), "
                "ps_comment VARCHAR",
    "orders": "o_orderkey INTEGER, o_custkey INTEGER, o_orderstatus VARCHAR, o_totalprice DECIMAL(15,2), "
              "o_orderdate DATE, o_orderpriority VARCHAR, o_clerk VARCHAR, o_shippriority INTEGER, o_comment VARCHAR",
    "lineitem": "l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, l_linenumber INTEGER, "
                "l_quantity DECIMAL(15,2), l_extendedprice DECIMAL(15,2), l_discount DECIMAL(15,2), "
                "l_tax DECIMAL(15,2), l_returnflag VARCHAR, l_linestatus VARCHAR, l_shipdate DATE, "
                "l_commitdate DATE, l_receiptdate DATE, l_shipinstruct VARCHAR, l_shipmode VARCHAR, "
                "l_comment VARCHAR",
}


def small_connection(seed: int = 7) -> duckdb.DuckDBPyConnection:
    """A few hundred rows in the TPC-H tables (same names and columns), for machines without the extension."""
    rng = random.Random(seed)
    con = duckdb.connect()
    for table, columns in _SMALL_SCHEMA.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
    regions = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
    con.executemany("INSERT INTO region VALUES (?, ?, '')", list(enumerate(regions)))
    nations = ["ALGERIA", "BRAZIL", "CHINA", "FRANCE", "EGYPT", "CANADA", "JAPAN", "GERMANY", "IRAN", "KENYA"]
    con.executemany("INSERT INTO nation VALUES (?, ?, ?, '')", [(i, n, i % 5) for i, n in enumerate(nations)])
    segments = ["AUTOMOBILE", "BUILDING", "FURNITURE", "HOUSEHOLD", "MACHINERY"]
    con.executemany(
        "INSERT INTO customer VALUES (?, ?, '', ?, '', ?, ?, '')",
        [(c, f"Customer#{c:09d}", rng.randrange(10), round(rng.uniform(-999, 9999), 2), rng.choice(segments))
         for c in range(1, 51)])
    con.executemany(
        "INSERT INTO supplier VALUES (?, ?, '', ?, '', ?, '')",
        [(s, f"Supplier#{s:09d}", rng.randrange(10), round(rng.uniform(-999, 9999), 2)) for s in range(1, 11)])
    con.executemany(
        "INSERT INTO part VALUES (?, ?, 'Manufacturer#1', 'Brand#11', 'STANDARD', ?, 'SM BOX', ?, '')",
        [(p, f"part {p}", rng.randrange(1, 51), round(rng.uniform(900, 2000), 2)) for p in range(1, 21)])
    con.executemany("INSERT INTO partsupp VALUES (?, ?, ?, ?, '')",
                    [(p, s, rng.randrange(1, 9999), round(rng.uniform(1, 1000), 2))
                     for p in range(1, 21) for s in (1 + p % 10, 1 + (p + 5) % 10)])
    orders, items = [], []
    for o in range(1, 201):
        date = f"199{rng.randrange(2, 9)}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 28):02d}"
        lines = [(o, rng.randrange(1, 21), rng.randrange(1, 11), n, rng.randrange(1, 51),
                  round(rng.uniform(900, 100000), 2), rng.randrange(0, 11) / 100, rng.randrange(0, 9) / 100,
                  rng.choice("ANR"), rng.choice("FO"), date, date, date, "NONE", rng.choice(["AIR", "MAIL", "SHIP"]))
                 for n in range(1, rng.randrange(2, 8))]
        items += lines
        orders.append((o, rng.randrange(1, 51), rng.choice("FOP"), round(sum(line[5] for line in lines), 2), date,
                       rng.choice(["1-URGENT", "2-HIGH", "3-MEDIUM"]), f"Clerk#{rng.randrange(1, 9):09d}", 0))
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?, ?, ?, '')", orders)
    con.executemany("INSERT INTO lineitem VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')", items)
    return con


def catalog_json(con: duckdb.DuckDBPyConnection) -> str:
    """The catalog record of the database's main tables: columns in table order, types and row counts."""
    tables: dict[str, dict] = {}
    rows = con.execute(
        "SELECT table_name, column_name, data_type FROM information_schema.columns "
        "WHERE table_schema = 'main' ORDER BY table_name, ordinal_position").fetchall()
    for table, column, data_type in rows:
        entry = tables.setdefault(table, {"columns": [], "types": {}})
        entry["columns"].append(column)
        entry["types"][column] = data_type
    for table, entry in tables.items():
        entry["row_count"] = con.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0]
    return json.dumps({"dialect": "duckdb", "tables": tables})


def policy_record(policy_text: str) -> dict:
    """The registration record of a policy written in the text notation."""
    from quenmark import _lumaret

    tvr = json.loads(_lumaret.parse_policy_to_json(policy_text))["Tvr"]
    record = {key: tvr[key] for key in ("sources", "required_sources", "dimension_aliases", "dimension_queries",
                                        "sink", "sink_alias", "source_aliases", "constraint", "description")}
    record["dimensions"] = tvr["dimension_tables"]
    record["on_fail"] = _lumaret.resolution_to_python_py(json.dumps(tvr["on_fail"]))
    return record


def tpch_query_texts() -> dict[str, str]:
    """The 22 TPC-H queries by name (q01 ... q22); empty when the corpus is absent."""
    if not TPCH_QUERIES.is_dir():
        return {}
    return {path.stem: path.read_text() for path in sorted(TPCH_QUERIES.glob("q*.sql"))}


def tpcds_query_texts() -> dict[str, str]:
    """The 99 TPC-DS queries by name (01 ... 99); empty when the corpus is absent."""
    if not TPCDS_QUERIES.is_dir():
        return {}
    return {path.stem: path.read_text().strip().rstrip(";") for path in sorted(TPCDS_QUERIES.glob("*.sql"))}
