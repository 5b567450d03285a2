#' Quorvel: log expression with error bars for single-cell UMI counts
#'
#' For every gene, Quorvel scans a grid of candidate variances of the cells'
#' log-fold changes, fits the gene's offset and the cells' fractions for each
#' candidate and weights the candidates by their normalised likelihoods. The
#' result is, for every cell, a posterior log expression with its variance.
#'
#' Main entry points:
#' * [infer_expression()] fits a count matrix, a sparse matrix or a
#'   SummarizedExperiment.
#' * [read_10x_counts()] and [pbmc_small_counts()] load count matrices.
#' * [var_interval()] and [variable_genes()] give credible intervals of each
#'   gene's variability and rank genes by them.
#' * [plot.quorvel()] draws the posterior weights and an overview.
#' * [quorvel_cli()] is the command line tool behind `exec/quorvel`.
#'
#' @keywords internal
#' @useDynLib Quorvel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom methods as is
"_PACKAGE"
