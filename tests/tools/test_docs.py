"""The documentation's reading of the type stubs (docs/_ext/stubdoc.py): the
reference pages are generated from what it finds, so it must find every
function with its parameters and text, take the documented one of a set of
overloads, and say where a stub and the module part ways."""

import inspect
import pathlib
import textwrap
import types

import pytest

import strikeline
from strikeline import chain

ROOT = pathlib.Path(__file__).resolve().parents[2]
_STUBDOC = ROOT / "docs" / "_ext" / "stubdoc.py"
stubdoc = types.ModuleType("stubdoc")
stubdoc.__file__ = str(_STUBDOC)
exec(compile(_STUBDOC.read_text(encoding="utf-8"), str(_STUBDOC), "exec"), stubdoc.__dict__)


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
