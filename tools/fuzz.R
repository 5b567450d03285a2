# Fuzzes the installed Quorvel: the native routine and, once it exists,
# infer_expression(). Cases come from a fixed seed and run in child R
# processes (see tests/fuzz/fuzz-lib.R), so a crash or hang is caught and
# pinned to one case.
#
#   Rscript tools/fuzz.R --n 5000 --seed 1
#
# Options: --n cases (default 2000), --seed (1), --jobs child processes (4),
# --timeout seconds per case (30), --mem-mb address-space limit per child
# (3000; 0 for none, which also drops the memory cases), --max-time seconds
# for the whole run (1800), --no-infer, --out DIR (failing cases as .rds
# and report.tsv), --inprocess (no children, e.g. under valgrind),
# --replay FILE.rds (rerun one saved case and print its outcome), --lib DIR
# (library searched first, e.g. a private install), --before FILE.so (the
# library of an earlier build: every core case must then give the same
# result, warnings and console lines with both builds; e.g. the build of
# 52e8b3a, installed with `git archive 52e8b3a | tar -x -C DIR` and
# `R CMD INSTALL -l LIB DIR`, at LIB/Quorvel/libs/Quorvel.so).
# Exit status 1 when any case broke a promise, crashed or hung.

local({
    args <- commandArgs(trailingOnly = FALSE)
    file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
    here <- if (length(file_arg)) dirname(normalizePath(file_arg[1L])) else "tools"
    lib <- normalizePath(file.path(here, "..", "tests", "fuzz", "fuzz-lib.R"))
    options(qvf.lib_file = lib)
    sys.source(lib, envir = globalenv())
})

opts <- list(n = 2000L, seed = 1L, jobs = 4L, timeout = 30, mem_mb = 3000,
             max_time = 1800, infer = TRUE, out = NULL, inprocess = FALSE,
             replay = NULL, lib = NULL, before = NULL)
argv <- commandArgs(trailingOnly = TRUE)
i <- 1L
while (i <= length(argv)) {
    a <- argv[i]
    val <- if (i < length(argv)) argv[i + 1L] else NA_character_
    switch(a,
           "--n" = { opts$n <- as.integer(val); i <- i + 1L },
           "--seed" = { opts$seed <- as.integer(val); i <- i + 1L },
           "--jobs" = { opts$jobs <- as.integer(val); i <- i + 1L },
           "--timeout" = { opts$timeout <- as.numeric(val); i <- i + 1L },
           "--mem-mb" = { opts$mem_mb <- as.numeric(val); i <- i + 1L },
           "--max-time" = { opts$max_time <- as.numeric(val); i <- i + 1L },
           "--out" = { opts$out <- val; i <- i + 1L },
           "--replay" = { opts$replay <- val; i <- i + 1L },
           "--lib" = { opts$lib <- val; i <- i + 1L },
           "--before" = { opts$before <- val; i <- i + 1L },
           "--no-infer" = { opts$infer <- FALSE },
           "--inprocess" = { opts$inprocess <- TRUE },
           stop("unknown option ", a))
    i <- i + 1L
}

if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
if (!is.null(opts$before)) {
    # Under its own name, so that it loads beside this build's library; the
    # children inherit the variable.
    copy <- file.path(tempdir(), "QuorvelBefore.so")
    if (!file.copy(normalizePath(opts$before, mustWork = TRUE), copy, overwrite = TRUE))
        stop("cannot copy ", opts$before)
    Sys.setenv(QVF_BEFORE_SO = copy)
    # Each core case then runs twice more, once with each build.
    if (!"--timeout" %in% argv) opts$timeout <- 3 * opts$timeout
}

if (!is.null(opts$replay)) {
    case <- readRDS(opts$replay)
    cat(qvf_reproducer(case), "\n")
    invisible(suppressPackageStartupMessages(loadNamespace("Quorvel")))
    r <- qvf_run_case(case)
    cat(r$status, ":", r$detail, sprintf("(%.2f s)\n", r$elapsed))
    quit(status = if (r$status == "ok") 0L else 1L)
}

invisible(suppressPackageStartupMessages(loadNamespace("Quorvel")))
has_infer <- exists("infer_expression", asNamespace("Quorvel"), inherits = FALSE)
with_infer <- opts$infer && has_infer
# Memory cases need an address-space limit, which sanitizers and valgrind
# cannot run under.
allow_huge <- !opts$inprocess && opts$mem_mb > 0
cases <- qvf_plan(opts$n, opts$seed, with_infer = with_infer,
                  allow_huge = allow_huge)
cat(sprintf("Quorvel %s (%s) fuzz: %d cases, seed %d, %s, infer_expression %s\n",
            as.character(utils::packageVersion("Quorvel")),
            dirname(system.file(package = "Quorvel")), opts$n, opts$seed,
            if (opts$inprocess) "in this process"
            else sprintf("%d children, %g s per case, %g MB each", opts$jobs,
                         opts$timeout, opts$mem_mb),
            if (with_infer) "included" else if (has_infer) "skipped" else "absent"))
t0 <- proc.time()[["elapsed"]]
res <- if (opts$inprocess) qvf_run_inprocess(cases) else
    qvf_run(cases, jobs = opts$jobs, timeout = opts$timeout,
            mem_mb = opts$mem_mb, max_time = opts$max_time)
wall <- proc.time()[["elapsed"]] - t0

outcome <- ifelse(res$status == "ok", sub("\\]: .*", "]", res$detail), res$status)
outcome <- sub(" \\+[0-9]+ warnings", " with warnings", outcome)
cat("\nOutcomes by mode:\n")
print(table(paste(res$target, res$mode), outcome))
cat("\nStatus:\n")
print(table(res$status))
slow <- res[order(-res$elapsed), c("id", "mode", "elapsed", "detail")][1:5, ]
cat("\nSlowest cases:\n")
print(slow, row.names = FALSE, right = FALSE)

bad <- res[res$status != "ok", ]
if (nrow(bad)) {
    cat("\nProblems (", nrow(bad), "):\n", sep = "")
    if (!is.null(opts$out)) dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
    for (k in seq_len(nrow(bad))) {
        case <- cases[[bad$id[k]]]
        cat(sprintf("- case %d [%s %s] %s: %s\n  %s\n", bad$id[k], bad$target[k],
                    bad$mode[k], bad$status[k], bad$detail[k],
                    qvf_reproducer(case, 300L)))
        if (!is.null(opts$out))
            saveRDS(case, file.path(opts$out, sprintf("case-%d.rds", bad$id[k])))
    }
}
if (!is.null(opts$out)) {
    dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
    utils::write.table(res, file.path(opts$out, "report.tsv"), sep = "\t",
                       quote = FALSE, row.names = FALSE)
}
n_bad <- sum(res$status %in% c("FAIL", "CRASH", "HANG"))
n_skip <- sum(res$status == "NOT RUN")
cat(sprintf("\nfuzz: %d passed, %d failed%s in %.0f s\n", sum(res$status == "ok"),
            n_bad, if (n_skip) sprintf(", %d not run (time limit)", n_skip) else "",
            wall))
quit(status = if (n_bad) 1L else 0L)
