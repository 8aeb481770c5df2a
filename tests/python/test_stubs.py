"""Type stubs and documentation: the quantity table against the module and
against the independently written API, the committed stubs against what the
generator writes from them, the stubs in the wheel, stubtest on the installed
package, mypy over the Python examples of the README and the documentation
(docs/) and over calls that the stubs must refuse, and the docstrings of the
package's Python entry points: the one text that help(), the stubs and the
reference pages show, with examples that run."""

import copy
import doctest
import importlib
import inspect
import pathlib
import pydoc
import re
import sys
import types

import pytest

import api
import strikeline

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_generator():
    path = ROOT / "tools" / "make-stubs"
    module = types.ModuleType("make_stubs")
    module.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


make_stubs = load_generator()
TABLE = make_stubs.load_table()


def load_stubdoc():
    """docs/_ext/stubdoc.py, the reference's reading of the stubs, without
    Sphinx."""
    path = ROOT / "docs" / "_ext" / "stubdoc.py"
    module = types.ModuleType("stubdoc")
    module.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


stubdoc = load_stubdoc()
# The package's Python entry points, each with the libraries its examples use.
ENTRY_POINTS = {
    "strikeline.chain.greeks": ("pandas", "pyarrow"),
    "strikeline.chain.implied_volatility": ("pandas",),
    "strikeline.polars.greeks": ("polars",),
    "strikeline.polars.implied_volatility": ("polars",),
}


def entry_point(qualified):
    """The runtime object of strikeline.MODULE.NAME; skipped where MODULE
    needs a library that is not installed (strikeline.polars without
    Polars)."""
    module, name = qualified.rsplit(".", 1)
    if module == "strikeline.polars":
        pytest.importorskip("polars")
    return getattr(importlib.import_module(module), name)


def test_table_describes_every_function_with_its_parameters(sl):
    """Every name and parameter list of the table agrees with the module, and
    with the API as the tests write it out, and each function sits in the row
    of its own quantity and model."""
    assert make_stubs.mismatches(TABLE, sl._strikeline) == []
    described = make_stubs.table_functions(TABLE)
    assert len(TABLE["quantity"]) == 17 and len(described) == 102
    for name, model, quantity, is_array in api.registration_order():
        row_model, row, row_is_array, params = described[name]
        assert (row_model, row["key"], row_is_array) == (model, quantity, is_array), name
        assert params == api.params(model, quantity), name


def test_a_drifted_table_is_refused(sl):
    """The generator names every function where the table and the module part
    ways, and writes nothing from such a table."""
    drifted = copy.deepcopy(TABLE)
    drifted["models"]["black76"]["implied_params"] = ["price", "F", "K", "t", "r", "flag"]
    del drifted["quantity"][-1]  # dual gamma
    problems = make_stubs.mismatches(drifted, sl._strikeline)
    assert sorted(problems) == sorted(
        [f"{model}_dual_gamma{suffix}: in the module, not in the table"
         for model in api.MODELS for suffix in ("", "_array")]
        + [f"black76_implied_volatility{suffix}: the module takes (price, F, K, r, t, flag), "
           "the table says (price, F, K, t, r, flag)" for suffix in ("", "_array")])
    with pytest.raises(ValueError, match="disagree"):
        make_stubs.render_module(drifted, sl._strikeline)


def test_committed_stubs_are_what_the_generator_writes(sl):
    for path, text in make_stubs.rendered(TABLE, sl).items():
        assert (ROOT / path).read_text(encoding="utf-8") == text, (
            f"{path} is stale: run tools/make-stubs with the built package installed")


def test_every_entry_point_has_a_page(sl):
    """The reference writes a page for each of the 102 functions and the
    four Python entry points, each found in its stub."""
    names = stubdoc.entry_points(sl)
    assert len(names) == len(set(names)) == 106
    assert names[-4:] == list(ENTRY_POINTS)
    assert all(stubdoc.stub_of(name).name == name.rsplit(".", 1)[1] for name in names)


@pytest.mark.parametrize("qualified", list(ENTRY_POINTS))
def test_a_python_entry_point_s_docstring_is_its_stub_s_and_its_page_s_text(qualified):
    """help(), the stub and the page (made from the stub's text) show the
    same text, to the character, in the numpydoc layout."""
    function = entry_point(qualified)
    written = stubdoc.stub_of(qualified)
    assert stubdoc.differences(written, function) == ""
    assert inspect.getdoc(function) == written.docstring, (
        f"{qualified}: the docstring and the stub differ; run tools/make-stubs")
    for section in ("Parameters", "Returns", "Raises", "See Also", "Examples"):
        assert f"\n{section}\n{'-' * len(section)}\n" in written.docstring, section


def test_help_shows_the_chain_s_parameters_and_examples():
    """chain.greeks is the engine's Entry, not a Python function: help()
    must still show its signature and its whole docstring."""
    from strikeline import chain
    for function in (chain.greeks, chain.implied_volatility):
        shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
        # Python 3.13 lays a long signature out over several lines.
        signature = f"{function.__name__}{inspect.signature(function)}"
        assert re.sub(r"\s", "", signature) in re.sub(r"\s", "", shown)
        assert shown.count("Parameters\n    ----------") == 1
        assert "Examples\n    --------\n" in shown and ">>> from strikeline import chain" in shown
        assert "chain.pyi" not in shown


@pytest.mark.primary
@pytest.mark.parametrize("qualified", list(ENTRY_POINTS))
def test_the_docstrings_examples_run(qualified):
    """Every example of a docstring gives what it shows, as the reference's
    build checks it on the page."""
    for library in ENTRY_POINTS[qualified]:
        pytest.importorskip(library)
    text = inspect.getdoc(entry_point(qualified))
    test = doctest.DocTestParser().get_doctest(text, {}, qualified, None, 0)
    assert len(test.examples) >= 4
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)


def test_the_installed_package_carries_the_stubs():
    installed = pathlib.Path(strikeline.__file__).parent
    assert (installed / "py.typed").is_file()
    for source in sorted((ROOT / "strikeline").glob("*.pyi")):
        shipped = installed / source.name
        assert shipped.is_file(), f"{source.name} is not in the wheel"
        assert shipped.read_bytes() == source.read_bytes(), f"{source.name} differs from the wheel"


def run_tool(args, cwd, progress, what):
    # From an empty directory, so that the checkout's strikeline/ cannot stand
    # in for the installed package. Type checks take up to a minute: the
    # terminal hears how far they are.
    return progress.run([sys.executable, "-P", "-m", *args], what, cwd=cwd)


@pytest.mark.primary
def test_stubtest_finds_the_stubs_true_to_the_installed_package(tmp_path, progress):
    done = run_tool(["mypy.stubtest", "strikeline", "--mypy-config-file", "/dev/null"], tmp_path,
                    progress, "stubtest on the installed strikeline")
    assert done.returncode == 0, done.stdout + done.stderr


# Calls a type checker must accept and calls it must refuse (marked "# E").
MISUSE = '''
import numpy as np
import pandas as pd
import polars as pl
import strikeline as sl
from strikeline import _strikeline, chain
from strikeline import polars as slp

x = np.linspace(90.0, 110.0, 3)
scalar: float = sl.bs_vega("c", np.float64(100.0), 100, 0.5, 0.03, np.float32(0.2))
array: np.ndarray = _strikeline.bsm_vanna_array("p", x, x, x, 0.03, x, 0.01)
by_name: float = sl.black76_implied_volatility(price=1.0, F=1.0, K=1.0, r=0.0, t=1.0, flag="c")
version: str = sl.__version__
sl.bs_vega("c", 100.0, 100.0, 0.5, 0.03)  # E: sigma missing
sl.bs_vega_array("c", [100.0], x, x, 0.03, x)  # E: a list is not an array
sl.bs_vega(1, 100.0, 100.0, 0.5, 0.03, 0.2)  # E: the flag is text
sl.bs_vega("c", "100", 100.0, 0.5, 0.03, 0.2)  # E: text is not a number
wrong: float = sl.bs_vega_array("c", x, x, x, 0.03, x)  # E: an array comes back
sl.bsm_delta("c", 1.0, 1.0, 1.0, 0.0, 0.2, Q=0.0)  # E: no such parameter
sl.bs_vegas("c", 1.0, 1.0, 1.0, 0.0, 0.2)  # E: no such function
polars_frame: pl.DataFrame = chain.greeks("bs", ["delta"], data=pl.DataFrame())
arrays: dict[str, np.ndarray] = chain.greeks("bs", ["delta"], data=pl.DataFrame(), as_frame=False)
implied: pl.Series = chain.implied_volatility("bs", data=pl.DataFrame())
expression: pl.Expr = slp.greeks("bs", "delta", flag=pl.lit("c"), K="strike", r=0.0)
wrong_frame: pd.DataFrame = chain.greeks("bs", ["delta"], data=pl.DataFrame())  # E: Polars'
slp.greeks("bs", "delta", K=[100.0])  # E: a list is no expression's input
slp.implied_volatility("bs", ["delta"])  # E: no quantities for the implied volatility
'''


def python_blocks(path):
    """The Python examples of a Markdown page in order: ```python blocks as
    they stand, ```pycon sessions as the code after their prompts."""
    blocks = []
    for kind, block in re.findall(r"^```(python|pycon)\n(.*?)^```", path.read_text(encoding="utf-8"),
                                  flags=re.MULTILINE | re.DOTALL):
        if kind == "pycon":
            block = "".join(line[4:] + "\n" for line in block.splitlines()
                            if line.startswith((">>> ", "... ")))
        blocks.append(block)
    return blocks


@pytest.mark.primary
def test_mypy_accepts_the_documented_examples_and_refuses_misuse(tmp_path, progress):
    documents = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    files = []
    for document in documents:
        # Each example runs on its own, as the documentation's build runs
        # it, so each is checked as a file of its own.
        # Dask, distributed, PyArrow and nanoarrow carry no complete types,
        # and DuckDB's relations may be None to a type checker, so strict
        # mypy cannot check an example built on them (the documentation's
        # build runs each).
        untyped = r"(dask|distributed|pyarrow|nanoarrow|duckdb)"
        blocks = [block for block in python_blocks(document)
                  if not re.search(rf"^(import {untyped}|from {untyped}\b)", block,
                                   re.MULTILINE)]
        stem = "_".join(document.relative_to(ROOT).with_suffix("").parts).replace("-", "_")
        for number, block in enumerate(blocks, 1):
            files.append(tmp_path / f"{stem}_{number}.py")
            files[-1].write_text(block, encoding="utf-8")
    pages = {file.name.rsplit("_", 1)[0] for file in files}
    assert len(pages) >= 5, f"examples found on {len(pages)} pages only"
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE, encoding="utf-8")
    # The cache lives in the build tree: a later run checks only what changed.
    done = run_tool(["mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"),
                     "--config-file", "/dev/null", *map(str, files), str(misuse)], tmp_path,
                    progress, "mypy --strict on the documented examples")
    errors = re.findall(r"^(\S+?):(\d+): error:", done.stdout, flags=re.MULTILINE)
    expected = {("misuse.py", number) for number, line in enumerate(MISUSE.splitlines(), 1)
                if "# E:" in line}
    assert {(pathlib.Path(name).name, int(line)) for name, line in errors} == expected, (
        done.stdout + done.stderr)
