// Lambert W by table bisection: place z between two arguments at which W is
// an integer, halve the fractional part of W with tabulated factors only,
// then finish with one fifth-order rational correction step. The running
// products in the tables carry their rounding on purpose: bracket limits
// and results depend on those exact bits, so they are built in this order.

#include "lambert_w.h"

#include "call_context.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// W0 over a block of arguments, several lanes at once. Each lane takes the
// operations of LambertW0's table path in the same order (the same tabulated
// factors, the same halvings, the same final step), so its result has the
// same bits; the lanes' halvings select with masks instead of branching.
// The small-argument polynomial runs in lanes as well. Every other argument
// (the series region, the domain failures, NaN, infinities) is finished by
// LambertW0 itself, lane by lane in argument order, so its console lines
// come out in the order a loop of calls prints them.

// The lanes need GCC's vector types and x86-64 (SSE2 everywhere, AVX2 by
// the CPU); QUORVEL_PORTABLE_LANES, as for cells4.h, keeps the scalar loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUORVEL_PORTABLE_LANES)
#define QUORVEL_W0_LANES 1
#else
#define QUORVEL_W0_LANES 0
#endif

namespace {

#if QUORVEL_W0_LANES
typedef double lanes2 __attribute__((vector_size(16)));
typedef double lanes4 __attribute__((vector_size(32)));
#endif

// The last principal-branch knot, 64 e^64: arguments from there up fail.
const int w0_last_knot = 64;

// Binary exponents 0..127 of the arguments, clamped; 2^97 is above 64 e^64.
const int binades = 128;

// base[e] = the largest n <= 63 with knots[n] <= 2^e. A binade [2^e, 2^(e+1))
// holds at most one knot (knots[n+1] / knots[n] = e (n+1) / n > 2), so the
// segment of z in it is base[e] or base[e] + 1; below 1 it is 0 (knots[1] = e).
struct BinadeTable {
    int base[binades];
};

BinadeTable make_binade_table() {
    BinadeTable t;
    for (int e = 0; e < binades; ++e) {
        const double p = std::ldexp(1.0, e);
        int n = 0;
        while (n < 63 && w0_knots[n + 1] <= p) ++n;
        t.base[e] = n;
    }
    return t;
}

// Built at load, after the tables above (this file's order), as they are.
const BinadeTable w0_binades = make_binade_table();

// Index into w0_scale of the segment's factor: n + 1 for the largest n with
// knots[n] <= z where z >= 0 (knots[0] = 0), which is the n LambertW0's
// doubling and halving search finds; 0 below 0 and for NaN. From 64 e^64 up
// the index is 65 and the lane is finished by LambertW0, which fails there.
// No branch: the lanes' arguments are mixed.
inline int w0_scale_index(double z, const int* base) {
    std::uint64_t bits;
    std::memcpy(&bits, &z, sizeof bits);
    int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    e = e < 0 ? 0 : (e >= binades ? binades - 1 : e);
    const int b = base[e];
    const int n = b + (w0_knots[b + 1] <= z);
    return (n + 1) & -static_cast<int>(z >= 0.0);
}

// W0 on the table path of C * L arguments z (none of them small, in the
// series region or failing), in C vectors of L lanes side by side: the
// halvings are a chain of dependent steps, and C chains keep the units busy.
template <typename V, int L, int C>
__attribute__((always_inline)) inline void w0_table_group(const double* z, double* out,
                                                          const int* base) {
    typedef decltype(V{} < V{}) M;
    double scale[C * L];
    double start[C * L];
    for (int l = 0; l < C * L; ++l) {
        const int k = w0_scale_index(z[l], base);
        start[l] = static_cast<double>(k - 1);
        scale[l] = w0_scale[k];
    }
    V zv[C];
    V y[C];
    V w[C];
    // Halvings beyond the eighth: segments 0 and 1 take 10 and 9, the
    // negative arguments 10, or 11 at -0.3 and below.
    M ninth[C];
    M tenth[C];
    M eleventh[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
        V sv;
        std::memcpy(&zv[c], z + c * L, sizeof(V));
        std::memcpy(&sv, scale + c * L, sizeof(V));
        std::memcpy(&w[c], start + c * L, sizeof(V));
        y[c] = zv[c] * sv;
        ninth[c] = w[c] <= 1.0;
        tenth[c] = w[c] <= 0.0;
        eleventh[c] = zv[c] <= w0_eleven_steps;
    }
#pragma GCC unroll 11
    for (int i = 0; i < 11; ++i) {
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            const V t = w0_half_factors[i] * y[c];
            const V u = w0_halves[i] + w[c];
            M take = t > u;
            if (i == 8) take = take & ninth[c];
            if (i == 9) take = take & tenth[c];
            if (i == 10) take = take & eleventh[c];
            w[c] = take ? u : w[c];
            y[c] = take ? t : y[c];
        }
    }
    // final_correction, operation for operation.
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
        const V q = 1.0 + y[c];
        const V r = w[c] - y[c];
        const V q2 = q * q;
        const V yr = y[c] * r;
        const V r2 = r * r;
        const V num = ((6.0 * q) * (q2 + yr) + y[c] * r2) * (4.0 * r);
        const V den =
            (((6.0 * y[c]) * y[c] + (8.0 * q) * y[c]) + yr) * r2 + (24.0 * q2 + 36.0 * yr) * q2;
        const V result = w[c] - num / den;
        std::memcpy(out + c * L, &result, sizeof(V));
    }
}

// LambertW0's small-argument polynomial on C * L arguments, C chains.
template <typename V, int L, int C>
__attribute__((always_inline)) inline void w0_taylor_group(const double* z, double* out) {
    V zv[C];
    V r[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
        std::memcpy(&zv[c], z + c * L, sizeof(V));
        r[c] = w0_taylor[16] - w0_taylor[17] * zv[c];
    }
#pragma GCC unroll 15
    for (int n = 15; n >= 1; --n) {
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) r[c] = w0_taylor[n] - r[c] * zv[c];
    }
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
        const V result = r[c] * zv[c];
        std::memcpy(out + c * L, &result, sizeof(V));
    }
}

// Chains per group of the table path and of the polynomial.
const int table_chains = 2;
const int taylor_chains = 4;
// Arguments sorted per pass of w0_block_lanes.
const int sort_block = 256;

// The arguments are sorted by path first, so that each is evaluated by its
// own path only: the polynomial, the table path, or LambertW0 itself (the
// series region and every failure), the last in argument order. Only
// LambertW0 prints, so that order is the order of its console lines.
template <typename V, int L>
__attribute__((always_inline)) inline void w0_block_lanes(const double* z, double* w, int n) {
    const int GB = table_chains * L;
    const int GT = taylor_chains * L;
    const int pad = GB > GT ? GB : GT;
    int at_b[sort_block];
    int at_t[sort_block];
    int at_r[sort_block];
    double zb[sort_block + pad];
    double zt[sort_block + pad];
    double zr[sort_block];
    double wb[sort_block + pad];
    double wt[sort_block + pad];
    for (int i0 = 0; i0 < n; i0 += sort_block) {
        const int len = n - i0 < sort_block ? n - i0 : sort_block;
        int nb = 0;
        int nt = 0;
        int nr = 0;
        // Every argument is read here, before any result is stored (w may be z).
        for (int j = 0; j < len; ++j) {
            const double x = z[i0 + j];
            const bool small = std::fabs(x) < small_arg;
            const bool other = !small && (x < branch_region || !(x < w0_knots[w0_last_knot]));
            at_t[nt] = at_b[nb] = at_r[nr] = i0 + j;
            zt[nt] = zb[nb] = zr[nr] = x;
            nt += small;
            nr += other;
            nb += !small && !other;
        }
        // Padding: 1 is on the table path, 0 on the polynomial's.
        for (int j = nb; j % GB != 0; ++j) zb[j] = 1.0;
        for (int j = nt; j % GT != 0; ++j) zt[j] = 0.0;
        for (int j = 0; j < nb; j += GB)
            w0_table_group<V, L, table_chains>(zb + j, wb + j, w0_binades.base);
        for (int j = 0; j < nt; j += GT) w0_taylor_group<V, L, taylor_chains>(zt + j, wt + j);
        for (int k = 0; k < nb; ++k) w[at_b[k]] = wb[k];
        for (int k = 0; k < nt; ++k) w[at_t[k]] = wt[k];
        for (int k = 0; k < nr; ++k) w[at_r[k]] = Fukushima::LambertW0(zr[k]);
    }
}

void w0_block_scalar(const double* z, double* w, int n) {
    for (int i = 0; i < n; ++i) w[i] = Fukushima::LambertW0(z[i]);
}

#if QUORVEL_W0_LANES
void w0_block_sse2(const double* z, double* w, int n) { w0_block_lanes<lanes2, 2>(z, w, n); }

// Compiled for AVX2 alone (no FMA), called only where the CPU has it.
__attribute__((target("avx2"))) void w0_block_avx2(const double* z, double* w, int n) {
    w0_block_lanes<lanes4, 4>(z, w, n);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// 0: by the CPU's features; otherwise the path quorvel_set_lane_path forced.
std::atomic<int> forced_lane_path{0};

int lane_path() {
    int p = forced_lane_path.load(std::memory_order_relaxed);
#if QUORVEL_W0_LANES
    if (p == 0) p = cpu_has_avx2() ? 3 : 1;
    if (p == 3 && !cpu_has_avx2()) p = 1;
#else
    p = 2;
#endif
    return p;
}

}  // namespace

namespace Fukushima {

void LambertW0Block(const double* z, double* w, int n) {
    switch (lane_path()) {
#if QUORVEL_W0_LANES
        case 3:
            w0_block_avx2(z, w, n);
            return;
        case 1:
            w0_block_sse2(z, w, n);
            return;
#endif
        default:
            w0_block_scalar(z, w, n);
    }
}

}  // namespace Fukushima

// Test hooks: 0 lets the CPU choose, 1 forces the SSE2 lanes, 2 the scalar
// loop, 3 AVX2 (SSE2 on a CPU without it). quorvel_lane_path() names the path
// in use, with the same numbers.
extern "C" void quorvel_set_lane_path(int path) {
    forced_lane_path.store(path >= 0 && path <= 3 ? path : 0, std::memory_order_relaxed);
}
extern "C" int quorvel_lane_path() { return lane_path(); }
