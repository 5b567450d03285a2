// Certified evaluation of the fit's equation. One exact pass over the cells
// at a point x0 gives F(x0) with the very bits of fit_offset, and with it a
// Taylor expansion of the sum in h = x - x0 with a proven bound on its
// distance to the exact computed F at any x with |h| <= max_shift. A
// comparison of F with 1 or with the tolerance is decided from the
// expansion when the bound makes its outcome certain, and by a new exact
// pass (a new expansion) otherwise. A second kind of expansion, one per
// distinct count (the count groups, further down), serves every offset and
// every variance: a bin's search may take every value from them and no
// exact pass at all.
//
// Notation (natural logs; W here is a cell's term, the fraction being W m):
//   F        the fit's equation, sum_i W0(e^(t_i - x)) m + e^-x prior_b,
//            sought = 1 (dimensionless)
//   N        cells (a key of several cells counts each); m = 1 / (T v),
//            T the gene's total count (UMIs), v the variance (log scale
//            squared)
//   t_i      a cell's exponent (log scale), see fit_exponent
//   x, x0    the offset (log scale) and the pass's point; h = x - x0
//   y, y0    t_i - x and t_i - x0
//   W        W0(e^y), a cell's term; p = 1 / (1 + W), q = 1 - p = W p
//   Q_j      the polynomial with d^j W / dy^j = W Q_j(p)
//   M_i      sum over cells of W p^i q^(21 - i) (non-negative)
//   s_j      the Taylor coefficients of the W cells' sum in h: sum_i
//            beta_j,i M_i / j!
//   u        2^-53, the unit roundoff; k u: k roundings of relative u
//   gamma_N  N u / (1 - N u), the bound of a sum of N terms' rounding,
//            relative to the sum of their magnitudes
//   eps_w    a library term's relative error against the true W0 at the
//            true y (relative); delta_m_ that of a cell's Bernstein product
//   bound    of |approximation - exact computed F| (in units of F)
// The one assumption outside the proofs: glibc's exp and log within about
// one ulp (the exp in eps_w, the log of the asymptotic terms).
//
// Cells split by their exponent-less-offset y0 = t_i - x0 at the pass:
//   W cells (y0 <= 50 - max_shift, with margin), whose term is W0(e^y): for
//     W = W0(e^y), dW/dy = W p with p = 1 / (1 + W), and every derivative is
//     W^(j) = W Q_j(p), Q_0 = 1, Q_(j+1)(p) = p Q_j(p) - (1 - p) p^2 Q_j'(p).
//     Q_j has degree 2j - 1, and in the Bernstein basis of degree 21 in p
//     and q = 1 - p its coefficients are the integers below. So the sums
//     M_i = sum over cells of W p^i q^(21-i), all non-negative, give every
//     Taylor coefficient s_j = sum_i beta_j,i M_i / j!, with no cancellation
//     beyond the |beta| that the error bound carries.
//   asymptotic cells (y0 > 50 + max_shift, with margin), whose term is
//     A(y) = y - log y + log(y) / y: A(y0 - h) = A(y0) - h + sum_(k>=1)
//     [1 / (k y0^k) + (log y0 - H_k) / y0^(k+1)] h^k, H_k the harmonic
//     numbers, from the derivatives of log y and of log(y) / y.
//   the cells in between, whose y may cross the switch at 50: their terms
//     are evaluated exactly at every x (as fit_offset does, term by term).
//
// The bound of |approximation - exact computed F| adds, every part taken at
// its largest over the cells:
//   - the rounding of fit_offset's sum in cell order, gamma_N = N u / (1 - N u)
//     (u = 2^-53) of the sum of the terms;
//   - the library's exp + W0 against the true W0(e^y) at the true y: W0 to
//     a relative w0_relative_error (checked densely by the tests), exp one
//     ulp, the rounding of y = t - x a relative u |y| of W (dW/dy <= W);
//   - the Taylor remainders: for W cells sup|Q_12| / 12! |h|^12 e^|h| sum W
//     (W(y + h) <= W(y) e^|h| since dW/dy <= W); for the asymptotic cells
//     the next term at y0 - max_shift;
//   - the rounding of the M_i and of the coefficients (relative (d + 1)
//     (eps + 4u) per cell, gamma_N per sum) and of this evaluation itself.
// The rest is padding (factor bound_padding). The "with margin" of the
// split: expand keeps a cell in a closed form only when its y0 lies more
// than 1e-6 + 4 u (|t| + |x0| + max_shift) inside it, so that the rounding
// of t - x at any x of the expansion (at most u (|t| + |x0| + max_shift))
// cannot carry it across the switch at 50; the factor 4 and the 1e-6 are
// room beyond that rounding. (That literal stays in expand,
// which is being reworked apart from this file's bounds.)

#include "fast_fit.h"

#include "cells4.h"
#include "fits.h"
#include "offset_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// AVX2 where the CPU has it (chosen at run time, as for W0's lanes): the
// Bernstein products and the likelihood's sums are the same IEEE operations
// lane by lane at either width, in the same order, so the path changes no
// bit (and those sums reach the results only through certified decisions).
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__) && \
    !defined(QUORVEL_PORTABLE_LANES)
#define QUORVEL_FIT_AVX2 1
extern "C" int quorvel_lane_path();
#else
#define QUORVEL_FIT_AVX2 0
#endif
// Inlined into both paths' loops, so that each is compiled for its own ISA.
#define QUORVEL_LANE_INLINE __attribute__((always_inline)) inline

namespace {

// Fits with fewer cells go exact: an expansion does not pay for itself.
const int min_cells = 32;

const double u = DBL_EPSILON / 2.0;

// The stored term of a cell outside the expansion's W0 sums.
const double not_a_w_cell = -1.0;

// Largest |x - x0| at which an expansion is used.
const double max_shift = 1.5;
// Relative error of Fukushima::LambertW0 on [0, e^50] against the true W0,
// generous: its final fifth-order step leaves a few ulps.
const double w0_relative_error = 1e-14;
// Multiplies every bound: a quarter of room over the error terms summed.
const double bound_padding = 1.25;
// 1 + few_roundings lifts a product of a few factors above its exact
// value: each factor rounds within a few u (below 1e-15 together), far less.
const double few_roundings = 1e-12;
// An asymptotic cell's term at x against its expansion from x0, relative to
// the term: y = t - x, glibc's log (about one ulp), the division and the two
// sums at x and the same at x0, with room.
const double asym_term_roundings = 12.0;
// A term that underflows (below DBL_MIN, or to 0) in the exact pass falls
// outside the relative bounds; its absolute error is below this.
const double underflow_per_cell = 1e-300;
// Two values of F are certainly unequal once they lie further apart than
// the sum of their bounds; the stall guard asks for twice that, as room.
const double apart_room = 2.0;

const int taylor_terms = 12;  // s_0 .. s_11
const int bern_degree = 21;   // 2 * 11 - 1
// sup over [0, 1] of |Q_12|, bounded by its largest Bernstein coefficient at
// degree 160 (143.605), divided by 12!, rounded up.
const double remainder_12 = 3.0e-7;

// Bernstein coefficients of Q_j: Q_j(p) = sum_i beta[j][i] p^i q^(21-i).
// Integers, exact in double; tools/lambert-taylor-table.py makes them.
const double beta[taylor_terms][bern_degree + 1] = {
    {1, 21, 210, 1330, 5985, 20349, 54264, 116280, 203490, 293930, 352716, 352716, 293930, 203490, 116280, 54264, 20349, 5985, 1330, 210, 21, 1},  // Q_0
    {0, 1, 20, 190, 1140, 4845, 15504, 38760, 77520, 125970, 167960, 184756, 167960, 125970, 77520, 38760, 15504, 4845, 1140, 190, 20, 1},  // Q_1
    {0, 0, 0, 1, 18, 153, 816, 3060, 8568, 18564, 31824, 43758, 48620, 43758, 31824, 18564, 8568, 3060, 816, 153, 18, 1},  // Q_2
    {0, 0, 0, 0, -2, -31, -224, -1000, -3080, -6916, -11648, -14872, -14300, -10010, -4576, -728, 728, 700, 320, 88, 14, 1},  // Q_3
    {0, 0, 0, 0, 0, 6, 76, 435, 1470, 3185, 4368, 3003, -1430, -6435, -8580, -7007, -3822, -1365, -280, -15, 6, 1},  // Q_4
    {0, 0, 0, 0, 0, 0, -24, -230, -910, -1715, -560, 4928, 13090, 17655, 14520, 6930, 1078, -805, -560, -140, -10, 1},  // Q_5
    {0, 0, 0, 0, 0, 0, 0, 120, 756, 1288, -2352, -13839, -25970, -24003, -6984, 8106, 9912, 4410, 616, -147, -42, 1},  // Q_6
    {0, 0, 0, 0, 0, 0, 0, 0, -720, -2052, 5104, 29756, 45550, 12585, -42384, -53052, -20868, 2850, 4080, 568, -106, 1},  // Q_7
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 5040, -3744, -70164, -92240, 80910, 234900, 113547, -58338, -55215, -2040, 4185, -234, 1},  // Q_8
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -40320, 179856, 337320, -611660, -1007320, 300790, 695282, -21455, -118960, 17980, -490, 1},  // Q_9
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 362880, -3008160, 3921336, 5878608, -8088332, -1971564, 3707760, -928984, 65253, -1002, 1},  // Q_10
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3628800, 44339040, -162186912, 238904904, -155357384, 44765000, -5326160, 218848, -2026, 1},  // Q_11
};

// 1 / j!, j = 0..11.
const double inv_factorial[taylor_terms] = {
    1.0, 1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0, 1.0 / 720.0, 1.0 / 5040.0,
    1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0};

// Asymptotic cells: terms k = 1..7 of the expansion, bound by the eighth.
const int asym_terms = 8;
// H_k, k = 0..8.
const double harmonic[asym_terms + 1] = {
    0.0, 1.0, 1.5, 1.8333333333333333, 2.0833333333333335, 2.283333333333333, 2.45,
    2.592857142857143, 2.717857142857143};


// The Bernstein sums run over four cells at once, one lane each: at the
// default ISA every operation on them is two SSE2 operations, and the lanes'
// products are independent, so the loop is bound by throughput rather than
// by a chain of 21 dependent multiplications per cell.
const int cell_lanes = 4;
// Nonzero W gathered per block of cells before their products.
const int bern_block = 64;

static_assert(bern_degree == 21, "the split below is that of degree 21 = 11 + 10");

// Adds W p^k q^(21 - k), k = 0..21, of the four cells w[0..3] to acc[k],
// lane by lane. Degree 21 = 11 + 10: W q^11 or W p^11 times
// T_r = p^r q^(10 - r), and 10 = 5 + 5: T_r = q^5 or p^5 times
// U_s = p^s q^(5 - s). Each product is still a tree of its 22 factors (W
// once, p k times, q 21 - k times) and so has 21 roundings, as a plain chain
// of multiplications has: the per-product bound of delta_m_ holds as it is.
// It takes 50 multiplications a cell instead of 63, at a depth of 8.
QUORVEL_LANE_INLINE void add_bernstein_products(const double* w, const double* weighted,
                                                cells4* acc) {
    cells4 W;
    cells4 Wm;  // W times its key's cells
    std::memcpy(&W, w, sizeof W);
    std::memcpy(&Wm, weighted, sizeof Wm);
    const cells4 p = 1.0 / (1.0 + W);
    const cells4 q = W * p;
    const cells4 p2 = p * p;
    const cells4 p3 = p2 * p;
    const cells4 p4 = p2 * p2;
    const cells4 p5 = p4 * p;
    const cells4 q2 = q * q;
    const cells4 q3 = q2 * q;
    const cells4 q4 = q2 * q2;
    const cells4 q5 = q4 * q;
    const cells4 U[6] = {q5, p * q4, p2 * q3, p3 * q2, p4 * q, p5};
    cells4 T[11];
#pragma GCC unroll 6
    for (int r = 0; r <= 5; ++r) T[r] = q5 * U[r];
#pragma GCC unroll 5
    for (int r = 6; r <= 10; ++r) T[r] = p5 * U[r - 5];
    const cells4 lo = Wm * (T[0] * q);   // W q^11
    const cells4 hi = Wm * (T[10] * p);  // W p^11
#pragma GCC unroll 11
    for (int k = 0; k <= 10; ++k) acc[k] = acc[k] + lo * T[k];
#pragma GCC unroll 11
    for (int k = 11; k <= 21; ++k) acc[k] = acc[k] + hi * T[k - 11];
}

// A value of F: exact (bound 0) or an expansion with its bound.
struct Value {
    double f;
    double bound;
    bool exact;
    // From count groups some of which lie beyond group_reach: expanding
    // those again at the point may sharpen it.
    bool loose;
};

// Outcome of a comparison: certain true, certain false, or undecided.
enum Outcome { no = 0, yes = 1, unsure = 2 };

inline Outcome above_one(const Value& v) {
    if (v.exact) return v.f > 1.0 ? yes : no;
    if (v.f - v.bound > 1.0) return yes;
    if (v.f + v.bound <= 1.0) return no;
    return unsure;
}

inline Outcome below_one(const Value& v) {
    if (v.exact) return v.f < 1.0 ? yes : no;
    if (v.f + v.bound < 1.0) return yes;
    if (v.f - v.bound >= 1.0) return no;
    return unsure;
}

// |F - 1| <= tolerance or F is NaN (an expansion is never NaN).
inline Outcome converged(const Value& v) {
    if (v.exact) return (std::fabs(v.f - 1.0) <= tolerance || std::isnan(v.f)) ? yes : no;
    const double g = std::fabs(v.f - 1.0);
    if (g + v.bound < tolerance) return yes;
    if (g - v.bound > tolerance) return no;
    return unsure;
}

}  // namespace

OffsetFitter::OffsetFitter(const double* counts, int cell_count, const double* log_totals,
                           double total_count, double prior_b, const quorvel::Options& options,
                           quorvel::Counters* counters, const CellKeys* keys)
    : counts_(counts), n_(cell_count), log_totals_(log_totals), key_counts_(counts),
      keys_(cell_count), key_log_totals_(log_totals), key_weight_(nullptr), key_of_(nullptr),
      total_count_(total_count), prior_b_(prior_b),
      exact_only_(options.exact_only), check_decisions_(options.check_decisions),
      counters_(counters) {
    if (keys && keys->key_of) {
        key_counts_ = keys->counts;
        keys_ = keys->count;
        key_log_totals_ = keys->log_totals;
        key_weight_ = keys->weight;
        key_of_ = keys->key_of;
    }
    if (cell_count >= min_cells && !exact_only_) {
        const std::size_t k = static_cast<std::size_t>(keys_);
        exponents_.resize(k);
        near_switch_.resize(k);
        near_weight_.resize(k);
        terms_.resize(k);
        key_terms_.resize(k);
        key_fractions_.resize(k);
        others_.resize(k);
        build_groups();
    }
}

// The stages of OffsetFitter::expand, each over plain arrays.
namespace {

// What the pass over the keys keeps besides their terms: the cells near or
// past the asymptotic switch, and the asymptotic cells' own expansion.
struct TermPass {
    int near = 0;
    int others = 0;
    double asym_count = 0.0;
    double asym_sum = 0.0;
    double asym_coef[asym_terms] = {0.0};
    double asym_rest = 0.0;
    double y_abs_max = 0.0;
};

// Where a key's term goes: arrays of the fitter, each of n keys.
struct TermArrays {
    const double* exponents;
    const double* key_weight;  // nullptr: one cell each
    double* w;                 // the term of a W cell, else not_a_w_cell
    double* all_terms;         // every key's term, for the exact sum
    double* near_weight;
    double* near_switch;
    int* others;
    // Whether the pass sums the asymptotic keys' expansion itself; where the
    // keys are in count groups, each group sums its own.
    bool keep_asym;
};

// Keys past the switch by more than the expansion's reach: each term's
// expansion in 1/y about y, to asym_terms terms, and the bound of the rest
// (the eighth term at the smallest y the expansion reaches, log of it below
// log y0). The keys are gathered in key order, their coefficients formed
// four at a time in lanes (the divisions are most of the work), and added
// to the sums key by key, in key order.
struct AsymptoticKeys {
    double y[term_block + cell_lanes];
    double ly[term_block + cell_lanes];
    double term[term_block];
    double wt[term_block];
    int count = 0;

    QUORVEL_LANE_INLINE void add(double y_, double ly_, double term_, double wt_) {
        y[count] = y_;
        ly[count] = ly_;
        term[count] = term_;
        wt[count++] = wt_;
    }

    QUORVEL_LANE_INLINE void flush(TermPass& p) {
        // Padding lanes (y = 100, away from every pole) are formed, never added.
        for (int j = count; j % cell_lanes != 0; ++j) {
            y[j] = 100.0;
            ly[j] = 0.0;
        }
        for (int j0 = 0; j0 < count; j0 += cell_lanes) {
            cells4 Y;
            cells4 LY;
            std::memcpy(&Y, y + j0, sizeof Y);
            std::memcpy(&LY, ly + j0, sizeof LY);
            const cells4 r = 1.0 / Y;
            cells4 rk = r;
            cells4 coef[asym_terms];
            for (int k = 1; k < asym_terms; ++k) {
                coef[k] = rk / static_cast<double>(k) + (LY - harmonic[k]) * (rk * r);
                rk = rk * r;
            }
            const cells4 xi = 1.0 / (Y - max_shift);
            const cells4 xi8 = ((xi * xi) * (xi * xi)) * ((xi * xi) * (xi * xi));
            const cells4 rest =
                xi8 / static_cast<double>(asym_terms) + (LY + harmonic[asym_terms]) * (xi8 * xi);
            const int lanes = count - j0 < cell_lanes ? count - j0 : cell_lanes;
            for (int l = 0; l < lanes; ++l) {
                const double wt = this->wt[j0 + l];
                p.asym_count = p.asym_count + wt;
                p.asym_sum = p.asym_sum + wt * term[j0 + l];
                for (int k = 1; k < asym_terms; ++k)
                    p.asym_coef[k] = p.asym_coef[k] + wt * coef[k][l];
                p.asym_rest = p.asym_rest + wt * rest[l];
            }
        }
        count = 0;
    }
};

// Every key's term at x in key order, sorted into W cells, cells near the
// switch and asymptotic cells.
QUORVEL_LANE_INLINE TermPass pass_terms_in(const TermArrays& a, int n, double x) {
    TermPass p;
    AsymptoticKeys asym;
    const double low_edge = asymptotic_from - max_shift;
    const double high_edge = asymptotic_from + max_shift;
    // W0 of the block's cells at or below the switch, in lanes, taken in
    // the cell loop in order.
    double wz[term_block];
    int next_w = 0;
    for (int i = 0; i < n; ++i) {
        if (i % term_block == 0) {
            asym.flush(p);
            const int end = n - i < term_block ? n : i + term_block;
            int c = 0;
            for (int j = i; j < end; ++j) {
                const double yj = a.exponents[j] - x;
                if (!(yj > asymptotic_from)) wz[c++] = std::exp(yj);
            }
            Fukushima::LambertW0Block(wz, wz, c);
            next_w = 0;
        }
        // The cells of a key: 1, or an integer far below 2^53 (exact).
        const double wt = a.key_weight ? a.key_weight[i] : 1.0;
        const double t = a.exponents[i];
        const double y = t - x;
        // Room for the rounding of t - x at any later x of the expansion.
        const double margin = 1e-6 + 4.0 * u * (std::fabs(t) + std::fabs(x) + max_shift);
        double term;
        if (y > asymptotic_from) {
            const double ly = std::log(y);
            term = (y - ly) + ly / y;
            if (y > high_edge + margin) {
                if (a.keep_asym) asym.add(y, ly, term, wt);
            } else {
                a.near_weight[p.near] = wt;
                a.near_switch[p.near++] = t;
            }
            a.w[i] = not_a_w_cell;
            a.others[p.others++] = i;
        } else {
            term = wz[next_w++];
            if (y <= low_edge - margin) {
                a.w[i] = term;
                // y is a number here: a plain maximum, not a call of fmax.
                const double ay = std::fabs(y);
                if (ay > p.y_abs_max) p.y_abs_max = ay;
            } else {
                a.near_weight[p.near] = wt;
                a.near_switch[p.near++] = t;
                a.w[i] = not_a_w_cell;
                a.others[p.others++] = i;
            }
        }
        a.all_terms[i] = term;
    }
    asym.flush(p);
    return p;
}

TermPass pass_terms_plain(const TermArrays& a, int n, double x) { return pass_terms_in(a, n, x); }

#if QUORVEL_FIT_AVX2
__attribute__((target("avx2"))) TermPass pass_terms_avx2(const TermArrays& a, int n, double x) {
    return pass_terms_in(a, n, x);
}
#endif

// The asymptotic keys' coefficients are formed in lanes, twice as wide with
// AVX2; every key's term is the scalar one either way.
TermPass pass_terms(const TermArrays& a, int n, double x) {
#if QUORVEL_FIT_AVX2
    if (quorvel_lane_path() == 3) return pass_terms_avx2(a, n, x);
#endif
    return pass_terms_plain(a, n, x);
}

// The exact sum of the cells' terms in cell order, a running chain of
// additions: advanced a few cells at a time between the Bernstein products,
// which are bound by throughput, so that its latency hides behind them.
struct CellOrderSum {
    const double* terms;  // per key
    const int* key_of;    // nullptr: cell i is key i
    int cells;
    int at;
    double sum;

    void advance(int count) {
        const int end = cells - at < count ? cells : at + count;
        if (key_of) {
            for (; at < end; ++at) sum = sum + terms[key_of[at]];
        } else {
            for (; at < end; ++at) sum = sum + terms[at];
        }
    }
};

// M[k] = sum over the W cells of W p^k q^(21 - k), each key counted for its
// cells, in four interleaved partial sums (any order of a sum is within
// gamma_N). The cell-order sum advances by per_call cells beside each four
// keys' products.
QUORVEL_LANE_INLINE void bernstein_moments_in(const double* w, const double* key_weight,
                                              const int* idx, int n, double* M,
                                              CellOrderSum& cell_sum, int per_call) {
    cells4 acc[bern_degree + 1];
    for (int k = 0; k <= bern_degree; ++k) acc[k] = cells4{0.0, 0.0, 0.0, 0.0};
    double block[bern_block + cell_lanes];
    double weighted[bern_block + cell_lanes];
    int c = 0;
    for (int i = 0; i < n; ++i) {
        // Cells kept out of the expansion (w < 0), and terms that
        // underflowed to 0, would add +0 to every sum: they are not
        // gathered.
        const int k = idx ? idx[i] : i;
        block[c] = w[k];
        weighted[c] = key_weight ? key_weight[k] * w[k] : w[k];
        c += (w[k] > 0.0);
        if (c == bern_block) {
            for (int j = 0; j < bern_block; j += cell_lanes) {
                add_bernstein_products(block + j, weighted + j, acc);
                cell_sum.advance(per_call);
            }
            c = 0;
        }
    }
    // The rest, padded with W = 0 (p = 1, q = 0: every product +0).
    for (int j = c; j % cell_lanes != 0; ++j) block[j] = weighted[j] = 0.0;
    for (int j = 0; j < c; j += cell_lanes) {
        add_bernstein_products(block + j, weighted + j, acc);
        cell_sum.advance(per_call);
    }
    for (int k = 0; k <= bern_degree; ++k) M[k] = (acc[k][0] + acc[k][1]) + (acc[k][2] + acc[k][3]);
}

void bernstein_moments_plain(const double* w, const double* key_weight, const int* idx, int n,
                             double* M, CellOrderSum& cell_sum, int per_call) {
    bernstein_moments_in(w, key_weight, idx, n, M, cell_sum, per_call);
}

#if QUORVEL_FIT_AVX2
__attribute__((target("avx2"))) void bernstein_moments_avx2(const double* w,
                                                            const double* key_weight,
                                                            const int* idx, int n, double* M,
                                                            CellOrderSum& cell_sum,
                                                            int per_call) {
    bernstein_moments_in(w, key_weight, idx, n, M, cell_sum, per_call);
}
#endif

// Over the keys idx[0..n) (nullptr: keys 0..n).
void bernstein_moments(const double* w, const double* key_weight, const int* idx, int n,
                       double* M, CellOrderSum& cell_sum, int per_call) {
#if QUORVEL_FIT_AVX2
    if (quorvel_lane_path() == 3) {
        bernstein_moments_avx2(w, key_weight, idx, n, M, cell_sum, per_call);
        return;
    }
#endif
    bernstein_moments_plain(w, key_weight, idx, n, M, cell_sum, per_call);
}

// The Taylor coefficients of the W cells' sum from its Bernstein moments,
// with the same sums over |beta| for their rounding.
void taylor_coefficients(const double* M, double* coef, double* coef_abs) {
    for (int j = 0; j < taylor_terms; ++j) {
        double s = 0.0;
        double s_abs = 0.0;
        for (int k = 0; k <= bern_degree; ++k) {
            s = s + beta[j][k] * M[k];
            s_abs = s_abs + std::fabs(beta[j][k]) * M[k];
        }
        coef[j] = s * inv_factorial[j];
        coef_abs[j] = s_abs * inv_factorial[j];
    }
}

}  // namespace

// The exact F at x, as fit_offset's sum_condition forms it, and the
// expansion about x.
double OffsetFitter::expand(double x) {
    ++counters_->f_exact;
    const int n = keys_;
    double* w = terms_.data();
    double* all_terms = key_terms_.data();
    const TermArrays arrays{exponents_.data(),   key_weight_,          w,
                            all_terms,           near_weight_.data(), near_switch_.data(),
                            others_.data(),      !refresh_groups_};
    const TermPass pass = pass_terms(arrays, n, x);
    // The exact sum, in cell order, formed beside the moments.
    CellOrderSum cell_sum{all_terms, key_of_, key_of_ ? n_ : n, 0, 0.0};
    const int per_call =
        static_cast<int>((static_cast<long long>(cell_lanes) * cell_sum.cells + n - 1) / n);
    double M[bern_degree + 1] = {0.0};
    TermPass asym = pass;
    if (refresh_groups_) {
        group_work_ += keys_;
        // Group by group, each expanded here at its own z: the pass's
        // moments and asymptotic sums are the groups' added up (an order of
        // the sums the bounds cover as any other).
        for (int k = 0; k < asym_terms; ++k) asym.asym_coef[k] = 0.0;
        asym.asym_count = asym.asym_sum = asym.asym_rest = 0.0;
        for (CountGroup& grp : groups_) {
            double Mg[bern_degree + 1];
            bernstein_moments(w, key_weight_, group_order_.data() + grp.begin,
                              grp.end - grp.begin, Mg, cell_sum, per_call);
            for (int k = 0; k <= bern_degree; ++k) M[k] = M[k] + Mg[k];
            hold_group(grp, x, w, Mg);
            asym.asym_count = asym.asym_count + grp.asym_count;
            asym.asym_sum = asym.asym_sum + grp.asym_sum;
            asym.asym_rest = asym.asym_rest + grp.asym_rest;
            for (int k = 1; k < asym_terms; ++k)
                asym.asym_coef[k] = asym.asym_coef[k] + grp.asym_coef[k];
        }
        groups_held_ = true;
    } else {
        bernstein_moments(w, key_weight_, nullptr, n, M, cell_sum, per_call);
    }
    cell_sum.advance(cell_sum.cells);
    const double f = cell_sum.sum * m_ + std::exp(-x) * prior_b_;

    taylor_coefficients(M, coef_, coef_abs_);
    const double sum_w = coef_abs_[0];
    for (int k = 0; k < asym_terms; ++k) asym_coef_[k] = asym.asym_coef[k];

    x0_ = x;
    near_count_ = pass.near;
    other_count_ = pass.others;
    y_abs_max_ = pass.y_abs_max;
    sum_w_ = sum_w;
    asym_count_ = asym.asym_count;
    asym_sum_ = asym.asym_sum;
    asym_rest_ = asym.asym_rest;
    const double N = static_cast<double>(n_);
    // Per-cell relative error of the library's W against the true W at the
    // true y, and of a cell's Bernstein product (its key's weight one more
    // rounding).
    eps_w_ = w0_relative_error + 2.0 * u + u * (pass.y_abs_max + max_shift);
    delta_m_ = (bern_degree + 1.0) * (eps_w_ + 4.0 * u) + gamma_n(N) + (bern_degree + 5.0) * u;
    gamma_sum_ = gamma_n(N + 2.0);
    have_expansion_ = true;
    return f;
}

bool OffsetFitter::approximate(double x, double* f_out, double* bound_out) {
    const double h = x - x0_;
    const double ah = std::fabs(h);
    if (!(ah <= max_shift)) return false;
    // W cells: s_0 - s_1 h + s_2 h^2 - ..., by Horner in -h.
    const double nh = -h;
    double tw = coef_[taylor_terms - 1];
    double tw_abs = coef_abs_[taylor_terms - 1];
    for (int j = taylor_terms - 2; j >= 0; --j) {
        tw = tw * nh + coef_[j];
        tw_abs = tw_abs * ah + coef_abs_[j];
    }
    const double coef_err = tw_abs;
    // Asymptotic cells.
    double ta = 0.0;
    for (int k = asym_terms - 1; k >= 1; --k) ta = (ta + asym_coef_[k]) * h;
    const double asym_part = (asym_sum_ - asym_count_ * h) + ta;
    double asym_abs = 0.0;
    for (int k = asym_terms - 1; k >= 1; --k) asym_abs = (asym_abs + std::fabs(asym_coef_[k])) * ah;
    asym_abs = asym_abs + asym_sum_ + asym_count_ * ah;
    // Cells near the switch, term by term as fit_offset forms them (cell_term,
    // its W0 taken over a block at a time), summed in their order.
    double direct = 0.0;
    double wz[term_block];
    for (int c0 = 0; c0 < near_count_; c0 += term_block) {
        const int len = near_count_ - c0 < term_block ? near_count_ - c0 : term_block;
        const double* t = near_switch_.data() + c0;
        int z = 0;
        for (int j = 0; j < len; ++j) {
            const double y = t[j] - x;
            if (!(y > asymptotic_from)) wz[z++] = std::exp(y);
        }
        Fukushima::LambertW0Block(wz, wz, z);
        z = 0;
        for (int j = 0; j < len; ++j) {
            const double y = t[j] - x;
            double term;
            if (y > asymptotic_from) {
                const double ly = std::log(y);
                term = (y - ly) + ly / y;
            } else {
                term = wz[z++];
            }
            direct = direct + near_weight_[c0 + j] * term;
        }
    }

    const double s_approx = (tw + asym_part) + direct;
    const double grow = std::exp(ah) * (1.0 + 4.0 * u);
    const double h2 = ah * ah;
    const double h4 = h2 * h2;
    const double h12 = (h4 * h4) * h4;
    // An upper bound of the sum of the exact terms at x.
    const double terms_max =
        (grow * sum_w_ * (1.0 + eps_w_) + asym_abs) * (1.0 + few_roundings) + direct;
    double b = gamma_sum_ * terms_max;                                 // the exact sum's rounding
    b = b + eps_w_ * grow * sum_w_ + asym_term_roundings * u * asym_abs;  // library terms vs true
    b = b + remainder_12 * h12 * grow * sum_w_;                        // W cells' remainder
    b = b + asym_rest_ * ((h4 * h4) * (1.0 + few_roundings));          // asymptotic remainder
    b = b + delta_m_ * coef_err + gamma_sum_ * asym_abs;               // coefficients
    b = b + 2.0 * (taylor_terms + asym_terms + 2) * u * (coef_err + asym_abs) +
        gamma_n(near_count_ + 6.0) * (direct + std::fabs(s_approx));  // this evaluation
    b = b + static_cast<double>(n_) * underflow_per_cell;              // underflowing cells
    const double sm = s_approx * m_;
    const double prior = std::exp(-x) * prior_b_;
    const double f = sm + prior;
    const double bound = bound_padding * (b * m_ + 4.0 * u * (std::fabs(sm) + std::fabs(prior) +
                                                             std::fabs(f) + 1.0));
    if (!(std::isfinite(f) && std::isfinite(bound))) return false;
    *f_out = f;
    *bound_out = bound;
    return true;
}

// Count groups. The keys of one count g differ only by their log totals l:
// at a variance v and offset x the exact pass forms t = (g v + l) - log m
// and y = t - x, with log m = log(1 / (T v)) as computed (a double, written
// lm below). In exact arithmetic y = l + zeta with
//   zeta = g v - lm - x,
// the same for every key of the group. So W0(e^y) of every key of the
// group is a function of zeta alone, at every offset and every variance: an
// expansion of the group's sum about the zeta of one point serves every
// later point, of any bin, while zeta stays within max_shift of it. A search
// first takes every group within max_shift as it is (the bracketing steps
// of ln2 need no more); where that value cannot decide, the groups beyond
// group_reach are expanded again at the point, and only then is the pass
// exact.
//
// Notation as at the top, and per group:
//   z        (g v - lm) - x as computed; |z - zeta| <= Z = 3.03 u (|g v| +
//            |lm| + |x|): three roundings, each at most u of a result below
//            |g v| + |lm| + |x| (to first order; 0.01 u of room for the rest)
//   delta    a key's computed y less (l + zeta): the roundings of t at this
//            variance (g v, + l, - lm) and of t - x, each at most u of its
//            result, so |delta| <= u (4 |g v| + 3 |l| + 2 |lm| + |x|)
//            (1 + 5 u) <= D = 4.04 u (|g v| + l_abs_max + |lm| + |x|)
//   y0       a key's computed y at the group's expansion point (z0, with
//            D0 and Z0 there); the expansion is about these doubles exactly
//   s        z - z0 as computed, the shift; it rounds once, u |s|
// At a later point a key's computed y is
//   y = l + zeta + delta = y0 + (zeta - zeta0) + (delta - delta0)
//     = y0 + s + e,   |e| <= e_s = (D0 + Z0) + (D + Z) + u |s| (1.01),
// for every key of the group. The expansion is evaluated at s; the shift
// error e moves each true term W0(e^y) by at most W(y0 + s) (e^|e| - 1)
// (dW/dy <= W), at most 1.01 e_s of it, and an asymptotic term by at most
// |e| (0 < dA/dy < 1 above 50). This replaces the rounding of t - x that
// a pass's own expansion carries in eps_w: there t is fixed, here it moves
// with v, and lm moves with it; since lm enters zeta as the computed double
// the exact pass subtracts, the error of the log itself never enters.
//
// The remainder lemma per group: the group's W keys' sum at y0 + s is
// sum_j s_j s^j (j < 12) plus R, |R| <= sup |Q_12| / 12! |s|^12 sum
// W(y0 + xi) <= remainder_12 |s|^12 e^|s| sum W(y0) (Lagrange's form, with
// W(y0 + xi) <= W(y0) e^|xi|), as for a pass's expansion; the asymptotic
// keys' sum is their series in s to the seventh power, the rest bounded by
// the eighth term at y0 - max_shift (asym_rest). The split of the keys holds
// at every point within reach: a key kept as a W key has y0 <= 50 -
// max_shift - margin, margin >= 1e-6, so y = y0 + s + e < 50 for |s| <=
// max_shift and e_s <= shift_error_max < 1e-6 (checked), and an asymptotic
// key keeps y > 50 likewise; the keys in between are evaluated term by term
// at every point, at their computed y, as the exact pass does.
//
// The bound of |F from the groups - exact computed F| adds, per group, the
// terms of a pass's expansion with the group's own eps (eps0 at y0 plus
// 1.01 e_s) and its own remainder at s; then the cell-order rounding of the
// exact pass's sum, gamma_(N + 2) of the sum of the terms (the exact F is
// one sum over all cells in cell order, whatever the groups), and the
// rounding of this evaluation: three roundings per group and two per key
// evaluated term by term, gamma of their count of the magnitudes summed.

namespace {

// Past this |s| a group is expanded again where its value cannot decide; at
// 0.5 its remainder is below 1.3e-10 of its sum (at max_shift, 1.7e-4).
const double group_reach = 0.5;
// Largest shift error e_s accepted: below the split's 1e-6 of margin.
const double shift_error_max = 1e-7;
// Groups are used where a gene has at least this many keys per group: a
// value from the groups costs about a key's term per group, and a search
// takes some twenty values, so fewer keys per group would cost more than
// the pass they spare (measured: 16 keys per group, 11 % slower; 40, 9 %
// faster).
const int keys_per_group = 32;
// After this many bins searched from the groups, they are kept only while
// their expansions, passes and values (group_point_keys per group each)
// take at most this share of a pass per bin.
const double group_trial_bins = 4.0;
const double group_work_max = 0.8;
const double group_point_keys = 1.0;

// The likelihood's sums from the groups (group_bound). Notation as above;
// per group, over its W keys (each counted for its cells), the sums
//   S_1 = sum A, S_2 = sum A^2, S_3 = sum A^2 p, S_4 = sum log(1 + A)
// of the true W0 at y0 + s (A = W0(e^y), p = 1 / (1 + A), q = 1 - p = A p).
// Their derivatives in y are, with dA/dy = A p and dp/dy = -(1 - p) p^2,
//   d^j A^2 / dy^j = A^2 R_j(p),   R_0 = 1, R_(j+1) = 2 p R_j - (1 - p) p^2 R_j',
//   d^j (A^2 p) / dy^j = A^2 T_j(p), T_0 = p, the same recurrence,
//   d^j log(1 + A) / dy^j = A L_j(p) (j >= 1), L_1 = p^2,
//                          L_(j+1) = p L_j - (1 - p) p^2 L_j' (as Q_j),
// since d(A^k P(p))/dy = A^k (k p P - (1 - p) p^2 P'). R_j has degree 2j - 1,
// T_j 2j + 1 and L_j 2j, so R_0..R_11, T_0..T_10 and L_1..L_10 are exact
// in the Bernstein basis of degree 21; their
// coefficients, beta_* below (P = sum_i beta_i p^i q^(d - i)), are integers
// (beta_i = sum_k a_k C(d - k, i - k) from P = sum_k a_k p^k), exact in
// double. So with the moments
//   M2_i = sum A^2 p^i q^(21 - i) (i = 0..21) and M_i as above,
// S_2 and S_3 have the Taylor coefficients sum_i beta_*[j][i] M2_i / j!
// and S_4 those of sum_i beta_log[j][i] M_i / j! (j >= 1), its constant
// term summed key by key. The remainder lemma per group (Lagrange's form,
// with A(y0 + xi) <= A(y0) e^|xi|):
//   |S_2 - sum_(j<12)| <= sup|R_12| / 12! |s|^12 e^(2|s|) S_2(0),
//   |S_3 - sum_(j<11)| <= sup|T_11| / 11! |s|^11 e^(2|s|) S_2(0),
//   |S_4 - sum_(j<11)| <= sup|L_11| / 11! |s|^11 e^|s| S_1(0),
// each sup bounded by the largest |Bernstein coefficient| at degree 160
// (8.653e-6, 5.19e-5, 2.0303e-6), rounded up below. The shift error e
// moves the true sums by at most e_s times their slopes: (A^2)' = 2 A^2 p
// and (A^2 p)' = A^2 (p^2 + p^3) are at most 2 A^2, log(1 + A)' = A p^2 at
// most 1/4, A' at most A.
// The reach of these sums: past it a group is expanded again at the bin's
// offset. At 0.5 their remainders are below 7e-8 of S_2 and 1.7e-9 of S_1.
const double bound_reach = 0.5;
const int sqp_terms = 11;  // sqp_coef[0..10]
const int log_terms = 11;  // log_coef[0..10]
const double remainder_sq_12 = 8.7e-6;
const double remainder_sqp_11 = 5.2e-5;
const double remainder_log_11 = 2.04e-6;

// Groups whose keys all lie past the switch (high counts at large
// variances, whose z moves by g v Delta from bin to bin, beyond any reach):
// their sum comes from the moments of the log totals, fixed for the gene, at
// every z, and they are never expanded. Per group, with l_c a double (the
// middle of its log totals), each key's l = l_c + d exactly (l and l_c are
// doubles; d is real), C its cells, and at a point
//   Y = l_c + zeta,   eps = d / Y,   |eps| <= rho = max |d| / Y < 1:
// every key's true term at l + zeta is A(Y (1 + eps)), and from
//   -log(1 + eps) = sum_(n>=1) (-1)^n eps^n / n,
//   log(1 + eps) / (1 + eps) = sum_(n>=1) (-1)^(n+1) H_n eps^n,
// A(y) = y - log y + log(y) / y sums over the group's keys to
//   C (Y - log Y + log(Y) / Y) + P_1
//     + sum_(n=1..8) (-1)^n P_n (r^n / n + (log Y - H_n) r^(n+1)) + R,
// P_n = sum of cells d^n, r = 1 / Y, and, per key, with H_n <= n and
// sum_(n>=9) n rho^n <= 9 rho^9 / (1 - rho)^2,
//   |R| / C <= rho^9 (1 / (9 (1 - rho)) + r (|log Y| / (1 - rho) + 9 / (1 - rho)^2)).
// The sum is evaluated at Y_c = l_c + z as computed; against the exact pass:
//   - every key is past the switch in the exact pass: its computed y is at
//     least l_min + zeta - D >= (l_min + z) (1 - 1.01 u) - Z - D, so
//     (l_min + z) > 50 + 1e-6 with Z + D + 1.01 u |l_min + z| <= 1e-7
//     (shift_error_max) is enough, and then the exact term is A of its
//     computed y, within asym_term_roundings u of it (the log, the division,
//     the sums), and that y within D of l + zeta, where 0 < A' < 1;
//   - Y_c against l_c + zeta: Z and one rounding, u |Y_c| (1.01); the sum
//     moves by at most C times that (0 < A' < 1), so the series is taken
//     about Y_c itself, rho from Y_c rounded up;
//   - the moments: d as computed is l - l_c within u |d|, its n-th power
//     within gamma_(2n - 1), times the cells one rounding more, and the sum
//     over the keys gamma of their count, so |P_n - its computed value| <=
//     gamma_(2 * 8 + keys + 4) of the sum of cells |d|^n (kept beside),
//     times the coefficient's magnitude, and once more for P_1 alone;
//   - this evaluation: each coefficient within some 22 roundings of r^n / n
//     + (|log Y| + H_n) r^(n+1) (r one, its powers 2n - 1, the log one ulp
//     and two more, the harmonic number one), nine products and sums of
//     them, two more for C (Y - log Y + log(Y) / Y): gamma_48 of the sum of
//     those magnitudes.
const int moment_terms = 8;
// Largest rho taken: the rest is then below 1e-9 of a term.
const double moment_rho_max = 0.125;
// Room beyond the switch for the exact pass's computed y (see above).
const double moment_margin = 1e-6;

const double beta_square[12][22] = {
    {1, 21, 210, 1330, 5985, 20349, 54264, 116280, 203490, 293930, 352716, 352716, 293930, 203490, 116280, 54264, 20349, 5985, 1330, 210, 21, 1},  // R_0
    {0, 2, 40, 380, 2280, 9690, 31008, 77520, 155040, 251940, 335920, 369512, 335920, 251940, 155040, 77520, 31008, 9690, 2280, 380, 40, 2},  // R_1
    {0, 0, 2, 40, 378, 2244, 9384, 29376, 71400, 137904, 214812, 272272, 281996, 238680, 164424, 91392, 40392, 13872, 3570, 648, 74, 4},  // R_2
    {0, 0, 0, 0, 2, 40, 368, 2080, 8120, 23296, 50960, 86944, 117260, 125840, 107536, 72800, 38584, 15680, 4720, 992, 130, 8},  // R_3
    {0, 0, 0, 0, 0, -4, -74, -600, -2870, -9100, -20202, -32032, -35750, -25740, -7150, 8008, 12558, 9100, 4130, 1200, 206, 16},  // R_4
    {0, 0, 0, 0, 0, 0, 12, 200, 1330, 4760, 9800, 9856, -3850, -29040, -48180, -46200, -27874, -9800, -1120, 560, 250, 32},  // R_5
    {0, 0, 0, 0, 0, 0, 0, -48, -700, -3332, -6006, 3584, 37534, 78120, 83316, 43008, -2352, -17668, -10430, -2352, 14, 64},  // R_6
    {0, 0, 0, 0, 0, 0, 0, 0, 240, 2952, 6680, -14912, -87190, -143040, -73176, 70800, 122316, 61560, 3120, -6928, -1430, 128},  // R_7
    {0, 0, 0, 0, 0, 0, 0, 0, 0, -1440, -14184, 17696, 199840, 275580, -136650, -554568, -333198, 74940, 116130, 12240, -7234, 256},  // R_8
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10080, 73152, -500040, -859120, 1385140, 2484440, -374486, -1507240, -67520, 233840, -27590, 512},  // R_9
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -80640, -366048, 6690960, -9065992, -13771856, 16778244, 5333692, -7458430, 1620048, -94546, 1024},  // R_10
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 725760, 1241280, -80835408, 336131040, -493986472, 306771640, -82114480, 8794352, -307190, 2048},  // R_11
};
const double beta_square_p[11][22] = {
    {0, 1, 20, 190, 1140, 4845, 15504, 38760, 77520, 125970, 167960, 184756, 167960, 125970, 77520, 38760, 15504, 4845, 1140, 190, 20, 1},  // T_0
    {0, 0, 1, 20, 189, 1122, 4692, 14688, 35700, 68952, 107406, 136136, 140998, 119340, 82212, 45696, 20196, 6936, 1785, 324, 37, 2},  // T_1
    {0, 0, 0, 0, 1, 20, 184, 1040, 4060, 11648, 25480, 43472, 58630, 62920, 53768, 36400, 19292, 7840, 2360, 496, 65, 4},  // T_2
    {0, 0, 0, 0, 0, -2, -37, -300, -1435, -4550, -10101, -16016, -17875, -12870, -3575, 4004, 6279, 4550, 2065, 600, 103, 8},  // T_3
    {0, 0, 0, 0, 0, 0, 6, 100, 665, 2380, 4900, 4928, -1925, -14520, -24090, -23100, -13937, -4900, -560, 280, 125, 16},  // T_4
    {0, 0, 0, 0, 0, 0, 0, -24, -350, -1666, -3003, 1792, 18767, 39060, 41658, 21504, -1176, -8834, -5215, -1176, 7, 32},  // T_5
    {0, 0, 0, 0, 0, 0, 0, 0, 120, 1476, 3340, -7456, -43595, -71520, -36588, 35400, 61158, 30780, 1560, -3464, -715, 64},  // T_6
    {0, 0, 0, 0, 0, 0, 0, 0, 0, -720, -7092, 8848, 99920, 137790, -68325, -277284, -166599, 37470, 58065, 6120, -3617, 128},  // T_7
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5040, 36576, -250020, -429560, 692570, 1242220, -187243, -753620, -33760, 116920, -13795, 256},  // T_8
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -40320, -183024, 3345480, -4532996, -6885928, 8389122, 2666846, -3729215, 810024, -47273, 512},  // T_9
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 362880, 620640, -40417704, 168065520, -246993236, 153385820, -41057240, 4397176, -153595, 1024},  // T_10
};
const double beta_log[10][22] = {
    {0, 0, 1, 19, 171, 969, 3876, 11628, 27132, 50388, 75582, 92378, 92378, 75582, 50388, 27132, 11628, 3876, 969, 171, 19, 1},  // L_1
    {0, 0, 0, -1, -16, -119, -544, -1700, -3808, -6188, -7072, -4862, 0, 4862, 7072, 6188, 3808, 1700, 544, 119, 16, 1},  // L_2
    {0, 0, 0, 0, 2, 25, 136, 400, 560, -364, -3640, -9152, -14300, -15730, -12584, -7280, -2912, -700, -40, 32, 10, 1},  // L_3
    {0, 0, 0, 0, 0, -6, -52, -145, 118, 1989, 6656, 12727, 15730, 12441, 5148, -715, -2470, -1625, -552, -91, -2, 1},  // L_4
    {0, 0, 0, 0, 0, 0, 24, 110, -206, -2699, -8656, -14036, -10670, 2343, 13992, 14718, 7766, 1795, -176, -184, -26, 1},  // L_5
    {0, 0, 0, 0, 0, 0, 0, -120, -36, 3284, 12176, 15181, -6050, -40107, -48552, -23598, 1632, 6870, 2504, 89, -74, 1},  // L_6
    {0, 0, 0, 0, 0, 0, 0, 0, 720, -2988, -21520, -20864, 57550, 139305, 84624, -38340, -65988, -19350, 4560, 2012, -170, 1},  // L_7
    {0, 0, 0, 0, 0, 0, 0, 0, 0, -5040, 44064, 71748, -237160, -459982, 60964, 491687, 169414, -109075, -37592, 9989, -362, 1},  // L_8
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40320, -542736, 856440, 2227844, -2163944, -2832326, 1432690, 867545, -406096, 38336, -746, 1},  // L_9
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -362880, 6636960, -28301976, 31797264, 12889316, -35234884, 16263820, -2577336, 132209, -1514, 1},  // L_10
};

// The moments M2 of the keys idx[0..n) whose term w is a W key's (w >= 0),
// each key counted for its cells: bernstein_moments with each key's cells
// times its term (a2w) in place of its cells, so that each product is
// that of M times A once more (23 factors, each within eps0 + 4 u of its
// true value relative, as for M, and two roundings more). Then the sum of
// c log(1 + A): the factors 1 + A of single-cell keys multiplied eight at a
// time (each factor rounds once, u of the log; a product seven more, below
// u a cell; the log one ulp of itself, at most u of the sum of the logs),
// any other key's log times its cells. Terms are below e^50, so a product
// of eight stays far below overflow.
void square_moments(const double* w, const double* key_weight, const int* idx, int n,
                    double* a2w, double* M2, double* log_sum) {
    for (int j = 0; j < n; ++j) {
        const int k = idx[j];
        a2w[k] = (key_weight ? key_weight[k] : 1.0) * w[k];
    }
    CellOrderSum none{nullptr, nullptr, 0, 0, 0.0};
    bernstein_moments(w, a2w, idx, n, M2, none, 0);
    double la = 0.0;
    double product = 1.0;
    int factors = 0;
    for (int j = 0; j < n; ++j) {
        const int k = idx[j];
        const double A = w[k];
        if (!(A > 0.0)) continue;
        const double c = key_weight ? key_weight[k] : 1.0;
        if (c == 1.0) {
            product = product * (1.0 + A);
            if (++factors == 8) {
                la = la + std::log(product);
                product = 1.0;
                factors = 0;
            }
        } else {
            la = la + c * std::log(1.0 + A);
        }
    }
    if (factors > 0) la = la + std::log(product);
    *log_sum = la;
}

// Taylor coefficients from moments: sum_i table[j][i] M[i] / j!, and the
// same over |table| for their rounding.
void moment_coefficients(const double (*table)[bern_degree + 1], const double* M, int terms,
                         int first, double* coef, double* coef_abs) {
    const int degree = bern_degree;
    for (int j = 0; j < terms; ++j) {
        double s = 0.0;
        double s_abs = 0.0;
        for (int k = 0; k <= degree; ++k) {
            s = s + table[j][k] * M[k];
            s_abs = s_abs + std::fabs(table[j][k]) * M[k];
        }
        coef[j + first] = s * inv_factorial[j + first];
        coef_abs[j + first] = s_abs * inv_factorial[j + first];
    }
}

inline std::uint64_t count_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Whether the keys' counts take at most limit distinct values: a set of
// their bits, open addressing, that gives up once it holds more.
bool few_counts(const double* c, int n, int limit) {
    std::size_t size = 16;
    while (size < 2 * static_cast<std::size_t>(limit) + 2) size *= 2;
    std::vector<std::uint64_t> slot(size);
    std::vector<char> used(size, 0);
    int held = 0;
    for (int k = 0; k < n; ++k) {
        const std::uint64_t b = count_bits(c[k]);
        std::size_t at = static_cast<std::size_t>((b * 0x9E3779B97F4A7C15ULL) >> 32) & (size - 1);
        while (used[at] && slot[at] != b) at = (at + 1) & (size - 1);
        if (used[at]) continue;
        if (++held > limit) return false;
        used[at] = 1;
        slot[at] = b;
    }
    return true;
}

}  // namespace

void OffsetFitter::build_groups() {
    const int n = keys_;
    // Too many distinct counts: no groups, and no sort for them.
    if (!few_counts(key_counts_, n, n / keys_per_group)) return;
    group_order_.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) group_order_[k] = k;
    // Keys are in count order where the cells are grouped (the key order
    // sorts by the count's bits first); cells one per key are sorted here.
    bool sorted = true;
    for (int k = 1; k < n && sorted; ++k)
        sorted = count_bits(key_counts_[k - 1]) <= count_bits(key_counts_[k]);
    if (!sorted) {
        const double* c = key_counts_;
        std::stable_sort(group_order_.begin(), group_order_.end(),
                         [c](int a, int b) { return count_bits(c[a]) < count_bits(c[b]); });
    }
    groups_.clear();
    for (int j = 0; j < n;) {
        const int k0 = group_order_[j];
        CountGroup grp = CountGroup();
        grp.g = key_counts_[k0];
        grp.begin = j;
        while (j < n && count_bits(key_counts_[group_order_[j]]) == count_bits(grp.g)) {
            const int k = group_order_[j];
            grp.cells = grp.cells + (key_weight_ ? key_weight_[k] : 1.0);
            const double al = std::fabs(key_log_totals_[k]);
            grp.l_abs_max = al > grp.l_abs_max ? al : grp.l_abs_max;
            ++j;
        }
        grp.end = j;
        grp.valid = false;
        groups_.push_back(grp);
    }
    use_groups_ = static_cast<long long>(groups_.size()) * keys_per_group <= n;
    if (!use_groups_) {
        groups_.clear();
        group_order_.clear();
        return;
    }
    // The moments of each group's log totals (see moment_terms).
    static_assert(sizeof groups_[0].l_moments == sizeof(double) * moment_terms,
                  "a group keeps every moment of its log totals");
    for (CountGroup& grp : groups_) {
        double l_min = HUGE_VAL;
        double l_max = -HUGE_VAL;
        for (int j = grp.begin; j < grp.end; ++j) {
            const double l = key_log_totals_[group_order_[j]];
            l_min = l < l_min ? l : l_min;
            l_max = l > l_max ? l : l_max;
        }
        const double centre = 0.5 * l_min + 0.5 * l_max;
        double P[moment_terms] = {0.0};
        double P_abs[moment_terms] = {0.0};
        double d_abs_max = 0.0;
        for (int j = grp.begin; j < grp.end; ++j) {
            const int k = group_order_[j];
            const double c = key_weight_ ? key_weight_[k] : 1.0;
            const double d = key_log_totals_[k] - centre;
            const double ad = std::fabs(d);
            d_abs_max = ad > d_abs_max ? ad : d_abs_max;
            double dn = d;
            for (int i = 0; i < moment_terms; ++i) {
                const double t = c * dn;
                P[i] = P[i] + t;
                P_abs[i] = P_abs[i] + std::fabs(t);
                dn = dn * d;
            }
        }
        grp.l_min = l_min;
        grp.l_centre = centre;
        grp.d_abs_max = d_abs_max;
        for (int i = 0; i < moment_terms; ++i) {
            grp.l_moments[i] = P[i];
            grp.l_moments_abs[i] = P_abs[i];
        }
    }
    group_near_.resize(static_cast<std::size_t>(n));
    group_terms_.resize(static_cast<std::size_t>(n));
    group_others_.resize(static_cast<std::size_t>(n));
    bound_others_.resize(static_cast<std::size_t>(n));
    group_a2w_.resize(static_cast<std::size_t>(n));
}

void OffsetFitter::hold_group(CountGroup& grp, double x, const double* w, const double* M) {
    taylor_coefficients(M, grp.coef, grp.coef_abs);
    grp.sum_w = grp.coef_abs[0];
    // The keys outside the W sums, split as the pass split them: a key
    // whose y0 lies past the switch by more than the reach and its margin
    // is asymptotic, every other one is evaluated term by term.
    TermPass p;
    AsymptoticKeys asym;
    const double high_edge = asymptotic_from + max_shift;
    double y_abs_max = 0.0;
    double y_min = HUGE_VAL;
    double a_max = 0.0;
    double w_cells = 0.0;
    int near = 0;
    int others = 0;
    for (int j = grp.begin; j < grp.end; ++j) {
        const int k = group_order_[j];
        const double t = exponents_[k];
        const double y = t - x;
        if (w[k] >= 0.0) {
            const double ay = std::fabs(y);
            if (ay > y_abs_max) y_abs_max = ay;
            if (y < y_min) y_min = y;
            if (w[k] > a_max) a_max = w[k];
            w_cells = w_cells + (key_weight_ ? key_weight_[k] : 1.0);
            continue;
        }
        group_others_[grp.begin + others++] = k;
        const double margin = 1e-6 + 4.0 * u * (std::fabs(t) + std::fabs(x) + max_shift);
        if (y > high_edge + margin) {
            if (asym.count == term_block) asym.flush(p);
            const double ly = std::log(y);
            asym.add(y, ly, (y - ly) + ly / y, key_weight_ ? key_weight_[k] : 1.0);
        } else {
            group_near_[grp.begin + near++] = k;
        }
    }
    asym.flush(p);
    grp.near_count = near;
    grp.asym_count = p.asym_count;
    grp.asym_sum = p.asym_sum;
    grp.asym_rest = p.asym_rest;
    for (int k = 0; k < asym_terms; ++k) grp.asym_coef[k] = p.asym_coef[k];
    // As a pass's eps_w and delta_m_ (its y's rounding counted too, though
    // here the expansion is about the computed y0 itself).
    grp.eps0 = w0_relative_error + 2.0 * u + u * (y_abs_max + max_shift);
    grp.delta_m = (bern_degree + 1.0) * (grp.eps0 + 4.0 * u) + gamma_n(grp.cells) +
                  (bern_degree + 5.0) * u;
    const double gv = grp.g * variance_;
    grp.z0 = (gv - log_m_) - x;
    const double ax = std::fabs(x);
    const double alm = std::fabs(log_m_);
    const double agv = std::fabs(gv);
    grp.shift0 = 3.03 * u * (agv + alm + ax) + 4.04 * u * (agv + grp.l_abs_max + alm + ax);
    // The likelihood's sums are formed only where a bound takes this
    // expansion (hold_group_sums), from the same moments and terms: a pass's
    // terms are copied out, since the next pass writes over them.
    if (w != group_terms_.data()) {
        double* kept = group_terms_.data();
        for (int j = grp.begin; j < grp.end; ++j) {
            const int k = group_order_[j];
            kept[k] = w[k];
        }
    }
    std::memcpy(grp.moments, M, sizeof grp.moments);
    grp.sums_held = false;
    grp.w_cells = w_cells;
    grp.a_max = a_max;
    grp.y_min = y_min;
    grp.y_abs_max = y_abs_max;
    grp.other_count = others;
    grp.valid = true;
}

void OffsetFitter::hold_group_sums(CountGroup& grp) {
    // The likelihood's sums (see bound_reach): the A^2 moments, and log(1 +
    // A) key by key. Its error against the true sum at y0: 1 + A rounds
    // (at most u of the log), the log one ulp, the product by the cells one
    // rounding, the sum gamma of its terms; the library's A moves log(1 + A)
    // by at most eps0 A / (1 + A) <= eps0 a cell.
    static_assert(sizeof grp.moments == sizeof(double) * (bern_degree + 1),
                  "a group keeps every Bernstein moment");
    double M2[bern_degree + 1];
    double l0 = 0.0;
    square_moments(group_terms_.data(), key_weight_, group_order_.data() + grp.begin,
                   grp.end - grp.begin, group_a2w_.data(), M2, &l0);
    moment_coefficients(beta_square, M2, taylor_terms, 0, grp.sq_coef, grp.sq_abs);
    moment_coefficients(beta_square_p, M2, sqp_terms, 0, grp.sqp_coef, grp.sqp_abs);
    moment_coefficients(beta_log, grp.moments, log_terms - 1, 1, grp.log_coef, grp.log_abs);
    grp.log_coef[0] = grp.log_abs[0] = l0;
    grp.log0_err =
        1.01 * ((grp.eps0 + 2.0 * u) * grp.w_cells + (3.0 * u + gamma_n(grp.cells + 2.0)) * l0);
    grp.delta_sq = (bern_degree + 3.0) * (grp.eps0 + 4.0 * u) + gamma_n(grp.cells) +
                   (bern_degree + 7.0) * u;
    grp.sums_held = true;
}

void OffsetFitter::expand_group(CountGroup& grp, double x) {
    ++counters_->groups_expanded;
    const int* idx = group_order_.data() + grp.begin;
    const int len = grp.end - grp.begin;
    group_work_ += len;
    double* w = group_terms_.data();
    const double low_edge = asymptotic_from - max_shift;
    double wz[term_block];
    for (int j0 = 0; j0 < len; j0 += term_block) {
        const int end = len - j0 < term_block ? len : j0 + term_block;
        int c = 0;
        for (int j = j0; j < end; ++j) {
            const double y = exponents_[idx[j]] - x;
            if (!(y > asymptotic_from)) wz[c++] = std::exp(y);
        }
        Fukushima::LambertW0Block(wz, wz, c);
        c = 0;
        for (int j = j0; j < end; ++j) {
            const int k = idx[j];
            const double t = exponents_[k];
            const double y = t - x;
            if (y > asymptotic_from) {
                w[k] = not_a_w_cell;
                continue;
            }
            const double term = wz[c++];
            const double margin = 1e-6 + 4.0 * u * (std::fabs(t) + std::fabs(x) + max_shift);
            w[k] = y <= low_edge - margin ? term : not_a_w_cell;
        }
    }
    CellOrderSum none{nullptr, nullptr, 0, 0, 0.0};
    double M[bern_degree + 1];
    bernstein_moments(w, key_weight_, idx, len, M, none, 0);
    hold_group(grp, x, w, M);
}

bool OffsetFitter::past_switch(const CountGroup& grp, double z, double agv, double alm,
                               double ax) const {
    const double Z = 3.03 * u * (agv + alm + ax);
    const double D = 4.04 * u * (agv + grp.l_abs_max + alm + ax);
    const double lo = grp.l_min + z;
    const double e = (Z + D) + 1.01 * u * std::fabs(lo);
    return e <= shift_error_max && lo > asymptotic_from + moment_margin;
}

bool OffsetFitter::moment_value(const CountGroup& grp, double z, double agv, double alm,
                                double ax, double* value, double* err, double* terms_up) const {
    if (!past_switch(grp, z, agv, alm, ax)) return false;
    const double Z = 3.03 * u * (agv + alm + ax);
    const double D = 4.04 * u * (agv + grp.l_abs_max + alm + ax);
    const double Y = grp.l_centre + z;
    if (!(Y > asymptotic_from && std::isfinite(Y))) return false;
    const double rho = (grp.d_abs_max * (1.0 + 4.0 * u)) / Y * (1.0 + 4.0 * u);
    if (!(rho <= moment_rho_max)) return false;
    const double r = 1.0 / Y;
    const double LY = std::log(Y);
    const double aLY = std::fabs(LY);
    const double C = grp.cells;
    double sum = 0.0;
    double mag = 0.0;       // sum |P_n| times the coefficients' magnitudes
    double mag_abs = 0.0;   // the same with the sums of |d|^n
    double rn = r;
    double sign = -1.0;
    for (int n = 1; n <= moment_terms; ++n) {
        const double rn1 = rn * r;
        const double a = rn / static_cast<double>(n) + (LY - harmonic[n]) * rn1;
        const double a_abs = rn / static_cast<double>(n) + (aLY + harmonic[n]) * rn1;
        sum = sum + sign * (grp.l_moments[n - 1] * a);
        mag = mag + std::fabs(grp.l_moments[n - 1]) * a_abs;
        mag_abs = mag_abs + grp.l_moments_abs[n - 1] * a_abs;
        rn = rn1;
        sign = -sign;
    }
    const double v = (C * ((Y - LY) + LY * r) + grp.l_moments[0]) + sum;
    const int keys = grp.end - grp.begin;
    const double one_rho = 1.0 - rho;
    const double rho2 = rho * rho;
    const double rho4 = rho2 * rho2;
    const double rho9 = (rho4 * rho4) * rho;
    const double rest = C * rho9 *
                        (1.0 / (9.0 * one_rho) +
                         r * (aLY / one_rho + 9.0 / (one_rho * one_rho)));
    const double e_other =
        (C * (D + 1.01 * (Z + 1.01 * u * std::fabs(Y))) + rest +
         gamma_n(2.0 * moment_terms + keys + 4.0) * (mag_abs + grp.l_moments_abs[0]) +
         gamma_n(48.0) * ((C * ((Y + aLY) + aLY * r) + std::fabs(grp.l_moments[0])) + mag)) *
        (1.0 + few_roundings);
    const double up = (std::fabs(v) + e_other) * (1.0 + few_roundings);
    const double e_terms = asym_term_roundings * u * up;
    if (!(std::isfinite(v) && std::isfinite(up))) return false;
    *value = v;
    *err = (e_other + e_terms) * (1.0 + few_roundings);
    *terms_up = (up + e_terms) * (1.0 + few_roundings);
    return true;
}

// The likelihood's sums over a group whose keys all lie past the switch, at
// the bin's offset x, from the moments of the log totals (as moment_value
// takes F's). Notation as there (Y = Y_c = l_c + z as computed, d = l - l_c,
// |d| <= dmax), and A(y) = y - L + L / y with L = log y. Every y that enters
// (a key's computed y, its y* = l + zeta, Y + d) lies in [y_lo, y_hi] =
// [Y - dmax - e_Y - D, Y + dmax + e_Y + D], y_lo > 50, where
//   A' = 1 - 1/y + (1 - L)/y^2 in (0, 1),   A'' = 1/y^2 + (2L - 3)/y^3,
//   A''' = -2/y^3 + (11 - 6L)/y^4,          A'''' = 6/y^4 + (24L - 50)/y^5,
// A >= y - L >= 0.92 y and L / y <= 0.079 (y >= 50), so for f = log B with
// B = A or B = 1 + A (B >= A),
//   f'''' = B''''/B - 4 B'''B'/B^2 - 3 B''^2/B^2 + 12 B''B'^2/B^3 - 6 B'^4/B^4
// is at most 0.17/y^4 + 0.23/y^4 + 0.002/y^4 + 0.36/y^4 + 8.38/y^4 < 10/y^4
// (term by term, with |A''| <= 1.16/y^2, |A'''| <= 2.47/y^3, |A''''| <=
// 7.9/y^4). So about Y, for |d| <= dmax,
//   f(Y + d) = f_0 + f_1 d + f_2 d^2 / 2 + f_3 d^3 / 6 + R,  |R| <= (10 / y_lo^4) d^4 / 24,
// f_1 = A'/B, f_2 = A''/B - (A'/B)^2, f_3 = A'''/B - 3 A''A'/B^2 + 2 (A'/B)^3
// at Y; each computed within 96 u of the same sum of magnitudes (r = 1/Y
// and its powers, the log one ulp, some twenty roundings). Summed over the
// keys through P_n (within gamma_P of the sums of |d|^n, gamma_P as in
// moment_value), with every product and sum of this evaluation within 16 u
// of its magnitudes.
// A key's exact-pass terms against these functions: its d = (log W - l) + x
// with W = A_c m, A_c its term (within asym_term_roundings u of A at its
// computed y, that y within D of y*), is
//   kappa + E(d) + delta,  E(d) = log A(Y + d) - d,  kappa = (lm + x) - l_c,
// since log(A m) - l + x = log A(y*) - d + (log m + x - l_c) exactly; delta
// holds D / A_lo and e_Y / A_lo (the slope of log A is at most 1 / A), the
// term's 12 u, the log of m against lm (one ulp, 2 u |lm|), kappa's two
// roundings and those of d itself (W = A_c m, the log one ulp, - l, + x).
// Then sum d = C kappa + sum E, sum d^2 = C kappa^2 + 2 kappa sum E + sum E^2
// + (2 |kappa + E| |delta| + delta^2 per key), sum E^2 from the square of E's
// polynomial (degree 6 in d, through P_1..P_6), its cross terms with R and
// R^2 (P_4 and P_8); sum d g = g sum d, with the pass's two roundings per
// key (d g, times its cells). log(W + c) = log m + log(1 + A(y*)) within
// D / A_lo, e_Y / A_lo, 12 u (the term), 6.1 u (W, c = m (1 + kappa')
// with |kappa'| <= 4 u, the sum) and the log's ulp; lm against log m again.
// The curvature share W^2 / (W + c) = m A_c^2 / (A_c + 1) within 10 u
// (relative), and A^2 / (A + 1) = A - 1 + 1 / (A + 1): sum A_c is
// moment_value's, sum 1 / (A_c + 1) lies between C / (A_hi + 1) and
// C / (A_lo + 1). Every fraction W lies in [A_lo m, A_hi m] (with 14 u),
// checked normal and below fraction_square_safe, so every d is finite.
bool OffsetFitter::moment_likelihood(const CountGroup& grp, double z, double agv, double alm,
                                     double ax, const BinSetting& bin, BoundedCells* sums,
                                     double* mags) const {
    if (!(grp.g > zero_count_limit)) return false;
    double mv;
    double me;
    double mt;
    if (!moment_value(grp, z, agv, alm, ax, &mv, &me, &mt)) return false;
    const double Z = 3.03 * u * (agv + alm + ax);
    const double D = 4.04 * u * (agv + grp.l_abs_max + alm + ax);
    const double Y = grp.l_centre + z;
    const double eY = Z + 1.01 * u * std::fabs(Y);
    const double dmax = grp.d_abs_max * (1.0 + 4.0 * u);
    const double y_lo = (((Y - dmax) - eY) - D) * (1.0 - 4.0 * u);
    const double y_hi = (((Y + dmax) + eY) + D) * (1.0 + 4.0 * u);
    if (!(y_lo > asymptotic_from && std::isfinite(y_hi))) return false;
    // A is increasing, at least y - L and at most y.
    const double A_lo = (y_lo - std::log(y_lo) * (1.0 + 4.0 * u)) * (1.0 - 4.0 * u);
    const double A_hi = y_hi;
    const double m = bin.m;
    if (!(A_lo * m * (1.0 - few_roundings) > DBL_MIN &&
          A_hi * m * (1.0 + few_roundings) < fraction_square_safe))
        return false;
    const double y2 = y_lo * y_lo;
    const double rest = 10.0 / (y2 * y2) / 24.0 * (1.0 + few_roundings);  // of d^4
    const double r = 1.0 / Y;
    const double LY = std::log(Y);
    const double r2 = r * r;
    const double r3 = r2 * r;
    const double r4 = r2 * r2;
    const double A0 = (Y - LY) + LY * r;
    const double A1 = (1.0 - r) + (1.0 - LY) * r2;
    const double A2 = r2 + (2.0 * LY - 3.0) * r3;
    const double A3 = -2.0 * r3 + (11.0 - 6.0 * LY) * r4;
    const double A1m = (1.0 + r) + (1.0 + LY) * r2;
    const double A2m = r2 + (2.0 * LY + 3.0) * r3;
    const double A3m = 2.0 * r3 + (11.0 + 6.0 * LY) * r4;
    // f = log B at Y, its Taylor coefficients in d and their error bounds.
    struct Series {
        double c[4];
        double err[4];
    };
    auto series = [&](double B) {
        Series out;
        const double b1 = A1 / B;
        const double b1m = A1m / B;
        const double f0 = std::log(B);
        out.c[0] = f0;
        out.err[0] = 96.0 * u * (1.0 + std::fabs(f0));
        out.c[1] = b1;
        out.err[1] = 96.0 * u * b1m;
        out.c[2] = (A2 / B - b1 * b1) * 0.5;
        out.err[2] = 96.0 * u * (A2m / B + b1m * b1m);
        out.c[3] = ((A3 / B - 3.0 * (A2 / B) * b1) + 2.0 * (b1 * b1) * b1) / 6.0;
        out.err[3] = 96.0 * u * ((A3m / B + 3.0 * (A2m / B) * b1m) + 2.0 * (b1m * b1m) * b1m);
        return out;
    };
    const Series la = series(A0);
    const Series l1a = series(1.0 + A0);
    const double C = grp.cells;
    const int keys = grp.end - grp.begin;
    const double gP = gamma_n(2.0 * moment_terms + keys + 4.0);
    double P[7];
    double Pa[9];
    P[0] = Pa[0] = C;
    for (int n = 1; n <= 6; ++n) P[n] = grp.l_moments[n - 1];
    for (int n = 1; n <= 8; ++n) Pa[n] = grp.l_moments_abs[n - 1] * (1.0 + gP);
    double dn = 1.0;
    double dpow[5];
    for (int n = 0; n <= 4; ++n, dn = dn * dmax) dpow[n] = dn * (1.0 + few_roundings);
    // sum over the keys of a cubic in d with coefficients c (errors err),
    // and of the function it stands for: the rest at d^4.
    struct Sum {
        double value;
        double err;
        double top;  // of |the function| over the keys
    };
    auto cubic_sum = [&](const Series& f, double shift) {
        double c1 = f.c[1] - shift;
        Sum out;
        out.value = ((C * f.c[0] + c1 * P[1]) + f.c[2] * P[2]) + f.c[3] * P[3];
        const double ac[4] = {std::fabs(f.c[0]), std::fabs(c1), std::fabs(f.c[2]),
                              std::fabs(f.c[3])};
        double e = rest * Pa[4];
        double mag = 0.0;
        double top = rest * dpow[4];
        for (int n = 0; n <= 3; ++n) {
            const double en = f.err[n] + (n == 1 ? 2.0 * u * shift : 0.0);
            e = e + ac[n] * (n == 0 ? 0.0 : gP * Pa[n]) + en * Pa[n];
            mag = mag + ac[n] * Pa[n];
            top = top + (ac[n] + en) * dpow[n];
        }
        out.err = (e + 16.0 * u * mag) * (1.0 + few_roundings);
        out.top = top * (1.0 + few_roundings);
        return out;
    };
    // E = log A - d: sum E, and sum E^2 from the square of its cubic.
    const Sum SE = cubic_sum(la, 1.0);
    double e[4] = {la.c[0], la.c[1] - 1.0, la.c[2], la.c[3]};
    double ee[4] = {la.err[0], la.err[1] + 2.0 * u, la.err[2], la.err[3]};
    double sq = 0.0;
    double sq_err = 0.0;
    double sq_mag = 0.0;
    for (int n = 0; n <= 6; ++n) {
        double cn = 0.0;
        double cm = 0.0;
        double ce = 0.0;
        for (int i = 0; i <= 3; ++i) {
            const int j = n - i;
            if (j < 0 || j > 3) continue;
            cn = cn + e[i] * e[j];
            cm = cm + std::fabs(e[i]) * std::fabs(e[j]);
            ce = ce + (std::fabs(e[i]) * ee[j] + ee[i] * std::fabs(e[j]) + ee[i] * ee[j]);
        }
        sq = sq + cn * P[n];
        sq_mag = sq_mag + cm * Pa[n];
        sq_err = sq_err + (std::fabs(cn) * (n == 0 ? 0.0 : gP) + ce * 1.01 + 4.0 * u * cm) * Pa[n];
    }
    const double E_top = SE.top;
    sq_err = (sq_err + 2.0 * E_top * rest * Pa[4] + rest * rest * Pa[8] + 16.0 * u * sq_mag) *
             (1.0 + few_roundings);
    // The keys' d against kappa + E(d).
    const double lm = bin.log_m;
    const double x = bin.x;
    const double kappa = (lm + x) - grp.l_centre;
    const double akappa = std::fabs(kappa);
    const double lw_max = std::log(A_hi) + alm + 1.0;
    const double ed =
        1.01 * ((D + eY) / A_lo + 14.0 * u + 2.0 * u * lw_max + u * (lw_max + grp.l_abs_max) +
                u * (akappa + E_top + 1.0) +
                2.02 * u * (alm + ax + std::fabs(grp.l_centre)) + 2.0 * u * alm);
    const double d_top = (akappa + E_top + ed) * (1.0 + few_roundings);
    // sum d, sum d g, sum d^2.
    const double sd = C * kappa + SE.value;
    const double sd_err = C * ed + SE.err + 4.0 * u * (C * akappa + std::fabs(SE.value));
    const double g = grp.g;
    const double ag = std::fabs(g);
    const double dg = g * sd;
    const double dg_err =
        (ag * sd_err + 2.0 * u * ag * C * d_top + u * std::fabs(dg)) * (1.0 + few_roundings);
    const double dg_abs = ag * C * d_top * (1.0 + few_roundings);
    const double q = (C * (kappa * kappa) + 2.0 * kappa * SE.value) + sq;
    const double q_up = C * d_top * d_top * (1.0 + few_roundings);
    const double q_err =
        (2.0 * akappa * SE.err + sq_err + 2.0 * ed * C * (akappa + E_top) + C * ed * ed +
         2.0 * u * q_up + 8.0 * u * (C * (kappa * kappa) + 2.0 * akappa * std::fabs(SE.value) +
                                     std::fabs(sq))) *
        (1.0 + few_roundings);
    // The curvature shares.
    const double inv_hi = C / (1.0 + A_lo * (1.0 - few_roundings));
    const double inv_lo = C / (1.0 + A_hi * (1.0 + few_roundings));
    const double inv_mid = 0.5 * (inv_hi + inv_lo);
    const double inv_half = 0.5 * (inv_hi - inv_lo) + 4.0 * u * inv_hi;
    const double SA = (mv - C) + inv_mid;
    const double SA_err = me + inv_half + 4.0 * u * (std::fabs(mv) + C + inv_mid);
    const double s = m * SA;
    const double s_err = (m * SA_err * (1.0 + 4.0 * u) + m * (std::fabs(SA) + SA_err) * 12.0 * u +
                          2.0 * u * std::fabs(s)) *
                         (1.0 + few_roundings);
    // sum log(W + c).
    const Sum SL = cubic_sum(l1a, 0.0);
    const double el = 1.01 * ((D + eY) / A_lo + 20.0 * u +
                              2.0 * u * (alm + std::log(1.0 + A_hi) + 1.0) + 2.0 * u * alm);
    const double lam = C * lm + SL.value;
    const double lam_abs = C * ((alm + SL.top) + el) * (1.0 + few_roundings);
    const double lam_err =
        (C * el + SL.err + 4.0 * u * (C * alm + std::fabs(SL.value)) + u * lam_abs) *
        (1.0 + few_roundings);
    if (!(std::isfinite(dg) && std::isfinite(dg_err) && std::isfinite(q) && std::isfinite(q_err) &&
          std::isfinite(s) && std::isfinite(s_err) && std::isfinite(lam) &&
          std::isfinite(lam_err) && std::isfinite(lam_abs) && std::isfinite(dg_abs)))
        return false;
    sums->dg = sums->dg + dg;
    sums->dg_err = sums->dg_err + dg_err;
    sums->dg_abs = sums->dg_abs + dg_abs;
    sums->q = sums->q + q;
    sums->q_err = sums->q_err + q_err;
    sums->s = sums->s + s;
    sums->s_err = sums->s_err + s_err;
    sums->lam = sums->lam + lam;
    sums->lam_err = sums->lam_err + lam_err;
    sums->lam_abs = sums->lam_abs + lam_abs;
    mags[0] = mags[0] + std::fabs(dg);
    mags[1] = mags[1] + std::fabs(q);
    mags[2] = mags[2] + std::fabs(s);
    mags[3] = mags[3] + std::fabs(lam);
    ++counters_->moment_bound_groups;
    return true;
}

bool OffsetFitter::group_value(double x, double reach, double* f_out, double* bound_out,
                               bool* loose) {
    ++counters_->group_points;
    group_work_ += group_point_keys * static_cast<double>(groups_.size());
    const double v = variance_;
    const double lm = log_m_;
    const double ax = std::fabs(x);
    const double alm = std::fabs(lm);
    double s_approx = 0.0;
    double parts = 0.0;      // sum of the groups' parts' magnitudes
    double direct_all = 0.0;
    double terms_max = 0.0;  // of the exact terms at x
    double b = 0.0;
    int near_total = 0;
    bool beyond = false;
    double wz[term_block];
    for (CountGroup& grp : groups_) {
        const double gv = grp.g * v;
        const double z = (gv - lm) - x;
        // Every key past the switch: from the moments, at any z.
        double mv;
        double me;
        double mt;
        if (moment_value(grp, z, std::fabs(gv), alm, ax, &mv, &me, &mt)) {
            ++moment_values_;
            s_approx = s_approx + mv;
            parts = parts + std::fabs(mv);
            terms_max = terms_max + mt;
            b = b + me;
            continue;
        }
        double s = z - grp.z0;
        if (!grp.valid || !(std::fabs(s) <= reach)) {
            expand_group(grp, x);
            s = z - grp.z0;
        }
        const double as = std::fabs(s);
        beyond = beyond || as > group_reach;
        const double agv = std::fabs(gv);
        const double e_s = 1.01 * (grp.shift0 + 3.03 * u * (agv + alm + ax) +
                                   4.04 * u * (agv + grp.l_abs_max + alm + ax) + u * as);
        if (!(as <= max_shift && e_s <= shift_error_max)) return false;
        // W keys: s_0 + s_1 s + s_2 s^2 + ..., by Horner in s (y grows with s).
        double tw = grp.coef[taylor_terms - 1];
        double tw_abs = grp.coef_abs[taylor_terms - 1];
        for (int j = taylor_terms - 2; j >= 0; --j) {
            tw = tw * s + grp.coef[j];
            tw_abs = tw_abs * as + grp.coef_abs[j];
        }
        // Asymptotic keys: A(y0 + s) = A(y0) + s + sum_k c_k (-s)^k.
        const double h = -s;
        double ta = 0.0;
        double ta_abs = 0.0;
        for (int k = asym_terms - 1; k >= 1; --k) {
            ta = (ta + grp.asym_coef[k]) * h;
            ta_abs = (ta_abs + std::fabs(grp.asym_coef[k])) * as;
        }
        const double asym_part = (grp.asym_sum + grp.asym_count * s) + ta;
        const double asym_abs = (ta_abs + grp.asym_sum) + grp.asym_count * as;
        // Keys near the switch, term by term at their computed y.
        double direct = 0.0;
        const int* near = group_near_.data() + grp.begin;
        for (int c0 = 0; c0 < grp.near_count; c0 += term_block) {
            const int len = grp.near_count - c0 < term_block ? grp.near_count - c0 : term_block;
            int c = 0;
            for (int j = 0; j < len; ++j) {
                const double y = exponents_[near[c0 + j]] - x;
                if (!(y > asymptotic_from)) wz[c++] = std::exp(y);
            }
            Fukushima::LambertW0Block(wz, wz, c);
            c = 0;
            for (int j = 0; j < len; ++j) {
                const int k = near[c0 + j];
                const double y = exponents_[k] - x;
                double term;
                if (y > asymptotic_from) {
                    const double ly = std::log(y);
                    term = (y - ly) + ly / y;
                } else {
                    term = wz[c++];
                }
                direct = direct + (key_weight_ ? key_weight_[k] : 1.0) * term;
            }
        }
        near_total += grp.near_count;
        const double part = (tw + asym_part) + direct;
        s_approx = s_approx + part;
        parts = parts + ((std::fabs(tw) + std::fabs(asym_part)) + direct);
        direct_all = direct_all + direct;

        const double grow = std::exp(as + e_s) * (1.0 + 4.0 * u);
        const double eps = grp.eps0 + 1.01 * e_s;
        const double s2 = as * as;
        const double s4 = s2 * s2;
        const double s12 = (s4 * s4) * s4;
        const double asym_moved = e_s * grp.asym_count;
        terms_max = terms_max +
                    ((grow * grp.sum_w * (1.0 + eps) + asym_abs + asym_moved) * (1.0 + few_roundings) +
                     direct);
        double bg = eps * grow * grp.sum_w + asym_term_roundings * u * asym_abs + asym_moved;
        bg = bg + remainder_12 * s12 * grow * grp.sum_w;                  // W keys' remainder
        bg = bg + grp.asym_rest * ((s4 * s4) * (1.0 + few_roundings));    // asymptotic remainder
        bg = bg + grp.delta_m * tw_abs + gamma_n(grp.cells + 2.0) * asym_abs;  // coefficients
        bg = bg + 2.0 * (taylor_terms + asym_terms + 2) * u * (tw_abs + asym_abs);  // Horner
        b = b + bg;
    }
    const double N = static_cast<double>(n_);
    b = b * (1.0 + few_roundings);
    b = b + gamma_n(N + 2.0) * terms_max * (1.0 + few_roundings);  // the exact sum, in cell order
    // This evaluation: three roundings per group, two per key term by term
    // (its product by the key's cells, its addition), a few at the end.
    b = b + gamma_n(2.0 * near_total + 3.0 * groups_.size() + 6.0) * (parts + direct_all);
    b = b + N * underflow_per_cell;
    const double sm = s_approx * m_;
    const double prior = std::exp(-x) * prior_b_;
    const double f = sm + prior;
    const double bound = bound_padding * (b * m_ + 4.0 * u * (std::fabs(sm) + std::fabs(prior) +
                                                             std::fabs(f) + 1.0));
    if (!(std::isfinite(f) && std::isfinite(bound))) return false;
    *f_out = f;
    *bound_out = bound;
    *loose = beyond;
    return true;
}

// The likelihood interval at the bin's offset x from the groups' sums (see
// bound_reach for the sums and their remainder lemma). Per group at s, each
// of S_1..S_4 is its polynomial (Horner) with the bound of its distance to
// the true sum at the keys' true y = y0 + s + e:
//   - the moments' errors: delta (delta_m for M, delta_sq for M2) of the
//     sums over |beta| (coefficients formed from non-negative moments);
//   - the coefficients' sums, their 1 / j! and Horner's roundings: 2 (26 + 12) u
//     of the same;
//   - the remainder at s, and the shift error e_s times the slope bound,
//     at the sums grown by e^(|s| + e_s) (e^2(|s| + e_s) for A^2);
//   - S_4's constant term summed key by key (log0_err).
// Then per group, with gv the computed g v (within u |g v| of the true
// product the bound's sums take):
//   sum g A = g S_1;
//   sum (g v - A)^2 = w g v^2 - 2 g v S_1 + S_2 exactly (w the cells), its
//     error 2 |g v| err_1 + err_2, the five roundings of its evaluation
//     (5 u of the magnitudes w (gv)^2 + 2 |gv| S_1 + S_2) and gv's own
//     (2 u |gv| (w |gv| + S_1));
//   sum |g v - A| A <= |g v| S_1 + S_2, sum A^2 = S_2 and sum A = S_1 at
//     their upper ends.
// The groups' parts are summed with gamma_(groups + 2) of their magnitudes.
// The largest term at x is at most a_max e^(|s| + e_s) (dA/dy <= A), the
// smallest y at least y_min + s - e_s, the largest |y| at most y_abs_max +
// |s| + e_s; the library's error at x is that of a pass there (eps_w of
// the largest |y|). The keys outside the W sums are the groups' others,
// evaluated term by term at x by the bound, as the exact pass does, but for
// the groups wholly past the switch, whose sums come with their bounds from
// the moments of their log totals (moment_likelihood). The split holds as
// for F: a W key has y0 <= 50 - max_shift - margin and
// |s| + e_s <= bound_reach + shift_error_max < max_shift.
bool OffsetFitter::group_bound(const BinSetting& bin, const GeneMagnitudes& gene,
                               LikelihoodInterval* out) {
    const double x = bin.x;
    const double v = variance_;
    const double lm = log_m_;
    if (!(v == bin.variance && lm == bin.log_m)) return false;
    const double ax = std::fabs(x);
    const double alm = std::fabs(lm);
    LikelihoodSums ls;
    ls.reset();
    CarriedSums c{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double y_abs_max = 0.0;
    double mag_ga = 0.0, mag_dd = 0.0, mag_la = 0.0, mag_sa = 0.0;
    int others = 0;
    int parts = 0;
    BoundedCells bounded{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double bounded_mags[4] = {0.0, 0.0, 0.0, 0.0};
    int bounded_groups = 0;
    const double horner = 2.0 * (bern_degree + 5.0 + taylor_terms) * u;
    for (CountGroup& grp : groups_) {
        const double gv = grp.g * v;
        const double z = (gv - lm) - x;
        // Every key past the switch: the sums from the moments, else all
        // are other cells, with no expansion.
        if (past_switch(grp, z, std::fabs(gv), alm, ax)) {
            if (moment_likelihood(grp, z, std::fabs(gv), alm, ax, bin, &bounded, bounded_mags)) {
                ++bounded_groups;
                continue;
            }
            for (int j = grp.begin; j < grp.end; ++j) bound_others_[others++] = group_order_[j];
            continue;
        }
        double s = z - grp.z0;
        if (!grp.valid || !(std::fabs(s) <= bound_reach)) {
            expand_group(grp, x);
            s = z - grp.z0;
        }
        const double as = std::fabs(s);
        const double agv = std::fabs(gv);
        const double e_s = 1.01 * (grp.shift0 + 3.03 * u * (agv + alm + ax) +
                                   4.04 * u * (agv + grp.l_abs_max + alm + ax) + u * as);
        if (!(as <= bound_reach && e_s <= shift_error_max)) return false;
        for (int j = 0; j < grp.other_count; ++j)
            bound_others_[others++] = group_others_[grp.begin + j];
        if (!(grp.w_cells > 0.0)) continue;
        if (!grp.sums_held) hold_group_sums(grp);
        ++parts;
        double t1 = grp.coef[taylor_terms - 1], t1_abs = grp.coef_abs[taylor_terms - 1];
        double t2 = grp.sq_coef[taylor_terms - 1], t2_abs = grp.sq_abs[taylor_terms - 1];
        for (int j = taylor_terms - 2; j >= 0; --j) {
            t1 = t1 * s + grp.coef[j];
            t1_abs = t1_abs * as + grp.coef_abs[j];
            t2 = t2 * s + grp.sq_coef[j];
            t2_abs = t2_abs * as + grp.sq_abs[j];
        }
        double t3 = grp.sqp_coef[sqp_terms - 1], t3_abs = grp.sqp_abs[sqp_terms - 1];
        for (int j = sqp_terms - 2; j >= 0; --j) {
            t3 = t3 * s + grp.sqp_coef[j];
            t3_abs = t3_abs * as + grp.sqp_abs[j];
        }
        double t4 = grp.log_coef[log_terms - 1], t4_abs = grp.log_abs[log_terms - 1];
        for (int j = log_terms - 2; j >= 0; --j) {
            t4 = t4 * s + grp.log_coef[j];
            t4_abs = t4_abs * as + grp.log_abs[j];
        }
        const double ex = as + e_s;
        const double grow = std::exp(ex) * (1.0 + 4.0 * u);
        const double grow2 = grow * grow * (1.0 + 2.0 * u);
        const double s2 = as * as;
        const double s4 = s2 * s2;
        const double s8 = s4 * s4;
        const double s12 = s8 * s4;
        const double s11 = s8 * (s2 * as);
        // The sums at the expansion point, at their upper ends.
        const double a0 = grp.sum_w * (1.0 + grp.delta_m + few_roundings);
        const double q0 = grp.sq_abs[0] * (1.0 + grp.delta_sq + few_roundings);
        const double e1 = (grp.delta_m + horner) * t1_abs + remainder_12 * s12 * grow * a0 +
                          1.01 * e_s * grow * a0;
        const double e2 = (grp.delta_sq + horner) * t2_abs + remainder_sq_12 * s12 * grow2 * q0 +
                          2.02 * e_s * grow2 * q0;
        const double e3 = (grp.delta_sq + horner) * t3_abs + remainder_sqp_11 * s11 * grow2 * q0 +
                          2.02 * e_s * grow2 * q0;
        const double e4 = grp.log0_err + (grp.delta_m + horner) * t4_abs +
                          remainder_log_11 * s11 * grow * a0 + 0.2525 * e_s * grp.w_cells;
        const double S1h = (std::fabs(t1) + e1) * (1.0 + few_roundings);
        const double S2h = (std::fabs(t2) + e2) * (1.0 + few_roundings);
        const double w = grp.w_cells;
        const double ag = std::fabs(grp.g);
        const double ga = grp.g * t1;
        c.ga = c.ga + ga;
        c.ga_err = c.ga_err + ag * e1 + u * ag * S1h;
        mag_ga = mag_ga + ag * S1h;
        const double gv2 = w * (gv * gv);
        const double dd = (gv2 - 2.0 * gv * t1) + t2;
        const double dd_mag = gv2 + 2.0 * agv * S1h + S2h;
        c.dd = c.dd + dd;
        c.dd_err = c.dd_err + 2.0 * agv * e1 + e2 + 5.0 * u * dd_mag +
                   2.0 * u * agv * (w * agv + S1h);
        mag_dd = mag_dd + dd_mag;
        c.la = c.la + t4;
        c.la_err = c.la_err + e4;
        mag_la = mag_la + std::fabs(t4) + e4;
        c.sa = c.sa + t3;
        c.sa_err = c.sa_err + e3;
        mag_sa = mag_sa + std::fabs(t3) + e3;
        ls.cells = ls.cells + w;
        ls.gg = ls.gg + w * (grp.g * grp.g);
        ls.ga_abs = ls.ga_abs + ag * S1h;
        ls.da = ls.da + agv * S1h + S2h;
        ls.aa = ls.aa + S2h;
        ls.a = ls.a + S1h;
        const double a_x = grp.a_max * grow * (1.0 + 2.0 * grp.eps0);
        if (a_x > ls.a_max) ls.a_max = a_x;
        if (grp.g <= zero_count_limit && a_x > ls.zero_a_max) ls.zero_a_max = a_x;
        const double y_lo = (grp.y_min + s) - (e_s + 4.0 * u * (std::fabs(grp.y_min) + as));
        if (y_lo < ls.y_min) ls.y_min = y_lo;
        const double y_hi = grp.y_abs_max + ex;
        if (y_hi > y_abs_max) y_abs_max = y_hi;
    }
    // The groups' parts summed in group order, and the magnitude sums here
    // rounded up (few_roundings).
    const double g_parts = gamma_n(parts + 2.0) * (1.0 + few_roundings);
    c.ga_err = (c.ga_err + g_parts * mag_ga) * (1.0 + few_roundings);
    c.dd_err = (c.dd_err + g_parts * mag_dd) * (1.0 + few_roundings);
    c.la_err = (c.la_err + g_parts * mag_la) * (1.0 + few_roundings);
    c.sa_err = (c.sa_err + g_parts * mag_sa) * (1.0 + few_roundings);
    ls.ga_abs = ls.ga_abs * (1.0 + few_roundings);
    ls.da = ls.da * (1.0 + few_roundings);
    ls.aa = ls.aa * (1.0 + few_roundings);
    ls.a = ls.a * (1.0 + few_roundings);
    const double eps_x = w0_relative_error + 2.0 * u + u * (y_abs_max + max_shift);
    const ExpansionState state{x, 0.0, eps_x, y_abs_max, t_abs_max_};
    // The moment groups' sums added in group order.
    const double g_bounded = gamma_n(bounded_groups + 2.0) * (1.0 + few_roundings);
    bounded.dg_err = (bounded.dg_err + g_bounded * bounded_mags[0]) * (1.0 + few_roundings);
    bounded.q_err = (bounded.q_err + g_bounded * bounded_mags[1]) * (1.0 + few_roundings);
    bounded.s_err = (bounded.s_err + g_bounded * bounded_mags[2]) * (1.0 + few_roundings);
    bounded.lam_err = (bounded.lam_err + g_bounded * bounded_mags[3]) * (1.0 + few_roundings);
    bounded.dg_abs = bounded.dg_abs * (1.0 + few_roundings);
    bounded.lam_abs = bounded.lam_abs * (1.0 + few_roundings);
    const OtherCells oc{bound_others_.data(), others,           exponents_.data(), key_counts_,
                        key_log_totals_,      key_weight_,      bounded_groups > 0 ? &bounded : nullptr};
    return bound_likelihood_at(ls, c, state, oc, bin, gene, out);
}

bool OffsetFitter::probe_groups(double v0, double x0, const double* vs, const double* xs,
                                int count, double* approx, double* bound, double* exact,
                                long long* expanded, long long* from_moments) {
    if (!use_groups_ || !prepare(v0, x0)) return false;
    refresh_groups_ = true;
    expand(x0);
    const long long before = counters_->groups_expanded;
    const long long moments_before = moment_values_;
    std::vector<double> cell_exponents(static_cast<std::size_t>(n_));
    for (int j = 0; j < count; ++j) {
        if (!prepare(vs[j], xs[j])) return false;
        for (int i = 0; i < n_; ++i) cell_exponents[i] = exponents_[key_of_ ? key_of_[i] : i];
        double f;
        double b;
        bool loose;
        if (group_value(xs[j], group_reach, &f, &b, &loose)) {
            approx[j] = f;
            bound[j] = b;
        } else {
            approx[j] = bound[j] = std::numeric_limits<double>::quiet_NaN();
        }
        exact[j] = normalization(cell_exponents, xs[j]) * m_ + std::exp(-xs[j]) * prior_b_;
    }
    *expanded = counters_->groups_expanded - before;
    *from_moments = moment_values_ - moments_before;
    return true;
}

extern "C" long long quorvel_fast_group_probe(const double* counts, int cell_count,
                                              const double* log_totals, double total_count,
                                              double prior_b, double v0, double x0,
                                              const double* vs, const double* xs, int count,
                                              double* approx, double* bound, double* exact,
                                              long long* from_moments) {
    quorvel::Counters counters;
    OffsetFitter fitter(counts, cell_count, log_totals, total_count, prior_b, quorvel::Options(),
                        &counters);
    long long expanded = 0;
    *from_moments = 0;
    if (!fitter.probe_groups(v0, x0, vs, xs, count, approx, bound, exact, &expanded,
                             from_moments))
        return -1;
    return expanded;
}

namespace {

// t[i] = fit_exponent(g[i], l[i], v, log_m) for i < n, four keys at a time
// in lanes (the same operations lane by lane), with the largest |t[i]| (as
// a running maximum that passes over NaN); false where any t[i] is NaN or
// infinite: t - t is +0 for a finite t and NaN otherwise, and a sum of them
// stays +0 only if every one is.
QUORVEL_LANE_INLINE bool fill_exponents_in(const double* g, const double* l, int n, double v,
                                           double log_m, double* t, double* abs_max) {
    const cells4 zero = {0.0, 0.0, 0.0, 0.0};
    cells4 top = zero;
    cells4 spread = zero;
    int i = 0;
    for (; i + cell_lanes <= n; i += cell_lanes) {
        cells4 G;
        cells4 L;
        std::memcpy(&G, g + i, sizeof G);
        std::memcpy(&L, l + i, sizeof L);
        const cells4 e = (G * v + L) - log_m;
        std::memcpy(t + i, &e, sizeof e);
        cells4 a;
        lane_abs(e, &a);
        lane_max(a, top, &top);
        spread = spread + (e - e);
    }
    double m = (top[0] > top[1] ? top[0] : top[1]);
    m = top[2] > m ? top[2] : m;
    m = top[3] > m ? top[3] : m;
    double rest = (spread[0] + spread[1]) + (spread[2] + spread[3]);
    for (; i < n; ++i) {
        t[i] = fit_exponent(g[i], l[i], v, log_m);
        const double a = std::fabs(t[i]);
        m = a > m ? a : m;
        rest = rest + (t[i] - t[i]);
    }
    *abs_max = m;
    return rest == 0.0;
}

bool fill_exponents_plain(const double* g, const double* l, int n, double v, double log_m,
                          double* t, double* abs_max) {
    return fill_exponents_in(g, l, n, v, log_m, t, abs_max);
}

#if QUORVEL_FIT_AVX2
__attribute__((target("avx2"))) bool fill_exponents_avx2(const double* g, const double* l,
                                                         int n, double v, double log_m,
                                                         double* t, double* abs_max) {
    return fill_exponents_in(g, l, n, v, log_m, t, abs_max);
}
#endif

bool fill_exponents(const double* g, const double* l, int n, double v, double log_m, double* t,
                    double* abs_max) {
#if QUORVEL_FIT_AVX2
    if (quorvel_lane_path() == 3) return fill_exponents_avx2(g, l, n, v, log_m, t, abs_max);
#endif
    return fill_exponents_plain(g, l, n, v, log_m, t, abs_max);
}

}  // namespace

// The exponents and the scale of a fit at this variance; false where NaN
// or infinite terms (which warn or print where they arise) or a non-finite
// start leave the whole fit to the exact path.
bool OffsetFitter::prepare(double variance, double start) {
    if (exact_only_ || n_ < min_cells || exponents_.empty()) return false;
    const double m = 1.0 / (total_count_ * variance);
    const double log_m = std::log(m);
    bool all_finite = std::isfinite(m) && std::isfinite(log_m) && std::isfinite(start) &&
                      std::isfinite(prior_b_);
    double t_abs_max = 0.0;
    all_finite = fill_exponents(key_counts_, key_log_totals_, keys_, variance, log_m,
                                exponents_.data(), &t_abs_max) &&
                 all_finite;
    m_ = m;
    log_m_ = log_m;
    variance_ = variance;
    t_abs_max_ = t_abs_max;
    have_expansion_ = false;
    if (check_decisions_) {
        check_exponents_.resize(static_cast<std::size_t>(n_));
        for (int i = 0; i < n_; ++i) check_exponents_[i] = exponents_[key_of_ ? key_of_[i] : i];
    }
    return all_finite;
}

// Every exponent is finite where a search runs (prepare), so the sum warns
// for none and every W0 argument lies in [0, e^50]: no message either.
double OffsetFitter::exact_value(double x) const {
    return normalization(check_exponents_, x) * m_ + std::exp(-x) * prior_b_;
}

bool OffsetFitter::probe(double variance, double x0, const double* xs, int count,
                         double* approx, double* bound, double* exact) {
    if (!prepare(variance, x0)) return false;
    std::vector<double> cell_exponents(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; ++i) cell_exponents[i] = exponents_[key_of_ ? key_of_[i] : i];
    expand(x0);
    for (int j = 0; j < count; ++j) {
        double f;
        double b;
        if (approximate(xs[j], &f, &b)) {
            approx[j] = f;
            bound[j] = b;
        } else {
            approx[j] = bound[j] = std::numeric_limits<double>::quiet_NaN();
        }
        exact[j] = normalization(cell_exponents, xs[j]) * m_ + std::exp(-xs[j]) * prior_b_;
    }
    return true;
}

extern "C" int quorvel_fast_probe(const double* counts, int cell_count, const double* log_totals,
                                  double total_count, double prior_b, double variance, double x0,
                                  const double* xs, int count, double* approx, double* bound,
                                  double* exact) {
    quorvel::Counters counters;
    OffsetFitter fitter(counts, cell_count, log_totals, total_count, prior_b, quorvel::Options(),
                        &counters);
    return fitter.probe(variance, x0, xs, count, approx, bound, exact) ? 1 : 0;
}

double OffsetFitter::fit(double* fractions, double start, double variance) {
    bool written;
    const double x = locate(fractions, start, variance, &written);
    if (!written) this->fractions(fractions, x);
    return x;
}

double OffsetFitter::locate(double* fractions, double start, double variance, bool* written,
                            bool from_groups) {
    located_fast_ = false;
    *written = true;
    if (!prepare(variance, start))
        return fit_offset(fractions, start, counts_, n_, total_count_, variance, log_totals_,
                          prior_b_);

    // fit_offset's search, its comparisons decided from the current
    // expansion where its bound makes them certain, else from a new exact
    // pass (which becomes the expansion the next points are taken from).
    // A local class: it shares locate's access to the fitter.
    struct CertifiedSearch {
        typedef ::Value Value;
        OffsetFitter& fit;

        bool from_groups;

        Value exact(double x) { return Value{fit.expand(x), 0.0, true, false}; }
        // F from the count groups, those further than reach expanded again
        // at x; false where the groups cannot give it.
        bool groups(double x, double reach, Value* v) {
            double f;
            double b;
            bool loose;
            if (!(from_groups && fit.groups_held_ && fit.group_value(x, reach, &f, &b, &loose)))
                return false;
            *v = Value{f, b, false, loose};
            return true;
        }
        // A loose value of the groups, sharpened: false where it cannot be.
        bool sharpen(Value& v, double x) {
            return v.loose && groups(x, group_reach, &v);
        }
        // F at the start: from the count groups where they show on which
        // side of 1 it lies (all the search takes of it), else exact.
        Value first(double x) {
            Value v;
            if (groups(x, max_shift, &v)) {
                for (;;) {
                    const Outcome above = above_one(v);
                    const Outcome below = below_one(v);
                    if (above == yes || below == yes) {
                        ++fit.counters_->f_decided;
                        check(x, above_one, above);
                        check(x, below_one, below);
                        return v;
                    }
                    if (!sharpen(v, x)) break;
                }
            }
            return exact(x);
        }
        // F at x: from the current pass's expansion when it lies close
        // enough, else from the count groups, else a new exact pass.
        Value at(double x) {
            double f;
            double b;
            if (fit.have_expansion_ && fit.approximate(x, &f, &b)) return Value{f, b, false, false};
            Value v;
            if (groups(x, max_shift, &v)) return v;
            return exact(x);
        }
        static double level(const Value& v) { return v.f; }
        // An outcome of a comparison, from an exact value where the
        // expansion cannot tell.
        bool decide(Value& v, double x, Outcome (*test)(const Value&)) {
            Outcome o = test(v);
            while (o == unsure && sharpen(v, x)) o = test(v);
            if (o == unsure) {
                v = exact(x);
                o = test(v);
            } else if (!v.exact) {
                ++fit.counters_->f_decided;
                check(x, test, o);
            }
            return o == yes;
        }
        // check_decisions: the outcome decided from the expansion against
        // the one the exact F gives at x.
        void check(double x, Outcome (*test)(const Value&), Outcome decided) {
            if (!fit.check_decisions_) return;
            const Value e{fit.exact_value(x), 0.0, true, false};
            if (test(e) != decided) ++fit.counters_->decision_misses;
        }
        bool same_side(Value& f, double x, bool down) {
            return decide(f, x, down ? below_one : above_one);
        }
        // The stall guard tests F == F_prev: two values whose bounds keep
        // them apart are unequal; otherwise take both exactly.
        bool stalled(Value& f, Value& f_prev, double x, double prev) {
            if (!(fit.prior_b_ >= 0.0)) return false;
            if (f.exact && f_prev.exact) {
            } else if (std::fabs(f.f - f_prev.f) > (f.bound + f_prev.bound) * apart_room) {
                // Decided unequal, hence not stalled.
                if (fit.check_decisions_) {
                    const double e = f.exact ? f.f : fit.exact_value(x);
                    const double e_prev = f_prev.exact ? f_prev.f : fit.exact_value(prev);
                    if (stalled_above(e, e_prev, fit.prior_b_)) ++fit.counters_->decision_misses;
                }
            } else {
                if (!f_prev.exact) f_prev = exact(prev);
                if (!f.exact) f = exact(x);
            }
            return f.exact && f_prev.exact && stalled_above(f.f, f_prev.f, fit.prior_b_);
        }
        // Both outcomes from the same value: an exact one where either is
        // unsure.
        void halve(double mid, bool* gt, bool* done) {
            Value f = at(mid);
            auto unsettled = [](const Value& v) {
                return !v.exact && (above_one(v) == unsure || converged(v) == unsure);
            };
            while (unsettled(f) && sharpen(f, mid)) {
            }
            if (unsettled(f)) f = exact(mid);
            *gt = above_one(f) == yes;
            *done = converged(f) == yes;
            if (!f.exact) {
                ++fit.counters_->f_decided;
                check(mid, above_one, *gt ? yes : no);
                check(mid, converged, *done ? yes : no);
            }
        }
    };

    // The passes of a search from the groups expand every group at their
    // point; the others leave the groups as they are (a bin bounded after
    // its search would pay for them and never use them).
    // Where the groups move too fast for their reach (high counts at large
    // variances), their expansions cost about a pass per bin and no longer
    // pay: the gene's later bins search as before.
    if (use_groups_ && group_bins_ >= group_trial_bins &&
        group_work_ > group_work_max * static_cast<double>(keys_) * group_bins_)
        use_groups_ = false;
    refresh_groups_ = from_groups && use_groups_;
    if (refresh_groups_) group_bins_ += 1.0;
    CertifiedSearch search{*this, refresh_groups_};
    double x_star;
    // Where a guard ends the search, the exact fit takes it from the start
    // (and warns, as it reaches the same guard).
    if (!bracket_and_halve(search, start, &x_star))
        return fit_offset(fractions, start, counts_, n_, total_count_, variance, log_totals_,
                          prior_b_);
    *written = false;
    located_fast_ = true;
    return x_star;
}

void OffsetFitter::fractions(double* out, double x) const {
    const double m = m_;
    const double* t = exponents_.data();
    double* f = key_of_ ? key_fractions_.data() : out;
    for (int k = 0; k < keys_; ++k) f[k] = t[k] - x;
    cell_fractions(f, f, keys_, m);
    if (key_of_)
        for (int i = 0; i < n_; ++i) out[i] = f[key_of_[i]];
}

void OffsetFitter::fractions_at(double* out, double variance, double x) {
    // The exponents and scale exactly as prepare() forms them.
    const double m = 1.0 / (total_count_ * variance);
    const double log_m = std::log(m);
    double* f = key_of_ ? key_fractions_.data() : out;
    for (int k = 0; k < keys_; ++k)
        f[k] = fit_exponent(key_counts_[k], key_log_totals_[k], variance, log_m) - x;
    cell_fractions(f, f, keys_, m);
    if (key_of_)
        for (int i = 0; i < n_; ++i) out[i] = f[key_of_[i]];
}

// The likelihood's sums over the W cells at the last expansion's x0, from
// the terms it stored. log(1 + A) of single cells is summed as logs of
// products of log_block factors: each factor rounds once and a product of
// eight takes seven roundings, within the two roundings per cell that the
// bound allows (bound_likelihood's la_err), for an eighth of the calls; a
// key of several cells takes one log, times its cells. Factors of exactly 1
// (padding, and the keys with logs of their own) round nothing.
namespace {

const int log_block = 8;
static_assert(log_block == 8, "the products below are written out for eight factors");
static_assert(bern_block % log_block == 0, "a block holds whole products");
// Factors below this keep a product of log_block of them far below
// overflow (1e30^8 = 1e240).
const double product_factor_max = 1e30;

// The likelihood's running sums over the W cells, four lanes each.
struct LaneSums {
    cells4 cells, gg, ga, ga1, ga_abs, dd, dd1, da, aa, a, la1, sa, sa1;
};

// Adds four gathered keys (term A, count g, cells c) at variance v; padding
// lanes hold A = 0, g = 0, c = 0 and add +0 to every sum.
QUORVEL_LANE_INLINE void add_likelihood_cells(const double* A_in, const double* g_in,
                                              const double* c_in, double v, LaneSums& s) {
    cells4 A;
    cells4 g;
    cells4 c;
    std::memcpy(&A, A_in, sizeof A);
    std::memcpy(&g, g_in, sizeof g);
    std::memcpy(&c, c_in, sizeof c);
    const cells4 p = 1.0 / (1.0 + A);
    const cells4 ap = A * p;
    const cells4 e = g * v - A;
    cells4 abs_g;
    cells4 abs_e;
    lane_abs(g, &abs_g);
    lane_abs(e, &abs_e);
    s.cells = s.cells + c;
    s.gg = s.gg + c * (g * g);
    s.ga = s.ga + c * (g * A);
    s.ga1 = s.ga1 + c * (g * ap);
    s.ga_abs = s.ga_abs + c * (abs_g * A);
    s.dd = s.dd + c * (e * e);
    s.dd1 = s.dd1 + c * (e * ap);
    s.da = s.da + c * (abs_e * A);
    s.aa = s.aa + c * (A * A);
    s.a = s.a + c * A;
    s.la1 = s.la1 + c * (ap * p);
    s.sa = s.sa + c * (A * ap);
    s.sa1 = s.sa1 + c * ((1.0 - p * p) * ap);
}

QUORVEL_LANE_INLINE double lane_total(const cells4& x) { return (x[0] + x[1]) + (x[2] + x[3]); }

}  // namespace

// The likelihood's sums over the W cells at the last expansion's x0, from
// the terms it stored, each key counted for its cells.
namespace {

// The sums over the keys' stored terms w (w < 0: not a W cell) at variance
// v, from the pass at x0 over exponents t.
QUORVEL_LANE_INLINE LikelihoodSums likelihood_sums_in(double v, double x0, const double* t,
                                                      const double* w, const double* key_counts,
                                                      const double* key_weight, int keys) {
    // The W cells are gathered block by block, four lanes each summing every
    // fourth of them (any order of the cells is covered by the bound).
    const cells4 zero = {0.0, 0.0, 0.0, 0.0};
    LaneSums s{zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero};
    double A_b[bern_block + cell_lanes];
    double g_b[bern_block + cell_lanes];
    double c_b[bern_block + cell_lanes];
    // The extremes are taken while gathering: a key outside the sums has
    // w = -1, below every term.
    double a_max = 0.0;
    double zero_a_max = 0.0;
    double y_min = HUGE_VAL;
    double la = 0.0;
    // Per block of gathered keys, log(1 + A): the factors of single cells
    // multiplied log_block at a time (a key of several cells, or a large A,
    // stands in as the exact factor 1 and takes a log of its own, times its
    // cells), so that no product chains from key to key.
    double factor[bern_block + log_block];
    double log_arg[bern_block];
    double log_mul[bern_block];
    for (int i0 = 0; i0 < keys; i0 += bern_block) {
        const int end = keys - i0 < bern_block ? keys : i0 + bern_block;
        int c = 0;
        for (int i = i0; i < end; ++i) {
            const double A = w[i];
            const double g = key_counts[i];
            const bool in = A >= 0.0;
            const double y = in ? t[i] - x0 : HUGE_VAL;
            A_b[c] = A;
            g_b[c] = g;
            c_b[c] = key_weight ? key_weight[i] : 1.0;
            c += in;
            a_max = A > a_max ? A : a_max;
            // A or 0, without a branch on the count (A is finite).
            const double zero_A = A * static_cast<double>(g <= zero_count_limit);
            zero_a_max = zero_A > zero_a_max ? zero_A : zero_a_max;
            y_min = y < y_min ? y : y_min;
        }
        for (int j = c; j % cell_lanes != 0; ++j) A_b[j] = g_b[j] = c_b[j] = 0.0;
        for (int j = 0; j < c; j += cell_lanes)
            add_likelihood_cells(A_b + j, g_b + j, c_b + j, v, s);
        int logs = 0;
        // Without a branch on the key's kind, which follows no pattern:
        // A * 1 and A * 0 are exact (A is finite), so a single cell's factor
        // is 1 + A and any other's exactly 1.
        for (int j = 0; j < c; ++j) {
            const int single = (c_b[j] == 1.0) & (A_b[j] < product_factor_max);
            factor[j] = 1.0 + A_b[j] * static_cast<double>(single);
            log_arg[logs] = 1.0 + A_b[j];
            log_mul[logs] = c_b[j];
            logs += 1 - single;
        }
        for (int j = c; j % log_block != 0; ++j) factor[j] = 1.0;
        for (int j = 0; j < c; j += log_block) {
            const double* f = factor + j;
            const double product = ((f[0] * f[1]) * (f[2] * f[3])) * ((f[4] * f[5]) * (f[6] * f[7]));
            // A product of factors 1 only: its log is 0.
            if (product != 1.0) la = la + std::log(product);
        }
        for (int j = 0; j < logs; ++j) la = la + log_mul[j] * std::log(log_arg[j]);
    }

    LikelihoodSums out;
    out.cells = lane_total(s.cells);
    out.gg = lane_total(s.gg);
    out.ga = lane_total(s.ga);
    out.ga1 = lane_total(s.ga1);
    out.ga_abs = lane_total(s.ga_abs);
    out.dd = lane_total(s.dd);
    out.dd1 = lane_total(s.dd1);
    out.da = lane_total(s.da);
    out.aa = lane_total(s.aa);
    out.a = lane_total(s.a);
    out.la1 = lane_total(s.la1);
    out.sa = lane_total(s.sa);
    out.sa1 = lane_total(s.sa1);
    out.a_max = a_max;
    out.zero_a_max = zero_a_max;
    out.y_min = y_min;
    out.la = la;
    return out;
}

LikelihoodSums likelihood_sums_plain(double v, double x0, const double* t, const double* w,
                                     const double* key_counts, const double* key_weight,
                                     int keys) {
    return likelihood_sums_in(v, x0, t, w, key_counts, key_weight, keys);
}

#if QUORVEL_FIT_AVX2
__attribute__((target("avx2"))) LikelihoodSums likelihood_sums_avx2(
    double v, double x0, const double* t, const double* w, const double* key_counts,
    const double* key_weight, int keys) {
    return likelihood_sums_in(v, x0, t, w, key_counts, key_weight, keys);
}
#endif

}  // namespace

LikelihoodSums OffsetFitter::likelihood_sums() const {
    const double* t = exponents_.data();
    const double* w = terms_.data();
#if QUORVEL_FIT_AVX2
    if (quorvel_lane_path() == 3)
        return likelihood_sums_avx2(variance_, x0_, t, w, key_counts_, key_weight_, keys_);
#endif
    return likelihood_sums_plain(variance_, x0_, t, w, key_counts_, key_weight_, keys_);
}

bool OffsetFitter::bound(const BinSetting& bin, const GeneMagnitudes& gene,
                         LikelihoodInterval* out) {
    if (!located_fast_) return false;
    // A search from the groups leaves them expanded near x: the bound comes
    // from them where it can be certified.
    if (refresh_groups_ && groups_held_ && group_bound(bin, gene, out)) {
        ++counters_->group_bounds;
        return true;
    }
    // A search decided from the groups alone: the sums come from one pass
    // at the fitted offset itself (which also expands every group there).
    if (!have_expansion_ && use_groups_) expand(bin.x);
    if (!have_expansion_) return false;
    const LikelihoodSums sums = likelihood_sums();
    const ExpansionState state{x0_, max_shift, eps_w_, y_abs_max_, t_abs_max_};
    const OtherCells others{others_.data(), other_count_, exponents_.data(), key_counts_,
                            key_log_totals_, key_weight_};
    return bound_likelihood(sums, state, others, bin, gene, out);
}
