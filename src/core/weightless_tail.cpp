// The proof that a bin past the weighted range has weight exactly 0 at any
// offset its fit can land on, without the fit.
//
// Notation as in fast_fit.cpp and likelihood_bound.cpp (natural logs):
//   v, T, m   the bin's variance, the gene's total count, m = 1 / (T v) as
//             the fit forms it; r = 1 / v, c = r / T, lm = log m, all as
//             the scan forms them
//   t         a key's exponent as fit_exponent forms it, y = t - x, y~ its
//             rounding fl(t - x), which the fit evaluates
//   A         W0(e^y*), y* = t* - x, t* = g v + l - log m exactly: then
//             log A = y* - A, and the exact pass's d = log(m A) - l + x is
//             g v - A; A's rounded stand-ins carry eps_A (relative)
//   tau       the asymptotic term (y - log y) + log y / y above 50
//   F~        the fit's computed F at x (what every decision reads);
//             F_tau the same in exact arithmetic over y~'s branch, F~ =
//             F_tau (1 + theta), |theta| <= err_F
//   u         2^-53; gamma_n = n u / (1 - n u)
// The one assumption outside the proofs, as in fast_fit.cpp: glibc's exp
// and log within about one ulp, and Fukushima::LambertW0 within
// w0_error of W0 on [0, e^50].
//
// The keys of a gene are pooled into buckets of one count and log totals
// within bucket_width; a bucket keeps its cells, the least and largest log
// total, its cells' mean log total (within l_mean_err) and a bound m2 of
// sum n (l - mean)^2. Every sum over cells below is bounded bucket by
// bucket:
//   - W0(e^y) is increasing and convex in y (dA/dy = A p, p = 1 / (1 + A),
//     d^2A/dy^2 = A p^3 <= 4 / 27): over a bucket, n A(mean + s) <= sum n_k
//     A(l_k + s) <= n A(mean + s) + (2 / 27) m2 (Jensen, and Taylor about
//     the mean, whose first-order term vanishes); likewise tau above 50
//     (tau'' = 1 / y^2 + (2 log y - 3) / y^3 in (0, 5e-4]);
//   - rounding: y~ lies within Delta of l + g v - lm - x, with Delta = 8 u
//     (g v + |l| + |lm| + |x| + 1) over the window (four roundings, each
//     at most u of a magnitude below that sum), and lm within an ulp of
//     log m;
//   - the asymptotic form: for y >= 50, with s = log y / y, W0(e^y) lies
//     in [w3, w2], w2 = y - log(y - log y), w3 = y - log w2 (from w = y -
//     log w and log w >= 0, each step bounding the next), so |W0(e^y) -
//     tau(y)| <= max(s / (y (1 - s)), s^2 / (2 (1 - s))) <= 3.4e-3 (at 50;
//     s falls with y): asym_gap, spent only on buckets whose keys may take
//     either form.
//
// The search (offset_search.h) from a start in [s_lo, s_hi]:
//   1. Bracket: F~(x) > 1 + tol for every x <= r_lo and F~(x) < 1 - tol for
//      every x >= r_hi of the window W = [min(s_lo, r_lo) - ln2', max(s_hi,
//      r_hi) + ln2'] (ln2' = ln2 with room), from the bucket bounds at r_lo
//      and r_hi (each bound monotone in x) padded by err_F, each checked
//      in two parts (to split_step past the end, where few keys can cross
//      the switch, and from there to W's end). The search never
//      leaves W: stepping ends within a step past the bracket, and the
//      halvings stay in the last step.
//   2. No NaN (every y finite), no step that leaves x unchanged (|x| <
//      1e5), no step below -exp_limit (W starts above it), at most |W| /
//      ln2 + 2 < max_bracket_steps steps.
//   3. No stall stepping up: F_tau falls by at least ln2 sigma_min over a
//      step (sigma the slope of F_tau's smooth part, at its least at the
//      right end) less the switch jumps in the window, Jall <= m
//      jump_max (cells switching in W); F~ = F_tau (1 + theta) with F_tau
//      <= (1 + Jall) e^(r_hi - W_lo) there. If ln2 sigma_min > Jall + 2
//      err_F (1 + Jall) e^(r_hi - W_lo), F~ changes at every step.
//   4. No stuck midpoint: F_tau = F_s + J(x) with F_s continuous and
//      decreasing at slopes in [sigma_min, sigma_max] on [r_lo - d0, r_hi
//      + d0], |J| <= Jtot (the jumps of the keys switching there). Let
//      F_s(rho) = 1 and delta = tol / (2 sigma_max): on I = [rho - delta,
//      rho + delta] |F~ - 1| <= tol / 2 + Jtot + 2 err_F <= tol (every
//      midpoint there ends the search); left of I F~ > 1 and right of it
//      F~ < 1 as long as delta sigma_min > Jtot + 2 err_F. So every end
//      the search keeps is outside I or is an end of the first bracket,
//      whose F~ >= 1 puts it within (Jtot + 2 err_F) / sigma_min of rho:
//      the bracket always holds at least delta / 2 of I, and a midpoint
//      falls in I before the bracket's width comes below delta / 2, which
//      is far above four ulps of x.
//   5. Landing: the midpoint that ends the search has |F~ - 1| <= tol, so
//      lies in (r_lo, r_hi); the offset is the middle of the half of the
//      last bracket (width at most ln2 + an ulp), so within ln2 / 4 + a
//      few ulps of it: in [r_lo - q, r_hi + q] = [a, b].
//   6. No warning: fit_offset warns only for a NaN y or a failed search.
//
// The likelihood at any x in [a, b], in exact arithmetic (c = m (1 + O(u))):
//   L = N/2 log r + sum_i psi_g(y_i) + G lm - sum_i g l_i - N/2 lm
//       - (T - G) x - 1/2 log S,
//   psi_g(y) = phi_g(A(y)), phi_g(A) = g log A - (A - g v)^2 r / 2
//       - 1/2 log(1 + A),
//   S = 1 - sum_i m A_i^2 / (A_i + c / m),
// from d = g v - A, g d = g (log A + lm - l + x) and log(W + c) = lm +
// log(A + c / m). With (log A)' = p and p' = -A p^3,
//   psi'' = -A p^3 [g (1 - r v) + r A (2 + A)] - 1/2 A p^4 (1 - A)
//        <= 0.0127 + g u
// (r v within u of 1, A p^3 <= 4 / 27, A (A - 1) / (1 + A)^4 <= 0.0253), a
// one-sided bound: over a bucket sum n_k psi(l_k + s) <= n psi(mean + s) +
// (0.0127 + g u) m2 / 2, and Phi(x) = sum_b n_b psi_b(mean_b + s_b - x) -
// (T - G) x has Phi'' <= 0.0127 N + G u, so over [a, b] it is at most its
// largest value on a grid of step h plus (0.0127 N + G u) h^2 / 8. S falls
// as A grows, so over a step it is at least 1 less the shares at the
// step's left end (bounded as the F sums, see prove_bin). The computed L
// differs from this by at most, per
// cell, g E + r E (|d| + E / 2) + 1/2 (eps_A + 8 u (1 + |log(W + c)|))
// (d's error E = eps_A + 8 u M, M bounding |log W|, |l|, |x| and |d|),
// plus the sums' rounding gamma_N of their magnitudes; -1/2 log S computed
// is at most -1/2 log(S_lo - dS) on each step, dS bounding the shares'
// rounding.
//
// The bin's terms: every W within [1e-280, 1e140] (log W, d finite and a
// counted cell's bar (q + S) / ((W T + r) S) <= 1 / (T S) + v finite with
// T S and r S above 1e-280), and the zero-count cells' bars by
// zero_count_bars_finite over their largest A and d's distance to g v - A.

#include "weightless_tail.h"

#include "fits.h"
#include "likelihood_bound.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {

const double u = DBL_EPSILON / 2.0;
// Fukushima::LambertW0 against W0 (as in fast_fit.cpp), with exp's ulp:
// a library term is W0(e^y) (1 + theta), |theta| <= eps_lib.
const double w0_error = 1e-14;
const double eps_lib = w0_error + 4.0 * u;
// Log totals pooled into one bucket.
const double bucket_width = 0.1;
// |W0(e^y) - tau(y)| for y >= 50 (see above), and with room for the
// switch itself (a key's jump there, per cell, in units of m).
const double asym_gap = 3.4e-3;
const double jump_max = 3.5e-3;
// Below both W0's slope A / (1 + A) at y = 50 (0.9788) and tau's slope
// 1 - 1 / y + (1 - log y) / y^2 above it (0.9789 at 50, rising).
const double asym_slope_min = 0.978;
// ln2 / 4, rounded up, and the step with room for its rounding.
const double quarter_step = 0.17328679514;
const double step_room = 0.6931471806 * 1.001;
// Where the proof stops looking: offsets beyond, a window wider.
const double x_abs_limit = 1e5;
const double window_limit = 1000.0;
// How far from a later bin's centre its bracket usually reaches, for the
// cheap look ahead at the keys switching there.
const double centre_reach = 1e-3;
// Where the bracket's bounds split (see prove_bin).
const double split_step = 0.02;
// Half-width of the interval where the search's ends and jumps are bounded.
const double near_root = 1e-4;
// Bounds on a bin's terms (see above).
const double term_floor = 1e-280;
const double fraction_ceiling = 1e140;
// One-sided bound of psi_g'' (see prove_bin), and the likelihood's grid.
const double k_plus = 0.0127;
const int tail_grid = 4;
// Passes over the buckets a bin's proof takes, about (Newton, the bracket,
// the slopes, the grid), each term a W0 as a key's is.
const double proof_passes = 24.0;
// Added to every bound: room beyond the error terms.
const double bound_room = 1.0;

double gamma_of(double n) { return (n * u) / (1.0 - n * u); }

// Bounds of the true W0(e^y) at the double y.
double w0_lo(double y) {
    if (y <= asymptotic_from) return cell_term(y) * (1.0 - 2.0 * eps_lib);
    const double w2 = y - std::log(y - std::log(y));
    const double w3 = y - std::log(w2);
    return w3 - 64.0 * u * (y + 10.0);
}
double w0_hi(double y) {
    if (y <= asymptotic_from) return cell_term(y) * (1.0 + 2.0 * eps_lib);
    const double w2 = y - std::log(y - std::log(y));
    return w2 + 64.0 * u * (y + 10.0);
}

// tau's distance to W0 and its own rounding, where y may pass 50.
double asym_room(double y_hi) {
    return y_hi > asymptotic_from - 1e-6 ? asym_gap + 16.0 * u * (y_hi + 10.0) : 0.0;
}

}  // namespace

WeightlessTail::WeightlessTail(const CellKeys& keys, int cell_count, double total_count,
                               double prior_b)
    : keys_(keys), n_(cell_count), T_(total_count), prior_b_(prior_b) {}

void WeightlessTail::build() {
    built_ = true;
    const int K = keys_.count;
    if (!keys_.key_of || K < 1 || !keys_.weight) return;
    if (!(std::isfinite(T_) && T_ > 0.0 && std::isfinite(prior_b_) && prior_b_ >= 0.0)) return;
    cells_before_.assign(static_cast<std::size_t>(K) + 1, 0.0);
    double sum_g = 0.0, sum_gl = 0.0, mag_g = 0.0, mag_gl = 0.0;
    for (int k = 0; k < K; ++k) {
        const double g = keys_.counts[k];
        const double l = keys_.log_totals[k];
        const double w = keys_.weight[k];
        // Counts 0 or at least 1/2 (phi's concavity), finite log totals,
        // and key order ascending in both (the bits' order of non-negative
        // doubles).
        if (!(std::isfinite(g) && std::isfinite(l) && (g == 0.0 || g >= 0.5) && !std::signbit(g)))
            return;
        if (k > 0) {
            const double gp = keys_.counts[k - 1];
            if (g < gp || (g == gp && !(l > keys_.log_totals[k - 1]))) return;
        }
        cells_before_[k + 1] = cells_before_[k] + w;
        sum_g = sum_g + g * w;
        sum_gl = sum_gl + (g * l) * w;
        mag_g += g * w;
        mag_gl += std::fabs(g * l) * w;
        l_abs_max_ = std::max(l_abs_max_, std::fabs(l));
        g_max_ = std::max(g_max_, g);
        if (g <= zero_count_limit) {
            has_zero_ = true;
            zero_g_max_ = std::max(zero_g_max_, g);
        }
        if (runs_.empty() || runs_.back().g != g) runs_.push_back(CountRun{g, k, k + 1});
        else runs_.back().end = k + 1;
        const bool fresh = buckets_.empty() || buckets_.back().g != g ||
                           l - buckets_.back().l_min > bucket_width;
        if (fresh) buckets_.push_back(Bucket{g, l, l, 0.0, 0.0, 0.0, 0.0, k, k + 1});
        Bucket& b = buckets_.back();
        b.l_max = l;
        b.l_mean += l * w;  // the sum of n l, for now
        b.cells += w;
        b.end_key = k + 1;
    }
    if (!(cells_before_[K] == static_cast<double>(n_))) return;
    for (Bucket& b : buckets_) {
        // The mean from a sum of at most N products: gamma_(N + 4) of the
        // magnitudes, at most cells * max(|l_min|, |l_max|), and the
        // division's u. The second moment about the exact mean: each
        // |l - mean| at most |l - computed mean| + l_mean_err, squared and
        // summed with room for the sum's rounding.
        const double mean = b.l_mean / b.cells;
        const double l_big = std::max(std::fabs(b.l_min), std::fabs(b.l_max));
        b.l_mean = mean;
        b.l_mean_err = 2.0 * (gamma_of(static_cast<double>(n_) + 4.0) * l_big + u * std::fabs(mean));
        double m2 = 0.0;
        for (int k = b.first_key; k < b.end_key; ++k) {
            const double e = std::fabs(keys_.log_totals[k] - mean) * (1.0 + 2.0 * u) + b.l_mean_err;
            m2 = m2 + keys_.weight[k] * (e * e);
        }
        b.m2 = m2 * (1.0 + gamma_of(static_cast<double>(n_) + 8.0));
    }
    sum_g_ = sum_g;
    sum_g_err_ = gamma_of(2.0 * n_ + 4.0) * mag_g;
    sum_gl_ = sum_gl;
    sum_gl_err_ = gamma_of(2.0 * n_ + 4.0) * mag_gl;
    usable_ = std::isfinite(sum_g_) && std::isfinite(sum_gl_);
}

bool WeightlessTail::worth(long long exact_passes, long long groups_expanded) {
    if (!built_) build();
    if (!usable_) return false;
    // A usable gene's keys ascend by count: one run per distinct count.
    const double keys_per_group =
        static_cast<double>(keys_.count) / std::max(1, static_cast<int>(runs_.size()));
    const double key_terms = static_cast<double>(exact_passes) * keys_.count +
                             static_cast<double>(groups_expanded) * keys_per_group;
    return key_terms >= proof_passes * static_cast<double>(buckets_.size());
}

// Cells of keys whose switch at 50 can lie in [x1, x2]: t within [x1 +
// 50, x2 + 50] with room for y~'s rounding (D), found by bisection in each
// count's keys (t rises with l).
double WeightlessTail::switch_cells(double v, double lm, double D, double x1, double x2) const {
    const double t1 = x1 + asymptotic_from - 2.0 * D - 1e-9;
    const double t2 = x2 + asymptotic_from + 2.0 * D + 1e-9;
    double cells = 0.0;
    for (const CountRun& run : runs_) {
        const double gv = run.g * v;
        auto t_of = [&](int k) { return (gv + keys_.log_totals[k]) - lm; };
        if (t_of(run.end - 1) < t1 || t_of(run.begin) > t2) continue;
        int lo = run.begin, hi = run.end;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (t_of(mid) < t1) lo = mid + 1; else hi = mid;
        }
        int lo2 = lo, hi2 = run.end;
        while (lo2 < hi2) {
            const int mid = lo2 + (hi2 - lo2) / 2;
            if (t_of(mid) <= t2) lo2 = mid + 1; else hi2 = mid;
        }
        cells += cells_before_[lo2] - cells_before_[lo];
    }
    return cells;
}

// The root of F from the buckets' means (Newton from guess), as a centre
// only, with F's slope there; false where it does not settle.
bool WeightlessTail::centre(double v, double guess, double* rho_out, double* slope_out) const {
    const double m = 1.0 / (T_ * v);
    const double lm = std::log(m);
    double rho = guess;
    double slope = 0.0;
    for (int it = 0; it < 8; ++it) {
        double f = 0.0, df = 0.0;
        for (const Bucket& bk : buckets_) {
            const double a = cell_term(((bk.g * v + bk.l_mean) - lm) - rho);
            f += bk.cells * a;
            df += bk.cells * (a / (1.0 + a));
        }
        const double e = prior_b_ * std::exp(-rho);
        slope = df * m + e;
        const double step = ((f * m + e) - 1.0) / slope;
        if (!std::isfinite(step)) return false;
        rho += step;
        if (!(std::fabs(rho) < x_abs_limit)) return false;
        if (std::fabs(step) < 1e-10) break;
    }
    *rho_out = rho;
    *slope_out = slope;
    return slope > 0.0;
}

int WeightlessTail::prove(int from, const std::vector<double>& variances, double start,
                          double threshold, std::vector<TailBin>* out) {
    if (!built_) build();
    const int K = static_cast<int>(variances.size());
    if (!usable_ || !std::isfinite(start) || !std::isfinite(threshold)) return from;
    out->resize(static_cast<std::size_t>(K));
    last_excess_ = std::numeric_limits<double>::quiet_NaN();
    // The first bin in full (most failures come there, on its bound), then
    // every later bin's centre and the keys switching about it (within the
    // half-width step 4 needs and the usual bracket), cheaply, so that a
    // tail failing far on does not take every proof before it.
    centres_.resize(static_cast<std::size_t>(K));
    {
        double slope;
        if (!centre(variances[from], start, &centres_[from], &slope)) return from;
        if (!prove_bin(variances[from], start, start, centres_[from], threshold, &(*out)[from]))
            return from;
    }
    double c = centres_[from];
    for (int j = from + 1; j < K; ++j) {
        const double v = variances[j];
        const double m = 1.0 / (T_ * v);
        double slope;
        if (!(std::isfinite(m) && m > 0.0 && centre(v, c, &c, &slope))) return j;
        const double D = 8.0 * u * (g_max_ * v + l_abs_max_ + std::fabs(std::log(m)) + std::fabs(c) + 3.0);
        const double half = tolerance / (2.0 * slope) + centre_reach;
        if (!((m * switch_cells(v, std::log(m), D, c - half, c + half)) * jump_max <= 0.25 * tolerance))
            return j;
        centres_[j] = c;
    }
    double s_lo = (*out)[from].land_lo;
    double s_hi = (*out)[from].land_hi;
    for (int j = from + 1; j < K; ++j) {
        TailBin& bin = (*out)[j];
        if (!prove_bin(variances[j], s_lo, s_hi, centres_[j], threshold, &bin)) return j;
        s_lo = bin.land_lo;
        s_hi = bin.land_hi;
    }
    return K;
}

bool WeightlessTail::prove_bin(double v, double s_lo, double s_hi, double guess,
                               double threshold, TailBin* out) {
    last_excess_ = std::numeric_limits<double>::quiet_NaN();
    const double T = T_;
    const double b_prior = prior_b_;
    const double m = 1.0 / (T * v);
    const double lm = std::log(m);
    const double r = 1.0 / v;
    const double N = static_cast<double>(n_);
    if (!(std::isfinite(v) && v > 0.0 && v < 1e280 && std::isfinite(r) && m >= DBL_MIN &&
          std::isfinite(m) && std::isfinite(lm)))
        return false;
    const double gv_max = g_max_ * v;
    const double nb = static_cast<double>(buckets_.size());

    // Delta over offsets up to x_abs: y~ against l + g v - lm - x.
    auto delta_at = [&](double x_abs) {
        return 8.0 * u * (gv_max + l_abs_max_ + std::fabs(lm) + x_abs + 1.0);
    };
    auto y_of = [&](double gv, double l, double x) { return ((gv + l) - lm) - x; };

    // Bounds of F~ at x, valid for every x' on the proper side of x up to
    // x_far (both bounds fall with x); err_x is F~'s relative error there.
    // Over a bucket, Jensen below and Taylor about the mean above (W0'' =
    // A p^3 <= 4 / 27, so sum n_k A(l_k + s) <= n A(mean + s) + 0.0741 m2).
    // A bucket whose keys keep the asymptotic form from x to x_far is
    // bounded through tau itself (increasing and convex above 50, tau'' =
    // 1 / y^2 + (2 log y - 3) / y^3 <= 5e-4); one that stays below the
    // switch through W0; one that may cross it through W0 with asym_room.
    auto f_low = [&](double x, double x_far, double D, double err_x) {
        double s = 0.0;
        for (const Bucket& bk : buckets_) {
            const double gv = bk.g * v;
            const double y_e = y_of(gv, bk.l_mean, x) - 2.0 * D - bk.l_mean_err;
            double a;
            if (y_of(gv, bk.l_min, x) - 2.0 * D > asymptotic_from + 1e-9 && y_e > asymptotic_from) {
                a = cell_term(y_e) * (1.0 - 8.0 * u) - 32.0 * u * (y_e + 10.0);
            } else {
                const double room = asym_room(y_of(gv, bk.l_max, x_far) + 2.0 * D);
                a = w0_lo(y_e) * (1.0 - 2.0 * eps_lib) - room;
            }
            if (a > 0.0) s = s + bk.cells * a;
        }
        return (m * s) * (1.0 - err_x - gamma_of(nb + 16.0)) +
               b_prior * std::exp(-x) * (1.0 - 8.0 * u);
    };
    auto f_high = [&](double x, double x_far, double D, double err_x) {
        double s = 0.0;
        for (const Bucket& bk : buckets_) {
            const double gv = bk.g * v;
            const double y_e = y_of(gv, bk.l_mean, x) + 2.0 * D + bk.l_mean_err;
            if (y_of(gv, bk.l_min, x_far) - 2.0 * D > asymptotic_from + 1e-9 && y_e > asymptotic_from) {
                const double a = cell_term(y_e) * (1.0 + 8.0 * u) + 32.0 * u * (y_e + 10.0);
                s = s + (bk.cells * a + 2.5e-4 * bk.m2) * (1.0 + 4.0 * u);
            } else {
                const double y_max = y_of(gv, bk.l_max, x) + 2.0 * D;
                const double a = w0_hi(y_e);
                s = s + (bk.cells * a + 0.0741 * bk.m2) * (1.0 + 4.0 * eps_lib) +
                    bk.cells * asym_room(y_max);
            }
        }
        return (m * s) * (1.0 + err_x + gamma_of(nb + 16.0)) +
               b_prior * std::exp(-x) * (1.0 + 8.0 * u);
    };
    // F~'s relative error against F_tau over |y| <= y_abs: the library,
    // y's rounding (d log W0 / dy <= 1), the cell-order sum, m, the prior.
    auto err_at = [&](double y_abs) { return eps_lib + 1.01 * u * y_abs + gamma_of(N + 8.0); };
    auto y_abs_at = [&](double x_abs) { return gv_max + l_abs_max_ + std::fabs(lm) + x_abs + 1.0; };

    double rho, slope;
    if (!centre(v, guess, &rho, &slope)) return false;

    // 1. The bracket, first as wide as the bounds' gap at the centre needs,
    // widened until both ends hold (at most to 1, which x_abs allows for).
    const double x_abs = std::max(std::max(std::fabs(s_lo), std::fabs(s_hi)), std::fabs(rho)) + 2.0;
    const double D = delta_at(x_abs);
    const double err_F = err_at(y_abs_at(x_abs));
    auto switching = [&](double x1, double x2) {
        return (m * switch_cells(v, lm, D, x1, x2)) * jump_max * (1.0 + 1e-6);
    };
    // The keys switching at the centre alone already too many for step 4:
    // no bracket about it can pass.
    if (!(switching(rho, rho) <= 0.25 * tolerance)) return false;
    const double gap = f_high(rho, rho + split_step, D, err_F) - f_low(rho, rho - split_step, D, err_F);
    if (!(gap >= 0.0 && gap < 1.0)) return false;
    double r_lo = 0.0, r_hi = 0.0;
    bool bracketed = false;
    double e_width = std::max(1e-7, 1.5 * (gap + 4.0 * tolerance) / slope);
    for (int tries = 0; tries < 4 && !bracketed && e_width < 0.5; ++tries, e_width *= 4.0) {
        r_lo = rho - e_width;
        r_hi = rho + e_width;
        const double w_lo = std::min(s_lo, r_lo) - step_room;
        const double w_hi = std::max(s_hi, r_hi) + step_room;
        // In two parts each: near the bracket few keys can cross the switch.
        bracketed = f_low(r_lo, r_lo - split_step, D, err_F) > 1.0 + tolerance &&
                    f_high(r_hi, r_hi + split_step, D, err_F) < 1.0 - tolerance &&
                    f_low(r_lo - split_step, w_lo, D, err_F) > 1.0 + tolerance &&
                    f_high(r_hi + split_step, w_hi, D, err_F) < 1.0 - tolerance;
    }
    if (!bracketed) return false;
    const double w_lo = std::min(s_lo, r_lo) - step_room;
    const double w_hi = std::max(s_hi, r_hi) + step_room;
    // 2. The guards.
    if (!(x_abs < x_abs_limit && w_hi - w_lo < window_limit && w_lo > -exp_limit + 1.0))
        return false;

    // The smooth part's slopes near the root: least at r_hi + d0, largest
    // at r_lo - d0 (A p rises with y; tau's slope in [0.978, 1]).
    double sig_min = 0.0, sig_max = 0.0;
    for (const Bucket& bk : buckets_) {
        const double gv = bk.g * v;
        const double a1 = w0_lo(y_of(gv, bk.l_min, r_hi + near_root) - 2.0 * D);
        const double p1 = a1 > 0.0 ? a1 / (1.0 + a1) : 0.0;
        sig_min = sig_min + bk.cells * std::min(asym_slope_min, p1) * (1.0 - 4.0 * u);
        const double y2 = y_of(gv, bk.l_max, r_lo - near_root) + 2.0 * D;
        const double a2 = w0_hi(y2);
        sig_max = sig_max + bk.cells * (y2 > asymptotic_from - 1e-6 ? 1.0 : a2 / (1.0 + a2));
    }
    sig_min = (m * sig_min) * (1.0 - gamma_of(nb + 8.0)) +
              b_prior * std::exp(-(r_hi + near_root)) * (1.0 - 8.0 * u);
    sig_max = (m * sig_max) * (1.0 + gamma_of(nb + 8.0)) +
              b_prior * std::exp(-(r_lo - near_root)) * (1.0 + 8.0 * u);
    if (!(sig_min > 0.0 && std::isfinite(sig_max))) return false;
    // 4. The stuck midpoint.
    const double err2 = 2.02 * err_F;
    const double delta = tolerance / (2.0 * sig_max) * (1.0 - 1e-6);
    const double J_near = switching(r_lo - delta, r_hi + delta);
    if (!(delta <= near_root && J_near + err2 <= tolerance * sig_min / (4.0 * sig_max) &&
          delta > 64.0 * u * (x_abs + 1.0)))
        return false;
    // 3. The stall stepping up, from a start left of the bracket's right end.
    if (s_lo <= r_hi) {
        const double J_all = switching(w_lo, w_hi);
        const double grow = std::exp(r_hi - w_lo) * 1.01;
        if (!(0.69 * sig_min > J_all + err2 * (1.0 + J_all) * grow)) return false;
    }

    // 5. The landing range.
    const double q = quarter_step + 1e-12 * (x_abs + 1.0);
    const double a = r_lo - q;
    const double b = r_hi + q;
    const double xab = std::max(std::fabs(a), std::fabs(b));
    const double DL = delta_at(xab);

    // The likelihood's bound over [a, b]. Per bucket: the A range [A1, A2]
    // of its keys over [a, b] (for S, the terms' finiteness and d's error);
    // psi_g(y) = phi_g(A(y)) has psi' <= g + r (A2 + g v) + 1/2 and psi''
    // <= 0.0127 + g u (psi'' = -A p^3 [g (1 - r v) + r A (2 + A)] - 1/2 A
    // p^4 (1 - A), r v within u of 1, A (A - 1) / (1 + A)^4 <= 0.0253), so
    // sum_k n_k psi(l_k + s) <= n psi(mean + s) + 0.0064 m2 (Taylor about
    // the exact mean) and Phi(x) = sum_b n_b psi_b(mean_b + s_b - x) - (T -
    // G) x, with Phi'' <= 0.0127 N + G u, is at most its largest value on a
    // grid of [a, b] plus (0.0127 N + G u) h^2 / 8, h the grid's step.
    double err_sum = 0.0, mag = 0.0, fixed = 0.0;
    double eps_A_max = 0.0;
    double A_min = HUGE_VAL, A_max = 0.0;
    double zero_a_max = 0.0, zero_err = 0.0;
    std::vector<double>& A2s = scratch_;
    A2s.resize(buckets_.size());
    for (std::size_t q = 0; q < buckets_.size(); ++q) {
        const Bucket& bk = buckets_[q];
        const double g = bk.g;
        const double gv = g * v;
        const double y1 = y_of(gv, bk.l_min, b) - 2.0 * DL;
        const double y2 = y_of(gv, bk.l_max, a) + 2.0 * DL;
        const double A1 = w0_lo(y1);
        const double A2 = w0_hi(y2);
        if (!(A1 > 0.0 && std::isfinite(A2))) return false;
        A2s[q] = A2;
        A_min = std::min(A_min, A1);
        A_max = std::max(A_max, A2);
        const double la1 = std::fabs(std::log(A1)), la2 = std::fabs(std::log(A2));
        const double dmax = std::max(std::fabs(gv - A1), std::fabs(gv - A2));
        // d's error E per cell.
        const bool asym = y2 > asymptotic_from - 1e-6;
        const double eps_A = asym ? (jump_max + 1e-10) / 44.0 + 2.0 * DL : 1.01 * eps_lib + 2.0 * DL;
        eps_A_max = std::max(eps_A_max, eps_A);
        const double M = std::fabs(lm) + std::max(std::fabs(y1), std::fabs(y2)) + 2.0 * A2 +
                         l_abs_max_ + xab + gv + 4.0 + la1 + la2;
        const double E = 1.02 * eps_A + 8.0 * u * M;
        const double lw = std::fabs(lm) + std::log1p(A2) + 1.0;
        err_sum = err_sum + bk.cells * (g * E + r * E * (dmax + 0.5 * E) +
                                        0.5 * (1.02 * eps_A + 8.0 * u * (1.0 + lw)));
        mag = mag + bk.cells * (g * (dmax + E) + 0.5 * r * (dmax + E) * (dmax + E) + lw);
        if (g <= zero_count_limit) {
            zero_a_max = std::max(zero_a_max, A2 * (1.0 + 2.04 * eps_A));
            zero_err = std::max(zero_err, E + 1.02 * A2 * eps_A);
        }
        // The grid's y against mean + s (the mean's error, Delta), and the
        // spread within the bucket.
        const double dpsi = g + r * (A2 + gv) + 0.5;
        fixed = fixed + bk.cells * (dpsi * (2.0 * DL + bk.l_mean_err)) +
                (0.5 * (k_plus + g * u)) * bk.m2;
    }
    // At each grid point: Phi's bound, and the shares' sum, which bounds S
    // from below over the step to its right (a share m A^2 / (A + c / m)
    // rises with A, so with y; its second derivative in y is at most 0.26,
    // A p^3 + 3 A^2 p^5 with A^2 p^5 <= 0.035, so a bucket's shares are at
    // most n share(mean + s) + 0.13 m2; d share / dy <= min(A, 1)).
    double value[tail_grid + 1];
    double shares[tail_grid + 1];
    double phi_mag = 0.0;
    double h = 0.0;
    double x_prev = a;
    const double pa = T - sum_g_;
    for (int j = 0; j <= tail_grid; ++j) {
        const double x = j == tail_grid ? b : a + (b - a) * (static_cast<double>(j) / tail_grid);
        h = std::max(h, (x - x_prev) * (1.0 + 4.0 * u));
        x_prev = x;
        double phi_sum = 0.0, point_mag = 0.0, point_err = 0.0, share = 0.0;
        for (std::size_t q = 0; q < buckets_.size(); ++q) {
            const Bucket& bk = buckets_[q];
            const double g = bk.g;
            const double gv = g * v;
            const double y = y_of(gv, bk.l_mean, x);
            // A at y, and how far from W0(e^y) it may be.
            double A, A_err;
            if (y <= asymptotic_from) {
                A = cell_term(y);
                A_err = 1.02 * eps_lib * A;
            } else {
                const double lo = w0_lo(y), hi = w0_hi(y);
                A = 0.5 * (lo + hi);
                A_err = (0.5 * (hi - lo)) * (1.0 + 4.0 * u) + 4.0 * u * A;
            }
            if (!(A - A_err > 0.0)) return false;
            const double e = A - gv;
            const double phi = (g > 0.0 ? g * std::log(A) : 0.0) - ((e * e) * r) * 0.5 - 0.5 * std::log1p(A);
            const double slope = (g > 0.0 ? g / (A - A_err) : 0.0) + r * (A2s[q] + gv) + 0.5;
            const double pad = 32.0 * u * (g * std::fabs(std::log(A)) + (A + gv) * (A + gv) * r + std::log1p(A) + 1.0);
            phi_sum = phi_sum + bk.cells * phi;
            point_mag = point_mag + bk.cells * (std::fabs(phi) + pad);
            point_err = point_err + bk.cells * (slope * A_err + pad);
            const double A_up = A + A_err;
            share = share + (bk.cells * ((A_up * A_up) / (A_up + (1.0 - 8.0 * u)) +
                                         std::min(A2s[q], 1.0) * (2.0 * DL + bk.l_mean_err)) +
                             0.13 * bk.m2);
        }
        value[j] = (phi_sum - pa * x) + point_err * 1.01 +
                   gamma_of(nb + 8.0) * (point_mag + std::fabs(pa * x));
        shares[j] = (m * share) * (1.0 + gamma_of(nb + 16.0));
        phi_mag = std::max(phi_mag, point_mag + std::fabs(pa * x));
    }
    const double curvature = ((k_plus * N + sum_g_ * u) * (h * h)) * 0.125 * (1.0 + 1e-9);
    // Over each step: Phi at most its larger end plus the curvature term,
    // -1/2 log S at most -1/2 log of S's bound at the step's left end (the
    // computed S against 1 - sum of the exact shares within dS).
    double best_phi = -HUGE_VAL;
    double S_c = 1.0;
    double log_S_abs = 0.0;
    for (int j = 0; j < tail_grid; ++j) {
        const double S_lo = (1.0 - shares[j]) - u;
        const double dS = shares[j] * (3.0 * eps_A_max + 8.0 * u + gamma_of(N + 4.0)) + 2.0 * u;
        const double S_j = S_lo - dS;
        if (!(S_j > 1e-4 && S_j <= 1.0)) return false;
        const double log_S = std::log(S_j);
        const double step = std::max(value[j], value[j + 1]) - 0.5 * log_S +
                            0.5 * (dS / S_j + 4.0 * u * std::fabs(log_S));
        best_phi = std::max(best_phi, step);
        S_c = std::min(S_c, S_j);
        log_S_abs = std::max(log_S_abs, std::fabs(log_S));
    }

    // The bin's terms finite wherever the offset lands (and at the stand-in).
    if (!(m * A_min * (1.0 - 1e-6) >= term_floor && m * A_max * (1.0 + 1e-6) <= fraction_ceiling &&
          T * S_c >= term_floor && r * S_c >= term_floor))
        return false;
    if (has_zero_) {
        const BinSetting zb{n_, v, T, r, r / T, m, lm, 0.0, 0.0};
        const GeneMagnitudes zg{g_max_, l_abs_max_, zero_g_max_, zero_g_max_};
        if (!zero_count_bars_finite(zero_a_max, zero_err, zb, zg)) return false;
    }

    // The rest of L: N/2 log r, G lm - sum g l - N/2 lm, -(T - G) x and
    // -1/2 log S, each as the scan forms it or bounded.
    const double first = (N * 0.5) * std::log(r);
    const double pa_err = sum_g_err_ + u * (std::fabs(T) + std::fabs(pa));
    const double G_lm = sum_g_ * lm;
    const double G_lm_err = sum_g_err_ * std::fabs(lm) + 2.0 * u * (std::fabs(G_lm) + sum_g_ * std::fabs(lm));
    const double rounding =
        gamma_of(N + 16.0) * (std::fabs(first) + mag + std::fabs(T) * xab + log_S_abs + 1.0) +
        2.0 * u * N * std::fabs(lm);
    double B = first + best_phi;
    B = B + G_lm;
    B = B - sum_gl_;
    B = B - (N * 0.5) * lm;
    const double own = gamma_of(16.0) * (std::fabs(first) + phi_mag + std::fabs(G_lm) + std::fabs(sum_gl_) +
                                         (N * 0.5) * std::fabs(lm) + log_S_abs);
    B = B + ((err_sum + fixed + curvature + pa_err * xab + rounding + G_lm_err + sum_gl_err_ + own +
              bound_room) * 1.01);
    if (!(B < threshold)) {
        last_excess_ = B - threshold;
        return false;
    }

    out->offset = 0.5 * (r_lo + r_hi);
    out->S = S_c;
    out->land_lo = a;
    out->land_hi = b;
    out->lik_hi = B;
    return true;
}
