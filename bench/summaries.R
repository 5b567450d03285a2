# Item 12: a gene's summaries alone (per_cell = FALSE: the collecting
# routine with per-cell results off) against the full call, on the genes of
# item 7, 160 bins, interleaved in one process; the order of the two
# alternates from one repetition to the next.
#   Rscript summaries.R CELLS REPS OUT.rds

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

cells <- as.integer(args[1])
reps <- as.integer(args[2])
collected <- getNativeSymbolInfo("_Quorvel_fit_gene_collected", "Quorvel")
fit <- function(g, n, per_cell) {
    .Call(collected, g, n, 0.001, 50, 160L, 1, 1, c(per_cell, TRUE))
}
timed <- function(g, n, per_cell) {
    t0 <- bench::hires_time()
    r <- fit(g, n, per_cell)
    list(time = bench::hires_time() - t0, result = r)
}

genes <- c(zero_heavy = 2e-5, moderate = 2e-4, high = 2e-3)
invisible(fit(c(0, 1, 2), c(10, 20, 30), TRUE))
invisible(fit(c(0, 1, 2), c(10, 20, 30), FALSE))
out <- list()
for (gname in names(genes)) {
    n <- sim_totals(cells, seed = 11L)
    g <- sim_gene(n, genes[[gname]], seed = 12L)
    t_full <- t_part <- numeric(reps)
    same <- TRUE
    for (r in seq_len(reps)) {
        if (r %% 2L == 1L) {
            a <- timed(g, n, TRUE)
            b <- timed(g, n, FALSE)
        } else {
            b <- timed(g, n, FALSE)
            a <- timed(g, n, TRUE)
        }
        t_full[r] <- a$time
        t_part[r] <- b$time
        want <- a$result
        want[c("delta", "var_delta")] <- list(NULL)
        same <- same && identical(b$result, want)
    }
    out[[gname]] <- list(full = stats::median(t_full), summaries = stats::median(t_part),
                         full_all = t_full, summaries_all = t_part, identical = same)
}
saveRDS(out, args[3])
