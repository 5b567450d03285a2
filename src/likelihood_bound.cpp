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
//
// E_d follows the exact pass's roundings: t = (g v + log n) - log m, y =
// t - x, A = W0(exp y) (eps_w), W = A m, d = (log W - log n) + x; each adds
// at most one ulp of its magnitude, log m and log W two.

#include "likelihood_bound.h"

#include "fits.h"
#include "half_rise.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

const double u = DBL_EPSILON / 2.0;
const double bound_padding = 1.25;
// Below this every W0(e^y) and fraction is a positive normal number.
const double y_floor = -600.0;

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
    const double e_err = (delta_error + 8.0 * u * a_max + u * (g_abs * v + delta_error + a_max)) * 1.01;
    const double e_neg = g_abs * v + e_err;
    const double e_pos = g_pos * v + e_err;
    const double e_max = std::max(e_neg, e_pos);
    const double f_max = (a_max * (1.0 + 8.0 * u) + 1.0) * (1.0 + u);
    const double d_max = g_abs * v + a_max + delta_error;
    const double rho_hi = 8.0 * u * (2.0 + (e_pos * e_pos) / v);
    if (!(rho_hi < 1e-6)) return false;
    const double sv = std::sqrt(v);
    const double H = ((2.0 * e_neg + sv) * (1.0 + rho_hi)) * (1.0 + 4.0 * u);
    // The smallest hi: v / (sqrt(g2) + e) / ... at its least, halved for room.
    const double hi_min = (v / (2.0 * std::sqrt(e_pos * e_pos + f_max * v))) / f_max * 0.5;
    if (!(H < bar_limit && hi_min > 1e-300)) return false;
    const double exp_H = std::exp(H) * (1.0 + 4.0 * u);
    const double lipschitz = ((H + d_max) / v + c_max * exp_H) * (1.0 + 8.0 * u);
    const double rho =
        rise_rounding * (((H * H) * 0.5 + d_max * H) / v + exp_H * c_max + 1.0) * (1.0 + 8.0 * u);
    const double worst = lipschitz * (4.0 * u) * H + 2.0 * rho;
    if (!(worst * 4.0 < tolerance)) return false;
    // hi against the root of the quadratic with k = v c exactly.
    const double rho_root = rho_hi + (3.1 * u * a_max + u * e_max) / sv + 4.2 * u;
    return lipschitz * H * rho_root < 0.4 * tolerance;
}

bool bound_likelihood(const LikelihoodSums& s, const ExpansionState& state,
                      const OtherCells& others, const BinSetting& bin,
                      const GeneMagnitudes& gene, LikelihoodInterval* out) {
    const double v = bin.variance;
    const double T = bin.total_count;
    const double r = bin.r;
    const double c = bin.c;
    const double m = bin.m;
    const double lm = bin.log_m;
    const double x = bin.x;
    if (!(std::isfinite(v) && v > 0.0 && std::isfinite(T) && T > 0.0 && std::isfinite(r) &&
          r > 0.0 && std::isfinite(c) && c > 0.0 && std::isfinite(m) && m > 0.0 &&
          std::isfinite(lm) && std::isfinite(x) && std::isfinite(bin.first)))
        return false;
    const double N = static_cast<double>(bin.cell_count);
    const double h = x - state.x0;
    const double a = std::fabs(h);
    if (!(a <= state.reach)) return false;
    const double eps = state.eps_w;
    // A*(xi) / A0 at most, the library's error at x0 included.
    const double grow = std::exp(a) * (1.0 + 4.0 * u) * (1.0 + 2.0 * eps);
    const double h2 = 0.5 * (a * a);
    const double Wn = s.cells;
    // Each summand rounds a few times (its key's weight once more).
    const double gw = gamma_n(Wn + 12.0);
    const double lib = 1.01 * eps + 2.0 * u;

    // Every fraction a positive normal number below the square's limit.
    if (Wn > 0.0) {
        if (!(s.y_min - a > y_floor && std::exp(s.y_min - a) * 0.25 * m > 1e-290)) return false;
        if (!(s.a_max * grow * m * (1.0 + 4.0 * u) < fraction_square_safe)) return false;
    }

    // The other cells, term by term as the exact pass forms them.
    double o_dg = 0.0;
    double o_dg_abs = 0.0;
    double o_q = 0.0;
    double o_s = 0.0;
    double o_lam = 0.0;
    double o_lam_abs = 0.0;
    for (int j = 0; j < others.count; ++j) {
        const int i = others.index[j];
        const double wt = others.weight ? others.weight[i] : 1.0;
        const double W = cell_term(others.exponents[i] - x) * m;
        if (!(W > 0.0 && W < fraction_square_safe)) return false;
        const double d = log_fold_change(W, others.log_totals[i], x);
        if (!std::isfinite(d)) return false;
        const double g = others.counts[i];
        o_dg = o_dg + wt * (d * g);
        o_dg_abs = o_dg_abs + wt * std::fabs(d * g);
        o_q = o_q + wt * (d * d);
        o_s = o_s + wt * curvature_share(W, c);
        const double lw = std::log(W + c);
        o_lam = o_lam + wt * lw;
        o_lam_abs = o_lam_abs + wt * std::fabs(lw);
        if (g <= zero_count_limit && !error_bar_is_finite(d, v, T, W)) return false;
    }

    // Per-cell distance of the exact d from g v - A*.
    const double a_max = s.a_max * grow;
    const double y_max = state.y_abs_max + a;
    const double gv = gene.count_abs_max * v;
    const double e_d =
        bound_padding *
        (1.01 * eps + u * (3.0 * gv + 3.0 * gene.log_total_abs_max + state.t_abs_max +
                           6.0 * std::fabs(lm) + 4.0 * y_max + 5.0 * a_max + 4.0));
    if (Wn > 0.0 && !zero_count_bars_finite(s.zero_a_max * grow, e_d, bin, gene)) return false;

    // The four sums of the W cells at x, each with its error.
    const double ga = s.ga - h * s.ga1;
    const double ga_err = h2 * grow * s.ga_abs + (lib + gw) * s.ga_abs * (1.0 + a);
    const double dd = s.dd + 2.0 * h * s.dd1;
    const double dd_err = h2 * (2.0 * grow * grow * s.aa + 2.0 * grow * (s.da + (grow - 1.0) * s.aa)) +
                          2.02 * eps * s.da + 1.1 * eps * eps * s.aa +
                          2.0 * a * lib * (s.a + s.da) + (gw + 4.0 * u) * (s.dd + 2.0 * a * s.da) +
                          2.0 * u * s.da * (1.0 + 2.0 * a);
    const double la = s.la - h * s.la1;
    // log(1 + A) per cell: 1 + A rounds once (a u), the log adds one ulp of
    // itself and the key's weight one more rounding.
    const double la_err = h2 * grow * s.a + lib * s.a * (1.0 + a) + Wn * 2.0 * u + 4.0 * u * s.la +
                          gw * (s.la + a * s.a) + 4.0 * u * a * s.a;
    const double sa = s.sa - h * s.sa1;
    const double sa_err = h2 * (2.0 * grow * grow * s.aa + grow * s.a) + lib * s.a * (1.0 + 5.0 * a) +
                          (gw + 6.0 * u) * (s.sa + a * s.a);
    const double g_abs_sum = std::sqrt(Wn * s.gg);  // sum |g| by Cauchy-Schwarz
    const double gN = gamma_n(N + 12.0);

    // sum
    const double vgg = v * s.gg;
    const double sum_est = ((bin.first + vgg) - ga) + o_dg;
    const double dg_abs = vgg + s.ga_abs * grow + e_d * g_abs_sum + o_dg_abs;
    const double sum_err = ga_err + e_d * g_abs_sum + vgg * (gw + 2.0 * u) +
                           gN * (std::fabs(bin.first) + dg_abs);
    // Q
    const double q_hi = dd + dd_err + o_q;
    const double Q_est = dd + o_q;
    const double Q_err = dd_err + e_d * (dd + dd_err + Wn) + Wn * e_d * e_d + gN * (q_hi + o_q);
    // U
    const double tx = T * x;
    const double U_est = (sum_est - (Q_est * 0.5) * r) - tx;
    const double U_mag = std::fabs(sum_est) + sum_err + 0.5 * r * q_hi + std::fabs(tx) + std::fabs(U_est);
    const double U_err = sum_err + 0.5 * r * Q_err * (1.0 + 2.0 * u) + 8.0 * u * U_mag;
    // s and log(1 - s)
    const double s_est = m * sa + o_s;
    const double s_err = m * sa_err * (1.0 + 4.0 * u) +
                         m * std::fabs(sa) * (2.02 * eps + 16.0 * u + gN) + gN * o_s +
                         6.0 * u * std::fabs(s_est);
    const double S_lo = (1.0 - (s_est + s_err)) * (1.0 - 2.0 * u);
    const double S_hi = (1.0 - (s_est - s_err)) * (1.0 + 2.0 * u);
    if (!(S_lo > 0.0 && std::isfinite(S_hi))) return false;
    // The exact pass's r * S and T * S, rounded monotonically from S >=
    // S_lo: normal, and far from 0, so that every counted cell's closed-form
    // error bar, at most 1 / (T S) + v, is finite.
    if (!(r * S_lo >= DBL_MIN && T * S_lo >= closed_bar_floor && v < 1.0 / closed_bar_floor))
        return false;
    const double log_S_lo = std::log(S_lo);
    const double log_S_hi = std::log(S_hi);
    const double log_S_lo_b = log_S_lo - 4.0 * u * std::fabs(log_S_lo) - 4.0 * u;
    const double log_S_hi_b = log_S_hi + 4.0 * u * std::fabs(log_S_hi) + 4.0 * u;
    // lambda
    const double lam_est = (Wn * lm + la) + o_lam;
    const double lam_mag = Wn * std::fabs(lm) + std::fabs(la) + la_err + Wn + o_lam_abs;
    const double lam_err = Wn * (2.01 * u + 2.01 * u * std::fabs(lm)) + la_err +
                           Wn * (lib + 4.01 * u) + (2.0 * u + gN) * lam_mag + 2.0 * u * lam_mag;
    // L
    const double L_mag = std::fabs(U_est) + U_err + std::fabs(log_S_lo_b) +
                         std::fabs(log_S_hi_b) + std::fabs(lam_est) + lam_err;
    const double magnitude = U_mag + r * q_hi + lam_mag + L_mag + std::fabs(bin.first) + dg_abs;
    const double pad = 64.0 * gamma_n(N + 64.0) * magnitude;
    const double hi = U_est + U_err - 0.5 * ((log_S_lo_b + lam_est) - lam_err);
    const double lo = U_est - U_err - 0.5 * ((log_S_hi_b + lam_est) + lam_err);
    const double mid = 0.5 * (hi + lo);
    const double half = bound_padding * (0.5 * (hi - lo) + pad + 8.0 * u * L_mag);
    out->lo = mid - half;
    out->hi = mid + half;
    out->S_proof = S_lo;
    return std::isfinite(out->lo) && std::isfinite(out->hi) && std::fabs(mid) < 1e300;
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
