"""Runs one page's Python examples in order, each in a namespace of its own,
and records what each printed.

    python -P run_examples.py BLOCKS.json RESULTS.json

BLOCKS.json is a list of {"kind", "code", "name", "line"}: kind "python" is
run as a script and its standard output recorded; kind "pycon" is an
interactive session (>>> prompts) checked by doctest, and its report of
failures recorded. RESULTS.json gets, per block, {"output", "error"}: the
output, and a traceback or doctest's report, or null. Each block starts
from an empty namespace, as a reader who copies that block alone would: a
block that leans on a name of an earlier one fails.

The examples run in a process of their own, in an empty working directory,
so that nothing they import or write touches the build; matplotlib draws
without a display.
"""

import contextlib
import doctest
import io
import json
import os
import sys
import tempfile
import traceback


def run_python(block, namespace):
    code = compile("\n" * (block["line"] - 1) + block["code"], block["name"], "exec")
    exec(code, namespace)


def run_pycon(block, namespace):
    test = doctest.DocTestParser().get_doctest(block["code"], namespace, block["name"],
                                               block["name"], block["line"] - 1)
    report = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.write)
    return report.getvalue() or None


def main(blocks_path, results_path):
    with open(blocks_path, encoding="utf-8") as file:
        blocks = json.load(file)
    os.environ.setdefault("MPLBACKEND", "Agg")
    results = []
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        for block in blocks:
            namespace = {"__name__": "__main__"}
            output, error = io.StringIO(), None
            try:
                with contextlib.redirect_stdout(output):
                    if block["kind"] == "pycon":
                        error = run_pycon(block, namespace)
                    else:
                        run_python(block, namespace)
            except BaseException:  # an example that exits fails too
                error = traceback.format_exc()
            results.append({"output": output.getvalue(), "error": error})
        os.chdir("/")
    with open(results_path, "w", encoding="utf-8") as file:
        json.dump(results, file)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
