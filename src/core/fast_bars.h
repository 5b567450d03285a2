// Error bars of zero-count cells with the halvings decided by a certified
// expm1: bit for bit get_epsilon_2_batch.
#ifndef QUORVEL_FAST_BARS_H
#define QUORVEL_FAST_BARS_H

#include "call_context.h"

// out[j] = get_epsilon_2(delta[j], variance, total_count, fraction[j]) for
// j < count, bit for bit.
void error_bars_fast(const double* delta, const double* fraction, int count, double variance,
                     double total_count, double* out, quorvel::Counters& counters);

#endif
