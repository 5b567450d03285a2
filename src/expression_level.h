// Inference for one gene: scan a geometric grid of candidate variances of the
// cells' log-fold changes, fit each, and summarise over the bins' posterior
// weights into the seven-element result list.
#ifndef QUORVEL_EXPRESSION_LEVEL_H
#define QUORVEL_EXPRESSION_LEVEL_H

#include <Rcpp.h>

// Returns list(mu, var_mu, var, delta, var_delta, lik, var_k).
Rcpp::List get_gene_expression_level(Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts,
                                     Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals,
                                     double var_min, double var_max, int bin_count,
                                     double prior_a, double prior_b);

#endif
