"""The gallery's pictures, drawn at build time by the package itself through
strikeline.chain, and the risk run's heat map, drawn by examples/risk_run.py.

    .. strikeline-gallery::   each quantity against spot, call and put at three
                              expiries, and where it shows something more,
                              against volatility or time; below that the three
                              models side by side; a volatility smile
                              recovered from model premiums
    .. strikeline-risk-run::  the risk run of the Dask guide, run now on a
                              LocalCluster, and its heat map

The pictures are written beside the build's doctrees (never into the
sources) and the pages refer to them there; Sphinx copies them into the
site. Each axis label carries the quantity's unit from quantities.toml's
axis_unit. The colours are Okabe and Ito's, told apart with any colour
vision; each picture links to itself at full size.
"""

import pathlib
import sys

import numpy as np
from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.parsing import nested_parse_to_nodes

import examples
import reference
import stubdoc

logger = logging.getLogger(__name__)

# One European option, strike 100, and the ranges it is drawn over: the
# first row under Black-Scholes at three expiries, the second row the three
# models at one expiry (Black-Scholes-Merton with a dividend yield, Black-76
# on the forward, drawn against F where the others are against S).
MODEL = "bs"
MODELS = (("bs", "Black-Scholes"), ("bsm", "Black-Scholes-Merton, q = 0.01"),
          ("black76", "Black-76, against F"))
DIVIDEND = 0.01
STRIKE, RATE, SIGMA = 100.0, 0.03, 0.2
SPOT = np.linspace(50.0, 150.0, 401)
EXPIRIES = ((1 / 12, "1 month"), (0.25, "3 months"), (1.0, "1 year"))
MODELS_EXPIRY = (0.25, "3 months")
VOLATILITY = np.linspace(0.05, 0.8, 300)
TIME = np.linspace(0.002, 2.0, 400)
SPOTS = (90.0, 100.0, 110.0)  # the spot levels of the panel against volatility or time
# The third panel of each quantity: against volatility where the quantity is
# about volatility, against time where it is about time; none where the spot
# profiles tell it all.
AGAINST = {"premium": "sigma", "delta": "t", "gamma": "t", "vega": "sigma", "theta": "t",
           "rho": "t", "vanna": "sigma", "charm": "t", "vomma": "sigma", "veta": "t",
           "speed": None, "zomma": "sigma", "color": "t", "ultima": "sigma",
           "dual_delta": "t", "dual_gamma": None}
# Okabe and Ito's palette (Color Universal Design), which readers with any
# common colour-vision deficiency tell apart: one set of three for the
# expiries, one for the spot levels, one for the models.
OKABE_ITO = {"black": "#000000", "orange": "#E69F00", "sky blue": "#56B4E9",
             "bluish green": "#009E73", "yellow": "#F0E442", "blue": "#0072B2",
             "vermillion": "#D55E00", "reddish purple": "#CC79A7"}
EXPIRY_COLOURS = tuple(OKABE_ITO[c] for c in ("blue", "orange", "bluish green"))
SPOT_COLOURS = tuple(OKABE_ITO[c] for c in ("vermillion", "sky blue", "reddish purple"))
MODEL_COLOURS = tuple(OKABE_ITO[c] for c in ("blue", "vermillion", "bluish green"))
# The strike line: dashed, dark grey, and wide enough to show at page size.
# A picture is WIDTH inches at DPI dots per inch, 1200 pixels, shown about
# 736 pixels wide (furo's content column at a 1280-pixel window): 2 points
# are 3.3 pixels in the file and 2.0 on the page.
WIDTH, DPI = 10.0, 120
STRIKE_STYLE = {"color": "#404040", "linewidth": 2.0, "linestyle": (0, (5, 3))}
CHAIN_NAMES = {"price": "premium"}  # quantities.toml's key -> the chain's name
LABELS = {"S": "spot S (currency)", "S or F": "spot S, or forward F (currency)", "sigma": "volatility σ (decimal, annualised)",
          "t": "time to expiry t (years)", "K": "strike K (currency)"}


def rows_by_chain_name():
    return {CHAIN_NAMES.get(row["key"], row["key"]): row for row in reference.table()["quantity"]}


def axis_label(row):
    return f"{row['title'].lower()} ({reference.fill(row['axis_unit'], MODEL)})"


def evaluate(quantity, flag, model=MODEL, **inputs):
    from strikeline import chain
    given = {"flag": flag, "K": STRIKE, "r": RATE, "sigma": SIGMA, **inputs}
    if model == "bsm":
        given["q"] = DIVIDEND
    if model == "black76":
        given["F"] = given.pop("S")
    return chain.greeks(model, quantity, **given)[quantity]


def finish(ax, xlabel, row, title):
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(axis_label(row))
    ax.legend(fontsize="small")
    ax.grid(True, linewidth=0.3)


def draw_quantity(path, quantity, row):
    """Two rows: Black-Scholes at three expiries (call and put against spot,
    then against volatility or time), and the three models at one expiry on
    the same axes."""
    import matplotlib.pyplot as plt
    against = AGAINST[quantity]
    panels = 3 if against else 2
    # Every figure is as wide, so that all show at one scale.
    figure, axes = plt.subplots(2, panels, figsize=(WIDTH, 6.8), layout="constrained")
    top, bottom = axes
    for ax, flag, kind in zip(top, "cp", ("call", "put")):
        for (t, label), colour in zip(EXPIRIES, EXPIRY_COLOURS):
            ax.plot(SPOT, evaluate(quantity, flag, S=SPOT, t=t), color=colour,
                    label=f"t = {label}")
        ax.axvline(STRIKE, **STRIKE_STYLE)
        finish(ax, LABELS["S"], row, f"Black-Scholes {kind}")
    t, label = MODELS_EXPIRY
    for ax, flag, kind in zip(bottom, "cp", ("call", "put")):
        for (model, name), colour in zip(MODELS, MODEL_COLOURS):
            ax.plot(SPOT, evaluate(quantity, flag, model, S=SPOT, t=t), color=colour, label=name)
        ax.axvline(STRIKE, **STRIKE_STYLE)
        finish(ax, LABELS["S or F"], row, f"{kind}, three models, t = {label}")
    if against:
        x = VOLATILITY if against == "sigma" else TIME
        fixed = {"t": 0.5} if against == "sigma" else {"sigma": SIGMA}
        for S, colour in zip(SPOTS, SPOT_COLOURS):
            top[2].plot(x, evaluate(quantity, "c", S=S, **{against: x}, **fixed), color=colour,
                        label=f"S = {S:g}")
        for (model, name), colour in zip(MODELS, MODEL_COLOURS):
            bottom[2].plot(x, evaluate(quantity, "c", model, S=STRIKE, **{against: x}, **fixed),
                           color=colour, label=name)
        held = "t = 0.5" if against == "sigma" else f"σ = {SIGMA:g}"
        finish(top[2], LABELS[against], row, f"Black-Scholes call, {held}")
        finish(bottom[2], LABELS[against], row, f"call, S = F = {STRIKE:g}, {held}")
    figure.savefig(path, dpi=DPI)
    plt.close(figure)


def smile(K, t):
    """The volatility the smile's premiums are made from: a skew with a
    smile in log-moneyness, steeper for short expiries."""
    m = np.log(K / 100.0) / np.sqrt(t)
    return 0.2 - 0.04 * m + 0.03 * m**2


def draw_smile(path, row):
    """Premiums made by the model from a known smile, out of the money
    (puts below the spot, calls above), and the volatility recovered from
    them by chain.implied_volatility."""
    import matplotlib.pyplot as plt
    from strikeline import chain
    K = np.linspace(60.0, 140.0, 33)
    flag = np.where(K < 100.0, "p", "c")
    figure, (left, right) = plt.subplots(1, 2, figsize=(WIDTH, 3.8), layout="constrained")
    for (t, label), colour in zip(EXPIRIES, EXPIRY_COLOURS):
        made = smile(K, t)
        inputs = dict(flag=flag, S=100.0, K=K, t=t, r=RATE, q=0.01)
        price = chain.greeks("bsm", "premium", sigma=made, **inputs)["premium"]
        found = chain.implied_volatility("bsm", price=price, **inputs)
        fine = np.linspace(K[0], K[-1], 200)
        left.plot(fine, smile(fine, t), color=colour, linewidth=1, label=f"t = {label}")
        left.plot(K, found, color=colour, marker="o", linestyle="none", markersize=4)
        right.semilogy(K, np.maximum(np.abs(found - made), 1e-17), color=colour, marker="o",
                       markersize=3, label=f"t = {label}")
    left.set_title("made (lines) and recovered (dots)")
    left.set_xlabel(LABELS["K"])
    left.set_ylabel(axis_label(row))
    left.legend(fontsize="small")
    right.set_title("|recovered - made|, 10⁻¹⁷ standing for 0")
    right.set_xlabel(LABELS["K"])
    right.set_ylabel(f"error ({reference.fill(row['axis_unit'], MODEL)})")
    right.legend(fontsize="small")
    for ax in (left, right):
        ax.grid(True, linewidth=0.3)
    figure.savefig(path, dpi=DPI)
    plt.close(figure)


class Pictures(SphinxDirective):
    """Shared by the directives: where pictures go and how a page shows one."""

    def folder(self):
        folder = pathlib.Path(self.env.app.doctreedir) / "pictures"
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def image(self, path, alt):
        """An image node for a picture outside the sources: its path is made
        relative to the page, so that Sphinx finds and copies it. Its width
        is the column's; an image with a width set is a link to itself at
        full size (Sphinx's html_scaled_image_link), so a click enlarges it."""
        page = pathlib.Path(self.env.doc2path(self.env.docname)).parent
        relative = pathlib.Path(path).relative_to(page, walk_up=True)
        return nodes.image(uri=relative.as_posix(), alt=alt, width="100%")

    def parse(self, text):
        return nested_parse_to_nodes(self.state, text, source=f"<{self.name}>")


class Gallery(Pictures):
    def run(self):
        import matplotlib
        matplotlib.use("Agg")
        for path in reference.SOURCES:
            self.env.note_dependency(str(path))
        self.env.note_dependency(__file__)
        folder, rows, out = self.folder(), rows_by_chain_name(), []
        for number, quantity in enumerate(AGAINST, 1):
            row = rows[quantity]
            path = folder / f"{quantity}.png"
            # A line per picture: the page takes a while to draw.
            logger.info(f"gallery: drawing {quantity} ({number} of {len(AGAINST) + 1})")
            draw_quantity(path, quantity, row)
            section = nodes.section(ids=[f"gallery-{quantity}"], names=[f"gallery {quantity}"])
            section += nodes.title(text=row["title"])
            name = row["names"][MODEL]
            what = reference.escape(reference.fill(row["what"], MODEL))
            section += self.parse(
                f"{what[0].upper()}{what[1:]}: "
                f":py:func:`strikeline.{name}`, in {reference.fill(row['axis_unit'], MODEL)}. "
                f"Strike {STRIKE:g}, r = {RATE:g}, σ = {SIGMA:g} unless the axis varies it; "
                f"the second row draws Black-Scholes-Merton with q = {DIVIDEND:g} and Black-76 "
                "beside Black-Scholes.")
            section += self.image(path, f"{row['title']} against spot, volatility or time")
            out.append(section)
        row = rows["implied_volatility"]
        path = folder / "implied_volatility.png"
        logger.info(f"gallery: drawing the implied volatility ({len(AGAINST) + 1} of "
                    f"{len(AGAINST) + 1})")
        draw_smile(path, row)
        section = nodes.section(ids=["gallery-implied-volatility"],
                                names=["gallery implied volatility"])
        section += nodes.title(text="Implied volatility")
        section += self.parse(
            "Premiums made with :py:func:`strikeline.chain.greeks` under Black-Scholes-Merton "
            "(spot 100, q = 0.01) from a known smile, out of the money (puts below the spot, "
            "calls above), and the volatility recovered from them by "
            ":py:func:`strikeline.chain.implied_volatility`: how close it comes depends on "
            "how much the premium moves with the volatility (see "
            ":doc:`/reference/implied-volatility`).")
        section += self.image(path, "A volatility smile recovered from model premiums")
        out.append(section)
        return out


class RiskRun(Pictures):
    """examples/risk_run.py as the guide describes it, run now: its heat map
    is shown, its printed table is not (it carries a progress bar)."""

    def run(self):
        script = stubdoc.ROOT / "examples" / "risk_run.py"
        self.env.note_dependency(str(script))
        path = self.folder() / "risk_run.png"
        done = examples.run_saying([sys.executable, "-P", str(script), "--out", str(path)],
                                   "examples/risk_run.py", cwd=self.folder())
        if done.returncode != 0:
            logger.warning(f"examples/risk_run.py failed:\n{done.stdout}\n{done.stderr}",
                           location=self.get_location())
            return []
        return [self.image(path, "The book's P&L per scenario, as a heat map")]


def setup(app):
    app.add_directive("strikeline-gallery", Gallery)
    app.add_directive("strikeline-risk-run", RiskRun)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
