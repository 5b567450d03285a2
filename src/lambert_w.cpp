// Lambert W by table bisection: place z between two arguments at which W is
// an integer, halve the fractional part of W with tabulated factors only,
// then finish with one fifth-order rational correction step. The running
// products in the tables carry their rounding on purpose: bracket limits
// and results depend on those exact bits, so they are built in this order.

#include "lambert_w.h"

#include "call_context.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace {

const double e_const = 2.718281828459045;       // nearest double to e
const double inv_e = 0.36787944117144233;       // nearest double to 1/e
const double neg_inv_e = -0.36787944117144233;  // -1/e, lower end of both branches

// Below this |z| the Taylor polynomial at 0 is used (principal branch).
const double small_arg = 0.05;
// Below this z both branches switch to the expansion about -1/e.
const double branch_region = -0.35;
// Principal branch: below this z one more bisection step is needed.
const double w0_eleven_steps = -0.3;

const double w0_first_half_factor = 0.6065306597126334;   // e^(-1/2)
const double wm1_first_half_factor = 1.6487212707001282;  // e^(1/2)

// Series degree by |p|: fewer terms close to the branch point.
const double series_deg6_limit = 0.01159;
const double series_deg10_limit = 0.0766;

// Principal branch tables.
double w0_knots[65];         // k * e^k, where W0 = k
double w0_scale[66];         // e^(1 - k)
double w0_halves[12];        // 2^-(k+1)
double w0_half_factors[12];  // e^(-2^-(k+1))

// Lower branch tables.
double wm1_knots[64];         // -(k+1) * e^-(k+1), where W-1 = -(k+1)
double wm1_scale[64];         // e^(k+1)
double wm1_halves[12];        // 2^-(k+1)
double wm1_half_factors[12];  // e^(2^-(k+1))

// Taylor coefficients n^(n-1)/n! of W0 at 0, index n = 1..17.
const double w0_taylor[18] = {
    0.0,
    1.0,                 // 1
    1.0,                 // 1
    1.5,                 // 3/2
    2.6666666666666665,  // 8/3
    5.208333333333333,   // 125/24
    10.8,                // 54/5
    23.343055555555555,  // 16807/720
    52.01269841269841,   // 16384/315
    118.62522321428571,  // 531441/4480
    275.5731922398589,   // 156250/567
    649.7871723434745,   // 2357947691/3628800
    1551.1605194805195,  // 2985984/1925
    3741.4497029592385,  // 1792160394037/479001600
    9104.500241158019,   // 7909306972/868725
    22324.3085127066,    // 320361328125/14350336
    55103.621972903835,  // 35184372088832/638512875
    136808.86090394293,  // 2862423051509815793/20922789888000
};

// Coefficients of W as a power series in p (index = power of p): W = -1 +
// u, u the reversion of p^2 / 2 = sum_{m >= 2} (m - 1) / m! * u^m (from
// e z + 1 = 1 + (u - 1) e^u at z = W e^W), so p = sqrt(2 (e z + 1)). The
// exact forms come from reverting the series in rational arithmetic
// (tools/lambert-series-table.py); every double here is the nearest double
// to its rational.
const double series_coef[21] = {
    -1.0,
    1.0,
    -0.3333333333333333,      // -1/3
    0.1527777777777778,       // 11/72
    -0.07962962962962963,     // -43/540
    0.044502314814814814,     // 769/17280
    -0.02598471487360376,     // -221/8505
    0.01563563253233392,      // 680863/43545600
    -0.009616892024299432,    // -1963/204120
    0.006014543252956118,     // 226287557/37623398400
    -0.0038112980348919993,   // -5776369/1515591000
    0.0024408779911439826,    // 169709463197/69528040243200
    -0.0015769303446867841,   // -1118511313/709296588000
    0.0010262633205076071,    // 667874164916771/650782456676352000
    -0.0006720616311561362,   // -500525573/744761417400
    0.0004424730618146209,    // 103663334225097487/234281684403486720000
    -0.00029267722472962746,  // -466901817532379/1595278956070800000
    0.00019438727605453933,   // 21235294185086305043/109242202556140093440000
    -0.00012957426685274883,  // -106040742894306601/818378104464320400000
    0.00008665035805208128,   // 1150497127780071399782389/13277465363600276402995200000
    -0.00005811360750441382,  // -2853534237182741069/49102686267859224000000
};

void build_w0_tables() {
    double p = 1.0;
    w0_knots[0] = 0.0;
    for (int k = 1; k <= 64; ++k) {
        p = p * e_const;
        w0_knots[k] = static_cast<double>(k) * p;
    }
    w0_scale[1] = 1.0;
    for (int k = 2; k <= 65; ++k) w0_scale[k] = w0_scale[k - 1] * inv_e;
    w0_halves[0] = 0.5;
    w0_half_factors[0] = w0_first_half_factor;
    for (int k = 1; k < 12; ++k) {
        w0_halves[k] = w0_halves[k - 1] * 0.5;
        w0_half_factors[k] = std::sqrt(w0_half_factors[k - 1]);
    }
    w0_scale[0] = e_const;
}

void build_wm1_tables() {
    double r = inv_e;
    wm1_knots[0] = neg_inv_e;
    for (int k = 1; k <= 63; ++k) {
        r = r * inv_e;
        wm1_knots[k] = -static_cast<double>(k + 1) * r;
    }
    double s = e_const;
    for (int k = 1; k <= 63; ++k) {
        s = s * e_const;
        wm1_scale[k] = s;
    }
    wm1_halves[0] = 0.5;
    wm1_half_factors[0] = wm1_first_half_factor;
    for (int k = 1; k < 12; ++k) {
        wm1_halves[k] = wm1_halves[k - 1] * 0.5;
        wm1_half_factors[k] = std::sqrt(wm1_half_factors[k - 1]);
    }
    wm1_scale[0] = e_const;
}

// Built once, while the library is loaded and before any call can run, so
// that threads fitting genes at once only ever read them.
const bool tables_built = (build_w0_tables(), build_wm1_tables(), true);

// NaN, with one console line: the message and z as a default stream
// prints it.
double domain_failure(const char* message, double z) {
    std::ostringstream line;
    line << message << z;
    quorvel::console_line(line.str());
    return std::numeric_limits<double>::quiet_NaN();
}

// One rational step of fifth order from w, with y = z * e^(-w).
double final_correction(double w, double y) {
    const double q = 1.0 + y;
    const double r = w - y;
    const double q2 = q * q;
    const double yr = y * r;
    const double r2 = r * r;
    const double num = ((6.0 * q) * (q2 + yr) + y * r2) * (4.0 * r);
    const double den =
        (((6.0 * y) * y + (8.0 * q) * y) + yr) * r2 + (24.0 * q2 + 36.0 * yr) * q2;
    return w - num / den;
}

// a = 2 * (e * z + 1), formed step by step so that at the double nearest
// -1/e it is exactly 0.
double branch_point_distance(double z) {
    double a = e_const * z;
    a = a + 1.0;
    a = a + a;
    return a;
}

}  // namespace

namespace Fukushima {

double LambertWSeries(double p) {
    const double ap = std::fabs(p);
    int degree;
    if (ap < series_deg6_limit) {
        degree = 6;
    } else if (ap < series_deg10_limit) {
        degree = 10;
    } else {
        degree = 20;  // also for NaN
    }
    double r = series_coef[degree] * p;
    for (int k = degree - 1; k >= 1; --k) r = (r + series_coef[k]) * p;
    return r - 1.0;
}

double LambertW0(double z) {
    if (std::fabs(z) < small_arg) {
        double r = w0_taylor[16] - w0_taylor[17] * z;
        for (int n = 15; n >= 1; --n) r = w0_taylor[n] - r * z;
        return r * z;
    }

    if (z < branch_region) {
        const double a = branch_point_distance(z);
        if (a > 0.0) return LambertWSeries(std::sqrt(a));
        if (a == 0.0) return -1.0;
        return domain_failure("(lambertw0) Argument out of range. z=", z);
    }

    double w;
    double y;
    int steps;
    if (z < w0_knots[0]) {
        w = -1.0;
        y = z * w0_scale[0];
        steps = (z <= w0_eleven_steps) ? 11 : 10;
    } else if (z < w0_knots[1]) {
        w = 0.0;
        y = z * w0_scale[1];
        steps = 10;
    } else if (z < w0_knots[2]) {
        w = 1.0;
        y = z * w0_scale[2];
        steps = 9;
    } else {
        // Doubling then halving search for n with knots[n] <= z < knots[n+1];
        // NaN fails every comparison and ends as "too large".
        int hi = 0;
        int span = 2;
        for (int tries = 0; tries < 5; ++tries) {
            if (z < w0_knots[2 * span]) {
                hi = 2 * span;
                break;
            }
            span = 2 * span;
        }
        if (hi == 0) return domain_failure("(lambertw0) Argument too large. z=", z);
        int s = span;
        for (int tries = 0; tries < 5; ++tries) {
            if (s <= 1) break;
            s = s / 2;
            if (z < w0_knots[hi - s]) hi = hi - s;
        }
        const int n = hi - 1;
        w = static_cast<double>(n);
        y = z * w0_scale[n + 1];
        steps = 8;
    }

    for (int i = 0; i < steps; ++i) {
        const double t = w0_half_factors[i] * y;
        const double u = w0_halves[i] + w;
        if (t > u) {
            w = u;
            y = t;
        }
    }
    return final_correction(w, y);
}

double LambertWm1(double z) {
    if (z >= 0.0) return domain_failure("(lambertwm1) Argument out of range. z=", z);

    if (z < branch_region) {
        const double a = branch_point_distance(z);
        if (a > 0.0) return LambertWSeries(-std::sqrt(a));
        if (a == 0.0) return -1.0;
        return domain_failure("(lambertwm1) Argument out of range. z=", z);
    }

    double w;
    double y;
    int steps;
    if (z < wm1_knots[1]) {
        w = -1.0;
        y = z * wm1_scale[0];
        steps = 11;
    } else {
        int hi = 0;
        int span = 2;
        for (int tries = 0; tries < 5; ++tries) {
            if (z < wm1_knots[2 * span - 1]) {
                hi = 2 * span;
                break;
            }
            span = 2 * span;
        }
        if (hi == 0) return domain_failure("(lambertwm1) Argument too small. z=", z);
        int s = span;
        for (int tries = 0; tries < 5; ++tries) {
            if (s <= 1) break;
            s = s / 2;
            if (z < wm1_knots[hi - s - 1]) hi = hi - s;
        }
        const int m = hi - 1;
        w = -static_cast<double>(m);
        y = z * wm1_scale[m - 1];
        steps = (m == 2) ? 10 : (m <= 7 ? 9 : 8);
    }

    for (int i = 0; i < steps; ++i) {
        const double t = wm1_half_factors[i] * y;
        const double u = w - wm1_halves[i];
        if (t > u) {
            y = t;
            w = u;
        }
    }
    return final_correction(w, y);
}

}  // namespace Fukushima
