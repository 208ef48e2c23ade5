"""What the engine offers so far: resolution texts and their labels."""

import quenmark._lumaret as lumaret


def main() -> None:
    for text in ["remove", "kill", '{"Udf": "check_row"}', "RELATION UDF audit_rows", "UDF f(1) OR true"]:
        try:
            print(f"{text!r:32} -> {lumaret.resolution_to_python_py(text)}")
        except ValueError as error:
            print(f"{text!r:32} -> refused: {error}")


if __name__ == "__main__":
    main()
