// Registration and the call wrapper. Written by hand so that the arguments
// are converted from the last to the first whatever order the compiler
// evaluates call arguments in: the first failing conversion in that order
// is the error the caller sees.

#include "quorvel_init.h"

#include "expression_level.h"

#include <R_ext/Rdynload.h>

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
    const double prior_b = Rcpp::as<double>(prior_bSEXP);
    const double prior_a = Rcpp::as<double>(prior_aSEXP);
    const int bin_count = Rcpp::as<int>(bin_countSEXP);
    const double var_max = Rcpp::as<double>(var_maxSEXP);
    const double var_min = Rcpp::as<double>(var_minSEXP);
    Rcpp::Vector<14, Rcpp::PreserveStorage> cell_totals(cell_totalsSEXP);
    Rcpp::Vector<14, Rcpp::PreserveStorage> gene_counts(gene_countsSEXP);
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
