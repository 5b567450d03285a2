// The package's face towards R: one registered .Call routine.
#ifndef QUORVEL_INIT_H
#define QUORVEL_INIT_H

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

#endif
