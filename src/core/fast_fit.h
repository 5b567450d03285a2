// The offset fit of one gene over the bins of its grid, with the root
// search's comparisons decided by a certified expansion of F wherever its
// error bound makes the outcome certain, and by the exact evaluation of
// fit_offset everywhere else. Every decision, hence every offset and every
// fraction, is that of fit_offset.
#ifndef QUORVEL_FAST_FIT_H
#define QUORVEL_FAST_FIT_H

#include "call_context.h"
#include "likelihood_bound.h"

#include <vector>

// Cells grouped by identical count and log total (the same bits): every
// per-cell quantity of a bin is a function of these two alone, so the
// fitter forms it once per key. Without key_of, cell i is key i.
struct CellKeys {
    int count = 0;                       // keys
    const double* counts = nullptr;      // per key
    const double* log_totals = nullptr;  // per key
    const double* weight = nullptr;      // cells of each key
    const int* key_of = nullptr;         // each cell's key
};

class OffsetFitter {
public:
    // The arrays must outlive the fitter; they are read, never written.
    // keys, if given and grouping, holds the cells' keys.
    // options and counters are the call's; counters must outlive the fitter.
    OffsetFitter(const double* counts, int cell_count, const double* log_totals,
                 double total_count, double prior_b, const quorvel::Options& options,
                 quorvel::Counters* counters, const CellKeys* keys = nullptr);

    // fit_offset(fractions, start, counts, cell_count, total_count, variance,
    // log_totals, prior_b), bit for bit, with the same warnings and lines.
    double fit(double* fractions, double start, double variance);

    // The offset of fit(); the fractions are written only where the fit
    // went exact (*written true). Otherwise fractions() gives them, and
    // bound() can stand in for the likelihood pass.
    double locate(double* fractions, double start, double variance, bool* written);

    // The fractions at offset x for the variance of the last locate(), or
    // for another variance (as a fit there would leave them).
    void fractions(double* out, double x) const;
    void fractions_at(double* out, double variance, double x);
    // Where the cells are grouped: the keys' fractions of the last
    // fractions() or fractions_at(), in key order (out holds the cells').
    const double* key_fractions() const { return key_fractions_.data(); }

    // After a locate() that did not go exact: an interval for the exact
    // likelihood pass at the fitted offset x. False where none is certain.
    bool bound(const BinSetting& bin, const GeneMagnitudes& gene, LikelihoodInterval* out) const;

    // For the tests: the expansion about x0 at this variance, evaluated at
    // each xs[j] into approx[j] and bound[j] (NaN where it is not used),
    // beside the exact F into exact[j]. False where the fit would go exact.
    bool probe(double variance, double x0, const double* xs, int count, double* approx,
               double* bound, double* exact);

private:
    bool prepare(double variance, double start);
    // fit_offset's F at x at the prepared variance, for check_decisions.
    double exact_value(double x) const;
    LikelihoodSums likelihood_sums() const;
    double expand(double x);
    bool approximate(double x, double* f, double* bound);

    const double* counts_;
    int n_;
    const double* log_totals_;
    // The keys: every array below the scale is per key.
    const double* key_counts_;
    int keys_;
    const double* key_log_totals_;
    const double* key_weight_;  // nullptr: one cell each
    const int* key_of_;         // nullptr: cell i is key i
    double total_count_;
    double prior_b_;
    bool exact_only_;
    bool check_decisions_;
    quorvel::Counters* counters_;
    // check_decisions: every cell's exponent, in cell order.
    std::vector<double> check_exponents_;
    // Working arrays, reused bin after bin: the exponents, and the cells
    // whose exponent comes near the asymptotic form's switch.
    std::vector<double> exponents_;
    std::vector<double> near_switch_;
    std::vector<double> terms_;
    std::vector<double> key_terms_;
    std::vector<double> near_weight_;
    mutable std::vector<double> key_fractions_;
    // The cells outside the expansion's W0 sums, from the last exact pass.
    std::vector<int> others_;
    int other_count_ = 0;
    double variance_ = 0.0;
    double t_abs_max_ = 0.0;
    double y_abs_max_ = 0.0;
    bool located_fast_ = false;
    // The current fit's scale and its expansion about x0_.
    double m_ = 0.0;
    bool have_expansion_ = false;
    double x0_ = 0.0;
    double coef_[12] = {0.0};
    double coef_abs_[12] = {0.0};
    double asym_coef_[8] = {0.0};
    int near_count_ = 0;
    double sum_w_ = 0.0;
    double asym_count_ = 0.0;
    double asym_sum_ = 0.0;
    double asym_rest_ = 0.0;
    double eps_w_ = 0.0;
    double delta_m_ = 0.0;
    double gamma_sum_ = 0.0;
};

// OffsetFitter::probe for the tests, over plain arrays.
extern "C" int quorvel_fast_probe(const double* counts, int cell_count, const double* log_totals,
                                  double total_count, double prior_b, double variance, double x0,
                                  const double* xs, int count, double* approx, double* bound,
                                  double* exact);

#endif
