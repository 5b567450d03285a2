// Registration and the call wrapper. Written by hand so that the arguments
// are converted from the last to the first whatever order the compiler
// evaluates call arguments in: the first failing conversion in that order
// is the error the caller sees.

#include "quorvel_init.h"

#include "expression_level.h"

#include <R_ext/Rdynload.h>

namespace {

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
    const double prior_b = as_double(prior_bSEXP);
    const double prior_a = as_double(prior_aSEXP);
    const int bin_count = as_int(bin_countSEXP);
    const double var_max = as_double(var_maxSEXP);
    const double var_min = as_double(var_minSEXP);
    Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals(coerce_to(cell_totalsSEXP, REALSXP));
    Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts(coerce_to(gene_countsSEXP, REALSXP));
    rcpp_result_gen = get_gene_expression_level(gene_counts, cell_totals, var_min, var_max,
                                                bin_count, prior_a, prior_b);
    return rcpp_result_gen;
    END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_Quorvel_get_gene_expression_level",
     (DL_FUNC)&_Quorvel_get_gene_expression_level, 7},
    {NULL, NULL, 0}};

RcppExport void R_init_Quorvel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
