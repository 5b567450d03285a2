#!/usr/bin/python3
"""Exact forms of series_coef in src/lambert_w.cpp, in rational arithmetic.

Near the branch point, with u = W + 1 and z = W e^W, e z + 1 = 1 + (u - 1)
e^u = sum_{m >= 2} (m - 1) / m! u^m = p^2 / 2, so p = sqrt(2 (e z + 1)) is
a power series in u with p = u + ...; reverting it gives u, hence W = u - 1,
as a power series in p. Prints each coefficient's rational, the table's
double and whether it is the nearest double to the rational.

    /usr/bin/python3 tools/lambert-series-table.py
"""
import os
import re
from fractions import Fraction
from math import factorial

DEGREE = 20


def mul(a, b, n):
    c = [Fraction(0)] * n
    for i in range(min(n, len(a))):
        if a[i]:
            for j in range(min(n - i, len(b))):
                c[i + j] += a[i] * b[j]
    return c


def series_coefficients(n):
    # 2 (e z + 1) / u^2 = 1 + ..., and its square root: p / u.
    g = [Fraction(2 * (m + 1), factorial(m + 2)) for m in range(n + 1)]
    root = [Fraction(1)] + [Fraction(0)] * n
    for k in range(1, n + 1):
        root[k] = (g[k] - sum(root[i] * root[k - i] for i in range(1, k))) / 2
    p_of_u = [Fraction(0)] + root[:n]
    # Reversion: u(p) with p(u(p)) = p, one coefficient at a time.
    u = [Fraction(0), 1 / p_of_u[1]] + [Fraction(0)] * (n - 1)
    for k in range(2, n + 1):
        composed = [Fraction(0)] * (k + 1)
        power = [Fraction(1)] + [Fraction(0)] * k
        for j in range(1, k + 1):
            power = mul(power, u, k + 1)
            for i in range(k + 1):
                composed[i] += p_of_u[j] * power[i]
        u[k] = -composed[k] / p_of_u[1]
    return [u[0] - 1] + u[1:]


def table_values():
    here = os.path.dirname(os.path.abspath(__file__))
    src = open(os.path.join(here, "..", "src", "lambert_w.cpp")).read()
    body = re.search(r"series_coef\[21\] = \{(.*?)\};", src, re.S).group(1)
    return [float(line.split(",")[0]) for line in body.strip().splitlines()]


if __name__ == "__main__":
    exact = series_coefficients(DEGREE)
    for k, (q, d) in enumerate(zip(exact, table_values())):
        print(k, q, repr(d), "nearest" if float(q) == d else "NOT NEAREST")
