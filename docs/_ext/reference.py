"""The reference pages, generated at build time from what the stubs are
generated from and from the stubs themselves.

Every entry point has a page of its own, titled by its qualified name
(``strikeline.bs_delta``, ``strikeline.chain.greeks``): the module's 102
functions, strikeline.chain's and strikeline.polars' two each. Their
sources are written when the build starts (`write_pages`, into
docs/reference/generated/, which is not kept in the repository), each a
title and one directive:

    .. strikeline-function:: NAME  one entry point: the stub's signature and
                                 text; for a module function, from
                                 docs/reference/functions.toml its formula
                                 (checked against the function) and example
                                 (run like every example), See also and the
                                 pointers where users go wrong; for a chain
                                 or Polars function, its docstring (the
                                 stub's, which must be the runtime's) and the
                                 formulas of its quantities, linked

The pages that list them:

    .. strikeline-quantities::   the 17 quantities, from quantities.toml
    .. strikeline-parameters::   what each parameter means, from the same
    .. strikeline-model:: bs     a model's 34 functions as a table, each with
                                 a one-line summary and a link to its page,
                                 and the notation of its formulas
    .. strikeline-chain::        strikeline.chain's functions, as a table
    .. strikeline-polars::       strikeline.polars' functions, as a table
    .. strikeline-iv-accuracy::  the implied volatility's accuracy, measured
                                 now by bench/iv_accuracy.py
    .. strikeline-iv-limits::    its tolerance at work on tiny premiums and on
                                 premiums quoted in ticks, measured the same way

Each directive writes reStructuredText and parses it in place. A function
whose stub disagrees with the module, a docstring that differs from its
stub, or a table that disagrees with the module, is a warning, which the
build turns into an error.
"""

import functools
import importlib
import inspect
import pathlib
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
           stubdoc.MODULE_STUB, stubdoc.CHAIN_STUB, stubdoc.POLARS_STUB,
           stubdoc.ROOT / "tools" / "make-stubs", formulas.FILE]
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


@functools.cache
def stubs():
    """{stub path: {name: StubFunction}} of every stub the reference reads,
    each read once per build."""
    return {path: stubdoc.read_stub(path)
            for path in (stubdoc.MODULE_STUB, *stubdoc.PYTHON_MODULES.values())}


@functools.cache
def functions():
    """docs/reference/functions.toml: each function's formula and examples."""
    return formulas.load()


def page_source(qualified):
    """The source of an entry point's page: its qualified name as the title,
    and the directive that writes the rest."""
    return "\n".join([qualified, "=" * len(qualified), "",
                      f".. strikeline-function:: {qualified}", ""])


def write_pages(app):
    """Writes the source of every entry point's page, before Sphinx looks for
    the pages: a file whose text has not changed is left alone, and a page
    of a name that is gone is removed."""
    import strikeline
    folder = pathlib.Path(app.srcdir, stubdoc.PAGES)
    folder.mkdir(parents=True, exist_ok=True)
    wanted = {f"{name}.rst": page_source(name) for name in stubdoc.entry_points(strikeline)}
    for path in folder.glob("*.rst"):
        if path.name not in wanted:
            path.unlink()
    for filename, text in wanted.items():
        path = folder / filename
        if not path.exists() or path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8")


def toctree(qualified_names):
    """A hidden toctree of the pages of these entry points, from a page of
    the reference: each page sits under the page that lists it."""
    folder = stubdoc.PAGES.removeprefix("reference/")
    return [".. toctree::", "   :hidden:", "",
            *(f"   {folder}/{name}" for name in qualified_names), ""]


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
            # A cell of several lines: each is a line of the source.
            lines += (("   * - " if i == 0 else "     - ") + cell).split("\n")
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


def function_entry(stub, annotated=True, extra=(), unknown_page=None, first=()):
    """A py:function directive with the stub's signature and docstring, and
    `extra` lines of reStructuredText after them (`first`, before them)."""
    lines = [f".. py:function:: {stub.name}{stub.signature(annotated)}", ""]
    lines += [("   " + line).rstrip() for line in first]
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
           "Each function's formula, on its page, uses these terms, with w = 1 for a call and "
           "w = -1 for a put, and φ and Φ the standard normal density and distribution "
           "function. Each formula is kept with a NumPy expression of it, which the build "
           f"evaluates on {count} inputs, for a call and a put, and compares with what the "
           "scalar and the array function return: a formula that differs from its function "
           "by more than rounding fails the build.", ""]
    for term in entry["notation"]:
        out += [".. math::", "", "   " + term["latex"], ""]
    return out


def reference_extra(model, row, name, is_array, entry, models):
    """The formula, the example and the See also of one function, and the
    pointers where its users go wrong."""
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
    implied = row["key"] == "implied_volatility"
    if implied:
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
            f"under the other models; :doc:`every {models[model]['title']} function "
            f"</reference/{model}>`."]
    if is_array:
        shared = [p for p in ("r", "q") if p in models[model]["option_params"]]
        out += ["", ".. tip::", "",
                f"   ``{name}`` takes one-dimensional float64 arrays of one length and "
                f"one value of {' and '.join(shared)}. "
                f"{chain} takes numbers, lists and arrays of any real dtype and shape, "
                "broadcast together, a rate (and a dividend yield) per option, calls and "
                "puts mixed, and the columns of a table, and gives the same bits."]
    return out


def black76_order_warning(name):
    """The warning on Black-76's implied volatility: its rate comes before
    its time, unlike every other function's, and a swap is silent."""
    call = f"sl.{name}"
    if name.endswith("_array"):
        session = [">>> import numpy as np",
                   ">>> import strikeline as sl",
                   ">>> price, F, K = np.array([4.2]), np.array([100.0]), np.array([100.0])",
                   f">>> {call}(price, F, K, 0.03, np.array([0.5]), \"c\").round(6)",
                   "array([0.151208])",
                   ">>> # t and r swapped: no error, and another number",
                   f">>> {call}(price, F, K, 0.5, np.array([0.03]), \"c\").round(6)",
                   "array([0.617305])",
                   f">>> {call}(price, F, K, r=0.03, t=np.array([0.5]), flag=\"c\").round(6)",
                   "array([0.151208])"]
    else:
        session = [">>> import strikeline as sl",
                   f">>> round({call}(4.2, 100.0, 100.0, 0.03, 0.5, \"c\"), 6)",
                   "0.151208",
                   ">>> # t and r swapped: no error, and another number",
                   f">>> round({call}(4.2, 100.0, 100.0, 0.5, 0.03, \"c\"), 6)",
                   "0.617305",
                   f">>> round({call}(4.2, F=100.0, K=100.0, r=0.03, t=0.5, flag=\"c\"), 6)",
                   "0.151208"]
    return [".. warning::", "",
            f"   ``{name}`` takes the rate ``r`` before the time ``t``: ``(price, F, K, r, t, "
            "flag)``, unlike every other function of the module (Black-76's Greeks take "
            "``flag, F, K, t, r, sigma``). Swapped, the call most often raises nothing and "
            "returns the volatility of another option. Pass them by keyword and the order "
            "cannot matter:",
            "", "   .. code-block:: pycon", "",
            *("      " + line for line in session), ""]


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
    """One model's functions as a table, quantity by quantity in the order
    the module registers them, each linked to its page with a one-line
    summary; the notation of their formulas; the pages in the navigation."""

    required_arguments = 1

    def lines(self):
        import strikeline
        model = self.arguments[0]
        ms = make_stubs()
        for problem in ms.mismatches(table(), strikeline._strikeline):
            self.warn(f"quantities.toml and the module disagree: {problem}")
        for problem in formulas.check(functions(), table(), strikeline, models=(model,)):
            self.warn(f"{formulas.FILE.name}: {problem}")
        described = ms.table_functions(table())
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
               f"``_array`` function over NumPy float64 arrays, each on a page of its own "
               f"with its parameters, errors, formula and example. They take "
               f"``{', '.join(entry['option_params'])}``, the implied volatility "
               f"``{', '.join(entry['implied_params'])}``.", ""]
        rows = []
        for key, names in groups.items():
            row = described[names[0]][1]
            # The scalar function above its array form, as a line block:
            # the names do not wrap, and the text beside them has room.
            links = "\n       ".join(f"| :py:func:`{n}`" for n in names)
            rows.append([escape(row["title"]), links,
                         escape(ms._sentence(fill(row["what"], model))),
                         escape(fill(row["axis_unit"], model))])
        out += list_table(["Quantity", "Functions", "What it computes", "Unit"], rows,
                          widths=[14, 30, 38, 18])
        out += notation_lines(model, functions()[model], len(formulas.POINTS))
        return out + toctree(f"strikeline.{name}" for names in groups.values() for name in names)


class Function(Generated):
    """One entry point's page below its title: strikeline.NAME, a function
    of the module, or strikeline.MODULE.NAME, a function of the package's
    Python modules."""

    required_arguments = 1

    def lines(self):
        parts = self.arguments[0].split(".")
        if len(parts) == 2:
            return self.module_function(parts[1])
        return self.python_function(parts[1], parts[2])

    def module_function(self, name):
        import strikeline
        described = make_stubs().table_functions(table())
        stub = stubs()[stubdoc.MODULE_STUB].get(name)
        if stub is None or name not in described:
            self.warn(f"{name} is in the module but not in {stubdoc.MODULE_STUB.name} "
                      "or quantities.toml")
            return []
        problem = stubdoc.differences(stub, getattr(strikeline, name))
        if problem:
            self.warn(problem)
        model, row, is_array, _ = described[name]
        given = functions()[model]
        extra = (reference_extra(model, row, name, is_array, given, table()["models"])
                 if row["key"] in given else [])
        # The warning comes first, where a reader of the signature sees it.
        first = (black76_order_warning(name)
                 if model == "black76" and row["key"] == "implied_volatility" else [])
        def unknown(title):
            self.warn(f"{name}: the stub names a page {title!r} that the reference does not know")
        return [".. py:currentmodule:: strikeline", "",
                *function_entry(stub, extra=extra, first=first, unknown_page=unknown)]

    def python_function(self, module_name, name):
        module = importlib.import_module(f"strikeline.{module_name}")
        stub_path = stubdoc.PYTHON_MODULES[module_name]
        stub = stubs()[stub_path].get(name)
        if stub is None:
            self.warn(f"strikeline.{module_name}.{name} is not in {stub_path.name}")
            return []
        function = getattr(module, name)
        problem = stubdoc.differences(stub, function)
        if problem:
            self.warn(problem)
        # The page is made of the stub's text, which must be the docstring
        # that help() shows: tools/make-stubs copies one into the other.
        if inspect.getdoc(function) != stub.docstring:
            self.warn(f"strikeline.{module_name}.{name}: its docstring and {stub_path.name}'s "
                      "differ; run tools/make-stubs")
        extra = quantity_formulas(name)
        # The stub's annotations are private aliases (_Model, _Input): the
        # parameter list tells the types in words instead.
        def unknown(title):
            self.warn(f"strikeline.{module_name}.{name}: the docstring names a page {title!r} "
                      "that the reference does not know")
        return [f".. py:currentmodule:: strikeline.{module_name}", "",
                *function_entry(stub, annotated=False, extra=extra, unknown_page=unknown)]


def quantity_formulas(name):
    """What a chain function's page adds to its docstring: the module's
    functions that each of its quantities is, element by element, linked to
    their pages, where the formulas are."""
    models = sorted(table()["models"].items(), key=order)
    rows = []
    for row in table()["quantity"]:
        implied = row["key"] == "implied_volatility"
        if name == "implied_volatility" and not implied:
            continue  # greeks gives every quantity, the volatility on the quotes road
        quantity = ("implied_volatility" if implied
                    else CHAIN_NAMES.get(row["key"], row["key"]))
        rows.append([f"``{quantity}``", ", ".join(f":py:func:`~strikeline.{row['names'][model]}`"
                                                  for model, _ in models)])
    lead = ("Every element of every quantity is, to the bit, what the module's scalar "
            "function of its model returns for that element's inputs; each function's page "
            "gives its formula, its units and its edge cases.")
    if name == "greeks":
        lead += (" ``implied_volatility`` is the first result of the quotes road (with "
                 "``price``), and each quantity is then the function at that volatility.")
    return ["", ".. rubric:: Formulas", "", lead, "",
            *list_table(["Quantity", "Functions (" + ", ".join(entry["title"] for _, entry in models)
                         + ")"], rows, widths=[25, 75])]


class StubModule(Generated):
    """A module's functions as a table, each linked to its page with its
    one-line summary: strikeline.chain's from chain.pyi, strikeline.polars'
    from polars.pyi."""

    module = ""

    def lines(self):
        module = importlib.import_module(f"strikeline.{self.module}")
        stub_path = stubdoc.PYTHON_MODULES[self.module]
        read = stubs()[stub_path]
        out = [f".. py:currentmodule:: strikeline.{self.module}", ""]
        rows, names = [], []
        for name in module.__all__:
            if name not in read:
                self.warn(f"strikeline.{self.module}.{name} is not in {stub_path.name}")
                continue
            names.append(f"strikeline.{self.module}.{name}")
            summary = read[name].docstring.splitlines()[0]
            rows.append([f":py:func:`{name}`", escape_docstring(summary)])
        out += list_table(["Function", "Summary"], rows, widths=[30, 70])
        return out + toctree(names)


class Chain(StubModule):
    module = "chain"


class Polars(StubModule):
    module = "polars"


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
    app.connect("builder-inited", write_pages)
    app.add_directive("strikeline-quantities", Quantities)
    app.add_directive("strikeline-parameters", Parameters)
    app.add_directive("strikeline-model", Model)
    app.add_directive("strikeline-function", Function)
    app.add_directive("strikeline-chain", Chain)
    app.add_directive("strikeline-polars", Polars)
    app.add_directive("strikeline-iv-accuracy", IvAccuracy)
    app.add_directive("strikeline-iv-limits", IvLimits)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
