# Peak memory of whole infer_expression() runs (run.R drives it):
#   Rscript peak.R inmem GENES CELLS BINS OUT.rds
#       SerialParam run on a sparse matrix in this process: VmHWM, reset
#       through clear_refs just before the call, above the resident size at
#       the reset;
#   Rscript peak.R write GENES CELLS FILE WORKERS OUT.rds
#       simulated counts written into FILE ("counts", integer, compressed,
#       chunks of whole gene rows) one block of genes at a time, and the
#       cells' totals ("totals", at least the column sums);
#       the blocks are drawn on forked workers and written by this process;
#       nothing holds the whole matrix;
#   Rscript peak.R disk FILE BINS WORKERS PRECISION RESULT.h5 OUT.rds
#       the on-disk path on FILE with MulticoreParam(WORKERS); meant to run
#       under `ulimit -v` beside `peak.R poll`; saves the fit (its matrices
#       are file-backed) for `check`;
#   Rscript peak.R poll PID OUT.rds
#       polls the process tree of PID until it ends: each process's VmHWM
#       and VmPeak, the largest sum of VmRSS and of Pss seen at one time
#       (workers forked per task come and go, so only sums at one time add
#       up to a peak);
#   Rscript peak.R check FIT.rds FILE PRECISION ROWS OUT.rds
#       reads ROWS (comma-separated) of the file-backed results back and
#       sets them against an in-memory fit of the same rows and totals.

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
out <- args[length(args)]
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
# Plain definitions only, so the poller below still starts fast.
source(file.path(here, "common.R"))

## Poller: base R only, so that it starts fast and stays small. ---------------
if (mode == "poll") {
    root <- args[2]
    ppid_of <- function(pid) {
        s <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), warn = FALSE)),
                      error = function(e) "")
        if (!length(s) || !nzchar(s[1L])) return(NA_character_)
        # The command name is in brackets and may hold spaces.
        rest <- strsplit(sub("^.*\\) ", "", s[1L]), " ", fixed = TRUE)[[1]]
        rest[2L]
    }
    tree <- function() {
        pids <- list.files("/proc", pattern = "^[0-9]+$")
        pp <- vapply(pids, ppid_of, "")
        keep <- root
        repeat {
            more <- setdiff(pids[pp %in% keep], keep)
            if (!length(more)) break
            keep <- c(keep, more)
        }
        keep
    }
    pss_kb <- function(pid) {
        s <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "smaps_rollup"))),
                      error = function(e) character())
        v <- grep("^Pss:", s, value = TRUE)
        if (!length(v)) return(0)
        as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", v[1L]))
    }
    hwm <- numeric()
    vm_peak <- numeric()
    first_rss <- numeric()
    seen_from <- seen_to <- numeric()
    t_start <- proc.time()[["elapsed"]]
    max_rss_sum <- 0
    procs_at_max <- max_procs <- 0L
    max_pss_sum <- 0
    polls <- 0L
    last_pss <- 0
    while (dir.exists(file.path("/proc", root)) &&
           !identical(substr(sub("^.*\\) ", "", readLines(file.path("/proc", root, "stat"), warn = FALSE)[1L]), 1, 1), "Z")) {
        t <- tree()
        rss_sum <- 0
        for (p in t) {
            h <- status_kb("VmHWM", p)
            r <- status_kb("VmRSS", p)
            if (is.na(h)) next
            if (is.na(hwm[p]) || h > hwm[p]) hwm[p] <- h
            v <- status_kb("VmPeak", p)
            if (!is.na(v) && (is.na(vm_peak[p]) || v > vm_peak[p])) vm_peak[p] <- v
            if (is.na(first_rss[p])) {
                first_rss[p] <- r
                seen_from[p] <- proc.time()[["elapsed"]] - t_start
            }
            seen_to[p] <- proc.time()[["elapsed"]] - t_start
            rss_sum <- rss_sum + r
        }
        if (rss_sum > max_rss_sum) {
            max_rss_sum <- rss_sum
            procs_at_max <- length(t)
        }
        max_procs <- max(max_procs, length(t))
        now <- proc.time()[["elapsed"]]
        # Pss walks the page tables: once a second is enough.
        if (now - last_pss >= 1) {
            max_pss_sum <- max(max_pss_sum, sum(vapply(t, pss_kb, 0)))
            last_pss <- now
        }
        polls <- polls + 1L
        Sys.sleep(0.2)
    }
    saveRDS(list(root = root, hwm_kb = hwm, vm_peak_kb = vm_peak[names(hwm)],
                 first_rss_kb = first_rss[names(hwm)],
                 seen_from = seen_from[names(hwm)], seen_to = seen_to[names(hwm)],
                 max_rss_sum_kb = max_rss_sum, procs_at_max = procs_at_max,
                 max_procs = max_procs, max_pss_sum_kb = max_pss_sum,
                 polls = polls), out)
    quit(save = "no")
}

suppressPackageStartupMessages(library(Quorvel))

# A sparse genes x cells matrix without cell names (1e6 of them would weigh
# more than the counts), at fixed gene fractions: low, middle, high.
sim_rows <- function(genes, cells, seed) {
    totals <- sim_totals(cells, seed)
    frac <- rep_len(c(2e-5, 2e-4, 1e-3), genes)
    i <- j <- x <- vector("list", genes)
    for (g in seq_len(genes)) {
        v <- sim_gene(totals, frac[g], seed = seed + g)
        nz <- which(v > 0)
        i[[g]] <- rep.int(g, length(nz))
        j[[g]] <- nz
        x[[g]] <- v[nz]
    }
    m <- Matrix::sparseMatrix(i = unlist(i), j = unlist(j), x = unlist(x),
                              dims = c(genes, cells),
                              dimnames = list(sprintf("g%d", seq_len(genes)), NULL))
    list(counts = m, totals = totals)
}

if (mode == "inmem") {
    genes <- as.integer(args[2])
    cells <- as.integer(args[3])
    bins <- as.integer(args[4])
    sim <- sim_rows(genes, cells, 51L)
    input <- as.numeric(utils::object.size(sim$counts)) + 8 * cells
    # A first small call loads and compiles what the fit uses, so that
    # one-time costs are not counted as the call's memory.
    warm <- sim_rows(2L, 100L, 52L)
    invisible(infer_expression(warm$counts, cell_totals = warm$totals,
                               bin_count = 4L, progress = FALSE))
    rm(warm)
    dyn.load(Sys.getenv("QB_NATIVE"))
    invisible(gc())
    invisible(.Call("qb_trim"))
    cat("5", file = "/proc/self/clear_refs")
    # The input is resident at the reset: it is added back below.
    base_kb <- status_kb("VmRSS")
    t0 <- proc.time()[["elapsed"]]
    fit <- infer_expression(sim$counts, cell_totals = sim$totals, bin_count = bins,
                            progress = FALSE)
    wall <- proc.time()[["elapsed"]] - t0
    peak_kb <- status_kb("VmHWM")
    used <- (peak_kb - base_kb) * 1024 + input
    results <- sum(vapply(fit[c("mu", "var_mu", "var", "delta", "var_delta",
                                "lik", "var_k")],
                          function(v) as.numeric(utils::object.size(v)), 0))
    tables <- 2 * bins * cells * 8
    saveRDS(list(genes = genes, cells = cells, bins = bins, wall = wall,
                 base_mb = mb(base_kb * 1024 - input), used_mb = mb(used),
                 input_mb = mb(input), results_mb = mb(results),
                 tables_mb = mb(tables),
                 ratio = used / (input + results),
                 ratio_tables = used / (input + results + tables),
                 ok = all(is.finite(fit$mu))),
            out)
} else if (mode == "write") {
    suppressPackageStartupMessages(library(rhdf5))
    genes <- as.integer(args[2])
    cells <- as.integer(args[3])
    file <- args[4]
    workers <- as.integer(args[5])
    seed <- 61L
    t0 <- proc.time()[["elapsed"]]
    totals <- sim_totals(cells, seed)
    set.seed(seed + 1L)
    frac <- exp(stats::rnorm(genes, log(2e-5), 1.3))
    # Chunks of whole gene rows, a few MB each, so a block of genes read back
    # touches only its own chunks.
    chunk_rows <- max(1L, min(genes, 100L, floor(2.5e6 / cells)))
    block_rows <- chunk_rows * max(1L, floor(50L / chunk_rows))
    starts <- seq.int(1L, genes, by = block_rows)
    if (file.exists(file)) unlink(file)
    rhdf5::h5createFile(file)
    rhdf5::h5createDataset(file, "counts", dims = c(genes, cells),
                           storage.mode = "integer",
                           chunk = c(chunk_rows, cells), level = 1L)
    draw <- function(s) {
        rows <- s:min(genes, s + block_rows - 1L)
        # Seeded per block: the matrix does not depend on the workers.
        set.seed(seed + 1000L + s)
        m <- matrix(0L, length(rows), cells)
        for (k in seq_along(rows)) {
            m[k, ] <- as.integer(stats::rnbinom(cells, size = 5, mu = totals * frac[rows[k]]))
        }
        # Handed over through a file: a pipe carries it several times slower.
        path <- tempfile("block-", fileext = ".bin")
        writeBin(as.vector(m), path)
        list(rows = rows, path = path, nnz = sum(m != 0L), sums = colSums(m))
    }
    nnz <- 0
    sums <- numeric(cells)
    # Workers draw the next batch of blocks while this process writes the
    # current one; two batches in memory at most, never the whole matrix.
    batches <- split(starts, ceiling(seq_along(starts) / workers))
    launch <- function(batch) {
        lapply(batch, function(s) parallel::mcparallel(draw(s), silent = TRUE))
    }
    pending <- launch(batches[[1L]])
    for (k in seq_along(batches)) {
        blocks <- parallel::mccollect(pending)
        pending <- if (k < length(batches)) launch(batches[[k + 1L]])
        for (b in blocks) {
            if (!is.list(b) || is.null(b$path)) stop("a block was not drawn: ", format(b))
            m <- matrix(readBin(b$path, "integer", n = length(b$rows) * cells),
                        length(b$rows), cells)
            unlink(b$path)
            rhdf5::h5write(m, file, "counts", start = c(b$rows[1L], 1L),
                           count = dim(m))
            nnz <- nnz + b$nnz
            sums <- sums + b$sums
        }
        rm(blocks)
        invisible(gc())
    }
    # The libraries hold genes beyond these, but never fewer UMIs than the
    # genes here add up to.
    rhdf5::h5write(pmax(totals, sums), file, "totals")
    rhdf5::h5closeAll()
    saveRDS(list(genes = genes, cells = cells, nnz = nnz, chunk_rows = chunk_rows,
                 raised = sum(sums > totals),
                 file_mb = mb(file.size(file)), wall = proc.time()[["elapsed"]] - t0,
                 peak_mb = mb(status_kb("VmHWM") * 1024)),
            out)
} else if (mode == "disk") {
    suppressPackageStartupMessages(library(HDF5Array))
    file <- args[2]
    bins <- as.integer(args[3])
    workers <- as.integer(args[4])
    precision <- args[5]
    result_file <- args[6]
    counts <- HDF5Array::HDF5Array(file, "counts")
    totals <- as.double(rhdf5::h5read(file, "totals"))
    rhdf5::h5closeAll()
    invisible(gc())
    base_kb <- status_kb("VmRSS")
    t0 <- proc.time()[["elapsed"]]
    fit <- infer_expression(counts, cell_totals = totals, bin_count = bins,
                            BPPARAM = BiocParallel::MulticoreParam(workers),
                            progress = FALSE, output = result_file,
                            precision = precision)
    wall <- proc.time()[["elapsed"]] - t0
    peak_kb <- status_kb("VmHWM")
    fit_file <- sub("\\.rds$", "-fit.rds", out)
    saveRDS(fit, fit_file)
    saveRDS(list(wall = wall, manager_base_mb = mb(base_kb * 1024),
                 manager_peak_mb = mb(peak_kb * 1024), fit_file = fit_file,
                 vm_limit = system("ulimit -v", intern = TRUE),
                 classes = vapply(list(fit$delta, fit$var_delta, logexpr(fit)),
                                  function(x) class(x)[1L], ""),
                 result_mb = mb(file.size(result_file)),
                 finite = all(is.finite(fit$mu))),
            out)
} else if (mode == "check") {
    suppressPackageStartupMessages(library(HDF5Array))
    fit <- readRDS(args[2])
    file <- args[3]
    precision <- args[4]
    rows <- as.integer(strsplit(args[5], ",")[[1]])
    counts <- HDF5Array::HDF5Array(file, "counts")
    totals <- as.double(rhdf5::h5read(file, "totals"))
    sub_counts <- as.matrix(counts[rows, , drop = FALSE])
    mem <- infer_expression(sub_counts, cell_totals = totals,
                            bin_count = fit$params$bin_count,
                            var_min = fit$params$var_min,
                            var_max = fit$params$var_max,
                            prior_a = fit$params$prior_a,
                            prior_b = fit$params$prior_b, progress = FALSE)
    # Single precision keeps the double results rounded to the nearest float,
    # as the file's type conversion does.
    as_stored <- function(x) {
        if (precision != "single") return(x)
        y <- readBin(writeBin(as.vector(x), raw(), size = 4L), "double",
                     n = length(x), size = 4L)
        attributes(y) <- attributes(x)
        y
    }
    back <- function(m) unname(as.matrix(m[rows, , drop = FALSE]))
    same <- c(
        delta = identical(back(fit$delta), unname(as_stored(mem$delta))),
        var_delta = identical(back(fit$var_delta), unname(as_stored(mem$var_delta))),
        logexpr = identical(back(logexpr(fit)), unname(as_stored(logexpr(mem)))),
        mu = identical(unname(fit$mu[rows]), unname(mem$mu)),
        var_mu = identical(unname(fit$var_mu[rows]), unname(mem$var_mu)),
        var = identical(unname(fit$var[rows]), unname(mem$var)),
        lik = identical(unname(fit$lik[rows, , drop = FALSE]), unname(mem$lik)))
    saveRDS(list(rows = rows, same = same, ok = all(same)), out)
} else {
    stop("usage: peak.R inmem|write|disk|poll|check ...")
}
