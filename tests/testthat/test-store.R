# The store of results on disk under crashes: a process killed before every
# single write step of a run, damaged records, a full disk, a second run on
# the same output, and a command line stopped after its fit. Every run that
# ends, directly or by a resume, must hold the bits of a clean serial fit.

skip_on_os("windows")
skip_if_not_installed("HDF5Array")

ns <- asNamespace("Quorvel")
work <- withr::local_tempdir(.local_envir = environment())
counts <- sim_counts(genes = 12L, cells = 20L, seed = 7L)
bins <- 7L
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)

# Every dataset of an HDF5 file, by name, but for the list of the chunks'
# files, which follows how the genes were split into chunks.
h5_datasets <- function(file) {
    l <- rhdf5::h5ls(file, recursive = TRUE)
    l <- l[l$otype == "H5I_DATASET" & l$group != "/cell_files", ]
    names <- sort(sub("^/+", "", file.path(l$group, l$name)))
    out <- stats::setNames(lapply(names, function(n) rhdf5::h5read(file, n)),
                           names)
    rhdf5::h5closeAll()
    out
}

expect_like_ref <- function(fit, ref) {
    same <- identical(as.matrix(fit$delta), ref$delta) &&
        identical(as.matrix(fit$var_delta), ref$var_delta) &&
        identical(as.matrix(logexpr(fit)), logexpr(ref))
    for (el in c("mu", "var_mu", "var", "lik", "var_k", "warnings")) {
        same <- same && identical(fit[[el]], ref[[el]])
    }
    expect_true(same, label = "fit identical to the clean serial fit")
    same
}

# Runs `code` (text) in a fresh R process with `env` set; the exit status.
run_child <- function(code, env = character(), name = "child") {
    script <- tempfile(paste0(name, "-"), tmpdir = work, fileext = ".R")
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()),
                                               collapse = "")), code), script)
    system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE,
            env = c(env, paste0("TMPDIR=", work), "R_TESTS="))
}

test_that("a run killed before any write step resumes to the same bits", {
    withr::local_options(Quorvel.chunk_size = 6L)
    clean <- file.path(work, "clean.h5")
    before <- if (is.null(ns$.store_state$steps)) 0L else ns$.store_state$steps
    infer_expression(counts, bin_count = bins, progress = FALSE,
                     output = clean)
    # run.rds, two chunks of two files each, and the assembly: the file
    # made (its virtual datasets), the small results, the names, the rename
    # and the removal of the partial results.
    steps <- ns$.store_state$steps - before
    expect_identical(steps, 2L + 2L * 4L + 5L)
    clean_sets <- h5_datasets(clean)
    args <- file.path(work, "kill-args.rds")
    saveRDS(list(counts = counts, bins = bins), args)
    runs <- file.path(work, paste0("kill-", seq_len(steps)))
    status <- unlist(parallel::mclapply(seq_len(steps), function(n) {
        dir.create(runs[n])
        run_child(c(sprintf('a <- readRDS("%s")', args),
                    'options(Quorvel.chunk_size = 6L)',
                    sprintf(paste0('Quorvel::infer_expression(a$counts, ',
                                   'bin_count = a$bins, progress = FALSE, ',
                                   'output = "%s/out.h5")'), runs[n]),
                    sprintf('writeLines("done", "%s/done")', runs[n])),
                  c(paste0("QUORVEL_KILL_AT_WRITE=", n)), name = "killed")
    }, mc.cores = 4L))
    for (n in seq_len(steps)) {
        file <- file.path(runs[n], "out.h5")
        partial <- file.path(runs[n], ".out.h5.partial")
        # Killed, not finished; the results file has its name only from
        # the rename on, and then is complete.
        expect_false(file.exists(file.path(runs[n], "done")),
                     label = paste("run killed at step", n))
        expect_false(status[n] == 0L)
        expect_identical(file.exists(file), n == steps,
                         label = paste("results file after step", n))
        stored <- sum(vapply(list.files(file.path(partial, "chunks"),
                                        pattern = "\\.rds$"),
                             function(f) 6L, 1L))
        fitted <- count_fitted()
        resumed <- if (file.exists(file.path(partial, "run.rds"))) {
            infer_expression(counts, bin_count = bins, progress = FALSE,
                             output = file, resume = TRUE)
        } else {
            # Nothing was stored: a resume has nothing to finish.
            expect_error(infer_expression(counts, bin_count = bins,
                                          progress = FALSE, output = file,
                                          resume = TRUE),
                         "there is nothing to resume")
            infer_expression(counts, bin_count = bins, progress = FALSE,
                             output = file)
        }
        expect_identical(fitted(), 12L - stored,
                         label = paste("genes fitted again after step", n))
        same <- expect_like_ref(resumed, ref)
        sets <- h5_datasets(file)
        expect_identical(sets, clean_sets)
        same <- same && identical(sets, clean_sets)
        expect_identical(list.files(runs[n], all.files = TRUE,
                                    no.. = TRUE), c("out.h5", "out.h5.cells"))
        untrace_submit()
        tally(paste0("process killed (SIGKILL) before write step ", n, " of ",
                     steps, ", ", stored, " of 12 genes stored, then resume"),
              1L, TRUE, same, 0L)
    }
})

# Partial results with every chunk stored: the run stopped as it began to
# assemble the file.
stopped_run <- function(file) {
    quietly(trace(".sink_close", where = ns, print = FALSE,
                  tracer = quote(stop("stopped"))))
    on.exit(quietly(untrace(".sink_close", where = ns)))
    expect_message(expect_error(infer_expression(
        counts, bin_count = bins, progress = FALSE, output = file),
        "stopped"), paste0("Every gene is fitted and kept in .*; call again ",
                           "with resume = TRUE"))
}

test_that("a damaged chunk is named and fitted again; the file is the same", {
    withr::local_options(Quorvel.chunk_size = 6L)
    cut <- function(f) writeBin(utils::head(readBin(f, "raw", 1e6), -20L), f)
    cases <- list(
        list("record cut short", "chunks/1-6.rds", cut,
             "on resume", "error reading from connection|unknown input"),
        list("record of other genes", "chunks/1-6.rds",
             function(f) saveRDS(list(first = 7, last = 12), f),
             "on resume", "not a record of a chunk of genes"),
        list("cells missing", "cells:1-6.h5", unlink,
             "on resume", "its cells' results are missing"),
        list("cells cut short", "cells:1-6.h5", cut,
             "on resume", "hold [0-9]+ bytes, not [0-9]+"),
        list("cells unreadable", "cells:1-6.h5", function(f) {
            bytes <- readBin(f, "raw", 1e6)
            writeBin(c(as.raw(rep(0xff, 8L)), bytes[-(1:8)]), f)
        }, "on assembly", "not a readable HDF5 file"))
    for (case in cases) {
        file <- file.path(work, paste0("damaged-", gsub(" ", "-", case[[1L]]),
                                       ".h5"))
        stopped_run(file)
        # The records are in the partial results, the cells' files beside
        # the output.
        damaged <- if (startsWith(case[[2L]], "cells:")) {
            file.path(paste0(file, ".cells"), sub("^cells:", "", case[[2L]]))
        } else {
            file.path(work, paste0(".", basename(file), ".partial"),
                      case[[2L]])
        }
        case[[3L]](damaged)
        fitted <- count_fitted()
        if (case[[4L]] == "on assembly") {
            # Found only when read: the run stops, naming it, and forgets
            # the chunk, which the next resume fits again.
            expect_error(quietly(infer_expression(
                counts, bin_count = bins, progress = FALSE, output = file,
                resume = TRUE)), paste0("the stored chunk '.*1-6.h5': ",
                                        case[[5L]], ".*resume = TRUE"))
            expect_identical(fitted(), 0L)
        }
        msgs <- testthat::capture_messages(fit <- infer_expression(
            counts, bin_count = bins, progress = FALSE, output = file,
            resume = TRUE))
        if (case[[4L]] == "on resume") {
            expect_match(paste(msgs, collapse = ""), paste0(
                "The stored chunk '.*chunks/1-6.rds' is damaged \\(.*(",
                case[[5L]], ").*\\); its genes are fitted again"))
        }
        expect_identical(fitted(), 6L, label = case[[1L]])
        same <- expect_like_ref(fit, ref)
        untrace_submit()
        tally(paste0("damaged partial results (", case[[1L]], "), then ",
                     "resume"), 1L, TRUE, same, 0L)
    }
})

test_that("a second run on an output is refused, naming the run that holds it", {
    skip_if_not_installed("ps")
    input <- file.path(work, "lock-counts.rds")
    saveRDS(counts, input)
    file <- file.path(work, "locked.h5")
    out <- file.path(work, "locked-out")
    # A run in another process holds both: an R output and a --out.
    locks <- c(file.path(work, ".locked.h5.lock"),
               file.path(work, ".locked-out.lock"))
    holder <- parallel::mcparallel({
        for (l in locks) ns$.claim(l, "x", "y")
        Sys.sleep(60)
    })
    withr::defer(tools::pskill(holder$pid, tools::SIGKILL))
    expect_true(wait_for(function() all(vapply(locks, function(l)
        ns$.claim_holder(l) == holder$pid, TRUE)), 20))
    cli <- function(...) {
        msgs <- testthat::capture_messages(utils::capture.output(
            status <- quorvel_cli(c(input, "--bins", "5", "--out", out,
                                    "--quiet", ...))))
        list(status = status, stderr = paste(msgs, collapse = ""))
    }
    running <- paste0("is being written by another run right now \\(",
                      "process ", holder$pid, " on this machine\\); wait ",
                      "for that run to end, or ")
    expect_error(infer_expression(counts, bin_count = bins, progress = FALSE,
                                  output = file),
                 paste0("'output' \\('.*locked.h5'\\) ", running,
                        "choose another file"))
    for (args in list(character(), "--hdf5", c("--hdf5", "--resume"))) {
        r <- cli(args)
        expect_identical(r$status, 1L)
        expect_match(r$stderr, paste0("quorvel: error: '--out' \\('.*",
                                      "locked-out'\\) ", running,
                                      "choose another --out"))
    }
    expect_identical(list.files(work, pattern = "^\\.?locked",
                                all.files = TRUE),
                     c(".locked-out.lock", ".locked.h5.lock"))
    # Once that process is gone, its partial results are an interrupted
    # run's, and said to be.
    dir.create(file.path(work, ".locked.h5.partial"))
    saveRDS(list(), file.path(work, ".locked.h5.partial", "run.rds"))
    tools::pskill(holder$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(holder))
    expect_true(wait_for(function() ns$.claim_holder(locks[1L]) == 0L, 20))
    expect_error(infer_expression(counts, bin_count = bins, progress = FALSE,
                                  output = file),
                 "has the partial results of an interrupted run")
    unlink(file.path(work, ".locked.h5.partial"), recursive = TRUE)
    expect_identical(cli()$status, 0L)
    expect_error(infer_expression(counts, bin_count = bins, progress = FALSE,
                                  output = file, resume = TRUE),
                 "'resume = TRUE' was given, but there is nothing to resume")
    # Runs that end, refused or not, leave no lock behind.
    expect_identical(list.files(work, pattern = "^\\.locked.*lock$",
                                all.files = TRUE), character())
})

test_that("a full disk is named, and the run resumes once there is room", {
    if (!identical(unname(Sys.info()[["effective_user"]]), "root") ||
        !nzchar(Sys.which("mount"))) {
        skip("a small tmpfs stands for the full disk; mounting one needs root")
    }
    wide <- sim_counts(genes = 40L, cells = 3000L, seed = 3L)
    wide_ref <- infer_expression(wide, bin_count = 5L, progress = FALSE)
    withr::local_options(Quorvel.chunk_size = 10L)
    # Each chunk's cells take 720 kB, the four 2.9 MB; the results file
    # asks for about 1 MB more.
    cases <- list(
        list("1m", "while storing a chunk", paste0(
            "could not write '.*\\.cells/[0-9]+-[0-9]+\\.h5' \\(write: No ",
            "space left on device\\); make room on that device"),
            "The genes stored so far \\([0-9]+ of 40\\) are kept"),
        list("3m", "while writing the results file", paste0(
            "could not write '.*/results.h5.tmp' \\(no space left on device",
            ": the results file needs about [0-9.]+ [kM]B, and .* are free\\); ",
            "make ",
            "room"), "Every gene is fitted and kept in"))
    for (case in cases) {
        mnt <- file.path(work, paste0("disk-", case[[1L]]))
        dir.create(mnt)
        ok <- system2("mount", c("-t", "tmpfs", "-o", paste0("size=", case[[1L]]),
                                 "tmpfs", shQuote(mnt)), stdout = FALSE,
                      stderr = FALSE) == 0L
        if (!ok) skip("this machine does not allow mounting a tmpfs")
        # Unmounted at the end of the test, each its own: the call is made
        # now, as `mnt` changes.
        do.call(withr::defer, list(bquote(system2("umount", .(shQuote(mnt)))),
                                   envir = environment()))
        file <- file.path(mnt, "results.h5")
        expect_message(expect_error(infer_expression(
            wide, bin_count = 5L, progress = FALSE, output = file),
            case[[3L]]), case[[4L]])
        expect_false(file.exists(file))
        stored <- length(list.files(file.path(mnt, ".results.h5.partial",
                                              "chunks")))
        expect_identical(system2("mount", c("-o", "remount,size=16m",
                                            shQuote(mnt))), 0L)
        fitted <- count_fitted()
        fit <- infer_expression(wide, bin_count = 5L, progress = FALSE,
                                output = file, resume = TRUE)
        expect_identical(fitted(), 40L - 10L * stored)
        same <- expect_like_ref(fit, wide_ref)
        untrace_submit()
        tally(paste("disk full", case[[2L]], "(tmpfs), then room made and",
                    "resume"), 1L, TRUE, same, 0L)
    }
})

test_that("the command line keeps a finished fit whatever stops it later", {
    withr::local_options(Quorvel.chunk_size = 6L)
    input <- file.path(work, "cli-counts.rds")
    saveRDS(counts, input)
    clean <- file.path(work, "cli-clean")
    expect_identical(quorvel_cli(c(input, "--bins", as.character(bins),
                                   "--out", clean, "--hdf5", "--quiet")), 0L)
    # Stopped while it writes the other results: an error, or kill -9.
    # Or killed between its last two moves: the per-cell results moved
    # into --out, results.h5 not yet.
    stops <- list(error = 'stop("No space left on device")',
                  kill = 'tools::pskill(Sys.getpid(), tools::SIGKILL)',
                  moves = paste0('if (grepl("-results/results[.]h5$", from)) ',
                                 'tools::pskill(Sys.getpid(), tools::SIGKILL)'))
    traced <- c(error = ".write_summary_png", kill = ".write_summary_png",
                moves = ".quiet_rename")
    for (how in names(stops)) {
        out <- file.path(work, paste0("cli-", how))
        log <- paste0(out, ".log")
        status <- run_child(c(
            sprintf(paste0('trace("%s", where = asNamespace(',
                           '"Quorvel"), print = FALSE, tracer = quote(%s))'),
                    traced[[how]], stops[[how]]),
            sprintf(paste0('sink(file("%s", "w"), type = "message"); ',
                           'q(status = Quorvel::quorvel_cli(c("%s", ',
                           '"--bins", "%d", "--out", "%s", "--hdf5")))'),
                    log, input, bins,
                    out)), name = "cli")
        expect_false(status == 0L)
        kept <- file.path(work, paste0(".cli-", how, "-results"), "results.h5")
        expect_true(file.exists(kept), label = paste(how, ": fit kept"))
        if (how == "error") {
            expect_match(paste(readLines(log), collapse = "\n"), paste0(
                "The fit is complete and kept in '.*", basename(kept), "'; ",
                "run again with --resume to write only the other results"))
        }
        msgs <- testthat::capture_messages(utils::capture.output(
            status <- quorvel_cli(c(input, "--bins", as.character(bins),
                                    "--out", out, "--hdf5"))))
        expect_identical(status, 1L)
        expect_match(paste(msgs, collapse = ""), paste0(
            "the fit of an earlier run with this --out is complete in '.*",
            basename(kept), "', but its other results were not written; run ",
            "again with --resume"))
        # Reused, not fitted again, and the same as a clean run's.
        fitted <- count_fitted()
        msgs <- testthat::capture_messages(utils::capture.output(
            status <- quorvel_cli(c(input, "--bins", as.character(bins),
                                    "--out", out, "--hdf5", "--resume"))))
        expect_identical(status, 0L)
        expect_match(paste(msgs, collapse = ""), "The fit of all 12 genes is complete in")
        expect_identical(fitted(), 0L)
        expect_false(file.exists(kept))
        same <- identical(h5_datasets(file.path(out, "results.h5")),
                          h5_datasets(file.path(clean, "results.h5")))
        expect_true(same)
        gz_lines <- function(f) {
            con <- gzfile(f)
            on.exit(close(con))
            readLines(con)
        }
        expect_identical(gz_lines(file.path(out, "genes.tsv.gz")),
                         gz_lines(file.path(clean, "genes.tsv.gz")))
        untrace_submit()
        tally(paste0("command line stopped (", how, ") after its fit, ",
                     "then --resume"), 1L, TRUE, same, 0L)
    }
    msgs <- testthat::capture_messages(utils::capture.output(
        status <- quorvel_cli(c(input, "--out", file.path(work, "cli-none"),
                                "--hdf5", "--resume"))))
    expect_identical(status, 1L)
    expect_match(paste(msgs, collapse = ""), paste0(
        "quorvel: error: --resume was given, but there is nothing to ",
        "resume"))
})
