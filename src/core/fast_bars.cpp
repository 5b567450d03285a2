// Notation (one zero-count cell at one variance; natural logs):
//   e        a distance from the cell's log-fold change (log scale); the
//            bar is the square of the e where the rise reaches 1/2
//   delta    the cell's log-fold change d (log scale)
//   v        the variance (log scale squared); T the gene's total count,
//            W the cell's fraction, c = T W (dimensionless)
//   r(e)     the rise of the cell's negative log-posterior (nats):
//            ((e/2 + delta) e) / v + c expm1(e)
//   tol      half_rise_tolerance, on |r - 0.5|
//   lo, hi   the bisection's bracket; hi0 its first hi (half_rise.h)
//   x1, x2   the two exact points below and above the band; r1, r2 the
//            computed rises there, s1, s2 the computed slopes r'
//   top      max(hi0, x2), the end of the range the roundings are bounded on
//   rho      bound of the rounding of a computed rise on [0, top] (nats)
//   u        2^-53, the unit roundoff
// The one assumption outside the proofs: glibc's expm1 within about one ulp
// (in rho, through rise_rounding, and in every exact point).
//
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
// and r >= r(x) beyond x. A point a hair above the crossing, found from
// the bracket's hi (above the crossing, the quadratic lying under expm1)
// by steps on a model of the rise that needs no expm1, gives x2, the
// tangent there a point x1 a few tolerance widths below the band; x2 is
// evaluated exactly, x1 from expm1 at x2 with its error bounded (r1_err in
// build_from). Below x1 r is certainly under the band [0.5 - tol,
// 0.5 + tol], beyond x2 above it where r(x2) is; between them r lies under
// the chord through the two points and above the tangents at both
// (convexity), which pins r down to far less than the band's width. Every
// bound carries rho, a bound of the rounding of a computed rise at any
// point of [0, max(hi, x2)] (five roundings and expm1's one ulp, each
// 2^-53 of the terms' magnitudes; 8 covers them with room).

#include "fast_bars.h"

#include "call_context.h"
#include "fast_fit.h"
#include "fits.h"
#include "half_rise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) && !defined(QUORVEL_PORTABLE_LANES)
#include <emmintrin.h>
#endif
// AVX2 where the CPU has it (chosen at run time, as for W0's lanes).
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__) && \
    !defined(QUORVEL_PORTABLE_LANES)
#define QUORVEL_BAR_AVX2 1
#include <immintrin.h>
extern "C" int quorvel_lane_path();
typedef double bar_v4d __attribute__((vector_size(32)));
typedef long long bar_v4i __attribute__((vector_size(32)));
#else
#define QUORVEL_BAR_AVX2 0
#endif

namespace {

const double u = DBL_EPSILON / 2.0;
const double tol = half_rise_tolerance;
// Newton steps towards the crossing, at most; they stop once r is this
// close to 0.5.
const int newton_steps = 4;
// An upper point whose rise is at most this far above 0.5 keeps the chord
// close enough to the tangents.
const double newton_close_enough = 1e-6;
// The two exact points lie this many tolerance widths (in e, through the
// slope) either side of the crossing.
const double bracket_widths = 2.5;
// Steps on the model of the rise, at most; they stop once it is this close
// to its target (which leaves its r - 0.5 within newton_close_enough).
const int model_steps = 6;
const double model_close_enough = 5e-7;
// Steps up to this long update the model of expm1 by a short polynomial.
const double model_short_step = 1.0 / 64.0;
// Multiplies every bound: a quarter of room over the error terms summed.
const double bound_padding = 1.25;
// How many rho the exact points keep from the band: one for the rounding
// of r1 (or r2) itself, one for that of the computed rise at a midpoint,
// and one more that decide() leaves to this check (see there).
const double rho_margin = 3.0;
// The chord's and the two tangents' own evaluation: a few operations each,
// at most 16 roundings of relative u of |r1| + |r2| + 1 together.
const double chord_roundings = 16.0;
// x1 lies at most this far from x2 for expm1(x1) to be taken from
// expm1(x2) (see build) rather than from the library.
const double short_reach = 1.0 / 1024.0;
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

// A lower bound of expm1(e) for e > 0, without the library: its Taylor
// polynomial to y^7/7! (below expm1(y), the terms being positive; 1e-11
// relative below it at y <= 1/8) at y = e / 2^k, doubled back k times by
// expm1(2y) = expm1(y) (expm1(y) + 2), which keeps the order, has no
// cancellation and at most doubles the relative gap: 1e-9 up to e = 8.
inline double expm1_below(double e) {
    double y = e;
    int k = 0;
    while (y > 0.125) {
        y *= 0.5;
        ++k;
    }
    double m =
        y * (1.0 + y * (1.0 / 2.0 + y * (1.0 / 6.0 + y * (1.0 / 24.0 + y * (1.0 / 120.0 +
             y * (1.0 / 720.0 + y * (1.0 / 5040.0)))))));
    for (; k > 0; --k) m = m * (m + 2.0);
    return m;
}

// Where the rise with expm1 replaced by a model m reaches target, by
// Halley's steps from hi, where the quadratic model is 0.5 and this one at
// least that. m is expm1_below at hi, and after each step from e to e + d
// it is m + (m + 1) T(d), from expm1(e + d) = expm1(e) + (expm1(e) + 1)
// expm1(d) with T(d) = d + d^2/2 + d^3/6 + d^4/24 within d^5/100 of
// expm1(d) (1e-11 relative for the short steps where it is used;
// expm1_below again after a long one). The model is within a hair of
// expm1 and the steps come from the right of a convex increasing crossing,
// so the start lies just above target (usually after one step, the model
// stopping within a few tolerance widths of it): x2 without any exact
// Newton step. Only a start: build certifies whatever point it gives, and
// where it falls short of the band the picture just decides less. hi
// where the steps go astray. hi lies in (0, bar_limit).
inline double model_start(const HalfRise& h, double target) {
    const double iv = 1.0 / h.variance;
    const double hi = h.hi;
    double e = hi;
    double m = expm1_below(e);
    for (int k = 0; k < model_steps; ++k) {
        const double f = (((e * 0.5 + h.delta) * e) * iv + h.c * m) - target;
        if (!(f > model_close_enough)) break;
        // Halley's step: the model's second derivative comes for free.
        const double s1 = (e + h.delta) * iv + h.c * (m + 1.0);
        const double s2 = iv + h.c * (m + 1.0);
        const double next = e - (2.0 * f * s1) / (2.0 * s1 * s1 - f * s2);
        if (!(next > 0.0 && next <= hi)) return hi;
        const double d = next - e;
        if (std::fabs(d) <= model_short_step) {
            m = m + (m + 1.0) * (d * (1.0 + d * (0.5 + d * (1.0 / 6.0 + d * (1.0 / 24.0)))));
        } else {
            m = expm1_below(next);
        }
        e = next;
    }
    return e;
}

// Newton aims a few tolerance widths above the band, so that x2 lies
// certainly above it.
const double target = 0.5 + bracket_widths * tol;

// Whether the cell's numbers allow a picture at all.
inline bool buildable(const HalfRise& h) {
    return std::isfinite(h.delta) && std::isfinite(h.variance) && h.variance > 0.0 &&
           std::isfinite(h.c) && h.c >= 0.0 && h.hi > 0.0 && h.hi < bar_limit;
}

// The rest of build from the model's start e and em = expm1(e).
bool build_from(const HalfRise& h, double e, double em, Picture* p,
                quorvel::Counters& counters);

// False where the picture cannot be certified; the cell then takes the
// exact bisection. The upper point x2 is the first exact point, the
// bracket's hi itself (no midpoint ever reaches it) or the model's start
// below it, or a Newton step from there where its rise is more than a hair
// above 0.5; beyond x2 the picture decides only when the rise there is
// certainly above the band. x1 is where the tangent at x2 falls a few
// tolerance widths below the band, its rise evaluated from expm1 at x2 with
// a bounded error (or exactly, far from x2).
bool build(const HalfRise& h, Picture* p, quorvel::Counters& counters) {
    if (!buildable(h)) return false;
    const double e = model_start(h, target);
    const double em = std::expm1(e);
    ++counters.bar_setup;
    return build_from(h, e, em, p, counters);
}

bool build_from(const HalfRise& h, double e, double em, Picture* p,
                quorvel::Counters& counters) {
    const double v = h.variance;
    const double c = h.c;
    const double hi0 = h.hi;
    const double ad = std::fabs(h.delta);
    double r = h.quadratic(e) + em * c;
    // expm1 at hi bounds the rise's terms on [0, hi] for rho. Below the
    // start e, at d = hi - e in [0, 1]: expm1(hi) = em + (em + 1) expm1(d)
    // with expm1(d) <= d + d^2 and em > 0, padded for the few roundings.
    const double d = hi0 - e;
    double em_hi = em;
    if (d > 1.0) {
        em_hi = std::expm1(hi0);
        ++counters.bar_setup;
    } else if (d > 0.0) {
        em_hi = (em + (em + 1.0) * (d + d * d)) * (1.0 + 8.0 * u);
    }
    // Newton from the right of a convex increasing crossing stays on the
    // right; rarely needed once the model has done its part.
    for (int k = 0; k < newton_steps && r - 0.5 > newton_close_enough; ++k) {
        const double s = slope(h, e, em);
        if (!(s > 0.0)) return false;
        e = e - (r - target) / s;
        if (!(e > 0.0 && e < bar_limit)) return false;
        em = std::expm1(e);
        r = h.quadratic(e) + em * c;
        ++counters.bar_setup;
    }
    p->x2 = e;
    p->r2 = r;
    p->s2 = slope(h, e, em);
    if (!(p->s2 > 0.0 && std::isfinite(p->s2))) return false;
    p->x1 = e - ((r - 0.5) + bracket_widths * tol) / p->s2;
    if (!(p->x1 > 0.0)) return false;
    // Where the start fell short of the band (r2 < 0.5 - 2.5 tol), x1 lies
    // right of x2, and it can lie beyond top (= hi0 then: no step passes
    // hi0, Newton runs only from the right), outside the range rho is
    // derived for. No decision needs rho there: every midpoint lies in
    // [0, hi0] with hi0 < x1, so decide() answers "below, not done" at each,
    // which is what the exact bisection finds there too. r is convex with
    // r(0) = 0, so r(x) / x does not decrease: r(x1) >= (x1 / hi0) r(hi0)
    // with r(hi0) about 0.5 (hi0 solves the quadratic that lies under the
    // rise), and r1 <= 0.5 - tol - 3 rho keeps x1 / hi0 within a hair of 1;
    // the magnitudes rho is built from grow by no more than that at x1, so
    // the rounding of r1 stays inside the 3 rho, and every midpoint's true
    // rise, at most max(0, r(x1)) by convexity, is computed below
    // 0.5 - tol.
    //
    // expm1(x1), a few tolerance widths (in e) from x2 as a rule, comes from
    // the library's em at x2: expm1(x2 + d) = em + (em + 1) expm1(d), d =
    // x1 - x2, with expm1(d) by its cubic. Against the true value this is
    // off by at most em's one ulp (2u of em) carried by e^d <= 1.001, the
    // final sum's u of |em1|, and of the step: d's own rounding, the
    // cubic's four and the product's (7u of (em + 1) |d| with room), and
    // the cubic's remainder (at most d^4 / 24 e^|d| <= d^4 / 12 of em + 1).
    // So em1 is within em1_err (padded) of expm1(x1), r1 within c em1_err
    // more than rho of r(x1), and s1 as much more than its roundings: both
    // are carried below, beside rho (r1's check) and in the slack (the chord
    // weighs r1 by at most 1, the tangent at x1 takes r1 and s1 (mid - x1),
    // mid - x1 at most |x2 - x1|). Beyond short_reach the library's value.
    const double dx = p->x1 - e;
    const double adx = std::fabs(dx);
    double em1;
    double em1_err = 0.0;
    if (adx <= short_reach) {
        em1 = em + (em + 1.0) * (dx * (1.0 + dx * (0.5 + dx * (1.0 / 6.0))));
        em1_err = bound_padding * (3.0 * u * std::max(em, std::fabs(em1)) +
                                   (em + 1.0) * (8.0 * u * adx + ((adx * adx) * (adx * adx)) / 12.0));
    } else {
        em1 = std::expm1(p->x1);
        ++counters.bar_setup;
    }
    p->r1 = h.quadratic(p->x1) + em1 * c;
    p->s1 = slope(h, p->x1, em1);
    const double r1_err = em1_err * c;
    const double top = std::max(hi0, p->x2);
    const double em_top = std::max(em_hi, em);
    // The rounding bound of any computed rise over [0, max(hi, x2)].
    const double rho = bound_padding * rise_rounding * (((top * top) * 0.5 + ad * top) / v + em_top * c + 1.0);
    p->rho = rho;
    if (!(p->r1 <= 0.5 - tol - rho_margin * rho - r1_err)) return false;
    p->above = p->r2 >= 0.5 + tol + rho_margin * rho;
    // The chord's and the tangents' own roundings, and the slopes' (each
    // a relative 8u of its terms) over the width x2 - x1.
    const double w = p->x2 - p->x1;
    const double slope_err = rise_rounding * ((top + ad) / v + c * (em_top + 1.0)) * w;
    p->slack = bound_padding * (2.0 * slope_err + chord_roundings * u * (std::fabs(p->r1) +
                                                                        std::fabs(p->r2) + 1.0)) +
               bound_padding * (r1_err * (1.0 + std::fabs(w)));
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
    bool finished;  // its bar already in out
    int at;         // its cell
};

#if QUORVEL_BAR_AVX2
__attribute__((target("avx2"))) inline bar_v4d v4_load(const double* p) {
    return *reinterpret_cast<const bar_v4d*>(p);
}
__attribute__((target("avx2"))) inline bar_v4i v4_load(const long long* p) {
    return *reinterpret_cast<const bar_v4i*>(p);
}

// build for eight cells at once in AVX2, as two chains of four lanes so
// that the latency of one overlaps the other's: every lane takes the
// operations of build, in its order, comparisons giving the branches' masks
// (std::max(a, b) is a < b ? b : a, |x| clears the sign bit); the library's
// expm1 is still called lane by lane. A lane whose bar needs what build
// rarely does (expm1 at hi, a Newton step, expm1 at an x1 beyond
// short_reach) is built by build_from from the lanes' start, with the same
// bits.
#define QV_AVX2 __attribute__((target("avx2"), always_inline)) inline
struct Pair {
    bar_v4d a, b;  // lanes 0 to 3, 4 to 7
};
struct PairMask {
    bar_v4i a, b;
};
#define QV_PAIR_OP(op)                                                                     \
    QV_AVX2 Pair operator op(const Pair& x, const Pair& y) { return Pair{x.a op y.a, x.b op y.b}; } \
    QV_AVX2 Pair operator op(const Pair& x, double y) { return Pair{x.a op y, x.b op y}; }       \
    QV_AVX2 Pair operator op(double x, const Pair& y) { return Pair{x op y.a, x op y.b}; }
QV_PAIR_OP(+)
QV_PAIR_OP(-)
QV_PAIR_OP(*)
QV_PAIR_OP(/)
#undef QV_PAIR_OP
#define QV_PAIR_CMP(op)                                                                          \
    QV_AVX2 PairMask operator op(const Pair& x, const Pair& y) {                                 \
        return PairMask{x.a op y.a, x.b op y.b};                                                 \
    }                                                                                            \
    QV_AVX2 PairMask operator op(const Pair& x, double y) { return PairMask{x.a op y, x.b op y}; }
QV_PAIR_CMP(<)
QV_PAIR_CMP(<=)
QV_PAIR_CMP(>)
QV_PAIR_CMP(>=)
#undef QV_PAIR_CMP
QV_AVX2 PairMask operator&(const PairMask& x, const PairMask& y) {
    return PairMask{x.a & y.a, x.b & y.b};
}
QV_AVX2 PairMask operator|(const PairMask& x, const PairMask& y) {
    return PairMask{x.a | y.a, x.b | y.b};
}
QV_AVX2 PairMask operator~(const PairMask& x) { return PairMask{~x.a, ~x.b}; }
// m ? x : y, lane by lane.
QV_AVX2 Pair select(const PairMask& m, const Pair& x, const Pair& y) {
    return Pair{m.a ? x.a : y.a, m.b ? x.b : y.b};
}
QV_AVX2 Pair splat(double x) {
    return Pair{bar_v4d{x, x, x, x}, bar_v4d{x, x, x, x}};
}
QV_AVX2 Pair load_pair(const double* p) {
    Pair x;
    std::memcpy(&x.a, p, sizeof x.a);
    std::memcpy(&x.b, p + 4, sizeof x.b);
    return x;
}
QV_AVX2 PairMask load_mask(const long long* p) {
    PairMask x;
    std::memcpy(&x.a, p, sizeof x.a);
    std::memcpy(&x.b, p + 4, sizeof x.b);
    return x;
}
QV_AVX2 double lane(const Pair& x, int k) { return k < 4 ? x.a[k] : x.b[k - 4]; }
QV_AVX2 bool lane(const PairMask& x, int k) { return (k < 4 ? x.a[k] : x.b[k - 4]) != 0; }
QV_AVX2 Pair v_abs(const Pair& x) {
    const bar_v4i magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                               0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return Pair{reinterpret_cast<bar_v4d>(reinterpret_cast<bar_v4i>(x.a) & magnitude),
                reinterpret_cast<bar_v4d>(reinterpret_cast<bar_v4i>(x.b) & magnitude)};
}
QV_AVX2 Pair v_max(const Pair& x, const Pair& y) { return select(x < y, y, x); }
QV_AVX2 bool v_any(const PairMask& m) {
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(m.a | m.b)) != 0;
}

// expm1_below lane by lane; y must be finite (the caller passes 1 where a
// lane has no argument).
QV_AVX2 Pair v_expm1_below(Pair y) {
    Pair k = splat(0.0);
    for (PairMask big = y > 0.125; v_any(big); big = y > 0.125) {
        y = select(big, y * 0.5, y);
        k = select(big, k + 1.0, k);
    }
    Pair m =
        y * (1.0 + y * (1.0 / 2.0 + y * (1.0 / 6.0 + y * (1.0 / 24.0 + y * (1.0 / 120.0 +
             y * (1.0 / 720.0 + y * (1.0 / 5040.0)))))));
    for (PairMask more = k > 0.0; v_any(more); more = k > 0.0) {
        m = select(more, m * (m + 2.0), m);
        k = select(more, k - 1.0, k);
    }
    return m;
}
#undef QV_AVX2

// A block of bars with AVX2, one array per quantity (so that the lanes
// load and store whole vectors): each bar's HalfRise (lo, hi, delta, c; the
// variance is the block's), its picture, whether it is certified, and the
// bounds the trivial halvings read (x1 and x2 as put_lane gives them).
const int bar_block = 64;
struct BarBlock {
    alignas(32) double lo[bar_block];
    alignas(32) double hi[bar_block];
    alignas(32) double delta[bar_block];
    alignas(32) double c[bar_block];
    alignas(32) double x1[bar_block];
    alignas(32) double x2[bar_block];
    alignas(32) double r1[bar_block];
    alignas(32) double r2[bar_block];
    alignas(32) double s1[bar_block];
    alignas(32) double s2[bar_block];
    alignas(32) double rho[bar_block];
    alignas(32) double slack[bar_block];
    alignas(32) long long certified[bar_block];  // masks: all ones or 0
    alignas(32) long long above[bar_block];
    alignas(32) double x1_trivial[bar_block];
    alignas(32) double x2_trivial[bar_block];
    alignas(32) double res[bar_block];
    alignas(32) long long finished[bar_block];
    // The window's r2 - r1, 1 / (x2 - x1) and margin (window_bounds).
    alignas(32) double rise[bar_block];
    alignas(32) double inv_width[bar_block];
    alignas(32) double margin[bar_block];
    double variance;

    HalfRise half_rise(int q) const { return HalfRise{lo[q], hi[q], delta[q], variance, c[q]}; }
    void put_picture(int q, const Picture& p, bool ok) {
        x1[q] = p.x1;
        x2[q] = p.x2;
        r1[q] = p.r1;
        r2[q] = p.r2;
        s1[q] = p.s1;
        s2[q] = p.s2;
        rho[q] = p.rho;
        slack[q] = p.slack;
        certified[q] = ok ? -1 : 0;
        above[q] = ok && p.above ? -1 : 0;
    }
    Picture picture(int q) const {
        return Picture{x1[q], x2[q], r1[q], r2[q], s1[q], s2[q], rho[q], slack[q], above[q] != 0};
    }
};

__attribute__((target("avx2"))) inline void store_pair(double* p, const Pair& x) {
    std::memcpy(p, &x.a, sizeof x.a);
    std::memcpy(p + 4, &x.b, sizeof x.b);
}
__attribute__((target("avx2"))) inline void store_mask(long long* p, const PairMask& x) {
    std::memcpy(p, &x.a, sizeof x.a);
    std::memcpy(p + 4, &x.b, sizeof x.b);
}

// build for the eight bars at q of the block, in AVX2, as two chains of
// four lanes so that the latency of one overlaps the other's: every lane
// takes the operations of build, in its order, comparisons giving the
// branches' masks (std::max(a, b) is a < b ? b : a, |x| clears the sign
// bit, std::isfinite(x) is |x| <= DBL_MAX); the library's expm1 is still
// called lane by lane. A lane whose bar needs what build rarely does
// (expm1 at hi, a Newton step, expm1 at an x1 beyond short_reach) is built
// by build_from from the lanes' start, with the same bits.
__attribute__((target("avx2"))) void build8(BarBlock& s, int q, quorvel::Counters& counters) {
    const double v = s.variance;
    const Pair hi_in = load_pair(s.hi + q), delta_in = load_pair(s.delta + q);
    const Pair c_in = load_pair(s.c + q);
    // buildable()
    const bool v_ok = std::isfinite(v) && v > 0.0;
    const PairMask ok = v_ok ? ((v_abs(delta_in) <= DBL_MAX) & (v_abs(c_in) <= DBL_MAX) &
                                (c_in >= 0.0) & (hi_in > 0.0) & (hi_in < bar_limit))
                             : (splat(1.0) < 0.0);
    store_mask(s.certified + q, ok);
    if (!v_any(ok)) return;
    const Pair hi0 = select(ok, hi_in, splat(1.0));
    const Pair delta = select(ok, delta_in, splat(0.0));
    const Pair c = select(ok, c_in, splat(0.0));
    const Pair ad = v_abs(delta);

    // model_start
    const double iv = 1.0 / v;
    Pair e = hi0;
    Pair m = v_expm1_below(e);
    PairMask going = ok;
    for (int k = 0; k < model_steps && v_any(going); ++k) {
        const Pair f = (((e * 0.5 + delta) * e) * iv + c * m) - target;
        going = going & (f > model_close_enough);
        // A step no lane takes would change nothing (its every update is
        // masked by going).
        if (!v_any(going)) break;
        const Pair s1 = (e + delta) * iv + c * (m + 1.0);
        const Pair s2 = iv + c * (m + 1.0);
        const Pair next = e - (2.0 * f * s1) / (2.0 * s1 * s1 - f * s2);
        const PairMask astray = going & ~((next > 0.0) & (next <= hi0));
        e = select(astray, hi0, e);
        going = going & ~astray;
        const Pair d = next - e;
        const PairMask short_step = v_abs(d) <= model_short_step;
        const Pair m_short =
            m + (m + 1.0) * (d * (1.0 + d * (0.5 + d * (1.0 / 6.0 + d * (1.0 / 24.0)))));
        const PairMask long_step = going & ~short_step;
        if (v_any(long_step)) {
            const Pair m_long = v_expm1_below(select(long_step, next, splat(1.0)));
            m = select(long_step, m_long, m);
        }
        m = select(going & short_step, m_short, m);
        e = select(going, next, e);
    }

    alignas(32) double e_a[8], em_a[8];
    store_pair(e_a, e);
    for (int k = 0; k < 8; ++k) {
        em_a[k] = 1.0;
        if (s.certified[q + k]) {
            em_a[k] = std::expm1(e_a[k]);
            ++counters.bar_setup;
        }
    }
    const Pair em = load_pair(em_a);

    // build_from, where no lane takes its rare branches
    const Pair r = ((e * 0.5 + delta) * e) / v + em * c;
    const Pair d = hi0 - e;
    const Pair em_hi = select(d > 0.0, (em + (em + 1.0) * (d + d * d)) * (1.0 + 8.0 * u), em);
    const Pair s2 = (e + delta) / v + c * (em + 1.0);
    const Pair x1 = e - ((r - 0.5) + bracket_widths * tol) / s2;
    const Pair dx = x1 - e;
    const Pair adx = v_abs(dx);
    const PairMask rare = ok & ((d > 1.0) | (r - 0.5 > newton_close_enough) | ~(adx <= short_reach));
    const Pair em1 = em + (em + 1.0) * (dx * (1.0 + dx * (0.5 + dx * (1.0 / 6.0))));
    const Pair em1_err =
        bound_padding * (3.0 * u * v_max(em, v_abs(em1)) +
                         (em + 1.0) * (8.0 * u * adx + ((adx * adx) * (adx * adx)) / 12.0));
    const Pair r1 = ((x1 * 0.5 + delta) * x1) / v + em1 * c;
    const Pair s1 = (x1 + delta) / v + c * (em1 + 1.0);
    const Pair r1_err = em1_err * c;
    const Pair top = v_max(hi0, e);
    const Pair em_top = v_max(em_hi, em);
    const Pair rho = bound_padding * rise_rounding * (((top * top) * 0.5 + ad * top) / v + em_top * c + 1.0);
    const Pair w = e - x1;
    const Pair slope_err = rise_rounding * ((top + ad) / v + c * (em_top + 1.0)) * w;
    const Pair slack =
        bound_padding * (2.0 * slope_err + chord_roundings * u * (v_abs(r1) + v_abs(r) + 1.0)) +
        bound_padding * (r1_err * (1.0 + v_abs(w)));
    const PairMask certified = ok & ~rare & (s2 > 0.0) & (v_abs(s2) <= DBL_MAX) & (x1 > 0.0) &
                               (r1 <= 0.5 - tol - rho_margin * rho - r1_err) &
                               (v_abs(slack) <= DBL_MAX);
    const PairMask above = certified & (r >= 0.5 + tol + rho_margin * rho);
    store_pair(s.x1 + q, x1);
    store_pair(s.x2 + q, e);
    store_pair(s.r1 + q, r1);
    store_pair(s.r2 + q, r);
    store_pair(s.s1 + q, s1);
    store_pair(s.s2 + q, s2);
    store_pair(s.rho + q, rho);
    store_pair(s.slack + q, slack);
    store_mask(s.certified + q, certified);
    store_mask(s.above + q, above);
    if (v_any(rare)) {
        for (int k = 0; k < 8; ++k) {
            if (!lane(rare, k)) continue;
            Picture p;
            const bool built = build_from(s.half_rise(q + k), e_a[k], em_a[k], &p, counters);
            s.put_picture(q + k, p, built);
        }
    }
}

// HalfRise::start for the cells j0 .. j0 + len - 1 into the block's lanes
// 0 .. len - 1, four at a time in AVX2 with the operations of start in its
// order (each packed operation rounds every lane as its scalar form does;
// sqrt and the division are correctly rounded either way). A lane whose g
// is negative or NaN, and the last len % 4, take start itself, so that
// every NaN is the one start makes.
__attribute__((target("avx2"))) void start_lanes(BarBlock& s, const double* delta,
                                                 const double* fraction, int j0, int len,
                                                 double variance, double total_count) {
    s.variance = variance;
    int q = 0;
    for (; q + 4 <= len; q += 4) {
        bar_v4d d, w;
        std::memcpy(&d, delta + j0 + q, sizeof d);
        std::memcpy(&w, fraction + j0 + q, sizeof w);
        const bar_v4d k = (variance * total_count) * w;
        const bar_v4d e = k + d;
        const bar_v4d f = k + 1.0;
        const bar_v4d g = e * e + f * variance;
        const bar_v4i sound = g >= 0.0;
        const bar_v4d root = reinterpret_cast<bar_v4d>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(g)));
        const bar_v4d hi = (root - e) / f;
        const bar_v4d c = total_count * w;
        const bar_v4d zero = {0.0, 0.0, 0.0, 0.0};
        std::memcpy(s.lo + q, &zero, sizeof zero);
        std::memcpy(s.hi + q, &hi, sizeof hi);
        std::memcpy(s.delta + q, &d, sizeof d);
        std::memcpy(s.c + q, &c, sizeof c);
        if (_mm256_movemask_pd(reinterpret_cast<__m256d>(sound)) != 15) {
            for (int i = 0; i < 4; ++i) {
                if (sound[i]) continue;
                HalfRise h;
                h.start(d[i], variance, total_count, w[i]);
                s.hi[q + i] = h.hi;
                s.c[q + i] = h.c;
            }
        }
    }
    for (; q < len; ++q) {
        HalfRise h;
        h.start(delta[j0 + q], variance, total_count, fraction[j0 + q]);
        s.lo[q] = h.lo;
        s.hi[q] = h.hi;
        s.delta[q] = h.delta;
        s.c[q] = h.c;
    }
    // Lanes past the last cell stand in as cells without a picture.
    for (; q < bar_block; ++q) {
        s.lo[q] = 0.0;
        s.hi[q] = std::numeric_limits<double>::quiet_NaN();
        s.delta[q] = 0.0;
        s.c[q] = 0.0;
    }
}
#endif

// One halving; true once the bar is in out.
inline bool halve_once(Bar& b, double* out, quorvel::Counters& counters) {
    const double mid = b.h.midpoint();
    bool below;
    bool done;
    if (b.certified && decide(b.p, mid, &below, &done)) {
        ++counters.halvings_decided;
        return b.h.decided(mid, below, done, out + b.at);
    }
    ++counters.halvings_exact;
    return b.h.halve(mid, std::expm1(mid), out + b.at);
}

// The halvings whose midpoint lies at or below x1, or at or beyond x2 where
// r2 is above the band: decide() gives below resp. above there, never done,
// so each is lo = mid resp. hi = mid as long as the bracket is not stuck
// (mid equal to an end). The first halving that is not of this kind (mid in
// (x1, x2), or stuck) stops a lane, which then no longer moves: its lo and
// hi, hence its mid and its verdict, stay as they are, so a stopped lane
// stays stopped while the others go on, and halve_once takes it from there
// with the very same mid. A lane that may not take such halvings (no
// picture), or that stands in for a missing cell, gets x1 = x2 = NaN, which
// no mid is <= or >= (its hi may be anything, negative or NaN included);
// so does x2 where r2 is not above the band.
//
// Each halving of a lane waits on the one before, so several lanes go side
// by side, and the ends are chosen by masks, not branches: below or above
// is a coin toss at each halving. Packed SSE2 or AVX2 arithmetic rounds each
// lane as the scalar (lo + hi) * 0.5 does. A lane's halvings depend on its
// own four numbers only, so how lanes are grouped changes no bits: AVX2
// takes two groups of eight at once (four chains of four, so that one's
// latency hides the others'), SSE2 two groups of four, the portable loop
// all eight.
const int lanes = 8;

struct Lanes {
    double lo[lanes], hi[lanes], x1[lanes], x2[lanes];
};

inline void put_lane(Lanes& l, int k, const Bar* b) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    l.lo[k] = b ? b->h.lo : 0.0;
    l.hi[k] = b ? b->h.hi : 0.0;
    l.x1[k] = b && b->certified ? b->p.x1 : nan;
    l.x2[k] = b && b->certified && b->p.above ? b->p.x2 : nan;
}

#if defined(__SSE2__) && !defined(QUORVEL_PORTABLE_LANES)
// The trivial halvings of lanes at .. at + 3; how many were taken (each
// lane counts its own: a taken halving's mask, all ones, is -1).
inline long long trivial_halvings4(Lanes& l, int at) {
    const __m128d half = _mm_set1_pd(0.5);
    __m128d lo0 = _mm_loadu_pd(l.lo + at), lo1 = _mm_loadu_pd(l.lo + at + 2);
    __m128d hi0 = _mm_loadu_pd(l.hi + at), hi1 = _mm_loadu_pd(l.hi + at + 2);
    const __m128d x10 = _mm_loadu_pd(l.x1 + at), x11 = _mm_loadu_pd(l.x1 + at + 2);
    const __m128d x20 = _mm_loadu_pd(l.x2 + at), x21 = _mm_loadu_pd(l.x2 + at + 2);
    __m128i n0 = _mm_setzero_si128(), n1 = _mm_setzero_si128();
    for (;;) {
        const __m128d mid0 = _mm_mul_pd(_mm_add_pd(lo0, hi0), half);
        const __m128d mid1 = _mm_mul_pd(_mm_add_pd(lo1, hi1), half);
        const __m128d below0 = _mm_cmple_pd(mid0, x10);
        const __m128d below1 = _mm_cmple_pd(mid1, x11);
        const __m128d stuck0 = _mm_or_pd(_mm_cmpeq_pd(mid0, lo0), _mm_cmpeq_pd(mid0, hi0));
        const __m128d stuck1 = _mm_or_pd(_mm_cmpeq_pd(mid1, lo1), _mm_cmpeq_pd(mid1, hi1));
        const __m128d go0 = _mm_andnot_pd(stuck0, _mm_or_pd(below0, _mm_cmpge_pd(mid0, x20)));
        const __m128d go1 = _mm_andnot_pd(stuck1, _mm_or_pd(below1, _mm_cmpge_pd(mid1, x21)));
        const __m128d up0 = _mm_and_pd(go0, below0), down0 = _mm_andnot_pd(below0, go0);
        const __m128d up1 = _mm_and_pd(go1, below1), down1 = _mm_andnot_pd(below1, go1);
        lo0 = _mm_or_pd(_mm_and_pd(up0, mid0), _mm_andnot_pd(up0, lo0));
        lo1 = _mm_or_pd(_mm_and_pd(up1, mid1), _mm_andnot_pd(up1, lo1));
        hi0 = _mm_or_pd(_mm_and_pd(down0, mid0), _mm_andnot_pd(down0, hi0));
        hi1 = _mm_or_pd(_mm_and_pd(down1, mid1), _mm_andnot_pd(down1, hi1));
        if (_mm_movemask_pd(_mm_or_pd(go0, go1)) == 0) break;
        n0 = _mm_sub_epi64(n0, _mm_castpd_si128(go0));
        n1 = _mm_sub_epi64(n1, _mm_castpd_si128(go1));
    }
    _mm_storeu_pd(l.lo + at, lo0);
    _mm_storeu_pd(l.lo + at + 2, lo1);
    _mm_storeu_pd(l.hi + at, hi0);
    _mm_storeu_pd(l.hi + at + 2, hi1);
    long long n[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n), _mm_add_epi64(n0, n1));
    return n[0] + n[1];
}

#if QUORVEL_BAR_AVX2
// The same halvings as trivial_halvings4, of the 4 C lanes from at of a
// block, in AVX2: C chains of four lanes, so that one's latency hides the
// others'. The bounds are trivial_bounds', under which no lane that takes a
// halving can be stuck, so there is no test for it; and x1t < x2t, so mid
// is never both at or below x1t and at or beyond x2t. Compiled for AVX2
// alone (no FMA), called only where the CPU has it.
template <int C>
__attribute__((target("avx2"))) long long trivial_halvings_avx2(BarBlock& s, int at) {
    const __m256d half = _mm256_set1_pd(0.5);
    __m256d lo[C], hi[C], x1[C], x2[C];
    __m256i n[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        lo[c] = _mm256_load_pd(s.lo + at + 4 * c);
        hi[c] = _mm256_load_pd(s.hi + at + 4 * c);
        x1[c] = _mm256_load_pd(s.x1_trivial + at + 4 * c);
        x2[c] = _mm256_load_pd(s.x2_trivial + at + 4 * c);
        n[c] = _mm256_setzero_si256();
    }
    for (;;) {
        __m256d any = _mm256_setzero_pd();
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m256d mid = _mm256_mul_pd(_mm256_add_pd(lo[c], hi[c]), half);
            const __m256d below = _mm256_cmp_pd(mid, x1[c], _CMP_LE_OQ);
            const __m256d above = _mm256_cmp_pd(mid, x2[c], _CMP_GE_OQ);
            const __m256d go = _mm256_or_pd(below, above);
            lo[c] = _mm256_blendv_pd(lo[c], mid, below);
            hi[c] = _mm256_blendv_pd(hi[c], mid, above);
            n[c] = _mm256_sub_epi64(n[c], _mm256_castpd_si256(go));
            any = _mm256_or_pd(any, go);
        }
        if (_mm256_movemask_pd(any) == 0) break;
    }
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        _mm256_store_pd(s.lo + at + 4 * c, lo[c]);
        _mm256_store_pd(s.hi + at + 4 * c, hi[c]);
        sum = _mm256_add_epi64(sum, n[c]);
    }
    long long t[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), sum);
    return t[0] + t[1] + t[2] + t[3];
}
#endif

// The trivial halvings of all lanes, without AVX2; how many were taken.
inline long long trivial_halvings(Lanes& l) {
    return trivial_halvings4(l, 0) + trivial_halvings4(l, 4);
}

#if QUORVEL_BAR_AVX2
// The halvings after the trivial ones, four lanes at a time, each decided
// as halve_once decides it: the three cases of decide() (at or below x1,
// at or beyond x2, between them), then HalfRise::decided with its very
// operations, lane by lane (comparisons give the branches' masks;
// std::max(a, b) is a < b ? b : a). Between x1 and x2 the window takes the
// chord and the tangents of decide() in fewer operations, each bound
// certified on its own (below, at window_bounds), so it decides at most
// what the exact rise decides, never otherwise. A lane stops at the first
// halving its window cannot decide, and halve_once takes that one and the
// rest, from the same lo and hi; a lane whose bar is done (or stuck) has
// it in res.
#define QV_WINDOW __attribute__((target("avx2"), always_inline)) inline
// One group of four lanes of a window: its picture, and its bisections'
// state.
struct WindowLanes {
    bar_v4d x1, x2, r1, r2, s1, s2, rise, inv_width, margin;
    bar_v4i above;
    bar_v4d lo, hi, res;
    bar_v4i live, finished, n;
};

// decide() between x1 and x2 bounds the computed rise at mid by
//   hi_r = ((r1 + (r2 - r1) t + slack) + rho) + rho,  t = (mid - x1) / w,
//   lo_r = ((max(a, b) - slack) - rho) - rho,
// w = x2 - x1 and a, b the tangents, every operation rounded. The window
// takes
//   hi_r' = (r1 + (r2 - r1) t') + margin,  t' = (mid - x1) (1 / w),
//   lo_r' = max(a, b) - margin,
//   margin = ((slack + 4 u (|r1| + |r2| + 1)) + 2 rho) (1 + 4 u).
// margin is at least the exact slack + 2 rho + 4 u (|r1| + |r2| + 1): each
// of its two sums and its product rounds to at least its exact value over
// (1 + u) (all terms >= 0; 4 u, 2 and 1 + 4 u are exact), and (1 + u)^3 <=
// 1 + 4 u. Against decide()'s bounds each side then drops two roundings
// (the sums with slack and the rho) and, above, trades the division's one
// rounding for two: 1 / w's and the product's. mid lies inside (x1, x2),
// so mid - x1 < w and, rounded, d = (mid - x1) <= w: q = d / w lies in
// [0, 1], t within u q of q and t' within (2 u + u^2) q, so t' within
// 3.01 u of t and (r2 - r1) t' (r2 - r1 rounded, at most (1 + u) (|r1| +
// |r2|)) within 3.1 u (|r1| + |r2|) of (r2 - r1) t; that product still
// rounds once, as decide()'s does. The 4 u (|r1| + |r2| + 1) in margin
// covers the 3.1 u, and the remaining roundings are among chord_roundings,
// which slack already carries. So hi_r' bounds the computed rise above and
// lo_r' below wherever decide()'s bounds do. A w so small that 1 / w
// overflows gives t' = inf and hi_r' = inf: no decision rests on it then.
// Outside (x1, x2) neither bound is read.

// The window's own numbers of the four lanes at at, from their pictures,
// into the block (window_lanes reads them back, so that the trivial
// bounds and the window take the very same ones).
QV_WINDOW void window_bounds(BarBlock& w, int at) {
    const bar_v4d x1 = v4_load(w.x1 + at);
    const bar_v4d x2 = v4_load(w.x2 + at);
    const bar_v4d r1 = v4_load(w.r1 + at);
    const bar_v4d r2 = v4_load(w.r2 + at);
    const bar_v4d slack = v4_load(w.slack + at);
    const bar_v4d rho = v4_load(w.rho + at);
    const bar_v4i magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                               0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    const bar_v4d ar1 = reinterpret_cast<bar_v4d>(reinterpret_cast<bar_v4i>(r1) & magnitude);
    const bar_v4d ar2 = reinterpret_cast<bar_v4d>(reinterpret_cast<bar_v4i>(r2) & magnitude);
    *reinterpret_cast<bar_v4d*>(w.rise + at) = r2 - r1;
    *reinterpret_cast<bar_v4d*>(w.inv_width + at) = 1.0 / (x2 - x1);
    *reinterpret_cast<bar_v4d*>(w.margin + at) =
        ((slack + (4.0 * u) * ((ar1 + ar2) + 1.0)) + 2.0 * rho) * (1.0 + 4.0 * u);
}

QV_WINDOW WindowLanes window_lanes(const BarBlock& w, int at) {
    WindowLanes g;
    g.x1 = v4_load(w.x1 + at);
    g.x2 = v4_load(w.x2 + at);
    g.r1 = v4_load(w.r1 + at);
    g.r2 = v4_load(w.r2 + at);
    g.s1 = v4_load(w.s1 + at);
    g.s2 = v4_load(w.s2 + at);
    g.above = v4_load(w.above + at);
    g.rise = v4_load(w.rise + at);
    g.inv_width = v4_load(w.inv_width + at);
    g.margin = v4_load(w.margin + at);
    g.lo = v4_load(w.lo + at);
    g.hi = v4_load(w.hi + at);
    // Lanes without a picture (or without a cell) take no halving: their
    // picture's numbers, whatever they are, only enter masked outcomes.
    g.live = v4_load(w.certified + at);
    g.finished = bar_v4i{0, 0, 0, 0};
    g.res = bar_v4d{0.0, 0.0, 0.0, 0.0};
    g.n = bar_v4i{0, 0, 0, 0};
    return g;
}

// hi_r' and lo_r' at mid (above).
QV_WINDOW bar_v4d window_upper(const WindowLanes& g, const bar_v4d& mid) {
    return (g.r1 + g.rise * ((mid - g.x1) * g.inv_width)) + g.margin;
}
QV_WINDOW bar_v4d window_lower(const WindowLanes& g, const bar_v4d& mid) {
    const bar_v4d a = g.r1 + g.s1 * (mid - g.x1);
    const bar_v4d b = g.r2 + g.s2 * (mid - g.x2);
    return (a < b ? b : a) - g.margin;
}

// One halving of every live lane of the group; a lane that is not live
// keeps its state (its outcome is masked away).
QV_WINDOW void window_step(WindowLanes& g, const bar_v4d& nan) {
    const bar_v4d mid = (g.lo + g.hi) * 0.5;
    // decide()
    const bar_v4i left = mid <= g.x1;
    const bar_v4i right = mid >= g.x2;
    const bar_v4d hi_r = window_upper(g, mid);
    const bar_v4d lo_r = window_lower(g, mid);
    const bar_v4i win_below = hi_r < 0.5;
    const bar_v4i win_sure = win_below | (lo_r >= 0.5);
    const bar_v4i win_done = (hi_r < 0.5 + tol) & (lo_r > 0.5 - tol);
    const bar_v4i win_not_done = (hi_r < 0.5 - tol) | (lo_r > 0.5 + tol);
    const bar_v4i inside = ~(left | right);
    const bar_v4i sure = g.live & (left | (~left & right & g.above) |
                                   (inside & win_sure & (win_done | win_not_done)));
    const bar_v4i below = left | (inside & win_below);
    const bar_v4i done = inside & win_done;
    // HalfRise::decided
    const bar_v4i stuck = (mid == g.lo) | (mid == g.hi);
    g.lo = (sure & below) ? mid : g.lo;
    g.hi = (sure & ~below) ? mid : g.hi;
    const bar_v4i ends = sure & (done | stuck);
    g.res = ends ? (done ? mid * mid : nan) : g.res;
    g.finished = g.finished | ends;
    g.n = g.n - sure;
    g.live = sure & ~ends;
}

QV_WINDOW void window_store(const WindowLanes& g, BarBlock& w, int at) {
    *reinterpret_cast<bar_v4d*>(w.lo + at) = g.lo;
    *reinterpret_cast<bar_v4d*>(w.hi + at) = g.hi;
    *reinterpret_cast<bar_v4d*>(w.res + at) = g.res;
    *reinterpret_cast<bar_v4i*>(w.finished + at) = g.finished;
}

// The bounds the trivial halvings read for the four lanes at at: put_lane's
// (x1, and x2 where r2 is above the band; NaN without a picture), pushed
// into (x1, x2) where the window's own bounds prove the outcome there.
// Between x1 and x2, hi_r' is a non-decreasing function of mid where
// x1 < x2 and r2 - r1 > 0: every operation on its path rounds
// monotonically and its factors (r2 - r1, 1 / w) are positive. So where
// hi_r'(x1t) < 0.5 - tol for some x1t in (x1, x2), every mid in (x1, x1t]
// has a computed rise below 0.5 - tol: the halving there is lo = mid, not
// done, as at mid <= x1. Likewise lo_r' does not decrease in mid where
// s1 >= 0 and s2 >= 0 (a and b do not, nor their maximum), so where
// lo_r'(x2t) > 0.5 + tol for some x2t in (x1t, x2), with r2 above the band,
// every mid at or beyond x2t has a computed rise above 0.5 + tol: hi = mid,
// not done, as at mid >= x2. The candidates aim just short of where the
// chord reaches 0.5 - tol and the tangent at x2 reaches 0.5 + tol; only
// the checks at them, with the window's very expressions, decide.
__attribute__((target("avx2"))) void trivial_bounds(BarBlock& s, int at) {
    const double q = std::numeric_limits<double>::quiet_NaN();
    const bar_v4d nan = {q, q, q, q};
    window_bounds(s, at);
    const WindowLanes g = window_lanes(s, at);
    const bar_v4i shaped = g.live & (g.x1 < g.x2) & (g.rise > 0.0);
    const bar_v4d c1 = g.x1 + (g.x2 - g.x1) * ((((0.5 - tol) - g.margin) - g.r1) / g.rise * 0.999);
    const bar_v4i push1 =
        shaped & (c1 > g.x1) & (c1 < g.x2) & (window_upper(g, c1) < 0.5 - tol);
    const bar_v4d x1t = push1 ? c1 : (g.live ? g.x1 : nan);
    const bar_v4d c2 = g.x2 - (((g.r2 - (0.5 + tol)) - g.margin) / g.s2) * 0.999;
    const bar_v4i push2 = shaped & g.above & (g.s1 >= 0.0) & (g.s2 >= 0.0) & (c2 > x1t) &
                          (c2 < g.x2) & (window_lower(g, c2) > 0.5 + tol);
    const bar_v4d x2t = push2 ? c2 : ((g.live & g.above) ? g.x2 : nan);
    // Where neither end can get stuck, trivial_halvings_avx2 need not test
    // for it. The halvings keep lo <= x1t (lo starts at 0 < x1 <= x1t and
    // moves only to a mid <= x1t) and hi >= e2, e2 = x2t where it is a
    // number, else hi0 (hi starts at hi0 >= x2t and moves only to a mid >=
    // x2t). With e2 - x1t >= 2^-50 hi0 as computed, hence more than 2^-51
    // hi0 >= 2 ulp(hi0) >= 2 ulp(hi) exactly, lo + hi rounds by at most
    // ulp(hi) and its half, exact for normal numbers, lies within ulp(hi)
    // / 2 of (lo + hi) / 2, which is more than ulp(hi) from either end:
    // mid lies strictly between lo and hi. hi0 >= 2^-900 keeps every one of
    // these numbers normal. A lane with a picture where this fails takes
    // no trivial halving (NaN bounds): the window takes them all, with its
    // test.
    const bar_v4d hi0 = v4_load(s.hi + at);
    const bar_v4d e2 = (x2t == x2t) ? x2t : hi0;
    const bar_v4i unstuck = (x1t > 0.0) & (e2 <= hi0) & (hi0 >= 0x1p-900) &
                            ((e2 - x1t) >= hi0 * 0x1p-50);
    *reinterpret_cast<bar_v4d*>(s.x1_trivial + at) = unstuck ? x1t : nan;
    *reinterpret_cast<bar_v4d*>(s.x2_trivial + at) = unstuck ? x2t : nan;
}

// G groups of four lanes halved side by side, so that the latency of one
// group's chain overlaps the others'; each lane takes the same operations
// in the same order as on its own.
template <int G>
__attribute__((target("avx2"))) long long window_halvings_avx2(BarBlock& w, int at) {
    WindowLanes g[G];
#pragma GCC unroll 4
    for (int c = 0; c < G; ++c) g[c] = window_lanes(w, at + 4 * c);
    const double q = std::numeric_limits<double>::quiet_NaN();
    const bar_v4d nan = {q, q, q, q};
    for (;;) {
        bar_v4i live = g[0].live;
#pragma GCC unroll 4
        for (int c = 1; c < G; ++c) live = live | g[c].live;
        if (_mm256_movemask_pd(reinterpret_cast<__m256d>(live)) == 0) break;
#pragma GCC unroll 4
        for (int c = 0; c < G; ++c) window_step(g[c], nan);
    }
    long long n = 0;
#pragma GCC unroll 4
    for (int c = 0; c < G; ++c) {
        window_store(g[c], w, at + 4 * c);
        n += g[c].n[0] + g[c].n[1] + g[c].n[2] + g[c].n[3];
    }
    return n;
}
#undef QV_WINDOW
#endif
#else
inline long long trivial_halvings(Lanes& l) {
    long long n = 0;
    for (;;) {
        int going = 0;
        for (int k = 0; k < lanes; ++k) {
            const double mid = (l.lo[k] + l.hi[k]) * 0.5;
            const bool below = mid <= l.x1[k];
            const bool go = (below | (mid >= l.x2[k])) & !((mid == l.lo[k]) | (mid == l.hi[k]));
            if (go) {
                if (below) {
                    l.lo[k] = mid;
                } else {
                    l.hi[k] = mid;
                }
            }
            going += go;
        }
        if (going == 0) break;
        n += going;
    }
    return n;
}
#endif

// Cells set up, halved and finished in blocks of this many, so that each
// phase runs over independent cells.
const int block = 64;
// Groups of lanes whose trivial halvings run together with AVX2: four
// chains of four lanes keep the core's vector units busy where two wait on
// each halving's latency (16 lanes measured about 3 % faster on a typical
// gene than 8; 32 no faster than 16).
const int groups = 2;
#if QUORVEL_BAR_AVX2
static_assert(block == bar_block && block % (groups * lanes) == 0,
              "a block of bars holds whole groups of lanes");

// error_bars_fast with AVX2, over a block of bars held one array per
// quantity: the same phases, each lane with the operations it takes
// there, so the same bits.
void error_bars_avx2(const double* delta, const double* fraction, int count, double variance,
                     double total_count, double* out, quorvel::Counters& counters) {
    BarBlock s;
    for (int j0 = 0; j0 < count; j0 += block) {
        const int len = std::min(block, count - j0);
        start_lanes(s, delta, fraction, j0, len, variance, total_count);
        const int built = ((len + 7) / 8) * 8;
        for (int q = 0; q < built; q += 8) build8(s, q, counters);
        for (int q = 0; q < built; q += 4) trivial_bounds(s, q);
        // The lanes after the last group of eight take no halvings.
        for (int q = built; q < block; ++q) {
            s.certified[q] = 0;
            s.x1_trivial[q] = std::numeric_limits<double>::quiet_NaN();
            s.x2_trivial[q] = std::numeric_limits<double>::quiet_NaN();
        }
        long long decided = 0;
        const int chunk = groups * lanes;
        for (int q0 = 0; q0 < len; q0 += chunk) {
            decided += trivial_halvings_avx2<2 * groups>(s, q0);
            // Four chains of four where more than eight bars are left.
            decided += len - q0 > lanes ? window_halvings_avx2<4>(s, q0)
                                        : window_halvings_avx2<2>(s, q0);
        }
        counters.halvings_decided += decided;
        for (int q = 0; q < len; ++q) {
            if (s.finished[q]) {
                out[j0 + q] = s.res[q];
                continue;
            }
            Bar b;
            b.h = s.half_rise(q);
            b.p = s.picture(q);
            b.certified = s.certified[q] != 0;
            b.finished = false;
            b.at = j0 + q;
            while (!halve_once(b, out, counters)) {
            }
        }
    }
}
#endif

}  // namespace

void error_bars_fast(const double* delta, const double* fraction, int count, double variance,
                     double total_count, double* out, quorvel::Counters& counters) {
    // Per block: every cell's picture, then the halvings outside the
    // window in lanes, then (with AVX2) the window's halvings the pictures
    // decide, in lanes as well, then each cell's remaining halvings in
    // order (halve_once, where a window halving's below-or-above branch is
    // a coin toss but only about two of them are left per bar, none where
    // the window's lanes took them). Each cell still takes its own halvings
    // in order: the phases only interleave independent cells.
#if QUORVEL_BAR_AVX2
    if (count > 0 && quorvel_lane_path() == 3) {
        error_bars_avx2(delta, fraction, count, variance, total_count, out, counters);
        return;
    }
#endif
    Bar bars[block];
    for (int j0 = 0; j0 < count; j0 += block) {
        const int len = std::min(block, count - j0);
        for (int q = 0; q < len; ++q) {
            Bar& b = bars[q];
            b.h.start(delta[j0 + q], variance, total_count, fraction[j0 + q]);
            b.finished = false;
            b.at = j0 + q;
        }
        for (int q = 0; q < len; ++q) bars[q].certified = build(bars[q].h, &bars[q].p, counters);
        long long trivial = 0;
        for (int q0 = 0; q0 < len; q0 += lanes) {
            Lanes l;
            for (int k = 0; k < lanes; ++k) {
                const int q = q0 + k;
                put_lane(l, k, q < len ? &bars[q] : nullptr);
            }
            trivial += trivial_halvings(l);
            for (int k = 0; k < lanes && q0 + k < len; ++k) {
                bars[q0 + k].h.lo = l.lo[k];
                bars[q0 + k].h.hi = l.hi[k];
            }
        }
        counters.halvings_decided += trivial;
        for (int q = 0; q < len; ++q) {
            if (bars[q].finished) continue;
            while (!halve_once(bars[q], out, counters)) {
            }
        }
    }
}

namespace {

// One cell of idle_bars.
inline bool idle_bar(double count, double dk, double delta_out, double fraction, double acc,
                     double variance, double total_count, double w) {
    if (!(count <= zero_count_limit)) return false;
    const double d = dk - delta_out;
    HalfRise h;
    h.start(dk, variance, total_count, fraction);
    const double most = (((d * d) + (h.hi * h.hi)) * w) + acc;
    return most == acc;
}

#if QUORVEL_BAR_AVX2
// idle_bars four cells at a time, each lane with the operations of
// idle_bar (and of HalfRise::start) in their order; where g is negative or
// NaN, hi is NaN either way, and the comparison false.
__attribute__((target("avx2"))) int idle_bars_avx2(const double* counts, const double* dk,
                                                   const double* delta_out,
                                                   const double* fraction, const double* acc,
                                                   int len, double variance,
                                                   double total_count, double w, char* idle,
                                                   int* at) {
    int n = 0;
    int j = 0;
    const double vt = variance * total_count;
    for (; j + 4 <= len; j += 4) {
        bar_v4d g0, dkv, dov, fv, av;
        std::memcpy(&g0, counts + j, sizeof g0);
        std::memcpy(&dkv, dk + j, sizeof dkv);
        std::memcpy(&dov, delta_out + j, sizeof dov);
        std::memcpy(&fv, fraction + j, sizeof fv);
        std::memcpy(&av, acc + j, sizeof av);
        const bar_v4d d = dkv - dov;
        const bar_v4d k = vt * fv;
        const bar_v4d e = k + dkv;
        const bar_v4d f = k + 1.0;
        const bar_v4d g = e * e + f * variance;
        const bar_v4d root = reinterpret_cast<bar_v4d>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(g)));
        const bar_v4d hi = (root - e) / f;
        const bar_v4d most = (((d * d) + (hi * hi)) * w) + av;
        const bar_v4i is = (g0 <= zero_count_limit) & (most == av);
        const int bits = _mm256_movemask_pd(reinterpret_cast<__m256d>(is));
        for (int i = 0; i < 4; ++i) {
            const bool on = (bits >> i) & 1;
            idle[j + i] = on ? 1 : 0;
            if (on) at[n++] = j + i;
        }
    }
    for (; j < len; ++j) {
        const bool on = idle_bar(counts[j], dk[j], delta_out[j], fraction[j], acc[j], variance,
                                 total_count, w);
        idle[j] = on ? 1 : 0;
        if (on) at[n++] = j;
    }
    return n;
}
#endif

}  // namespace

int idle_bars(const double* counts, const double* dk, const double* delta_out,
              const double* fraction, const double* acc, int len, double variance,
              double total_count, double w, char* idle, int* at) {
#if QUORVEL_BAR_AVX2
    if (len > 0 && quorvel_lane_path() == 3)
        return idle_bars_avx2(counts, dk, delta_out, fraction, acc, len, variance, total_count,
                              w, idle, at);
#endif
    int n = 0;
    for (int j = 0; j < len; ++j) {
        const bool on = idle_bar(counts[j], dk[j], delta_out[j], fraction[j], acc[j], variance,
                                 total_count, w);
        idle[j] = on ? 1 : 0;
        if (on) at[n++] = j;
    }
    return n;
}
