"""Starting the interpreter again in one process: the program embed_restart
(built by CMake under $STRIKELINE_BUILD_DIR/tests/embed) runs each of its
arguments as a program in a fresh interpreter, finalising it in between.

The module installed for this interpreter is put on the embedded
interpreter's path, so the test needs the interpreter that the program was
built against: the primary one."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import strikeline

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("STRIKELINE_BUILD_DIR", REPO / "build" / "dev")).resolve()
PROGRAM = BUILD / "tests" / "embed" / "embed_restart"

SCALAR_CALLS = [
    ("bs_black_scholes", ("c", 100.0, 95.0, 0.5, 0.03, 0.25)),
    ("bsm_vanna", ("p", 100.0, 95.0, 0.5, 0.03, 0.25, 0.01)),
    ("black76_implied_volatility", (5.0, 100.0, 95.0, 0.03, 0.5, "c")),
]


def run(*rounds, tmp_path):
    if not PROGRAM.is_file():
        pytest.fail(f"{PROGRAM} is not built: build the CMake tree in {BUILD} with the "
                    "primary interpreter's development files")
    site = Path(strikeline.__file__).resolve().parents[1]
    numpy_site = Path(__import__("numpy").__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONHOME=sys.base_prefix,
               PYTHONPATH=os.pathsep.join(dict.fromkeys([str(site), str(numpy_site)])))
    env.pop("PYTHONSTARTUP", None)
    return subprocess.run([str(PROGRAM), *rounds], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=env)


def scalar_round(label):
    """Imports the module, checks its surface and scalar results against this
    interpreter's, a second initialisation and the refusal of a living
    sub-interpreter, all without NumPy."""
    expected = {name: getattr(strikeline, name)(*args).hex() for name, args in SCALAR_CALLS}
    return textwrap.dedent(f"""
        import importlib, sys
        import strikeline
        from strikeline import _strikeline
        assert _strikeline.__all__ == {list(strikeline.__all__)!r}, _strikeline.__all__
        assert strikeline.__version__ == _strikeline.__version__ == "0.2.0"
        for name, args in {SCALAR_CALLS!r}:
            got = getattr(strikeline, name)(*args).hex()
            assert got == {expected!r}[name], (name, got)
        try:
            strikeline.bs_delta("x", 1.0, 1.0, 1.0, 0.0, 0.2)
        except ValueError as error:
            assert str(error) == "flag must be 'c' or 'p', got \\"x\\"", error
        else:
            raise AssertionError("a bad flag was accepted")

        # Initialising again in this interpreter gives the same object.
        del sys.modules["strikeline._strikeline"]
        assert importlib.import_module("strikeline._strikeline") is _strikeline

        # A second interpreter alive beside this one is still refused.
        try:
            import _interpreters as interpreters          # 3.13 and later
            sub = interpreters.create("legacy")
            failed = interpreters.run_string(sub, "import strikeline")
            refusal = None if failed is None else failed.msg
        except ImportError:
            import _xxsubinterpreters as interpreters     # 3.12
            sub = interpreters.create(isolated=False)
            try:
                interpreters.run_string(sub, "import strikeline")
                refusal = None
            except interpreters.RunFailedError as error:
                refusal = str(error)
        interpreters.destroy(sub)
        assert refusal is not None, "a sub-interpreter imported the module"
        assert "sub-interpreters" in refusal, refusal

        assert "numpy" not in sys.modules
        print("{label} ok")
    """)


def test_the_module_imports_and_works_after_a_restart(tmp_path):
    done = run(scalar_round("first"), scalar_round("second"), scalar_round("third"),
               tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["first ok", "second ok", "third ok", ""]


def test_more_restarts_than_the_interpreter_keeps_exit_functions(tmp_path):
    # The module's clean-up is one of at most 32 exit functions; each
    # finalisation runs and drops it, and the next import adds it again.
    rounds = [f"import strikeline; assert strikeline.bs_delta('c', 1.0, 1.0, 1.0, 0.0, 0.2) "
              f"> 0.5; print({i})" for i in range(40)]
    done = run(*rounds, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(i) for i in range(40)]


ARRAY_CALL = """
import numpy, strikeline
a = numpy.array([90.0, 100.0, 110.0])
got = strikeline.bs_delta_array("c", a, numpy.full(3, 100.0), numpy.full(3, 0.5), 0.03,
                                numpy.full(3, 0.25))
want = [strikeline.bs_delta("c", s, 100.0, 0.5, 0.03, 0.25) for s in a.tolist()]
assert got.tolist() == want, (got, want)
print("arrays ok")
"""

# NumPy refuses to be loaded a second time in one process; an array call
# after the restart then raises, with NumPy's refusal as the cause.
ARRAY_CALL_REFUSED = """
import strikeline
try:
    strikeline.bs_delta_array("c", [1.0], [1.0], [1.0], 0.03, [0.25])
except RuntimeError as error:
    assert str(error).startswith("Failed to access NumPy array API capsule"), error
    assert isinstance(error.__cause__, ImportError), error.__cause__
    print("refused:", error.__cause__)
else:
    raise AssertionError("an array call worked without NumPy")
assert strikeline.bs_delta("c", 1.0, 1.0, 1.0, 0.03, 0.25) > 0.5
"""


@pytest.mark.parametrize("rounds, output", [
    # NumPy first loaded after the restart: the array calls work.
    ((scalar_round("first"), ARRAY_CALL), ["first ok", "arrays ok"]),
    # NumPy used before the restart: its table is not reused.
    ((ARRAY_CALL, ARRAY_CALL_REFUSED, ARRAY_CALL_REFUSED),
     ["arrays ok", "refused: *", "refused: *"]),
])
def test_array_calls_after_a_restart(tmp_path, rounds, output):
    done = run(*rounds, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == len(output)
    for line, pattern in zip(lines, output):
        assert line == pattern or (pattern.endswith("*") and line.startswith(pattern[:-1]))
