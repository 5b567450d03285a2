// Bins past the weighted range whose weight is provably 0 whatever offset
// their fit lands on: the scan then needs neither their fits nor their
// likelihood passes. A bin's proof brackets the root of its fit's equation,
// shows that the search from any start the previous bin can leave lands
// within a quarter step of that bracket without a guard firing, and bounds
// the exact pass's log-likelihood over the whole landing range below the
// weight-0 threshold, with every term the bin adds to a cell's summaries
// finite there (weightless_tail.cpp has the proofs).
#ifndef QUORVEL_WEIGHTLESS_TAIL_H
#define QUORVEL_WEIGHTLESS_TAIL_H

#include "call_context.h"
#include "fast_fit.h"

#include <vector>

// What a proven bin leaves for the summaries: an offset and a 1 - s inside
// its proof's range (every term formed from them is finite), the landing
// range and the bound (for the check switch).
struct TailBin {
    double offset;
    double S;
    double land_lo;
    double land_hi;
    double lik_hi;
};

class WeightlessTail {
public:
    // keys: the gene's cell keys in key order (by count, then log total);
    // without grouping the tail is never proven.
    WeightlessTail(const CellKeys& keys, int cell_count, double total_count, double prior_b);

    // Proves bins from, from + 1, ... in turn, bin j at variances[j], the
    // first searched from start: each bin's log-likelihood below threshold
    // at every offset its fit can land on. Returns the first bin not proven
    // (variances.size() if all are); out[j] for the proven ones.
    int prove(int from, const std::vector<double>& variances, double start, double threshold,
              std::vector<TailBin>* out);
    // Whether a proof, about twenty passes over the buckets per bin, may
    // cost less than a bin's fit that took this many exact passes over the
    // keys and expanded this many count groups again (each of the keys of
    // one count, on average).
    bool worth(long long exact_passes, long long groups_expanded);

    // Where the last bin tried failed on its bound alone: how far the bound
    // lay above the threshold (NaN otherwise), for when to try again.
    double last_excess() const { return last_excess_; }

private:
    struct Bucket {
        double g;
        double l_min;
        double l_max;
        double l_mean;      // the cells' mean log total, computed
        double l_mean_err;  // its distance to the exact mean, at most
        double m2;          // sum of n (l - mean)^2 over the cells, at most
        double cells;
        int first_key;
        int end_key;
    };
    struct CountRun {
        double g;
        int begin;  // keys [begin, end)
        int end;
    };
    void build();
    bool prove_bin(double v, double start_lo, double start_hi, double guess, double threshold,
                   TailBin* out);
    double switch_cells(double v, double lm, double D, double x1, double x2) const;
    bool centre(double v, double guess, double* rho, double* slope) const;

    CellKeys keys_;
    int n_;
    double T_;
    double prior_b_;
    bool built_ = false;
    double last_excess_ = 0.0;
    bool usable_ = false;
    std::vector<Bucket> buckets_;
    std::vector<CountRun> runs_;
    std::vector<double> cells_before_;  // prefix sums of the keys' cells
    std::vector<double> scratch_;
    std::vector<double> centres_;
    double sum_g_ = 0.0;                // sum of the counts, as a bound
    double sum_gl_ = 0.0;               // sum of g log n over the cells
    double sum_gl_err_ = 0.0;
    double sum_g_err_ = 0.0;
    double l_abs_max_ = 0.0;
    double g_max_ = 0.0;
    double zero_g_max_ = 0.0;
    bool has_zero_ = false;
};

#endif
