// Fits at one fixed candidate variance: the gene's offset with every cell's
// fraction, and the error bar of a zero-count cell's log-fold change.
#ifndef QUORVEL_FITS_H
#define QUORVEL_FITS_H

#include "half_rise.h"
#include "lambert_w.h"

#include <cfloat>
#include <cmath>
#include <vector>

// The offset's root search, shared by the exact and the certified fit.
const double ln2 = 0.6931471805599453;  // bracketing step of the offset
const double tolerance = 1e-7;          // on the equation's value, not its root
// log(DBL_MAX): beyond it exp(-x) is infinite, so a prior term that is still
// pulling F below 1 (a negative prior_b) never lets the stepping end.
const double exp_limit = 709.782712893384;
// Successive fits start from the previous bin's offset, which lies within a
// few steps of the next root; 2^16 steps (about 45,000 in x) is far beyond
// any root of real data and bounds the work on absurd input.
const int max_bracket_steps = 1 << 16;

// Stepping up with prior_b >= 0, every term of a finite F falls with x and
// falls less at each step. If a step left F unchanged, what is left of
// F - 1 cannot go within the step cap, where the fit would fail anyway: fail
// now, instead of taking every remaining step (each one warning for every
// NaN cell).
inline bool stalled_above(double f, double f_prev, double prior_b) {
    return prior_b >= 0.0 && std::isfinite(f) && f == f_prev &&
           f - 1.0 > static_cast<double>(max_bracket_steps) * (f * DBL_EPSILON);
}

// gamma_n = n u / (1 - n u), u = 2^-53: the relative bound of n roundings.
inline double gamma_n(double n) {
    const double u = DBL_EPSILON / 2.0;
    return (n * u) / (1.0 - n * u);
}

// Above this exponent W0(exp(y)) is replaced by its asymptotic expansion,
// already accurate there, so that exp(y) stays far below W0's upper limit.
const double asymptotic_from = 50.0;

// Cells with at most this count take the bisection error bar; the closed
// form needs a count that pulls the fit.
const double zero_count_limit = 0.5;
// Below this a fraction's square cannot overflow, so a counted cell's share
// of the curvature and its closed-form error bar stay finite.
const double fraction_square_safe = 1e150;
// With T S above this and the variance below its inverse, a counted cell's
// closed-form error bar (q + S) / ((W T + r) S) <= 1 / (T S) + v is finite.
const double closed_bar_floor = 1e-290;

// Exponent of a cell: up to rounding, exp(t - x) is
// total_count * variance * cell_total * exp(variance * count - x).
inline double fit_exponent(double count, double log_total, double variance, double log_m) {
    return (count * variance + log_total) - log_m;
}

// A cell's term at exponent-less-offset y: W0(exp(y)), or (y - log y) + log(y) / y
// above 50; the cell's fraction is this times 1 / (total_count * variance).
inline double cell_term(double y) {
    if (y > asymptotic_from) {
        const double ly = std::log(y);
        return (y - ly) + ly / y;
    }
    return Fukushima::LambertW0(std::exp(y));
}

// out[i] = cell_term(y[i]) * m for i < n, bit for bit, with W0 taken over
// blocks of cells in lanes; console lines (of a NaN y) come in cell order.
// out may be y.
void cell_fractions(const double* y, double* out, int n, double m);

// term * m with the term's NaN kept whatever m is. Of two NaN operands x86
// keeps the payload (NA or NaN) of the one the compiler put first, and the
// scalar passes, multiplying a returned term, put the term first; here that
// does not rest on the compiler's choice of operands.
inline double scaled_term(double term, double m) {
    return std::isnan(term) ? term : term * m;
}

// Cells per block of the passes that gather their W0 arguments.
const int term_block = 256;

// A cell's log-fold change at offset x, from its fraction.
inline double log_fold_change(double fraction, double log_total, double x) {
    return (std::log(fraction) - log_total) + x;
}

// A cell's share of the rank-one part of the likelihood's curvature.
inline double curvature_share(double fraction, double c) {
    return (fraction * fraction) / (fraction + c);
}

// Sum over cells of W0(exp(t_i - x)), with the large-exponent form above 50.
double normalization(const std::vector<double>& exponents, double x);

// Offset x with sum(fractions) + prior_b * exp(-x) = 1 at this variance;
// writes cell_count fractions. NaN offset and fractions, with one warning,
// when the root search cannot end.
double fitfrac(double* fractions, double start, const double* gene_counts,
               int cell_count, double total_count, double variance,
               const double* cell_totals, double prior_b);

// fitfrac with the cells' log totals given instead of the totals: they are
// the same at every variance, so a scan over a grid takes them once.
double fit_offset(double* fractions, double start, const double* gene_counts,
                  int cell_count, double total_count, double variance,
                  const double* log_totals, double prior_b);

// Variance of a zero-count cell's log-fold change: the square of the
// distance at which the cell's negative log-posterior rises by one half.
// NaN when the bisection cannot end.
double get_epsilon_2(double delta, double variance, double total_count,
                     double fraction);

// out[j] = get_epsilon_2(delta[j], variance, total_count, fraction[j]) for
// j < count, bit for bit, with the bisections interleaved.
void get_epsilon_2_batch(const double* delta, const double* fraction, int count,
                         double variance, double total_count, double* out);

// True only where get_epsilon_2(delta, variance, total_count, fraction) is
// proven to return a finite value (its bisection ends by the tolerance),
// at the cost of one expm1; false says nothing.
bool error_bar_is_finite(double delta, double variance, double total_count, double fraction);
// The same from the bisection's start, h as HalfRise::start leaves it.
bool error_bar_is_finite(const HalfRise& h);

#endif
