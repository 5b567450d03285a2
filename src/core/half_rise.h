// The state of one error bar's bisection, shared by the exact batch and the
// fast one so that both take the very same steps.
//
// Notation (one zero-count cell at one variance; natural logs):
//   delta    the cell's log-fold change (log scale)
//   v        the variance (log scale squared); T the gene's total count
//            (UMIs), W the cell's fraction of it
//   k        (v T) W, e = k + delta, f = k + 1, g = e^2 + f v: the
//            quadratic f z^2 + 2 e z - v = 0 whose root starts hi
//   c        T W (dimensionless)
//   r(z)     ((z/2 + delta) z) / v + c expm1(z), the rise of the cell's
//            negative log-posterior at distance z (nats), sought = 1/2
//   lo, hi   the bracket (log scale); the bar is mid^2 (log scale squared)
//   u        2^-53, the unit roundoff
// The one assumption outside the proofs: glibc's expm1 within about one ulp
// (rise_rounding counts it).
#ifndef QUORVEL_HALF_RISE_H
#define QUORVEL_HALF_RISE_H

#include <cfloat>
#include <cmath>
#include <limits>

// On |r - 0.5|, the rise's own tolerance.
const double half_rise_tolerance = 1e-7;
// Rounding slack of one computed rise at arguments in [0, hi]: r has five
// roundings and expm1 one ulp, each at most 2^-53 of its terms'
// magnitudes; 8 covers them with room.
const double rise_rounding = 8.0 * (DBL_EPSILON / 2.0);
// Where expm1 and exp stay far from overflow: the proofs that a bisection
// ends need its bracket below this.
const double bar_limit = 700.0;

// One error bar's bisection: the half-unit rise of a zero-count cell's
// negative log-posterior, as a state that advances one halving at a time.
struct HalfRise {
    double lo;
    double hi;
    double delta;
    double variance;
    double c;

    void start(double delta_, double variance_, double total_count, double fraction) {
        const double k = (variance_ * total_count) * fraction;
        const double e = k + delta_;
        const double f = k + 1.0;
        const double g = e * e + f * variance_;
        // hi solves the rise = 1/2 with expm1 replaced by its quadratic, which
        // lies below expm1, so [0, hi] holds the crossing for sound arguments.
        lo = 0.0;
        hi = (std::sqrt(g) - e) / f;
        c = total_count * fraction;
        delta = delta_;
        variance = variance_;
    }

    double midpoint() const { return (lo + hi) * 0.5; }

    // The rise at mid without its expm1 term: the same bits in every path.
    double quadratic(double mid) const { return ((mid * 0.5 + delta) * mid) / variance; }

    // One halving at mid = midpoint(), given em = expm1(mid); true once the
    // bar is known, with it in *out.
    bool halve(double mid, double em, double* out) {
        const double r = quadratic(mid) + em * c;
        return decided(mid, r < 0.5, std::fabs(r - 0.5) <= half_rise_tolerance || std::isnan(r),
                       out);
    }

    // The same halving from its two outcomes: r < 0.5, and |r - 0.5| within
    // the tolerance or r NaN.
    bool decided(double mid, bool below, bool done, double* out) {
        const bool stuck = (mid == lo || mid == hi);
        if (below) {
            lo = mid;
        } else {
            hi = mid;
        }
        if (done) {
            *out = mid * mid;
            return true;
        }
        // No crossing left in the bracket (a zero variance with a negative
        // delta, a negative total_count * fraction): it can shrink no more.
        if (stuck) {
            *out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        return false;
    }
};

#endif
