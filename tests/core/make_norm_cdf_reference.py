"""Writes norm_cdf_reference.txt: the standard normal distribution function
at chosen points, from mpmath at 50 significant digits.

Run with any Python that has mpmath:  python make_norm_cdf_reference.py
Each line holds z as a hexadecimal float (exact) and Phi(z) to 25 digits.
"""

import math
import pathlib

import mpmath

mpmath.mp.dps = 50

points = set()
# A sweep over the range where Phi(z) is a normal double.
for i in range(-375, 90):
    points.add(i / 10)
points.update(x / 7 for x in range(-70, 70))
# Each side of every branch: the tail cutoff, the three Chebyshev intervals
# (|z / sqrt 2| = 0.46875, 4, 26.543) and where Phi underflows.
for edge in (-10.0, 0.46875 * 2**0.5, -0.46875 * 2**0.5, 4 * 2**0.5,
             -4 * 2**0.5, 26.543 * 2**0.5, -37.5):
    below = above = edge
    points.add(edge)
    for _ in range(3):
        below = math.nextafter(below, -math.inf)
        above = math.nextafter(above, math.inf)
        points.update((below, above))
points.update((1e-300, -1e-300, 1e-17, -1e-17, 1e-8, -1e-8, 0.5, -0.5))

lines = []
for z in sorted(points):
    phi = mpmath.ncdf(mpmath.mpf(z))
    lines.append(f"{z.hex()} {mpmath.nstr(phi, 25, min_fixed=1, max_fixed=0)}")

out = pathlib.Path(__file__).with_name("norm_cdf_reference.txt")
out.write_text(
    "# z (hexadecimal double) and Phi(z) from mpmath at 50 digits;\n"
    "# written by make_norm_cdf_reference.py\n" + "\n".join(lines) + "\n")
print(f"{len(lines)} points written to {out}")
