"""tools/output-gaps, which times a command's output as it arrives and names
its longest silent stretches: that of a line still growing counts, the
command's output and exit status pass through, and --limit fails a run that
was silent for too long."""

import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.primary

TOOL = Path(__file__).resolve().parents[2] / "tools" / "output-gaps"

# Two silences: 1.5 s after a full line, 0.8 s inside a line of dots.
SCRIPT = "echo one; sleep 1.5; printf 'dots .'; sleep 0.8; printf '.'; echo; echo two; exit 4"


def gaps(*args):
    done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
    report = done.stderr.splitlines()
    stretches = [(float(line.split()[0]), line.split("silent after: ")[1],
                  report[i + 1].split("until: ")[1])
                 for i, line in enumerate(report) if "silent after:" in line]
    return done, stretches


def test_the_longest_silences_are_named_with_what_came_before_and_after():
    done, stretches = gaps("--top", "5", "sh", "-c", SCRIPT)
    assert done.returncode == 4
    assert done.stdout == "one\ndots ..\ntwo\n"
    assert stretches[0][1:] == ("one", "dots ..")
    assert 1.4 <= stretches[0][0] < 3.0
    within_the_line = [seconds for seconds, before, after in stretches
                       if (before, after) == ("dots .", ".")]
    assert len(within_the_line) == 1 and 0.7 <= within_the_line[0] < stretches[0][0]


@pytest.mark.parametrize("limit, status", [("1", 3), ("5", 0)])
def test_limit_fails_a_run_silent_for_longer(limit, status):
    done, _ = gaps("--limit", limit, "sh", "-c", "echo one; sleep 1.5; echo two")
    assert done.returncode == status
    assert ("more than 1 s" in done.stderr) == (status == 3)
