// The package's face towards R: its registered .Call routines.
#ifndef QUORVEL_INIT_H
#define QUORVEL_INIT_H

#include "core/call_context.h"

#include <Rcpp.h>

// .Call entry: (gene_counts, cell_totals, var_min, var_max, bin_count,
// prior_a, prior_b) -> the result list; failures become R conditions.
RcppExport SEXP _Quorvel_get_gene_expression_level(SEXP gene_countsSEXP,
                                                   SEXP cell_totalsSEXP,
                                                   SEXP var_minSEXP,
                                                   SEXP var_maxSEXP,
                                                   SEXP bin_countSEXP,
                                                   SEXP prior_aSEXP,
                                                   SEXP prior_bSEXP);

RcppExport void R_init_Quorvel(DllInfo* dll);

// The driver over R vectors: list(mu, var_mu, var, delta, var_delta, lik,
// var_k), with the core's warnings and console lines raised into R.
Rcpp::List get_gene_expression_level(Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts,
                                     Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals,
                                     double var_min, double var_max, int bin_count,
                                     double prior_a, double prior_b);

// Test and benchmark hooks, reached by symbol (no routine is registered):
// every fit exact and nothing skipped; every bounded bin also checked
// against its exact pass; every comparison the offset search decides from
// its expansion also checked against the exact F, with the count of those
// it got wrong (reset on request); the zero-count error bars of a block of cells,
// counted with the routine's; the counters of quorvel::Counters in their
// order (out[0..10]) since the last reset.
extern "C" void quorvel_set_exact_only(int on);
extern "C" void quorvel_set_check_bounds(int on);
extern "C" void quorvel_set_check_decisions(int on);
extern "C" double quorvel_decision_misses(int reset);
extern "C" void quorvel_error_bars_fast(const double* delta, const double* fraction, int count,
                                        double variance, double total_count, double* out);
extern "C" void quorvel_fast_counters(double* out, int reset);

namespace quorvel {
// The hooks' switches, which every routine's fits use, and the sum their
// counters are added to.
Options binding_options();
void add_binding_counters(const Counters& counters);
}  // namespace quorvel

#endif
