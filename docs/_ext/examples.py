"""Every Python example of the pages runs while the pages are read, and what
it prints is compared with the page.

On each page, in order, each block in a namespace of its own, so that every
block runs as it stands when a reader copies it alone (run_examples.py, in a
process of its own, forked for the page by one runner that serves the whole
build):

- a ``python`` block runs as a script. When a ``text`` block follows it
  directly, the block must print exactly that text; when none follows, it
  must print nothing.
- a ``pycon`` block (``>>>`` prompts) is checked by doctest, each result
  against the line under its prompt (``...`` matches anything); so is a
  doctest block, the form a docstring's examples take on a page.

Blocks of other languages (``sh``, ``text``), included files
(literalinclude) and the gallery's code, which the gallery has run to draw
each picture (``already_run``), are shown, not run. A difference, an
exception or a failed doctest is a warning at the block's line, which the
build turns into an error.
"""

import atexit
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

from docutils import nodes
from sphinx.util import logging

logger = logging.getLogger(__name__)
RUNNER = pathlib.Path(__file__).with_name("run_examples.py")
RUN = ("python", "pycon")


# A step that runs longer than this says so, again and again, while it runs.
TICK = 4.0


def run_saying(command, what, **options):
    """subprocess.run(command, capture_output=True, text=True, **options),
    with a line every TICK seconds that `what` is still running, so that a
    long page is not a long silence."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, **options)
    started = time.monotonic()
    while True:
        try:
            output, errors = process.communicate(timeout=TICK)
            break
        except subprocess.TimeoutExpired:  # a retry loses none of the output
            logger.info(f"{what}: still running ({time.monotonic() - started:.0f} s)")
    return subprocess.CompletedProcess(command, process.returncode, output, errors)


class Runner:
    """run_examples.py --serve, started by the first page with examples and
    kept for the build: a page costs a fork, not a new interpreter."""

    def __init__(self):
        self.process = None
        self.owner = None

    def start(self):
        # A process of Sphinx's parallel build has a runner of its own.
        if self.process is None or self.process.poll() is not None or self.owner != os.getpid():
            self.process = subprocess.Popen([sys.executable, "-P", str(RUNNER), "--serve"],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            text=True, bufsize=1)
            self.owner = os.getpid()
        return self.process

    def run(self, blocks, results, log, what):
        """The exit status of the page's process (None when the runner
        itself died), with a line every TICK seconds that `what` is still
        running."""
        process = self.start()
        process.stdin.write(json.dumps([str(blocks), str(results), str(log)]) + "\n")
        process.stdin.flush()
        started = time.monotonic()
        while not select.select([process.stdout], [], [], TICK)[0]:
            logger.info(f"{what}: still running ({time.monotonic() - started:.0f} s)")
        line = process.stdout.readline()
        return json.loads(line) if line else None

    def stop(self):
        if self.process is not None and self.owner == os.getpid():
            self.process.stdin.close()
            self.process.wait()


RUNNER_PROCESS = Runner()
atexit.register(RUNNER_PROCESS.stop)


def language(node):
    if isinstance(node, nodes.doctest_block):
        return "pycon"
    return node.get("language", "") if isinstance(node, nodes.literal_block) else None


def following_output(node):
    """The `text` block right after `node`, if there is one."""
    after = node.next_node(descend=False, siblings=True)
    return after if language(after) == "text" else None


def examples(doctree):
    """[(literal block, kind, expected output)] of a page, in order; the
    expected output is "" where no output block follows."""
    found = []
    for node in doctree.findall(lambda node: isinstance(node, (nodes.literal_block,
                                                               nodes.doctest_block))):
        kind = language(node)
        # literalinclude sets source
        if kind not in RUN or node.get("source") or node.get("already_run"):
            continue
        expected = following_output(node) if kind == "python" else None
        found.append((node, kind, expected.astext() if expected else ""))
    return found


def run_page(app, doctree):
    page = examples(doctree)
    if not page:
        return
    docname = app.env.docname
    blocks = [{"kind": kind, "code": node.astext() + "\n", "line": node.line or 1,
               "name": f"{docname} (line {node.line})"} for node, kind, _ in page]
    with tempfile.TemporaryDirectory() as scratch:
        given, taken = pathlib.Path(scratch, "blocks.json"), pathlib.Path(scratch, "results.json")
        log = pathlib.Path(scratch, "log.txt")
        given.write_text(json.dumps(blocks), encoding="utf-8")
        status = RUNNER_PROCESS.run(given, taken, log, f"the examples of {docname}")
        if status != 0 or not taken.exists():
            said = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
            logger.warning(f"the examples of {docname} could not be run "
                           f"({'the runner stopped' if status is None else f'status {status}'}):"
                           f"\n{said}", location=docname)
            return
        results = json.loads(taken.read_text(encoding="utf-8"))
    for (node, kind, expected), result in zip(page, results):
        if result["error"]:
            logger.warning(f"example failed:\n{result['error']}", location=node)
        # Trailing blank lines do not show on the page, so they do not count.
        elif kind == "python" and result["output"].rstrip("\n") != expected.rstrip("\n"):
            logger.warning("example printed other than the page shows:\n"
                           + (result["output"] or "(nothing)\n")
                           + "the page shows:\n" + (expected or "(no output block)\n"),
                           location=node)


def setup(app):
    app.connect("doctree-read", run_page)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
