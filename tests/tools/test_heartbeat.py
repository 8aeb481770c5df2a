"""tools/heartbeat, which keeps a long step of `make test` from being a long
silence: it says that the step is still at work after each few seconds
without output, on a line of its own, and otherwise passes the step's output
and exit status through."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.primary

TOOL = Path(__file__).resolve().parents[2] / "tools" / "heartbeat"


def beat(*args):
    return subprocess.run([sys.executable, TOOL, "--every", "0.5", *args],
                          capture_output=True, text=True)


def test_a_silence_gets_a_line_of_its_own_and_output_passes_through():
    # 1.3 s silent after a full line, then 1.3 s inside a row of dots.
    done = beat("step", "sh", "-c", "echo one; sleep 1.3; printf 'dots .'; sleep 1.3; echo .; "
                                    "echo two >&2; exit 4")
    assert done.returncode == 4
    lines = done.stdout.splitlines()
    beats = [line for line in lines if line.startswith("step: still at work (")]
    assert len(beats) >= 4
    assert [line for line in lines if line not in beats] == ["one", "dots .", ".", "two"]


def test_no_line_while_the_step_keeps_talking():
    done = beat("step", "sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.2; done")
    assert done.returncode == 0
    assert done.stdout.split() == [str(i) for i in range(1, 9)]


def test_quiet_drops_the_output_and_keeps_the_errors_and_the_beat():
    done = beat("--quiet", "configure", "sh", "-c", "echo chatter; echo trouble >&2; sleep 1.2; exit 2")
    assert done.returncode == 2
    assert "chatter" not in done.stdout
    assert done.stdout.splitlines()[0] == "trouble"
    assert "configure: still at work (" in done.stdout


def test_show_prints_the_command_first_as_make_would():
    done = beat("--show", "step", "echo", "it ran")
    assert done.stdout == "echo 'it ran'\nit ran\n"


@pytest.mark.parametrize("command, status", [
    (["sh", "-c", "kill -TERM $$"], 128 + 15),  # ended by a signal, as a shell says it
    (["/nonexistent/step"], 127),
])
def test_the_step_s_end_is_heartbeat_s(command, status):
    assert beat("step", *command).returncode == status


def test_on_a_terminal_the_step_keeps_the_terminal():
    """Ninja's status line and pytest's colours need the terminal itself; a
    beat is for logs."""
    main, side = os.openpty()
    try:
        done = subprocess.run([sys.executable, TOOL, "--every", "0.2", "step", "sh", "-c",
                               "sleep 0.5; test -t 1 && echo on a terminal"],
                              stdout=side, stderr=side, timeout=30)
        os.close(side)
        said = b""
        while True:
            try:
                chunk = os.read(main, 1024)
            except OSError:  # the terminal's other end is closed: all is read
                break
            if not chunk:
                break
            said += chunk
    finally:
        os.close(main)
    assert done.returncode == 0
    assert said.decode().splitlines() == ["on a terminal"]
