#!/usr/bin/python3
"""Tables of src/fast_fit.cpp, in exact rational arithmetic.

For W = W0(e^y), dW/dy = W p with p = 1 / (1 + W), and every derivative is
W^(j) = W Q_j(p) with Q_0 = 1, Q_(j+1)(p) = p Q_j(p) - (1 - p) p^2 Q_j'(p).
Prints the integer coefficients beta[j][i] of Q_j in the Bernstein basis
p^i (1 - p)^(21 - i), j = 0..11, and a bound of sup |Q_12| on [0, 1] (its
largest Bernstein coefficient at degree 160) divided by 12!.

    /usr/bin/python3 tools/lambert-taylor-table.py
"""
from fractions import Fraction
from math import comb, factorial

TERMS = 12
DEGREE = 21


def derivative(a):
    return [k * a[k] for k in range(1, len(a))] or [0]


def next_q(a):
    d = derivative(a)
    out = [0] * (len(a) + 3)
    for i, c in enumerate(a):
        out[i + 1] += c
    for i, c in enumerate(d):
        out[i + 2] -= c
        out[i + 3] += c
    while len(out) > 1 and out[-1] == 0:
        out.pop()
    return out


def bernstein(a, d):
    # p^k = p^k (p + q)^(d - k): the coefficient of p^i q^(d - i).
    return [sum(comb(d - k, i - k) * a[k] for k in range(0, min(i, len(a) - 1) + 1))
            for i in range(d + 1)]


q = [[1]]
for _ in range(TERMS):
    q.append(next_q(q[-1]))
for j in range(TERMS):
    row = bernstein(q[j], DEGREE)
    print("    {" + ", ".join("%d" % x for x in row) + "},  // Q_%d" % j)
top = 160
b = bernstein(q[TERMS], top)
sup = max(abs(Fraction(x, comb(top, i))) for i, x in enumerate(b))
print("sup |Q_%d| <= %.6g; / %d! = %.6g" % (TERMS, float(sup), TERMS,
                                          float(sup / factorial(TERMS))))
