// Each halving of an error bar's bisection needs only two outcomes of the
// rise r(mid) = quadratic(mid) + expm1(mid) * c: r < 0.5, and |r - 0.5|
// within the tolerance. They are decided from a certified picture of r near
// its crossing wherever that makes them certain, and by the exact rise of
// the bisection (the library's expm1) where it cannot. Every decision,
// hence every bar, is that of the exact bisection.
//
// With a positive variance v and c >= 0, r(e) = ((e/2 + delta) e) / v +
// c expm1(e) is convex (r'' = 1/v + c e^e > 0) with r(0) = 0. So for any
// x > 0 with r(x) > 0, r <= r(x) on [0, x] (the larger of the two ends),
// and r >= r(x) beyond x. The bracket's hi (where the quadratic under
// expm1 already puts the crossing within a hair) or a Newton step from it
// gives x2, the tangent there a point x1 a few tolerance widths below the
// band; both are evaluated exactly. Below x1 r is certainly under the band
// [0.5 - tol, 0.5 + tol], beyond x2 above it where r(x2) is; between them
// r lies under the chord through the two
// points and above the tangents at both (convexity), which pins r down to
// far less than the band's width. Every bound carries rho, a bound of the
// rounding of a computed rise at any point of [0, max(hi, x2)] (five
// roundings and expm1's one ulp, each 2^-53 of the terms' magnitudes; 8
// covers them with room).

#include "fast_bars.h"

#include "fast_fit.h"
#include "half_rise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const double u = DBL_EPSILON / 2.0;
const double tol = half_rise_tolerance;
const double rise_rounding = 8.0 * u;
// Newton steps towards the crossing, at most; they stop once r is this
// close to 0.5.
const int newton_steps = 4;
// An upper point whose rise is at most this far above 0.5 keeps the chord
// close enough to the tangents.
const double newton_close_enough = 1e-6;
// The two exact points lie this many tolerance widths (in e, through the
// slope) either side of the crossing.
const double bracket_widths = 2.5;
// Multiplies every bound.
const double bound_padding = 1.25;
// Where expm1 and exp stay far from overflow.
const double bar_limit = 700.0;
struct Picture {
    double x1, x2;   // exact points either side of the band
    double r1, r2;   // computed rises there
    double s1, s2;   // computed slopes there
    double rho;      // rounding of any computed rise on the range
    double slack;    // of the chord and tangent bounds between x1 and x2
    bool above;      // whether r2 lies certainly above the band
};

inline double slope(const HalfRise& h, double e, double em) {
    return (e + h.delta) / h.variance + h.c * (em + 1.0);
}

// False where the picture cannot be certified; the cell then takes the
// exact bisection. The upper point x2 is the bracket's hi itself (no
// midpoint ever reaches it), or a Newton step from it where its rise is
// more than a hair above 0.5; beyond x2 the picture decides only when the
// rise there is certainly above the band. x1 is where the tangent at x2
// falls a few tolerance widths below the band, evaluated exactly.
bool build(const HalfRise& h, Picture* p) {
    const double v = h.variance;
    const double c = h.c;
    const double hi0 = h.hi;
    if (!(std::isfinite(h.delta) && std::isfinite(v) && v > 0.0 && std::isfinite(c) &&
          c >= 0.0 && hi0 > 0.0 && hi0 < bar_limit))
        return false;
    const double ad = std::fabs(h.delta);
    double e = hi0;
    double em = std::expm1(e);
    double r = h.quadratic(e) + em * c;
    ++fast_counters.bar_setup;
    const double em_hi = em;
    // Newton from the right of a convex increasing crossing stays on the
    // right; rarely needed, since the quadratic under expm1 already puts hi
    // within a hair of the crossing for a zero-count cell.
    // It aims a few tolerance widths above the band, so that x2 lies
    // certainly above it.
    for (int k = 0; k < newton_steps && r - 0.5 > newton_close_enough; ++k) {
        const double s = slope(h, e, em);
        if (!(s > 0.0)) return false;
        e = e - (r - (0.5 + bracket_widths * tol)) / s;
        if (!(e > 0.0 && e < bar_limit)) return false;
        em = std::expm1(e);
        r = h.quadratic(e) + em * c;
        ++fast_counters.bar_setup;
    }
    p->x2 = e;
    p->r2 = r;
    p->s2 = slope(h, e, em);
    if (!(p->s2 > 0.0 && std::isfinite(p->s2))) return false;
    p->x1 = e - ((r - 0.5) + bracket_widths * tol) / p->s2;
    if (!(p->x1 > 0.0)) return false;
    const double em1 = std::expm1(p->x1);
    ++fast_counters.bar_setup;
    p->r1 = h.quadratic(p->x1) + em1 * c;
    p->s1 = slope(h, p->x1, em1);
    const double top = std::max(hi0, p->x2);
    const double em_top = std::max(em_hi, em);
    // The rounding bound of any computed rise over [0, max(hi, x2)].
    const double rho = bound_padding * rise_rounding * (((top * top) * 0.5 + ad * top) / v + em_top * c + 1.0);
    p->rho = rho;
    if (!(p->r1 <= 0.5 - tol - 3.0 * rho)) return false;
    p->above = p->r2 >= 0.5 + tol + 3.0 * rho;
    // The chord's and the tangents' own roundings, and the slopes' (each
    // a relative 8u of its terms) over the width x2 - x1.
    const double w = p->x2 - p->x1;
    const double slope_err = rise_rounding * ((top + ad) / v + c * (em_top + 1.0)) * w;
    p->slack = bound_padding *
               (2.0 * slope_err + 16.0 * u * (std::fabs(p->r1) + std::fabs(p->r2) + 1.0));
    return std::isfinite(p->slack);
}

// The two outcomes at mid, if the picture makes both certain.
inline bool decide(const Picture& p, double mid, bool* below, bool* done) {
    if (mid <= p.x1) {
        *below = true;
        *done = false;
        return true;
    }
    if (mid >= p.x2) {
        if (!p.above) return false;
        *below = false;
        *done = false;
        return true;
    }
    const double t = (mid - p.x1) / (p.x2 - p.x1);
    const double upper = p.r1 + (p.r2 - p.r1) * t + p.slack + p.rho;
    const double lower =
        std::max(p.r1 + p.s1 * (mid - p.x1), p.r2 + p.s2 * (mid - p.x2)) - p.slack - p.rho;
    // [lower, upper] holds the computed rise at mid (each of r1, r2 is
    // within rho of the true value: 2 rho with the one at mid; rho is
    // counted once more in the check of build, so the pair covers it).
    const double lo_r = lower - p.rho;
    const double hi_r = upper + p.rho;
    if (hi_r < 0.5) {
        *below = true;
    } else if (lo_r >= 0.5) {
        *below = false;
    } else {
        return false;
    }
    if (hi_r < 0.5 + tol && lo_r > 0.5 - tol) {
        *done = true;
    } else if (hi_r < 0.5 - tol || lo_r > 0.5 + tol) {
        *done = false;
    } else {
        return false;
    }
    return true;
}


// One cell's bisection, decided from its picture where certified.
struct Bar {
    HalfRise h;
    Picture p;
    bool certified;
    int at;  // its cell
};

// One halving; true once the bar is in out.
inline bool halve_once(Bar& b, double* out) {
    const double mid = b.h.midpoint();
    bool below;
    bool done;
    if (b.certified && decide(b.p, mid, &below, &done)) {
        ++fast_counters.halvings_decided;
        return b.h.decided(mid, below, done, out + b.at);
    }
    ++fast_counters.halvings_exact;
    return b.h.halve(mid, std::expm1(mid), out + b.at);
}

}  // namespace

void error_bars_fast(const double* delta, const double* fraction, int count, double variance,
                     double total_count, double* out) {
    // Each cell takes its own halvings in order. Lockstep over 2 or 4
    // cells measured slower (10 %) once the halvings are decided by a few
    // comparisons instead of waits on expm1: its branches mispredict.
    Bar b;
    for (int j = 0; j < count; ++j) {
        b.h.start(delta[j], variance, total_count, fraction[j]);
        b.certified = build(b.h, &b.p);
        b.at = j;
        while (!halve_once(b, out)) {
        }
    }
}
