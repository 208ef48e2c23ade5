"""Every corpus statement that the engine rewrites under a REMOVE policy on a table it reads comes back as SQL
that DuckDB's own parser reads (statements the engine refuses are fine)."""

import json
from pathlib import Path

import duckdb
import pytest

import quenmark._lumaret as m

CORPUS = Path(__file__).resolve().parents[2] / "shared" / "corpus"
CORPUS_MISSING = None if (CORPUS / "tpch").is_dir() else f"no corpus at {CORPUS}"


def logic_test_statements(path):
    """The statements of the `statement ok` and `query` blocks of a sqllogictest file."""
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    out = []
    for i, line in enumerate(lines):
        if line == "statement ok" or line.startswith("query"):
            block = []
            for follow in lines[i + 1 :]:
                if not follow or follow == "----":
                    break
                block.append(follow)
            sql = "\n".join(block)
            if sql and "{" not in sql and "__TEST_DIR__" not in sql:
                out.append(sql)
    return out


def corpus_statements():
    out = []
    for folder in ("tpch/queries", "tpcds/queries"):
        out += [p.read_text(encoding="utf-8").strip().rstrip(";") for p in sorted((CORPUS / folder).glob("*.sql"))]
    for path in sorted((CORPUS / "duckdb-parser").glob("*.test")):
        out += logic_test_statements(path)
    identity = CORPUS / "sqlglot" / "identity.sql"
    out += [line.strip() for line in identity.read_text(encoding="utf-8").splitlines() if line.strip()]
    return out


def base_tables(node, found):
    if isinstance(node, dict):
        if node.get("type") == "BASE_TABLE" and node.get("table_name") and not node.get("schema_name"):
            found.add(node["table_name"])
        for value in node.values():
            base_tables(value, found)
    elif isinstance(node, list):
        for value in node:
            base_tables(value, found)
    return found


def test_rewritten_corpus_statements_parse_in_duckdb():
    con = duckdb.connect()
    rewritten = 0
    failures = []
    for sql in corpus_statements():
        serialized = json.loads(con.execute("SELECT json_serialize_sql(?::VARCHAR)", [sql]).fetchone()[0])
        if serialized.get("error"):
            continue
        tables = sorted(t for t in base_tables(serialized, set()) if t.isidentifier())
        if not tables:
            continue
        planner = m.PyPlanner()
        table = tables[0]
        try:
            planner.register_policy_specs(
                json.dumps([{"sources": [table], "constraint": f"{table}.lumaret_probe > 0", "on_fail": "REMOVE"}])
            )
        except m.LumaretRewriteError:
            continue  # a table named by a keyword
        try:
            out = planner.transform_registered(sql)
        except m.LumaretRewriteError:
            continue
        rewritten += 1
        try:
            con.extract_statements(out)
        except duckdb.Error as error:
            failures.append(f"{sql!r}\n  -> {out!r}\n  {error}")
    assert not failures, "\n".join(failures[:10])
    assert rewritten > 300
