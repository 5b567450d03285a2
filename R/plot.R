#' Plot a fit
#'
#' `type = "overview"` draws each gene's posterior mean log expression `mu`
#' against its posterior mean variance of the log-fold changes `var` (log
#' scale); dashed lines mark the ends of the variance grid (when they fall
#' in the plotted range), where genes whose variance the grid cannot resolve
#' pile up. `type = "weights"` draws, for
#' the chosen genes, the posterior weight of each candidate variance over the
#' grid (log-scaled x axis). `type = "variable"` draws each gene's `var`
#' with its credible interval ([var_interval()]) against `mu` (log scale),
#' the chosen genes marked in colour.
#'
#' @param x A `quorvel` object from [infer_expression()].
#' @param type `"overview"` (default), `"weights"` or `"variable"`.
#' @param genes For `type = "weights"`: gene names or row numbers. Default
#'   `NULL`: four genes spread over the range of `var`. For
#'   `type = "overview"`: genes to label. Default `NULL`: the `label` genes
#'   with the largest `var`. For `type = "variable"`: genes to mark, e.g.
#'   `variable_genes(x)$gene`. Default `NULL`: the first `label` genes of
#'   [variable_genes()].
#' @param label For `type = "overview"` with `genes = NULL`, how many genes to
#'   label. For `type = "variable"`, how many of the marked genes (the first
#'   ones) to label, and with `genes = NULL` how many to mark. Default `5L`.
#' @param main Plot title. Default `NULL`: one chosen by `type`.
#' @param level For `type = "variable"`: probability of the intervals, as in
#'   [var_interval()]. Default `0.9`.
#' @param ... Further graphical parameters passed to [graphics::plot()] or
#'   [graphics::matplot()].
#' @return The row numbers of the genes drawn (weights), labelled
#'   (overview) or marked (variable), invisibly.
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:20, ], cell_totals = totals,
#'                         bin_count = 30L)
#' plot(fit)
#' plot(fit, type = "weights", genes = c("MS4A1", "CD79B"))
#' plot(fit, type = "variable", label = 3L)
#' @export
plot.quorvel <- function(x, type = c("overview", "weights", "variable"),
                         genes = NULL, label = 5L, main = NULL, level = 0.9,
                         ...) {
    type <- match.arg(type)
    idx <- if (is.null(genes)) NULL else .gene_index(x, genes)
    switch(type,
           overview = .plot_overview(x, idx, label, main, ...),
           weights = .plot_weights(x, idx, main, ...),
           variable = .plot_variable(x, idx, label, level, main, ...))
}

.gene_index <- function(x, genes) {
    n <- length(x$mu)
    if (is.numeric(genes)) {
        bad <- genes[!is.finite(genes) | genes < 1 | genes > n |
                         genes != round(genes)]
        if (length(bad)) {
            .stop("'genes' holds row numbers outside 1..", n, ": ",
                  .some(bad))
        }
        return(as.integer(genes))
    }
    if (!is.character(genes)) {
        .stop("'genes' must be gene names or row numbers")
    }
    idx <- match(genes, names(x$mu))
    if (anyNA(idx)) {
        .stop("'genes' not in the fit: ", .some(genes[is.na(idx)]))
    }
    idx
}

.gene_names <- function(x) {
    nm <- names(x$mu)
    if (is.null(nm)) paste0("gene", seq_along(x$mu)) else nm
}

.plot_overview <- function(x, idx, label, main, ...) {
    ok <- is.finite(x$mu) & is.finite(x$var) & x$var > 0
    if (!any(ok)) {
        .stop("no gene has a finite fit to plot")
    }
    if (is.null(main)) main <- "Genes: expression and variability"
    graphics::plot(x$mu[ok], x$var[ok], log = "y", pch = 16,
                   col = grDevices::adjustcolor("grey20", 0.6),
                   xlab = "mu (posterior mean log expression)",
                   ylab = "var (variance of log-fold changes)",
                   main = main, ...)
    graphics::abline(h = c(x$params$var_min, x$params$var_max), lty = 2,
                     col = "grey60")
    if (is.null(idx)) {
        ord <- order(x$var, decreasing = TRUE, na.last = NA)
        idx <- utils::head(ord[ok[ord]], max(0L, label))
    }
    idx <- idx[ok[idx]]
    if (length(idx)) {
        graphics::points(x$mu[idx], x$var[idx], pch = 16, col = "firebrick")
        graphics::text(x$mu[idx], x$var[idx], .gene_names(x)[idx], pos = 3,
                       cex = 0.7, col = "firebrick", xpd = NA)
    }
    invisible(idx)
}

.plot_weights <- function(x, idx, main, ...) {
    if (is.null(idx)) {
        ok <- which(is.finite(x$var) & rowSums(is.finite(x$lik)) > 0)
        if (!length(ok)) {
            .stop("no gene has finite weights to plot")
        }
        ord <- ok[order(x$var[ok])]
        pick <- unique(round(stats::quantile(seq_along(ord),
                                             c(0, 1 / 3, 2 / 3, 1))))
        idx <- ord[pick]
    }
    if (is.null(main)) main <- "Posterior weight of each candidate variance"
    w <- t(x$lik[idx, , drop = FALSE])
    cols <- grDevices::hcl.colors(max(length(idx), 2L), "Dark 3")
    graphics::matplot(x$var_k, w, type = "l", lty = 1, lwd = 2, log = "x",
                      col = cols, xlab = "variance of log-fold changes",
                      ylab = "posterior weight", main = main, ...)
    graphics::legend("topright", legend = .gene_names(x)[idx], col = cols,
                     lty = 1, lwd = 2, bty = "n", cex = 0.8)
    invisible(idx)
}

# Every gene's interval as a vertical bar through its var; the chosen genes
# in colour over the rest.
.plot_variable <- function(x, idx, label, level, main, ...) {
    tab <- var_interval(x, level)
    ok <- !is.na(tab$var_lower) & tab$var > 0
    if (!any(ok)) {
        .stop("no gene has a finite fit to plot")
    }
    if (is.null(idx)) {
        idx <- utils::head(.rank_variable(tab), max(0L, label))
    }
    idx <- idx[ok[idx]]
    if (is.null(main)) main <- "Genes: variability with its credible interval"
    grey <- grDevices::adjustcolor("grey20", 0.5)
    graphics::plot(tab$mu[ok], tab$var[ok], log = "y", pch = 16, cex = 0.7,
                   col = grey,
                   ylim = range(tab$var_lower[ok], tab$var_upper[ok]),
                   xlab = "mu (posterior mean log expression)",
                   ylab = "var (variance of log-fold changes)",
                   main = main, ...)
    graphics::segments(tab$mu[ok], tab$var_lower[ok], tab$mu[ok],
                       tab$var_upper[ok], col = grey)
    if (length(idx)) {
        red <- "firebrick"
        graphics::segments(tab$mu[idx], tab$var_lower[idx], tab$mu[idx],
                           tab$var_upper[idx], col = red, lwd = 2)
        graphics::points(tab$mu[idx], tab$var[idx], pch = 16, col = red)
        named <- utils::head(idx, max(0L, label))
        graphics::text(tab$mu[named], tab$var[named], tab$gene[named],
                       pos = 4, cex = 0.7, col = red, xpd = NA)
    }
    graphics::legend("bottomright", bty = "n", cex = 0.8,
                     legend = c(paste0("var and its ", format(100 * level),
                                       " % interval"), "marked genes"),
                     col = c(grey, "firebrick"), pch = 16, lty = 1)
    invisible(idx)
}
