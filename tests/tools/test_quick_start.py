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


@pytest.mark.parametrize("target, builds", [
    # The wheel's CMake tree is tools/build-wheel's; of the development tree
    # the demo builds the starter alone, and the tests build all of it.
    ("demo", ["cmake --build build/dev --target starter"]),
    ("test", ["cmake --build build/dev"]),
])
def test_what_each_target_builds(target, builds):
    planned = subprocess.run(["make", "-n", "--no-print-directory", target], cwd=REPO,
                             capture_output=True, text=True)
    assert planned.returncode == 0, planned.stderr
    lines = [line.strip() for line in planned.stdout.splitlines()]
    assert [line for line in lines if line.startswith("cmake --build")] == builds
    assert sum(line.startswith("tools/build-wheel") for line in lines) == 1
