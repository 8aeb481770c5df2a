"""Shared by every test directory: a long test says what it is doing, so that
a run is never silent for long while pytest shows only a dot per test."""

import subprocess
import time

import pytest

# Seconds between the lines that a long step prints while it runs: well
# under the 10 s that the run may stay silent.
HEARTBEAT = 8.0


class Progress:
    """Lines written to the terminal at once, past pytest's output capture,
    each on a line of its own between the rows of dots."""

    def __init__(self, config):
        self._config = config
        self._capture = config.pluginmanager.getplugin("capturemanager")

    def say(self, text):
        if not self._config.pluginmanager.has_plugin("terminalreporter"):
            return  # run without pytest's terminal output
        writer = self._config.get_terminal_writer()
        with self._capture.global_and_fixture_disabled():
            if writer.width_of_current_line:
                writer.line()
            writer.line(f"  {text}")
            writer.flush()

    def run(self, args, what, **kwargs):
        """subprocess.run(args, capture_output=True, text=True, **kwargs),
        saying `what` when it starts and how long it has been at it every
        HEARTBEAT seconds until it ends."""
        self.say(f"{what} ...")
        start = time.monotonic()
        with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, **kwargs) as process:
            while True:
                try:
                    out, err = process.communicate(timeout=HEARTBEAT)
                    break
                except subprocess.TimeoutExpired:
                    self.say(f"{what}: {time.monotonic() - start:.0f} s")
        took = time.monotonic() - start
        if took >= HEARTBEAT:
            self.say(f"{what}: done in {took:.0f} s")
        return subprocess.CompletedProcess(args, process.returncode, out, err)


@pytest.fixture
def progress(pytestconfig):
    return Progress(pytestconfig)


# While quiet pytest collects: the Progress that says so, and when it last
# said something.
_collecting = {"progress": None, "said": 0.0}


def pytest_sessionstart(session):
    """Quiet, pytest shows nothing between its start and the first test's
    dot, and collecting imports every test module (NumPy, pandas, Dask,
    Hypothesis) for several seconds: say when that starts, every few seconds
    which module it has come to, and when it ends."""
    if session.config.get_verbosity() < 0:
        _collecting["progress"] = Progress(session.config)
        _collecting["progress"].say("collecting the tests ...")
        _collecting["said"] = time.monotonic()


def pytest_collectreport(report):
    progress = _collecting["progress"]
    if (progress is not None and report.nodeid.endswith(".py")
            and time.monotonic() - _collecting["said"] >= HEARTBEAT / 2):
        progress.say(f"collecting the tests: {report.nodeid}")
        _collecting["said"] = time.monotonic()


def pytest_collection_finish(session):
    if _collecting["progress"] is not None:
        _collecting["progress"].say(f"running {len(session.items)} tests")
        _collecting["progress"] = None
