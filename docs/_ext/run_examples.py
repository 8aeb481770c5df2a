"""Runs one page's Python examples in order, each in a namespace of its own,
and records what each printed.

    python -P run_examples.py BLOCKS.json RESULTS.json
    python -P run_examples.py --serve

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

With --serve it runs page after page for one build: it reads a JSON list
[BLOCKS, RESULTS, LOG] per line from its standard input and, for each,
forks a process that runs that page as above, its standard output and
error written to LOG, and answers with the process's exit status on a line
of its own. The server has imported NumPy and strikeline, which nearly
every page imports, so a page starts in a few milliseconds where a new
interpreter takes half a second; each page still starts from the server's
untouched state, since nothing of one page's process outlives it.
"""

import contextlib
import doctest
import io
import json
import os
import sys
import tempfile
import traceback

# What the server imports once, before it forks a process per page: what
# nearly every page imports, and safe to fork. Polars is left out: it starts
# threads as it is imported, and a process with threads may deadlock in a
# child it forks (Python warns of it).
PRELOADED = ("numpy", "strikeline", "strikeline.chain")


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


def run_forked(blocks_path, results_path, log_path):
    """main() for one page in a forked process, its output and errors in
    `log_path`: its exit status."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(log, 1)
            os.dup2(log, 2)
            os.close(log)
            quiet = os.open(os.devnull, os.O_RDONLY)
            os.dup2(quiet, 0)  # the server's requests are not the page's
            os.close(quiet)
            status = main(blocks_path, results_path) or 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)  # nothing of the server's to clean up here
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def serve():
    for name in PRELOADED:
        __import__(name)
    for line in sys.stdin:
        print(json.dumps(run_forked(*json.loads(line))), flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sys.exit(serve())
    sys.exit(main(*sys.argv[1:]))
