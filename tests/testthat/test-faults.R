# Faults injected into runs: snow workers killed at random moments, a chunk
# that kills every worker it meets, a worker stopped (SIGSTOP) mid-chunk,
# an R error on a worker, a write that fails, a manager killed at random
# moments and then resumed, an interrupt. Each run must end with the
# uninterrupted run's numbers (or a plain error) and no process left
# behind. QUORVEL_FAULT_SEEDS=N runs N random seeds per fault
# instead of the quick default.
#
# No process here is started through processx (nor callr, built on it):
# processx installs its own SIGCHLD handler over the one parallel installs
# at its first fork, and parallel's forked workers that end after that are
# never reaped. They stay zombies for the rest of the session, and R's exit
# reports "unable to terminate some child processes". Helper processes are
# started with system2(wait = FALSE) instead, and are not our children.
# Local runs fit in threads of this process; the workers here that can be
# killed are snow workers.

skip_on_os("windows")
skip_if_not_installed("ps")

seeds <- seq_len(as.integer(Sys.getenv("QUORVEL_FAULT_SEEDS", "3")))
counts <- sim_counts(genes = 24L, cells = 30L)
bins <- 9L
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)
work <- withr::local_tempdir(.local_envir = environment())
ns <- asNamespace("Quorvel")

untrace_fit <- function() {
    if (is(get(".fit_chunk", envir = ns), "functionWithTrace")) {
        quietly(untrace(".fit_chunk", where = ns))
    }
}

# This process's descendants. A process that ends while they are listed
# makes ps fail; the listing is then taken again.
descendants <- function() {
    for (i in 1:20) {
        kids <- tryCatch(ps::ps_children(ps::ps_handle(), recursive = TRUE),
                         error = function(e) NULL)
        if (!is.null(kids)) {
            return(kids)
        }
        Sys.sleep(0.05)
    }
    ps::ps_children(ps::ps_handle(), recursive = TRUE)
}

# Processes started below this one since `before` (a set of pids) that are
# still running; forked workers count, and so do processes they started.
left_behind <- function(before, wait = 10) {
    alive <- function() {
        kids <- descendants()
        # processx's supervisor serves this whole session, not one run.
        kids <- Filter(function(p) !identical(tryCatch(
            ps::ps_name(p), error = function(e) ""), "supervisor"), kids)
        pids <- vapply(kids, ps::ps_pid, 1L)
        running <- vapply(kids, function(p) {
            isTRUE(tryCatch(ps::ps_status(p) != "zombie",
                            error = function(e) FALSE))
        }, TRUE)
        setdiff(pids[running], before)
    }
    wait_for(function() !length(alive()), wait)
    left <- alive()
    if (length(left)) {
        message("left behind: ", paste(vapply(left, function(pid) {
            paste(tryCatch(ps::ps_cmdline(ps::ps_handle(pid)),
                           error = function(e) "?"), collapse = " ")
        }, ""), collapse = "; "))
    }
    length(left)
}
# How many of these processes (ps handles) still run after `wait` seconds:
# a killed manager's workers are no longer this process's descendants.
still_running <- function(handles, wait = 10) {
    n <- function() sum(vapply(handles, function(p) {
        isTRUE(tryCatch(ps::ps_is_running(p) && ps::ps_status(p) != "zombie",
                        error = function(e) FALSE))
    }, TRUE))
    wait_for(function() n() == 0L, wait)
    n()
}
children_now <- function() {
    vapply(descendants(), ps::ps_pid, 1L)
}

# Kill orders for workers: a file per kill, taken (removed) by the first
# worker that starts that chunk, which then sleeps for the given seconds
# and kills itself. Snow workers are sent the traced function.
kill_orders <- function(dir, chunks, delays = rep(0, length(chunks))) {
    dir.create(dir, showWarnings = FALSE)
    for (i in seq_along(chunks)) {
        writeLines(format(delays[i]),
                   file.path(dir, sprintf("kill-%d-%d", chunks[i], i)))
    }
    quietly(trace(".fit_chunk", where = ns, print = FALSE, tracer = bquote({
        orders <- list.files(.(dir), full.names = TRUE,
                             pattern = paste0("^kill-", chunk$chunk, "-"))
        if (length(orders)) {
            delay <- as.numeric(readLines(orders[1L]))
            if (file.remove(orders[1L])) {
                Sys.sleep(delay)
                tools::pskill(Sys.getpid(), tools::SIGKILL)
            }
        }
    })))
    withr::defer(untrace_fit(), envir = parent.frame())
    function() length(list.files(dir, pattern = "^kill-"))
}

expect_disk_like <- function(fit, ref) {
    same <- c(identical(as.matrix(fit$delta), ref$delta),
              identical(as.matrix(fit$var_delta), ref$var_delta))
    expect_identical(as.matrix(fit$delta), ref$delta)
    expect_identical(as.matrix(fit$var_delta), ref$var_delta)
    for (el in c("mu", "var_mu", "var", "lik", "var_k", "warnings")) {
        expect_identical(fit[[el]], ref[[el]], label = el)
        same <- c(same, identical(fit[[el]], ref[[el]]))
    }
    invisible(all(same))
}

test_that("workers killed at random moments cost nothing: identical results", {
    withr::local_options(Quorvel.chunk_size = 2L)
    for (seed in seeds) {
        set.seed(seed)
        before <- children_now()
        orders <- kill_orders(file.path(work, paste0("orders-", seed)),
                              sample(12L, 2L), stats::runif(2L, 0, 0.2))
        on_disk <- seed %% 2L == 1L
        file <- if (on_disk) file.path(work, paste0("killed-", seed, ".h5"))
        fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                                BPPARAM = BiocParallel::SnowParam(3L),
                                output = file)
        expect_identical(orders(), 0L, label = "kill orders left")
        if (on_disk) {
            same <- expect_disk_like(fit, ref)
            expect_false(dir.exists(file.path(work, paste0(".killed-", seed,
                                                           ".h5.partial"))))
        } else {
            expect_identical(fit, ref)
            same <- identical(fit, ref)
        }
        left <- left_behind(before)
        expect_identical(left, 0L)
        tally(paste("worker killed (snow)", if (on_disk) "on disk" else
            "in memory"), 2L - orders(), TRUE, same, left)
        untrace_fit()
    }
})

test_that("a killed worker of a started snow cluster is replaced", {
    withr::local_options(Quorvel.chunk_size = 2L)
    bp <- BiocParallel::SnowParam(2L)
    BiocParallel::bpstart(bp)
    on.exit(BiocParallel::bpstop(bp), add = TRUE)
    pids <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(),
                                          BPPARAM = bp))
    # Slow enough (many bins) that the kill lands mid-run: two workers take
    # at least half of the serial time, so a quarter of it is mid-run on a
    # fast machine as on a slow one (a fixed 0.5 s came after the end).
    serial <- system.time(
        slow_ref <- infer_expression(counts, bin_count = 800L,
                                     progress = FALSE))[["elapsed"]]
    # In a subshell, so that the whole of it runs in the background.
    system(paste0("(sleep ", format(serial / 4, digits = 3), "; kill -9 ",
                  as.integer(pids[[1L]]), ")"), wait = FALSE)
    fit <- infer_expression(counts, bin_count = 800L, progress = FALSE,
                            BPPARAM = bp)
    wait_for(function() !pid_running(pids[[1L]]), 5)
    expect_identical(fit, slow_ref)
    expect_false(pid_running(pids[[1L]]))
    tally("worker killed (started snow cluster)", 1L, TRUE,
          identical(fit, slow_ref), as.integer(pid_running(pids[[1L]])))
    # The caller's cluster is up again, with fresh workers.
    expect_true(BiocParallel::bpisup(bp))
    again <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(),
                                           BPPARAM = bp))
    expect_false(pids[[1L]] %in% again)
})

test_that("a chunk that kills every worker ends the run naming its genes", {
    withr::local_options(Quorvel.chunk_size = 2L)
    before <- children_now()
    orders <- kill_orders(file.path(work, "poison"), rep(5L, 10L))
    err <- expect_error(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         BPPARAM = BiocParallel::SnowParam(2L)),
        "a chunk of genes was lost 4 times")
    msg <- conditionMessage(err)
    expect_match(msg, "genes 'g09', 'g10' (rows 9-10)", fixed = TRUE)
    expect_match(msg, "worker died", fixed = TRUE)
    expect_no_match(msg, "BiocParallel|length zero|connection")
    # Sent once, then three retries: the last two alone.
    expect_identical(orders(), 6L)
    expect_identical(left_behind(before), 0L)
    withr::local_options(Quorvel.retries = 0L)
    expect_error(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         BPPARAM = BiocParallel::SnowParam(2L)),
        "lost 1 time (option 'Quorvel.retries' allows 0 retries)",
        fixed = TRUE)
    withr::local_options(Quorvel.retries = -1)
    expect_error(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         BPPARAM = BiocParallel::SnowParam(2L)),
        "option 'Quorvel.retries' must be a whole number", fixed = TRUE)
})

test_that("an R error on a worker is reported, not retried", {
    withr::local_options(Quorvel.chunk_size = 2L)
    tries <- file.path(work, "tries")
    quietly(trace(".fit_chunk", where = ns, print = FALSE, tracer = bquote({
        if (chunk$chunk == 3L) {
            cat("try\n", file = .(tries), append = TRUE)
            stop("no such package on this node")
        }
    })))
    on.exit(untrace_fit())
    expect_error(infer_expression(counts, bin_count = bins, progress = FALSE,
                                  BPPARAM = BiocParallel::SnowParam(2L)),
                 "a worker failed with an R error: .*no such package")
    expect_identical(length(readLines(tries)), 1L)
})

# Stop orders: the first worker to start chunk `chunk` writes its pid to
# the order's file and stops itself (SIGSTOP), as if frozen; `times` such
# orders for the same chunk.
stop_orders <- function(dir, chunk, times = 1L) {
    dir.create(dir, showWarnings = FALSE)
    for (i in seq_len(times)) {
        writeLines("", file.path(dir, sprintf("stop-%d-%d", chunk, i)))
    }
    quietly(trace(".fit_chunk", where = ns, print = FALSE, tracer = bquote({
        orders <- list.files(.(dir), full.names = TRUE,
                             pattern = paste0("^stop-", chunk$chunk,
                                              "-[0-9]+$"))
        if (length(orders) && file.rename(orders[1L], paste0(
                orders[1L], ".taken"))) {
            writeLines(as.character(Sys.getpid()),
                       paste0(orders[1L], ".taken"))
            tools::pskill(Sys.getpid(), tools::SIGSTOP)
        }
    })))
    withr::defer(untrace_fit(), envir = parent.frame())
    function() as.integer(unlist(lapply(
        list.files(dir, pattern = "[.]taken$", full.names = TRUE),
        readLines)))
}

test_that("a stopped snow worker is reported and replaced; same results", {
    withr::local_options(Quorvel.chunk_size = 2L)
    cases <- list(
        list(name = "over the plan's limit", hang = 3, timeout = NULL,
             note = "options 'Quorvel.hang_factor' and 'Quorvel.hang_seconds'"),
        list(name = "over BPPARAM's timeout", hang = 600, timeout = 3L,
             note = "(the timeout of BPPARAM)"))
    for (case in cases) {
        withr::local_options(Quorvel.hang_seconds = case$hang,
                             Quorvel.hang_factor = 1)
        before <- children_now()
        stopped <- stop_orders(file.path(work, paste0("stop-", case$hang)),
                               5L)
        bp <- if (is.null(case$timeout)) BiocParallel::SnowParam(2L) else
            BiocParallel::SnowParam(2L, timeout = case$timeout)
        msgs <- character()
        fit <- withCallingHandlers(
            infer_expression(counts, bin_count = bins, progress = FALSE,
                             BPPARAM = bp),
            message = function(m) {
                msgs <<- c(msgs, conditionMessage(m))
                invokeRestart("muffleMessage")
            })
        expect_identical(fit, ref, label = case$name)
        hung <- grep("seems hung", msgs, value = TRUE)
        expect_length(hung, 1L)
        pid <- stopped()
        expect_length(pid, 1L)
        expect_match(hung, paste0("snow worker [12] \\(process ", pid,
                                  "\\) has held the chunk of genes ",
                                  "'g09', 'g10' \\(rows 9-10\\) for ",
                                  "[0-9.]+ s, over its limit of 3 s"),
                     label = case$name)
        expect_match(hung, case$note, fixed = TRUE, label = case$name)
        wait_for(function() !pid_running(pid), 5)
        expect_false(pid_running(pid))
        expect_identical(left_behind(before), 0L)
        untrace_fit()
    }
})

test_that("a chunk that hangs every worker ends the run after its retries", {
    withr::local_options(Quorvel.chunk_size = 2L, Quorvel.hang_seconds = 3,
                         Quorvel.hang_factor = 1, Quorvel.retries = 1L)
    before <- children_now()
    stopped <- stop_orders(file.path(work, "stop-always"), 5L, times = 3L)
    err <- expect_error(suppressMessages(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         BPPARAM = BiocParallel::SnowParam(2L))),
        "a chunk of genes was lost 2 times")
    expect_match(conditionMessage(err),
                 "rows 9-10); last: worker hung (no result after", fixed = TRUE)
    expect_length(stopped(), 2L)
    expect_identical(left_behind(before), 0L)
})

test_that("the hang options are checked", {
    for (opt in c("Quorvel.hang_seconds", "Quorvel.hang_factor")) {
        for (bad in list(0, -1, "a", c(1, 2), NA_real_)) {
            withr::local_options(stats::setNames(list(bad), opt))
            expect_error(Quorvel:::.hang_limits(1, BiocParallel::SnowParam(2L)),
                         paste0("option '", opt, "' must be one positive"),
                         fixed = TRUE)
        }
    }
    withr::local_options(Quorvel.hang_seconds = NULL,
                         Quorvel.hang_factor = NULL)
    limits <- function(bp) Quorvel:::.hang_limits(c(0.1, 10), bp)$seconds
    expect_identical(limits(BiocParallel::SnowParam(2L)), c(60, 200))
    expect_identical(limits(BiocParallel::SnowParam(2L, timeout = 90L)),
                     c(60, 90))
})
# An uninterrupted run's file, to compare datasets with.
full_file <- file.path(work, "full.h5")
withr::with_options(list(Quorvel.chunk_size = 2L), infer_expression(
    counts, bin_count = bins, progress = FALSE, output = full_file))
expect_same_file <- function(file, ref_file = full_file) {
    # The list of the chunks' files follows how the genes were split.
    names_of <- function(f) {
        l <- rhdf5::h5ls(f, recursive = TRUE)
        sort(sub("^/+", "", file.path(l$group, l$name))[
            l$otype == "H5I_DATASET" & l$group != "/cell_files"])
    }
    expect_identical(names_of(file), names_of(ref_file))
    same <- identical(names_of(file), names_of(ref_file))
    for (name in names_of(ref_file)) {
        a <- rhdf5::h5read(file, name)
        b <- rhdf5::h5read(ref_file, name)
        expect_identical(a, b, label = name)
        same <- same && identical(a, b)
    }
    rhdf5::h5closeAll()
    invisible(same)
}

# The n-th write of results into the file fails as a full disk would; undo
# with untrace(".sink_write", where = ns).
fail_write <- function(n) {
    count <- new.env()
    count$writes <- 0L
    quietly(trace(".sink_write", where = ns, print = FALSE, tracer = bquote({
        assign("writes", get("writes", envir = .(count)) + 1L, envir = .(count))
        if (get("writes", envir = .(count)) == .(n)) stop("No space left on device")
    })))
}

test_that("a failed write keeps the partial results, and resume finishes them", {
    skip_if_not_installed("rhdf5")
    withr::local_options(Quorvel.chunk_size = 2L)
    file <- file.path(work, "full-disk.h5")
    partial <- file.path(work, ".full-disk.h5.partial")
    fail_write(4L)
    expect_message(expect_error(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         output = file),
        "No space left on device"), "resume = TRUE")
    quietly(untrace(".sink_write", where = ns))
    expect_false(file.exists(file))
    expect_true(dir.exists(partial))

    # What a resume must match, each named in the refusal.
    refused <- list(
        list(list(), "finish that run with resume = TRUE"),
        list(list(resume = TRUE, bin_count = 10L), "the 'bin_count' differ"),
        list(list(resume = TRUE, cell_totals = colSums(counts) + 1),
             "the cell totals differ"),
        list(list(resume = TRUE, precision = "single"),
             "the 'precision' differ"),
        list(list(resume = TRUE, prior_a = 2), "the 'prior_a' differ"),
        list(list(resume = TRUE, counts = counts[, -1L]),
             "the number of cells differ"),
        list(list(resume = TRUE,
                  counts = `rownames<-`(counts, toupper(rownames(counts)))),
             "the gene names differ"),
        list(list(resume = "yes"), "'resume' must be TRUE or FALSE"))
    for (case in refused) {
        args <- utils::modifyList(list(counts = counts, bin_count = bins,
                                       progress = FALSE, output = file),
                                  case[[1L]])
        expect_error(do.call(infer_expression, args), case[[2L]],
                     fixed = TRUE)
    }
    expect_error(infer_expression(counts, resume = TRUE),
                 "'resume = TRUE' applies to results on disk", fixed = TRUE)

    # Three chunks of two genes were stored; another chunk size is fine.
    fitted <- count_fitted()
    withr::local_options(Quorvel.chunk_size = 5L)
    fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                            output = file, resume = TRUE)
    expect_identical(fitted(), 18L)
    expect_disk_like(fit, ref)
    same <- expect_same_file(file)
    expect_false(dir.exists(partial))
    tally("write failed (disk full), then resume", 1L, TRUE, same, 0L)
})

session_tmp <- file.path(work, "sessions")
dir.create(session_tmp)

# A manager in a process of its own, writing `file` in two threads:
# an Rscript started in the background, which gives its pid and, once done,
# its result through files beside it.
start_manager <- function(file, bins) {
    base <- tempfile("manager-", tmpdir = work)
    saveRDS(list(counts = counts, file = file, bins = bins, lib = .libPaths()),
            paste0(base, "-args.rds"))
    writeLines(sprintf(c(
        'a <- readRDS("%1$s-args.rds")',
        'writeLines(as.character(Sys.getpid()), "%1$s.pid.tmp")',
        'invisible(file.rename("%1$s.pid.tmp", "%1$s.pid"))',
        '.libPaths(a$lib)',
        'options(Quorvel.chunk_size = 2L)',
        'Quorvel::infer_expression(a$counts, bin_count = a$bins,',
        '    progress = FALSE, output = a$file,',
        '    BPPARAM = BiocParallel::MulticoreParam(2L))',
        'saveRDS("done", "%1$s-result.rds")'), base), paste0(base, ".R"))
    # A killed R leaves its session directory behind: here, not in TMPDIR.
    system2(rscript(), shQuote(paste0(base, ".R")), wait = FALSE,
            stdout = FALSE, stderr = FALSE,
            env = c(paste0("TMPDIR=", shQuote(session_tmp)), "R_TESTS="))
    pid_file <- paste0(base, ".pid")
    wait_for(function() file.exists(pid_file), 60)
    pid <- as.integer(readLines(pid_file))
    handle <- ps::ps_handle(pid)
    alive <- function() {
        isTRUE(tryCatch(ps::ps_is_running(handle) &&
                            ps::ps_status(handle) != "zombie",
                        error = function(e) FALSE))
    }
    list(get_pid = function() pid, is_alive = alive,
         wait = function(ms) wait_for(function() !alive(), ms / 1000),
         interrupt = function() tools::pskill(pid, tools::SIGINT),
         get_result = function() {
             result <- paste0(base, "-result.rds")
             if (!file.exists(result)) stop("the manager ended without a result")
             readRDS(result)
         })
}

stored_chunks <- function(file) {
    length(list.files(file.path(dirname(file), paste0(".", basename(file),
                                                     ".partial"), "chunks"),
                      pattern = "\\.rds$"))
}

# Heavy enough bins that a run in its own process spans a second or two;
# the uninterrupted run's file, made on first use.
slow <- 600L
slow_file <- file.path(work, "slow-full.h5")
slow_full <- function() {
    if (!file.exists(slow_file)) {
        withr::with_options(list(Quorvel.chunk_size = 2L), infer_expression(
            counts, bin_count = slow, progress = FALSE, output = slow_file))
    }
    slow_file
}

test_that("a manager killed at random moments resumes to identical datasets", {
    skip_if_not_installed("rhdf5")
    slow_full()
    for (seed in seeds) {
        set.seed(100L + seed)
        file <- file.path(work, paste0("manager-", seed, ".h5"))
        before <- children_now()
        manager <- start_manager(file, slow)
        # Killed once a random number of chunks is stored, after a random
        # further pause: during a fit, a write or the records.
        target <- sample(0:10, 1L)
        wait_for(function() stored_chunks(file) >= target ||
                     !manager$is_alive(), 60, every = 0.01)
        Sys.sleep(stats::runif(1L, 0, 0.3))
        handle <- ps::ps_handle(manager$get_pid())
        workers <- tryCatch(ps::ps_children(handle, recursive = TRUE),
                            error = function(e) list())
        if (manager$is_alive()) {
            ps::ps_kill(handle)
        }
        manager$wait(5000)
        left <- still_running(c(list(handle), workers)) +
            left_behind(before)
        expect_identical(left, 0L)
        # A killed process lets go of its lock only once its last thread
        # has ended, which one inside an fsync can delay on a busy disk.
        expect_true(wait_for(function() {
            ns$.claim_holder(ns$.lock_file(file)) == 0L
        }, 30))
        if (file.exists(file)) {
            # The manager had finished before the kill.
            tally("manager killed (kill -9) after it finished", 0L, TRUE,
                  expect_same_file(file, slow_file), left)
            next
        }
        stored <- stored_chunks(file)
        began <- file.exists(file.path(dirname(file), paste0(
            ".", basename(file), ".partial"), "run.rds"))
        if (!began) {
            # Killed before it stored anything: nothing to resume.
            expect_error(infer_expression(counts, bin_count = slow,
                                          progress = FALSE, output = file,
                                          resume = TRUE),
                         "there is nothing to resume")
        }
        fitted <- count_fitted()
        withr::with_options(list(Quorvel.chunk_size = 2L), infer_expression(
            counts, bin_count = slow, progress = FALSE, output = file,
            resume = began))
        expect_identical(fitted(), 24L - 2L * stored)
        tally(paste0("manager killed (kill -9) with ", stored,
                     " of 12 chunks stored, then resume"), 1L, TRUE,
              expect_same_file(file, slow_file), left)
        untrace_submit()
    }
})

test_that("an interrupt stops the threads and keeps the partial results", {
    skip_if_not_installed("rhdf5")
    file <- file.path(work, "interrupted.h5")
    before <- children_now()
    manager <- start_manager(file, slow)
    wait_for(function() stored_chunks(file) >= 2L, 60, every = 0.01)
    manager$interrupt()
    # Polled every 100 ms: the threads stop between genes, long before this.
    manager$wait(10000)
    expect_false(manager$is_alive())
    expect_error(manager$get_result())
    left <- left_behind(before)
    expect_identical(left, 0L)
    expect_false(file.exists(file))
    stored <- stored_chunks(file)
    expect_gte(stored, 2L)
    withr::with_options(list(Quorvel.chunk_size = 2L), fit <- infer_expression(
        counts, bin_count = slow, progress = FALSE, output = file,
        resume = TRUE))
    tally("interrupt (SIGINT) of a threaded run, then resume", 1L, TRUE,
          expect_same_file(file, slow_full()), left)
})

test_that("the command line resumes an interrupted --hdf5 run with --resume", {
    skip_if_not_installed("HDF5Array")
    withr::local_options(Quorvel.chunk_size = 2L)
    input <- file.path(work, "cli-counts.rds")
    saveRDS(counts, input)
    run <- function(...) {
        msgs <- capture_messages(utils::capture.output(
            status <- quorvel_cli(c(input, "--bins", as.character(bins),
                                    "--hdf5", "--quiet", ...))))
        list(status = status, stderr = paste(msgs, collapse = ""))
    }
    out <- file.path(work, "cli-out")
    fail_write(3L)
    failed <- run("--out", out)
    quietly(untrace(".sink_write", where = ns))
    expect_identical(failed$status, 1L)
    expect_match(failed$stderr, "No space left on device")
    expect_false(file.exists(file.path(out, "results.h5")))
    again <- run("--out", out)
    expect_identical(again$status, 1L)
    expect_match(again$stderr, "--resume")
    expect_identical(run("--out", out, "--resume")$status, 0L)
    clean <- file.path(work, "cli-clean")
    expect_identical(run("--out", clean)$status, 0L)
    expect_same_file(file.path(out, "results.h5"),
                     file.path(clean, "results.h5"))
    expect_identical(list.files(work, pattern = "^\\.cli-",
                                all.files = TRUE), character())
    expect_error(Quorvel:::.parse_cli_args("--resume"),
                 "'--resume' applies to results on disk; add '--hdf5'",
                 fixed = TRUE)
})

# The start of a script for a fit out of memory: one gene over 4,000,000
# cells (x) with their totals, in a fresh R process with this library.
oom_script_head <- function() {
    c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      'library(Quorvel)',
      'n <- 4e6',
      'x <- Matrix::sparseMatrix(i = rep(1L, 2000L), j = seq(1, n, ',
      '    length.out = 2000L), x = 3, dims = c(1L, n),',
      '    dimnames = list("g1", NULL))',
      'totals <- rep(1000, n)')
}

test_that("a fit that runs out of memory says so, with the process's limit", {
    skip_if(!file.exists("/proc/self/status") || !nzchar(Sys.which("prlimit")),
            "needs /proc and prlimit to limit a process's memory")
    # One gene over 4,000,000 cells in a process whose address space is
    # capped a little above what it holds: the fit's arrays cannot all be
    # had. The cap is raised step by step until the fit itself is what
    # fails (below that, R's own allocations fail first, in R's words).
    script <- tempfile("oom-", tmpdir = work, fileext = ".R")
    result <- paste0(script, ".rds")
    writeLines(c(
        oom_script_head(),
        'size <- function() 1024 * as.numeric(gsub("[^0-9]", "", grep(',
        '    "^VmSize", readLines("/proc/self/status"), value = TRUE)))',
        'base <- size()',
        'said <- character()',
        'for (extra in seq(100e6, 1e9, by = 50e6)) {',
        '    system(sprintf("prlimit --pid %d --as=%.0f:unlimited",',
        '                   Sys.getpid(), base + extra))',
        '    said <- c(said, tryCatch({infer_expression(x, cell_totals =',
        '        totals, bin_count = 3L, progress = FALSE); "fitted"},',
        '        error = conditionMessage))',
        '    if (grepl("lack of memory|^fitted$", said[length(said)])) break',
        '}',
        sprintf('saveRDS(said, "%s")', result)), script)
    system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE,
            env = c(paste0("TMPDIR=", work), "R_TESTS="))
    said <- readRDS(result)
    expect_match(said[length(said)], paste0(
        "^the fit failed for lack of memory: the process fitting gene 'g1' ",
        "\\(4,000,000 cells\\) could not allocate what it needs \\((",
        "std::bad_alloc|cannot allocate [^)]*)\\); it may use at most ",
        "[0-9.]+ [MG]B \\(its address space limit, ulimit -v\\); give ",
        "each worker more memory"))
    # No step blamed the gene.
    expect_no_match(said, "gene 'g1': ")
    tally("out of memory in the fit (address space capped)", 1L, FALSE,
          TRUE, 0L)
})

test_that("a snow worker that runs out of memory has its chunk fitted again", {
    skip_if(!file.exists("/proc/self/status") || !nzchar(Sys.which("prlimit")),
            "needs /proc and prlimit to limit a process's memory")
    # The workers' address space is capped a little above what they hold,
    # raised step by step (for a fresh pair of workers each time) until the
    # fit itself is what runs out; the chunk then goes to fresh workers,
    # which have no cap, and the run ends as a serial one does.
    script <- tempfile("snow-oom-", tmpdir = work, fileext = ".R")
    result <- paste0(script, ".rds")
    writeLines(c(
        oom_script_head(),
        'size <- function(pid) 1024 * as.numeric(gsub("[^0-9]", "", grep(',
        '    "^VmSize", readLines(sprintf("/proc/%d/status", pid)),',
        '    value = TRUE)))',
        'runs <- list()',
        'for (extra in seq(100e6, 1e9, by = 50e6)) {',
        '    p <- BiocParallel::SnowParam(2L)',
        '    BiocParallel::bpstart(p)',
        '    for (pid in Quorvel:::.worker_pids(p)) {',
        '        system(sprintf("prlimit --pid %d --as=%.0f:unlimited", pid,',
        '                       size(pid) + extra))',
        '    }',
        '    said <- character()',
        '    fit <- withCallingHandlers(tryCatch(infer_expression(x,',
        '        cell_totals = totals, bin_count = 3L, progress = FALSE,',
        '        BPPARAM = p), error = conditionMessage),',
        '        message = function(m) {',
        '            said <<- c(said, conditionMessage(m))',
        '            invokeRestart("muffleMessage")',
        '        })',
        '    try(BiocParallel::bpstop(p), silent = TRUE)',
        '    runs[[length(runs) + 1L]] <- list(said = said, fit = fit)',
        '    if (!is.character(fit)) break',
        '}',
        'ref <- infer_expression(x, cell_totals = totals, bin_count = 3L,',
        '                        progress = FALSE)',
        sprintf('saveRDS(list(runs = runs, ref = ref), "%s")', result)),
        script)
    system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE,
            env = c(paste0("TMPDIR=", work), "R_TESTS="))
    got <- readRDS(result)
    last <- got$runs[[length(got$runs)]]
    expect_s3_class(last$fit, "quorvel")
    expect_match(paste(last$said, collapse = ""), paste0(
        "^A worker ran out of memory \\(lack of memory: the process fitting ",
        "gene 'g1' \\(4,000,000 cells\\) could not allocate .*\\); its chunk ",
        "is fitted again on a fresh worker\\."))
    same <- identical(last$fit[c("mu", "var_mu", "var", "lik", "delta",
                                 "var_delta")],
                      got$ref[c("mu", "var_mu", "var", "lik", "delta",
                                "var_delta")])
    expect_true(same)
    # Under smaller caps R's own allocations fail first, in R's words; no
    # run gave up on a chunk that ran out of memory only once.
    for (run in got$runs) {
        expect_no_match(if (is.character(run$fit)) run$fit else "",
                        "the fit failed for lack of memory")
    }
    tally("snow worker out of memory (address space capped), then retried",
          1L, TRUE, same, 0L)
})
