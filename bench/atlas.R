# The atlas path (bench item 13): every gene's summaries, then per-cell
# results for the top 200 genes by var_lower, end to end from the 10x file
# of bench item 9 (`staging.R make FILE`, 2,000 genes x 1,000,000 cells):
#   Rscript bench/atlas.R cli FILE WORK WORKERS OUT.rds [PER_CELL]
#       the command line on FILE with --per-cell 200 (or PER_CELL: "none"
#       gives the summaries' share) --workers WORKERS
#       --hdf5 --single --drop-empty-cells, 160 bins, staging into a fresh
#       WORK/stage (the pass is part of the run), results in WORK/out; run
#       under LD_PRELOAD=time_shim.so (QB_TIME_SHIM, QB_QUORVEL_SO) for the
#       CPU time of every gene's fit on any thread;
#   Rscript bench/atlas.R run FILE WORK WORKERS [PER_CELL] OUT.rds
#       `cli` in a child polled by peak.R, each console line stamped with
#       its time as it arrives: the stages' times, peak RSS per process, the
#       output's size, and the ratio of the run's time to the staging pass
#       plus the fits' CPU time over the workers;
#   Rscript bench/atlas.R api FILE WORK WORKERS OUT.rds
#       the same shape through infer_expression(per_cell = 200, output =,
#       precision = "single") from one staged copy, first on WORKERS
#       threads, then on the one-node SLURM of the tests (as root) with
#       WORKERS jobs of one core each; the two results files are read back
#       and compared, summaries and every per-cell value.

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
chosen <- 200L

if (mode == "cli") {
    suppressPackageStartupMessages(library(Quorvel))
    file <- args[2]; work <- args[3]; workers <- args[4]; out <- args[5]
    per_cell <- if (length(args) >= 6L) args[6] else chosen
    options(Quorvel.input_memory = 2e8)
    stage <- file.path(work, "stage")
    res <- file.path(work, "out")
    unlink(c(stage, res), recursive = TRUE)
    dyn.load(Sys.getenv("QB_TIME_SHIM"))
    invisible(.Call("qb_native_time", TRUE))
    t0 <- proc.time()[["elapsed"]]
    # Summaries only have no per-cell file to write.
    status <- quorvel_cli(c(file, "--out", res, "--per-cell", per_cell,
                            "--workers", workers, "--staging", stage,
                            if (per_cell != "none") c("--hdf5", "--single"),
                            "--drop-empty-cells"))
    took <- proc.time()[["elapsed"]] - t0
    native <- .Call("qb_native_time", TRUE)
    files <- list.files(res, recursive = TRUE, full.names = TRUE)
    saveRDS(list(status = status, seconds = took, workers = as.integer(workers),
                 per_cell = per_cell,
                 fit_cpu = native[1], calls = native[3],
                 output_bytes = stats::setNames(file.size(files),
                                                basename(files))), out)
    unlink(c(stage, res), recursive = TRUE)
    quit(save = "no")
}

if (mode == "run") {
    file <- args[2]; work <- args[3]; workers <- as.integer(args[4])
    out <- args[length(args)]
    per_cell <- if (length(args) >= 6L) args[5] else chosen
    dir.create(work, showWarnings = FALSE, recursive = TRUE)
    # The shim, built outside the source tree.
    file.copy(file.path(here, "time_shim.c"), work, overwrite = TRUE)
    owd <- setwd(work)
    system2(file.path(R.home("bin"), "R"),
            c("CMD", "SHLIB", "-o", "time_shim.so", "time_shim.c"),
            stdout = FALSE, stderr = FALSE)
    setwd(owd)
    shim <- file.path(work, "time_shim.so")
    if (!file.exists(shim)) stop("could not build time_shim.so")
    so <- file.path(find.package("Quorvel"), "libs", "Quorvel.so")
    res <- file.path(work, "cli.rds")
    poll <- file.path(work, "cli-poll.rds")
    p <- processx::process$new(
        rscript(), c(file.path(here, "atlas.R"), "cli", file, work, workers, res, per_cell),
        stdout = "|", stderr = "2>&1",
        env = c("current", QB_TIME_SHIM = shim, QB_QUORVEL_SO = so,
                LD_PRELOAD = shim))
    q <- processx::process$new(rscript(), c(file.path(here, "peak.R"), "poll",
                                             p$get_pid(), poll))
    t0 <- proc.time()[["elapsed"]]
    lines <- character(); at <- numeric()
    while (p$is_alive() || p$is_incomplete_output()) {
        p$poll_io(1000)
        got <- p$read_output_lines()
        lines <- c(lines, got)
        at <- c(at, rep(proc.time()[["elapsed"]] - t0, length(got)))
    }
    p$wait(); q$wait()
    if (p$get_exit_status() != 0L) {
        stop("the run failed:\n", paste(lines, collapse = "\n"))
    }
    r <- readRDS(res)
    pr <- readRDS(poll)
    root <- as.character(p$get_pid())
    others <- setdiff(names(pr$hwm_kb), root)
    stamp <- function(pattern) {
        k <- grep(pattern, lines)
        if (length(k)) at[k[1L]] else NA_real_
    }
    # The pass ends as the fit starts ("Fitting ..."); console lines arrive
    # within a poll's second.
    staging <- stamp("^Fitting ")
    r <- c(r, list(lines = lines, at = at, staging_s = staging,
                   manager_mb = pr$hwm_kb[[root]] / 1024,
                   other_mb = if (length(others)) sort(pr$hwm_kb[others] / 1024,
                                                      decreasing = TRUE),
                   sum_rss_mb = pr$max_rss_sum_kb / 1024))
    r$bound_s <- r$staging_s + r$fit_cpu / r$workers
    r$ratio <- r$seconds / r$bound_s
    for (k in seq_along(lines)) cat(sprintf("[%7.1f s] %s\n", at[k], lines[k]))
    cat(sprintf(paste0("\n%d workers: %.1f s end to end; staging %.1f s, fits' CPU %.0f s ",
                       "in %d calls (%.1f s per worker); ratio %.2f; manager peak %.0f MB, ",
                       "largest other process %.0f MB; output %.1f MB\n"),
                r$workers, r$seconds, r$staging_s, r$fit_cpu, as.integer(r$calls),
                r$fit_cpu / r$workers, r$ratio, r$manager_mb,
                if (length(r$other_mb)) r$other_mb[1L] else NA,
                sum(r$output_bytes) / 2^20))
    saveRDS(r, out)
    quit(save = "no")
}

if (mode == "api") {
    suppressPackageStartupMessages(library(Quorvel))
    file <- args[2]; work <- args[3]; workers <- as.integer(args[4])
    out <- args[5]
    options(Quorvel.input_memory = 2e8)
    stage <- file.path(work, "stage-api")
    unlink(stage, recursive = TRUE)
    t0 <- proc.time()[["elapsed"]]
    x <- suppressMessages(read_counts(
        file, staging = stage,
        BPPARAM = BiocParallel::MulticoreParam(workers)))
    staged_s <- proc.time()[["elapsed"]] - t0
    cells <- which(x$totals > 0)
    x <- x[, cells]
    source(file.path(here, "..", "tests", "testthat", "helper-slurm.R"))
    slurm <- local_slurm(cpus = workers)
    if (is.character(slurm)) stop("SLURM could not start: ", slurm)
    conf <- file.path(work, "batchtools.conf.R")
    writeLines("sleep <- 1", conf)
    options(BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
    params <- list(
        threads = BiocParallel::MulticoreParam(workers),
        # One core per job, as many jobs as the node has cores.
        slurm = BiocParallel::BatchtoolsParam(
            workers = workers, cluster = "slurm",
            template = readme_slurm_template(file.path(work, "slurm.tmpl")),
            registryargs = BiocParallel::batchtoolsRegistryargs(
                file.dir = tempfile("registry-", tmpdir = work),
                work.dir = work, conf.file = conf),
            resources = list(walltime = 3600, ncpus = 1, memory = 2000,
                             partition = slurm$partition)))
    runs <- lapply(names(params), function(backend) {
        target <- file.path(work, paste0(backend, ".h5"))
        unlink(target)
        t0 <- proc.time()[["elapsed"]]
        infer_expression(x, per_cell = chosen, output = target,
                         precision = "single", BPPARAM = params[[backend]],
                         progress = FALSE)
        took <- proc.time()[["elapsed"]] - t0
        cat(sprintf("%s: %.1f s\n", backend, took))
        list(seconds = took, target = target, fit = read_quorvel_h5(target))
    })
    names(runs) <- names(params)
    a <- runs$threads$fit; b <- runs$slurm$fit
    small <- c("mu", "var_mu", "var", "lik", "var_k", "cell_totals", "warnings")
    same_small <- identical(unclass(a)[small], unclass(b)[small])
    # The per-cell matrices, 10 genes at a time.
    same_cells <- identical(dim(a$delta), dim(b$delta)) &&
        identical(dimnames(a$delta), dimnames(b$delta)) &&
        all(vapply(split(seq_len(nrow(a$delta)), ceiling(seq_len(nrow(a$delta)) / 10)),
                   function(r) {
                       identical(as.matrix(a$delta[r, ]), as.matrix(b$delta[r, ])) &&
                           identical(as.matrix(a$var_delta[r, ]),
                                     as.matrix(b$var_delta[r, ])) &&
                           identical(as.matrix(a$logexpr[r, ]), as.matrix(b$logexpr[r, ]))
                   }, TRUE))
    cat(sprintf("staged in %.1f s; summaries identical: %s; per-cell results identical: %s\n",
                staged_s, same_small, same_cells))
    # results.h5 and the per-cell files beside it.
    sizes <- vapply(runs, function(r) {
        cells <- list.files(paste0(r$target, ".cells"), full.names = TRUE)
        sum(file.size(c(r$target, cells)))
    }, 0)
    saveRDS(list(staged_s = staged_s, seconds = vapply(runs, `[[`, 0, "seconds"),
                 bytes = sizes, workers = workers, genes = nrow(x),
                 per_cell = nrow(a$delta), same_summaries = same_small,
                 same_per_cell = same_cells), out)
    slurm$stop()
    quit(save = "no")
}

stop("usage: atlas.R cli|run|api ...")
