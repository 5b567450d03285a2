// Inference for one gene: scan a geometric grid of candidate variances of the
// cells' log-fold changes, fit each, and summarise over the bins' posterior
// weights. Plain C++: the bindings convert their languages' arrays to these.
#ifndef QUORVEL_EXPRESSION_LEVEL_H
#define QUORVEL_EXPRESSION_LEVEL_H

#include "call_context.h"

#include <cstdint>

namespace quorvel {

// One gene's inputs, as given: gene_counts may be shorter than cell_totals
// (each missing count warns as an out-of-range read and counts as 0).
struct GeneInput {
    const double* gene_counts;
    std::int64_t gene_count_length;
    const double* cell_totals;
    int cell_count;  // N: the length of cell_totals
    double var_min;
    double var_max;
    int bin_count;  // K
    double prior_a;
    double prior_b;
};

// The results: the three scalars, and caller-owned arrays of N (delta,
// var_delta) and K (lik, var_k) doubles, every element written (delta and
// var_delta only where Options::per_cell is on).
struct GeneResult {
    double mu = 0.0;
    double var_mu = 0.0;
    double var = 0.0;
    double* delta = nullptr;
    double* var_delta = nullptr;
    double* lik = nullptr;
    double* var_k = nullptr;
};

// Runs the inference. Warnings and console lines go to sink as they are
// raised; a sink that throws ends the call with that exception. Counters
// are added to *counters where it is given.
void infer_gene(const GeneInput& input, GeneResult* result, Sink& sink,
                const Options& options = Options(), Counters* counters = nullptr);

}  // namespace quorvel

#endif
