# Item 12: a gene's summaries alone (per_cell = FALSE: the thread engine
# with per-cell results off) against the full call, on the genes of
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
engine <- getNativeSymbolInfo("_Quorvel_threads", "Quorvel")
# One gene in a one-thread engine: a chunk of one row.
fit <- function(g, n, per_cell) {
    e <- .Call(engine, "open", NULL, list(
        cell_totals = as.double(n),
        params = list(var_min = 0.001, var_max = 50, bin_count = 160L,
                      prior_a = 1, prior_b = 1),
        options = list(threads = 1L, per_cell = per_cell)))
    on.exit(.Call(engine, "close", e, NULL))
    .Call(engine, "submit", e, list(n = 1L, data = matrix(as.double(g), 1L),
                                    order = 1L))
    r <- .Call(engine, "collect", e, NULL)
    r[c("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k", "warnings")]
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
