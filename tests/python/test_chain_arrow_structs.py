"""Arrow data handed over through the C data interface as a producer lays it
out by hand (ctypes): structs that do not hold what they say are refused
with the argument named, never read beyond what they hold, and an error is
kept whatever the producer's release callback runs."""

import ctypes
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from strikeline import chain


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SchemaRelease),
    ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ArrayRelease),
    ("private_data", ctypes.c_void_p)]

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

RELEASED = []


# The producer's release callbacks run Python code, as a producer written in
# Python does.
@SchemaRelease
def _release_schema(schema):
    RELEASED.append("schema")
    schema.contents.release = SchemaRelease()


@ArrayRelease
def _release_array(array):
    RELEASED.append("array")
    array.contents.release = ArrayRelease()


class ArrowArrayStream(ctypes.Structure):
    pass


StreamSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                                ctypes.POINTER(ArrowSchema))
StreamNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                              ctypes.POINTER(ArrowArray))
StreamError = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [
    ("get_schema", StreamSchema), ("get_next", StreamNext), ("get_last_error", StreamError),
    ("release", StreamRelease), ("private_data", ctypes.c_void_p)]


@StreamRelease
def _release_stream(stream):
    RELEASED.append("stream")
    stream.contents.release = StreamRelease()


class FailingStream:
    """A stream of `schema` whose first batch fails (EIO), through
    __arrow_c_stream__."""

    def __init__(self, schema):
        def get_schema(stream, out):
            ctypes.memmove(out, ctypes.addressof(schema), ctypes.sizeof(ArrowSchema))
            return 0

        self.callbacks = (StreamSchema(get_schema), StreamNext(lambda stream, out: 5),
                          StreamError(lambda stream: None))
        self.stream = ArrowArrayStream(*self.callbacks, _release_stream)

    def __arrow_c_stream__(self, requested_schema=None):
        return _new_capsule(ctypes.addressof(self.stream), b"arrow_array_stream", None)


class Producer:
    """One schema and one array, handed out through __arrow_c_array__; it
    keeps alive everything they point to."""

    def __init__(self, schema, array, keep):
        self.schema, self.array, self.keep = schema, array, keep

    def __arrow_c_array__(self, requested_schema=None):
        return (_new_capsule(ctypes.addressof(self.schema), b"arrow_schema", None),
                _new_capsule(ctypes.addressof(self.array), b"arrow_array", None))


class Layout:
    """Builds schemas and arrays, keeping what they point to."""

    def __init__(self):
        self.keep = []

    def held(self, value):
        self.keep.append(value)
        return value

    def schema(self, format, name=b"", children=(), dictionary=None):
        schema = self.held(ArrowSchema(format=format, name=name, release=_release_schema))
        if children:
            pointers = (ctypes.POINTER(ArrowSchema) * len(children))(
                *(ctypes.pointer(child) for child in children))
            schema.n_children, schema.children = len(children), self.held(pointers)
        if dictionary is not None:
            schema.dictionary = ctypes.pointer(dictionary)
        return schema

    def array(self, length, buffers, children=(), dictionary=None, offset=0):
        array = self.held(ArrowArray(length=length, offset=offset, release=_release_array))
        pointers = (ctypes.c_void_p * max(len(buffers), 1))(
            *(None if b is None else ctypes.addressof(b) for b in buffers))
        array.n_buffers, array.buffers = len(buffers), self.held(pointers)
        if children:
            kids = (ctypes.POINTER(ArrowArray) * len(children))(
                *(ctypes.pointer(child) for child in children))
            array.n_children, array.children = len(children), self.held(kids)
        if dictionary is not None:
            array.dictionary = ctypes.pointer(dictionary)
        return array

    def values(self, kind, *values):
        return self.held((kind * len(values))(*values))

    def producer(self, schema, array):
        return Producer(schema, array, self.keep)


def a_table_column_without_format(layout):
    spots = layout.array(2, [None, layout.values(ctypes.c_double, 90.0, 110.0)])
    table = layout.array(2, [None], children=[spots])
    return "S", dict(data=layout.producer(
        layout.schema(b"+s", children=[layout.schema(None, b"S")]), table))


def a_dictionary_without_format(layout):
    indices = layout.values(ctypes.c_int8, 0, 0)
    values = layout.array(1, [None, layout.values(ctypes.c_double, 100.0)])
    return "S", dict(S=layout.producer(layout.schema(b"c", dictionary=layout.schema(None)),
                                       layout.array(2, [None, indices], dictionary=values)))


def a_dictionary_at_a_negative_offset(layout):
    indices = layout.values(ctypes.c_int8, 0, 1)
    values = layout.array(2, [None, layout.values(ctypes.c_double, 90.0, 110.0)],
                          offset=-(1 << 40))
    return "S", dict(S=layout.producer(layout.schema(b"c", dictionary=layout.schema(b"g")),
                                       layout.array(2, [None, indices], dictionary=values)))


def flags_of_text_in_a_dictionary_at_a_negative_offset(layout):
    indices = layout.values(ctypes.c_int8, 0, 1)
    texts = layout.array(2, [None, layout.values(ctypes.c_int32, 0, 1, 2),
                             layout.values(ctypes.c_char, b"c", b"p")], offset=-(1 << 40))
    return "flag", dict(flag=layout.producer(
        layout.schema(b"c", dictionary=layout.schema(b"u")),
        layout.array(2, [None, indices], dictionary=texts)))


def flags_of_numbers_without_data(layout):
    return "flag", dict(flag=layout.producer(layout.schema(b"i"), layout.array(2, [None])))


def flags_of_numbers_in_a_missing_dictionary(layout):
    indices = layout.values(ctypes.c_int8, 0, 0)
    return "flag", dict(flag=layout.producer(
        layout.schema(b"c", dictionary=layout.schema(b"i")), layout.array(2, [None, indices])))


def flags_of_numbers_indexed_beyond_their_dictionary(layout):
    indices = layout.values(ctypes.c_int8, 100, 100)
    values = layout.array(1, [None, layout.values(ctypes.c_int32, 7)])
    return "flag", dict(flag=layout.producer(
        layout.schema(b"c", dictionary=layout.schema(b"i")),
        layout.array(2, [None, indices], dictionary=values)))


def flags_of_binary_views_without_sizes(layout):
    # Two views of 20 bytes each in data buffer 0, whose size is not given.
    view = (20).to_bytes(4, "little") + b"xxxx" + bytes(8)
    views = layout.held(ctypes.create_string_buffer(2 * view, 32))
    data = layout.held(ctypes.create_string_buffer(64))
    return "flag", dict(flag=layout.producer(layout.schema(b"vz"),
                                             layout.array(2, [None, views, data, None])))


@pytest.mark.parametrize("make", [
    a_table_column_without_format,
    a_dictionary_without_format,
    a_dictionary_at_a_negative_offset,
    flags_of_text_in_a_dictionary_at_a_negative_offset,
    flags_of_numbers_without_data,
    flags_of_numbers_in_a_missing_dictionary,
    flags_of_numbers_indexed_beyond_their_dictionary,
    flags_of_binary_views_without_sizes,
], ids=lambda make: make.__name__.replace("_", " "))
def test_malformed_arrow_data_is_refused_with_its_argument_named(make):
    layout = Layout()
    name, given = make(layout)
    inputs = dict(flag="c", S=100.0, K=100.0, t=0.5, r=0.01, sigma=0.2)
    del inputs[name]
    RELEASED.clear()
    with pytest.raises(ValueError, match=f"argument '{name}': the Arrow data is malformed"):
        chain.greeks("bs", ["delta"], as_frame=False, **inputs, **given)
    assert RELEASED.count("schema") == 1 and RELEASED.count("array") == 1


def test_an_error_outlives_a_release_callback_that_runs_python():
    """A producer's release callbacks may run Python code; the error that
    made the chain let go of the producer's data is the one raised."""
    layout = Layout()
    texts = layout.array(2, [None, layout.values(ctypes.c_int32, 0, 1, 2),
                             layout.values(ctypes.c_char, b"c", b"p")])
    inputs = dict(flag="c", K=100.0, t=0.5, r=0.01, sigma=0.2)
    RELEASED.clear()
    with pytest.raises(TypeError, match="argument 'S': a column of text \\(Arrow type string\\) "
                                        "where numbers belong; row 0 holds 'c'"):
        chain.greeks("bs", ["delta"], S=layout.producer(layout.schema(b"u"), texts), **inputs)
    assert RELEASED == ["array", "schema"]
    RELEASED.clear()
    with pytest.raises(RuntimeError, match="argument 'S': the Arrow stream failed while reading a "
                                           "batch: no message"):
        chain.greeks("bs", ["delta"], S=FailingStream(layout.schema(b"g")), **inputs)
    assert sorted(RELEASED) == ["schema", "stream"]
    # Well-formed data from such a producer gives the NumPy road's bits.
    numbers = layout.array(2, [None, layout.values(ctypes.c_double, 90.0, 110.0)])
    got = chain.greeks("bs", ["delta"], S=layout.producer(layout.schema(b"g"), numbers),
                       **inputs)["delta"]
    want = chain.greeks("bs", ["delta"], S=np.array([90.0, 110.0]), **inputs)["delta"]
    assert (got.view(np.uint64) == want.view(np.uint64)).all()


# A struct that gives no buffers, or a stream without callbacks, was read
# through a null pointer: each runs in an interpreter of its own, so that a
# crash fails the test instead of ending the run.

def _refusals_in_a_fresh_interpreter(body):
    script = textwrap.dedent(f"""
        import ctypes, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from test_chain_arrow_structs import *
        inputs = dict(flag="c", S=100.0, K=100.0, t=0.5, r=0.01, sigma=0.2)
        def refusal(name, given):
            call = {{k: v for k, v in inputs.items() if k != name}}
            try:
                chain.greeks("bs", ["delta"], as_frame=False, **call, **given)
            except Exception as error:
                print(f"{{type(error).__name__}}: {{error}}")
            else:
                print("no error")
    """) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_arrays_without_buffers_are_refused_not_read():
    lines = _refusals_in_a_fresh_interpreter("""
        layout = Layout()
        def bare(length, n_buffers, null_count=0, **more):
            array = layout.array(length, [], **more)
            array.n_buffers, array.buffers, array.null_count = n_buffers, None, null_count
            return array
        numbers = layout.array(2, [None, layout.values(ctypes.c_double, 90.0, 110.0)])
        refusal("K", dict(K=layout.producer(layout.schema(b"g"), bare(3, 2))))
        refusal("K", dict(K=layout.producer(layout.schema(b"g"), bare(3, 2, null_count=-1))))
        refusal("flag", dict(flag=layout.producer(layout.schema(b"u"), bare(3, 3))))
        indices = layout.values(ctypes.c_int8, 0, 0)
        refusal("K", dict(K=layout.producer(
            layout.schema(b"c", dictionary=layout.schema(b"g")),
            layout.array(2, [None, indices], dictionary=bare(1, 2)))))
        table = bare(2, 1, children=[numbers])
        refusal("K", dict(data=layout.producer(
            layout.schema(b"+s", children=[layout.schema(b"g", b"K")]), table)))
    """)
    assert len(lines) == 5
    for line in lines:
        assert line == ("ValueError: argument '{}': the Arrow data is malformed: an array has "
                        "no buffers".format("flag" if "flag" in line else "K"))


def test_streams_without_callbacks_are_refused_not_called():
    lines = _refusals_in_a_fresh_interpreter("""
        layout = Layout()
        for missing in ("get_schema", "get_next"):
            stream = FailingStream(layout.schema(b"g"))
            setattr(stream.stream, missing, StreamSchema() if missing == "get_schema"
                    else StreamNext())
            refusal("K", dict(K=stream))
    """)
    assert lines == ["ValueError: argument 'K': the Arrow data is malformed: the stream has no "
                     "get_schema or get_next callback"] * 2


@pytest.mark.parametrize("scale", [-(1 << 31), 1 << 31, -(1 << 40)])
def test_a_decimal_scale_that_an_int_cannot_hold_is_refused(scale):
    layout = Layout()
    five = layout.values(ctypes.c_int64, 5)
    inputs = dict(flag="c", S=100.0, t=0.5, r=0.01, sigma=0.2)
    with pytest.raises(ValueError, match="argument 'K': the Arrow data is malformed: a decimal's "
                                         "scale out of range"):
        chain.greeks("bs", ["delta"], K=layout.producer(
            layout.schema(f"d:10,{scale},64".encode()), layout.array(1, [None, five])), **inputs)
    # The widest scale an int negates is read: 5e-2147483647 is 0.
    widest = layout.schema(f"d:10,{(1 << 31) - 1},64".encode())
    got = chain.greeks("bs", ["delta"], K=layout.producer(widest, layout.array(1, [None, five])),
                       **inputs)
    assert got["delta"][0] == 1.0
