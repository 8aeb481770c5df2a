#!/usr/bin/env python3.12
"""Assemble a runnable application bundle from the built pieces.

    python3.12 tools/assemble_bundle.py --build build [--run]

takes everything from a build directory laid out by the Makefile: the
starter from BUILD/dev/starter/starter, the one wheel in BUILD/dist, NumPy
and the interpreter from the Python running this script (or --python), and
the demo application from examples/velder_desktop. It writes
BUILD/bundle/Corvane Velder.app and the link BUILD/bundle/bin/velder to its
starter; --run then starts the bundle through that link. Every piece can also
be named on its own:

    python3.12 tools/assemble_bundle.py \\
        --starter build/dev/starter/starter \\
        --python /root/.pyenv/versions/3.12.1/bin/python3.12 \\
        --wheel build/dist/strikeline-0.2.0-cp312-abi3-linux_x86_64.whl \\
        --numpy-from <site-packages holding numpy> \\
        --app-source examples/velder_desktop \\
        --out "build/bundle/Corvane Velder.app" \\
        --link build/bundle/bin/velder

Layout produced (what the starter expects next to itself):

    Contents/MacOS/starter              the starter
    Contents/MacOS/python3.12           copy of the interpreter executable
    Contents/Resources/runtime/         Python home: bin/python3.12 and lib/
                                        as links into the interpreter's base
                                        installation
    Contents/Resources/app/             velder_desktop, strikeline (from the
                                        wheel) and NumPy

The runtime is linked, not copied, so the bundle only runs on the machine
that assembled it; that is all the demo needs.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

PYTHON_VERSION = (3, 12)
INTERPRETER = "python3.12"

REPO = Path(__file__).resolve().parents[1]

PROBE = """
import json, sys
print(json.dumps({"version": list(sys.version_info[:2]), "base_prefix": sys.base_prefix}))
"""

NUMPY_PROBE = "import numpy, pathlib; print(pathlib.Path(numpy.__file__).resolve().parents[1])"


class AssemblyError(Exception):
    pass


def base_interpreter(python: Path) -> tuple[Path, Path]:
    """The base installation behind `python` (which may be a venv's) and its
    python3.12 executable."""
    try:
        out = subprocess.run([str(python), "-c", PROBE], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise AssemblyError(f"cannot run {python}: {error}") from error
    info = json.loads(out)
    if tuple(info["version"]) != PYTHON_VERSION:
        raise AssemblyError(f"{python} is Python {'.'.join(map(str, info['version']))}, need 3.12")
    prefix = Path(info["base_prefix"]).resolve()
    executable = prefix / "bin" / INTERPRETER
    if not executable.is_file():
        raise AssemblyError(f"no {INTERPRETER} in the base installation {prefix}")
    if not (prefix / "lib" / INTERPRETER / "os.py").is_file():
        raise AssemblyError(f"no standard library under {prefix / 'lib' / INTERPRETER}")
    return prefix, executable.resolve()


def missing_libraries(executable: Path) -> list[str]:
    """Shared libraries the dynamic loader cannot find for `executable`."""
    if sys.platform == "darwin" or shutil.which("ldd") is None:
        return []
    out = subprocess.run(["ldd", str(executable)], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if "not found" in line]


def prepare_out(out: Path) -> None:
    """Start from an empty bundle directory, but never wipe a directory that
    is not a bundle assembled here."""
    if out.is_symlink() or (out.exists() and not out.is_dir()):
        raise AssemblyError(f"{out} exists and is not a directory")
    if out.exists() and any(out.iterdir()):
        if not (out / "Contents" / "MacOS" / "starter").exists():
            raise AssemblyError(f"{out} is not empty and holds no bundle; not replacing it")
        shutil.rmtree(out)
    out.mkdir(parents=True, exist_ok=True)


def install_interpreter(contents: Path, prefix: Path, executable: Path) -> None:
    macos = contents / "MacOS"
    runtime = contents / "Resources" / "runtime"
    (runtime / "bin").mkdir(parents=True)
    # The Python home: PYTHONHOME points here, so lib/python3.12 must be the
    # standard library (and lib/ also holds libpython for a shared build).
    (runtime / "lib").symlink_to(prefix / "lib")
    (runtime / "bin" / INTERPRETER).symlink_to(executable)

    bundled = macos / INTERPRETER
    shutil.copy2(executable, bundled)
    missing = missing_libraries(bundled)
    if missing:
        # An interpreter that finds libpython relative to itself
        # ($ORIGIN/../lib) looks in Contents/lib once copied.
        (contents / "lib").symlink_to(Path("Resources") / "runtime" / "lib")
        missing = missing_libraries(bundled)
    if missing:
        raise AssemblyError(f"{bundled} cannot find {', '.join(missing)}")


def install_app(app: Path, app_source: Path, wheel: Path, numpy_from: Path, python: Path) -> None:
    app.mkdir(parents=True)
    package = app_source.name
    shutil.copytree(app_source, app / package, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))

    subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-deps", "--no-index", "--root-user-action=ignore",
         "--no-compile", "--disable-pip-version-check", "--target", str(app), str(wheel)],
        check=True,
    )
    if not (app / "strikeline").is_dir():
        raise AssemblyError(f"{wheel} installed no strikeline package")

    numpy_parts = [numpy_from / "numpy", numpy_from / "numpy.libs", *numpy_from.glob("numpy-*.dist-info")]
    if not (numpy_from / "numpy" / "__init__.py").is_file():
        raise AssemblyError(f"no numpy package in {numpy_from}")
    for part in numpy_parts:
        if part.is_dir():
            shutil.copytree(part, app / part.name, ignore=shutil.ignore_patterns("__pycache__"))


def make_link(link: Path, starter: Path) -> None:
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink() or link.exists():
        if not link.is_symlink():
            raise AssemblyError(f"{link} exists and is not a symbolic link")
        link.unlink()
    link.symlink_to(os.path.relpath(starter, link.parent))


def assemble(args) -> Path:
    for path, what in ((args.starter, "starter"), (args.wheel, "wheel")):
        if not path.is_file():
            raise AssemblyError(f"{what} not found: {path}")
    if not (args.app_source / "__main__.py").is_file():
        raise AssemblyError(f"no application package at {args.app_source}")
    prefix, executable = base_interpreter(args.python)

    out = args.out.absolute()
    prepare_out(out)
    contents = out / "Contents"
    (contents / "MacOS").mkdir(parents=True)
    shutil.copy2(args.starter, contents / "MacOS" / "starter")
    install_interpreter(contents, prefix, executable)
    install_app(contents / "Resources" / "app", args.app_source.resolve(), args.wheel.resolve(),
                args.numpy_from.resolve(), args.python)
    if args.link is not None:
        make_link(args.link.absolute(), contents / "MacOS" / "starter")
    return out


def fill_defaults(args) -> None:
    """Names every piece that was not given, from --build where there is one."""
    build = args.build.absolute() if args.build is not None else None
    if args.python is None:
        args.python = Path(sys.executable)
    if args.app_source is None:
        args.app_source = REPO / "examples" / "velder_desktop"
    if args.numpy_from is None:
        try:
            out = subprocess.run([str(args.python), "-c", NUMPY_PROBE], check=True,
                                 capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError) as error:
            raise AssemblyError(f"{args.python} cannot import numpy; name --numpy-from") from error
        args.numpy_from = Path(out.strip())
    if build is None:
        for name in ("starter", "wheel", "out"):
            if getattr(args, name) is None:
                raise AssemblyError(f"--{name} is required without --build")
        return
    if args.starter is None:
        args.starter = build / "dev" / "starter" / "starter"
    if args.wheel is None:
        wheels = sorted((build / "dist").glob("strikeline-*.whl"))
        if len(wheels) != 1:
            raise AssemblyError(f"expected one strikeline wheel in {build / 'dist'}, found {len(wheels)}")
        args.wheel = wheels[0]
    if args.out is None:
        args.out = build / "bundle" / "Corvane Velder.app"
    if args.link is None:
        args.link = build / "bundle" / "bin" / "velder"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, help="build directory to take unnamed pieces from")
    parser.add_argument("--starter", type=Path, help="the built starter program")
    parser.add_argument("--python", type=Path,
                        help="a Python 3.12 interpreter (a venv's is traced to its base installation); "
                             "default: the one running this script")
    parser.add_argument("--wheel", type=Path, help="a built strikeline wheel")
    parser.add_argument("--numpy-from", type=Path,
                        help="a site-packages directory holding numpy; default: --python's")
    parser.add_argument("--app-source", type=Path, help="the velder_desktop package directory")
    parser.add_argument("--out", type=Path, help="the bundle directory to create")
    parser.add_argument("--link", type=Path, help="also create this symbolic link to the bundle's starter")
    parser.add_argument("--run", action="store_true",
                        help="start the bundle once assembled, through the link if there is one")
    args = parser.parse_args(argv)
    try:
        fill_defaults(args)
        out = assemble(args)
    except (AssemblyError, subprocess.CalledProcessError) as error:
        print(f"assemble_bundle: {error}", file=sys.stderr)
        return 1
    print(f"assembled {out}" + (f", linked from {args.link}" if args.link else ""), flush=True)
    if not args.run:
        return 0
    program = args.link.absolute() if args.link else out / "Contents" / "MacOS" / "starter"
    # From a neutral directory: the starter must find the bundle on its own.
    return subprocess.run([str(program)], cwd="/").returncode


if __name__ == "__main__":
    sys.exit(main())
