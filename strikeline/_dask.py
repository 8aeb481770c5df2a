"""The chain over Dask collections: the same NumPy road, lazily, block by block.

`strikeline.chain` hands over to this module when an input is a Dask array or
`data` is a Dask DataFrame; Dask is imported here and only here, so it is never
loaded for NumPy or pandas inputs. Each task makes one pass of the engine on
one thread unless told otherwise: Dask owns the parallelism here, and since
the pass releases the interpreter lock, a worker with several threads runs
that many tasks at once.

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
from dask.base import tokenize

from . import _evaluate


def greeks(model, quantities, inputs, *, data, as_frame, threads=None, road=_evaluate.GREEKS,
           solver="newton"):
    """The Dask road of `chain.greeks`: `quantities` is the validated tuple,
    `inputs` maps every input name of the model on `road` to its value. On
    the quotes road the implied volatility comes first, found by
    `solver`."""
    _evaluate.thread_count(threads, 0)  # a bad count is refused at once
    outputs = ((_evaluate.IMPLIED,) if road == _evaluate.QUOTES else ()) + tuple(quantities)
    if _is_frame_road(data, inputs):
        import pandas as pd
        frame = _frame_road(model, quantities, inputs, threads, road=road, solver=solver,
                            meta=pd.DataFrame({q: np.empty(0) for q in outputs}))
        if as_frame is False:
            return {q: frame[q].to_dask_array() for q in outputs}
        return frame

    arrays, shape = _arrays(inputs)
    probe = _evaluate_block(model, quantities, _probe_inputs(arrays), road=road, solver=solver)
    if not outputs:  # nothing to compute, as on the NumPy road
        if as_frame:
            _one_dimensional(shape)
            import dask.dataframe as dd
            return dd.from_dask_array(da.empty(shape + (0,), chunks=(-1, 0)), columns=[])
        return {}
    result = _blockwise(model, quantities, arrays, shape, threads, road=road, solver=solver,
                        dtype=probe[outputs[0]].dtype)
    if as_frame:
        _one_dimensional(shape)
        import dask.dataframe as dd
        if len(outputs) == 1:
            return dd.from_dask_array(result, columns=outputs[0]).to_frame()
        return dd.from_dask_array(result.T, columns=list(outputs))
    if len(outputs) == 1:
        return {outputs[0]: result}
    return {q: result[i] for i, q in enumerate(outputs)}


def implied_volatility(model, inputs, *, data, as_frame, threads=None, solver="newton"):
    """The Dask road of `chain.implied_volatility`, by `solver`."""
    _evaluate.thread_count(threads, 0)  # a bad count is refused at once
    if _is_frame_road(data, inputs):
        import pandas as pd
        series = _frame_road(model, None, inputs, threads, road=_evaluate.IMPLIED_ROAD,
                             solver=solver, meta=pd.Series(np.empty(0), name=_evaluate.IMPLIED))
        if as_frame is False:
            return series.to_dask_array()
        return series

    arrays, shape = _arrays(inputs)
    road = _evaluate.IMPLIED_ROAD
    probe = _evaluate_block(model, None, _probe_inputs(arrays), road=road, solver=solver)
    result = _blockwise(model, None, arrays, shape, threads, road=road, solver=solver,
                        dtype=probe.dtype)
    if as_frame:
        _one_dimensional(shape)
        import dask.dataframe as dd
        return dd.from_dask_array(result).rename(_evaluate.IMPLIED)
    return result


def _evaluate_block(model, quantities, inputs, offset=None, threads=None, *, road, solver,
                    **where):
    """The chain's NumPy road on one block, on one thread unless told
    otherwise: quantity -> array, or the implied volatility alone on the
    implied road, found by `solver`. `where` names a frame's rows (labels,
    partition)."""
    return _evaluate.evaluate(model, quantities, inputs, road=road, index_offset=offset,
                              threads=1 if threads is None else threads, solver=solver,
                              **where)


def _outputs(quantities, road):
    """The names of a block's results, in their order."""
    if road == _evaluate.IMPLIED_ROAD:
        return (_evaluate.IMPLIED,)
    return ((_evaluate.IMPLIED,) if road == _evaluate.QUOTES else ()) + tuple(quantities)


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
        else:
            if isinstance(value, np.ma.MaskedArray) and name != "flag":
                # Dask keeps a masked array's chunks masked: its missing
                # elements reach the blocks.
                array = value
            elif name == "flag" and not isinstance(value, str):
                # As the NumPy road takes flags: the objects given, since
                # NumPy would make text of numbers and bytes.
                array = _evaluate._flag_array(value)
            else:
                try:
                    array = np.asarray(value)
                except ValueError as error:  # a ragged sequence
                    raise ValueError(f"argument '{name}': {error}") from error
            if array.ndim > 0:
                value = da.from_array(array, chunks=-1)
        arrays[name] = value
        shapes[name] = np.shape(value)
    return arrays, _evaluate.broadcast_shape(shapes)


def _probe_inputs(arrays):
    """One element of each input's type, for a call of the NumPy road at
    graph time: it raises at once what the types alone tell (a non-numeric
    array, a number for the flag) and gives the result's dtype."""
    probe = {}
    for name, value in arrays.items():
        if isinstance(value, da.Array):
            dtype = value.dtype
            if name == "flag" and dtype.kind in "USOT":
                value = "c"
            else:
                value = np.zeros((), dtype=dtype)
        probe[name] = value
    return probe


def _blockwise(model, quantities, arrays, shape, threads, *, road, solver, dtype):
    """The NumPy road on every block. With several quantities, each block's
    result is their stack, the quantity first.

    The inputs are cut to common chunks first (dimensions of length one
    broadcast), so the result's chunks are known before Dask lays out the
    blocks; Dask then tells each task where its block lies, with no task of
    its own for that."""
    ndim = len(shape)
    pairs = []
    for value in arrays.values():
        if isinstance(value, da.Array):
            pairs += [value, tuple(range(ndim - value.ndim, ndim))]
        else:
            pairs += [value, None]
    chunks, unified = unify_chunks(*pairs)
    chunks = tuple(chunks[d] for d in range(ndim))
    options = {}
    outputs = _outputs(quantities, road)
    if len(outputs) > 1:
        options = {"new_axis": [0], "chunks": ((len(outputs),),) + chunks}
    meta = np.empty((0,) * (ndim + len(options.get("new_axis", ()))), dtype=dtype)
    names = tuple(arrays)
    # The key names the work and is equal for equal graphs, as Dask's own
    # are: the solver is part of the work.
    name = "strikeline-" + road + "-" + tokenize(model, quantities, road, solver, names,
                                                  *unified)
    return da.map_blocks(_block, *unified, dtype=dtype, meta=meta, name=name, **options,
                         model=model, quantities=quantities, names=names, threads=threads,
                         road=road, solver=solver)


def _block(*blocks, model, quantities, names, threads, road, solver, block_info=None):
    """The task of one block: the inputs' blocks in the order of `names`.
    (A plain function with its settings as keywords: Dask ships and runs
    that far faster than a callable object.)"""
    location = block_info[None]["array-location"]
    outputs = _outputs(quantities, road)
    if len(outputs) > 1:
        location = location[1:]
    offset = tuple(start for start, _ in location)
    result = _evaluate_block(model, quantities, dict(zip(names, blocks)), offset, threads,
                             road=road, solver=solver)
    if road == _evaluate.IMPLIED_ROAD:
        return result
    if len(outputs) == 1:
        return result[outputs[0]]
    return np.stack([result[q] for q in outputs])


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


def _frame_road(model, quantities, inputs, threads, *, road, solver, meta):
    """The NumPy road on each partition of the columns; the undimensioned
    inputs go whole to every partition. The columns must be cut into the
    same number of partitions; that their rows match is checked per
    partition."""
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
        raise TypeError("a Dask DataFrame was given as data, but every input is a single value")
    counts = {name: column.npartitions for name, column in columns.items()}
    if len(set(counts.values())) > 1:
        raise ValueError("the Dask columns are cut into different numbers of partitions: "
                         + ", ".join(f"'{n}' {c}" for n, c in counts.items()))
    return dd.map_partitions(_partition, *columns.values(), meta=meta, align_dataframes=False,
                             enforce_metadata=False, token="strikeline-" + road,
                             model=model, quantities=quantities, names=tuple(columns),
                             constants=constants, threads=threads, road=road, solver=solver)


def _partition(*series, model, quantities, names, constants, threads, road, solver,
               partition_info=None):
    """The task of one partition: checks that the columns' rows match, calls
    the NumPy road on the columns and puts the partition's index back."""
    import pandas as pd
    number = partition_info["number"] if partition_info else None
    index = series[0].index
    for name, column in zip(names[1:], series[1:]):
        if not column.index.equals(index):
            raise ValueError(f"the index of column '{name}' differs from that of "
                             f"'{names[0]}' in partition {number}")
    inputs = dict(constants)
    inputs.update(zip(names, series))
    # A bad flag is named by its row's label: a position counted from the
    # partition's first row says nothing of the row in the whole frame.
    result = _evaluate_block(model, quantities, inputs, threads=threads, road=road, labels=index,
                             partition=number, solver=solver)
    if road == _evaluate.IMPLIED_ROAD:
        return pd.Series(result, index=index, name=_evaluate.IMPLIED)
    return pd.DataFrame(result, index=index, columns=list(_outputs(quantities, road)))
