// A certified interval for the exact pass's log-likelihood of one bin.
//
// Notation (a cell i of the gene; "log scale" is natural log):
//   N        cells of the gene (a key of several cells counts each)
//   T        the gene's total count (UMIs over all cells)
//   v        the bin's variance of log expression (log scale squared);
//            r = 1 / v, c = r / T
//   m        1 / (T v), the scale of a cell's fraction
//   g_i      the cell's count of the gene (UMIs); n_i its total (UMIs)
//   x        the gene's fitted offset at v (log scale); x0 that of the
//            expansion pass, h = x - x0, a = |h|
//   t_i      (g_i v + log n_i) - log m, the cell's exponent (log scale)
//   y_i      t_i - x; A_i = W0(e^y_i) the cell's term, A*_i its true value
//   W_i      A_i m, the cell's fraction of the gene (sums to 1 with the
//            prior share)
//   p_i      1 / (1 + A_i)
//   d_i      (log W_i - log n_i) + x, the log-fold change (log scale)
//   q_i      W_i^2 / (W_i + c), its share of the curvature's rank-one part
//   sum      N/2 log r + sum_i d_i g_i
//   Q        sum_i d_i^2; s = sum_i q_i, S = 1 - s; lambda = sum_i
//            log(W_i + c)
//   U        (sum - (Q / 2) r) - T x
//   L        U - (log S + lambda) / 2, the bin's log-likelihood (nats)
//   eps_w    relative error of a library term against the true W0 (from the
//            expansion pass, see fast_fit.cpp)
//   E_d      bound of |d_i - (g_i v - A*_i)| (log scale), e_d below
//   u        2^-53, the unit roundoff; "k u" stands for k roundings, each
//            at most u of its result
//   gamma_n  n u / (1 - n u), the relative bound of n roundings in a row
//            (of a sum of n terms, of the sum of their magnitudes)
//
// The exact pass forms, in cell order,
//   sum = N/2 log r + sum_i d_i g_i,  Q = sum_i d_i^2,  s = sum_i q_i,
//   lambda = sum_i log(W_i + c),
//   L = ((sum - (Q / 2) r) - T x) - (log(1 - s) + lambda) / 2,
// with d_i = (log W_i - log n_i) + x, q_i = W_i^2 / (W_i + c), W_i = A_i m.
// For a cell whose term is the library's W0 at y_i = t_i - x, d_i lies
// within E_d of g_i v - A*_i, A*_i the true W0(e^y_i), since log W0(e^y) =
// y - W0(e^y); q_i and log(W_i + c) are m A*^2 / (1 + A*) and log m +
// log(1 + A*) up to relative and absolute errors of a few eps. So the four
// sums are those of LikelihoodSums carried from x0 to x by one Taylor step,
// and the other cells' terms are formed here with the exact pass's own
// operations. The interval adds, each at its largest:
//   - the Taylor remainders, (h^2 / 2) sup |f''| with A(xi) <= A0 e^|h|;
//   - the library's terms against the true W0, at x0 and at x (eps_w and
//     E_d), and the rounding of every summand;
//   - the rounding of the exact pass's sums in cell order (gamma_N of the
//     sum of the magnitudes) and of this evaluation, both well inside the
//     relative 64 gamma_(N + 64) of the magnitudes added at the end;
// padded by a quarter. Where any step cannot be shown (a term that could
// be 0, infinite or NaN, 1 - s not certainly positive) the bin goes exact.
// One helper per certified sum below: bound_sum, bound_Q, bound_U,
// bound_log_S (s and log(1 - s)), bound_lambda and bound_L.
//
// E_d follows the exact pass's roundings: t = (g v + log n) - log m, y =
// t - x, A = W0(exp y) (eps_w), W = A m, d = (log W - log n) + x; each adds
// at most one ulp of its magnitude, log m and log W two.
//
// The one assumption outside the proofs: glibc's exp, log and expm1 are
// within about one ulp of the true value (their documented accuracy on
// x86-64, not proven here). Every "one ulp" of a log, an exp or an expm1
// below (in E_d, eps_w's exp, log(1 - s), lambda, and the error bars' rise)
// rests on it.

#include "likelihood_bound.h"

#include "fits.h"
#include "half_rise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const double u = DBL_EPSILON / 2.0;
// Multiplies every bound: a quarter of room over the error terms summed.
const double bound_padding = 1.25;
// Below this every W0(e^y) and fraction is a positive normal number.
const double y_floor = -600.0;
// A first-order sum of relative errors times this covers their products
// too: every error it multiplies (eps_w at most about 1e-13 with |y| <= 700,
// a few u) is far below 1e-2, so the second-order part is below 1% of it.
const double first_order_room = 1.01;
// (1 + eps)^2 - 1 = (2 + eps) eps: a square's relative error, 2 eps at
// first order, times first_order_room.
const double square_room = 2.02;
// eps^2 itself, the second-order part of a square's error, with room.
const double eps_square_room = 1.1;
// log m against the log of the true 1 / (T v), per cell: m's two roundings
// move it by 2 u and glibc's log adds about one ulp of |log m| (the product
// W_n log m rounds within the lambda magnitude's 2 u); 2 u (1 + |log m|),
// with a hair (0.01 u) for second-order terms.
const double two_roundings = 2.01;
// log(W + c) against log m + log(1 + A), per cell: c = r / T and m = 1 /
// (T v) each round twice, so c = m (1 + kappa) with |kappa| <= 4 u, and
// log(m (A (1 + u) + 1 + kappa)) - log(m (1 + A)) <= (A u + 4 u) / (1 + A)
// <= 4 u; with a hair. The rounding of W + c and of the log are in the
// 2 u terms of lambda's magnitude, which counts 1 per cell.
const double four_roundings = 4.01;
// Roundings in one summand's chain (its key's weight once more), and in
// the exact pass's per-cell terms: 12 covers the longest with room.
const double summand_roundings = 12.0;
// The exact pass's five running sums (sum, Q, s, lambda and their cells'
// terms) round within gamma_N of their magnitudes, and this evaluation's
// last steps within some 60 roundings of theirs: 64 gamma_(N + 64) of the
// total magnitude covers both.
const double pass_rounding = 64.0;
const double evaluation_roundings = 64.0;
// W0(z) >= z / (1 + z) >= z / 2 for the least term (z = e^(y_min - a)
// <= 1 where this matters), halved for the library's error and the
// roundings of the fraction: a lower bound of every W cell's fraction / m.
const double w0_floor_factor = 0.25;
// Every fraction above this is normal, with room for the few products
// (fraction times its square, its key's cells) of the exact pass.
const double fraction_floor = 1e-290;
// The interval's middle stays this far from overflow.
const double mid_limit = 1e300;

// For zero_count_bars_finite: hi's relative rounding error stays below
// this, so its second-order terms are negligible beside the tolerances.
const double hi_error_limit = 1e-6;
// The smallest first hi, halved for room; kept far above DBL_MIN so that it
// is normal and its ulp relative (the stuck-width argument needs b <= 4 u hi).
const double hi_room = 0.5;
const double hi_floor = 1e-300;
// k = (v T) W against v c = v (T W): (v T) and its product with W round
// once each, c once, so k = v c (1 + theta), |theta| <= 3 u + O(u^2) <=
// 3.1 u; k is at most a_max.
const double k_roundings = 3.1;
// The rest of hi's relative error against the root with k = v c: the part
// z / 2 of the factor (z + 2) / 2 in dz/dk, at most 3.1 u k / (k + 1)
// < 3.1 u, and the rounding of f = k + 1, at most u (see rho_root).
const double root_rest = 4.2;
// Of the tol / 2 by which the true rise at the first hi may fall short of
// 0.5 (bracket_slack in fits.cpp), this share is spent on hi's distance to
// the root; the rest is room for the rounding of the bound itself.
const double root_share = 0.4;

}  // namespace

bool zero_count_bars_finite(double a_max, double delta_error, const BinSetting& bin,
                            const GeneMagnitudes& gene) {
    // Every zero-count cell's half-rise starts from k = (v T) W, e = k + d,
    // f = k + 1, hi = (sqrt(e^2 + f v) - e) / f, c = T W, with W = A m and
    // d = g v - A + eps, so k = A and e = g v up to a few roundings. The
    // proof of error_bar_is_finite then holds for the whole range at once:
    // with rho bounding the rounding of a computed rise on [0, H], Lr its
    // slope there, the bisection meets the tolerance before its bracket can
    // stop shrinking if 4 (Lr 4u H + 2 rho) < tol, given that the true rise
    // at the first hi is at least 0.5 - tol / 2. That holds because r lies
    // above the quadratic that hi solves (expm1(z) >= z + z^2 / 2, c >= 0),
    // so r(hi) >= 0.5 - Lr |hi - root|, with the relative error of hi
    // bounded below (cancellation in sqrt(g2) - e only for e > 0, where
    // sqrt(g2) / (sqrt(g2) - e) <= 2 + 2 e^2 / v).
    const double v = bin.variance;
    const double T = bin.total_count;
    if (!(std::isfinite(a_max) && a_max >= 0.0 && std::isfinite(delta_error) &&
          std::isfinite(v) && v > 0.0 && std::isfinite(T) && T > 0.0))
        return false;
    const double g_abs = gene.zero_abs_max;
    const double g_pos = gene.zero_max;
    const double c_max = (a_max / v) * (1.0 + 8.0 * u);
    const double e_err =
        (delta_error + 8.0 * u * a_max + u * (g_abs * v + delta_error + a_max)) * first_order_room;
    const double e_neg = g_abs * v + e_err;
    const double e_pos = g_pos * v + e_err;
    const double e_max = std::max(e_neg, e_pos);
    const double f_max = (a_max * (1.0 + 8.0 * u) + 1.0) * (1.0 + u);
    const double d_max = g_abs * v + a_max + delta_error;
    const double rho_hi = 8.0 * u * (2.0 + (e_pos * e_pos) / v);
    if (!(rho_hi < hi_error_limit)) return false;
    const double sv = std::sqrt(v);
    const double H = ((2.0 * e_neg + sv) * (1.0 + rho_hi)) * (1.0 + 4.0 * u);
    // The smallest hi: v / (sqrt(g2) + e) / ... at its least, halved for room.
    const double hi_min = (v / (2.0 * std::sqrt(e_pos * e_pos + f_max * v))) / f_max * hi_room;
    if (!(H < bar_limit && hi_min > hi_floor)) return false;
    // glibc's exp within about one ulp: 4 u covers it and the product.
    const double exp_H = std::exp(H) * (1.0 + 4.0 * u);
    const double lipschitz = ((H + d_max) / v + c_max * exp_H) * (1.0 + 8.0 * u);
    const double rho =
        rise_rounding * (((H * H) * 0.5 + d_max * H) / v + exp_H * c_max + 1.0) * (1.0 + 8.0 * u);
    const double worst = lipschitz * (4.0 * u) * H + 2.0 * rho;
    if (!(worst * 4.0 < tolerance)) return false;
    // hi against the root z of the quadratic with k = v c exactly,
    //   F(z, k) = (k + 1) z^2 + 2 (k + d) z - v = 0.
    // dF/dk = z^2 + 2 z = z (z + 2) and dF/dz = 2 ((k + 1) z + e) = 2 sqrt(g2)
    // at the root (g2 = e^2 + f v), so
    //   (dz/dk) / z = -((z + 2) / 2) / sqrt(g2) = -1 / sqrt(g2) - (z / 2) / sqrt(g2).
    // With |dk| <= 3.1 u k: the first part is at most 3.1 u a_max / sqrt(v)
    // (sqrt(g2) >= sqrt(f v) >= sqrt(v)); the second, as z / sqrt(g2) =
    // (1 - e / sqrt(g2)) / f <= 2 / f, at most 3.1 u k / (k + 1) < 3.1 u.
    // Likewise dz/de / z = -1 / sqrt(g2) gives u e_max / sqrt(v) for e's
    // rounding, and dz/df / z = -(z / 2) / sqrt(g2), at most 1 / f, gives u
    // for f's. rho_hi is the evaluation's own rounding given k, e and f;
    // the 4.2 u term holds the 3.1 u and the u (4.1 u) with room.
    const double rho_root =
        rho_hi + (k_roundings * u * a_max + u * e_max) / sv + root_rest * u;
    return lipschitz * H * rho_root < root_share * tolerance;
}

namespace {

// The bin's setting and the step from x0 to x, shared by every sum's bound.
struct Step {
    double v, T, r, c, m, lm, x;
    double N;     // cells of the gene
    double h, a;  // x - x0 and |h|
    double eps;   // eps_w
    double grow;  // A*(xi) / A0 at most, the library's error at x0 included
    double h2;    // h^2 / 2
    double Wn;    // cells in the sums
    double gw;    // gamma of one summand's roundings, in the sums' length
    double lib;   // a library term's relative error against the true W0
    double gN;    // gamma of the exact pass's sums
};

bool setting_in_range(const BinSetting& bin) {
    const double v = bin.variance;
    const double T = bin.total_count;
    return std::isfinite(v) && v > 0.0 && std::isfinite(T) && T > 0.0 &&
           std::isfinite(bin.r) && bin.r > 0.0 && std::isfinite(bin.c) && bin.c > 0.0 &&
           std::isfinite(bin.m) && bin.m > 0.0 && std::isfinite(bin.log_m) &&
           std::isfinite(bin.x) && std::isfinite(bin.first);
}

Step make_step(const LikelihoodSums& s, const ExpansionState& state, const BinSetting& bin) {
    Step st;
    st.v = bin.variance;
    st.T = bin.total_count;
    st.r = bin.r;
    st.c = bin.c;
    st.m = bin.m;
    st.lm = bin.log_m;
    st.x = bin.x;
    st.N = static_cast<double>(bin.cell_count);
    st.h = st.x - state.x0;
    st.a = std::fabs(st.h);
    st.eps = state.eps_w;
    st.grow = std::exp(st.a) * (1.0 + 4.0 * u) * (1.0 + 2.0 * st.eps);
    st.h2 = 0.5 * (st.a * st.a);
    st.Wn = s.cells;
    st.gw = gamma_n(st.Wn + summand_roundings);
    st.lib = first_order_room * st.eps + 2.0 * u;
    st.gN = gamma_n(st.N + summand_roundings);
    return st;
}

// Every fraction of the sums a positive normal number below the square's
// limit, at every point of the step.
bool fractions_in_range(const LikelihoodSums& s, const Step& st) {
    if (!(st.Wn > 0.0)) return true;
    if (!(s.y_min - st.a > y_floor &&
          std::exp(s.y_min - st.a) * w0_floor_factor * st.m > fraction_floor))
        return false;
    return s.a_max * st.grow * st.m * (1.0 + 4.0 * u) < fraction_square_safe;
}

// The other cells' terms at x, summed in their order, and the bounds of
// the cells known only within one (BoundedCells; 0 for those term by term).
struct OtherSums {
    double dg, dg_abs;  // sum d g, sum |d g|
    double q;           // sum d^2
    double s;           // sum of the curvature shares
    double lam, lam_abs;  // sum log(W + c), sum |log(W + c)|
    double dg_err, q_err, s_err, lam_err;
};

// The other cells, term by term as the exact pass forms them; false where
// a term leaves the proof's range. Bounded cells add their sums, and their
// bounds beside; their magnitudes count the bounds too.
bool other_cells(const OtherCells& others, const Step& st, OtherSums* o) {
    *o = OtherSums{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (const BoundedCells* b = others.bounded) {
        if (!(std::isfinite(b->dg) && std::isfinite(b->dg_err) && std::isfinite(b->dg_abs) &&
              std::isfinite(b->q) && std::isfinite(b->q_err) && std::isfinite(b->s) &&
              std::isfinite(b->s_err) && std::isfinite(b->lam) && std::isfinite(b->lam_err) &&
              std::isfinite(b->lam_abs)))
            return false;
        o->dg = b->dg;
        o->dg_abs = b->dg_abs + b->dg_err;
        o->dg_err = b->dg_err;
        o->q = b->q;
        o->q_err = b->q_err;
        o->s = b->s;
        o->s_err = b->s_err;
        o->lam = b->lam;
        o->lam_abs = b->lam_abs + b->lam_err;
        o->lam_err = b->lam_err;
    }
    for (int j = 0; j < others.count; ++j) {
        const int i = others.index[j];
        const double wt = others.weight ? others.weight[i] : 1.0;
        const double W = cell_term(others.exponents[i] - st.x) * st.m;
        if (!(W > 0.0 && W < fraction_square_safe)) return false;
        const double d = log_fold_change(W, others.log_totals[i], st.x);
        if (!std::isfinite(d)) return false;
        const double g = others.counts[i];
        o->dg = o->dg + wt * (d * g);
        o->dg_abs = o->dg_abs + wt * std::fabs(d * g);
        o->q = o->q + wt * (d * d);
        o->s = o->s + wt * curvature_share(W, st.c);
        const double lw = std::log(W + st.c);
        o->lam = o->lam + wt * lw;
        o->lam_abs = o->lam_abs + wt * std::fabs(lw);
        if (g <= zero_count_limit && !error_bar_is_finite(d, st.v, st.T, W)) return false;
    }
    return true;
}

// E_d: per cell, the distance of the exact pass's d from g v - A* (see the
// roundings at the top), padded.
double term_distance(const LikelihoodSums& s, const ExpansionState& state,
                     const GeneMagnitudes& gene, const Step& st) {
    const double a_max = s.a_max * st.grow;
    const double y_max = state.y_abs_max + st.a;
    const double gv = gene.count_abs_max * st.v;
    return bound_padding *
           (first_order_room * st.eps +
            u * (3.0 * gv + 3.0 * gene.log_total_abs_max + state.t_abs_max +
                 6.0 * std::fabs(st.lm) + 4.0 * y_max + 5.0 * a_max + 4.0));
}

// The W cells' four sums carried from x0 to x by one Taylor step, each with
// its error: remainder (h^2 / 2 sup |f''|), the library's terms, the
// summands' roundings.

CarriedSums carry(const LikelihoodSums& s, const Step& st) {
    const double h = st.h;
    const double a = st.a;
    const double h2 = st.h2;
    const double grow = st.grow;
    const double eps = st.eps;
    const double lib = st.lib;
    const double gw = st.gw;
    CarriedSums c;
    c.ga = s.ga - h * s.ga1;
    c.ga_err = h2 * grow * s.ga_abs + (lib + gw) * s.ga_abs * (1.0 + a);
    c.dd = s.dd + 2.0 * h * s.dd1;
    c.dd_err = h2 * (2.0 * grow * grow * s.aa + 2.0 * grow * (s.da + (grow - 1.0) * s.aa)) +
               square_room * eps * s.da + eps_square_room * eps * eps * s.aa +
               2.0 * a * lib * (s.a + s.da) + (gw + 4.0 * u) * (s.dd + 2.0 * a * s.da) +
               2.0 * u * s.da * (1.0 + 2.0 * a);
    c.la = s.la - h * s.la1;
    // log(1 + A): 1 + A rounds once per cell, and so does the product of
    // eight single cells' factors (2 u a cell); the log adds one ulp of
    // itself and a key's weight one more rounding.
    c.la_err = h2 * grow * s.a + lib * s.a * (1.0 + a) + st.Wn * 2.0 * u + 4.0 * u * s.la +
               gw * (s.la + a * s.a) + 4.0 * u * a * s.a;
    c.sa = s.sa - h * s.sa1;
    c.sa_err = h2 * (2.0 * grow * grow * s.aa + grow * s.a) + lib * s.a * (1.0 + 5.0 * a) +
               (gw + 6.0 * u) * (s.sa + a * s.a);
    return c;
}

// One certified sum: the value this evaluation forms, its error bound, and
// the magnitudes whose rounding the interval's padding covers.
struct Bounded {
    double est;
    double err;
    double mag;
};

// sum = N/2 log r + sum_i d_i g_i. mag holds sum |d g|.
Bounded bound_sum(const LikelihoodSums& s, const CarriedSums& c, const OtherSums& o,
                  const BinSetting& bin, const Step& st, double e_d) {
    const double g_abs_sum = std::sqrt(st.Wn * s.gg);  // sum |g| by Cauchy-Schwarz
    const double vgg = st.v * s.gg;
    const double est = ((bin.first + vgg) - c.ga) + o.dg;
    const double dg_abs = vgg + s.ga_abs * st.grow + e_d * g_abs_sum + o.dg_abs;
    const double err = c.ga_err + e_d * g_abs_sum + vgg * (st.gw + 2.0 * u) +
                       st.gN * (std::fabs(bin.first) + dg_abs) + o.dg_err;
    return Bounded{est, err, dg_abs};
}

// Q = sum_i d_i^2. mag holds an upper bound of Q.
Bounded bound_Q(const CarriedSums& c, const OtherSums& o, const Step& st, double e_d) {
    const double q_hi = c.dd + c.dd_err + o.q + o.q_err;
    const double est = c.dd + o.q;
    const double err = c.dd_err + e_d * (c.dd + c.dd_err + st.Wn) + st.Wn * e_d * e_d +
                       st.gN * (q_hi + o.q + o.q_err) + o.q_err;
    return Bounded{est, err, q_hi};
}

// U = (sum - (Q / 2) r) - T x.
Bounded bound_U(const Bounded& sum, const Bounded& Q, const Step& st) {
    const double tx = st.T * st.x;
    const double est = (sum.est - (Q.est * 0.5) * st.r) - tx;
    const double mag = std::fabs(sum.est) + sum.err + 0.5 * st.r * Q.mag + std::fabs(tx) +
                       std::fabs(est);
    const double err = sum.err + 0.5 * st.r * Q.err * (1.0 + 2.0 * u) + 8.0 * u * mag;
    return Bounded{est, err, mag};
}

// Bounds of log(1 - s) from below and above, with S_lo, the least 1 - s.
struct LogS {
    double lo;
    double hi;
    double S_lo;
};

// s = sum_i q_i and log(1 - s); false where 1 - s is not certainly
// positive, or the counted cells' closed-form bars not certainly finite.
bool bound_log_S(const CarriedSums& c, const OtherSums& o, const Step& st, LogS* out) {
    const double m = st.m;
    const double s_est = m * c.sa + o.s;
    const double s_err = m * c.sa_err * (1.0 + 4.0 * u) +
                         m * std::fabs(c.sa) * (square_room * st.eps + 16.0 * u + st.gN) +
                         st.gN * (o.s + o.s_err) + 6.0 * u * std::fabs(s_est) + o.s_err;
    const double S_lo = (1.0 - (s_est + s_err)) * (1.0 - 2.0 * u);
    const double S_hi = (1.0 - (s_est - s_err)) * (1.0 + 2.0 * u);
    if (!(S_lo > 0.0 && std::isfinite(S_hi))) return false;
    // The exact pass's r * S and T * S, rounded monotonically from S >=
    // S_lo: normal, and far from 0, so that every counted cell's closed-form
    // error bar, at most 1 / (T S) + v, is finite.
    if (!(st.r * S_lo >= DBL_MIN && st.T * S_lo >= closed_bar_floor &&
          st.v < 1.0 / closed_bar_floor))
        return false;
    // glibc's log within about one ulp (see the top): 4 u of |log| and of 1
    // cover it with the rounding of S's bounds.
    const double log_S_lo = std::log(S_lo);
    const double log_S_hi = std::log(S_hi);
    out->lo = log_S_lo - 4.0 * u * std::fabs(log_S_lo) - 4.0 * u;
    out->hi = log_S_hi + 4.0 * u * std::fabs(log_S_hi) + 4.0 * u;
    out->S_lo = S_lo;
    return true;
}

// lambda = sum_i log(W_i + c) = Wn log m + sum log(1 + A) + the others'.
Bounded bound_lambda(const CarriedSums& c, const OtherSums& o, const Step& st) {
    const double Wn = st.Wn;
    const double est = (Wn * st.lm + c.la) + o.lam;
    const double mag = Wn * std::fabs(st.lm) + std::fabs(c.la) + c.la_err + Wn + o.lam_abs;
    const double err = Wn * (two_roundings * u + two_roundings * u * std::fabs(st.lm)) +
                       c.la_err + Wn * (st.lib + four_roundings * u) +
                       (2.0 * u + st.gN) * mag + 2.0 * u * mag + o.lam_err;
    return Bounded{est, err, mag};
}

// L = U - (log(1 - s) + lambda) / 2, padded by the rounding of the exact
// pass's sums and of this evaluation.
bool bound_L(const Bounded& U, const Bounded& Q, const Bounded& sum, const LogS& log_S,
             const Bounded& lam, const BinSetting& bin, const Step& st,
             LikelihoodInterval* out) {
    const double L_mag = std::fabs(U.est) + U.err + std::fabs(log_S.lo) + std::fabs(log_S.hi) +
                         std::fabs(lam.est) + lam.err;
    const double magnitude = U.mag + st.r * Q.mag + lam.mag + L_mag + std::fabs(bin.first) +
                             sum.mag;
    const double pad = pass_rounding * gamma_n(st.N + evaluation_roundings) * magnitude;
    const double hi = U.est + U.err - 0.5 * ((log_S.lo + lam.est) - lam.err);
    const double lo = U.est - U.err - 0.5 * ((log_S.hi + lam.est) + lam.err);
    const double mid = 0.5 * (hi + lo);
    const double half = bound_padding * (0.5 * (hi - lo) + pad + 8.0 * u * L_mag);
    out->lo = mid - half;
    out->hi = mid + half;
    out->S_proof = log_S.S_lo;
    return std::isfinite(out->lo) && std::isfinite(out->hi) && std::fabs(mid) < mid_limit;
}

}  // namespace

namespace {

// The interval from the W cells' sums at x (c) and the other cells, the
// step st already checked against its reach.
bool bound_from(const LikelihoodSums& s, const CarriedSums* carried, const ExpansionState& state,
                const OtherCells& others, const BinSetting& bin, const GeneMagnitudes& gene,
                const Step& st, LikelihoodInterval* out) {
    if (!fractions_in_range(s, st)) return false;
    OtherSums o;
    if (!other_cells(others, st, &o)) return false;
    const double e_d = term_distance(s, state, gene, st);
    if (st.Wn > 0.0 && !zero_count_bars_finite(s.zero_a_max * st.grow, e_d, bin, gene))
        return false;
    const CarriedSums c = carried ? *carried : carry(s, st);
    const Bounded sum = bound_sum(s, c, o, bin, st, e_d);
    const Bounded Q = bound_Q(c, o, st, e_d);
    const Bounded U = bound_U(sum, Q, st);
    LogS log_S;
    if (!bound_log_S(c, o, st, &log_S)) return false;
    const Bounded lam = bound_lambda(c, o, st);
    return bound_L(U, Q, sum, log_S, lam, bin, st, out);
}

}  // namespace

bool bound_likelihood(const LikelihoodSums& s, const ExpansionState& state,
                      const OtherCells& others, const BinSetting& bin,
                      const GeneMagnitudes& gene, LikelihoodInterval* out) {
    if (!setting_in_range(bin)) return false;
    const Step st = make_step(s, state, bin);
    if (!(st.a <= state.reach)) return false;
    return bound_from(s, nullptr, state, others, bin, gene, st, out);
}

// With h = 0 the step is the identity: grow keeps only the library's error
// at x, and the sums' own bounds (carried) stand in for carry's.
bool bound_likelihood_at(const LikelihoodSums& s, const CarriedSums& carried,
                         const ExpansionState& state, const OtherCells& others,
                         const BinSetting& bin, const GeneMagnitudes& gene,
                         LikelihoodInterval* out) {
    if (!setting_in_range(bin) || !(state.x0 == bin.x)) return false;
    const Step st = make_step(s, state, bin);
    if (!(st.a == 0.0)) return false;
    return bound_from(s, &carried, state, others, bin, gene, st, out);
}

extern "C" int quorvel_zero_bars_finite(double a_max, double delta_error, double variance,
                                        double total_count, double zero_abs_max,
                                        double zero_max) {
    const double r = 1.0 / variance;
    const double m = 1.0 / (total_count * variance);
    const BinSetting bin{1, variance, total_count, r, r / total_count, m, std::log(m), 0.0, 0.0};
    const GeneMagnitudes gene{zero_abs_max, 0.0, zero_abs_max, zero_max};
    return zero_count_bars_finite(a_max, delta_error, bin, gene) ? 1 : 0;
}
