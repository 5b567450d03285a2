# Peak resident memory, read from /proc/<pid>/status (VmHWM, reset through
# clear_refs just before the measured work), against what the work must
# hold: input + results + the two per-bin tables (2 x bins x cells x 8 B).
# Usage (run.R drives it):
#   Rscript memory.R native CELLS OUT.rds
#       one routine call in this process;
#   Rscript memory.R worker GENES CELLS WORKERS OUT.rds
#       infer_expression() on SnowParam workers (separate processes, so each
#       one's peak is its own), read back from the workers afterwards.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

bins <- 160L
reset_peak <- function() cat("5", file = "/proc/self/clear_refs")
# bench_native.so, built by run.R: its qb_trim returns the heap's free pages.
helper <- Sys.getenv("QB_NATIVE")
dyn.load(helper)
settle <- function() {
    invisible(gc())
    invisible(.Call("qb_trim"))
}

if (args[1] == "native") {
    cells <- as.integer(args[2])
    totals <- sim_totals(cells, 21L)
    g <- sim_gene(totals, 2e-4, seed = 22L)
    input <- 8 * (length(g) + length(totals))
    settle()
    reset_peak()
    # The input is already resident at the reset: it is added back below.
    base_kb <- status_kb("VmRSS")
    res <- .Call(native_routine(), g, totals, 0.001, 50, bins, 1, 1)
    peak_kb <- status_kb("VmHWM")
    used <- (peak_kb - base_kb) * 1024 + input
    results <- 8 * (2 * cells + 2 * bins + 3)
    tables <- 2 * bins * cells * 8
    saveRDS(list(peak_mb = mb(peak_kb * 1024), base_mb = mb(base_kb * 1024 - input),
                 used_mb = mb(used), expected_mb = mb(input + results + tables),
                 ratio = used / (input + results + tables)),
            args[3])
} else if (args[1] == "worker") {
    genes <- as.integer(args[2])
    cells <- as.integer(args[3])
    workers <- as.integer(args[4])
    sim <- sim_matrix(genes, cells, seed = 31L)
    # A few chunks per worker, as the automatic chunking gives.
    chunk <- ceiling(genes / (4 * workers))
    options(Quorvel.chunk_size = chunk)
    param <- BiocParallel::SnowParam(workers)
    BiocParallel::bpstart(param)
    on.exit(BiocParallel::bpstop(param))
    probe <- function(what) {
        BiocParallel::bplapply(seq_len(workers), function(i, what, helper) {
            if (what == "base") {
                loadNamespace("Quorvel")
                loadNamespace("Matrix")
                invisible(gc())
                dyn.load(helper)
                invisible(.Call("qb_trim"))
            }
            s <- readLines("/proc/self/status")
            kb <- function(f) as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1",
                                             grep(paste0("^", f, ":"), s, value = TRUE)))
            out <- c(pid = Sys.getpid(), rss = kb("VmRSS"), hwm = kb("VmHWM"))
            if (what == "base") cat("5", file = "/proc/self/clear_refs")
            out
        }, what = what, helper = helper, BPPARAM = param)
    }
    # One task per worker each time; a worker that got none is not counted.
    base <- do.call(rbind, probe("base"))
    fit <- infer_expression(sim$counts, cell_totals = sim$totals, bin_count = bins,
                            BPPARAM = param, progress = FALSE)
    after <- do.call(rbind, probe("after"))
    if (nzchar(Sys.getenv("QB_DEBUG"))) { print(base); print(after) }
    m <- merge(as.data.frame(base), as.data.frame(after), by = "pid",
               suffixes = c(".base", ".after"))
    used_kb <- m$hwm.after - m$rss.base
    # A worker holds one chunk: its rows of the counts, its results, and one
    # gene's tables at a time.
    nnz_per_gene <- length(sim$counts@x) / genes
    input <- chunk * nnz_per_gene * 12 + 8 * cells
    results <- 8 * chunk * (2 * cells + bins + 3)
    tables <- 2 * bins * cells * 8
    saveRDS(list(workers_seen = nrow(m), peak_mb = mb(max(m$hwm.after) * 1024),
                 base_mb = mb(max(m$rss.base) * 1024), used_mb = mb(max(used_kb) * 1024),
                 expected_mb = mb(input + results + tables), chunk = chunk,
                 ratio = max(used_kb) * 1024 / (input + results + tables)),
            args[5])
} else {
    stop("usage: memory.R native|worker ...")
}
