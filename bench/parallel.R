# R-layer overhead, parallel scaling and the comparison with sctransform,
# each run in a fresh child process (run.R drives it):
#   Rscript parallel.R overhead GENES CELLS WORKERS [BINS] OUT.rds
#       infer_expression() under LD_PRELOAD=time_shim.so: CPU time of the
#       whole run (manager and workers) against the CPU time spent inside the
#       native calls it made, summed over all processes;
#   Rscript parallel.R scaling GENES CELLS WORKERS OUT.rds
#       wall time of infer_expression() with MulticoreParam(WORKERS);
#   Rscript parallel.R vst GENES CELLS WORKERS OUT.rds
#       wall time of sctransform::vst() on the same simulated matrix, with a
#       multicore future plan of WORKERS (its parallel model fits use it);
#   Rscript parallel.R vst2 GENES CELLS WORKERS OUT.rds
#       the same with vst.flavor = "v2" (its glmGamPoi fits), as most users
#       now run it.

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
workers <- as.integer(args[4])
out <- args[length(args)]
# An optional sixth argument sets the bins (default 160); fewer bins make the
# native part cheaper and so the R layer's share easier to see.
bins <- if (length(args) >= 6L) as.integer(args[5]) else 160L
sim <- sim_matrix(genes, cells, seed = 41L)

param <- function(w) {
    if (w <= 1L && mode == "overhead") BiocParallel::SerialParam()
    else BiocParallel::MulticoreParam(w)
}
cpu_self <- function() sum(proc.time()[c("user.self", "sys.self")])
cpu_children <- function() sum(proc.time()[c("user.child", "sys.child")], na.rm = TRUE)
fit <- function(w) {
    infer_expression(sim$counts, cell_totals = sim$totals, bin_count = bins,
                     BPPARAM = param(w), progress = FALSE)
}

if (mode == "overhead") {
    shim <- Sys.getenv("QB_TIME_SHIM")
    dyn.load(shim)
    invisible(.Call("qb_native_time", TRUE))
    s0 <- cpu_self()
    k0 <- cpu_children()
    w0 <- bench::hires_time()
    res <- fit(workers)
    wall <- bench::hires_time() - w0
    self_cpu <- cpu_self() - s0
    reaped_cpu <- cpu_children() - k0
    native <- .Call("qb_native_time", TRUE)
    # Workers' CPU: as the shim saw them end, or as reaped, whichever saw more
    # (a worker not yet reaped is missing from the second).
    worker_cpu <- max(native[4], reaped_cpu)
    total_cpu <- self_cpu + worker_cpu
    saveRDS(list(genes = genes, cells = cells, workers = workers, wall = wall,
                 total_cpu = total_cpu, self_cpu = self_cpu, worker_cpu = worker_cpu,
                 workers_ended = native[5], native_cpu = native[1],
                 native_wall = native[2], calls = native[3],
                 overhead = total_cpu / native[1] - 1,
                 ok = native[3] == genes && all(is.finite(res$mu))),
            out)
} else if (mode == "scaling") {
    w0 <- bench::hires_time()
    res <- fit(workers)
    wall <- bench::hires_time() - w0
    saveRDS(list(genes = genes, cells = cells, workers = workers, wall = wall,
                 rate = genes / wall, ok = all(is.finite(res$mu))), out)
} else if (mode == "vst" || mode == "vst2") {
    suppressPackageStartupMessages(library(future))
    options(future.globals.maxSize = 8 * 1024^3)
    if (workers > 1L) {
        future::plan(future::multicore, workers = workers)
    } else {
        future::plan(future::sequential)
    }
    w0 <- bench::hires_time()
    res <- if (mode == "vst2") {
        suppressWarnings(sctransform::vst(sim$counts, vst.flavor = "v2", verbosity = 0))
    } else {
        suppressWarnings(sctransform::vst(sim$counts, verbosity = 0))
    }
    wall <- bench::hires_time() - w0
    saveRDS(list(genes = genes, cells = cells, workers = workers, wall = wall,
                 ok = is.matrix(res$y) && nrow(res$y) > 0), out)
} else {
    stop("usage: parallel.R overhead|scaling|vst|vst2 GENES CELLS WORKERS OUT.rds")
}
