"""The README's main job: generates the example TarvelTarvel model (examples/out/).

    /usr/bin/python3 examples/run_example.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_example_model  # noqa: E402


def main():
    out_dir = os.path.join(HERE, "out")
    model_path, params_path = make_example_model.write(out_dir)
    print("Example TarvelTarvel model written:")
    print("  program:    " + model_path)
    print("  parameters: " + params_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
