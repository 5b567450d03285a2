#' Log expression and its variance from a fit
#'
#' `logexpr()` gives each cell's posterior log expression, `mu + delta`;
#' `logexpr_var()` its variance, `var_delta`.
#'
#' @param x A `quorvel` object from [infer_expression()], or a
#'   SummarizedExperiment it returned.
#' @param ... Not used.
#' @return A genes x cells numeric matrix. For a fit with per-cell results
#'   for chosen genes only (`per_cell =` in [infer_expression()]), its rows
#'   are those genes, in the fit's order; with `per_cell = FALSE`, it has no
#'   rows.
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:3, ], cell_totals = totals,
#'                         bin_count = 20L)
#' round(logexpr(fit)[, 1:4], 2)
#' round(sqrt(logexpr_var(fit))[, 1:4], 2)
#' @export
logexpr <- function(x, ...) UseMethod("logexpr")

#' @rdname logexpr
#' @export
logexpr.quorvel <- function(x, ...) {
    # Results on disk carry their own stored copy.
    if (!is.null(x$logexpr)) {
        return(x$logexpr)
    }
    # mu is recycled down the columns, i.e. added to every cell of its gene.
    if (!.some_cells(x)) {
        return(x$delta + unname(x$mu))
    }
    x$delta + unname(x$mu[x$per_cell])
}

#' @rdname logexpr
#' @export
logexpr.SummarizedExperiment <- function(x, ...) {
    .se_assay(x, "logexpr")
}

#' @rdname logexpr
#' @export
logexpr_var <- function(x, ...) UseMethod("logexpr_var")

#' @rdname logexpr
#' @export
logexpr_var.quorvel <- function(x, ...) {
    x$var_delta
}

#' @rdname logexpr
#' @export
logexpr_var.SummarizedExperiment <- function(x, ...) {
    .se_assay(x, "logexpr_var")
}

.se_assay <- function(x, name) {
    chosen <- .se_chosen(x)
    if (!name %in% SummarizedExperiment::assayNames(x) && !is.null(chosen)) {
        return(SummarizedExperiment::assay(chosen, name))
    }
    if (!name %in% SummarizedExperiment::assayNames(x) &&
        !is.null(S4Vectors::metadata(x)$quorvel)) {
        .stop("no '", name, "' assay: the fit kept no per-cell results ",
              "(per_cell = FALSE); fit again with per_cell = TRUE, gene ",
              "names or a number")
    }
    if (!name %in% SummarizedExperiment::assayNames(x)) {
        .stop("no '", name, "' assay; run infer_expression() on it first")
    }
    SummarizedExperiment::assay(x, name)
}

# The chosen genes' results of a fit with per_cell = names or n, or NULL.
.se_chosen <- function(x) {
    if (is(x, "SingleCellExperiment") &&
        "quorvel" %in% SingleCellExperiment::altExpNames(x)) {
        return(SingleCellExperiment::altExp(x, "quorvel"))
    }
    S4Vectors::metadata(x)$quorvel$per_cell
}

#' Per-gene table of a fit
#'
#' @param x A `quorvel` object.
#' @param row.names,optional Ignored; genes are in the `gene` column.
#' @param ... Not used.
#' @return A data frame with columns `gene`, `mu`, `var_mu` and `var`.
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:3, ], cell_totals = totals,
#'                         bin_count = 20L)
#' as.data.frame(fit)
#' @export
as.data.frame.quorvel <- function(x, row.names = NULL, optional = FALSE,
                                  ...) {
    genes <- names(x$mu)
    if (is.null(genes)) genes <- paste0("gene", seq_along(x$mu))
    data.frame(gene = genes, mu = unname(x$mu), var_mu = unname(x$var_mu),
               var = unname(x$var), stringsAsFactors = FALSE)
}

#' @method print quorvel
#' @export
print.quorvel <- function(x, ...) {
    p <- x$params
    cat("<quorvel> ", length(x$mu), " genes x ", ncol(x$delta), " cells\n",
        sep = "")
    if (.some_cells(x)) {
        cat("  per-cell results for ", length(x$per_cell), " of ",
            length(x$mu), " genes\n", sep = "")
    }
    cat("  variance grid: ", p$bin_count, " values from ", format(p$var_min),
        " to ", format(p$var_max), "; prior a = ", format(p$prior_a),
        ", b = ", format(p$prior_b), "\n", sep = "")
    if (!is.null(x$output)) {
        cat("  on disk: ", x$output$file, " (", x$output$precision,
            " precision)\n", sep = "")
    }
    bad <- sum(!is.finite(x$mu))
    if (bad) {
        cat("  ", bad, " genes without a finite fit\n", sep = "")
    }
    if (length(x$warnings)) {
        cat("  ", length(x$warnings), " genes raised warnings (see $warnings)\n",
            sep = "")
    }
    tab <- as.data.frame(x)
    shown <- utils::head(tab, 6L)
    rownames(shown) <- NULL
    print(shown, digits = 4)
    if (nrow(tab) > 6L) {
        cat("  ... ", nrow(tab) - 6L, " more genes\n", sep = "")
    }
    cat("Log expression: logexpr(x); its variance: logexpr_var(x)\n")
    invisible(x)
}

#' Summarise a fit
#'
#' @param object A `quorvel` object.
#' @param n Number of genes listed as most variable. Default `5L`.
#' @param ... Not used.
#' @return An object of class `summary.quorvel`: a list with the dimensions,
#'   the parameters, quantiles of `mu`, `var` and the posterior standard
#'   deviation of the log expression, the count of genes without a finite fit
#'   and the `n` genes ranked first by `var_lower`, the lower end of the 90 %
#'   credible interval of `var` (as [variable_genes()] ranks them), with
#'   `var_mu` and the interval. For results on disk with more
#'   than 1e7 values, the quantiles of the standard deviation are taken over
#'   evenly spaced genes holding about 1e7 values (`sd_genes` of them), so
#'   that a summary never loads the whole matrix.
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:5, ], cell_totals = totals,
#'                         bin_count = 20L)
#' summary(fit)
#' @method summary quorvel
#' @export
summary.quorvel <- function(object, n = 5L, ...) {
    tab <- as.data.frame(object)
    finite <- is.finite(tab$mu) & is.finite(tab$var)
    iv <- .var_interval(object, .cli_level, advise = FALSE)
    tab$var_lower <- iv$var_lower
    tab$var_upper <- iv$var_upper
    ord <- .rank_variable(iv)
    probs <- c(0, 0.25, 0.5, 0.75, 1)
    q <- function(v) stats::quantile(v[is.finite(v)], probs, names = FALSE)
    structure(
        list(genes = length(object$mu), cells = ncol(object$delta),
             params = object$params,
             quantiles = rbind(mu = q(tab$mu), var = q(tab$var),
                               sd_logexpr = q(sqrt(.sampled_rows(
                                   object$var_delta)))),
             sd_genes = min(length(.cell_rows(object)),
                            .sampled_row_count(object$var_delta)),
             not_finite = sum(!finite),
             warned = length(object$warnings),
             top_var = utils::head(tab[ord, , drop = FALSE], n)),
        class = "summary.quorvel")
}

#' @method print summary.quorvel
#' @export
print.summary.quorvel <- function(x, ...) {
    p <- x$params
    cat("Quorvel fit of ", x$genes, " genes x ", x$cells, " cells\n", sep = "")
    cat("Variance grid: ", p$bin_count, " values in [", format(p$var_min),
        ", ", format(p$var_max), "], prior a = ", format(p$prior_a),
        ", b = ", format(p$prior_b), "\n", sep = "")
    cat("Genes without a finite fit: ", x$not_finite,
        "; genes with warnings: ", x$warned, "\n\n", sep = "")
    q <- x$quantiles
    colnames(q) <- c("min", "q25", "median", "q75", "max")
    sd_label <- "sd of cell log expression"
    if (!is.null(x$sd_genes) && x$sd_genes < x$genes) {
        sd_label <- paste0(sd_label, " (", x$sd_genes, " genes)")
    }
    rownames(q) <- c("mu (log expression)", "var (log-fold changes)",
                     sd_label)
    print(signif(q, 4))
    cat("\nMost variable genes, by var_lower (90 % interval of var):\n")
    top <- x$top_var
    rownames(top) <- NULL
    print(top, digits = 4)
    invisible(x)
}

# The quantiles of a matrix on disk are taken over evenly spaced genes, about
# 1e7 values, so that a summary never loads genes x cells.
.sampled_row_count <- function(m) {
    if (is.matrix(m)) nrow(m) else max(1, floor(1e7 / max(1, ncol(m))))
}

.sampled_rows <- function(m) {
    n <- nrow(m)
    k <- .sampled_row_count(m)
    if (is.matrix(m) || k >= n) {
        return(as.matrix(m))
    }
    as.matrix(m[unique(round(seq(1, n, length.out = k))), , drop = FALSE])
}
