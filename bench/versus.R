# Item 7: the native routine of this build against the build before the
# certified fast path (commit 52e8b3a), in one process: the earlier library
# is loaded under another name (QuorvelBefore.so), where its routine is
# found by symbol and every internal call binds within it.
#   Rscript versus.R calls BEFORE_SO CELLS REPS OUT.rds
#       one 160-bin call per gene type, the two builds interleaved REPS
#       times; medians, identity of the results and the fast path's counts
#   Rscript versus.R matrix BEFORE_SO GENES CELLS SUBSET WORKERS OUT.rds
#       the simulated matrix gene by gene: a subset serially (every
#       GENES / SUBSET-th gene), then all genes over WORKERS forked workers

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

bins <- 160L
new <- native_routine()
before_dll <- dyn.load(args[2])
old <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", before_dll)
dyn.load(Sys.getenv("QB_SWITCH"))
counters <- function(reset = TRUE) {
    k <- .Call("qb_fast_counters", reset)
    names(k) <- c("f_decided", "f_exact", "halvings_decided", "halvings_exact",
                  "bins_finished", "bins_skipped", "bar_setup", "likelihoods_bounded", "bound_misses",
                  "cells_grouped", "bars_skipped")
    k
}
call_with <- function(f, g, n) .Call(f, g, n, 0.001, 50, bins, 1, 1)
timed <- function(f, g, n) {
    t0 <- bench::hires_time()
    r <- call_with(f, g, n)
    list(time = bench::hires_time() - t0, result = r)
}

if (args[1] == "calls") {
    cells <- as.integer(args[3])
    reps <- as.integer(args[4])
    genes <- c(zero_heavy = 2e-5, moderate = 2e-4, high = 2e-3)
    out <- list()
    invisible(call_with(old, c(0, 1, 2), c(10, 20, 30)))  # warm up both
    invisible(call_with(new, c(0, 1, 2), c(10, 20, 30)))
    for (gname in names(genes)) {
        n <- sim_totals(cells, seed = 11L)
        g <- sim_gene(n, genes[[gname]], seed = 12L)
        t_old <- t_new <- numeric(reps)
        same <- TRUE
        counters(reset = TRUE)
        for (r in seq_len(reps)) {
            a <- timed(old, g, n)
            k0 <- counters(reset = TRUE)
            b <- timed(new, g, n)
            k <- counters(reset = TRUE)
            t_old[r] <- a$time
            t_new[r] <- b$time
            same <- same && identical(a$result, b$result)
        }
        out[[gname]] <- list(old = stats::median(t_old), new = stats::median(t_new),
                             old_all = t_old, new_all = t_new, identical = same,
                             counts = k, zero_share = mean(g <= 0.5),
                             grouped_share = k[["cells_grouped"]] / length(g),
                             zero_weight_bins = sum(b$result$lik == 0))
    }
    saveRDS(out, args[5])
} else if (args[1] == "matrix") {
    n_genes <- as.integer(args[3])
    cells <- as.integer(args[4])
    subset <- as.integer(args[5])
    workers <- as.integer(args[6])
    sm <- sim_matrix(n_genes, cells)
    rows <- lapply(seq_len(n_genes), function(i) as.double(sm$counts[i, ]))
    n <- as.double(sm$totals)
    pick <- unique(round(seq(1, n_genes, length.out = subset)))
    serial <- function(f) {
        t0 <- bench::hires_time()
        res <- lapply(rows[pick], function(g) call_with(f, g, n))
        list(time = bench::hires_time() - t0, res = res)
    }
    parallel_all <- function(f) {
        t0 <- bench::hires_time()
        res <- parallel::mclapply(rows, function(g) call_with(f, g, n), mc.cores = workers,
                                  mc.preschedule = TRUE)
        list(time = bench::hires_time() - t0, res = res)
    }
    s_new <- serial(new)
    s_old <- serial(old)
    p_new <- parallel_all(new)
    p_old <- parallel_all(old)
    saveRDS(list(serial_new = s_new$time, serial_old = s_old$time,
                 parallel_new = p_new$time, parallel_old = p_old$time,
                 genes_serial = length(pick), genes = n_genes, cells = cells,
                 workers = workers,
                 identical = identical(s_new$res, s_old$res) && identical(p_new$res, p_old$res)),
            args[7])
} else {
    stop("usage: versus.R calls|matrix ...")
}
