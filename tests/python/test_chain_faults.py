"""Faults of the chain's door, each tried as a user would, and Ctrl-C on a
long pass: every result is the scalar function's bits, every error the
module's own."""

import ctypes
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import weakref

import numpy as np
import pytest

import strikeline as sl
from strikeline import _engine, chain

BASE = dict(S=np.array([90.0, 100.0, 110.0]), K=100.0, t=0.5, r=0.01, sigma=0.2)


def delta_bits(flags, **inputs):
    """The scalar function's delta of each element of the broadcast, as bits."""
    values = {**BASE, "flag": np.asarray(flags, dtype=object), **inputs}
    names = ("flag", "S", "K", "t", "r", "sigma")
    arrays = np.broadcast_arrays(*(np.asarray(values[name], dtype=object) for name in names))
    out = np.array([sl.bs_delta(f, *map(float, rest)) for f, *rest in
                    zip(*(a.ravel() for a in arrays))])
    return out.reshape(arrays[0].shape).view(np.uint64)


def module_error(flag):
    with pytest.raises(Exception) as raised:
        sl.bs_delta(flag, 100.0, 100.0, 0.5, 0.0, 0.2)
    return raised.value


def test_buffers_without_strides_are_read_safely():
    """ctypes exports its arrays with no strides, which the buffer protocol
    allows for contiguous data: flags and numbers from ctypes arrays give
    the scalar bits, directly and through a memoryview."""
    flags = (ctypes.py_object * 3)("c", "p", "C")
    S = (ctypes.c_double * 3)(90.0, 100.0, 110.0)
    K = (ctypes.c_int32 * 3)(95, 100, 105)
    want = delta_bits(["c", "p", "C"], K=np.array([95.0, 100.0, 105.0]))
    for spot in (S, memoryview(S)):
        got = chain.greeks("bs", ["delta"], flag=flags, S=spot, K=K, t=0.5, r=0.01, sigma=0.2)
        assert (got["delta"].view(np.uint64) == want.ravel()).all()
    kinds, refused = _engine.flag_kinds(flags)
    assert kinds.tolist() == [0, 1, 0] and refused == -1


def test_a_bad_flag_lets_go_of_its_flags_at_once():
    """The error of a bad flag among a million holds neither the flags nor
    their kinds: both are freed as soon as the caller drops them, with the
    cyclic collector off and the error still held."""
    gc.collect()
    gc.disable()
    tracemalloc.start()
    try:
        flag = np.array(["c"] * 999_999 + ["x"])
        held = weakref.ref(flag)
        before = tracemalloc.get_traced_memory()[0]
        with pytest.raises(ValueError) as raised:
            chain.greeks("bs", ["delta"], flag=flag, S=100.0, K=100.0, t=0.5, r=0.0, sigma=0.2)
        del flag
        assert held() is None
        assert tracemalloc.get_traced_memory()[0] - before < -3_000_000  # its 4 MB are gone
        assert raised.value.__notes__ == ["found in the flag of the element at index 999999"]
    finally:
        tracemalloc.stop()
        gc.enable()


@pytest.mark.skipif(not hasattr(np.dtypes, "StringDType"), reason="NumPy 1.x has no StringDType")
def test_variable_width_flags_cost_no_memory_by_their_longest_text():
    """5,000 flags, one of them 10,001 characters long (only the first
    counts): judged without a fixed-width copy of 5,000 times the longest."""
    texts = ["c", "P"] * 2499 + ["put" * 3334, "call"]
    flags = np.array(texts, dtype=np.dtypes.StringDType())
    S = np.linspace(90.0, 110.0, len(texts))
    tracemalloc.start()
    try:
        got = chain.greeks("bs", ["delta"], flag=flags, S=S, K=100.0, t=0.5, r=0.01, sigma=0.2)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20, peak
    assert (got["delta"].view(np.uint64) == delta_bits(texts, S=S)).all()
    # with missing values, each is refused as the module refuses what NumPy gives
    missing = np.array(["c", None, "p"], dtype=np.dtypes.StringDType(na_object=None))
    with pytest.raises(TypeError) as raised:
        chain.greeks("bs", ["delta"], flag=missing, **BASE)
    assert str(raised.value) == str(module_error(None))
    assert raised.value.__notes__ == ["found in the flag of the element at index 1, where the "
                                      "flag is missing"]


def test_text_the_module_takes_is_taken_and_its_refusals_are_its_own():
    """A code point beyond U+10FFFF, which NumPy's text holds: after a valid
    first character the module takes the flag, so the chain does; first,
    the module's own error. No internal assertion either way."""
    units = np.array([[0x63, 0x110000], [0x70, 0x61]], np.uint32).view("U2").ravel()
    got = chain.greeks("bs", ["delta"], flag=units, S=BASE["S"][:2], K=100.0, t=0.5, r=0.01,
                       sigma=0.2)
    assert (got["delta"].view(np.uint64) == delta_bits(list(units), S=BASE["S"][:2])).all()
    first = np.array([0x110000, 0x63], np.uint32).view("U2")
    want = module_error(first[0])
    with pytest.raises(type(want)) as raised:
        chain.greeks("bs", ["delta"], flag=first, **BASE)
    assert str(raised.value) == str(want)
    assert raised.value.__notes__ == ["found in the flag of the element at index 0"]


def test_flags_rewritten_by_another_thread_give_results_or_the_module_error():
    """Another thread turns one flag to 'x' and back while chains run:
    each call gives results or the module's error for 'x', never one of its
    own."""
    flags = np.array(["c"] * 200_000)
    S = np.full(flags.shape, 100.0)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            flags[123_456] = "x"
            flags[123_456] = "c"

    writer = threading.Thread(target=rewrite)
    writer.start()
    outcomes = set()
    try:
        for _ in range(40):
            try:
                chain.greeks("bs", ["delta"], flag=flags, S=S, K=100.0, t=0.5, r=0.0, sigma=0.2)
                outcomes.add("results")
            except ValueError as error:
                assert str(error) == str(module_error("x"))
                outcomes.add("refused")
    finally:
        stop.set()
        writer.join()
    assert outcomes <= {"results", "refused"}


class Stored(float):
    """A float whose __float__ says something else than the value it holds."""

    def __float__(self):
        return 9.7e-78


class Spot(int):
    """An int whose __float__ says something else than the value it holds."""

    def __float__(self):
        return 90.0


@pytest.mark.parametrize("number", [Stored(95.0), Spot(100)],
                         ids=["float subclass", "int subclass"])
@pytest.mark.parametrize("form", ["number", "list", "tuple", "nested list", "nested tuple",
                                  "object array", "mixed list"])
def test_every_container_reads_a_number_as_the_scalar_function_does(number, form):
    """The scalar functions read a float (a subclass too) by the double it
    holds and anything else, an int subclass too, through __float__: so
    does the chain, whether the number comes alone or in any container."""
    S = {"number": number, "list": [number, number], "tuple": (number, number),
         "nested list": [[number], [number]], "nested tuple": ((number, number),),
         "object array": np.array([number], dtype=object), "mixed list": [number, 1.5, True]}
    got = chain.greeks("bs", ["delta"], flag="p", S=S[form], K=100.0, t=0.5, r=0.01, sigma=0.2)
    want = sl.bs_delta("p", number, 100.0, 0.5, 0.01, 0.2)
    assert want != sl.bs_delta("p", int(number) if isinstance(number, int) else 9.7e-78,
                               100.0, 0.5, 0.01, 0.2)
    bits = np.atleast_1d(got["delta"]).ravel().view(np.uint64)
    assert (bits[:1 if form == "mixed list" else None] == np.float64(want).view(np.uint64)).all()


def test_text_written_into_an_object_array_while_it_converts_is_refused():
    """A __float__ that writes into a later element of its own array: the
    text it leaves there is refused as text given up front is, and an
    element it replaces is held while it converts."""
    strikes = np.empty(3, dtype=object)

    class Rewrites:
        def __float__(self):
            strikes[2] = "1.5"
            strikes[0] = 7.0  # drops this element's last reference but the door's
            return 100.0

    strikes[:] = [Rewrites(), 100.0, 100.0]
    with pytest.raises(TypeError, match=r"^argument 'K': 'str' object is not a number: '1.5' at "
                                        r"index 2$"):
        chain.greeks("bs", ["delta"], flag="c", S=100.0, K=strikes, t=0.5, r=0.01, sigma=0.2)
    # pandas' <NA> written so is a missing value, as one given up front is.
    pd = pytest.importorskip("pandas")

    class Drops:
        def __float__(self):
            strikes[2] = pd.NA
            return 100.0

    strikes[:] = [Drops(), 100.0, 100.0]
    got = chain.greeks("bs", ["delta"], flag="c", S=100.0, K=strikes, t=0.5, r=0.01, sigma=0.2)
    assert got["delta"].view(np.uint64)[2] == 0x7FF8000000000000
    assert got["delta"][0] == sl.bs_delta("c", 100.0, 100.0, 0.5, 0.01, 0.2)


# Each fault below ended the interpreter (a segfault, or a read of freed or
# foreign memory): each runs in an interpreter of its own, so that a crash
# fails its test instead of ending the run.

def run_apart(script, timeout=120):
    done = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_mask_of_another_shape_than_its_data_is_refused():
    said = run_apart("""
        import numpy as np
        from strikeline import chain
        K = np.ma.masked_array(np.full(10**6, 100.0), mask=False)
        K._mask = np.ones(1, bool)
        try:
            chain.greeks("bs", "delta", flag="c", S=100.0, K=K, t=0.5, r=0.03, sigma=0.2)
        except TypeError as error:
            print(error)
    """)
    assert said == ("argument 'K': a masked array's mask does not match its data: a mask of "
                    "shape (1,) for data of shape (1000000,)")


def test_inputs_dropped_from_the_dict_while_the_chain_reads_them_stay_alive():
    said = run_apart("""
        import numpy as np
        import strikeline as sl
        from strikeline import _engine
        inputs = {}

        class Clears:
            def __float__(self):
                inputs.clear()
                return 100.0

        inputs.update(flag="c", S=np.array([Clears()], dtype=object), K=np.array([95.0, 105.0]),
                      t=np.array([0.5]), r=0.03, sigma=np.array([0.2]))
        got = _engine.chain(False, "bs", ["delta"], None, inputs)["delta"]
        want = [sl.bs_delta("c", 100.0, K, 0.5, 0.03, 0.2) for K in (95.0, 105.0)]
        print(got.tolist() == want)
    """)
    assert said == "True"


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="POSIX interval timers")
def test_a_pass_made_by_a_signal_handler_is_not_watched():
    """A signal handler that makes a long pass of its own while a long pass
    runs (each such pass, watched, ran the next handler inside it, nesting
    until the C stack ran out): the handler's pass runs no handler, so a
    second signal's handler runs only once it has ended, and the outer pass
    ends with every result."""
    said = run_apart("""
        import signal
        import numpy as np
        from strikeline import chain
        state = {"depth": 0, "in_pass": None, "nested": 0, "intact": None}

        def handler(number, frame):
            if state["depth"] > 0:  # a second signal, come while the handler works
                state["nested"] += 1
                if state["in_pass"] is not None:
                    state["in_pass"][:] = 50.0  # a pass still reading would see this
                return
            state["depth"] += 1
            S = np.full(1 << 22, 100.0)
            state["in_pass"] = S
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            got = chain.greeks("bs", ["delta", "gamma"], flag="c", S=S, K=100.0, t=0.5,
                               r=0.01, sigma=0.2, threads=1)["delta"]
            state["in_pass"] = None
            state["intact"] = bool((got == got[0]).all())
            state["depth"] -= 1

        signal.signal(signal.SIGALRM, handler)
        price = np.full(1_000_000, 4.0)
        signal.setitimer(signal.ITIMER_REAL, 0.05)  # comes during the pass below
        iv = chain.implied_volatility("bs", price=price, S=100.0, K=105.0, t=0.5, r=0.01,
                                      flag="c", threads=1)
        print(state["intact"], state["nested"], bool((iv == iv[0]).all()))
    """)
    assert said == "True 1 True"


def test_a_chain_of_numpys_largest_dimension_count():
    """The results of a chain with as many dimensions as NumPy allows keep
    them; the block of every result lies flat behind them."""
    dims = 64 if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else 32
    shape = (1,) * (dims - 1) + (3,)
    S = np.linspace(90.0, 110.0, 3).reshape(shape)
    got = chain.greeks("bs", ["delta", "vega"], flag="c", S=S, K=100.0, t=0.5, r=0.01,
                       sigma=0.2)
    assert got["delta"].shape == shape and got["vega"].shape == shape
    assert (got["delta"].ravel().view(np.uint64) == delta_bits("c", S=S.ravel())).all()
    iv = chain.implied_volatility("bs", price=got["delta"] * 0 + 5.0, S=S, K=100.0, t=0.5,
                                  r=0.01, flag="c")
    assert iv.shape == shape


@pytest.mark.parametrize("flag, element", [
    (np.array([b"c", b"p", b"c"]), np.bytes_(b"c")),
    (np.array([1.5, 2.5, 3.5]), np.float64(1.5)),
    (np.array([1, 2, 3]), np.int64(1)),
    (np.bytes_(b"c"), np.bytes_(b"c")),
    (bytearray(b"cp"), bytearray(b"cp")),
    ([bytearray(b"c"), "p", "c"], bytearray(b"c")),
    (b"c", b"c"),
], ids=["bytes_", "float64", "int64", "one bytes_", "bytearray", "bytearray in a list", "bytes"])
def test_a_flag_error_names_the_type_as_the_scalar_function_does(flag, element):
    want = module_error(element)
    with pytest.raises(type(want)) as raised:
        chain.greeks("bs", ["delta"], flag=flag, **BASE)
    assert str(raised.value) == str(want)
    note = "found in the flag of the element at index 0"
    assert raised.value.__notes__ == [note]


# ---------------------------------------------------------------- Ctrl-C

INTERRUPTED = """
import sys, threading, time
import numpy as np
from strikeline import chain
n = int(sys.argv[3])
price = np.broadcast_to(np.float64(4.0), (n,))
S = np.broadcast_to(np.float64(100.0), (n,))

def solve():
    return chain.implied_volatility("bs", price=price, S=S, K=105.0, t=0.5, r=0.01, flag="c",
                                    threads=int(sys.argv[1]))

if sys.argv[2] == "main":
    print("started", flush=True)
    try:
        solve()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
else:
    # From another thread the pass runs to its end; the main thread's own
    # wait answers the signal.
    done, ended = [], threading.Event()
    def work():
        done.append(solve()[-1])
        ended.set()
    threading.Thread(target=work, daemon=True).start()
    print("started", flush=True)
    try:
        ended.wait()
    except KeyboardInterrupt:
        ended.wait(60)
        print("finished" if done and done[0] > 0 else "lost", time.monotonic(), flush=True)
"""


def interrupt(threads, where, n):
    """Starts a pass of n implied volatilities in a process of its own,
    sends SIGINT once it runs, and returns what the process said and how
    long after the signal."""
    process = subprocess.Popen([sys.executable, "-P", "-c", INTERRUPTED, str(threads), where,
                                str(n)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "started"
        time.sleep(0.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert out, err
    said, when = out.split()
    return said, float(when) - sent


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")
@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_pass_on_the_main_thread(threads):
    """3 x 10^7 implied volatilities (seconds of work) stop within 0.2 s of
    SIGINT with KeyboardInterrupt."""
    said, after = interrupt(threads, "main", 30_000_000)
    assert said == "interrupted"
    assert after < 0.2, after


@pytest.mark.primary
@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")
def test_a_pass_on_another_thread_runs_to_its_end():
    """A second or two of work on a worker thread: the signal reaches the
    main thread, and the pass ends with every result."""
    said, _ = interrupt(2, "worker", 10_000_000)
    assert said == "finished"
