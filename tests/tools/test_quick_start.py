"""The README's Quick start as a newcomer follows it: two commands, and the
Python it names (which `make demo` and `make test` install the package into)
runs the tour from the checkout's root, where the source folder strikeline/
would shadow the installed package if that Python were started without -P."""

import re
import shlex
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.primary

REPO = Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end != -1 else None]


QUICK_START = section("Quick start")


def test_quick_start_gives_two_commands():
    block = re.search(r"```sh\n(.*?)```", QUICK_START, re.S).group(1)
    commands = [line.split("#")[0].strip() for line in block.splitlines()]
    assert commands == ["make demo", "make test"]


def test_the_tour_runs_in_the_python_the_quick_start_names(tmp_path, progress):
    named = set(re.findall(r"`([^`\s]*/bin/python[^`]*)`", QUICK_START))
    assert len(named) == 1, named
    command = shlex.split(named.pop())
    assert (REPO / command[0]).is_file(), f"{command[0]}: run `make demo` or `make test` first"
    tour = re.search(r"<!-- tour-start -->\n```pycon\n(.*?)```\n", README, re.S).group(1)
    assert tour.count(">>> ") > 5
    (tmp_path / "tour.txt").write_text(tour)
    ran = progress.run([REPO / command[0], *command[1:], "-m", "doctest", tmp_path / "tour.txt"],
                       "the README's tour", cwd=REPO)
    assert ran.returncode == 0, ran.stdout + ran.stderr


def planned_steps(target):
    """The commands `make -n TARGET` would run, each long step as the
    command that tools/heartbeat runs (with whether it is under one)."""
    planned = subprocess.run(["make", "-n", "--no-print-directory", target], cwd=REPO,
                             capture_output=True, text=True)
    assert planned.returncode == 0, planned.stderr
    steps = []
    for line in planned.stdout.splitlines():
        words = line.strip().split()
        if "tools/heartbeat" in words:
            rest = words[words.index("tools/heartbeat") + 1:]
            while rest[0].startswith("--"):
                rest = rest[1:]
            steps.append((" ".join(rest[1:]), True))  # past the label
        else:
            steps.append((line.strip(), False))
    return steps


@pytest.mark.parametrize("target, builds", [
    # The wheel's CMake tree is tools/build-wheel's; of the development tree
    # the demo builds the starter alone, and the tests build all of it.
    ("demo", ["cmake --build build/dev --target starter"]),
    ("test", ["cmake --build build/dev"]),
])
def test_what_each_target_builds(target, builds):
    steps = planned_steps(target)
    assert [step for step, _ in steps if step.startswith("cmake --build")] == builds
    assert sum(step.startswith("tools/build-wheel") for step, _ in steps) == 1


def test_every_long_step_of_make_test_says_that_it_is_still_at_work():
    # Ninja's compiles and ctest's tests print only when each ends, and the
    # Python legs' environments and tests run for minutes.
    steps = planned_steps("test")
    long = [step for step, _ in steps
            if step.startswith(("cmake --build", "cmake -S", "ctest", "tools/build-wheel",
                                "tools/test-python"))]
    assert len(long) == 5, long
    assert all(under for step, under in steps if step in long)
