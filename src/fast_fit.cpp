/*
 * Binds one gene's inputs once, so each later fit needs just a variance and a starting offset, and
 * keeps a process-wide switch.
 */
#include "fast_fit.h"

#include "fits.h"

namespace {
int exact_only = 0;
}  // namespace

extern "C" void quorvel_set_exact_only(int on) { exact_only = on; }
bool fast_fit_exact_only() { return exact_only != 0; }

// The caller's out must hold six doubles.
extern "C" void quorvel_fast_counters(double* out, int reset) {
    for (int j = 0; j < 6; ++j) out[j] = 0.0;
    (void)reset;
}

OffsetFitter::OffsetFitter(const double* counts, int cell_count, const double* log_totals,
                           double total_count, double prior_b)
    : counts_(counts), n_(cell_count), log_totals_(log_totals), total_count_(total_count),
      prior_b_(prior_b) {}

// Returns the offset, which can serve as start for the next variance.
double OffsetFitter::fit(double* fractions, double start, double variance) {
    return fit_offset(fractions, start, counts_, n_, total_count_, variance, log_totals_, prior_b_);
}
