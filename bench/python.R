# The R side of bench/python.py (item 8, the Python package against R):
#   Rscript python.R data DIR           the simulated 2,000 genes x 5,000
#                                       cells (seed 41, as item 4) as raw
#                                       float64: i, p, x, dim, totals
#   Rscript python.R routine DIR EVERY REPS
#                                       wall time of one pass of the native
#                                       routine over every EVERY-th gene,
#                                       REPS times; prints the times
#   Rscript python.R multicore DIR WORKERS
#                                       infer_expression() with
#                                       MulticoreParam(WORKERS): prints the
#                                       wall time, writes the results
args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages({
    library(Quorvel)
    library(Matrix)
})
mode <- args[1]
dir <- args[2]
put <- function(x, name) {
    con <- file(file.path(dir, paste0(name, ".bin")), "wb")
    writeBin(as.double(x), con, size = 8L, endian = "little")
    close(con)
}
sim <- sim_matrix(2000L, 5000L, seed = 41L)

if (mode == "data") {
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    put(sim$counts@i, "i")
    put(sim$counts@p, "p")
    put(sim$counts@x, "x")
    put(dim(sim$counts), "dim")
    put(sim$totals, "totals")
} else if (mode == "routine") {
    every <- as.integer(args[3])
    reps <- as.integer(args[4])
    routine <- native_routine()
    rows <- seq(1L, nrow(sim$counts), by = every)
    genes <- lapply(rows, function(r) as.double(sim$counts[r, ]))
    totals <- as.double(sim$totals)
    times <- numeric(reps)
    for (k in seq_len(reps)) {
        t0 <- proc.time()[["elapsed"]]
        for (g in genes) .Call(routine, g, totals, 0.001, 50, 160L, 1, 1)
        times[k] <- proc.time()[["elapsed"]] - t0
    }
    cat(sprintf("%.6f", times), sep = "\n")
} else if (mode == "multicore") {
    workers <- as.integer(args[3])
    t0 <- proc.time()[["elapsed"]]
    fit <- infer_expression(sim$counts, cell_totals = sim$totals,
                            BPPARAM = BiocParallel::MulticoreParam(workers),
                            progress = FALSE)
    wall <- proc.time()[["elapsed"]] - t0
    for (key in c("mu", "var_mu", "var")) put(fit[[key]], paste0("r_", key))
    put(fit$delta, "r_delta")
    put(fit$var_delta, "r_var_delta")
    put(t(fit$lik), "r_lik")
    cat(sprintf("%.3f\n", wall))
} else {
    stop("usage: python.R data|routine|multicore DIR ...")
}
