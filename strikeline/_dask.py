"""The chain over Dask collections: the same NumPy road, lazily, block by block.

`strikeline.chain` hands over to this module when an input is a Dask array or
`data` is a Dask DataFrame; Dask is imported here and only here, so it is never
loaded for NumPy or pandas inputs.

Dask arrays. The inputs are broadcast by NumPy's rules and the result keeps
their chunks. Each output block is one call of the chain's NumPy road on the
matching blocks of the inputs, told the block's place in the whole array so
that an error names the element's global index. `greeks` computes every
quantity of a block in one task (a stack with the quantity first) and hands
out one slice of it per quantity, so that computing them together evaluates
each block once.

Dask DataFrames. Each partition is one call of the NumPy road on its columns;
a column or row count is never asked of Dask ahead of time. The rows of a
partition are known only by their index labels, so an error names the label.
"""

import sys

import dask.array as da
import numpy as np
from dask.array.core import unify_chunks

from . import chain


def greeks(model, quantities, inputs, *, data, as_frame):
    """The Dask road of `chain.greeks`: `quantities` is the validated tuple,
    `inputs` maps every input name of the model to its value."""
    if _is_frame_road(data, inputs):
        import pandas as pd
        frame = _frame_road(inputs, _GreeksPartition(model, quantities),
                            meta=pd.DataFrame({q: np.empty(0) for q in quantities}))
        if as_frame is False:
            return {q: frame[q].to_dask_array() for q in quantities}
        return frame

    arrays, shape = _arrays(inputs)
    probe = chain._evaluate_greeks(model, quantities, _probe_inputs(arrays))
    stacked = _blockwise(_GreeksBlock(model, quantities), arrays, shape,
                         dtype=probe[quantities[0]].dtype, quantities=len(quantities))
    if as_frame:
        _one_dimensional(shape)
        import dask.dataframe as dd
        return dd.from_dask_array(stacked.T, columns=list(quantities))
    return {q: stacked[i] for i, q in enumerate(quantities)}


def implied_volatility(model, inputs, *, data, as_frame):
    """The Dask road of `chain.implied_volatility`."""
    if _is_frame_road(data, inputs):
        import pandas as pd
        series = _frame_road(inputs, _ImpliedPartition(model),
                             meta=pd.Series(np.empty(0), name=_IMPLIED_NAME))
        if as_frame is False:
            return series.to_dask_array()
        return series

    arrays, shape = _arrays(inputs)
    probe = chain._evaluate_implied(model, _probe_inputs(arrays))
    result = _blockwise(_ImpliedBlock(model), arrays, shape, dtype=probe.dtype)
    if as_frame:
        _one_dimensional(shape)
        import dask.dataframe as dd
        return dd.from_dask_array(result).rename(_IMPLIED_NAME)
    return result


_IMPLIED_NAME = "implied_volatility"


# -- Dask arrays ------------------------------------------------------------

def _arrays(inputs):
    """Each input as a Dask array (a NumPy array or sequence becomes one
    chunk, which Dask cuts to the other inputs' chunks) or, when it has no
    dimension, as itself, handed whole to every block. Also the broadcast
    shape, checked at once by the chain's own rule."""
    arrays = {}
    shapes = {}
    for name, value in inputs.items():
        if isinstance(value, da.Array):
            if any(np.isnan(n) for n in value.shape):
                raise ValueError(
                    f"argument '{name}': the Dask array's chunk sizes are unknown; "
                    f"call its compute_chunk_sizes() first")
        elif np.ndim(value) > 0:
            value = da.from_array(np.asarray(value), chunks=-1)
        arrays[name] = value
        shapes[name] = np.shape(value)
    return arrays, chain._broadcast_shape(shapes)


def _probe_inputs(arrays):
    """One element of each input's type, for a call of the NumPy road at
    graph time: it raises at once what the types alone tell (a non-numeric
    array, a number for the flag) and gives the result's dtype."""
    probe = {}
    for name, value in arrays.items():
        if isinstance(value, da.Array):
            dtype = value.dtype
            if name == "flag" and dtype.kind in "USO":
                value = "c"
            else:
                value = np.zeros((), dtype=dtype)
        probe[name] = value
    return probe


def _blockwise(function, arrays, shape, *, dtype, quantities=0):
    """`function(inputs, offset)` on every block, where `inputs` maps names to
    the blocks (or the undimensioned values) and `offset` is the block's
    first element in the whole result. With `quantities`, each block's
    result has a leading axis of that length.

    The inputs are cut to common chunks first (dimensions of length one
    broadcast); then one small array per dimension carries each block's
    first index, one element per block, so that it lines up block for block
    with the inputs."""
    ndim = len(shape)
    pairs = []
    for value in arrays.values():
        if isinstance(value, da.Array):
            pairs += [value, tuple(range(ndim - value.ndim, ndim))]
        else:
            pairs += [value, None]
    chunks, unified = unify_chunks(*pairs)
    unified = [x for array, index in zip(unified, pairs[1::2]) for x in (array, index)]
    for d in range(ndim):
        sizes = chunks.get(d, (shape[d],))
        starts = np.concatenate(([0], np.cumsum(sizes[:-1], dtype=np.int64)))
        unified += [da.from_array(starts, chunks=1), (d,)]
    out_index = tuple(range(ndim))
    new_axes = {}
    if quantities:
        out_index = (ndim,) + out_index
        new_axes = {ndim: quantities}
    meta = np.empty((0,) * len(out_index), dtype=dtype)
    return da.blockwise(_BlockCall(function, tuple(arrays)), out_index, *unified,
                        new_axes=new_axes, align_arrays=False, dtype=dtype, meta=meta)


class _BlockCall:
    """The task of one block: names the positional blocks that Dask passes,
    the inputs' first and the block's starts after them. A class rather than
    a closure, so that workers unpickle it by reference to this module."""

    def __init__(self, function, names):
        self.function = function
        self.names = names

    def __call__(self, *blocks):
        count = len(self.names)
        offset = tuple(int(start[0]) for start in blocks[count:])
        return self.function(dict(zip(self.names, blocks[:count])), offset)


class _GreeksBlock:
    def __init__(self, model, quantities):
        self.model = model
        self.quantities = quantities

    def __call__(self, inputs, offset):
        result = chain._evaluate_greeks(self.model, self.quantities, inputs,
                                        index_offset=offset)
        return np.stack([result[q] for q in self.quantities])


class _ImpliedBlock:
    def __init__(self, model):
        self.model = model

    def __call__(self, inputs, offset):
        return chain._evaluate_implied(self.model, inputs, index_offset=offset)


def _one_dimensional(shape):
    if len(shape) != 1:
        raise ValueError(f"a frame holds one-dimensional results, but the inputs broadcast "
                         f"to shape {shape}; pass as_frame=False for arrays")


# -- Dask DataFrames --------------------------------------------------------

def _is_frame_road(data, inputs):
    """Whether a Dask DataFrame or Series is among the inputs; none can be
    unless the user has imported Dask's DataFrames."""
    dd = sys.modules.get("dask.dataframe")
    if dd is None:
        return False
    return isinstance(data, dd.DataFrame) or any(
        isinstance(value, (dd.Series, dd.DataFrame)) for value in inputs.values())


def _frame_road(inputs, partition, *, meta):
    """`partition` on each partition of the columns; the undimensioned inputs
    go whole to every partition. The columns must be cut into the same
    partitions; that their rows match is checked per partition."""
    import dask.dataframe as dd
    columns = {}
    constants = {}
    for name, value in inputs.items():
        if isinstance(value, dd.Series):
            columns[name] = value
        elif isinstance(value, (da.Array, dd.DataFrame)) or np.ndim(value) > 0:
            raise TypeError(
                f"argument '{name}': with a Dask DataFrame, an input is one of its columns "
                f"or a single value, not {type(value).__name__}")
        else:
            constants[name] = value
    if not columns:
        raise TypeError("a Dask DataFrame was given as data, but no input is taken from it")
    counts = {name: column.npartitions for name, column in columns.items()}
    if len(set(counts.values())) > 1:
        raise ValueError("the Dask columns are cut into different numbers of partitions: "
                         + ", ".join(f"'{n}' {c}" for n, c in counts.items()))
    names = tuple(columns)
    return dd.map_partitions(_PartitionCall(partition, names, constants), *columns.values(),
                             meta=meta, align_dataframes=False, enforce_metadata=False)


class _PartitionCall:
    """The task of one partition: checks that the columns' rows match, calls
    the NumPy road on their values and puts the partition's index back."""

    def __init__(self, road, names, constants):
        self.road = road
        self.names = names
        self.constants = constants

    def __call__(self, *series, partition_info=None):
        number = partition_info["number"] if partition_info else None
        index = series[0].index
        for name, column in zip(self.names[1:], series[1:]):
            if not column.index.equals(index):
                raise ValueError(f"the index of column '{name}' differs from that of "
                                 f"'{self.names[0]}' in partition {number}")
        inputs = dict(self.constants)
        inputs.update((name, column.to_numpy()) for name, column in zip(self.names, series))
        try:
            return self.road.frame(self.road.evaluate(inputs), index)
        except ValueError as error:
            if "flag" in self.names:
                position = self._first_bad_flag(inputs)
                if position is not None:
                    # The NumPy road counted from the partition's first row;
                    # the label names the row in the whole frame.
                    error.__notes__ = [
                        f"the element is the row labelled {index[position]!r} "
                        f"(row {position} of partition {number})"]
            raise

    def _first_bad_flag(self, inputs):
        """The position of the first flag that the NumPy road refuses: each
        distinct flag is judged on one element, in order of appearance."""
        import pandas as pd
        flags = inputs["flag"]
        for value in pd.unique(flags):
            probe = {name: 1.0 for name in inputs}
            probe.update((name, v) for name, v in self.constants.items() if np.ndim(v) == 0)
            probe["flag"] = value
            try:
                self.road.evaluate(probe)
            except ValueError:
                return int(np.flatnonzero(flags == value)[0])
        return None


class _GreeksPartition:
    def __init__(self, model, quantities):
        self.model = model
        self.quantities = quantities

    def evaluate(self, inputs):
        return chain._evaluate_greeks(self.model, self.quantities, inputs)

    def frame(self, result, index):
        import pandas as pd
        return pd.DataFrame(result, index=index, columns=list(self.quantities))


class _ImpliedPartition:
    def __init__(self, model):
        self.model = model

    def evaluate(self, inputs):
        return chain._evaluate_implied(self.model, inputs)

    def frame(self, result, index):
        import pandas as pd
        return pd.Series(result, index=index, name=_IMPLIED_NAME)
