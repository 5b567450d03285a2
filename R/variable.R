# The posterior over the variance grid put to use: credible intervals of each
# gene's variance of the log-fold changes, and the genes confidently
# variable.

#' Credible intervals of each gene's variability
#'
#' Every gene's fit carries the posterior weight of each candidate variance
#' of the log-fold changes (`lik` over the grid `var_k`), not only its mean
#' `var`. `var_interval()` turns these weights into an equal-tailed credible
#' interval of the variance that resolves between the grid's points.
#'
#' The weights are read as a density over the log of the variance: each
#' candidate's weight spread uniformly in `log(var)` over the candidate's
#' own bin. The bins are cut at the geometric midpoints between
#' neighbouring candidates (`sqrt(var_k[i] * var_k[i + 1])`, the grid being
#' sorted first); the first and the last bin reach as far beyond their
#' candidate as towards their one neighbour, so that every candidate sits in
#' the middle of its bin in log scale. The bounds may therefore lie up to
#' half a grid step outside `[var_min, var_max]`. `var_lower` and
#' `var_upper` are the quantiles `(1 - level) / 2` and `(1 + level) / 2` of
#' this density: the weights are added up in increasing order of variance in
#' double precision, and within the bin where the running sum reaches the
#' threshold the bound is interpolated linearly in `log(var)`. A gene whose
#' weight sits in a single candidate thus gets an interval of `level` times
#' that bin's width around it, and `var` lies inside its interval unless the
#' posterior is strongly skewed. Should rounding leave the weights' total
#' just short of `(1 + level) / 2` (only for a `level` within about `1e-15`
#' of 1), the bound is the upper end of the last bin with a positive weight.
#' A grid of one candidate gives that candidate as both ends.
#'
#' `var_bins` is the number of bins the interval covers, counting the bins
#' it covers in part by the share of their width in `log(var)` (a gene held
#' by one bin has `level` there). When it is below 2 for most genes, the
#' grid is too coarse to tell their variances apart and a message says so:
#' a narrower `var_min`/`var_max` or a larger `bin_count` in
#' [infer_expression()] resolves them better.
#'
#' A gene without a finite fit (a non-finite `mu` or `var`, a weight that is
#' not finite, or no positive weight) gets `NA` for both ends and for
#' `var_bins`.
#'
#' @param x A fit: a `quorvel` object from [infer_expression()] or
#'   [read_quorvel_h5()], or a SummarizedExperiment / SingleCellExperiment
#'   returned by [infer_expression()] (its `rowData()` and
#'   `metadata()$quorvel` are read).
#' @param level Probability of the interval, strictly between 0 and 1.
#'   Default `0.9`.
#' @return A data frame with one row per gene, in the genes' order, and the
#'   columns `gene`, `mu`, `var` (the fit's posterior means), `var_lower`,
#'   `var_upper` and `var_bins`.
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
    .var_interval(x, level)
}

# `advise = FALSE` leaves out the message on a coarse grid, for a second
# table of the same fit.
.var_interval <- function(x, level, advise = TRUE) {
    .check_level(level)
    post <- .posterior(x)
    bounds <- .credible_bounds(post$lik, post$var_k, post$ok, level)
    if (advise) .advise_grid(bounds$bins, level)
    data.frame(gene = post$genes, mu = post$mu, var = post$var,
               var_lower = bounds$lower, var_upper = bounds$upper,
               var_bins = bounds$bins, stringsAsFactors = FALSE)
}

# One message when most intervals lie within less than two bins: the grid
# then limits how finely the genes' variances are told apart.
.advise_grid <- function(bins, level) {
    bins <- bins[!is.na(bins)]
    narrow <- sum(bins < 2)
    if (length(bins) && narrow > length(bins) / 2) {
        message(sprintf(paste0(
            "the %s %% intervals of var of %s of %s genes span fewer than ",
            "two bins of the variance grid; a narrower var_min/var_max or ",
            "more bins (bin_count) resolve them better"),
            format(100 * level), format(narrow, big.mark = ","),
            format(length(bins), big.mark = ",")))
    }
}

#' Genes confidently variable
#'
#' Ranks genes by the lower end of the credible interval of their variance
#' of the log-fold changes ([var_interval()]), so that a gene seen in a
#' handful of cells, whose large `var` is poorly determined, does not rank
#' above a well-measured one.
#'
#' Genes are ordered by `var_lower`, decreasing; ties by `var`,
#' decreasing, then by their order in the fit. Genes without a finite fit are left out, and a message gives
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
    o <- order(var_k)
    w <- lik[ok, o, drop = FALSE]
    edges <- .bin_edges(log(var_k[o]))
    p <- c((1 - level) / 2, (1 + level) / 2)
    n <- nrow(w)
    # Per threshold: the bin where it is reached and the share of that bin's
    # weight below it.
    at <- frac <- matrix(NA_real_, n, 2L)
    total <- numeric(n)
    last <- rep(NA_real_, n)
    for (k in seq_len(ncol(w))) {
        before <- total
        total <- total + w[, k]
        for (j in 1:2) {
            hit <- is.na(at[, j]) & total >= p[j]
            at[hit, j] <- k
            # Rounding of the sum may put the share a hair above 1.
            frac[hit, j] <- pmin(1, (p[j] - before[hit]) / w[hit, k])
        }
        last[w[, k] > 0] <- k
    }
    # A total rounded just below a threshold: the end of the last bin that
    # has any weight.
    short <- is.na(at)
    at[short] <- last[row(at)[short]]
    frac[short] <- 1
    width <- diff(edges)
    log_at <- function(j) edges[at[, j]] + frac[, j] * width[at[, j]]
    bins <- ifelse(at[, 1L] == at[, 2L], frac[, 2L] - frac[, 1L],
                   (1 - frac[, 1L]) + frac[, 2L] + at[, 2L] - at[, 1L] - 1)
    out <- rep(NA_real_, length(ok))
    lower <- upper <- spans <- out
    lower[ok] <- exp(log_at(1L))
    upper[ok] <- exp(log_at(2L))
    spans[ok] <- bins
    # A one-point grid has a bin of no width: both ends are the point.
    if (length(var_k) == 1L) lower[ok] <- upper[ok] <- var_k
    list(lower = lower, upper = upper, bins = spans)
}

# Edges of the bins over log variance: midpoints between neighbouring grid
# points, and the outer bins as wide on their open side as on the other.
.bin_edges <- function(l) {
    k <- length(l)
    if (k == 1L) return(c(l, l))
    mid <- (l[-1L] + l[-k]) / 2
    c(l[1L] - (mid[1L] - l[1L]), mid, l[k] + (l[k] - mid[k - 1L]))
}
