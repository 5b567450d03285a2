// Error bars of zero-count cells with the halvings decided by a certified
// expm1: bit for bit get_epsilon_2_batch.
#ifndef QUORVEL_FAST_BARS_H
#define QUORVEL_FAST_BARS_H

#include "call_context.h"

// out[j] = get_epsilon_2(delta[j], variance, total_count, fraction[j]) for
// j < count, bit for bit.
void error_bars_fast(const double* delta, const double* fraction, int count, double variance,
                     double total_count, double* out, quorvel::Counters& counters);

// The cells j < len of a zero count (counts[j] <= zero_count_limit) whose
// error bar's term in a spread, at its largest, rounds away:
// (((d * d) + hi * hi) * w) + acc[j] == acc[j], d = dk[j] - delta_out[j],
// hi the bracket's first hi of HalfRise::start(dk[j], variance,
// total_count, fraction[j]). idle[j] is 1 for those, 0 for the others;
// they are listed in at in order, and counted.
int idle_bars(const double* counts, const double* dk, const double* delta_out,
              const double* fraction, const double* acc, int len, double variance,
              double total_count, double w, char* idle, int* at);

#endif
