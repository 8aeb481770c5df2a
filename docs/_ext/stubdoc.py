"""The package's type stubs read as text: each function's parameters, their
annotations and its docstring, for the reference pages.

The module's functions carry no docstrings, so the stubs are read with `ast`
rather than imported; the Python entry points of strikeline.chain and
strikeline.polars carry docstrings, which tools/make-stubs copies into
their stubs. Where a stub overloads a function, the overload that
holds the docstring is the one documented. Nothing here needs Sphinx, so the
test suite imports this module on its own.
"""

import ast
import dataclasses
import inspect
import pathlib
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_STUB = ROOT / "strikeline" / "_strikeline.pyi"
CHAIN_STUB = ROOT / "strikeline" / "chain.pyi"
POLARS_STUB = ROOT / "strikeline" / "polars.pyi"
# The package's Python modules whose functions have pages of their own, and
# the stub of each.
PYTHON_MODULES = {"chain": CHAIN_STUB, "polars": POLARS_STUB}
# Where the reference's page of each entry point is, under the site's root.
PAGES = "reference/generated"


@dataclasses.dataclass(frozen=True)
class Parameter:
    name: str
    kind: inspect._ParameterKind
    annotation: str | None
    default: str | None


@dataclasses.dataclass(frozen=True)
class StubFunction:
    name: str
    parameters: tuple[Parameter, ...]
    returns: str | None
    docstring: str

    def names(self):
        return tuple(p.name for p in self.parameters)

    def signature(self, annotated=True):
        """The parameter list and return annotation as Python writes them,
        with `*` and `**` where the stub has them; `annotated=False` leaves
        the annotations out."""
        P = inspect.Parameter
        kinds = [p.kind for p in self.parameters]
        parts = []
        for i, p in enumerate(self.parameters):
            before = kinds[i - 1] if i else None
            if before is P.POSITIONAL_ONLY and p.kind is not P.POSITIONAL_ONLY:
                parts.append("/")
            if (p.kind is P.KEYWORD_ONLY and before is not P.KEYWORD_ONLY
                    and P.VAR_POSITIONAL not in kinds):
                parts.append("*")
            text = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
            if annotated and p.annotation:
                text += f": {p.annotation}"
            if p.default is not None:
                text += f" = {p.default}" if annotated and p.annotation else f"={p.default}"
            parts.append(text)
        if kinds and kinds[-1] is P.POSITIONAL_ONLY:
            parts.append("/")
        text = f"({', '.join(parts)})"
        if annotated and self.returns:
            text += f" -> {self.returns}"
        return text


def _parameters(arguments):
    """The parameters of an `ast.arguments`, in order, with their kinds."""
    def unparse(node):
        return ast.unparse(node) if node is not None else None

    positional = [*arguments.posonlyargs, *arguments.args]
    # Defaults belong to the last positional parameters.
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    out = []
    for i, (argument, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(arguments.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append(Parameter(argument.arg, kind, unparse(argument.annotation), unparse(default)))
    if arguments.vararg:
        out.append(Parameter(arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL,
                             unparse(arguments.vararg.annotation), None))
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        out.append(Parameter(argument.arg, inspect.Parameter.KEYWORD_ONLY,
                             unparse(argument.annotation), unparse(default)))
    if arguments.kwarg:
        out.append(Parameter(arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD,
                             unparse(arguments.kwarg.annotation), None))
    return tuple(out)


def read_stub(path):
    """{name: StubFunction} of every top-level function of the stub at
    `path`. Of overloads, the one with a docstring counts; a function none
    of whose definitions has a docstring is refused, as is one with two."""
    tree = ast.parse(pathlib.Path(path).read_text(encoding="utf-8"), filename=str(path))
    definitions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            definitions.setdefault(node.name, []).append(node)
    functions = {}
    for name, nodes in definitions.items():
        documented = [node for node in nodes if ast.get_docstring(node) is not None]
        if len(documented) != 1:
            raise ValueError(f"{path}: {name} has {len(documented)} definitions with a "
                             "docstring; the reference takes exactly one")
        node = documented[0]
        functions[name] = StubFunction(name, _parameters(node.args),
                                       ast.unparse(node.returns) if node.returns else None,
                                       ast.get_docstring(node))
    return functions


def differences(stub, function):
    """How the stub's parameters differ from the runtime function's, as text
    (empty when names and kinds agree)."""
    actual = tuple((p.name, p.kind) for p in inspect.signature(function).parameters.values())
    written = tuple((p.name, p.kind) for p in stub.parameters)
    if actual == written:
        return ""
    def show(params):
        return ", ".join(f"{name} ({kind.description})" for name, kind in params)
    return f"{stub.name}: the stub has ({show(written)}), the function takes ({show(actual)})"


def load_make_stubs():
    """tools/make-stubs as a module: its loader of quantities.toml and its
    table of which function belongs to which quantity and model."""
    path = ROOT / "tools" / "make-stubs"
    module = types.ModuleType("make_stubs")
    module.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


def entry_points(package):
    """The qualified name of every entry point that has a page of its own, in
    the order the reference lists them: the module's functions as
    `package.__all__` lists them, then strikeline.chain's and
    strikeline.polars' as their stubs do."""
    names = [f"strikeline.{name}" for name in package.__all__ if name != "__version__"]
    for module, stub in PYTHON_MODULES.items():
        names += [f"strikeline.{module}.{name}" for name in read_stub(stub)]
    return names


def page(qualified):
    """The docname of the page of the entry point `qualified`."""
    return f"{PAGES}/{qualified}"


def stub_of(qualified, stubs=None):
    """The StubFunction of the entry point `qualified` (strikeline.NAME or
    strikeline.MODULE.NAME); `stubs` maps a stub's path to what read_stub
    read from it, for a caller that reads each once."""
    parts = qualified.split(".")
    path = MODULE_STUB if len(parts) == 2 else PYTHON_MODULES[parts[1]]
    read = stubs[path] if stubs is not None else read_stub(path)
    return read[parts[-1]]
