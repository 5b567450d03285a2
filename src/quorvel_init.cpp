// The R binding: registration, the call wrapper, and the conversion of R
// vectors to the core's arrays and of its results to R's list. The wrapper
// is written by hand so that the arguments are converted from the last to
// the first whatever order the compiler evaluates call arguments in: the
// first failing conversion in that order is the error the caller sees.

#include "quorvel_init.h"

#include "core/expression_level.h"
#include "core/fast_bars.h"
#include "r_durable.h"
#include "r_sink.h"
#include "r_threads.h"

#include <R_ext/Rdynload.h>

#include <stdexcept>

namespace {

// The switches and counters of the test and benchmark hooks below. R calls
// in from one thread only, so the binding may keep them; the core itself
// keeps nothing between calls.
quorvel::Options hook_options;
quorvel::Counters hook_counters;

SEXP result_list(const quorvel::GeneResult& r, SEXP delta, SEXP var_delta, SEXP lik,
                 SEXP var_k) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 7));
        const char* labels[7] = {"mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k"};
        const double scalars[3] = {r.mu, r.var_mu, r.var};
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

// Rcpp's conversion of an R value to an R vector of type rtype, with R's
// coercion run under unwind protection: a coercion warning that
// options(warn = 2) turns into an error then unwinds as a C++ exception, so
// the arguments converted before it and the RNG scope are released.
SEXP coerce_to(SEXP x, int rtype) {
    if (TYPEOF(x) == rtype) return x;
    switch (TYPEOF(x)) {
        case LGLSXP:
        case INTSXP:
        case REALSXP:
        case CPLXSXP:
        case RAWSXP:
            break;
        default:
            throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                       Rf_type2char(TYPEOF(x)), Rf_type2char(rtype));
    }
    return Rcpp::unwindProtect([&]() -> SEXP { return Rf_coerceVector(x, rtype); });
}

void check_single(SEXP x) {
    if (Rf_length(x) != 1)
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
}

double as_double(SEXP x) {
    check_single(x);
    Rcpp::Shield<SEXP> y(coerce_to(x, REALSXP));
    return REAL(y)[0];
}

int as_int(SEXP x) {
    check_single(x);
    Rcpp::Shield<SEXP> y(coerce_to(x, INTSXP));
    return INTEGER(y)[0];
}

}  // namespace

namespace {

Rcpp::List fit_gene(Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts,
                    Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals, double var_min,
                    double var_max, int bin_count, double prior_a, double prior_b,
                    quorvel::Sink& sink) {
    const int N = static_cast<int>(cell_totals.size());
    const int K = bin_count;
    Rcpp::NumericVector delta(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector var_delta(quorvel::alloc_zero_real(N));
    Rcpp::NumericVector lik(quorvel::alloc_zero_real(K));
    Rcpp::NumericVector var_k(quorvel::alloc_zero_real(K));
    const quorvel::GeneInput input{gene_counts.begin(), static_cast<std::int64_t>(gene_counts.size()),
                                   cell_totals.begin(), N, var_min, var_max, K, prior_a, prior_b};
    quorvel::GeneResult result;
    result.delta = delta.begin();
    result.var_delta = var_delta.begin();
    result.lik = lik.begin();
    result.var_k = var_k.begin();
    quorvel::infer_gene(input, &result, sink, hook_options, &hook_counters);
    return Rcpp::List(result_list(result, delta, var_delta, lik, var_k));
}

// The routine's arguments, converted from the last to the first.
struct RoutineArgs {
    double prior_b, prior_a;
    int bin_count;
    double var_max, var_min;
    Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals, gene_counts;

    RoutineArgs(SEXP gene_countsSEXP, SEXP cell_totalsSEXP, SEXP var_minSEXP, SEXP var_maxSEXP,
                SEXP bin_countSEXP, SEXP prior_aSEXP, SEXP prior_bSEXP)
        : prior_b(as_double(prior_bSEXP)),
          prior_a(as_double(prior_aSEXP)),
          bin_count(as_int(bin_countSEXP)),
          var_max(as_double(var_maxSEXP)),
          var_min(as_double(var_minSEXP)),
          cell_totals(coerce_to(cell_totalsSEXP, REALSXP)),
          gene_counts(coerce_to(gene_countsSEXP, REALSXP)) {}
};

}  // namespace

Rcpp::List get_gene_expression_level(Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts,
                                     Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals,
                                     double var_min, double var_max, int bin_count,
                                     double prior_a, double prior_b) {
    return fit_gene(gene_counts, cell_totals, var_min, var_max, bin_count, prior_a, prior_b,
                    quorvel::r_sink());
}

namespace quorvel {

Options binding_options() { return hook_options; }

void add_binding_counters(const Counters& counters) { hook_counters.add(counters); }

}  // namespace quorvel

extern "C" void quorvel_set_exact_only(int on) { hook_options.exact_only = on != 0; }

extern "C" void quorvel_set_check_bounds(int on) { hook_options.check_bounds = on != 0; }

extern "C" void quorvel_set_check_decisions(int on) { hook_options.check_decisions = on != 0; }

// The weightless tail's test switches (every proof treated as failed; or
// every proven bin fitted anyway and checked), and its counters: bins
// proven, proofs contradicted.
extern "C" void quorvel_set_tail_switches(int fallback, int check) {
    hook_options.tail_fallback = fallback != 0;
    hook_options.check_tail = check != 0;
}

extern "C" void quorvel_tail_counters(double* out, int reset) {
    out[0] = static_cast<double>(hook_counters.tail_bins);
    out[1] = static_cast<double>(hook_counters.tail_misses);
    if (reset) hook_counters.tail_bins = hook_counters.tail_misses = 0;
}

extern "C" double quorvel_decision_misses(int reset) {
    const double misses = static_cast<double>(hook_counters.decision_misses);
    if (reset) hook_counters.decision_misses = 0;
    return misses;
}

// The count groups' F evaluations, their expansions on their own, and the
// likelihood bounds taken from them.
extern "C" void quorvel_group_counters(double* out, int reset) {
    out[0] = static_cast<double>(hook_counters.group_points);
    out[1] = static_cast<double>(hook_counters.groups_expanded);
    out[2] = static_cast<double>(hook_counters.group_bounds);
    if (reset) hook_counters.group_points = hook_counters.groups_expanded = hook_counters.group_bounds = 0;
}

extern "C" void quorvel_error_bars_fast(const double* delta, const double* fraction, int count,
                                        double variance, double total_count, double* out) {
    error_bars_fast(delta, fraction, count, variance, total_count, out, hook_counters);
}

extern "C" void quorvel_fast_counters(double* out, int reset) {
    hook_counters.to_array(out);
    if (reset) hook_counters = quorvel::Counters();
}

RcppExport SEXP _Quorvel_get_gene_expression_level(SEXP gene_countsSEXP,
                                                   SEXP cell_totalsSEXP,
                                                   SEXP var_minSEXP,
                                                   SEXP var_maxSEXP,
                                                   SEXP bin_countSEXP,
                                                   SEXP prior_aSEXP,
                                                   SEXP prior_bSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    RoutineArgs a(gene_countsSEXP, cell_totalsSEXP, var_minSEXP, var_maxSEXP, bin_countSEXP,
                  prior_aSEXP, prior_bSEXP);
    rcpp_result_gen = get_gene_expression_level(a.gene_counts, a.cell_totals, a.var_min,
                                                a.var_max, a.bin_count, a.prior_a, a.prior_b);
    return rcpp_result_gen;
    END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_Quorvel_get_gene_expression_level",
     (DL_FUNC)&_Quorvel_get_gene_expression_level, 7},
    {"_Quorvel_threads", (DL_FUNC)&_Quorvel_threads, 3},
    {"_Quorvel_durable", (DL_FUNC)&_Quorvel_durable, 3},
    {NULL, NULL, 0}};

RcppExport void R_init_Quorvel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    // Core functions called outside a routine call (the tests' direct calls)
    // report to R as well.
    quorvel::set_default_sink(&quorvel::r_sink());
}
