# The posterior over the variance grid put to use: credible intervals of each
# gene's variance of the log-fold changes, and the genes confidently
# variable.

#' Credible intervals of each gene's variability
#'
#' Every gene's fit carries the posterior weight of each candidate variance
#' of the log-fold changes (`lik` over the grid `var_k`), not only its mean
#' `var`. `var_interval()` turns these weights into an equal-tailed credible
#' interval of the variance on the grid.
#'
#' Take the candidates in increasing order of `var_k` (a grid stored in
#' another order is sorted first) and add up their weights one by one in
#' double precision. `var_lower` is the smallest candidate at which this
#' cumulative weight reaches `(1 - level) / 2`, `var_upper` the smallest at
#' which it reaches `(1 + level) / 2` ("reaches" meaning greater than or
#' equal; both thresholds are computed in double precision as written). The
#' bounds are therefore always values of the grid, and a gene whose weight
#' sits in a single candidate gets that candidate as both ends. The weights
#' sum to 1 up to rounding; should rounding leave their total just short of
#' `(1 + level) / 2` (only for a `level` within about `1e-15` of 1),
#' `var_upper` is the largest candidate with a positive weight.
#'
#' A gene without a finite fit (a non-finite `mu` or `var`, a weight that is
#' not finite, or no positive weight) gets `NA` for both ends.
#'
#' @param x A fit: a `quorvel` object from [infer_expression()] or
#'   [read_quorvel_h5()], or a SummarizedExperiment / SingleCellExperiment
#'   returned by [infer_expression()] (its `rowData()` and
#'   `metadata()$quorvel` are read).
#' @param level Probability of the interval, strictly between 0 and 1.
#'   Default `0.9`.
#' @return A data frame with one row per gene, in the genes' order, and the
#'   columns `gene`, `mu`, `var` (the fit's posterior means), `var_lower`
#'   and `var_upper`.
#' @seealso [variable_genes()] to rank genes by `var_lower`;
#'   [plot.quorvel()] with `type = "variable"`.
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:6, ], cell_totals = totals,
#'                         bin_count = 40L)
#' var_interval(fit)
#' var_interval(fit, level = 0.5)
#' @export
var_interval <- function(x, level = 0.9) {
    .check_level(level)
    post <- .posterior(x)
    bounds <- .credible_bounds(post$lik, post$var_k, post$ok, level)
    data.frame(gene = post$genes, mu = post$mu, var = post$var,
               var_lower = bounds$lower, var_upper = bounds$upper,
               stringsAsFactors = FALSE)
}

#' Genes confidently variable
#'
#' Ranks genes by the lower end of the credible interval of their variance
#' of the log-fold changes ([var_interval()]), so that a gene seen in a
#' handful of cells, whose large `var` is poorly determined, does not rank
#' above a well-measured one.
#'
#' Genes are ordered by `var_lower`, decreasing; ties (common, since the
#' bounds are values of the grid) by `var`, decreasing, then by their order
#' in the fit. Genes without a finite fit are left out, and a message gives
#' their count.
#'
#' @inheritParams var_interval
#' @param n How many genes to return, a positive whole number; all ranked
#'   genes if there are fewer. Default `2000L`.
#' @return A data frame with the columns of [var_interval()], the first `n`
#'   genes in rank order.
#' @examples
#' counts <- pbmc_small_counts()
#' fit <- infer_expression(counts[1:30, ],
#'                         cell_totals = Matrix::colSums(counts),
#'                         bin_count = 40L)
#' variable_genes(fit, n = 5L)
#' # Ranked by var alone, the order differs:
#' head(as.data.frame(fit)[order(-fit$var), c("gene", "var")], 5L)
#' @export
variable_genes <- function(x, n = 2000L, level = 0.9) {
    if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 ||
        (is.finite(n) && n != round(n))) {
        .stop("'n' must be a single positive whole number")
    }
    tab <- var_interval(x, level)
    left_out <- sum(is.na(tab$var_lower))
    if (left_out) {
        message(left_out, if (left_out == 1L) " gene" else " genes",
                " without a finite fit left out")
    }
    ranked <- utils::head(.rank_variable(tab), n)
    out <- tab[ranked, , drop = FALSE]
    rownames(out) <- NULL
    out
}

.check_level <- function(level) {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
        level <= 0 || level >= 1) {
        .stop("'level' must be a single number strictly between 0 and 1")
    }
}

# Row numbers of the genes with an interval, in rank order.
.rank_variable <- function(tab) {
    ord <- order(-tab$var_lower, -tab$var, seq_len(nrow(tab)), na.last = NA)
    ord[!is.na(tab$var_lower[ord])]
}

# The per-gene posterior of any kind of fit, in one shape.
.posterior <- function(x) {
    if (inherits(x, "quorvel")) {
        post <- list(genes = .gene_names(x), mu = unname(x$mu),
                     var = unname(x$var), lik = x$lik, var_k = x$var_k)
    } else if (is(x, "SummarizedExperiment")) {
        post <- .se_posterior(x)
    } else {
        .stop("'x' must be a fit of infer_expression(): a quorvel object ",
              "or the SummarizedExperiment it returned, not ",
              class(x)[1L])
    }
    lik <- post$lik
    if (!is.matrix(lik) || nrow(lik) != length(post$mu) ||
        ncol(lik) != length(post$var_k)) {
        .stop("'x' holds no weights over its variance grid that match its ",
              "genes")
    }
    finite_w <- rowSums(!is.finite(lik)) == 0
    post$ok <- is.finite(post$mu) & is.finite(post$var) & finite_w
    post$ok[post$ok] <- rowSums(lik[post$ok, , drop = FALSE]) > 0
    post
}

.se_posterior <- function(x) {
    md <- S4Vectors::metadata(x)$quorvel
    rd <- SummarizedExperiment::rowData(x)
    if (is.null(md) || is.null(md$lik) || is.null(md$var_k) ||
        !all(c("mu", "var") %in% names(rd))) {
        .stop("'x' carries no fit; run infer_expression() on it first")
    }
    genes <- rownames(x)
    if (is.null(genes)) genes <- paste0("gene", seq_len(nrow(x)))
    lik <- md$lik
    if (nrow(lik) != nrow(x) || !identical(rownames(lik), rownames(x))) {
        # Rows subset or reordered after the fit: follow them by name.
        at <- if (is.null(rownames(lik)) || is.null(rownames(x))) NA else
            match(rownames(x), rownames(lik))
        if (anyNA(at)) {
            .stop("the rows of 'x' do not match the fit's weights in ",
                  "metadata()$quorvel; fit it again after subsetting")
        }
        lik <- lik[at, , drop = FALSE]
    }
    list(genes = genes, mu = as.double(rd$mu), var = as.double(rd$var),
         lik = lik, var_k = md$var_k)
}

# The bounds for the genes marked `ok`, NA for the others. The running sum
# goes over the candidates in increasing order of variance, one double
# addition per candidate for all genes at once, so that it is the plain sum
# in that order on every platform (cumsum() may accumulate in extended
# precision).
.credible_bounds <- function(lik, var_k, ok, level) {
    low_p <- (1 - level) / 2
    high_p <- (1 + level) / 2
    lower <- upper <- rep(NA_real_, length(ok))
    w <- lik[ok, , drop = FALSE]
    total <- numeric(nrow(w))
    lo <- hi <- last <- rep(NA_real_, nrow(w))
    for (k in order(var_k)) {
        total <- total + w[, k]
        lo[is.na(lo) & total >= low_p] <- var_k[k]
        hi[is.na(hi) & total >= high_p] <- var_k[k]
        last[w[, k] > 0] <- var_k[k]
    }
    # A total rounded just below a threshold: the weight ends at the last
    # candidate that has any.
    hi[is.na(hi)] <- last[is.na(hi)]
    lo[is.na(lo)] <- last[is.na(lo)]
    lower[ok] <- lo
    upper[ok] <- hi
    list(lower = lower, upper = upper)
}
