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
site. Each picture of the gallery is drawn by running a script
(gallery_code.py) that the page shows under it, folded: the code beside a
picture is the code that drew it. Each axis label carries the quantity's
unit from quantities.toml's axis_unit. The colours are Okabe and Ito's, told
apart with any colour vision; each picture links to itself at full size.
"""

import pathlib
import sys

from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.parsing import nested_parse_to_nodes

import examples
import gallery_code
import reference
import stubdoc

logger = logging.getLogger(__name__)

# What the pictures show (the scripts of gallery_code.py draw them): one
# European option, strike 100, under Black-Scholes, with Black-Scholes-Merton
# (a dividend yield) and Black-76 (on the forward) beside it.
MODEL = "bs"
DIVIDEND = 0.01
STRIKE, RATE, SIGMA = 100.0, 0.03, 0.2
# The third panel of each quantity: against volatility where the quantity is
# about volatility, against time where it is about time; none where the spot
# profiles tell it all.
AGAINST = {"premium": "sigma", "delta": "t", "gamma": "t", "vega": "sigma", "theta": "t",
           "rho": "t", "vanna": "sigma", "charm": "t", "vomma": "sigma", "veta": "t",
           "speed": None, "zomma": "sigma", "color": "t", "ultima": "sigma",
           "dual_delta": "t", "dual_gamma": None}
# A picture is 10 inches at DPI dots per inch, 1200 pixels, shown about 736
# pixels wide (furo's content column at a 1280-pixel window): the strike
# line's 2 points are 3.3 pixels in the file and 2.0 on the page.
DPI = 120
CHAIN_NAMES = {"price": "premium"}  # quantities.toml's key -> the chain's name


def rows_by_chain_name():
    return {CHAIN_NAMES.get(row["key"], row["key"]): row for row in reference.table()["quantity"]}


def unit(row):
    return reference.fill(row["axis_unit"], MODEL)


def axis_label(row):
    return f"{row['title'].lower()} ({unit(row)})"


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

    def drawn(self, code, path, alt):
        """The picture that `code` draws, drawn now by running it, and the
        code under it, folded as matplotlib's gallery folds it: the text
        shown is the text that ran. The examples' run leaves the block out,
        as it has just run."""
        gallery_code.draw(code, path, DPI)
        block = nodes.literal_block(code, code, language="python", already_run=True)
        return [self.image(path, alt),
                nodes.raw("", '<details class="gallery-code"><summary>The code that drew '
                          'it</summary>', format="html"),
                block,
                nodes.raw("", "</details>", format="html")]


class Gallery(Pictures):
    def run(self):
        for path in reference.SOURCES:
            self.env.note_dependency(str(path))
        self.env.note_dependency(__file__)
        self.env.note_dependency(gallery_code.__file__)
        folder, rows, out = self.folder(), rows_by_chain_name(), []
        for number, quantity in enumerate(AGAINST, 1):
            row = rows[quantity]
            path = folder / f"{quantity}.png"
            # A line per picture: the page takes a while to draw.
            logger.info(f"gallery: drawing {quantity} ({number} of {len(AGAINST) + 1})")
            code = gallery_code.quantity_script(quantity, axis_label(row), AGAINST[quantity])
            section = nodes.section(ids=[f"gallery-{quantity}"], names=[f"gallery {quantity}"])
            section += nodes.title(text=row["title"])
            name = row["names"][MODEL]
            what = reference.escape(reference.fill(row["what"], MODEL))
            section += self.parse(
                f"{what[0].upper()}{what[1:]}: "
                f":py:func:`strikeline.{name}`, in {unit(row)}. "
                f"Strike {STRIKE:g}, r = {RATE:g}, σ = {SIGMA:g} unless the axis varies it; "
                f"the second row draws Black-Scholes-Merton with q = {DIVIDEND:g} and Black-76 "
                "beside Black-Scholes.")
            section += self.drawn(code, path, f"{row['title']} against spot, volatility or time")
            out.append(section)
        row = rows["implied_volatility"]
        path = folder / "implied_volatility.png"
        logger.info(f"gallery: drawing the implied volatility ({len(AGAINST) + 1} of "
                    f"{len(AGAINST) + 1})")
        code = gallery_code.smile_script(axis_label(row), unit(row))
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
        section += self.drawn(code, path, "A volatility smile recovered from model premiums")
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
