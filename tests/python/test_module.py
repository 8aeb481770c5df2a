"""The module object: its functions, their order and text signatures,
__all__, __version__, and initialisation once per process."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import api

ROWS = api.registration_order()


def test_all_lists_every_function_in_registration_order_then_version(sl):
    expected = [name for name, *_ in ROWS] + ["__version__"]
    assert len(expected) == 103
    assert sl._strikeline.__all__ == expected
    assert sl.__all__ == expected
    assert sl.__version__ == sl._strikeline.__version__ == "0.2.0"


def test_module_attributes(sl):
    module = sl._strikeline
    assert module.__doc__ == ""
    public = {name for name in dir(module) if not name.startswith("_")}
    assert public == {name for name, *_ in ROWS}


@pytest.mark.parametrize("name, model, quantity, is_array", ROWS, ids=[r[0] for r in ROWS])
def test_text_signature(sl, name, model, quantity, is_array):
    function = getattr(sl, name)
    expected = api.params(model, quantity)
    assert function.__name__ == name
    assert function.__doc__ is None
    assert function.__text_signature__ == "(" + ", ".join(expected) + ")"
    assert function.__module__ == sl._strikeline.__name__
    parameters = inspect.signature(function).parameters.values()
    assert tuple(p.name for p in parameters) == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)


def test_second_initialisation_returns_the_same_module(sl):
    first = sys.modules["strikeline._strikeline"]
    del sys.modules["strikeline._strikeline"]
    try:
        again = importlib.import_module("strikeline._strikeline")
    finally:
        sys.modules["strikeline._strikeline"] = first
    assert again is first
    assert again.bs_black_scholes is first.bs_black_scholes


SUBINTERPRETER = textwrap.dedent("""
    import sys, tempfile, os
    import strikeline
    out = tempfile.NamedTemporaryFile(delete=False).name
    code = f'''
    try:
        import strikeline
        result = "imported"
    except ImportError as error:
        result = "ImportError: " + str(error)
    with open({out!r}, "w") as f:
        f.write(result)
    '''
    try:
        import _interpreters as interpreters          # 3.13 and later
        interp = interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters     # 3.12
        interp = interpreters.create(isolated=False)
    interpreters.run_string(interp, code)
    interpreters.destroy(interp)
    print(open(out).read())
    os.unlink(out)
""")


def test_second_interpreter_is_refused():
    done = subprocess.run([sys.executable, "-P", "-c", SUBINTERPRETER],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError: ")
    assert "sub-interpreters" in done.stdout


SUBINTERPRETER_FIRST = textwrap.dedent("""
    try:
        import _interpreters as interpreters          # 3.13 and later
        interp = interpreters.create("legacy")
        failed = interpreters.run_string(interp, "import strikeline")
        print("sub:", "imported" if failed is None else failed.msg)
    except ImportError:
        import _xxsubinterpreters as interpreters     # 3.12
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import strikeline")
            print("sub: imported")
        except interpreters.RunFailedError as error:
            print("sub:", error)
    interpreters.destroy(interp)
    try:
        import strikeline
        print("main: imported")
    except ImportError as error:
        print("main:", error)
""")


def test_sub_interpreter_importing_first():
    # Kept as it is under 3.12: a sub-interpreter that imports first keeps
    # the module, and the main interpreter is refused even after it ended.
    # From 3.13 the interpreter initialises such a module in the main
    # interpreter first, which then keeps it.
    done = subprocess.run([sys.executable, "-P", "-c", SUBINTERPRETER_FIRST],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    sub, main = done.stdout.splitlines()
    if sys.version_info < (3, 13):
        assert sub == "sub: imported"
        assert main.startswith("main: ") and "sub-interpreters" in main
    else:
        assert sub.startswith("sub: ") and "sub-interpreters" in sub
        assert main == "main: imported"


def test_the_library_exports_its_initialisation_function_alone(sl):
    import platform
    import shutil

    path = sl._strikeline.__file__
    assert path.endswith("_strikeline.abi3.so")
    if platform.system() == "Darwin":
        if shutil.which("otool") is None:
            pytest.skip("otool is not installed")
        exported = subprocess.run(["nm", "-gU", path], capture_output=True, text=True,
                                  check=True).stdout.split()
        assert exported[-2:] == ["T", "_PyInit__strikeline"] and len(exported) == 3
        install_name = subprocess.run(["otool", "-D", path], capture_output=True, text=True,
                                      check=True).stdout.splitlines()[-1]
        assert install_name == "@rpath/strikeline._strikeline.abi3.so"
        libraries = subprocess.run(["otool", "-L", path], capture_output=True, text=True,
                                   check=True).stdout
        assert "libpython" not in libraries and "Python.framework" not in libraries
    else:
        if shutil.which("nm") is None:
            pytest.skip("nm is not installed")
        exported = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                  text=True, check=True).stdout.split()
        assert exported[1:] == ["T", "PyInit__strikeline"]
        needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        assert "libpython" not in needed
