# Credible intervals of the variance of the log-fold changes, and the genes
# ranked by their lower end.

# The interval by definition, computed another way: the weights as a
# density over log variance, each spread evenly over its bin (cut at the
# geometric midpoints of the grid, the outer bins mirrored about their
# point), its distribution function integrated numerically and each
# quantile found by a root search.
reference_interval <- function(w, v, level) {
    o <- order(v)
    w <- w[o]
    v <- v[o]
    k <- length(v)
    mids <- sqrt(v[-1L] * v[-k])
    edges <- log(c(v[1L]^2 / mids[1L], mids, v[k]^2 / mids[k - 1L]))
    density <- function(x) {
        bin <- findInterval(x, edges, rightmost.closed = TRUE)
        inside <- bin >= 1L & bin <= k
        out <- numeric(length(x))
        out[inside] <- w[bin[inside]] / diff(edges)[bin[inside]]
        out
    }
    cdf <- function(x) {
        sum(vapply(seq_len(k), function(b) {
            top <- min(x, edges[b + 1L])
            if (top <= edges[b]) 0 else
                stats::integrate(density, edges[b], top,
                                 rel.tol = 1e-12)$value
        }, numeric(1L)))
    }
    quantile_at <- function(p) {
        exp(stats::uniroot(function(x) cdf(x) - p, range(edges),
                           tol = 1e-13)$root)
    }
    c(quantile_at((1 - level) / 2), quantile_at((1 + level) / 2))
}

# A fit with hand-made weights over a hand-made grid.
fake_fit <- function(lik, var_k, mu = NULL, var = NULL) {
    genes <- rownames(lik)
    if (is.null(mu)) {
        mu <- stats::setNames(-as.double(seq_len(nrow(lik))), genes)
    }
    if (is.null(var)) var <- stats::setNames(drop(lik %*% var_k), genes)
    structure(list(mu = mu, var_mu = mu * 0, var = var, lik = lik,
                   var_k = var_k,
                   delta = matrix(0, nrow(lik), 1L,
                                  dimnames = list(genes, NULL))),
              class = "quorvel")
}

grid <- c(0.01, 0.1, 1, 10, 100)
weights <- rbind(
    spread = c(0.02, 0.03, 0.5, 0.4, 0.05),
    middle_bin = c(0, 0, 1, 0, 0),
    first_bin = c(1, 0, 0, 0, 0),
    last_bin = c(0, 0, 0, 0, 1),
    on_threshold = c(0.25, 0.25, 0.25, 0.25, 0), # cum hits 0.25, 0.75 exactly
    uneven = c(0.7, 0.1, 0.1, 0.05, 0.05))
asc <- fake_fit(weights, grid)

test_that("intervals are the quantiles of the density over log variance", {
    for (level in c(0.9, 0.5, 0.99, 0.1)) {
        iv <- suppressMessages(var_interval(asc, level))
        expect_identical(names(iv), c("gene", "mu", "var", "var_lower",
                                      "var_upper", "var_bins"))
        expect_identical(iv$gene, rownames(weights))
        expect_identical(iv$var, unname(asc$var))
        for (g in seq_len(nrow(weights))) {
            expect_equal(c(iv$var_lower[g], iv$var_upper[g]),
                         reference_interval(weights[g, ], grid, level),
                         tolerance = 1e-9,
                         label = paste(rownames(weights)[g], level))
        }
    }
    # All the weight in one bin of a grid of factor 10: the bin spans half
    # a decade either side, and the 90 % interval 0.45 of a decade.
    iv <- suppressMessages(var_interval(asc, 0.9))
    one <- iv[match(c("middle_bin", "first_bin", "last_bin"), iv$gene), ]
    expect_equal(one$var_lower, c(1, 0.01, 100) * 10^-0.45, tolerance = 1e-14)
    expect_equal(one$var_upper, c(1, 0.01, 100) * 10^0.45, tolerance = 1e-14)
    expect_equal(one$var_bins, rep(0.9, 3L), tolerance = 1e-14)
    # The running sum meets 0.25 and 0.75 exactly at the edges of bins.
    iv <- suppressMessages(var_interval(asc, 0.5))
    at <- iv$gene == "on_threshold"
    expect_equal(c(iv$var_lower[at], iv$var_upper[at], iv$var_bins[at]),
                 c(10^-1.5, 10^0.5, 2), tolerance = 1e-14)
})

test_that("var_bins counts the bins covered, parts by their share", {
    # Uneven steps: bins cut at the geometric midpoints, each outer bin as
    # wide as its inner half.
    v <- c(1, 4, 16, 256)
    lik <- rbind(two_halves = c(0, 0.5, 0.5, 0),   # 0.05 into bin 2 ...
                 spread = c(0.25, 0.25, 0.25, 0.25))
    iv <- var_interval(fake_fit(lik, v), 0.9)
    # two_halves: from 0.1 of bin 2 to 0.9 of bin 3.
    expect_equal(iv$var_bins, c(0.9 + 0.9, 0.8 + 1 + 1 + 0.8),
                 tolerance = 1e-14)
    expect_equal(iv$var_lower[1L], exp(log(2) + 0.1 * log(4)),
                 tolerance = 1e-14)
    expect_equal(iv$var_upper[1L], exp(log(8) + 0.9 * log(8)),
                 tolerance = 1e-14)
    # The last bin runs from 64 to 1024 in log scale.
    expect_equal(iv$var_upper[2L], exp(log(64) + 0.8 * log(16)),
                 tolerance = 1e-14)
    expect_equal(iv$var_lower[2L], exp(log(0.5) + 0.2 * log(4)),
                 tolerance = 1e-14)
})

test_that("a coarse grid is named once, with the fix", {
    narrow <- "intervals of var of %s genes span fewer than two bins"
    cases <- list(
        list(w = weights, level = 0.1, says = sprintf(narrow, "6 of 6")),
        list(w = weights[c("middle_bin", "first_bin", "uneven"), ],
             level = 0.9, says = sprintf(narrow, "2 of 3")),
        list(w = weights[c("uneven", "on_threshold"), ], level = 0.9,
             says = NULL),
        # Half of the genes (middle, first and last bin) is not most.
        list(w = weights, level = 0.9, says = NULL))
    for (case in cases) {
        fx <- fake_fit(case$w, grid)
        got <- testthat::capture_messages(var_interval(fx, case$level))
        if (is.null(case$says)) {
            expect_length(got, 0L)
        } else {
            expect_length(got, 1L)
            expect_match(got, case$says, fixed = TRUE)
            expect_match(got, "narrower var_min/var_max or more bins")
        }
    }
    # variable_genes() says it once too.
    expect_length(testthat::capture_messages(
        variable_genes(asc, level = 0.1)), 1L)
})

test_that("a grid in any order gives the intervals of the sorted grid", {
    for (perm in list(5:1, c(3L, 1L, 5L, 2L, 4L))) {
        shuffled <- fake_fit(weights[, perm], grid[perm], var = asc$var)
        expect_identical(suppressMessages(var_interval(shuffled, 0.8)),
                         suppressMessages(var_interval(asc, 0.8)))
    }
})

test_that("the running sum is plain double addition, and the total rounds", {
    # Ten weights of 0.1: in double the running sum is 0.7999999999999999
    # at the 8th bin, so a threshold of 0.8 (level 0.6) is reached a hair
    # into the 9th bin, at its lower edge 2^7.5.
    v <- 2^(0:9)
    tenth <- fake_fit(matrix(0.1, 1L, 10L, dimnames = list("g", NULL)), v)
    iv <- var_interval(tenth, 0.6)
    expect_equal(c(iv$var_lower, iv$var_upper), c(2^1.5, 2^7.5),
                 tolerance = 1e-14)
    # The total is 0.9999999999999999, below a threshold of 1: the interval
    # ends at the upper edge of the last weighted bin.
    iv <- var_interval(tenth, 1 - 2^-53)
    expect_equal(c(iv$var_lower, iv$var_upper), c(2^-0.5, 2^9.5),
                 tolerance = 1e-14)
    # One candidate: no width to spread over.
    expect_message(iv <- var_interval(fake_fit(
        matrix(1, 1L, 1L, dimnames = list("g", NULL)), 0.3)),
        "1 of 1 genes span fewer than two bins")
    expect_identical(c(iv$var_lower, iv$var_upper), c(0.3, 0.3))
})

test_that("genes without a finite fit get NA and are left out with a count", {
    lik <- rbind(weights,
                 nan_fit = NaN,
                 one_nan = c(0.2, NaN, 0.3, 0.3, 0.2),
                 no_weight = 0)
    mu <- stats::setNames(c(-(1:6), NaN, -8, -9), rownames(lik))
    var <- stats::setNames(c(drop(weights %*% grid), NaN, 1, 1), rownames(lik))
    fx <- fake_fit(lik, grid, mu, var)
    iv <- suppressMessages(var_interval(fx))
    bad <- c("nan_fit", "one_nan", "no_weight")
    expect_true(all(is.na(iv[iv$gene %in% bad,
                             c("var_lower", "var_upper", "var_bins")])))
    expect_identical(iv[1:6, ], suppressMessages(var_interval(asc)))
    got <- testthat::capture_messages(vg <- variable_genes(fx))
    expect_true(any(grepl("^3 genes without a finite fit left out", got)))
    expect_identical(vg, suppressMessages(variable_genes(asc)))
    got <- testthat::capture_messages(variable_genes(
        fake_fit(lik[c(1L, 7L), ], grid, mu[c(1L, 7L)], var[c(1L, 7L)])))
    expect_identical(got, "1 gene without a finite fit left out\n")
})

test_that("variable genes rank by var_lower, then var, then gene order", {
    lik <- rbind(a = c(0, 0.5, 0.5, 0, 0),     # lower 0.1, var 0.55
                 b = c(0, 0, 1, 0, 0),         # lower 1, var 1
                 c = c(0, 0.5, 0, 0.5, 0),     # lower 0.1, var 5.05
                 d = c(0, 0, 1, 0, 0),         # as b
                 e = c(0, 0, 0.5, 0, 0.5),     # lower 1, var 50.5
                 f = c(0.06, 0, 0, 0.94, 0))   # lower 0.01 at 0.9, 10 at 0.8
    fx <- fake_fit(lik, grid)
    vg <- suppressMessages(variable_genes(fx))
    expect_identical(vg$gene, c("e", "b", "d", "c", "a", "f"))
    expect_identical(rownames(vg), as.character(1:6))
    expect_identical(suppressMessages(variable_genes(fx, n = 2L)), vg[1:2, ])
    expect_identical(suppressMessages(variable_genes(fx, n = Inf)), vg)
    # A narrower interval lifts 'f', whose 6 % of weight at the bottom of
    # the grid no longer reaches the lower tail.
    expect_identical(suppressMessages(variable_genes(fx, level = 0.8))$gene,
                     c("f", "e", "b", "d", "c", "a"))
})

test_that("bad arguments are refused by name", {
    for (level in list(0, 1, -0.5, 1.5, NA_real_, NaN, Inf, "0.9",
                       c(0.5, 0.9), NULL)) {
        expect_error(var_interval(asc, level),
                     "'level' must be a single number strictly between 0 and 1",
                     label = deparse(level))
        expect_error(variable_genes(asc, level = level), "'level'")
    }
    for (n in list(0, -1, 2.5, NA, "10", 1:2)) {
        expect_error(variable_genes(asc, n = n),
                     "'n' must be a single positive whole number",
                     label = deparse(n))
    }
    expect_error(var_interval(matrix(1)),
                 "'x' must be a fit of infer_expression")
})

counts <- sim_counts(genes = 12L, cells = 30L)
fit <- infer_expression(counts, bin_count = 16L, progress = FALSE)

test_that("intervals of a real fit follow its weights and hold var", {
    iv <- var_interval(fit)
    expect_identical(iv$mu, unname(fit$mu))
    for (g in seq_len(nrow(counts))) {
        expect_equal(c(iv$var_lower[g], iv$var_upper[g]),
                     reference_interval(fit$lik[g, ], fit$var_k, 0.9),
                     tolerance = 1e-9)
    }
    expect_true(all(iv$var_lower < iv$var_upper))
    expect_true(all(iv$var_lower <= iv$var & iv$var <= iv$var_upper))
})

test_that("a SingleCellExperiment and a file read back give the fit's genes", {
    skip_if_not_installed("SingleCellExperiment")
    sce <- SingleCellExperiment::SingleCellExperiment(
        assays = list(counts = counts))
    sce <- infer_expression(sce, bin_count = 16L, progress = FALSE)
    expect_identical(var_interval(sce), var_interval(fit))
    expect_identical(variable_genes(sce, n = 5L), variable_genes(fit, n = 5L))
    # Rows subset or reordered after the fit are followed by name.
    rows <- c("g07", "g02", "g11")
    expect_identical(var_interval(sce[rows, ]),
                     `rownames<-`(var_interval(fit)[c(7L, 2L, 11L), ], NULL))
    plain <- SingleCellExperiment::SingleCellExperiment(
        assays = list(counts = counts))
    expect_error(var_interval(plain), "'x' carries no fit")

    skip_if_not_installed("HDF5Array")
    skip_if_not_installed("rhdf5")
    file <- tempfile(fileext = ".h5")
    on.exit(unlink(file))
    infer_expression(counts, bin_count = 16L, progress = FALSE, output = file)
    expect_identical(var_interval(read_quorvel_h5(file)), var_interval(fit))
})

test_that("the variable plot marks the chosen genes", {
    png(tmp <- tempfile(fileext = ".png"))
    on.exit({
        dev.off()
        unlink(tmp)
    })
    top <- match(variable_genes(fit, n = 3L)$gene, rownames(counts))
    expect_identical(plot(fit, type = "variable", label = 3L), top)
    expect_identical(plot(fit, type = "variable", genes = c("g05", "g02")),
                     c(5L, 2L))
    expect_error(plot(fit, type = "variable", level = 2), "'level'")
})
