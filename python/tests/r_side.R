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
    # The battery of bench/identity.R, one list with the R tests' (NaN
    # terms, zero-weight bins, signs and sizes of the priors and grids,
    # counts of the wrong length), less its few genes of more than 2,000
    # cells, which add time and no new kind of case.
    source(file.path(here, "..", "..", "tests", "testthat", "helper-identity.R"))
    cases <- Filter(function(cs) length(cs$n) <= 2000L, identity_cases())
    for (k in seq_along(cases)) {
        cs <- cases[[k]]
        dir <- file.path(out, sprintf("case%03d", k))
        dir.create(dir, showWarnings = FALSE)
        put_lines(cs$name, "name", dir)
        put(cs$g, "g", dir)
        put(cs$n, "n", dir)
        put(c(cs$var_min, cs$var_max, cs$K, cs$a, cs$b), "params", dir)
        run <- identity_run_case(cs)
        res <- run$result
        put_lines(run$warnings, "warnings", dir)
        put_lines(run$printed, "console", dir)
        if (inherits(res, "case_error")) {
            put_lines(res, "error", dir)
        } else {
            for (key in names(res)) put(res[[key]], key, dir)
        }
    }
} else {
    stop("usage: r_side.R pbmc|sim|cases OUT_DIR [EVERY]")
}
