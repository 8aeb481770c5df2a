"""The code of each picture of the gallery, as the page shows it beside the
picture: a script that a reader runs as it stands, with matplotlib and
strikeline installed. The gallery draws each picture by running that very
text (`draw`), so that the code shown is the code that drew it.

Nothing here needs Sphinx, so the tests import this module on its own.
"""

# One European option, strike 100, r = 0.03, sigma = 0.2; Black-Scholes-Merton
# with q = 0.01. The colours are Okabe and Ito's, which readers with any
# common colour-vision deficiency tell apart: one set of three for the
# expiries, one for the spot levels, one for the models.
HEAD = '''\
import matplotlib.pyplot as plt
import numpy as np
from strikeline import chain

K, r, sigma, q = 100.0, 0.03, 0.2, 0.01
S = np.linspace(50.0, 150.0, 401)
expiries = [("1 month", 1 / 12, "#0072B2"), ("3 months", 0.25, "#E69F00"),
            ("1 year", 1.0, "#009E73")]
models = [("bs", "Black-Scholes", "#0072B2"),
          ("bsm", "Black-Scholes-Merton, q = 0.01", "#D55E00"),
          ("black76", "Black-76, against F", "#009E73")]
strike_line = {"color": "#404040", "linewidth": 2.0, "linestyle": (0, (5, 3))}
'''

QUANTITY = '''\
{head}


def {name}(model, flag, S, t, sigma=sigma):
    # Black-76 takes the forward F where the others take the spot S;
    # Black-Scholes-Merton takes the dividend yield q too.
    inputs = {{"F" if model == "black76" else "S": S,
              "K": K, "t": t, "r": r, "sigma": sigma}}
    if model == "bsm":
        inputs["q"] = q
    return chain.greeks(model, "{name}", flag=flag, **inputs)["{name}"]


# Against spot: Black-Scholes at three expiries (top), the three models at
# three months (bottom).
fig, axes = plt.subplots(2, {columns}, figsize=(10, 6.8), layout="constrained")
for column, (flag, kind) in enumerate([("c", "call"), ("p", "put")]):
    top, bottom = axes[0, column], axes[1, column]
    for label, t, colour in expiries:
        top.plot(S, {name}("bs", flag, S, t), color=colour,
                 label=f"t = {{label}}")
    for model, label, colour in models:
        bottom.plot(S, {name}(model, flag, S, 0.25), color=colour, label=label)
    top.set(title=f"Black-Scholes {{kind}}", xlabel="spot S (currency)")
    bottom.set(title=f"{{kind}}, three models, t = 3 months",
               xlabel="spot S, or forward F (currency)")
    top.axvline(K, **strike_line)
    bottom.axvline(K, **strike_line)
{third}
for ax in axes.flat:
    ax.set_ylabel("{ylabel}")
    ax.legend(fontsize="small")
    ax.grid(True, linewidth=0.3)
plt.show()
'''

# The third column, against volatility or against time: the call at three
# spot levels, then the three models at the money (S = F = K).
AGAINST_SIGMA = '''
# Against volatility at t = 0.5: the call at three spot levels (top), the
# three models at the money (bottom).
vol = np.linspace(0.05, 0.8, 300)
for level, colour in [(90.0, "#D55E00"), (100.0, "#56B4E9"), (110.0, "#CC79A7")]:
    axes[0, 2].plot(vol, {name}("bs", "c", level, 0.5, sigma=vol), color=colour,
                    label=f"S = {{level:g}}")
for model, label, colour in models:
    axes[1, 2].plot(vol, {name}(model, "c", K, 0.5, sigma=vol), color=colour,
                    label=label)
axes[0, 2].set(title="Black-Scholes call, t = 0.5",
               xlabel="volatility σ (decimal, annualised)")
axes[1, 2].set(title="call, S = F = 100, t = 0.5",
               xlabel="volatility σ (decimal, annualised)")
'''

AGAINST_TIME = '''
# Against time to expiry at σ = 0.2: the call at three spot levels (top),
# the three models at the money (bottom).
t = np.linspace(0.002, 2.0, 400)
for level, colour in [(90.0, "#D55E00"), (100.0, "#56B4E9"), (110.0, "#CC79A7")]:
    axes[0, 2].plot(t, {name}("bs", "c", level, t), color=colour,
                    label=f"S = {{level:g}}")
for model, label, colour in models:
    axes[1, 2].plot(t, {name}(model, "c", K, t), color=colour, label=label)
axes[0, 2].set(title="Black-Scholes call, σ = 0.2",
               xlabel="time to expiry t (years)")
axes[1, 2].set(title="call, S = F = 100, σ = 0.2",
               xlabel="time to expiry t (years)")
'''

SMILE = '''\
import matplotlib.pyplot as plt
import numpy as np
from strikeline import chain


def smile(K, t):
    # A skew with a smile in log-moneyness, steeper for short expiries.
    m = np.log(K / 100.0) / np.sqrt(t)
    return 0.2 - 0.04 * m + 0.03 * m**2


# Out of the money: puts below the spot, calls above.
K = np.linspace(60.0, 140.0, 33)
flag = np.where(K < 100.0, "p", "c")
fine = np.linspace(K[0], K[-1], 200)
expiries = [("1 month", 1 / 12, "#0072B2"), ("3 months", 0.25, "#E69F00"),
            ("1 year", 1.0, "#009E73")]

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
for label, t, colour in expiries:
    made = smile(K, t)
    inputs = dict(flag=flag, S=100.0, K=K, t=t, r=0.03, q=0.01)
    price = chain.greeks("bsm", "premium", sigma=made, **inputs)["premium"]
    found = chain.implied_volatility("bsm", price=price, **inputs)
    left.plot(fine, smile(fine, t), color=colour, linewidth=1, label=f"t = {{label}}")
    left.plot(K, found, color=colour, marker="o", linestyle="none", markersize=4)
    # An exact recovery would not show on a logarithmic axis: 1e-17 stands for 0.
    right.semilogy(K, np.maximum(np.abs(found - made), 1e-17), color=colour,
                   marker="o", markersize=3, label=f"t = {{label}}")
left.set(title="made (lines) and recovered (dots)", xlabel="strike K (currency)",
         ylabel="{ylabel}")
right.set(title="|recovered - made|, 10⁻¹⁷ standing for 0",
          xlabel="strike K (currency)", ylabel="error ({unit})")
for ax in (left, right):
    ax.legend(fontsize="small")
    ax.grid(True, linewidth=0.3)
plt.show()
'''


def quantity_script(name, ylabel, against):
    """The script that draws the chain quantity `name` (its y axis labelled
    `ylabel`): call and put against spot, under Black-Scholes at three
    expiries and under the three models, and a third column against
    volatility (`against` "sigma"), time ("t") or none (None)."""
    # The label is written in the script's double quotes as it stands.
    assert '"' not in ylabel and "\\" not in ylabel, ylabel
    third = {"sigma": AGAINST_SIGMA, "t": AGAINST_TIME, None: ""}[against]
    return QUANTITY.format(head=HEAD.rstrip("\n"), name=name, ylabel=ylabel,
                           columns=3 if against else 2,
                           third=third.format(name=name))


def smile_script(ylabel, unit):
    """The script that draws a smile recovered by the implied volatility."""
    assert '"' not in ylabel + unit and "\\" not in ylabel + unit, (ylabel, unit)
    return SMILE.format(ylabel=ylabel, unit=unit)


def draw(code, path, dpi):
    """Runs a picture's `code` as a script of its own and saves the figure it
    drew to `path`. matplotlib draws without a display (Agg), where the
    script's closing plt.show() shows nothing."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.close("all")
    exec(compile(code, f"<the code of {path.name}>", "exec"), {"__name__": "__main__"})
    figures = plt.get_fignums()
    if len(figures) != 1:
        raise RuntimeError(f"the code of {path.name} drew {len(figures)} figures, not one")
    plt.figure(figures[0]).savefig(path, dpi=dpi)
    plt.close("all")
