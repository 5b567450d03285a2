// Real branches of the Lambert W function (inverse of w -> w * exp(w)),
// evaluated from tables built when the library is loaded, with no exp or
// log per call.
#ifndef QUORVEL_LAMBERT_W_H
#define QUORVEL_LAMBERT_W_H

namespace Fukushima {

// Principal branch, W >= -1, for -1/e <= z < 64 * e^64.
double LambertW0(double z);

// Lower branch, W <= -1, for -1/e <= z < -64 * e^-64.
double LambertWm1(double z);

// Expansion about the branch point in p = +-sqrt(2 * (e * z + 1)):
// p > 0 gives the principal branch, p < 0 the lower one.
double LambertWSeries(double p);

// w[i] = LambertW0(z[i]) for i < n, bit for bit, several arguments at once
// (AVX2 where the CPU has it, else SSE2 on x86-64, else one by one); the
// console lines of failing arguments come in argument order. w may be z.
void LambertW0Block(const double* z, double* w, int n);

}  // namespace Fukushima

#endif
