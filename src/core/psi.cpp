// The arguments are a gene's total count plus a prior weight, which is large
// for every gene worth analysing, so the series is used directly with no
// recurrence; exactly 1 returns a stored value instead.

#include "psi.h"

#include <cmath>

namespace {

// -(Euler's constant) to 15 decimals, returned at x == 1.
const double psi0_at_one = -0.577215664901532;
// pi^2 / 6 to 15 decimals, returned at x == 1.
const double psi1_at_one = 1.644934066848226;

// -B_2k / (2k), k = 1..7; term k divides by x^(2k).
const double psi0_coef[7] = {
    -0.08333333333333333,   // -1/12
    0.008333333333333333,   // 1/120
    -0.003968253968253968,  // -1/252
    0.004166666666666667,   // 1/240
    -0.007575757575757576,  // -1/132
    0.021092796092796094,   // 691/32760
    -0.08333333333333333,   // -1/12
};

// B_2k, k = 0..7; term k divides by x^(2k+1).
const double psi1_coef[8] = {
    1.0,                    // 1
    0.16666666666666666,    // 1/6
    -0.03333333333333333,   // -1/30
    0.023809523809523808,   // 1/42
    -0.03333333333333333,   // -1/30
    0.07575757575757576,    // 5/66
    -0.2531135531135531,    // -691/2730
    1.1666666666666667,     // 7/6
};

}  // namespace

namespace psi {

double Psi_0(double x) {
    if (x == 1.0) return psi0_at_one;
    const double g = std::log(x);
    const double x2 = x * x;
    double c = x2;
    double s = 0.0;
    for (int k = 0; k < 7; ++k) {
        s = s + psi0_coef[k] / c;
        c = c * x2;
    }
    return (g - 0.5 / x) + s;
}

double Psi_1(double x) {
    if (x == 1.0) return psi1_at_one;
    const double x2 = x * x;
    const double h = 0.5 / x2;
    double p = x;
    double s = 0.0;
    for (int k = 0; k < 8; ++k) {
        s = s + psi1_coef[k] / p;
        p = p * x2;
    }
    return s + h;
}

}  // namespace psi
