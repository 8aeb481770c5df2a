"""The reference pages, generated at build time from what the stubs are
generated from and from the stubs themselves:

    .. strikeline-quantities::   the 17 quantities, from quantities.toml
    .. strikeline-parameters::   what each parameter means, from the same
    .. strikeline-model:: bs     a model's 34 functions: the module's names and
                                 signatures, the stubs' annotations and text,
                                 and from docs/reference/functions.toml each
                                 one's formula (checked against the function)
                                 and example (run like every example)
    .. strikeline-chain::        strikeline.chain's functions, from chain.pyi
    .. strikeline-polars::       strikeline.polars' functions, from polars.pyi
    .. strikeline-iv-accuracy::  the implied volatility's accuracy, measured
                                 now by bench/iv_accuracy.py
    .. strikeline-iv-limits::    its tolerance at work on tiny premiums and on
                                 premiums quoted in ticks, measured the same way

Each directive writes reStructuredText and parses it in place. A function
whose stub disagrees with the module, or a table that disagrees with the
module, is a warning, which the build turns into an error.
"""

import functools
import re
import sys

from docutils.statemachine import StringList
from sphinx.ext.napoleon import Config
from sphinx.ext.napoleon.docstring import NumpyDocstring
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.parsing import nested_parse_to_nodes

import formulas
import stubdoc

logger = logging.getLogger(__name__)
NAPOLEON = Config(napoleon_use_param=True, napoleon_use_rtype=True)
SOURCES = [stubdoc.ROOT / "strikeline" / "python" / "quantities.toml",
           stubdoc.MODULE_STUB, stubdoc.CHAIN_STUB, stubdoc.ROOT / "tools" / "make-stubs",
           formulas.FILE]
# The pages that the stubs' text names in words ("See the page Edge inputs in
# the reference of the package's documentation."): the editor shows the
# words, the site links them.
PAGES = {"Edge inputs": "/reference/edge-inputs",
         "Implied volatility: range and accuracy": "/reference/implied-volatility"}
PAGE_MENTION = re.compile(r"See\s+the\s+page\s+(.+?)\s+in\s+the\s+reference\s+of\s+the\s+"
                          r"package's\s+documentation\.", re.DOTALL)
# strikeline.chain's name of a quantity, where it is not quantities.toml's key.
CHAIN_NAMES = {"price": "premium"}


@functools.cache
def make_stubs():
    return stubdoc.load_make_stubs()


@functools.cache
def table():
    return make_stubs().load_table()


def escape(text):
    """Plain text made safe for reStructuredText: markup characters outside
    `code spans` stand for themselves (so |U| is no substitution and r*t
    no emphasis)."""
    parts = re.split(r"(`[^`]+`)", text)
    return "".join(part if part.startswith("`") else re.sub(r"([\\*|_])", r"\\\1", part)
                   for part in parts)


def escape_docstring(text):
    """A numpydoc docstring made safe: only `|`, which the stubs use for an
    absolute value, would be markup there; the rest is reStructuredText
    already (``code``, `names`, **inputs in a parameter list)."""
    parts = re.split(r"(``.+?``|`[^`]+`)", text)
    return "".join(part if part.startswith("`") else part.replace("|", r"\|") for part in parts)


def fill(text, model):
    return text.replace("{X}", table()["models"][model]["underlying"])


def list_table(header, rows, widths=None):
    lines = [".. list-table::", "   :header-rows: 1"]
    if widths:
        lines.append("   :widths: " + " ".join(map(str, widths)))
    lines.append("")
    for row in [header, *rows]:
        for i, cell in enumerate(row):
            lines.append(("   * - " if i == 0 else "     - ") + cell)
    return lines + [""]


def link_pages(text, unknown):
    """The stubs' mentions of a documentation page made links to it; the
    title of a page that PAGES does not know is passed to `unknown`."""
    def link(match):
        title = " ".join(match.group(1).split())
        if title not in PAGES:
            unknown(title)
            return match.group(0)
        return f"See the page :doc:`{title} <{PAGES[title]}>`."
    return PAGE_MENTION.sub(link, text)


def function_entry(stub, annotated=True, extra=(), unknown_page=None):
    """A py:function directive with the stub's signature and docstring, and
    `extra` lines of reStructuredText after them."""
    lines = [f".. py:function:: {stub.name}{stub.signature(annotated)}", ""]
    text = escape_docstring(stub.docstring)
    if unknown_page is not None:
        text = link_pages(text, unknown_page)
    body = str(NumpyDocstring(text, NAPOLEON))
    lines += [("   " + line).rstrip() for line in body.splitlines()]
    lines += [("   " + line).rstrip() for line in extra]
    return lines + [""]


def notation_lines(model, entry, count):
    """The model's notation: the terms every formula of its page uses."""
    out = [f".. _{model}-notation:", "", "Notation", "--------", "",
           "Each function's formula below uses these terms, with w = 1 for a call and "
           "w = -1 for a put, and φ and Φ the standard normal density and distribution "
           "function. Each formula is kept with a NumPy expression of it, which the build "
           f"evaluates on {count} inputs, for a call and a put, and compares with what the "
           "scalar and the array function return: a formula that differs from its function "
           "by more than rounding fails the build.", ""]
    for term in entry["notation"]:
        out += [".. math::", "", "   " + term["latex"], ""]
    return out


def reference_extra(model, row, name, is_array, entry, models):
    """The formula, the example and the See also of one function."""
    scalar = row["names"][model]
    given = entry[row["key"]]
    out = ["", ".. rubric:: Formula", ""]
    if is_array:
        out += [f"Element by element, the formula of :py:func:`{scalar}`:", ""]
    out += [".. math::", "", "   " + given["latex"], "",
            f"with the terms of :ref:`{model}-notation`.", "",
            ".. rubric:: Example", "", ".. code-block:: pycon", ""]
    example = given["array_example" if is_array else "example"].strip("\n")
    out += ["   " + line for line in example.splitlines()]
    other_form = (f":py:func:`{scalar}`, its scalar form" if is_array
                  else f":py:func:`{scalar}_array`, its array form")
    if row["key"] == "implied_volatility":
        chain = f':py:func:`chain.implied_volatility("{model}", ...) <strikeline.chain.implied_volatility>`'
    else:
        quantity = CHAIN_NAMES.get(row["key"], row["key"])
        chain = (f':py:func:`chain.greeks("{model}", "{quantity}", ...) '
                 '<strikeline.chain.greeks>`')
    suffix = "_array" if is_array else ""
    others = " and ".join(f":py:func:`{row['names'][other]}{suffix}` ({models[other]['title']})"
                          for other in formulas.MODELS if other != model)
    out += ["", ".. seealso::", "",
            f"   {other_form}; {chain}, a whole chain; {others}, the same quantity "
            "under the other models."]
    return out


class Generated(SphinxDirective):
    """Generates reStructuredText and parses it where the directive stands.
    The build depends on the sources it reads."""

    def lines(self):
        raise NotImplementedError

    def run(self):
        for path in SOURCES:
            self.env.note_dependency(str(path))
        text = StringList(self.lines(), source=f"<{self.name}>")
        return nested_parse_to_nodes(self.state, text, source=f"<{self.name}>")

    def warn(self, message):
        logger.warning(message, location=self.get_location())


class Quantities(Generated):
    """The parameters of every function, and the table of the 17 quantities:
    the functions that compute each, what it is, its unit and sign
    convention."""

    def lines(self):
        models = table()["models"]
        def each(kind):
            return "; ".join(f"``{', '.join(entry[kind])}`` under {entry['title']} (``{model}_``)"
                             for model, entry in sorted(models.items(), key=order))
        out = [f"Every function takes {each('option_params')}; the implied volatility "
               f"takes {each('implied_params')}. ``*_vega`` stands for ``bs_vega``, "
               "``bsm_vega`` and ``black76_vega``, and each function has an ``_array`` "
               "form with the same parameters. S (F) is S, or F under Black-76.", ""]
        rows = [[f"{escape(title)}: {functions}", escape(what), escape(unit)]
                for title, functions, what, unit in make_stubs().reference_rows(table())]
        return out + list_table(["Quantity", "What it is", "Unit and sign convention"], rows,
                                widths=[22, 30, 48])


class Parameters(Generated):
    """What each parameter means, shared by every function."""

    def lines(self):
        out = []
        for name, text in table()["parameters"].items():
            out += [f"``{name}``", f"   {escape(text)}"]
        return out + [""]


def order(item):
    """Models in the order the reference lists them."""
    return ("bs", "bsm", "black76").index(item[0])


class Model(Generated):
    """One model's functions, quantity by quantity, each scalar function
    followed by its array form, in the order the module registers them."""

    required_arguments = 1

    def lines(self):
        import strikeline
        model = self.arguments[0]
        ms = make_stubs()
        for problem in ms.mismatches(table(), strikeline._strikeline):
            self.warn(f"quantities.toml and the module disagree: {problem}")
        functions = formulas.load()
        for problem in formulas.check(functions, table(), strikeline, models=(model,)):
            self.warn(f"{formulas.FILE.name}: {problem}")
        described = ms.table_functions(table())
        stubs = stubdoc.read_stub(stubdoc.MODULE_STUB)
        groups = {}  # quantity key -> [function names], in registration order
        for name in strikeline.__all__:
            if name in described and described[name][0] == model:
                groups.setdefault(described[name][1]["key"], []).append(name)
        count = sum(map(len, groups.values()))
        if count != 2 * len(table()["quantity"]):
            self.warn(f"{model}: {count} functions in the module, "
                      f"{2 * len(table()['quantity'])} expected")
        entry = table()["models"][model]
        out = [".. py:currentmodule:: strikeline", "",
               f"{count} functions: every quantity as a scalar function and as an "
               f"``_array`` function over NumPy float64 arrays. They take "
               f"``{', '.join(entry['option_params'])}``, the implied volatility "
               f"``{', '.join(entry['implied_params'])}``.", ""]
        rows = []
        for key, names in groups.items():
            row = described[names[0]][1]
            rows.append([f"`{row['title']}`_", *(f":py:func:`{n}`" for n in names),
                         escape(fill(row["axis_unit"], model))])
        out += list_table(["Quantity", "Scalar", "Array", "Unit"], rows)
        out += notation_lines(model, functions[model], len(formulas.POINTS))
        for key, names in groups.items():
            title = described[names[0]][1]["title"]
            out += [title, "-" * len(title), ""]
            for name in names:
                stub = stubs.get(name)
                if stub is None:
                    self.warn(f"{name} is in the module but not in {stubdoc.MODULE_STUB.name}")
                    continue
                problem = stubdoc.differences(stub, getattr(strikeline, name))
                if problem:
                    self.warn(problem)
                _, row, is_array, _ = described[name]
                extra = (reference_extra(model, row, name, is_array, functions[model],
                                         table()["models"])
                         if key in functions[model] else [])
                out += function_entry(stub, extra=extra, unknown_page=lambda title: self.warn(
                    f"{name}: the stub names a page {title!r} that the reference does not know"))
        return out


class StubModule(Generated):
    """A module's functions with every parameter and all the text that its
    stub holds: strikeline.chain's from chain.pyi, strikeline.polars' from
    polars.pyi."""

    module = ""
    stub = stubdoc.CHAIN_STUB

    def lines(self):
        import importlib
        module = importlib.import_module(f"strikeline.{self.module}")
        stubs = stubdoc.read_stub(self.stub)
        out = [f".. py:currentmodule:: strikeline.{self.module}", ""]
        for name in module.__all__:
            if name not in stubs:
                self.warn(f"strikeline.{self.module}.{name} is not in {self.stub.name}")
                continue
            problem = stubdoc.differences(stubs[name], getattr(module, name))
            if problem:
                self.warn(problem)
            # The stub's annotations are private aliases (_Model, _Input):
            # the parameter list tells the types in words instead.
            out += [name, "-" * len(name), "", *function_entry(stubs[name], annotated=False)]
        return out


class Chain(StubModule):
    module, stub = "chain", stubdoc.CHAIN_STUB


class Polars(StubModule):
    module, stub = "polars", stubdoc.POLARS_STUB


class IvBench(Generated):
    """A page part measured by the build with bench/iv_accuracy.py."""

    def iv_accuracy(self):
        sys.path.insert(0, str(stubdoc.ROOT / "bench"))
        try:
            import iv_accuracy
        finally:
            sys.path.pop(0)
        self.env.note_dependency(iv_accuracy.__file__)
        return iv_accuracy


class IvAccuracy(IvBench):
    """The implied volatility recovered from model premiums over a grid,
    binned by the undiscounted premium: measured by the build itself with
    the benchmark's own code."""

    def lines(self):
        acc = self.iv_accuracy()
        premium, error = acc.errors()
        rows = [[escape(label), f"{count:,}", f"{largest:.1e}"]
                for label, count, largest in acc.bins(premium, error)]
        out = [f"A forward of {acc.FORWARD:g}, K/F from {acc.MONEYNESS[0]:g} to "
               f"{acc.MONEYNESS[-1]:g}, t from {acc.EXPIRIES[0] * 365:.0f} day to "
               f"{acc.EXPIRIES[-1]:g} years and σ from {acc.VOLATILITIES[0]:g} to "
               f"{acc.VOLATILITIES[-1]:g}: {premium.size:,} out-of-the-money options, "
               "priced with :py:func:`~strikeline.black76_black_array` and solved back "
               "with :py:func:`~strikeline.black76_implied_volatility_array`.", ""]
        out += list_table(["Undiscounted premium", "Options", "Largest \\|σ̂ - σ\\|"], rows)
        limit = f"{acc.LIMIT:.0e}"
        for forward in acc.SCALES:
            premium, error = acc.errors(forward)
            out.append(f"- At a forward of {forward:g} the error exceeds {limit} only for "
                       f"undiscounted premiums up to {acc.threshold(premium, error):.1e}.")
        premium, error = acc.errors(acc.FORWARD, in_the_money=True)
        F, K, _, _ = acc.grid(acc.FORWARD)
        time_value = premium - abs(F - K)
        refused = error != error
        out.append(f"- In the money (forward {acc.FORWARD:g}) it exceeds {limit} only for time "
                   f"values up to {acc.threshold(time_value[~refused], error[~refused]):.1e}, "
                   f"and {int(refused.sum())} of {refused.size:,} model premiums round to "
                   "just below the intrinsic value, which the solver refuses.")
        return out + [""]


class IvLimits(IvBench):
    """The tolerance at work, measured now by bench/iv_accuracy.py: one
    short call under tiny premiums, and options quoted in ticks."""

    def lines(self):
        acc = self.iv_accuracy()
        tiny = acc.TINY
        rows = [[f"{price:.0e}", f"{found:.9g}", f"{true:.9g}"]
                for price, found, true in acc.tiny_premiums()]
        out = [f"One call under Black-Scholes-Merton, S = {tiny['S']:g}, K = {tiny['K']:g}, "
               f"t = 3/365, r = {tiny['r']:g}, q = {tiny['q']:g}, solved with "
               ":py:func:`~strikeline.bsm_implied_volatility_array` for a run of tiny premiums; "
               "the volatility that gives each premium is found by bisection on "
               ":py:func:`~strikeline.bsm_black_scholes_merton_array` to the last bits of σ:", ""]
        out += list_table(["Premium", "Solver's σ̂", "σ that gives the premium"], rows)
        # The premiums that all get the solver's first guess: the same σ̂.
        tiny_rows = acc.tiny_premiums()
        same = [row for row in tiny_rows if row[1] == tiny_rows[0][1]]
        out += [f"Every premium from {same[0][0]:.0e} to {same[-1][0]:.0e} gives "
                f"{same[0][1]:g}, while the volatilities that give them run from "
                f"{same[0][2]:.3f} to {same[-1][2]:.3f}.", ""]
        spot, tick = acc.TICK_SPOT, acc.TICK
        solved, refused, largest = acc.tick_quotes()
        itm_solved, itm_refused, itm_largest = acc.tick_quotes(in_the_money=True)
        limit = f"{acc.LIMIT:.0e}"
        verdict = "none" if largest <= acc.LIMIT else "some"
        out += [f"Premiums quoted in ticks of {tick:g} on an underlying of {spot:g} "
                f"(Black-Scholes, r = {acc.TICK_RATE:g}, strikes {acc.TICK_STRIKES[0]:g} to "
                f"{acc.TICK_STRIKES[-1]:g} every {acc.TICK_STRIKES[1] - acc.TICK_STRIKES[0]:g}, "
                f"{acc.TICK_EXPIRIES.size} expiries from {acc.TICK_EXPIRIES[0] * 365:.0f} days to "
                f"{acc.TICK_EXPIRIES[-1]:g} years, σ from {acc.TICK_VOLATILITIES[0]:g} to "
                f"{acc.TICK_VOLATILITIES[-1]:g}; each model premium rounded to the tick, those "
                "that round to 0 left out), against the σ that gives the quoted premium, found "
                "the same way:", "",
                f"- Out of the money, {solved:,} options: {verdict} off by more than {limit}; the "
                f"largest error is {largest:.1e}.",
                f"- In the money, {itm_solved:,} options: the largest error is "
                f"{itm_largest:.1e}; {itm_refused} more premiums rounded to below the intrinsic "
                "value, which the solver refuses.", ""]
        return out


def setup(app):
    app.add_directive("strikeline-quantities", Quantities)
    app.add_directive("strikeline-parameters", Parameters)
    app.add_directive("strikeline-model", Model)
    app.add_directive("strikeline-chain", Chain)
    app.add_directive("strikeline-polars", Polars)
    app.add_directive("strikeline-iv-accuracy", IvAccuracy)
    app.add_directive("strikeline-iv-limits", IvLimits)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
