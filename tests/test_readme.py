"""The README's examples run as written and print what the README shows; its text-policy helper registers."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

import quenmark

README = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text()


def block_after(heading: str, language: str, start: int = 0) -> tuple[str, int]:
    at = README.index(heading, start)
    match = re.compile(rf"```{language}\n(.*?)```", re.S).search(README, at)
    return match.group(1), match.end()


@pytest.mark.parametrize("heading", ["## Example", "### A worked UI example"])
def test_the_example_prints_what_the_readme_shows(tmp_path, heading):
    code, end = block_after(heading, "python")
    shown, _ = block_after("prints", "", end)
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown


def test_the_text_policy_helper_registers_what_the_text_says():
    code, _ = block_after("To register a text policy", "python")
    planner = quenmark.PyPlanner()
    namespace = {"json": json, "quenmark": quenmark, "planner": planner}
    exec(code, namespace)
    [document] = json.loads(planner.policies_json())
    assert document["Tvr"]["constraint"] == "count(orders.id) >= 3"
    assert document["Tvr"]["on_fail"] == "Remove"
    # Every field of the text notation reaches the record.
    text, _ = block_after("The text notation writes", "")
    record = namespace["policy_record"](text)
    assert record["dimensions"] == ["regions"] and record["required_sources"] == ["customers"]
    assert record["sink"] == "report" and record["on_fail"] == "REMOVE"
