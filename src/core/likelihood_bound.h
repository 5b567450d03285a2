// A certified interval for a bin's log-likelihood, without the exact pass
// over its cells. The scan needs a bin's exact log-likelihood only when its
// weight can be nonzero; a bin whose upper end lies more than the underflow
// distance below another bin's lower end has weight exactly 0, and its
// fractions and likelihood pass are never computed.
#ifndef QUORVEL_LIKELIHOOD_BOUND_H
#define QUORVEL_LIKELIHOOD_BOUND_H

#include <cmath>

// Sums over the cells whose term is A = W0(e^y) (away from the asymptotic
// form's switch), from the terms of the exact pass of the offset fit at x0
// (a term shared by several cells counted for each). A cell's
// log-fold change at any x is, up to rounding, g v - A(y0 - (x - x0)) (from
// log W0(e^y) = y - W0(e^y)), so every sum of the likelihood is a sum of
// smooth functions of A. Each is kept with its first derivative in y, for a
// first-order Taylor step to the fitted offset; the remainders are bounded
// through A'(y) = A p and A''(y) = A p^3 with p = 1 / (1 + A), and
// A(y0 + s) <= A(y0) e^|s|.
struct LikelihoodSums {
    double cells;    // count of the cells below
    double gg;       // sum g^2
    double ga;       // sum g A
    double ga1;      // sum g A p
    double ga_abs;   // sum |g| A
    double dd;       // sum (g v - A)^2
    double dd1;      // sum (g v - A) A p
    double da;       // sum |g v - A| A
    double aa;       // sum A^2
    double a;        // sum A
    double la;       // sum log(1 + A)
    double la1;      // sum A p^2
    double sa;       // sum A^2 p
    double sa1;      // sum (1 - p^2) A p
    double a_max;    // largest A
    double zero_a_max;  // largest A of a cell with at most zero_count_limit
    double y_min;    // smallest y

    void reset() {
        cells = gg = ga = ga1 = ga_abs = dd = dd1 = da = aa = a = la = la1 = sa = sa1 = 0.0;
        a_max = zero_a_max = 0.0;
        y_min = HUGE_VAL;
    }
};

// What the bound needs of the gene, the same in every bin.
struct GeneMagnitudes {
    double count_abs_max;     // largest |g|
    double log_total_abs_max; // largest |log n|
    double zero_abs_max;      // largest |g| among cells with at most zero_count_limit
    double zero_max;          // largest g among them, at least 0
};

// The bin: its variance and the scan's constants, as the exact pass forms
// them, at the fitted offset x.
struct BinSetting {
    int cell_count;
    double variance;
    double total_count;  // T
    double r;            // 1 / variance
    double c;            // r / T
    double m;            // 1 / (T variance)
    double log_m;
    double first;        // the data term's first summand, N / 2 * log(r)
    double x;
};

// Cells past the switch whose sums of the exact pass's terms at x are known
// only within a bound (the count groups form them from the moments of their
// log totals, fast_fit.cpp): each sum, its bound, and where the bound needs
// it, the sum of the terms' magnitudes. None of these cells has a count of
// at most zero_count_limit, and each fraction is shown to be a positive
// normal number below fraction_square_safe.
struct BoundedCells {
    double dg, dg_err, dg_abs;     // sum d g
    double q, q_err;               // sum d^2
    double s, s_err;               // sum of the curvature shares
    double lam, lam_err, lam_abs;  // sum log(W + c)
};

// The cells outside the sums above (near or past the switch at 50), whose
// terms are evaluated at x with the exact pass's own operations; each entry
// may stand for several cells of the same count and total. bounded, if
// given, adds cells of BoundedCells.
struct OtherCells {
    const int* index;
    int count;
    const double* exponents;
    const double* counts;
    const double* log_totals;
    const double* weight;  // cells of each, or nullptr: one each
    const BoundedCells* bounded = nullptr;
};

// What the expansion pass knows besides the sums.
struct ExpansionState {
    double x0;
    double reach;        // largest |x - x0| at which the sums' cells keep their form
    double eps_w;        // relative error of a library term against the true W0
    double y_abs_max;    // largest |y| of the sums' cells at x0
    double t_abs_max;    // largest |exponent|
};

// The W cells' four sums of the likelihood at the bin's offset x, each with
// a bound of its distance to the sum of the true W0's functions at the
// cells' true y = t - x: sum g A, sum (g v - A)^2, sum log(1 + A) and sum
// A^2 p. bound_likelihood forms them by a Taylor step from the expansion
// pass; the count groups form them from their own expansions.
struct CarriedSums {
    double ga, ga_err;  // sum g A
    double dd, dd_err;  // sum (g v - A)^2
    double la, la_err;  // sum log(1 + A)
    double sa, sa_err;  // sum A^2 p
};

struct LikelihoodInterval {
    double lo;
    double hi;
    // A value of 1 - s inside the proof's range: every term of a cell's
    // summaries formed with it is finite, and a bin of weight 0 adds the
    // same bits whatever finite terms it has.
    double S_proof;
};

// True with an interval holding the exact pass's log-likelihood at x, where
// every term the bin would add to a cell's summaries is also proven finite
// (so a weight of exactly 0 makes the bin add exactly nothing); false where
// that cannot be shown, and the bin takes the exact pass.
bool bound_likelihood(const LikelihoodSums& sums, const ExpansionState& state,
                      const OtherCells& others, const BinSetting& bin,
                      const GeneMagnitudes& gene, LikelihoodInterval* out);

// bound_likelihood with the W cells' sums already at x: state.x0 must be
// bin.x, and sums holds, for those cells at x, the fields the bound reads
// beside them (cells, gg, ga_abs, da, aa, a, a_max, zero_a_max, y_min; the
// derivatives are not read), each an upper bound where it is not a count.
bool bound_likelihood_at(const LikelihoodSums& sums, const CarriedSums& carried,
                         const ExpansionState& state, const OtherCells& others,
                         const BinSetting& bin, const GeneMagnitudes& gene,
                         LikelihoodInterval* out);

// True only where every zero-count cell of the sums above, with its term at
// most a_max, would take a finite error bar: the range form of
// error_bar_is_finite.
bool zero_count_bars_finite(double a_max, double delta_error, const BinSetting& bin,
                            const GeneMagnitudes& gene);

// zero_count_bars_finite over plain numbers, for the tests.
extern "C" int quorvel_zero_bars_finite(double a_max, double delta_error, double variance,
                                        double total_count, double zero_abs_max,
                                        double zero_max);

#endif
