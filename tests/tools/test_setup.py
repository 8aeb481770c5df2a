"""The set-up tools as a newcomer meets them: which interpreter is chosen,
what happens without one, and when an environment is made anew (PATH, HOME
and PYENV_ROOT are faked, so no real interpreter is found unless a test
hands one over); `make extras`, which adds the table libraries to the
README's Python, and `make docs-serve`, which serves the built site."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tomllib
import urllib.request
from pathlib import Path

import pytest

pytestmark = pytest.mark.primary

REPO = Path(__file__).resolve().parents[2]

# What make, the shell scripts and their helpers need, without any Python.
TOOLS = ("sh", "make", "sed", "grep", "sort", "ls", "cat", "realpath", "dirname",
         "basename", "mktemp", "rm", "uname", "id", "dpkg-query", "cmp", "env")


@pytest.fixture
def bare(tmp_path):
    """An environment with the basic tools and no Python at all."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        found = shutil.which(tool)
        if found:
            (bin_dir / tool).symlink_to(found)
    home = tmp_path / "home"
    home.mkdir()
    return {"PATH": str(bin_dir), "HOME": str(home),
            "PYENV_ROOT": str(tmp_path / "pyenv"), "LC_ALL": "C"}


def fake_pyenv(env, *versions):
    """Installs stand-in interpreters under the fake PYENV_ROOT; each one
    answers find-python's version probe with its minor version."""
    paths = {}
    for version in versions:
        minor = version.rsplit(".", 1)[0]
        python = Path(env["PYENV_ROOT"]) / "versions" / version / "bin" / f"python{minor}"
        python.parent.mkdir(parents=True)
        python.write_text(f"#!/bin/sh\necho {minor}\n")
        python.chmod(0o755)
        paths[version] = str(python)
    return paths


def run(command, env, **extra):
    return subprocess.run(command, cwd=REPO, env={**env, **extra},
                          capture_output=True, text=True)


def find(env, *args, **extra):
    return run(["sh", "tools/find-python", *args], env, **extra)


def test_interpreter_choice(bare):
    paths = fake_pyenv(bare, "3.12.1", "3.12.4", "3.13.0")
    # The lowest minor version, and its newest patch release.
    assert find(bare).stdout.split() == [paths["3.12.4"]]
    assert find(bare, "--others").stdout.split() == [paths["3.13.0"]]
    assert find(bare, "--runtime").stdout.split() == [paths["3.12.4"]]
    # PYTHON wins for building and testing; the runtime stays a 3.12.
    with_313 = {"PYTHON": paths["3.13.0"]}
    assert find(bare, **with_313).stdout.split() == [paths["3.13.0"]]
    assert find(bare, "--others", **with_313).stdout.split() == [paths["3.12.4"]]
    assert find(bare, "--runtime", **with_313).stdout.split() == [paths["3.12.4"]]
    assert find(bare, "--runtime", RUNTIME_PYTHON=paths["3.12.1"]).stdout.split() == [paths["3.12.1"]]


@pytest.mark.parametrize("args, extra, message", [
    ((), {}, "find-python: no Python 3.12 or later found: install one, for example with "
             "'pyenv install 3.12' or your system's python3.12 package, or set "
             "PYTHON=/path/to/python3.12"),
    (("--runtime",), {}, "find-python: the demo bundle's runtime must be Python 3.12 and none "
                         "was found: install one, for example with 'pyenv install 3.12' or "
                         "your system's python3.12 package, or set "
                         "RUNTIME_PYTHON=/path/to/python3.12"),
    ((), {"PYTHON": "/nowhere/python3"}, "find-python: PYTHON=/nowhere/python3 is not a Python 3.12 or later"),
])
def test_nothing_suitable_says_what_to_install(bare, args, extra, message):
    result = find(bare, *args, **extra)
    assert result.returncode == 1
    assert (result.stdout, result.stderr) == ("", message + "\n")


def test_runtime_override_must_be_312(bare):
    paths = fake_pyenv(bare, "3.13.0")
    result = find(bare, "--runtime", RUNTIME_PYTHON=paths["3.13.0"])
    assert result.returncode == 1
    assert "is not a Python 3.12" in result.stderr
    # With only a 3.13 there is something to build with but no runtime.
    assert find(bare).stdout.split() == [paths["3.13.0"]]
    assert "runtime must be Python 3.12" in find(bare, "--runtime").stderr


@pytest.mark.parametrize("target, fakes", [
    ("test", ()), ("demo", ()),
    # A 3.13 can build, but the demo's runtime must be a 3.12: refused
    # before anything is built.
    ("demo", ("3.13.0",)),
])
def test_make_without_a_suitable_python_prints_one_message(bare, tmp_path, target, fakes):
    fake_pyenv(bare, *fakes)
    build = tmp_path / "build"
    result = run(["make", "--no-print-directory", target, f"BUILD={build}"], bare)
    assert result.returncode != 0
    lines = (result.stdout + result.stderr).splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("find-python: ")
    assert lines[1].startswith("make: *** [Makefile:") and lines[1].endswith("Error 1")
    assert not build.exists()


def interpreter(minor):
    found = subprocess.run(["sh", "tools/find-python", "--others"], cwd=REPO,
                           capture_output=True, text=True).stdout.split()
    found.append(sys.executable)
    for python in found:
        version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        if version == minor:
            return python
    pytest.skip(f"no Python {minor} installed")


def test_venv_is_made_anew_for_another_interpreter(tmp_path, progress):
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("# nothing to install\n")
    venv = tmp_path / "venv"
    env = dict(os.environ)

    def make_venv(python):
        result = progress.run(["sh", "tools/venv", str(venv), python, str(requirements)],
                              f"tools/venv with {python}", cwd=REPO, env=env)
        assert result.returncode == 0, result.stderr
        return result.stdout

    base = sys._base_executable
    assert "venv: making" in make_venv(base)
    assert make_venv(base) == ""  # up to date: nothing printed, nothing done
    other = interpreter("3.13") if sys.version_info[:2] != (3, 13) else interpreter("3.12")
    assert "venv: making" in make_venv(other)
    version = subprocess.run([venv / "bin" / "python", "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True).stdout
    assert version.strip() != str(tuple(sys.version_info[:2]))


def test_venv_refuses_a_missing_interpreter(tmp_path):
    result = subprocess.run(["sh", "tools/venv", str(tmp_path / "venv"), "", "/dev/null"],
                            cwd=REPO, capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr == "venv: '' is not an executable Python interpreter\n"


def pins(*names):
    """{package: version} of the pins of tools/requirements-NAME.txt files."""
    found = {}
    for name in names:
        for line in (REPO / "tools" / f"requirements-{name}.txt").read_text().splitlines():
            line = line.split("#")[0].strip()
            if "==" in line:
                package, version = line.split("==")
                found[package.split("[")[0].lower()] = version.split()[0]
    return found


def test_the_table_libraries_are_the_versions_the_tests_use():
    from packaging.requirements import Requirement
    tables = pins("tables")
    tested = pins("test", "primary")
    libraries = ("pandas", "polars", "polars-runtime-32", "pyarrow", "duckdb")
    assert {package: tables[package] for package in libraries} == \
        {package: tested[package] for package in libraries}
    assert tables["numpy"] == pins("build")["numpy"]  # the environment's NumPy stays
    # Each extra of the package that `make extras` stands for is met.
    extras = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    for extra in ("pandas", "polars", "pyarrow"):
        for requirement in map(Requirement, extras[extra]):
            assert requirement.specifier.contains(tables[requirement.name]), (extra, requirement)


def test_make_extras_installs_the_pins_and_says_what_it_has(progress):
    """Run on the tests' own environment, which has the same versions
    (checked above): pip finds every pin installed and changes nothing,
    and needs no network."""
    from importlib import metadata
    tables = pins("tables")
    # Else make extras would change the tests' own environment.
    assert {package: metadata.version(package) for package in tables} == tables
    done = progress.run(["make", "--no-print-directory", "extras", f"VENV={sys.prefix}"],
                        "make extras", cwd=REPO)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"extras: pandas {tables['pandas']} | polars {tables['polars']} | "
        f"pyarrow {tables['pyarrow']} | duckdb {tables['duckdb']}")


def test_make_extras_without_the_environment_says_what_to_run(tmp_path):
    done = subprocess.run(["make", "--no-print-directory", "extras", f"BUILD={tmp_path}"],
                          cwd=REPO, capture_output=True, text=True)
    assert done.returncode != 0
    assert done.stderr.splitlines()[0] == (f"extras: no {tmp_path}/venv/main yet: run "
                                           "`make demo` or `make test` first")


def test_docs_serve_serves_the_site_on_the_loopback_address(tmp_path):
    site = tmp_path / "docs"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>the site</title>")
    server = subprocess.Popen(["make", "--no-print-directory", "docs-serve", f"BUILD={tmp_path}"],
                              cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, start_new_session=True)
    try:
        said = [server.stdout.readline(), server.stdout.readline()]
        assert said[0] == f"docs-serve: serving {tmp_path}/docs; Ctrl-C stops it\n"
        url = re.search(r"\((http://127\.0\.0\.1:\d+/)\)", said[1]).group(1)
        with urllib.request.urlopen(url + "index.html", timeout=10) as page:
            assert b"<title>the site</title>" in page.read()
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        server.communicate(timeout=10)


def test_docs_serve_without_a_site_says_what_to_run(tmp_path):
    done = subprocess.run(["make", "--no-print-directory", "docs-serve", f"BUILD={tmp_path}"],
                          cwd=REPO, capture_output=True, text=True)
    assert done.returncode != 0
    assert done.stderr.splitlines()[0] == (f"docs-serve: no site in {tmp_path}/docs: build it "
                                           "with `make docs`")
