"""End-to-end tests of the starter program.

Each test lays out a fake bundle in a temporary directory, with a copy of the
test starter as Contents/MacOS/starter and a recording probe as
Contents/MacOS/python3.12, starts it, and reads what the probe (on success) or
the recording alert tool (on failure) was started with.

The programs come from the CMake build in $STRIKELINE_BUILD_DIR (default
<repo>/build/dev), under tests/starter.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("STRIKELINE_BUILD_DIR", REPO / "build" / "dev")).resolve()
PROGRAMS = BUILD / "tests" / "starter"
STARTER = PROGRAMS / "under_test" / "starter"
STARTER_WITHOUT_ALERT = PROGRAMS / "without_alert" / "starter"
PROBE = PROGRAMS / "starter_test_probe"
ALERT = PROGRAMS / "starter_test_alert"
EXEC = PROGRAMS / "starter_test_exec"

# Must match STARTER_TEST_DOWNLOAD_URL in tests/starter/CMakeLists.txt.
DOWNLOAD_URL = "https://corvane.example/velder/download?from=%s%25"
PRODUCT = "Corvane Velder"
ALERT_SCRIPT = (
    "on run argv\n"
    "display alert (item 1 of argv) message (item 2 of argv) as critical\n"
    "end run"
)
PROBE_EXIT = 42  # RECORDER_EXIT_CODE of the probe
ALERT_SLEEP_MS = 300
FIXED_ARGS = ["-s", "-B", "-X", "utf8", "-m", "velder_desktop"]


@pytest.fixture(scope="session", autouse=True)
def built_programs():
    missing = [p for p in (STARTER, STARTER_WITHOUT_ALERT, PROBE, ALERT, EXEC) if not p.is_file()]
    if missing:
        pytest.fail(
            "starter test programs not built: "
            + ", ".join(map(str, missing))
            + f"\nBuild the CMake tree in {BUILD} (or point STRIKELINE_BUILD_DIR at one)."
        )


# --------------------------------------------------------------------------- bundle


@dataclass
class Bundle:
    root: Path  # the .app directory

    @property
    def macos(self) -> Path:
        return self.root / "Contents" / "MacOS"

    @property
    def starter(self) -> Path:
        return self.macos / "starter"

    @property
    def resources(self) -> Path:
        return self.root / "Contents" / "Resources"

    @property
    def macos_python(self) -> Path:
        return self.macos / "python3.12"

    @property
    def runtime(self) -> Path:
        return self.resources / "runtime"

    @property
    def runtime_python(self) -> Path:
        return self.runtime / "bin" / "python3.12"

    @property
    def app(self) -> Path:
        return self.resources / "app"

    def appended_env(self) -> list[str]:
        return [
            f"PYTHONHOME={self.runtime}",
            f"PYTHONEXECUTABLE={self.runtime_python}",
            "PYTHONNOUSERSITE=1",
            "PYTHONDONTWRITEBYTECODE=1",
            "PYTHONUTF8=1",
            f"VELDER_INSTALL_DIR={self.resources}",
        ]


def make_bundle(parent: Path, starter: Path = STARTER) -> Bundle:
    """A complete bundle: the starter copied in (a link would resolve back to
    the build tree), the probe as interpreter, an empty non-executable
    runtime/bin/python3.12 (only its presence is checked) and an app dir.
    The '%s' in the name checks that paths are inserted into messages as
    plain text."""
    bundle = Bundle(Path(os.path.realpath(parent)) / "Corvane Velder %s%n.app")
    bundle.macos.mkdir(parents=True)
    shutil.copy2(starter, bundle.starter)
    shutil.copy2(PROBE, bundle.macos_python)
    bundle.runtime_python.parent.mkdir(parents=True)
    bundle.runtime_python.write_bytes(b"")
    bundle.app.mkdir()
    return bundle


# --------------------------------------------------------------------------- running


def parse_record(path: Path) -> dict[str, list[str]]:
    fields = path.read_bytes().split(b"\0")
    record: dict[str, list[str]] = {}
    i = 0
    while i < len(fields) - 1:
        name, count = fields[i].decode(), int(fields[i + 1])
        record[name] = [f.decode("utf-8", "surrogateescape") for f in fields[i + 2 : i + 2 + count]]
        i += 2 + count
    return record


@dataclass
class Run:
    returncode: int
    stderr: str
    pid: int
    seconds: float
    probe: dict | None
    alert: dict | None


class Records:
    def __init__(self, directory: Path):
        self.probe = directory / "probe.record"
        self.alert = directory / "alert.record"

    def env(self) -> list[str]:
        return [
            f"STARTER_TEST_PROBE_RECORD={self.probe}",
            f"STARTER_TEST_ALERT_RECORD={self.alert}",
            f"STARTER_TEST_ALERT_SLEEP_MS={ALERT_SLEEP_MS}",
        ]


# The raw exec helper's work done through fexecve on a close-on-exec
# descriptor, with the same arguments.
FEXECVE = """
import os, sys
path, count = sys.argv[1], int(sys.argv[2])
argv, env = sys.argv[3:3 + count], sys.argv[3 + count:]
fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
os.execve(fd, argv, dict(entry.split("=", 1) for entry in env))
"""


def start(path, argv, env, records: Records, cwd=None, preexec_fn=None, pass_fds=(),
          launcher=(str(EXEC),)) -> Run:
    """execve(path, argv, env) exactly as given, through the raw exec helper."""
    began = time.monotonic()
    process = subprocess.Popen(
        [*launcher, str(path), str(len(argv)), *map(str, argv), *env],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
        pass_fds=pass_fds,
    )
    _, stderr = process.communicate(timeout=30)
    seconds = time.monotonic() - began
    # Read at once: a record that is written only after the starter has
    # exited would be missing here.
    probe = parse_record(records.probe) if records.probe.exists() else None
    alert = parse_record(records.alert) if records.alert.exists() else None
    return Run(process.returncode, own_stderr(stderr.decode("utf-8", "replace")), process.pid,
               seconds, probe, alert)


def own_stderr(text: str) -> str:
    """What the program itself wrote: in the sanitized build (the pass sets
    STRIKELINE_SANITIZE) the sanitizer runtime adds warnings of its own, such
    as one for an executable path it cannot read, on lines that begin with
    ==PID==WARNING:. Its error reports are kept, and fail the test."""
    if not os.environ.get("STRIKELINE_SANITIZE"):
        return text
    return re.sub(r"^==\d+==WARNING: .*\n", "", text, flags=re.MULTILINE)


@pytest.fixture
def records(tmp_path) -> Records:
    directory = tmp_path / "records"
    directory.mkdir()
    return Records(directory)


@pytest.fixture
def bundle(tmp_path) -> Bundle:
    return make_bundle(tmp_path)


def expect_handed_over(run: Run, bundle: Bundle, args: list[str]):
    assert run.stderr == ""
    assert run.alert is None
    assert run.probe is not None, "the interpreter was not started"
    assert run.returncode == PROBE_EXIT
    assert run.probe["argv"] == [str(bundle.macos_python), *FIXED_ARGS, *args]
    assert run.probe["cwd"] == [str(bundle.app)]
    assert run.probe["env"][-6:] == bundle.appended_env()


# --------------------------------------------------------------------------- success


def test_hands_over_arguments_directory_and_filtered_environment(bundle, records):
    inherited = [
        "PYTHONPATH=/home/u/lib",
        "HOME=/home/u",
        "PythonHome=/elsewhere",
        "PYTHONHOME=/elsewhere",
        "VELDER_INSTALL_DIR=/old/install",
        "MYPYTHON=kept",
        "PYTHON_X=1",
        "pythonstartup=/home/u/.pythonrc",
        "LANG=de_DE.UTF-8",
        "NO_EQUALS_SIGN",
        "PYTHONINSPECT",
        "=C:=C:\\",
        *records.env(),
        "A=B=C",
    ]
    args = ["-psn_0_1234567", "chain.csv", "-psn", "x-psn_1", "", "--expiry=2025-06-20"]
    run = start(bundle.starter, [bundle.starter, *args], inherited, records)

    expect_handed_over(run, bundle, ["chain.csv", "-psn", "x-psn_1", "", "--expiry=2025-06-20"])
    kept = ["HOME=/home/u", "MYPYTHON=kept", "LANG=de_DE.UTF-8", "NO_EQUALS_SIGN", *records.env(), "A=B=C"]
    # Exactly the kept entries, in their order, then exactly the six.
    assert run.probe["env"] == kept + bundle.appended_env()
    # exec replaces the process: same process, and the interpreter's exit code.
    assert run.probe["pid"] == [str(run.pid)]


def test_checks_only_presence_of_runtime_files(tmp_path, records):
    # The runtime interpreter may be any kind of non-directory, here a link
    # to a device; its permission bits and content are not looked at.
    bundle = make_bundle(tmp_path)
    bundle.runtime_python.unlink()
    bundle.runtime_python.symlink_to("/dev/null")
    run = start(bundle.starter, [bundle.starter], records.env(), records)
    expect_handed_over(run, bundle, [])


@pytest.mark.parametrize(
    "cwd_part, path",
    [
        ("Contents/MacOS", "./starter"),
        ("Contents/MacOS", "starter"),
        ("Contents/MacOS", ".//starter"),
        ("Contents/Resources/app", "../../MacOS/starter"),
        ("outside", "./velder"),  # a relative link outside the bundle
        ("outside", "velder"),
    ],
)
def test_started_by_relative_path(tmp_path, records, cwd_part, path):
    bundle = make_bundle(tmp_path)
    outside = bundle.root / "outside"
    outside.mkdir()
    (outside / "velder").symlink_to(os.path.relpath(bundle.starter, outside))
    run = start(path, [path, "x"], records.env(), records, cwd=bundle.root / cwd_part)
    expect_handed_over(run, bundle, ["x"])


def test_started_through_links_outside_the_bundle(tmp_path, records):
    # bin/velder -> ../links/starter -> <bundle>/Contents/MacOS/starter
    bundle = make_bundle(tmp_path / "Applications")
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "starter").symlink_to(bundle.starter)
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "velder").symlink_to("../links/starter")
    # Also a linked directory on the way into the bundle.
    (tmp_path / "apps").symlink_to(tmp_path / "Applications")

    for path in (tmp_path / "bin" / "velder", tmp_path / "apps" / bundle.root.name / "Contents/MacOS/starter"):
        records.probe.unlink(missing_ok=True)
        run = start(path, [path], records.env(), records, cwd="/")
        expect_handed_over(run, bundle, [])


# --------------------------------------------------------------------------- failures


def runtime_missing(path: Path) -> str:
    return (
        f"{PRODUCT} cannot start, because its Python runtime is missing ({path}). "
        f"Download it again from {DOWNLOAD_URL}."
    )


def program_files_missing(path: Path) -> str:
    return (
        f"{PRODUCT} cannot start, because its program files are missing ({path}). "
        f"Download it again from {DOWNLOAD_URL}."
    )


def expect_failure(run: Run, message: str, code: int, env: list[str]):
    assert run.probe is None, "the interpreter must not run"
    assert run.stderr == message + "\n"
    assert run.returncode == code  # not the alert tool's own exit code
    # The alert was shown with the message as an argument of the script ...
    assert run.alert is not None, "the alert tool was not run, or not waited for"
    assert run.alert["argv"] == [str(ALERT), "-e", ALERT_SCRIPT, PRODUCT, message]
    assert run.alert["stdio"] == ["null", "null", "null"]
    # ... in the environment the starter was started with, unfiltered.
    assert run.alert["env"] == env
    assert run.seconds >= ALERT_SLEEP_MS / 1000


def remove(path: Path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def make_dir(path: Path):
    remove(path)
    path.mkdir()


def make_file(path: Path):
    remove(path)
    path.write_text("not a directory")


def make_dangling_link(path: Path):
    remove(path)
    path.symlink_to(path.parent / "nowhere")


def make_unexecutable(path: Path):
    path.chmod(0o644)


def make_foreign(path: Path):
    path.write_bytes(b"\x7fELF\x01\x01\x01garbage that is no executable")
    path.chmod(0o755)


FAILURES = {
    # name: (changes to the bundle, message for the bundle, exit code)
    "macos python missing": (
        lambda b: remove(b.macos_python),
        lambda b: runtime_missing(b.macos_python),
        102,
    ),
    "both interpreters missing names the first": (
        lambda b: (remove(b.macos_python), remove(b.runtime_python)),
        lambda b: runtime_missing(b.macos_python),
        102,
    ),
    "runtime python missing": (
        lambda b: remove(b.runtime_python),
        lambda b: runtime_missing(b.runtime_python),
        102,
    ),
    "whole runtime missing": (
        lambda b: remove(b.runtime),
        lambda b: runtime_missing(b.runtime_python),
        102,
    ),
    "macos python is a directory": (
        lambda b: make_dir(b.macos_python),
        lambda b: runtime_missing(b.macos_python),
        102,
    ),
    "runtime python is a directory": (
        lambda b: make_dir(b.runtime_python),
        lambda b: runtime_missing(b.runtime_python),
        102,
    ),
    "macos python in a loop of links": (
        lambda b: (remove(b.macos_python), b.macos_python.symlink_to(b.macos_python.name)),
        lambda b: runtime_missing(b.macos_python),
        102,
    ),
    "macos python is a dangling link": (
        lambda b: make_dangling_link(b.macos_python),
        lambda b: runtime_missing(b.macos_python),
        102,
    ),
    "runtime checked before app": (
        lambda b: (remove(b.runtime_python), remove(b.app)),
        lambda b: runtime_missing(b.runtime_python),
        102,
    ),
    "app missing": (
        lambda b: remove(b.app),
        lambda b: program_files_missing(b.app),
        102,
    ),
    "app is a plain file": (
        lambda b: make_file(b.app),
        lambda b: program_files_missing(b.app),
        102,
    ),
    "interpreter not executable": (
        lambda b: make_unexecutable(b.macos_python),
        lambda b: f"{PRODUCT} could not start its runtime: {os.strerror(errno.EACCES)}",
        101,
    ),
    "interpreter not an executable of this machine": (
        lambda b: make_foreign(b.macos_python),
        lambda b: f"{PRODUCT} could not start its runtime: {os.strerror(errno.ENOEXEC)}",
        101,
    ),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failure(bundle, records, case):
    change, message, code = FAILURES[case]
    change(bundle)
    # Entries that the interpreter would not get reach the alert tool as they
    # were inherited.
    env = ["PYTHONPATH=/home/u/lib", "NO_EQUALS", "=leading", "HOME=/home/u", *records.env()]
    run = start(bundle.starter, [bundle.starter, "-psn_0_1"], env, records)
    expect_failure(run, message(bundle), code, env)


def test_failure_with_standard_error_closed_still_alerts_and_exits(bundle, records):
    """A closed pipe on standard error must not end the starter by SIGPIPE
    before it has shown the alert and exited with its code."""
    remove(bundle.macos_python)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        process = subprocess.Popen(
            [str(EXEC), str(bundle.starter), "1", str(bundle.starter), *records.env()],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
        returncode = process.wait(timeout=30)
    finally:
        os.close(write_end)
    assert returncode == 102
    alert = parse_record(records.alert)
    assert alert["argv"][-1] == runtime_missing(bundle.macos_python)


def test_missing_alert_tool_still_reports_and_exits(tmp_path, records):
    bundle = make_bundle(tmp_path, starter=STARTER_WITHOUT_ALERT)
    remove(bundle.macos_python)
    run = start(bundle.starter, [bundle.starter], records.env(), records)
    assert run.stderr == runtime_missing(bundle.macos_python) + "\n"
    assert run.returncode == 102
    assert run.alert is None and run.probe is None


def test_relative_start_without_working_directory(bundle, records):
    # Started by a relative path from a directory that has since been
    # removed: the start-up directory is unknown, so E cannot be made
    # absolute.
    gone = bundle.root / "gone"
    gone.mkdir()

    def enter_and_remove():
        os.chdir(gone)
        os.rmdir(gone)

    env = records.env()
    run = start("../Contents/MacOS/starter", ["starter"], env, records, preexec_fn=enter_and_remove)
    message = f"{PRODUCT} could not work out where it is installed: {os.strerror(errno.ENOENT)}"
    expect_failure(run, message, 101, env)


def test_started_from_a_close_on_exec_descriptor(bundle, records):
    # A known limit: the name the kernel keeps for the program is /dev/fd/N,
    # and that descriptor is closed by the very exec that starts the starter.
    env = records.env()
    run = start(bundle.starter, [bundle.starter], env, records,
                launcher=(sys.executable, "-c", FEXECVE))
    message = f"{PRODUCT} could not work out where it is installed: {os.strerror(errno.ENOENT)}"
    expect_failure(run, message, 101, env)


def test_own_path_that_cannot_be_resolved(tmp_path, records):
    # A relative link whose target lies so deep that the resolved absolute
    # path exceeds the system's path limit, while exec still finds it.
    limit = os.pathconf("/", "PC_PATH_MAX")
    length = limit - 8  # the link's target; the absolute path is longer
    directories = []
    while length > len("starter"):
        part = "d" * min(200, length - len("/starter"))
        directories.append(part)
        length -= len(part) + 1
    target = "/".join([*directories, "starter"])
    assert len(target) < limit < len(f"{tmp_path}/{target}")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for component in directories:
            os.mkdir(component, dir_fd=fd)
            inner = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        out = os.open("starter", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd)
        with os.fdopen(out, "wb") as f:
            f.write(STARTER.read_bytes())
    finally:
        os.close(fd)
    (tmp_path / "velder").symlink_to(target)

    env = records.env()
    run = start("./velder", ["velder"], env, records, cwd=tmp_path)
    message = f"{PRODUCT} could not work out where it is installed: {os.strerror(errno.ENAMETOOLONG)}"
    expect_failure(run, message, 101, env)


def drop_permission_override():
    """Runs in the child before exec: takes the capabilities that let root
    pass permission checks out of the bounding set, so the programs it then
    starts, root or not, are held to the permission bits."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2
    for capability in (cap_dac_override, cap_dac_read_search):
        if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_application_directory_cannot_be_entered():
    # The app directory exists but may not be searched. Root may enter any
    # directory, so then the starter runs without the capabilities that let
    # it; staying root keeps the build's programs reachable wherever the
    # checkout lives.
    work = Path(tempfile.mkdtemp(prefix="starter-chdir-"))
    try:
        work.chmod(0o755)
        bundle = make_bundle(work)
        for directory in (bundle.root, bundle.root / "Contents", bundle.macos, bundle.resources):
            directory.chmod(0o755)
        bundle.app.chmod(0o000)
        (work / "records").mkdir(mode=0o777)
        (work / "records").chmod(0o777)
        records = Records(work / "records")
        restrict = drop_permission_override if os.geteuid() == 0 else None
        env = records.env()
        try:
            run = start(bundle.starter, [bundle.starter], env, records, preexec_fn=restrict)
        except (OSError, subprocess.SubprocessError) as error:  # refused in this sandbox
            pytest.skip(f"cannot drop the permission override: {error}")
        message = f"{PRODUCT} cannot open its program files: {os.strerror(errno.EACCES)}"
        expect_failure(run, message, 102, env)
    finally:
        for path in work.rglob("*"):
            if path.is_dir() and not path.is_symlink():
                path.chmod(stat.S_IRWXU)
        shutil.rmtree(work)
