"""The gallery's pictures, drawn at build time by the package itself through
strikeline.chain, and the risk run's heat map, drawn by examples/risk_run.py.

    .. strikeline-gallery::   each quantity against spot, call and put at three
                              expiries, and where it shows something more,
                              against volatility or time; a volatility smile
                              recovered from model premiums
    .. strikeline-risk-run::  the risk run of the Dask guide, run now on a
                              LocalCluster, and its heat map

The pictures are written beside the build's doctrees (never into the
sources) and the pages refer to them there; Sphinx copies them into the
site. Each axis label carries the quantity's unit from quantities.toml's
axis_unit.
"""

import pathlib
import subprocess
import sys

import numpy as np
from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.parsing import nested_parse_to_nodes

import reference
import stubdoc

logger = logging.getLogger(__name__)

# One European option on a stock without dividends (Black-Scholes), strike
# 100, and the ranges it is drawn over.
MODEL = "bs"
STRIKE, RATE, SIGMA = 100.0, 0.03, 0.2
SPOT = np.linspace(50.0, 150.0, 401)
EXPIRIES = ((1 / 12, "1 month"), (0.25, "3 months"), (1.0, "1 year"))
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
CHAIN_NAMES = {"price": "premium"}  # quantities.toml's key -> the chain's name
LABELS = {"S": "spot S (currency)", "sigma": "volatility σ (decimal, annualised)",
          "t": "time to expiry t (years)", "K": "strike K (currency)"}


def rows_by_chain_name():
    return {CHAIN_NAMES.get(row["key"], row["key"]): row for row in reference.table()["quantity"]}


def axis_label(row):
    return f"{row['title'].lower()} ({reference.fill(row['axis_unit'], MODEL)})"


def evaluate(quantity, flag, **inputs):
    from strikeline import chain
    given = {"flag": flag, "K": STRIKE, "r": RATE, "sigma": SIGMA, **inputs}
    return chain.greeks(MODEL, quantity, **given)[quantity]


def draw_quantity(path, quantity, row):
    import matplotlib.pyplot as plt
    against = AGAINST[quantity]
    panels = 3 if against else 2
    # Every figure is as wide, so that all show at one scale.
    figure, axes = plt.subplots(1, panels, figsize=(10, 3.4), layout="constrained")
    for ax, flag, kind in zip(axes, "cp", ("call", "put")):
        for (t, label), colour in zip(EXPIRIES, ("C0", "C1", "C2")):
            ax.plot(SPOT, evaluate(quantity, flag, S=SPOT, t=t), colour, label=f"t = {label}")
        ax.axvline(STRIKE, color="0.6", linewidth=0.6, linestyle=":")
        ax.set_title(f"{kind}, against spot")
        ax.set_xlabel(LABELS["S"])
        ax.set_ylabel(axis_label(row))
        ax.legend(fontsize="small")
    if against:
        ax = axes[2]
        x = VOLATILITY if against == "sigma" else TIME
        fixed = {"t": 0.5} if against == "sigma" else {"sigma": SIGMA}
        for S, colour in zip(SPOTS, ("C3", "C4", "C5")):
            ax.plot(x, evaluate(quantity, "c", S=S, **{against: x}, **fixed), colour,
                    label=f"S = {S:g}")
        ax.set_title("call, against volatility, t = 0.5" if against == "sigma"
                     else f"call, against time, σ = {SIGMA:g}")
        ax.set_xlabel(LABELS[against])
        ax.set_ylabel(axis_label(row))
        ax.legend(fontsize="small")
    for ax in axes:
        ax.grid(True, linewidth=0.3)
    figure.savefig(path, dpi=120)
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
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
    for (t, label), colour in zip(EXPIRIES, ("C0", "C1", "C2")):
        made = smile(K, t)
        inputs = dict(flag=flag, S=100.0, K=K, t=t, r=RATE, q=0.01)
        price = chain.greeks("bsm", "premium", sigma=made, **inputs)["premium"]
        found = chain.implied_volatility("bsm", price=price, **inputs)
        fine = np.linspace(K[0], K[-1], 200)
        left.plot(fine, smile(fine, t), colour, linewidth=1, label=f"t = {label}")
        left.plot(K, found, colour, marker="o", linestyle="none", markersize=4)
        right.semilogy(K, np.maximum(np.abs(found - made), 1e-17), colour, marker="o",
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
    figure.savefig(path, dpi=120)
    plt.close(figure)


class Pictures(SphinxDirective):
    """Shared by the directives: where pictures go and how a page shows one."""

    def folder(self):
        folder = pathlib.Path(self.env.app.doctreedir) / "pictures"
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def image(self, path, alt):
        """An image node for a picture outside the sources: its path is made
        relative to the page, so that Sphinx finds and copies it."""
        page = pathlib.Path(self.env.doc2path(self.env.docname)).parent
        relative = pathlib.Path(path).relative_to(page, walk_up=True)
        return nodes.image(uri=relative.as_posix(), alt=alt)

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
        for quantity in AGAINST:
            row = rows[quantity]
            path = folder / f"{quantity}.png"
            draw_quantity(path, quantity, row)
            section = nodes.section(ids=[f"gallery-{quantity}"], names=[f"gallery {quantity}"])
            section += nodes.title(text=row["title"])
            name = row["names"][MODEL]
            what = reference.escape(reference.fill(row["what"], MODEL))
            section += self.parse(
                f"{what[0].upper()}{what[1:]}: "
                f":py:func:`strikeline.{name}`, in {reference.fill(row['axis_unit'], MODEL)}. "
                f"Strike {STRIKE:g}, r = {RATE:g}, σ = {SIGMA:g} unless the axis varies it.")
            section += self.image(path, f"{row['title']} against spot, volatility or time")
            out.append(section)
        row = rows["implied_volatility"]
        path = folder / "implied_volatility.png"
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
        done = subprocess.run([sys.executable, "-P", str(script), "--out", str(path)],
                              capture_output=True, text=True, cwd=self.folder())
        if done.returncode != 0:
            logger.warning(f"examples/risk_run.py failed:\n{done.stdout}\n{done.stderr}",
                           location=self.get_location())
            return []
        return [self.image(path, "The book's P&L per scenario, as a heat map")]


def setup(app):
    app.add_directive("strikeline-gallery", Gallery)
    app.add_directive("strikeline-risk-run", RiskRun)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
