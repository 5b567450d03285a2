skip_on_os("windows")
skip_if_not_installed("ps")
seeds <- seq_len(as.integer(Sys.getenv("QUORVEL_FAULT_SEEDS", 
    "3")))
counts <- sim_counts(genes = 24L, cells = 30L)
bins <- 9L
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)
work <- withr::local_tempdir(.local_envir = environment())
ns <- asNamespace("Quorvel")
quietly <- function(code) {
    invisible(suppressMessages(utils::capture.output(code)))
}
untrace_fit <- function() {
    if (is(get(".fit_chunk", envir = ns), "functionWithTrace")) {
        quietly(untrace(".fit_chunk", where = ns))
    }
}
pid_running <- function(pid) {
    isTRUE(tryCatch(ps::ps_is_running(ps::ps_handle(as.integer(pid))), 
        error = function(e) FALSE))
}
left_behind <- function(before, wait = 10) {
    alive <- function() {
        kids <- ps::ps_children(ps::ps_handle(), recursive = TRUE)
        kids <- Filter(function(p) !identical(tryCatch(ps::ps_name(p), 
            error = function(e) ""), "supervisor"), kids)
        pids <- vapply(kids, ps::ps_pid, 1L)
        running <- vapply(kids, function(p) {
            isTRUE(tryCatch(ps::ps_status(p) != "zombie", error = function(e) FALSE))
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
still_running <- function(handles, wait = 10) {
    n <- function() sum(vapply(handles, function(p) {
        isTRUE(tryCatch(ps::ps_is_running(p) && ps::ps_status(p) != 
            "zombie", error = function(e) FALSE))
    }, TRUE))
    wait_for(function() n() == 0L, wait)
    n()
}
children_now <- function() {
    vapply(ps::ps_children(ps::ps_handle(), recursive = TRUE), 
        ps::ps_pid, 1L)
}
kill_orders <- function(dir, chunks, delays = rep(0, length(chunks))) {
    dir.create(dir, showWarnings = FALSE)
    for (i in seq_along(chunks)) {
        writeLines(format(delays[i]), file.path(dir, sprintf("kill-%d-%d", 
            chunks[i], i)))
    }
    quietly(trace(".fit_chunk", where = ns, print = FALSE, tracer = bquote({
        orders <- list.files(.(dir), full.names = TRUE, pattern = paste0("^kill-", 
            chunk$chunk, "-"))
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
    expect_identical(as.matrix(fit$delta), ref$delta)
    expect_identical(as.matrix(fit$var_delta), ref$var_delta)
    for (el in c("mu", "var_mu", "var", "lik", "var_k", "warnings")) {
        expect_identical(fit[[el]], ref[[el]], label = el)
    }
}
full_file <- file.path(work, "full.h5")
withr::with_options(list(Quorvel.chunk_size = 2L), infer_expression(counts, 
    bin_count = bins, progress = FALSE, output = full_file))
expect_same_file <- function(file, ref_file = full_file) {
    names_of <- function(f) {
        l <- rhdf5::h5ls(f, recursive = TRUE)
        sort(sub("^/+", "", file.path(l$group, l$name))[l$otype == 
            "H5I_DATASET"])
    }
    expect_identical(names_of(file), names_of(ref_file))
    for (name in names_of(ref_file)) {
        expect_identical(rhdf5::h5read(file, name), rhdf5::h5read(ref_file, 
            name), label = name)
    }
    rhdf5::h5closeAll()
}
count_fitted <- function() {
    n <- 0L
    quietly(trace(".fit_chunk", where = ns, print = FALSE, tracer = bquote(assign("n", 
        get("n", .(environment())) + length(chunk$index), envir = .(environment())))))
    withr::defer(untrace_fit(), envir = parent.frame())
    function() n
}
start_manager <- function(file, bins) {
    callr::r_bg(function(counts, file, bins, lib) {
        .libPaths(lib)
        options(Quorvel.chunk_size = 2L)
        Quorvel::infer_expression(counts, bin_count = bins, progress = FALSE, 
            output = file, BPPARAM = BiocParallel::MulticoreParam(2L))
        "done"
    }, list(counts = counts, file = file, bins = bins, lib = .libPaths()), 
        supervise = TRUE)
}
stored_chunks <- function(file) {
    length(list.files(file.path(dirname(file), paste0(".", basename(file), 
        ".partial"), "chunks"), pattern = "\\.rds$"))
}
test_that("the command line resumes an interrupted --hdf5 run with --resume", 
    {
        skip_if_not_installed("HDF5Array")
        withr::local_options(Quorvel.chunk_size = 2L)
        input <- file.path(work, "cli-counts.rds")
        saveRDS(counts, input)
        run <- function(...) {
            msgs <- capture_messages(utils::capture.output(status <- quorvel_cli(c(input, 
                "--bins", as.character(bins), "--hdf5", "--quiet", 
                ...))))
            list(status = status, stderr = paste(msgs, collapse = ""))
        }
        out <- file.path(work, "cli-out")
        writes <- 0L
        quietly(trace(".sink_write", where = ns, print = FALSE, 
            tracer = bquote({
                assign("writes", get("writes", .(environment())) + 
                  1L, envir = .(environment()))
                if (get("writes", .(environment())) == 3L) {
                  stop("No space left on device")
                }
            })))
        failed <- run("--out", out)
        quietly(untrace(".sink_write", where = ns))
        expect_identical(failed$status, 1L)
        expect_match(failed$stderr, "No space left on device")
        expect_false(file.exists(file.path(out, "results.h5")))
        again <- run("--out", out)
        expect_identical(again$status, 1L)
        expect_match(again$stderr, "--resume")
        expect_identical(run("--out", out, "--resume")$status, 
            0L)
        clean <- file.path(work, "cli-clean")
        expect_identical(run("--out", clean)$status, 0L)
        expect_same_file(file.path(out, "results.h5"), file.path(clean, 
            "results.h5"))
        expect_identical(list.files(work, pattern = "^\\.cli-", 
            all.files = TRUE), character())
        expect_error(Quorvel:::.parse_cli_args("--resume"), "'--resume' applies to results on disk; add '--hdf5'", 
            fixed = TRUE)
    })
