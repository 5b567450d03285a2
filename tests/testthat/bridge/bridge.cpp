// Test-only access to the package's internal numerical functions. It links
// against the installed package library, which exports them by symbol; the
// package itself registers no routine for them.
#include <Rcpp.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Fukushima {
double LambertW0(double);
double LambertWm1(double);
double LambertWSeries(double);
void LambertW0Block(const double*, double*, int);
}
extern "C" void quorvel_set_lane_path(int);
extern "C" int quorvel_lane_path();
namespace psi {
double Psi_0(double);
double Psi_1(double);
}
double normalization(const std::vector<double>&, double);
double fitfrac(double* fractions, double start, const double* gene_counts, int cell_count,
               double total_count, double variance, const double* cell_totals, double prior_b);
double get_epsilon_2(double delta, double variance, double total_count, double fraction);
void get_epsilon_2_batch(const double* delta, const double* fraction, int count,
                         double variance, double total_count, double* out);

template <double (*f)(double)>
Rcpp::NumericVector map1(Rcpp::NumericVector x) {
    Rcpp::NumericVector out(x.size());
    for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = f(x[i]);
    return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector bridge_w0(Rcpp::NumericVector z) { return map1<Fukushima::LambertW0>(z); }
// [[Rcpp::export]]
Rcpp::NumericVector bridge_wm1(Rcpp::NumericVector z) { return map1<Fukushima::LambertWm1>(z); }
// [[Rcpp::export]]
Rcpp::NumericVector bridge_wseries(Rcpp::NumericVector p) { return map1<Fukushima::LambertWSeries>(p); }
// W0 over a block on the given path (0 by the CPU, 1 SSE2, 2 scalar, 3
// AVX2), and the path that ran; the choice is left to the CPU afterwards.
// in_place: the results overwrite a copy of the arguments.
// [[Rcpp::export]]
Rcpp::List bridge_w0_block(Rcpp::NumericVector z, int path, bool in_place = false) {
    quorvel_set_lane_path(path);
    const int used = quorvel_lane_path();
    Rcpp::NumericVector w(z.size());
    const int n = static_cast<int>(z.size());
    if (in_place) {
        std::copy(z.begin(), z.end(), w.begin());
        Fukushima::LambertW0Block(w.begin(), w.begin(), n);
    } else {
        Fukushima::LambertW0Block(z.begin(), w.begin(), n);
    }
    quorvel_set_lane_path(0);
    return Rcpp::List::create(Rcpp::Named("w") = w, Rcpp::Named("path") = used);
}
// Forces a path for every later call (0 gives the choice back to the CPU);
// returns the path that was in use.
// [[Rcpp::export]]
int bridge_set_lane_path(int path) {
    const int was = quorvel_lane_path();
    quorvel_set_lane_path(path);
    return was;
}
// [[Rcpp::export]]
Rcpp::NumericVector bridge_psi0(Rcpp::NumericVector x) { return map1<psi::Psi_0>(x); }
// [[Rcpp::export]]
Rcpp::NumericVector bridge_psi1(Rcpp::NumericVector x) { return map1<psi::Psi_1>(x); }

// [[Rcpp::export]]
double bridge_normalization(Rcpp::NumericVector exponents, double x) {
    std::vector<double> t(exponents.begin(), exponents.end());
    return normalization(t, x);
}

// cell_count defaults to the length of cell_totals; the arrays are padded so
// that a larger count never reads past them.
// [[Rcpp::export]]
Rcpp::List bridge_fitfrac(double start, Rcpp::NumericVector gene_counts, Rcpp::NumericVector cell_totals,
                          double total_count, double variance, double prior_b, int cell_count = -2) {
    const int n = cell_count == -2 ? static_cast<int>(cell_totals.size()) : cell_count;
    std::vector<double> fractions(cell_totals.size(), -1.0);
    const double x = fitfrac(fractions.data(), start, gene_counts.begin(), n, total_count,
                             variance, cell_totals.begin(), prior_b);
    return Rcpp::List::create(Rcpp::Named("x") = x,
                              Rcpp::Named("fractions") = Rcpp::wrap(fractions));
}

// [[Rcpp::export]]
Rcpp::NumericVector bridge_epsilon2(Rcpp::NumericVector delta, Rcpp::NumericVector variance,
                                    Rcpp::NumericVector total_count, Rcpp::NumericVector fraction) {
    const R_xlen_t n = delta.size();
    Rcpp::NumericVector out(n);
    for (R_xlen_t i = 0; i < n; ++i)
        out[i] = get_epsilon_2(delta[i], variance[i % variance.size()],
                               total_count[i % total_count.size()], fraction[i % fraction.size()]);
    return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector bridge_epsilon2_batch(Rcpp::NumericVector delta, Rcpp::NumericVector fraction,
                                          double variance, double total_count) {
    Rcpp::NumericVector out(delta.size());
    get_epsilon_2_batch(delta.begin(), fraction.begin(), static_cast<int>(delta.size()),
                        variance, total_count, out.begin());
    return out;
}

// Draws under Rcpp's RNG scope: it shows whether that scope was left.
// [[Rcpp::export]]
double bridge_runif() { return R::unif_rand(); }

extern "C" void quorvel_set_exact_only(int on);
extern "C" void quorvel_set_check_bounds(int on);
extern "C" void quorvel_fast_counters(double* out, int reset);

// Every fit exact and no bin skipped while on: the reference the fast path
// must match.
// [[Rcpp::export]]
void bridge_set_exact_only(bool on) { quorvel_set_exact_only(on ? 1 : 0); }

// Every bounded bin also takes its exact likelihood pass, checked against
// the bound (counted in bound_misses).
// [[Rcpp::export]]
void bridge_set_check_bounds(bool on) { quorvel_set_check_bounds(on ? 1 : 0); }

extern "C" void quorvel_set_tail_switches(int fallback, int check);
extern "C" void quorvel_tail_counters(double* out, int reset);

// The weightless tail's test switches: every proof refused (the exact chain
// runs instead), or every proven bin fitted anyway and checked.
// [[Rcpp::export]]
void bridge_set_tail_switches(bool fallback, bool check) {
    quorvel_set_tail_switches(fallback ? 1 : 0, check ? 1 : 0);
}

// Tail bins proven weightless, and proofs the exact chain contradicts,
// since the last reset (and reset them).
// [[Rcpp::export]]
Rcpp::NumericVector bridge_tail_counters(bool reset = true) {
    Rcpp::NumericVector out(2);
    quorvel_tail_counters(out.begin(), reset ? 1 : 0);
    out.attr("names") = Rcpp::CharacterVector::create("tail_bins", "tail_misses");
    return out;
}

// The fast path's counters since the last reset (and reset them).
// [[Rcpp::export]]
Rcpp::NumericVector bridge_fast_counters(bool reset = true) {
    Rcpp::NumericVector out(11);
    quorvel_fast_counters(out.begin(), reset ? 1 : 0);
    out.attr("names") = Rcpp::CharacterVector::create(
        "f_decided", "f_exact", "halvings_decided", "halvings_exact", "bins_finished",
        "bins_skipped", "bar_setup", "likelihoods_bounded", "bound_misses",
        "cells_grouped", "bars_skipped");
    return out;
}

extern "C" int quorvel_fast_probe(const double* counts, int cell_count, const double* log_totals,
                                  double total_count, double prior_b, double variance, double x0,
                                  const double* xs, int count, double* approx, double* bound,
                                  double* exact);
bool error_bar_is_finite(double delta, double variance, double total_count, double fraction);

// The fit's expansion of F about x0 evaluated at xs, with its bound, beside
// the exact F; NULL where the fit at this variance goes exact.
// [[Rcpp::export]]
SEXP bridge_fast_probe(Rcpp::NumericVector counts, Rcpp::NumericVector cell_totals,
                       double total_count, double prior_b, double variance, double x0,
                       Rcpp::NumericVector xs) {
    std::vector<double> log_n(cell_totals.size());
    for (R_xlen_t i = 0; i < cell_totals.size(); ++i) log_n[i] = std::log(cell_totals[i]);
    const int k = static_cast<int>(xs.size());
    Rcpp::NumericVector approx(k), bound(k), exact(k);
    const int ok = quorvel_fast_probe(counts.begin(), static_cast<int>(cell_totals.size()),
                                      log_n.data(), total_count, prior_b, variance, x0,
                                      xs.begin(), k, approx.begin(), bound.begin(), exact.begin());
    if (!ok) return R_NilValue;
    return Rcpp::List::create(Rcpp::Named("approx") = approx, Rcpp::Named("bound") = bound,
                              Rcpp::Named("exact") = exact);
}

extern "C" int quorvel_zero_bars_finite(double a_max, double delta_error, double variance,
                                        double total_count, double zero_abs_max,
                                        double zero_max);

// Whether every zero-count cell with its term in [0, a_max] is proven to
// take a finite error bar.
// [[Rcpp::export]]
bool bridge_zero_bars_finite(double a_max, double delta_error, double variance,
                             double total_count, double zero_abs_max, double zero_max) {
    return quorvel_zero_bars_finite(a_max, delta_error, variance, total_count, zero_abs_max,
                                    zero_max) != 0;
}

// [[Rcpp::export]]
Rcpp::LogicalVector bridge_error_bar_is_finite(Rcpp::NumericVector delta, double variance,
                                               double total_count,
                                               Rcpp::NumericVector fraction) {
    Rcpp::LogicalVector out(delta.size());
    for (R_xlen_t i = 0; i < delta.size(); ++i)
        out[i] = error_bar_is_finite(delta[i], variance, total_count, fraction[i]);
    return out;
}

extern "C" void quorvel_error_bars_fast(const double* delta, const double* fraction, int count,
                                        double variance, double total_count, double* out);

// [[Rcpp::export]]
Rcpp::NumericVector bridge_error_bars_fast(Rcpp::NumericVector delta, Rcpp::NumericVector fraction,
                                           double variance, double total_count) {
    Rcpp::NumericVector out(delta.size());
    quorvel_error_bars_fast(delta.begin(), fraction.begin(), static_cast<int>(delta.size()),
                            variance, total_count, out.begin());
    return out;
}
