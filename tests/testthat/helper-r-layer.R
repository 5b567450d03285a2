# Fixtures and references for the tests of the R layer.

# A small UMI-like matrix: per-gene rates times log-normal cell depths, so
# that genes range from nearly silent to abundant. Every cell has counts.
sim_counts <- function(genes = 12L, cells = 30L, seed = 1L) {
    with_seed <- function(seed, code) {
        old <- if (exists(".Random.seed", globalenv())) {
            get(".Random.seed", globalenv())
        }
        on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
                else assign(".Random.seed", old, globalenv()))
        set.seed(seed)
        code
    }
    with_seed(seed, {
        depth <- exp(stats::rnorm(cells, log(400), 0.4))
        rate <- exp(seq(log(0.001), log(0.05), length.out = genes))
        m <- matrix(stats::rpois(genes * cells, outer(rate, depth)), genes,
                    cells)
        m[1L, ] <- 0L
        m[1L, 3L] <- 2L # one lonely count
        m[, colSums(m) == 0] <- 1L
        storage.mode(m) <- "integer"
        dimnames(m) <- list(sprintf("g%02d", seq_len(genes)),
                            sprintf("c%02d", seq_len(cells)))
        m
    })
}

quorvel_routine <- function() {
    get("_Quorvel_get_gene_expression_level", envir = asNamespace("Quorvel"))
}

# The reference: one .Call per gene, on that gene's counts as double and the
# cells' totals as double.
direct_calls <- function(counts, totals, var_min = 0.001, var_max = 50,
                         bin_count = 160L, prior_a = 1, prior_b = 1) {
    lapply(seq_len(nrow(counts)), function(g) {
        .Call(quorvel_routine(), as.double(counts[g, ]), as.double(totals),
              as.double(var_min), as.double(var_max), as.integer(bin_count),
              as.double(prior_a), as.double(prior_b))
    })
}

# Every number of the fit must be bit for bit the reference's.
expect_same_as_direct <- function(fit, ref) {
    for (g in seq_along(ref)) {
        r <- ref[[g]]
        expect_identical(unname(fit$mu[g]), r$mu)
        expect_identical(unname(fit$var_mu[g]), r$var_mu)
        expect_identical(unname(fit$var[g]), r$var)
        expect_identical(unname(fit$delta[g, ]), r$delta)
        expect_identical(unname(fit$var_delta[g, ]), r$var_delta)
        expect_identical(unname(fit$lik[g, ]), r$lik)
        expect_identical(fit$var_k, r$var_k)
    }
}

# Full library path for child R processes (R CMD check sets R_LIBS, a plain
# testthat run may not).
child_env <- function() {
    c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# The float nearest each double (as results in single precision are
# stored), back as doubles, with x's dimensions and names.
as_float <- function(x) {
    array(readBin(writeBin(as.vector(x), raw(), size = 4L), "double",
                  size = 4L, n = length(x)), dim(x), dimnames(x))
}

# Runs code with its console output and messages dropped.
quietly <- function(code) {
    invisible(suppressMessages(utils::capture.output(code)))
}

# Genes fitted in this process from here on, counted through a trace of
# the thread engine's submit; the trace goes when the caller ends.
count_fitted <- function() {
    n <- 0L
    quietly(trace(".engine_submit", where = asNamespace("Quorvel"),
                  print = FALSE, tracer = bquote(
        assign("n", get("n", .(environment())) + length(chunk$index),
               envir = .(environment())))))
    withr::defer(untrace_submit(), envir = parent.frame())
    function() n
}

untrace_submit <- function() {
    ns <- asNamespace("Quorvel")
    if (is(get(".engine_submit", envir = ns), "functionWithTrace")) {
        quietly(untrace(".engine_submit", where = ns))
    }
}
