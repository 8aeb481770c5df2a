"""The package as users receive it: the wheel keeps to the stable ABI, the
source distribution builds and installs on its own, and make's build tree is
apart from that of a hand-run `pip install .`."""

import json
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.primary

REPO = Path(__file__).resolve().parents[2]
BUILD_PYTHON = REPO / "build" / "venv" / "main" / "bin" / "python"


def the_wheel():
    wheels = sorted((REPO / "build" / "dist").glob("strikeline-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_keeps_to_the_stable_abi():
    abi3audit = Path(sys.executable).parent / "abi3audit"
    result = subprocess.run([abi3audit, "--strict", "--verbose", the_wheel()],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_wheel_metadata():
    with zipfile.ZipFile(the_wheel()) as wheel:
        name = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
        metadata = wheel.read(name).decode()
    assert "Requires-Python: >=3.12" in metadata
    assert "Requires-Dist: numpy<3,>=1.26" in metadata
    assert "Classifier: Programming Language :: Python :: 3.12" in metadata


def test_make_and_a_hand_run_install_keep_cmake_trees_of_their_own():
    """make's wheel (tools/build-wheel) is built in build/wheel/<tag> by the
    build environment; a hand-run `pip install .` builds in pyproject's
    build-dir, another tree. Built by other interpreters, a shared tree was
    configured and compiled anew by each after the other."""
    tag = the_wheel().name.removesuffix(".whl").split("-", 2)[2]
    make_tree = REPO / "build" / "wheel" / tag
    info = json.loads((make_tree / ".skbuild-info.json").read_text())
    assert info["python_executable"] == str(BUILD_PYTHON)
    with open(REPO / "pyproject.toml", "rb") as file:
        hand_run = tomllib.load(file)["tool"]["scikit-build"]["build-dir"]
    assert (REPO / hand_run.format(wheel_tag=tag)).resolve() != make_tree.resolve()


def test_sdist_builds_and_installs(tmp_path, progress):
    if not BUILD_PYTHON.exists():
        pytest.fail(f"the build environment {BUILD_PYTHON} is missing: run `make wheel`")
    hook = ("import sys; from scikit_build_core.build import build_sdist; "
            "print(build_sdist(sys.argv[1]))")
    made = progress.run([BUILD_PYTHON, "-c", hook, tmp_path], "building the sdist", cwd=REPO)
    assert made.returncode == 0, made.stderr
    sdist = tmp_path / made.stdout.split()[-1]
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    assert not any("/build/" in name for name in names)
    assert any(name.endswith("strikeline/core/conventions.hpp") for name in names)

    site = tmp_path / "site"
    installed = progress.run(
        [BUILD_PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check",
         "--no-build-isolation", "--no-deps", "--target", site, sdist],
        "compiling and installing the sdist", cwd=tmp_path)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    check = ("import sys, strikeline; sys.stdout.write(repr(strikeline.bs_black_scholes("
             "'c', 100.0, 105.0, 0.5, 0.03, 0.2)) + ' ' + strikeline.__file__)")
    ran = subprocess.run([BUILD_PYTHON, "-P", "-c", check], cwd=tmp_path,
                         env={"PYTHONPATH": str(site)}, capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    value, location = ran.stdout.split()
    assert value == "4.178299715513491"
    assert location.startswith(str(site))
