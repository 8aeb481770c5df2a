"""Why the compiled module could not be imported, told plainly.

Imported by the package's ``__init__`` only when ``from . import
_strikeline`` has failed. The common cause is a Python started in a checkout:
it puts the folder it starts in (or the folder of the script it runs) first
on ``sys.path``, so the source folder ``strikeline/``, where the module is
not built, is found before the installed package. Python itself then reports
a "partially initialized module ... (most likely due to a circular import)",
which says nothing of that.
"""

import importlib.machinery
import os
import sys
from pathlib import Path

MODULE = "_strikeline"
# One header that every checkout holds and no installed package does.
SOURCE_MARK = Path("core") / "conventions.hpp"
# Where a checkout's `make demo` and `make test` install the package.
BUILD_PYTHON = Path("build") / "venv" / "main" / "bin" / "python"


def compiled_module_in(folder):
    """The file of the compiled module in a package folder, or None."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = folder / (MODULE + suffix)
        if candidate.is_file():
            return candidate
    return None


def installed_elsewhere(checkout):
    """The first package folder on sys.path, outside `checkout`, that holds
    the compiled module: the package that the source folder hides."""
    for entry in sys.path:
        try:
            folder = Path(entry or os.getcwd()).resolve()
        except OSError:
            continue
        if folder == checkout:
            continue
        if compiled_module_in(folder / "strikeline") is not None:
            return folder / "strikeline"
    return None


def missing_module_error(package):
    """An ImportError that says why the compiled module is not in the
    package folder `package` and what to do, or None when the module's file
    is there (it failed to load, and that error says more)."""
    package = Path(package).resolve()
    if compiled_module_in(package) is not None:
        return None
    name = f"strikeline.{MODULE}"
    if not (package / SOURCE_MARK).is_file():
        return ImportError(
            f"strikeline: the compiled module {name} is missing from {package}: the package is "
            f"installed incompletely; install it again (pip install --force-reinstall with the "
            f"wheel or the checkout)", name=name, path=str(package))
    checkout = package.parent
    where = (f"Python found the source folder first because {checkout} is on sys.path "
             f"ahead of the installed package (Python puts the folder it is started in, or the "
             f"folder of the script it runs, first)")
    installed = installed_elsewhere(checkout)
    if installed is not None:
        return ImportError(
            f"strikeline: {package} is strikeline's source folder, where the compiled module "
            f"{name} is not built, and it shadows the installed package in {installed}. {where}. "
            f"Start Python with -P (or PYTHONSAFEPATH=1), or from another folder",
            name=name, path=str(package))
    return ImportError(
        f"strikeline: {package} is strikeline's source folder, where the compiled module {name} "
        f"is not built, and this Python ({sys.executable}) has no strikeline installed. Build "
        f"and install it: `make demo` in {checkout} installs it for {checkout / BUILD_PYTHON}, "
        f"and `pip install {checkout}` for this Python; then start Python with -P (or "
        f"PYTHONSAFEPATH=1), or from another folder, so that the source folder does not shadow "
        f"it", name=name, path=str(package))
