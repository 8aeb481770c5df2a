"""Importing the package where the compiled module is not: a Python started
in the checkout finds the source folder strikeline/ first, and the
ImportError says so and what to do; a failure to load the module itself is
left as the loader tells it."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SOURCE = REPO / "strikeline"
IMPORT = "import strikeline; print(strikeline.__file__)"


def installed_package(sl):
    return Path(sl.__file__).resolve().parent


def python(*args, cwd, pythonpath=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSAFEPATH")}
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([sys.executable, *args, "-c", IMPORT], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def last_line(result):
    assert result.returncode != 0, result.stdout
    return result.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("flags, says", [
    # Started in the checkout: the source folder comes first and hides the
    # installed package, which the message names.
    ((), ["is strikeline's source folder, where the compiled module strikeline._strikeline "
          "is not built, and it shadows the installed package in {installed}",
          f"because {REPO} is on sys.path ahead of the installed package",
          "Start Python with -P (or PYTHONSAFEPATH=1), or from another folder"]),
    # Without site-packages nothing is installed: how to build and install.
    (("-S",), ["is strikeline's source folder",
               f"this Python ({sys.executable}) has no strikeline installed",
               f"`make demo` in {REPO} installs it for {REPO}/build/venv/main/bin/python",
               f"`pip install {REPO}` for this Python",
               "start Python with -P (or PYTHONSAFEPATH=1), or from another folder"]),
], ids=["shadowing-the-installed-package", "nothing-installed"])
def test_started_in_the_checkout(sl, flags, says):
    result = python(*flags, cwd=REPO)
    line = last_line(result)
    assert line.startswith(f"ImportError: strikeline: {SOURCE} is strikeline's source folder")
    for text in says:
        assert text.format(installed=installed_package(sl)) in line
    # Python's own account stays, as the cause.
    assert "cannot import name '_strikeline'" in result.stderr


def test_started_in_the_checkout_with_safe_path_imports_the_installed_package(sl):
    for flags, env in (("-P",), None), ((), "1"):
        result = subprocess.run(
            [sys.executable, *flags, "-c", IMPORT], cwd=REPO, capture_output=True, text=True,
            env={**os.environ, "PYTHONSAFEPATH": env} if env else None, timeout=120)
        assert result.returncode == 0, result.stderr
        assert Path(result.stdout.strip()).resolve().parent == installed_package(sl)


@pytest.mark.parametrize("module_file, says", [
    # An installed copy whose compiled module is gone.
    (None, "ImportError: strikeline: the compiled module strikeline._strikeline is missing "
           "from {package}: the package is installed incompletely; install it again"),
    # A module file that does not load: the loader's own error, not ours.
    (b"not a library", "ImportError: {package}/_strikeline.abi3.so: "),
], ids=["module-missing", "module-unloadable"])
def test_an_installed_copy_without_a_loadable_module(sl, tmp_path, module_file, says):
    package = tmp_path / "strikeline"
    shutil.copytree(installed_package(sl), package,
                    ignore=shutil.ignore_patterns("_strikeline*.so", "__pycache__"))
    if module_file is not None:
        (package / "_strikeline.abi3.so").write_bytes(module_file)
    result = python("-P", "-S", cwd=tmp_path, pythonpath=tmp_path)
    assert last_line(result).startswith(says.format(package=package))
