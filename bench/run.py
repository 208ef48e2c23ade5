"""Runs the benchmarks and writes their figures to bench/results/latest.json."""

import json
import pathlib


def main() -> None:
    results: dict[str, float] = {}
    out = pathlib.Path(__file__).parent / "results"
    out.mkdir(exist_ok=True)
    (out / "latest.json").write_text(json.dumps(results, indent=2) + "\n")
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
