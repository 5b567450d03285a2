// The offset fit of one gene over the bins of its grid, with the root
// search's comparisons decided by a certified expansion of F (of the bin's
// last exact pass, or of the gene's count groups, which outlive the bin)
// wherever its error bound makes the outcome certain, and by the exact
// evaluation of fit_offset everywhere else. Every decision, hence every offset and every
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
    // from_groups: the search may take F from the count groups' expansions
    // (off where the bin takes a pass at its offset anyway, for its bound).
    double locate(double* fractions, double start, double variance, bool* written,
                  bool from_groups = true);

    // The fractions at offset x for the variance of the last locate(), or
    // for another variance (as a fit there would leave them).
    void fractions(double* out, double x) const;
    void fractions_at(double* out, double variance, double x);
    // Where the cells are grouped: the keys' fractions of the last
    // fractions() or fractions_at(), in key order (out holds the cells').
    const double* key_fractions() const { return key_fractions_.data(); }

    // After a locate() that did not go exact: an interval for the exact
    // likelihood pass at the fitted offset x. False where none is certain.
    // A search decided from the count groups alone took no pass over the
    // keys at this variance: the bound takes one at x first.
    bool bound(const BinSetting& bin, const GeneMagnitudes& gene, LikelihoodInterval* out);
    // Whether a bin to be bounded should search from the count groups: its
    // bound then comes from them too, without a pass over the keys.
    bool bounds_from_groups() const { return use_groups_; }

    // For the tests: the expansion about x0 at this variance, evaluated at
    // each xs[j] into approx[j] and bound[j] (NaN where it is not used),
    // beside the exact F into exact[j]. False where the fit would go exact.
    bool probe(double variance, double x0, const double* xs, int count, double* approx,
               double* bound, double* exact);

    // For the tests: the count groups expanded by an exact pass at (v0, x0),
    // then at each (vs[j], xs[j]) in turn F from the groups into approx[j]
    // and bound[j] (NaN where they are not used) beside the exact F into
    // exact[j]; *expanded counts the groups expanded again on their own,
    // *from_moments the group values taken from their log totals' moments.
    // False where the fit would go exact or the gene takes no groups.
    bool probe_groups(double v0, double x0, const double* vs, const double* xs, int count,
                      double* approx, double* bound, double* exact, long long* expanded,
                      long long* from_moments);

private:
    // Keys of one count: in exact arithmetic every key's y = t - x of the
    // group is its log total plus one number z = g v - log m - x, so a single
    // expansion in z serves every offset and every variance within its
    // reach (fast_fit.cpp has the proofs).
    struct CountGroup {
        double g;          // the count
        int begin;         // its keys: group_order_[begin, end)
        int end;
        double cells;      // cells of its keys
        double l_abs_max;  // largest |log total| of its keys
        bool valid;        // an expansion is held
        double z0;         // (g v0 - log m0) - x0 as computed at the expansion
        double shift0;     // bound of the expansion point's own roundings in y
        double coef[12];
        double coef_abs[12];
        double sum_w;
        double eps0;
        double delta_m;
        double asym_count;
        double asym_sum;
        double asym_coef[8];
        double asym_rest;
        int near_count;    // keys evaluated term by term: group_near_[begin, begin + near_count)
        // For the likelihood's bound: the W keys' sums of A^2, A^2 p and
        // log(1 + A) in s, as coef holds sum A (fast_fit.cpp has the proofs).
        double sq_coef[12];
        double sq_abs[12];
        double sqp_coef[11];
        double sqp_abs[11];
        double log_coef[11];
        double log_abs[11];
        double log0_err;   // bound of log_coef[0]'s error
        double delta_sq;   // relative error of one of the A^2 moments' products
        double w_cells;    // cells of its W keys
        double a_max;      // their largest term, smallest y0 and largest |y0|
        double y_min;
        double y_abs_max;
        int other_count;   // the other keys: group_others_[begin, begin + other_count)
        // The sums above wait for a bound that takes them: most expansions
        // serve only the search. Until then the expansion's Bernstein
        // moments are kept here and its terms in group_terms_.
        bool sums_held;
        double moments[22];
        // Where every key lies past the switch, the group's sum from the
        // moments of its log totals about l_centre, fixed for the gene
        // (fast_fit.cpp has the proofs): l_moments[n - 1] = sum of cells
        // (l - l_centre)^n, and the same of |l - l_centre|^n.
        double l_min;
        double l_centre;
        double d_abs_max;  // largest |l - l_centre| as computed
        double l_moments[8];
        double l_moments_abs[8];
    };
    void build_groups();
    // The group's expansion from the terms w (per key, not_a_w_cell outside
    // the W cells) at offset x of the prepared variance.
    void hold_group(CountGroup& grp, double x, const double* w, const double* M);
    // The likelihood's sums of the group's last expansion (sq_coef to
    // delta_sq), from its kept moments and terms.
    void hold_group_sums(CountGroup& grp);
    // The group's keys' terms at x, then its expansion there.
    void expand_group(CountGroup& grp, double x);
    // F at x from the groups, those further than reach (at most max_shift)
    // expanded again at x, with its bound; *loose where some group lies
    // beyond group_reach. False where it cannot be certified.
    bool group_value(double x, double reach, double* f, double* bound, bool* loose);
    // Whether every key of the group certainly lies past the asymptotic
    // switch at z (computed as group_value forms it, gv = g v).
    bool past_switch(const CountGroup& grp, double z, double agv, double alm, double ax) const;
    // The group's sum of terms at z from its log totals' moments, with the
    // bound of its distance to the exact pass's and an upper bound of the
    // exact terms' sum; false where not every key is past the switch.
    bool moment_value(const CountGroup& grp, double z, double agv, double alm, double ax,
                      double* value, double* err, double* terms_up) const;
    // The likelihood's sums over the group's keys at the bin's offset from
    // the same moments, added to *sums with their bounds (their own
    // magnitudes into *mags, for the sum over the groups); false where not
    // every key is past the switch, or its count is at most
    // zero_count_limit, or a bound cannot be shown.
    bool moment_likelihood(const CountGroup& grp, double z, double agv, double alm, double ax,
                           const BinSetting& bin, BoundedCells* sums, double* mags) const;
    // The likelihood interval at the bin's offset from the groups, those
    // beyond bound_reach expanded again at x; false where it is not certain.
    bool group_bound(const BinSetting& bin, const GeneMagnitudes& gene, LikelihoodInterval* out);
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
    double log_m_ = 0.0;
    // The count groups: keys in count order, each group's near keys, the
    // terms of a group expanded on its own, and whether any group holds an
    // expansion yet.
    bool use_groups_ = false;
    bool groups_held_ = false;
    bool refresh_groups_ = false;  // an exact pass expands every group too
    // Keys expanded for the searches from the groups, and those searches.
    double group_work_ = 0.0;
    double group_bins_ = 0.0;
    // Group values taken from the moments of the log totals (for the tests).
    long long moment_values_ = 0;

    std::vector<CountGroup> groups_;
    std::vector<int> group_order_;
    std::vector<int> group_near_;
    std::vector<double> group_terms_;
    std::vector<int> group_others_;
    std::vector<int> bound_others_;
    std::vector<double> group_a2w_;
};

// OffsetFitter::probe for the tests, over plain arrays.
extern "C" int quorvel_fast_probe(const double* counts, int cell_count, const double* log_totals,
                                  double total_count, double prior_b, double variance, double x0,
                                  const double* xs, int count, double* approx, double* bound,
                                  double* exact);

// OffsetFitter::probe_groups for the tests, over plain arrays (one key per
// cell); returns the groups expanded on their own, or -1 where none are used,
// and the group values taken from the moments into *from_moments.
extern "C" long long quorvel_fast_group_probe(const double* counts, int cell_count,
                                              const double* log_totals, double total_count,
                                              double prior_b, double v0, double x0,
                                              const double* vs, const double* xs, int count,
                                              double* approx, double* bound, double* exact,
                                              long long* from_moments);

#endif
