"""The chain's two implied-volatility solvers side by side, measured by the
build with bench/iv_accuracy.py:

    .. strikeline-iv-solvers:: kappa   the relative error in sigma against
                                       mpmath, by band of the condition
                                       number kappa
    .. strikeline-iv-solvers:: tiny    the tiny premiums of one short call
    .. strikeline-iv-solvers:: speed   each solver's time per option

Nothing on the page is written by hand: each figure comes from this run.
The directive stands on a Markdown page, whose parser reads what it writes:
Markdown.
"""

import functools
import math

from sphinx.util import logging

import reference

logger = logging.getLogger(__name__)


@functools.cache
def measured(acc, part):
    """One part's figures, measured once per build (several directives of a
    page read the same)."""
    logger.info(f"strikeline-iv-solvers: measuring {part}")
    if part == "kappa":
        return acc.by_kappa()
    if part == "tiny":
        return acc.tiny_premiums_both()
    return acc.speed()


def units(value):
    return "∞" if math.isinf(value) else f"{value:.2g}"


def table(header, rows):
    """A Markdown table."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


class IvSolvers(reference.IvBench):
    required_arguments = 1

    def lines(self):
        acc = self.iv_accuracy()
        part = self.arguments[0]
        if part not in ("kappa", "tiny", "speed"):
            self.warn(f"strikeline-iv-solvers: unknown part {part!r}")
            return []
        return getattr(self, part)(acc, measured(acc, part))

    def kappa(self, acc, figures):
        rows, count, inside = figures
        rows_out = []
        for label, cases, errors in rows:
            cells = [label.replace("<=", "≤").replace("eps", "ε"), f"{cases}"]
            for solver in acc.SOLVERS:
                if errors:
                    largest, in_units, beyond = errors[solver]
                    cells += [f"{largest:.1e}", units(in_units), f"{beyond}"]
                else:
                    cells += ["(not fixed)"] * 3
            rows_out.append(cells)
        header = ["κ", "Cases"] + [f"{solver}: {what}" for solver in acc.SOLVERS
                                   for what in ("largest error", "in ε(1+κ)",
                                                f"beyond {acc.BOUND:g} ε(1+κ)")]
        fixed = [errors for _, _, errors in rows if errors]
        worst = {solver: max(e[solver][1] for e in fixed) for solver in acc.SOLVERS}
        beyond = {solver: sum(e[solver][2] for e in fixed) for solver in acc.SOLVERS}
        determined = sum(cases for _, cases, errors in rows if errors)
        out = [f"{count} premiums (Black-76, r = 0, so that each is its own undiscounted "
               f"premium), calls and puts: a grid of moneyness x = ln(F/K) from "
               f"{acc.GRID_X[0]:g} to {acc.GRID_X[-1]:g} by total volatility s from "
               f"{acc.GRID_S[0]:g} to {acc.GRID_S[-1]:g}, {acc.DRAWS} random draws, "
               f"out-of-the-money premiums from 1e{min(acc.OTM_EXPONENTS)} to "
               f"1e{max(acc.OTM_EXPONENTS)}, and premiums below the bound by "
               f"{max(acc.BELOW_BOUND):g} to {min(acc.BELOW_BOUND):g} of it. {inside} lie strictly "
               "inside their bounds; for each, mpmath finds the volatility that gives the "
               "premium as the doubles state it, and κ. The relative error in σ of each "
               "solver, through `chain.implied_volatility`:", ""]
        out += table(header, rows_out)
        out += [f"- Where the doubles fix σ (ε·κ ≤ 0.01, {determined} premiums), the largest "
                f"error of `householder` is {units(worst['householder'])} ε(1+κ), with "
                f"{beyond['householder']} beyond {acc.BOUND:g} ε(1+κ); that of `newton` "
                f"is {units(worst['newton'])} ε(1+κ), with {beyond['newton']} beyond.",
                "- Past ε·κ = 0.01 the doubles do not fix σ: any σ ≥ 0 is as good as "
                "another there, and neither solver is measured.", ""]
        return out

    def tiny(self, acc, figures):
        tiny = acc.TINY
        rows = [[f"{price:.0e}", *(f"{found[s]:.9g}" for s in acc.SOLVERS), f"{true:.9g}"]
                for price, found, true in figures]
        out = [f"One call under Black-Scholes-Merton, S = {tiny['S']:g}, K = {tiny['K']:g}, "
               f"t = 3/365, r = {tiny['r']:g}, q = {tiny['q']:g}, for a run of tiny premiums; "
               "the volatility that gives each premium (the forward and the undiscounted "
               "premium formed in doubles as the module forms them) is mpmath's:", ""]
        out += table(["Premium", *(f"`{s}`" for s in acc.SOLVERS), "σ that gives the premium"],
                     rows)
        return out

    def speed(self, acc, figures):
        ratio = figures["householder"] / figures["newton"]
        return [f"This build measured, on one thread and {acc.SPEED_OPTIONS:,} "
                "Black-Scholes-Merton options quoted at their model premiums (calls and puts, "
                "20 expiries from 4 days to 2 years, volatilities from 5% to 100%), the best "
                f"of {acc.SPEED_ROUNDS} rounds: "
                f"`newton` {figures['newton']:.0f} ns per option, `householder` "
                f"{figures['householder']:.0f} ns, {ratio:.2f} of the time. `make bench` "
                "measures the same at 10^6 options in paired rounds "
                "(`bench/chain_solver.py`).", ""]


def setup(app):
    app.add_directive("strikeline-iv-solvers", IvSolvers)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
