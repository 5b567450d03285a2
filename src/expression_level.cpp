// The bins are scanned in ascending order because each fit starts from the
// previous bin's offset. The scan keeps only per-bin scalars (offset, S_k,
// mean); the cells are then finished in blocks: each cell's fraction, log-fold
// change and variance in a bin are recomputed from the bin's offset with the
// very operations of the fit and the scan, so they carry the same bits, while
// working memory stays O(cells + bins x block) instead of two bins x cells
// tables. Within a block a cell's sums still run over the bins in order.

#include "expression_level.h"

#include "fits.h"
#include "psi.h"
#include "warning_channel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Start of the running maximum of the bin log-likelihoods: finite, so a grid
// whose every likelihood is NaN still yields NaN weights rather than a trap.
const double max_L_start = -1e100;
// Cells with at most this count take the bisection error bar; the closed
// form below needs a count that pulls the fit.
const double zero_count_limit = 0.5;
// Cells finished together: two tables of bins x block doubles stay in cache.
const int cell_block = 256;

// Reading count i of a gene_counts vector shorter than cell_totals: warn as
// an out-of-range subscript, then read the missing count as 0.
inline double missing_count(R_xlen_t i, R_xlen_t size) {
    quorvel::raise_warning("subscript out of bounds (index %s >= vector size %s)", i, size);
    return 0.0;
}

SEXP result_list(double mu, double var_mu, double var, SEXP delta, SEXP var_delta,
                 SEXP lik, SEXP var_k) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 7));
        const char* labels[7] = {"mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k"};
        const double scalars[3] = {mu, var_mu, var};
        for (int j = 0; j < 3; ++j) {
            SEXP s = PROTECT(Rf_allocVector(REALSXP, 1));
            REAL(s)[0] = scalars[j];
            SET_VECTOR_ELT(out, j, s);
            UNPROTECT(1);
        }
        SET_VECTOR_ELT(out, 3, delta);
        SET_VECTOR_ELT(out, 4, var_delta);
        SET_VECTOR_ELT(out, 5, lik);
        SET_VECTOR_ELT(out, 6, var_k);
        for (int j = 0; j < 7; ++j) SET_STRING_ELT(names, j, Rf_mkChar(labels[j]));
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}

}  // namespace

Rcpp::List get_gene_expression_level(Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts,
                                     Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals,
                                     double var_min, double var_max, int bin_count,
                                     double prior_a, double prior_b) {
    const int N = static_cast<int>(cell_totals.size());
    const R_xlen_t G = gene_counts.size();
    const int K = bin_count;
    const double* g = gene_counts.begin();
    const double* n = cell_totals.begin();

    double sum_counts = 0.0;
    for (R_xlen_t i = 0; i < G; ++i) sum_counts = sum_counts + g[i];
    double sum_totals = 0.0;
    for (R_xlen_t i = 0; i < cell_totals.size(); ++i) sum_totals = sum_totals + n[i];

    Rcpp::NumericVector delta_vec(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector var_delta_vec(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector lik_vec(quorvel::alloc_zero_real(K));
    Rcpp::NumericVector var_k_vec(quorvel::alloc_zero_real(K));

    // A negative K was refused by R above; sizing with it would throw the
    // standard length error.
    std::vector<double> mu_by_bin(static_cast<std::size_t>(K));
    std::vector<double> offset_by_bin(static_cast<std::size_t>(K));
    std::vector<double> S_by_bin(static_cast<std::size_t>(K));
    std::vector<double> fractions(static_cast<std::size_t>(N));
    const double T = sum_counts + prior_a;
    // The same in every bin, so taken once: the fit's exponents and every
    // log-fold change read them.
    std::vector<double> log_n(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) log_n[i] = std::log(n[i]);

    // Cells beyond the end of gene_counts: the fit reads counts of full
    // length (the missing ones as 0); the per-cell steps warn for each.
    const int covered = G < N ? static_cast<int>(G) : N;
    std::vector<double> padded;
    const double* counts = g;
    if (covered < N) {
        padded.assign(static_cast<std::size_t>(N), 0.0);
        std::copy(g, g + covered, padded.begin());
        counts = padded.data();
    }

    double* lik = lik_vec.begin();
    double* var_k = var_k_vec.begin();
    double* W = fractions.data();
    double max_L = max_L_start;

    if (K > 0) {
        const double log_step = std::log(var_max / var_min) / (K - 1.0);
        double start = std::log(sum_totals + prior_b);
        // The same for every bin: a pure function of T.
        const double psi0_T = psi::Psi_0(T);
        const double half_N = static_cast<double>(N) * 0.5;

        for (int k = 0; k < K; ++k) {
            // One bin has no step: its variance is the grid's start.
            const double v = (K == 1) ? var_min : var_min * std::exp(static_cast<double>(k) * log_step);
            var_k[k] = v;
            const double r = 1.0 / v;
            const double c = r / T;

            const double x = fit_offset(W, start, counts, N, T, v, log_n.data(), prior_b);
            start = x;

            // Data term (normal log density of the log-fold changes, less its
            // constant, plus the counts' pull, less the offset's) and the
            // curvature -0.5 * (log det H - N log T), H = T (diag(W + c) - W W'),
            // by the matrix determinant lemma. Separate accumulators, each in
            // cell order.
            double sum = half_N * std::log(r);
            double Q = 0.0;
            double s = 0.0;
            double lambda = 0.0;
            for (int i = 0; i < N; ++i) {
                const double d = (std::log(W[i]) - log_n[i]) + x;
                const double gi = i < covered ? g[i] : missing_count(i, G);
                sum = sum + d * gi;
                Q = Q + d * d;
                const double q = (W[i] * W[i]) / (W[i] + c);
                s = s + q;
                lambda = lambda + std::log(W[i] + c);
            }
            const double U = (sum - ((Q * 0.5) * r)) - T * x;
            const double S = 1.0 - s;

            const double L = U - (std::log(S) + lambda) * 0.5;
            lik[k] = L;
            if (L > max_L) max_L = L;

            // The variance step reads every count once more; the missing ones
            // warn here, in the scan, so the warnings keep their order.
            for (int i = covered; i < N; ++i) missing_count(i, G);

            offset_by_bin[k] = x;
            S_by_bin[k] = S;
            mu_by_bin[k] = psi0_T - x;
        }
    }

    double* delta = delta_vec.begin();
    double* var_delta = var_delta_vec.begin();
    double mu = 0.0;
    double var = 0.0;
    double var_mu;

    if (K >= 1) {
        double Z = 0.0;
        for (int k = 0; k < K; ++k) {
            lik[k] = lik[k] - max_L;
            lik[k] = std::exp(lik[k]);
            Z = Z + lik[k];
        }
        for (int k = 0; k < K; ++k) lik[k] = lik[k] / Z;

        for (int k = 0; k < K; ++k) {
            mu = (lik[k] * mu_by_bin[k]) + mu;
            var = (lik[k] * var_k[k]) + var;
        }
        var_mu = psi::Psi_1(T);
        for (int k = 0; k < K; ++k) {
            const double d = mu_by_bin[k] - mu;
            var_mu = ((lik[k] * d) * d) + var_mu;
        }

        const int B = std::min(N, cell_block);
        const std::size_t block_size = static_cast<std::size_t>(K) * static_cast<std::size_t>(B);
        std::vector<double> delta_block(block_size);
        std::vector<double> var_delta_block(block_size);
        // The block's zero-count cells, whose error bars are bisected together.
        std::vector<double> zero_delta(static_cast<std::size_t>(B));
        std::vector<double> zero_w(static_cast<std::size_t>(B));
        std::vector<double> zero_e(static_cast<std::size_t>(B));
        std::vector<int> zero_at(static_cast<std::size_t>(B));
        const double nan_value = std::numeric_limits<double>::quiet_NaN();

        for (int i0 = 0; i0 < N; i0 += B) {
            const int len = std::min(B, N - i0);
            const double* log_nb = log_n.data() + i0;

            // The bins' fractions, log-fold changes and variances, exactly as
            // the fit's last step and the scan formed them.
            for (int k = 0; k < K; ++k) {
                const double v = var_k[k];
                const double x = offset_by_bin[k];
                const double S = S_by_bin[k];
                const double m = 1.0 / (T * v);
                const double log_m = std::log(m);
                const double r = 1.0 / v;
                const double c = r / T;
                double* dk = delta_block.data() + static_cast<std::size_t>(k) * B;
                double* ek = var_delta_block.data() + static_cast<std::size_t>(k) * B;
                int zeros = 0;
                for (int j = 0; j < len; ++j) {
                    const int i = i0 + j;
                    const double y = fit_exponent(counts[i], log_nb[j], v, log_m) - x;
                    // A NaN exponent already had its message from the fit.
                    const double w = std::isnan(y) ? nan_value : cell_term(y) * m;
                    const double d = (std::log(w) - log_nb[j]) + x;
                    dk[j] = d;
                    if (counts[i] <= zero_count_limit) {
                        zero_delta[zeros] = d;
                        zero_w[zeros] = w;
                        zero_at[zeros] = j;
                        ++zeros;
                    } else {
                        const double q = (w * w) / (w + c);
                        ek[j] = (q + S) / (((w * T) + r) * S);
                    }
                }
                get_epsilon_2_batch(zero_delta.data(), zero_w.data(), zeros, v, T,
                                    zero_e.data());
                for (int z = 0; z < zeros; ++z) ek[zero_at[z]] = zero_e[z];
            }

            double* delta_out = delta + i0;
            double* var_delta_out = var_delta + i0;
            for (int j = 0; j < len; ++j) delta_out[j] = 0.0;
            for (int k = 0; k < K; ++k) {
                const double w = lik[k];
                const double* dk = delta_block.data() + static_cast<std::size_t>(k) * B;
                for (int j = 0; j < len; ++j) delta_out[j] = (w * dk[j]) + delta_out[j];
            }
            for (int j = 0; j < len; ++j) var_delta_out[j] = 0.0;
            for (int k = 0; k < K; ++k) {
                const double w = lik[k];
                const double* dk = delta_block.data() + static_cast<std::size_t>(k) * B;
                const double* ek = var_delta_block.data() + static_cast<std::size_t>(k) * B;
                for (int j = 0; j < len; ++j) {
                    const double d = dk[j] - delta_out[j];
                    var_delta_out[j] = (((d * d) + ek[j]) * w) + var_delta_out[j];
                }
            }
        }
    } else {
        var_mu = psi::Psi_1(T);
        for (int i = 0; i < N; ++i) {
            delta[i] = 0.0;
            var_delta[i] = 0.0;
        }
    }

    return Rcpp::List(result_list(mu, var_mu, var, delta_vec, var_delta_vec, lik_vec, var_k_vec));
}
