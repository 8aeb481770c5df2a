#!/usr/bin/env python3
"""Checks the macOS arm64 build of a module with LLVM's Mach-O tools.

    check_macos_dylib.py DYLIB OBJECT_DIR

DYLIB is the linked module, NAME.abi3.so (NAME is _strikeline or _engine);
OBJECT_DIR holds the object files of the project's own sources that went
into it. Four checks:

  install name   the dylib's id is @rpath/strikeline.NAME.abi3.so
  exports        PyInit_NAME is the only symbol that the project's own
                 code exports (a symbol is the project's own when its objects
                 define it); the rest come from the cross toolchain (its
                 static C++ runtime and its linker) and are listed apart
  no Python      no Python library or framework among the linked libraries
  target         a 64-bit Arm dylib whose minimum macOS is 11.0

Each check prints what it saw. The exit code is 1 when any check fails, 2 when
the tools cannot be run.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

MIN_MACOS = "11.0"


def module_name(dylib):
    """The module's name: the file name up to its first dot."""
    return Path(dylib).name.split(".")[0]


def run(tool, *args):
    """Output of an LLVM tool (found on PATH), or exit 2 with its error."""
    path = shutil.which(tool)
    if path is None:
        sys.exit(f"check_macos_dylib: {tool} not found (Debian's package llvm)")
    done = subprocess.run([path, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"check_macos_dylib: {tool} {' '.join(args)} failed:\n{done.stderr}")
    return done.stdout


def demangle(names):
    if not names or shutil.which("llvm-cxxfilt") is None:
        return list(names)
    return run("llvm-cxxfilt", "--strip-underscore", *names).splitlines()


def dylib_id(dylib):
    # The first line names the file; the second is the LC_ID_DYLIB entry.
    lines = run("llvm-objdump", "--macho", "--dylib-id", dylib).splitlines()
    return lines[1].strip() if len(lines) > 1 else "(none)"


def install_name(dylib):
    seen = dylib_id(dylib)
    return seen == f"@rpath/strikeline.{module_name(dylib)}.abi3.so", [f"install name {seen}"]


def exports(dylib, object_dir):
    # Exports trie lines: "0x00001AEC  __Znwm [weak_def]".
    exported = set()
    for line in run("llvm-objdump", "--macho", "--exports-trie", dylib).splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].startswith("0x"):
            exported.add(fields[1])
    objects = sorted(str(p) for p in Path(object_dir).glob("*.o"))
    if not objects:
        return False, [f"no object files in {object_dir}"]
    own_defined = set(run("llvm-nm", "--defined-only", "--just-symbol-name", *objects).split())
    own = sorted(exported & own_defined)
    toolchain = sorted(exported - own_defined)
    lines = [f"own exports: {' '.join(own) or '(none)'}"]
    if toolchain:
        lines.append(f"exports of the cross toolchain ({len(toolchain)}), not of the project's code:")
        lines += [f"    {name:24} {plain}" for name, plain in zip(toolchain, demangle(toolchain))]
        lines += [
            "zig links its C++ runtime (libc++abi: operator new and delete) into the dylib",
            "statically, and its linker adds __mh_dylib_header and ___dso_handle (the image's",
            "own header); that linker takes no export list, so these stay exported. Apple's",
            f"linker, given -exported_symbol _PyInit_{module_name(dylib)} as the Mac build does,",
            f"exports PyInit_{module_name(dylib)} alone.",
        ]
    return own == [f"_PyInit_{module_name(dylib)}"], lines


def no_python(dylib):
    # The first line names the file; then one library a line, the dylib's
    # own id among them.
    libraries = [line.split(" (")[0].strip()
                 for line in run("llvm-objdump", "--macho", "--dylibs-used", dylib).splitlines()[1:]]
    own_id = dylib_id(dylib)
    libraries = [name for name in libraries if name and name != own_id]
    python = [name for name in libraries if "python" in name.lower()]
    return not python, [f"links {' '.join(libraries) or '(nothing)'}"]


def target(dylib):
    # The Mach header's values line ("MH_MAGIC_64 ARM64 ALL 0x00 DYLIB ..."),
    # then the load commands, LC_BUILD_VERSION among them.
    cpu = kind = "?"
    build = {}
    in_build_version = False
    for line in run("llvm-objdump", "--macho", "--private-headers", dylib).splitlines():
        fields = line.split()
        if fields[:1] == ["MH_MAGIC_64"] and len(fields) >= 5:
            cpu, kind = fields[1], fields[4]
        elif fields[:1] == ["cmd"]:
            in_build_version = fields[1:] == ["LC_BUILD_VERSION"]
        elif in_build_version and len(fields) == 2:
            build[fields[0]] = fields[1]
    platform, minos = build.get("platform", "?"), build.get("minos", "?")
    ok = cpu == "ARM64" and kind == "DYLIB" and platform == "macos" and minos == MIN_MACOS
    return ok, [f"{cpu} {kind}, platform {platform}, minos {minos}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dylib")
    parser.add_argument("object_dir")
    args = parser.parse_args()

    checks = [
        ("install name", install_name(args.dylib)),
        ("exports", exports(args.dylib, args.object_dir)),
        ("no Python", no_python(args.dylib)),
        ("target", target(args.dylib)),
    ]
    print(f"== {args.dylib}")
    for name, (ok, lines) in checks:
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {lines[0]}")
        for line in lines[1:]:
            print(f"     {line}")
    failed = [name for name, (ok, _) in checks if not ok]
    if failed:
        print(f"check_macos_dylib: FAILED: {', '.join(failed)}", file=sys.stderr)
        return 1
    print(f"check_macos_dylib: all {len(checks)} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
