# The native pass of strikeline.chain and its door, private to the package.
from collections.abc import Callable
from typing import Any, final

QUANTITIES: tuple[str, ...]
MAX_THREADS: int
THREADED_WORK: int
IMPLIED_WEIGHT: int

@final
class Entry:
    def __new__(cls, function: Callable[..., Any], implied: bool, /) -> Entry: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

@final
class Prepared:
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def names(self) -> tuple[str, ...]: ...
    @property
    def missing(self) -> Any: ...
    def run(self, threads: Any, /) -> tuple[Any, tuple[Any, ...]]: ...

@final
class ArrowTable:
    @property
    def names(self) -> tuple[str, ...]: ...
    @property
    def rows(self) -> int: ...
    def column(self, index: int, /) -> ArrowColumn: ...

@final
class ArrowColumn: ...

def chain(
    implied: bool, model: Any, quantities: Any, threads: Any, inputs: dict[str, Any], /
) -> Any: ...
def prepare(
    model: str,
    road: str,
    quantities: tuple[str, ...],
    values: tuple[Any, ...],
    labels: Any,
    partition: Any,
    offset: Any,
    lookup: Any,
    kinds: Any,
    solver: str = ...,
    /,
) -> Prepared: ...
def flag_kinds(flags: Any, /) -> tuple[Any, int]: ...
def arrow_table(producer: Any, /) -> ArrowTable: ...
