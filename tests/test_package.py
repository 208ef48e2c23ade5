"""The package as a user meets it: its version, its documentation and type stub, and a clean exit."""

import ast
import importlib.metadata
import inspect
import pathlib
import subprocess
import sys
import textwrap

import quenmark
import quenmark._lumaret as m

PUBLIC = [name for name in vars(m) if not name.startswith("_")]


def test_version_is_the_distribution_version():
    assert quenmark.__version__ == importlib.metadata.version("quenmark")


def public_callables():
    for name in PUBLIC:
        value = getattr(m, name)
        yield name, value
        if inspect.isclass(value) and value.__module__ == "quenmark._lumaret":
            for member, attribute in vars(value).items():
                if not member.startswith("_") or member == "__init__":
                    yield f"{name}.{member}", attribute


def test_every_public_name_has_a_docstring_beyond_its_signature():
    undocumented = []
    for name, value in public_callables():
        doc = inspect.getdoc(value) or ""
        # nanobind puts the signature on the first line of a function's text; what follows must say more.
        text = doc.split("\n", 1)[1] if callable(value) and not inspect.isclass(value) and "\n" in doc else doc
        if len(text.strip()) < 20:
            undocumented.append(name)
    assert undocumented == []


def test_signatures_are_typed():
    untyped = [name for name, value in public_callables() if "object | None" in (inspect.getdoc(value) or "")]
    assert untyped == []


def test_the_type_stub_declares_the_module():
    folder = pathlib.Path(m.__file__).parent
    assert (pathlib.Path(quenmark.__file__).parent / "py.typed").is_file()
    stub = ast.parse((folder / "_lumaret.pyi").read_text())
    declared = {node.name: node for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert sorted(declared) == sorted(PUBLIC)
    methods = {node.name for node in declared["PyPlanner"].body if isinstance(node, ast.FunctionDef)}
    assert methods == {name for name in vars(m.PyPlanner) if not name.startswith("_")} | {"__init__"}
    # Every parameter of every function is annotated.
    for node in ast.walk(stub):
        if isinstance(node, ast.FunctionDef):
            assert node.returns is not None, node.name
            assert all(a.annotation is not None for a in node.args.args if a.arg != "self"), node.name


def test_the_type_stub_sits_beside_the_package_a_type_checker_reads():
    # An editable install imports the package from the sources and the module from the build: a type checker,
    # which follows no import hook, finds the module's stub only in the package's own folder.
    package = pathlib.Path(quenmark.__file__).parent
    built = pathlib.Path(m.__file__).parent / "_lumaret.pyi"
    assert (package / "_lumaret.pyi").read_text() == built.read_text()


def test_no_leak_report_at_exit():
    # A planner at module level, and a DuckDB connection holding a Python function whose globals hold it.
    program = textwrap.dedent(
        """
        import duckdb
        from quenmark import _lumaret
        planner = _lumaret.PyPlanner()
        stats = planner.last_rewrite_stats()
        con = duckdb.connect()
        def same(x: int) -> int:
            return x
        con.create_function("same", same)
        print(con.execute("SELECT same(1)").fetchall())
        """
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(1,)]"
    assert "leak" not in done.stderr
