# Parallel efficiency of infer_expression() against what the machine itself
# allows, each run in a fresh child process (run.R drives it):
#   Rscript efficiency.R run GENES CELLS BINS WORKERS OUT.rds
#       wall time of infer_expression() with MulticoreParam(WORKERS), or
#       SerialParam() with 1;
#   Rscript efficiency.R ceiling GENES CELLS BINS WORKERS OUT.rds
#       wall time of the same native calls with no R layer: every gene's
#       counts made a vector beforehand, then WORKERS forked processes, each
#       calling the routine on every WORKERS-th gene of the costliest-first
#       order, all started at once.
# On a shared or virtual machine one core's speed falls as more of them
# work (here 1.1 to 1.8 times slower per call with 4 to 15 busy), so the
# ceiling's own efficiency tells how much of the shortfall is the machine's.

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
genes <- as.integer(args[2])
cells <- as.integer(args[3])
bins <- as.integer(args[4])
workers <- as.integer(args[5])
out <- args[6]
sim <- sim_matrix(genes, cells, seed = 41L)

if (mode == "run") {
    param <- if (workers <= 1L) BiocParallel::SerialParam() else
        BiocParallel::MulticoreParam(workers)
    w0 <- bench::hires_time()
    res <- infer_expression(sim$counts, cell_totals = sim$totals,
                            bin_count = bins, BPPARAM = param,
                            progress = FALSE)
    wall <- bench::hires_time() - w0
    # A digest of the whole fit, to compare builds and worker counts.
    f <- tempfile()
    saveRDS(unclass(res), f, compress = FALSE)
    saveRDS(list(wall = wall, ok = all(is.finite(res$mu)),
                 md5 = unname(tools::md5sum(f))), out)
    unlink(f)
} else if (mode == "ceiling") {
    routine <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
    dense <- lapply(seq_len(genes), function(g) as.double(sim$counts[g, ]))
    nz <- vapply(dense, function(x) sum(x != 0), 1)
    order_ <- order(nz)
    fit_share <- function(k) {
        for (g in order_[seq(k, genes, by = workers)]) {
            .Call(routine, dense[[g]], sim$totals, 0.001, 50, bins, 1, 1)
        }
        TRUE
    }
    w0 <- bench::hires_time()
    ok <- if (workers <= 1L) fit_share(1L) else
        unlist(parallel::mclapply(seq_len(workers), fit_share,
                                  mc.cores = workers, mc.preschedule = FALSE))
    wall <- bench::hires_time() - w0
    saveRDS(list(wall = wall, ok = all(ok)), out)
} else {
    stop("usage: efficiency.R run|ceiling GENES CELLS BINS WORKERS OUT.rds")
}
