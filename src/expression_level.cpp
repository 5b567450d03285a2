// The bins are scanned in ascending order because each fit starts from the
// previous bin's offset. Per-bin tables are kept bin by bin (one row of N
// cells per bin); the summary walks them in blocks of cells so that a cell's
// bins are read from cache while each cell's sums keep their bin order.

#include "expression_level.h"

#include "fits.h"
#include "psi.h"
#include "warning_channel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Start of the running maximum of the bin log-likelihoods: finite, so a grid
// whose every likelihood is NaN still yields NaN weights rather than a trap.
const double max_L_start = -1e100;
// Cells with at most this count take the bisection error bar; the closed
// form below needs a count that pulls the fit.
const double zero_count_limit = 0.5;
// Cells summarised together, so one block's bins stay in cache.
const int summary_block = 256;

// Reading count i of a gene_counts vector shorter than cell_totals: warn as
// an out-of-range subscript, then read the missing count as 0.
inline double missing_count(R_xlen_t i, R_xlen_t size) {
    quorvel::raise_warning("subscript out of bounds (index %s >= vector size %s)", i, size);
    return 0.0;
}

struct BinTables {
    int bins;
    int cells;
    const double* mu_by_bin;
    const double* delta_by_bin;      // bins rows of cells
    const double* var_delta_by_bin;  // bins rows of cells
};

// Bin weights and posterior summaries, then the named list.
SEXP summarise(double* lik, const double* var_k, double max_L, double total_count,
               const BinTables& tab, SEXP delta_sexp, SEXP var_delta_sexp,
               SEXP lik_sexp, SEXP var_k_sexp) {
    const int K = tab.bins;
    const int N = tab.cells;
    double* delta = REAL(delta_sexp);
    double* var_delta = REAL(var_delta_sexp);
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
            mu = (lik[k] * tab.mu_by_bin[k]) + mu;
            var = (lik[k] * var_k[k]) + var;
        }
        var_mu = psi::Psi_1(total_count);
        for (int k = 0; k < K; ++k) {
            const double d = tab.mu_by_bin[k] - mu;
            var_mu = ((lik[k] * d) * d) + var_mu;
        }

        const std::size_t row = static_cast<std::size_t>(N);
        for (int i0 = 0; i0 < N; i0 += summary_block) {
            const int i1 = std::min(N, i0 + summary_block);
            for (int i = i0; i < i1; ++i) delta[i] = 0.0;
            for (int k = 0; k < K; ++k) {
                const double w = lik[k];
                const double* dk = tab.delta_by_bin + static_cast<std::size_t>(k) * row;
                for (int i = i0; i < i1; ++i) delta[i] = (w * dk[i]) + delta[i];
            }
            for (int i = i0; i < i1; ++i) var_delta[i] = 0.0;
            for (int k = 0; k < K; ++k) {
                const double w = lik[k];
                const double* dk = tab.delta_by_bin + static_cast<std::size_t>(k) * row;
                const double* ek = tab.var_delta_by_bin + static_cast<std::size_t>(k) * row;
                for (int i = i0; i < i1; ++i) {
                    const double d = dk[i] - delta[i];
                    var_delta[i] = (((d * d) + ek[i]) * w) + var_delta[i];
                }
            }
        }
    } else {
        var_mu = psi::Psi_1(total_count);
        for (int i = 0; i < N; ++i) {
            delta[i] = 0.0;
            var_delta[i] = 0.0;
        }
    }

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
        SET_VECTOR_ELT(out, 3, delta_sexp);
        SET_VECTOR_ELT(out, 4, var_delta_sexp);
        SET_VECTOR_ELT(out, 5, lik_sexp);
        SET_VECTOR_ELT(out, 6, var_k_sexp);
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

    Rcpp::NumericVector delta(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector var_delta(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector lik(quorvel::alloc_zero_real(K));
    Rcpp::NumericVector var_k(quorvel::alloc_zero_real(K));

    // A negative K was refused by R above; sizing with it would throw the
    // standard length error.
    std::vector<double> mu_by_bin(static_cast<std::size_t>(K));
    std::vector<double> fractions(static_cast<std::size_t>(N));
    const std::size_t table_size = static_cast<std::size_t>(K) * static_cast<std::size_t>(N);
    std::vector<double> delta_by_bin(table_size);
    const double T = sum_counts + prior_a;
    std::vector<double> var_delta_by_bin(table_size);

    // Cells beyond the end of gene_counts: the fit reads counts of full
    // length (the missing ones as 0); the per-cell steps warn for each.
    const int covered = G < N ? static_cast<int>(G) : N;
    std::vector<double> padded;
    const double* fit_counts = g;
    if (covered < N) {
        padded.assign(static_cast<std::size_t>(N), 0.0);
        std::copy(g, g + covered, padded.begin());
        fit_counts = padded.data();
    }

    double* lik_p = lik.begin();
    double* var_k_p = var_k.begin();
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
            var_k_p[k] = v;
            const double r = 1.0 / v;
            const double c = r / T;

            const double x = fitfrac(W, start, fit_counts, N, T, v, n, prior_b);
            start = x;

            double* d_row = delta_by_bin.data() + static_cast<std::size_t>(k) * N;
            double* e_row = var_delta_by_bin.data() + static_cast<std::size_t>(k) * N;
            for (int i = 0; i < N; ++i) d_row[i] = (std::log(W[i]) - std::log(n[i])) + x;

            // Data term: normal log density of the log-fold changes, less its
            // constant, plus the counts' pull, less the offset's.
            double sum = half_N * std::log(r);
            double Q = 0.0;
            for (int i = 0; i < covered; ++i) {
                sum = sum + d_row[i] * g[i];
                Q = Q + d_row[i] * d_row[i];
            }
            for (int i = covered; i < N; ++i) {
                sum = sum + d_row[i] * missing_count(i, G);
                Q = Q + d_row[i] * d_row[i];
            }
            const double U = (sum - ((Q * 0.5) * r)) - T * x;

            // Curvature: -0.5 * (log det H - N log T) with
            // H = T * (diag(W + c) - W W'), by the matrix determinant lemma.
            double s = 0.0;
            double lambda = 0.0;
            for (int i = 0; i < N; ++i) {
                const double q = (W[i] * W[i]) / (W[i] + c);
                e_row[i] = q;
                s = s + q;
                lambda = lambda + std::log(W[i] + c);
            }
            const double S = 1.0 - s;

            const double L = U - (std::log(S) + lambda) * 0.5;
            lik_p[k] = L;
            if (L > max_L) max_L = L;

            // Variance of each log-fold change: the diagonal of H^-1 where the
            // count pulls, the half-unit rise of the posterior where it is 0.
            for (int i = 0; i < N; ++i) {
                const double gi = i < covered ? g[i] : missing_count(i, G);
                if (gi <= zero_count_limit) {
                    e_row[i] = get_epsilon_2(d_row[i], v, T, W[i]);
                } else {
                    e_row[i] = (e_row[i] + S) / (((W[i] * T) + r) * S);
                }
            }

            mu_by_bin[k] = psi0_T - x;
        }
    }

    const BinTables tab = {K, N, mu_by_bin.data(), delta_by_bin.data(),
                           var_delta_by_bin.data()};
    return Rcpp::List(summarise(lik_p, var_k_p, max_L, T, tab, delta, var_delta, lik, var_k));
}
