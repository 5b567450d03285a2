// Fits at one fixed candidate variance: the gene's offset with every cell's
// fraction, and the error bar of a zero-count cell's log-fold change.
#ifndef QUORVEL_FITS_H
#define QUORVEL_FITS_H

#include <vector>

// Sum over cells of W0(exp(t_i - x)), with the large-exponent form above 50.
double normalization(const std::vector<double>& exponents, double x);

// Offset x with sum(fractions) + prior_b * exp(-x) = 1 at this variance;
// writes cell_count fractions. NaN offset and fractions, with one warning,
// when the root search cannot end.
double fitfrac(double* fractions, double start, const double* gene_counts,
               int cell_count, double total_count, double variance,
               const double* cell_totals, double prior_b);

// Variance of a zero-count cell's log-fold change: the square of the
// distance at which the cell's negative log-posterior rises by one half.
// NaN when the bisection cannot end.
double get_epsilon_2(double delta, double variance, double total_count,
                     double fraction);

#endif
