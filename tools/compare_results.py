"""Records the results of every function of the module on a fixed sample of
inputs, and compares two such records: the check that a change to how
results leave the module alters NaN results alone.

    python tools/compare_results.py record BEFORE.npz   # with one build installed
    python tools/compare_results.py record AFTER.npz    # with the other
    python tools/compare_results.py compare BEFORE.npz AFTER.npz

The sample: for each of the 51 scalar functions, a call and a put on each
of 20,000 inputs (about 2 million calls), and the matching 51 array
functions on the same inputs. One input in two is ordinary (a spot and
strike near each other, an expiry, a volatility, rates); the others have
one or more fields drawn from a table of edge values (signed zeros,
subnormals, infinities, NaNs of either sign with several payloads, a
signalling NaN) or from raw 64-bit patterns.

Beside the numbers, each function (scalar and array) is called with a
table of bad arguments (flags, non-numbers, arrays of the wrong kind,
missing, extra and unknown arguments), and the exception's type and text
are recorded. `record --seed N` draws another sample of inputs.

`compare` requires that every result that is not a NaN in the first record
has the same bits in the second, that each NaN stays a NaN (and each
non-NaN a non-NaN), that implied-volatility calls raise the same errors,
that every bad call raises the same exception with the same text, and,
with --standard-nan, that every NaN of the second record is
0x7ff8000000000000 and every array element there is the scalar result's
bits. It prints what it counted and exits 1 on any
difference.
"""

import argparse
import sys

import numpy as np

INPUTS = 20_000
STANDARD_NAN = 0x7FF8000000000000
EDGE_BITS = np.array([
    0x0000000000000000, 0x8000000000000000,  # +0, -0
    0x0000000000000001, 0x800FFFFFFFFFFFFF,  # subnormals
    0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF,  # +-greatest finite
    0x7FF0000000000000, 0xFFF0000000000000,  # +-inf
    0x7FF8000000000000, 0xFFF8000000000000,  # the quiet NaNs of both signs
    0x7FF8000000000001, 0xFFFC0000DEADBEEF,  # NaNs with payloads
    0x7FF0000000000001,                      # a signalling NaN
    0x3FF0000000000000, 0xBFF0000000000000,  # +-1
], dtype=np.uint64).view(np.float64)
FIELDS = ("X", "K", "t", "sigma", "r", "q", "price")


def sample(seed):
    """The fixed inputs: one float64 array per field."""
    rng = np.random.default_rng(seed)
    n = INPUTS
    X = rng.uniform(1.0, 1000.0, n)
    fields = {
        "X": X,
        "K": X * rng.uniform(0.4, 2.5, n),
        "t": rng.uniform(0.0, 5.0, n),
        "sigma": rng.uniform(0.0, 2.0, n),
        "r": rng.uniform(-0.06, 0.12, n),
        "q": rng.uniform(-0.06, 0.12, n),
        "price": rng.uniform(0.0, 1.0, n) * X,
    }
    # Half of the inputs get edge values in some fields, and a quarter raw
    # bits as well.
    roll = rng.integers(0, 4, n)
    for name, values in fields.items():
        edge = (roll >= 2) & (rng.random(n) < 0.25)
        values[edge] = rng.choice(EDGE_BITS, edge.sum())
        raw = (roll == 3) & (rng.random(n) < 0.2)
        values[raw] = rng.integers(0, 2**64, raw.sum(), dtype=np.uint64).view(np.float64)
    return fields


UNDERLYING = {"S": "X", "F": "X"}


def value(fields, param, i):
    return float(fields[UNDERLYING.get(param, param)][i])


BAD_FLAGS = ("", "x", "C", " c", "c ", "call", "cc", "\u00e7", "\u0441", "c\x00",
             "\U0001f600", "c\ud800", b"c", bytearray(b"p"), 1, 1.0, None, ["c"])
BAD_NUMBERS = ("1", None, 1j, [1.0], b"1", float, 10**400)


def bad_calls(name, scalar, array, params):
    """Each bad call of one function as a label, and its outcome as text."""
    good = {p: "c" if p == "flag" else 1.0 for p in params}
    calls = []
    for flag in BAD_FLAGS:
        calls.append((f"flag={flag!r}", (), {**good, "flag": flag}))
    for p in params:
        if p != "flag":
            for bad in BAD_NUMBERS:
                calls.append((f"{p}={short(bad)}", (), {**good, p: bad}))
    values = list(good.values())
    calls += [
        ("too few", tuple(values[:-1]), {}),
        ("too many", tuple(values) + (1.0,), {}),
        ("unknown keyword", tuple(values), {"x": 1.0}),
        ("twice", tuple(values), {params[-1]: 1.0}),
        ("nothing", (), {}),
    ]
    outcomes = {}
    for label, args, kwargs in calls:
        for form, function in (("scalar", scalar), ("array", array)):
            if form == "array" and not args:
                kwargs = {p: v if p in ("flag", "r", "q") or not isinstance(v, float)
                          else np.array([v]) for p, v in kwargs.items()}
            outcomes[f"{name}/{form}/{label}"] = outcome(function, args, kwargs)
    # The array form's own refusals: arrays of the wrong kind or shape.
    arrays = {p: v if p in ("flag", "r", "q") else np.array([v, v])
              for p, v in good.items()}
    first = next(p for p in params if p not in ("flag", "r", "q"))
    for label, bad in (("text array", np.array(["a", "b"])),
                       ("object array", np.array([1.0, None], dtype=object)),
                       ("complex array", np.array([1j, 1j])),
                       ("other length", np.array([1.0, 1.0, 1.0])),
                       ("2-D", np.ones((2, 2))),
                       ("0-d", np.array(1.0))):
        outcomes[f"{name}/array/{first}: {label}"] = outcome(array, (), {**arrays, first: bad})
    for rate in ("r", "q"):
        if rate in params:
            outcomes[f"{name}/array/{rate}: array"] = outcome(
                array, (), {**arrays, rate: np.array([0.0, 0.0])})
    return outcomes


def short(value):
    text = repr(value)
    return text if len(text) <= 24 else text[:20] + "..."


def outcome(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "no error"


def record(path, seed):
    import inspect

    import strikeline as sl

    fields = sample(seed)
    messages = {}
    results = {}
    for name in sl.__all__:
        if name.endswith("_array") or name.startswith("__"):
            continue
        scalar, array = getattr(sl, name), getattr(sl, name + "_array")
        params = list(inspect.signature(scalar).parameters)
        messages.update(bad_calls(name, scalar, array, params))
        for flag in ("c", "p"):
            scalar_bits = np.empty(INPUTS, np.uint64)
            array_bits = np.empty(INPUTS, np.uint64)
            raised = np.zeros(INPUTS, np.uint8)
            for i in range(INPUTS):
                args = [flag if p == "flag" else value(fields, p, i) for p in params]
                try:
                    result = scalar(*args)
                except ValueError as error:
                    raised[i] = 1 if "below" in str(error) else 2
                    result = float("nan")
                scalar_bits[i] = np.float64(result).view(np.uint64)
                # The array form takes r and q as single floats: one element
                # per call, so that every element has its own rates.
                args = [a if p in ("flag", "r", "q") else np.array([a])
                        for p, a in zip(params, args)]
                array_bits[i] = array(*args).view(np.uint64)[0]
            results[f"{name}/{flag}/scalar"] = scalar_bits
            results[f"{name}/{flag}/array"] = array_bits
            results[f"{name}/{flag}/raised"] = raised
        print(f"recorded {name}", file=sys.stderr)
    results["messages/labels"] = np.array(list(messages))
    results["messages/texts"] = np.array(list(messages.values()))
    np.savez_compressed(path, **results)


def is_nan(bits):
    return (bits & 0x7FF0000000000000 == 0x7FF0000000000000) & (bits & 0x000FFFFFFFFFFFFF != 0)


def compare(before_path, after_path, standard_nan):
    before, after = np.load(before_path), np.load(after_path)
    if sorted(before.files) != sorted(after.files):
        print("the records hold different functions", file=sys.stderr)
        return 1
    problems = 0
    labels, texts = before["messages/labels"], before["messages/texts"]
    if labels.shape != after["messages/labels"].shape or (labels != after["messages/labels"]).any():
        print("the records hold different bad calls", file=sys.stderr)
        return 1
    counted = {"bad calls": labels.size, "results": 0, "NaN results": 0, "NaN bits changed": 0}
    for label, was, now in zip(labels, texts, after["messages/texts"]):
        if was != now:
            print(f"{label}: {was!r} -> {now!r}")
            problems += 1
    for key in sorted(before.files):
        if key.startswith("messages/"):
            continue
        a, b = before[key], after[key]
        if key.endswith("/raised"):
            if (a != b).any():
                print(f"{key}: the errors differ at {np.flatnonzero(a != b)[:5]}")
                problems += 1
            continue
        counted["results"] += a.size
        nan_a, nan_b = is_nan(a), is_nan(b)
        counted["NaN results"] += int(nan_a.sum())
        counted["NaN bits changed"] += int((nan_a & (a != b)).sum())
        checks = {
            "a number changed its bits": ~nan_a & (a != b),
            "a NaN became a number": nan_a & ~nan_b,
            "a number became a NaN": ~nan_a & nan_b,
        }
        if standard_nan:
            checks["a NaN is not the standard quiet NaN"] = nan_b & (b != STANDARD_NAN)
        for what, wrong in checks.items():
            if wrong.any():
                at = np.flatnonzero(wrong)[:5]
                print(f"{key}: {what} at {at.tolist()}: "
                      f"{[hex(x) for x in a[at]]} -> {[hex(x) for x in b[at]]}")
                problems += 1
    if standard_nan:
        # With one NaN everywhere, an array element is the scalar result to
        # the bit, NaN results included.
        for key in sorted(after.files):
            if key.endswith("/array") and not key.startswith("messages/"):
                scalar = after[key.replace("/array", "/scalar")]
                differ = after[key] != scalar
                if differ.any():
                    at = np.flatnonzero(differ)[:5]
                    print(f"{key}: the element is not the scalar result at {at.tolist()}")
                    problems += 1
    print(", ".join(f"{value:,} {what}" for what, value in counted.items()))
    print("no difference but in NaN bits" if not problems else f"{problems} differences")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    recording = commands.add_parser("record")
    recording.add_argument("path")
    recording.add_argument("--seed", type=int, default=20261216,
                           help="another seed draws another sample of inputs")
    comparing = commands.add_parser("compare")
    comparing.add_argument("before")
    comparing.add_argument("after")
    comparing.add_argument("--standard-nan", action="store_true",
                           help="every NaN of AFTER must be 0x7ff8000000000000")
    options = parser.parse_args()
    if options.command == "record":
        record(options.path, options.seed)
        return 0
    return compare(options.before, options.after, options.standard_nan)


if __name__ == "__main__":
    sys.exit(main())
