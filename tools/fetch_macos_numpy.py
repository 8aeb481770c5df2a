#!/usr/bin/env python3
"""Fetches NumPy's macOS arm64 wheel and unpacks its C headers.

    fetch_macos_numpy.py OUT_DIR

Downloads the wheel pinned with its hash in tools/requirements-macos-numpy.txt
(pip refuses a file whose hash differs), then unpacks the wheel's
numpy/_core/include folder alone into OUT_DIR and prints that folder's path.
Nothing from the wheel is run or installed.
"""

import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

REQUIREMENTS = Path(__file__).resolve().parent / "requirements-macos-numpy.txt"
INCLUDE = "numpy/_core/include/"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1]).resolve()
    include = out / INCLUDE
    # The headers of a changed pin replace those of the old one.
    stamp = out / ".requirements"
    wanted = REQUIREMENTS.read_text()
    if stamp.is_file() and stamp.read_text() == wanted:
        print(include)
        return
    shutil.rmtree(out, ignore_errors=True)
    wheels = out / "wheel"
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--require-hashes",
         "--only-binary=:all:", "--platform", "macosx_14_0_arm64", "--python-version", "3.12",
         "--implementation", "cp", "--abi", "cp312", "-d", str(wheels), "-r", str(REQUIREMENTS)],
        check=True, stdout=sys.stderr)
    (wheel,) = wheels.glob("numpy-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        members = [name for name in archive.namelist() if name.startswith(INCLUDE)]
        if not any(name.endswith("/numpy/ndarrayobject.h") for name in members):
            sys.exit(f"fetch_macos_numpy: {wheel.name} holds no {INCLUDE}numpy/ndarrayobject.h")
        # ZipFile.extract drops absolute paths and '..' parts from member names.
        for name in members:
            archive.extract(name, out)
    stamp.write_text(wanted)
    print(include)


if __name__ == "__main__":
    main()
