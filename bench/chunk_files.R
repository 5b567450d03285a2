# Results on disk: time of a run with `output`, its assembly (.sink_close),
# the disk it takes, the manager's peak RSS with snow workers, and the read
# of one matrix. Run with the library to measure first in .libPaths().
# Usage: Rscript bench/chunk_files.R OUTDIR [threads|snow] [repeats]
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1L]
how <- if (length(args) > 1L) args[2L] else "threads"
reps <- if (length(args) > 2L) as.integer(args[3L]) else 3L
suppressMessages(library(Quorvel))
set.seed(1)
genes <- 300L
cells <- 40000L
depth <- exp(rnorm(cells, log(2000), 0.5))
rate <- exp(rnorm(genes, log(5e-4), 1))
m <- matrix(rpois(genes * cells, outer(rate, depth)), genes, cells,
            dimnames = list(sprintf("g%03d", seq_len(genes)),
                            sprintf("c%05d", seq_len(cells))))
counts <- Matrix::Matrix(m, sparse = TRUE)
rm(m)
ns <- asNamespace("Quorvel")
closing <- 0
trace(".sink_close", where = ns, print = FALSE,
      tracer = quote(assign("t0", proc.time()[["elapsed"]], envir = globalenv())),
      exit = quote(assign("closing", proc.time()[["elapsed"]] - get("t0", globalenv()),
                          envir = globalenv())))
rss_peak <- function() {
    s <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}
base <- rss_peak()
for (r in seq_len(reps)) {
    file <- file.path(dir, sprintf("%s-%d.h5", how, r))
    unlink(c(file, paste0(file, ".cells")), recursive = TRUE)
    bp <- if (how == "snow") BiocParallel::SnowParam(4L) else BiocParallel::SerialParam()
    t <- system.time(fit <- infer_expression(
        counts, output = file, progress = FALSE, BPPARAM = bp,
        threads = if (how == "snow") NULL else 4L))[["elapsed"]]
    peak <- rss_peak()
    cells_dir <- paste0(file, ".cells")
    bytes <- file.size(file) + sum(file.size(list.files(cells_dir, full.names = TRUE)))
    read <- system.time(x <- rhdf5::h5read(file, "logexpr"))[["elapsed"]]
    rhdf5::h5closeAll()
    cells_dir <- paste0(file, ".cells")
    files <- if (dir.exists(cells_dir)) length(list.files(cells_dir)) else 0L
    cat(sprintf(paste("%s run %d: %.2f s, assembly %.2f s, %.1f MB on disk",
                      "(%d chunk files), manager peak RSS %.0f MiB (%.0f before",
                      "the first fit), h5read(logexpr) %.2f s\n"),
                how, r, t, closing, bytes / 1e6, files, peak, base, read))
}
