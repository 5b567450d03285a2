// Root searches at one candidate variance. Both are bracket-and-bisect loops
// with an absolute tolerance on the value of the equation. Guards end every
// loop that could otherwise run forever (a bracket that stops shrinking, an
// offset that no longer moves or runs off the range of exp); they fire only
// where the unguarded loop would never end, or would end only after an
// impractical number of steps, and such a fit gives NaN.

#include "fits.h"

#include "call_context.h"
#include "half_rise.h"
#include "offset_search.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// F(x): fractions plus the prior share; the fit seeks F(x) = 1.
inline double sum_condition(const std::vector<double>& exponents, double x,
                            double m, double prior_b) {
    return normalization(exponents, x) * m + std::exp(-x) * prior_b;
}

// fit_offset's evaluations for the shared root search: every F exact.
struct ExactSearch {
    typedef double Value;
    const std::vector<double>& exponents;
    double m;
    double prior_b;

    double first(double x) const { return sum_condition(exponents, x, m, prior_b); }
    double at(double x) const { return sum_condition(exponents, x, m, prior_b); }
    static double level(double f) { return f; }
    bool same_side(double f, double, bool down) const { return down ? f < 1.0 : f > 1.0; }
    bool stalled(double f, double f_prev, double, double) const {
        return stalled_above(f, f_prev, prior_b);
    }
    void halve(double mid, bool* gt, bool* done) const {
        const double f = sum_condition(exponents, mid, m, prior_b);
        *gt = f > 1.0;
        *done = std::fabs(f - 1.0) <= tolerance || std::isnan(f);
    }
};

// How far below 0.5 the rise may be at the first hi for the proof below.
const double bracket_slack = 0.5 * tolerance;
const double u_half = DBL_EPSILON / 2.0;
// Above 1/6 + e/24: for 0 < x <= 1, expm1(x) <= x + x^2/2 + 0.3 x^3.
const double cubic_cap = 0.3;

double failed_fit(double* fractions, int cell_count, double variance) {
    for (int i = 0; i < cell_count; ++i) fractions[i] = nan_value;
    quorvel::raise_warning(
        "the log-mean fit did not converge at variance %s; its offset and fractions are NaN",
        variance);
    return nan_value;
}

}  // namespace

void cell_fractions(const double* y, double* out, int n, double m) {
    double z[term_block];
    double w[term_block];
    int at[term_block];
    for (int i0 = 0; i0 < n; i0 += term_block) {
        const int len = n - i0 < term_block ? n - i0 : term_block;
        int c = 0;
        for (int j = 0; j < len; ++j) {
            const double yj = y[i0 + j];
            if (yj > asymptotic_from) {
                const double ly = std::log(yj);
                const double term = (yj - ly) + ly / yj;
                out[i0 + j] = scaled_term(term, m);
            } else {
                z[c] = std::exp(yj);
                at[c++] = i0 + j;
            }
        }
        Fukushima::LambertW0Block(z, w, c);
        for (int k = 0; k < c; ++k) out[at[k]] = scaled_term(w[k], m);
    }
}

double normalization(const std::vector<double>& exponents, double x) {
    if (exponents.empty()) return +0.0;
    double sum = 0.0;
    const double* t = exponents.data();
    const std::size_t n = exponents.size();
    double y[term_block];
    for (std::size_t i0 = 0; i0 < n; i0 += term_block) {
        const std::size_t len = n - i0 < static_cast<std::size_t>(term_block) ? n - i0 : term_block;
        // The warnings of a block come before its W0 evaluations; these
        // print nothing, their arguments exp(y) being in [0, e^50].
        int c = 0;
        for (std::size_t j = 0; j < len; ++j) {
            const double yj = t[i0 + j] - x;
            if (std::isnan(yj)) {
                quorvel::raise_warning("x = nan in normalization!");
                continue;
            }
            y[c++] = yj;
        }
        // Times 1: exact, and a NaN keeps its payload.
        cell_fractions(y, y, c, 1.0);
        for (int k = 0; k < c; ++k) sum = sum + y[k];
    }
    return sum;
}

double fitfrac(double* fractions, double start, const double* gene_counts,
               int cell_count, double total_count, double variance,
               const double* cell_totals, double prior_b) {
    // A negative count fails here with the standard length error.
    std::vector<double> log_totals(static_cast<std::size_t>(cell_count));
    for (int i = 0; i < cell_count; ++i) log_totals[i] = std::log(cell_totals[i]);
    return fit_offset(fractions, start, gene_counts, cell_count, total_count, variance,
                      log_totals.data(), prior_b);
}

double fit_offset(double* fractions, double start, const double* gene_counts,
                  int cell_count, double total_count, double variance,
                  const double* log_totals, double prior_b) {
    std::vector<double> exponents(static_cast<std::size_t>(cell_count));

    const double m = 1.0 / (total_count * variance);
    const double log_m = std::log(m);
    bool any_finite = false;
    for (int i = 0; i < cell_count; ++i) {
        exponents[i] = fit_exponent(gene_counts[i], log_totals[i], variance, log_m);
        if (std::isfinite(exponents[i])) any_finite = true;
    }
    // Without a finite exponent and with no prior share, F is 0 wherever it
    // is defined: the equation has no root to find.
    if (prior_b == 0.0 && !any_finite) return failed_fit(fractions, cell_count, variance);

    ExactSearch search{exponents, m, prior_b};
    double x_star;
    if (!bracket_and_halve(search, start, &x_star))
        return failed_fit(fractions, cell_count, variance);

    for (int i = 0; i < cell_count; ++i) fractions[i] = exponents[i] - x_star;
    cell_fractions(fractions, fractions, cell_count, m);
    return x_star;
}

double get_epsilon_2(double delta, double variance, double total_count,
                     double fraction) {
    HalfRise h;
    h.start(delta, variance, total_count, fraction);
    double out;
    for (;;) {
        const double mid = h.midpoint();
        if (h.halve(mid, std::expm1(mid), &out)) return out;
    }
}

void get_epsilon_2_batch(const double* delta, const double* fraction, int count,
                         double variance, double total_count, double* out) {
    // Each halving waits on its expm1: two bisections advance in lockstep,
    // their two expm1 calls side by side, so that both are in flight at once.
    // Every cell still takes its own halvings in order.
    HalfRise a;
    HalfRise b;
    int next = 0;
    int ia = -1;
    int ib = -1;
    if (next < count) {
        a.start(delta[next], variance, total_count, fraction[next]);
        ia = next++;
    }
    if (next < count) {
        b.start(delta[next], variance, total_count, fraction[next]);
        ib = next++;
    }
    while (ia >= 0 && ib >= 0) {
        const double ma = a.midpoint();
        const double mb = b.midpoint();
        const double ea = std::expm1(ma);
        const double eb = std::expm1(mb);
        if (a.halve(ma, ea, out + ia)) {
            if (next < count) {
                a.start(delta[next], variance, total_count, fraction[next]);
                ia = next++;
            } else {
                ia = -1;
            }
        }
        if (b.halve(mb, eb, out + ib)) {
            if (next < count) {
                b.start(delta[next], variance, total_count, fraction[next]);
                ib = next++;
            } else {
                ib = -1;
            }
        }
    }
    // The last cell, alone.
    HalfRise& h = ia >= 0 ? a : b;
    const int ih = ia >= 0 ? ia : ib;
    if (ih < 0) return;
    for (;;) {
        const double mid = h.midpoint();
        if (h.halve(mid, std::expm1(mid), out + ih)) return;
    }
}

bool error_bar_is_finite(const HalfRise& h) {
    // The bisection keeps a computed r(lo) < 0.5 (r(0) = 0 at the start) and
    // a computed r(hi) >= 0.5, or else hi is still the first hi, where the
    // true r is shown here to be at least 0.5 - tol / 2 (with a zero
    // fraction the crossing lies at hi itself). With |computed r - r| <= rho
    // on [0, hi] and r Lipschitz with constant Lr there, every midpoint of a
    // bracket of width b has |computed r(mid) - 0.5| <= tol / 2 + Lr * b +
    // 2 rho. For a normal hi, a midpoint can equal an end only once b is at
    // most two ulps of hi, b <= 4 u hi; if Lr * 4 u hi + 2 rho stays below
    // tol / 2, the step at that width (or an earlier one) meets the
    // tolerance and returns mid * mid, finite. Inside the bracket r is
    // finite (finite arguments, hi below the overflow of expm1), so it is
    // never NaN.
    //
    // A subnormal hi (below DBL_MIN) has an absolute ulp, 2^-1074, and a
    // midpoint can then equal an end at b = 2^-1074 > 4 u hi: the step
    // above does not hold. That case is unreachable where the answer is
    // used. The callers (bound_likelihood for the cells outside its sums,
    // and the finish for the zero-count cells of a bin whose bars it may
    // leave out) use it only with r = 1 / v finite, so 1 / v
    // <= DBL_MAX, for a zero-count cell (g <= 0.5) with a positive W = A m,
    // m = 1 / (T v), and a finite d. There k = v T W is A and d is g v - A
    // (log W0(e^y) = y - W0(e^y)) up to roundings: 2 u v from t, 6 u A (k
    // within 5 u A; d's last addition, of x, rounds relative to |d| <= v /
    // 2 + A, and y = t - x relative to |y|, at most A + 1500 for W to be
    // positive), and below 1e-12 from the rest (|log W|, |log n| and |log m|
    // below 745, eps_w). With A <= c v (1 + 5 u) and c = T W finite (checked
    // below), e = k + d <= (0.5 + 2 u) v + 1e-12 + 7 u c v, so e / v <
    // 1e-12 DBL_MAX + 7 u DBL_MAX + 1 < 1e297. For e > 0, hi = v / (sqrt(e^2
    // + f v) + e) >= min(v / (4 e), sqrt(v / f) / 2) (for e <= 0, hi >=
    // sqrt(v / f)), with f = k + 1 <= 2.01 v DBL_MAX: v / (4 e) > 1e-298 and
    // sqrt(v / f) / 2 > 1e-155. hi is normal.
    const double hi = h.hi;
    const double delta = h.delta;
    const double variance = h.variance;
    if (!(std::isfinite(delta) && std::isfinite(variance) && variance > 0.0 &&
          std::isfinite(h.c) && h.c >= 0.0 && hi > 0.0 && hi < bar_limit))
        return false;
    // Bounds of expm1(hi): up to 1 by its Taylor polynomial (terms positive,
    // the remainder after the cubic at most e hi^4 / 24), saving the call;
    // beyond, around the library's value (one ulp). Both padded by the
    // rounding of their few operations.
    double em_lo;
    double em_hi;
    if (hi <= 1.0) {
        const double h2 = hi * hi;
        em_lo = (hi + h2 * 0.5 + (h2 * hi) * (1.0 / 6.0)) * (1.0 - 8.0 * u_half);
        em_hi = (hi + h2 * 0.5 + (h2 * hi) * cubic_cap) * (1.0 + 8.0 * u_half);
    } else {
        const double em = std::expm1(hi);
        em_lo = em * (1.0 - 4.0 * u_half);
        em_hi = em * (1.0 + 4.0 * u_half);
    }
    const double ad = std::fabs(delta);
    const double rho = rise_rounding * (((hi * hi) * 0.5 + ad * hi) / variance + em_hi * h.c + 1.0);
    // The true rise at the first hi is at least this, less rho.
    const double r_hi = ((hi * 0.5 + delta) * hi) / variance + em_lo * h.c;
    if (!(r_hi - rho >= 0.5 - bracket_slack)) return false;
    const double lipschitz = (hi + ad) / variance + h.c * (em_hi + 1.0);
    const double worst = lipschitz * (4.0 * u_half) * hi + 2.0 * rho;
    return worst * 4.0 < tolerance;
}

bool error_bar_is_finite(double delta, double variance, double total_count, double fraction) {
    HalfRise h;
    h.start(delta, variance, total_count, fraction);
    return error_bar_is_finite(h);
}
