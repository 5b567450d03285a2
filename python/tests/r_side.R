# The R side of the Python package's identity tests: fits with the installed
# R package and writes inputs and results where pytest reads them. Numbers
# go out as raw little-endian float64, so no bit is lost on the way.
#   Rscript r_side.R pbmc OUT_DIR         bundled counts: infer_expression()
#                                         and write_h5ad()
#   Rscript r_side.R sim OUT_DIR EVERY    the simulated 2,000 genes x 5,000
#                                         cells of bench/, every EVERY-th gene
#   Rscript r_side.R cases OUT_DIR        awkward genes through the routine
# Run from anywhere; bench/common.R is found from this file's place.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "..", "..", "bench", "common.R"))
suppressPackageStartupMessages(library(Quorvel))
mode <- args[1]
out <- args[2]
dir.create(out, showWarnings = FALSE, recursive = TRUE)

put <- function(x, name, dir = out) {
    con <- file(file.path(dir, paste0(name, ".bin")), "wb")
    writeBin(as.double(x), con, size = 8L, endian = "little")
    close(con)
}
put_lines <- function(x, name, dir = out) {
    writeLines(enc2utf8(as.character(x)), file.path(dir, paste0(name, ".txt")),
               useBytes = TRUE)
}

# A fit's parts; the matrices genes x cells in R's column-major order, i.e.
# cells x genes read row-major.
put_fit <- function(fit, dir = out) {
    for (key in c("mu", "var_mu", "var", "var_k", "cell_totals")) put(fit[[key]], key, dir)
    put(fit$delta, "delta", dir)
    put(fit$var_delta, "var_delta", dir)
    put(t(fit$lik), "lik", dir)  # genes x bins, row-major
    put_lines(names(fit$warnings), "warned_genes", dir)
    put_lines(unname(fit$warnings), "warnings", dir)
}

quiet_fit <- function(...) withCallingHandlers(
    infer_expression(..., progress = FALSE),
    warning = function(w) invokeRestart("muffleWarning"))

if (mode == "pbmc") {
    counts <- pbmc_small_counts()
    fit <- quiet_fit(counts)
    put_fit(fit)
    put_lines(rownames(counts), "genes")
    write_h5ad(fit, file.path(out, "pbmc.h5ad"))
    for (level in c(0.5, 0.9, 0.99)) {
        tab <- var_interval(fit, level)
        put(tab$var_lower, sprintf("var_lower_%g", level))
        put(tab$var_upper, sprintf("var_upper_%g", level))
        # var_bins came with the interpolated interval (bounds between the
        # grid's points); without it R has the earlier definition.
        if (!is.null(tab$var_bins)) put(tab$var_bins, sprintf("var_bins_%g", level))
    }
    put_lines(suppressMessages(variable_genes(fit, n = 30L))$gene, "variable_genes")
    # A coarse grid, whose intervals span fewer than two bins: R's advice.
    coarse <- quiet_fit(counts[1:30, ], cell_totals = Matrix::colSums(counts),
                        bin_count = 2L)
    put_lines(capture.output(invisible(var_interval(coarse)), type = "message"),
              "advice")
    # A grid of few bins and other priors, with totals given.
    totals <- Matrix::colSums(counts) * 1.5
    fit <- quiet_fit(counts[1:40, ], cell_totals = totals, bin_count = 7L,
                     var_min = 0.01, var_max = 3, prior_a = 0.5, prior_b = 0)
    dir.create(file.path(out, "small"), showWarnings = FALSE)
    put_fit(fit, file.path(out, "small"))
} else if (mode == "sim") {
    every <- as.integer(args[3])
    sim <- sim_matrix(2000L, 5000L, seed = 41L)
    counts <- sim$counts[seq(1L, 2000L, by = every), , drop = FALSE]
    # The genes x cells matrix's compressed columns are the cells; pytest
    # rebuilds it from these.
    put(counts@i, "i")
    put(counts@p, "p")
    put(counts@x, "x")
    put(dim(counts), "dim")
    put(sim$totals, "totals")
    put_lines(rownames(counts), "genes")
    workers <- as.integer(Sys.getenv("QUORVEL_TEST_WORKERS", "4"))
    fit <- quiet_fit(counts, cell_totals = sim$totals,
                     BPPARAM = if (workers > 1L) BiocParallel::MulticoreParam(workers) else
                         BiocParallel::SerialParam())
    put_fit(fit)
} else if (mode == "cases") {
    routine <- native_routine()
    cases <- list()
    add <- function(name, g, n, K = 160L, var_min = 0.001, var_max = 50, a = 1, b = 1) {
        cases[[length(cases) + 1L]] <<- list(name = name, g = g, n = n, K = as.integer(K),
                                             var_min = var_min, var_max = var_max, a = a, b = b)
    }
    # The awkward genes of bench/identity.R: NaN terms, zero-weight bins,
    # signs and sizes of the priors and grids, counts of the wrong length.
    for (N in c(1L, 7L, 100L)) {
        n <- sim_totals(N, seed = N)
        g <- sim_gene(n, 3e-3, seed = N + 17L)
        for (K in c(1L, 2L, 10L)) add(sprintf("sim N=%d K=%d", N, K), g, n, K = K)
    }
    n <- sim_totals(300L, seed = 11L)
    g <- sim_gene(n, 1e-3, seed = 12L)
    add("prior a=0 b=0", g, n, a = 0, b = 0)
    add("prior b negative", g, n, b = -0.5)
    add("prior b large", g, n, b = 1e6)
    add("wide grid", g, n, K = 200L, var_min = 1e-6, var_max = 1e3)
    add("reversed grid", g, n, K = 30L, var_min = 10, var_max = 0.1)
    add("bins 0", g, n, K = 0L)
    add("all zero", numeric(300), n)
    add("one nonzero", replace(numeric(300), 17, 4), n)
    add("huge counts", g * 1000 + 1, n)
    add("counts shorter", g[1:250], n)
    add("counts empty", numeric(0), n[1:20], K = 12L)
    add("counts longer", c(g, 1, 2, 3), n)
    add("no cells", numeric(0), numeric(0), K = 8L)
    add("fractional counts", g * 0.37, n)
    add("negative count", replace(g, 3, -2), n)
    n <- n[1:20]
    g <- g[1:20]
    add("NaN count", replace(g, 5, NaN), n, K = 3L)
    add("NA count", replace(g, 5, NA), n, K = 3L)
    add("Inf count", replace(g, 5, Inf), n, K = 3L)
    add("NaN total", g, replace(n, 9, NaN), K = 3L)
    add("zero total", g, replace(n, 9, 0), K = 3L)
    add("NaN var_min", g, n, K = 3L, var_min = NaN)
    add("NaN prior_b", g, n, K = 3L, b = NaN)
    add("zero variance", g, n, K = 3L, var_min = 0)
    add("negative prior_a", numeric(20), n, K = 4L, a = -5)
    add("three zero cells", replace(rep(3, 20), c(1, 2, 20), 0), n, K = 5L)
    n <- sim_totals(2000L, seed = 21L)
    g <- sim_gene(n, 2e-4, seed = 22L)
    add("fast prior b=0", g, n, b = 0)
    add("fast prior b negative", g, n, b = -0.3)
    add("fast one bin", g, n, K = 1L, var_min = 2)
    add("fast 400 bins", g[1:500], n[1:500], K = 400L)
    add("fast huge exponents", replace(g, c(3, 40), c(400, 900)), n, var_max = 80)
    add("fast NaN count", replace(g, 7, NaN), n, K = 4L)
    add("fast Inf total", g, replace(n, 11, Inf), K = 4L)
    add("fast counts shorter", g[1:1990], n, K = 6L)
    add("tiny cell totals", g, replace(n, 1:30, 10^-(1:30 * 10)), K = 40L)
    g3 <- sim_gene(n, 3e-3, seed = 23L)
    add("zero-weight bins, NaN total", g3, replace(n, 5, NaN), K = 8L)
    add("zero-weight bins, negative count", replace(g3, 9, -1), n)
    add("high expression 2000", g3, n)

    for (k in seq_along(cases)) {
        cs <- cases[[k]]
        dir <- file.path(out, sprintf("case%03d", k))
        dir.create(dir, showWarnings = FALSE)
        put_lines(cs$name, "name", dir)
        put(cs$g, "g", dir)
        put(cs$n, "n", dir)
        put(c(cs$var_min, cs$var_max, cs$K, cs$a, cs$b), "params", dir)
        warns <- character()
        printed <- character()
        con <- textConnection("printed", "w", local = TRUE)
        sink(con, type = "message")
        res <- tryCatch(
            withCallingHandlers(
                .Call(routine, cs$g, cs$n, cs$var_min, cs$var_max, cs$K, cs$a, cs$b),
                warning = function(w) {
                    warns <<- c(warns, conditionMessage(w))
                    invokeRestart("muffleWarning")
                }),
            error = function(e) structure(conditionMessage(e), class = "case_error"),
            finally = {
                sink(type = "message")
                close(con)
            })
        put_lines(warns, "warnings", dir)
        put_lines(printed, "console", dir)
        if (inherits(res, "case_error")) {
            put_lines(res, "error", dir)
        } else {
            for (key in names(res)) put(res[[key]], key, dir)
        }
    }
} else {
    stop("usage: r_side.R pbmc|sim|cases OUT_DIR [EVERY]")
}
