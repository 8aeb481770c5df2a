# The native pass of strikeline.chain, private to the package.
from typing import Any

QUANTITIES: tuple[str, ...]
MAX_THREADS: int

def flag_kind(text: str, /) -> int | None: ...
def flag_kinds(flags: Any, out: Any, /) -> int: ...
def arrow_flag_kinds(
    validity: Any, offsets: Any, wide: bool, data: Any, offset: int, out: Any, /
) -> int: ...
def evaluate(
    model: str,
    quantities: tuple[str, ...],
    operands: tuple[Any, ...],
    outputs: tuple[Any, ...],
    threads: int,
    strategy: str = ...,
    /,
) -> int: ...
