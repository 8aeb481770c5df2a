"""The documentation's reading of the type stubs (docs/_ext/stubdoc.py): the
reference pages are generated from what it finds, so it must find every
function with its parameters and text, take the documented one of a set of
overloads, and say where a stub and the module part ways. The check of the
reference's formulas (docs/_ext/formulas.py): it must pass the formulas as
they stand and name the function of one that drifts, or of one without a
formula or an example. The run of the pages' examples
(docs/_ext/run_examples.py): each block on its own. The gallery's code
(docs/_ext/gallery_code.py): each picture's, run as a reader runs it, draws
what the scalar functions give."""

import copy
import inspect
import json
import pathlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import strikeline
from strikeline import chain

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load(name):
    """docs/_ext/NAME.py as a module, without Sphinx."""
    path = ROOT / "docs" / "_ext" / f"{name}.py"
    module = types.ModuleType(name)
    module.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


stubdoc = load("stubdoc")
formulas = load("formulas")
gallery_code = load("gallery_code")
QUANTITIES = stubdoc.load_make_stubs().load_table()
FUNCTIONS = formulas.load()


def test_every_function_of_the_package_is_read_with_its_parameters_and_text():
    module = stubdoc.read_stub(stubdoc.MODULE_STUB)
    names = [name for name in strikeline.__all__ if name != "__version__"]
    assert sorted(module) == sorted(names)
    for name in names:
        assert stubdoc.differences(module[name], getattr(strikeline, name)) == "", name
        assert "Parameters\n----------" in module[name].docstring, name
    assert module["black76_implied_volatility_array"].signature() == (
        "(price: NDArray[np.float64], F: NDArray[np.float64], K: NDArray[np.float64], "
        "r: SupportsFloat, t: NDArray[np.float64], flag: str) -> NDArray[np.float64]")
    chained = stubdoc.read_stub(stubdoc.CHAIN_STUB)
    assert sorted(chained) == sorted(chain.__all__)
    for name in chain.__all__:
        # Of the overloads, the documented one; its parameters are the
        # function's own, whatever parameters the stub has gained.
        assert stubdoc.differences(chained[name], getattr(chain, name)) == "", name
        assert chained[name].docstring.splitlines()[0].endswith(".")


OVERLOADED = textwrap.dedent('''
    from typing import overload

    @overload
    def evaluate(model: str, /, *, threads: int = ..., as_frame: Literal[True]) -> DataFrame: ...
    @overload
    def evaluate(model: str, /, *names: str, threads: int | None = None, **inputs: float) -> dict:
        """Evaluates a chain.

        Parameters
        ----------
        threads : int, optional
            How many threads.
        """

    def plain(a, b=2.5, c="x"):
        """A plain function."""
''')


def test_the_documented_overload_is_read_with_every_kind_of_parameter(tmp_path):
    stub = tmp_path / "chain.pyi"
    stub.write_text(OVERLOADED)
    read = stubdoc.read_stub(stub)
    evaluate = read["evaluate"]
    assert evaluate.docstring.startswith("Evaluates a chain.") and "threads : int" in evaluate.docstring
    assert evaluate.names() == ("model", "names", "threads", "inputs")
    assert evaluate.signature(annotated=False) == "(model, /, *names, threads=None, **inputs)"
    assert evaluate.signature() == ("(model: str, /, *names: str, threads: int | None = None, "
                                    "**inputs: float) -> dict")
    assert read["plain"].signature() == "(a, b=2.5, c='x')"

    def runtime(model, /, *names, **inputs):  # the module without `threads` yet
        pass

    assert stubdoc.differences(evaluate, runtime) == (
        "evaluate: the stub has (model (positional-only), names (variadic positional), "
        "threads (keyword-only), inputs (variadic keyword)), the function takes "
        "(model (positional-only), names (variadic positional), inputs (variadic keyword))")


@pytest.mark.parametrize("definitions, documented", [
    ('def f(x): ...\n', 0),
    ('def f(x):\n    """One."""\ndef f(x, y):\n    """Two."""\n', 2),
])
def test_a_function_without_exactly_one_documented_definition_is_refused(
        tmp_path, definitions, documented):
    stub = tmp_path / "module.pyi"
    stub.write_text(definitions)
    with pytest.raises(ValueError, match=f"f has {documented} definitions with a docstring"):
        stubdoc.read_stub(stub)


def test_the_keyword_only_marker_is_written_once_and_only_without_varargs():
    P = inspect.Parameter
    function = stubdoc.StubFunction("f", (
        stubdoc.Parameter("a", P.POSITIONAL_OR_KEYWORD, None, None),
        stubdoc.Parameter("b", P.KEYWORD_ONLY, "int", "1"),
        stubdoc.Parameter("c", P.KEYWORD_ONLY, None, None),
    ), None, "")
    assert function.signature() == "(a, *, b: int = 1, c)"


def test_every_formula_gives_what_its_function_returns():
    assert formulas.check(FUNCTIONS, QUANTITIES, strikeline) == []


def drift(model, key, field, old, new):
    """functions.toml with one field of one entry changed."""
    def change(table):
        entry = table[model][key] if key != "notation" else table[model]["notation"][0]
        assert old in entry[field], (model, key, field)
        entry[field] = entry[field].replace(old, new)
    return change


@pytest.mark.parametrize("change, named", [
    # a carry term's sign, under one model only
    (drift("bsm", "charm", "numpy", "- w * q", "+ w * q"), {"bsm_charm", "bsm_charm_array"}),
    # a missing scale: theta per year, not per day
    (drift("black76", "theta", "numpy", ") / 365", ")"), {"black76_theta", "black76_theta_array"}),
    # a term of the notation: every quantity of the model drifts
    (drift("bs", "notation", "numpy", "(r + sigma", "(r * 0.999 + sigma"), None),
    # the implied volatility's condition, read at another volatility
    (drift("bsm", "implied_volatility", "numpy", "V(result)", "V(result * 1.001)"),
     {"bsm_implied_volatility", "bsm_implied_volatility_array"}),
])
def test_a_formula_that_drifts_from_its_function_is_named(change, named):
    drifted = copy.deepcopy(FUNCTIONS)
    change(drifted)
    problems = formulas.check(drifted, QUANTITIES, strikeline)
    found = {problem.split(" ")[0] for problem in problems}
    if named is None:  # a term of the notation: every function of the model
        named = {name for name in strikeline.__all__ if name.startswith("bs_")}
        assert len(named) == 34
    assert found == named


def test_a_function_without_formula_or_example_is_named():
    lacking = copy.deepcopy(FUNCTIONS)
    del lacking["black76"]["vomma"]["latex"]
    lacking["bs"]["gamma"]["array_example"] = lacking["bs"]["gamma"]["example"]
    del lacking["bsm"]["ultima"]
    assert formulas.check(lacking, QUANTITIES, strikeline) == [
        "bs.gamma: the array_example does not call sl.bs_gamma_array",
        "bsm.ultima: no formula and no examples for bsm_ultima",
        "black76.vomma: no latex formula for black76_vomma",
    ]


def test_each_example_block_runs_on_its_own(tmp_path):
    """A block that leans on a name of the block before it fails, as it
    would for a reader who copies it alone; the blocks after it still run."""
    blocks = [{"kind": "pycon", "code": ">>> import math\n>>> math.floor(2.5)\n2\n"},
              {"kind": "python", "code": "print(math.pi)\n"},
              {"kind": "pycon", "code": ">>> x = 1\n>>> x + 1\n3\n"},
              {"kind": "python", "code": "import math\nprint(math.floor(1.5))\n"}]
    for number, block in enumerate(blocks, 1):
        block.update(line=1, name=f"block {number}")
    given, taken = tmp_path / "blocks.json", tmp_path / "results.json"
    given.write_text(json.dumps(blocks), encoding="utf-8")
    subprocess.run([sys.executable, "-P", str(ROOT / "docs" / "_ext" / "run_examples.py"),
                    str(given), str(taken)], check=True)
    results = json.loads(taken.read_text(encoding="utf-8"))
    assert [result["error"] is None for result in results] == [True, False, False, True]
    assert "NameError: name 'math' is not defined" in results[1]["error"]
    assert "Expected:\n    3\nGot:\n    2" in results[2]["error"]
    assert results[3]["output"] == "1\n"


def test_the_runner_serves_page_after_page_each_from_a_clean_start(tmp_path):
    """run_examples.py --serve forks a process per page: what one page does
    to a module the server has imported is gone for the next page, a page
    whose process dies is reported with its status and its output, and the
    server goes on serving."""
    pages = [
        [{"kind": "python", "code": "import strikeline\nstrikeline.left_over = 1\nprint('set')\n"}],
        [{"kind": "python", "code": "import os, sys\nprint('dying', file=sys.stderr, flush=True)\n"
                                    "os._exit(3)\n"}],
        [{"kind": "pycon", "code": ">>> import strikeline\n>>> hasattr(strikeline, 'left_over')\n"
                                   "False\n"}],
    ]
    requests = []
    for number, blocks in enumerate(pages, 1):
        for block in blocks:
            block.update(line=1, name=f"page {number}")
        given = tmp_path / f"blocks{number}.json"
        given.write_text(json.dumps(blocks), encoding="utf-8")
        requests.append([str(given), str(tmp_path / f"results{number}.json"),
                         str(tmp_path / f"log{number}.txt")])
    done = subprocess.run([sys.executable, "-P", str(ROOT / "docs" / "_ext" / "run_examples.py"),
                           "--serve"], input="".join(json.dumps(r) + "\n" for r in requests),
                          capture_output=True, text=True, check=True, timeout=120)
    assert [json.loads(line) for line in done.stdout.splitlines()] == [0, 3, 0]
    first = json.loads((tmp_path / "results1.json").read_text(encoding="utf-8"))
    third = json.loads((tmp_path / "results3.json").read_text(encoding="utf-8"))
    assert first == [{"output": "set\n", "error": None}]
    assert third == [{"output": "", "error": None}]
    assert not (tmp_path / "results2.json").exists()
    assert (tmp_path / "log2.txt").read_text(encoding="utf-8") == "dying\n"


def scalar(model, key):
    """The scalar function of a quantity (quantities.toml's key) under a model."""
    row = next(row for row in QUANTITIES["quantity"] if row["key"] == key)
    return getattr(strikeline, row["names"][model])


def values(model, key, flag, S, t):
    """What the scalar function gives along S, as the gallery's models take
    their inputs: F for S under Black-76, q = 0.01 under Black-Scholes-Merton."""
    extra = {"q": 0.01} if model == "bsm" else {}
    under = "F" if model == "black76" else "S"
    return np.array([scalar(model, key)(flag=flag, **{under: s}, K=100.0, t=t, r=0.03, sigma=0.2,
                                        **extra) for s in S])


# The gallery's scripts draw with matplotlib, which the primary leg alone
# installs (as the documentation's build does).
@pytest.mark.primary
@pytest.mark.parametrize("quantity, key, against, panels", [
    ("premium", "price", "sigma", 6), ("theta", "theta", "t", 6),
    ("dual_gamma", "dual_gamma", None, 4),
])
def test_the_code_beside_a_picture_draws_what_the_scalar_functions_give(
        quantity, key, against, panels):
    """Run on its own, as a reader who copies it runs it: the call under
    Black-Scholes at three expiries, and the put under each model with that
    model's inputs, bit for bit."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.close("all")
    code = gallery_code.quantity_script(quantity, "the label", against)
    exec(compile(code, "<the gallery's code>", "exec"), {"__name__": "__main__"})
    axes = plt.gcf().axes
    assert len(axes) == panels
    S = np.linspace(50.0, 150.0, 401)
    # The curves of the first panel (calls against spot) and of the put's
    # panel of the models, without the strike line (whose label is "_...").
    drawn = {panel: [line.get_ydata() for line in axes[n].get_lines()
                     if not line.get_label().startswith("_")]
             for panel, n in (("calls", 0), ("puts", panels // 2 + 1))}
    expected = {"calls": [values("bs", key, "c", S, t) for t in (1 / 12, 0.25, 1.0)],
                "puts": [values(model, key, "p", S, 0.25) for model in ("bs", "bsm", "black76")]}
    for panel in drawn:
        assert len(drawn[panel]) == 3, panel
        for got, wanted in zip(drawn[panel], expected[panel]):
            assert np.array_equal(np.asarray(got, dtype=np.float64).view(np.uint64),
                                  wanted.view(np.uint64)), panel
    assert axes[0].get_ylabel() == "the label"
    plt.close("all")


@pytest.mark.primary
def test_the_smile_s_code_draws_one_picture(tmp_path):
    picture = tmp_path / "smile.png"
    gallery_code.draw(gallery_code.smile_script("implied volatility (decimal)", "decimal"),
                      picture, 50)
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(RuntimeError, match="drew 2 figures, not one"):
        gallery_code.draw("import matplotlib.pyplot as plt\nplt.figure()\nplt.figure()\n",
                          tmp_path / "two.png", 50)
