# A short, fixed slice of the fuzz run (tools/fuzz.R runs thousands): the
# native routine and infer_expression() on generated arguments of every R
# type, length and special value. Cases run in child R processes, so a
# crash or a hang fails the case that caused it instead of the test run.

fuzz_lib <- test_path("..", "fuzz", "fuzz-lib.R")

# Child processes under an address-space limit need a Unix shell; ASan
# cannot run under such a limit, and valgrind would not follow the children,
# so both run the slice in this process without the memory cases.
fuzz_setting <- function() {
    inprocess <- nzchar(Sys.getenv("QUORVEL_FUZZ_INPROCESS")) ||
        .Platform$OS.type != "unix"
    asan <- grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
    mem <- if (asan) 0 else 3000
    list(inprocess = inprocess, mem_mb = mem, huge = !inprocess && mem > 0)
}

fuzz_env <- function() {
    env <- new.env()
    sys.source(fuzz_lib, envir = env)
    env
}

fuzz_slice <- local({
    cache <- NULL
    function() {
        if (!is.null(cache)) return(cache)
        env <- fuzz_env()
        set <- fuzz_setting()
        with_infer <- exists("infer_expression", asNamespace("Quorvel"),
                             inherits = FALSE)
        # In-process runs (valgrind) may ask for fewer cases, and skip
        # gctorture, which is slow there.
        n <- as.integer(Sys.getenv("QUORVEL_FUZZ_SLICE_N", "320"))
        cases <- env$qvf_plan(n, seed = 7L, with_infer = with_infer,
                              allow_huge = set$huge, max_length = 400L,
                              gctorture_share = if (set$inprocess) 0 else 0.01)
        if (set$huge) {
            # Always some per-bin vectors far beyond the children's memory
            # limit (the plan restores the caller's random state).
            more <- env$qvf_plan(3L, seed = 100L, with_infer = FALSE,
                                 modes = c(huge = 1), gctorture_share = 0)
            for (i in seq_along(more)) more[[i]]$id <- length(cases) + i
            cases <- c(cases, more)
        }
        res <- if (set$inprocess) {
            env$qvf_run_inprocess(cases)
        } else {
            op <- options(qvf.lib_file = normalizePath(fuzz_lib))
            on.exit(options(op))
            env$qvf_run(cases, jobs = 2L, timeout = 20, mem_mb = set$mem_mb,
                        batch_size = 170L)
        }
        cache <<- list(res = res, cases = cases, env = env)
        cache
    }
})

fuzz_problems <- function(slice, target) {
    res <- slice$res
    bad <- res[res$target == target & res$status != "ok", ]
    vapply(seq_len(nrow(bad)), function(k) {
        sprintf("case %d [%s] %s: %s\n    %s", bad$id[k], bad$mode[k],
                bad$status[k], bad$detail[k],
                slice$env$qvf_reproducer(slice$cases[[bad$id[k]]], 200L))
    }, "")
}

test_that("the routine keeps its promises on generated arguments", {
    skip_if_not(file.exists(fuzz_lib), "fuzz library not found")
    slice <- fuzz_slice()
    core <- slice$res[slice$res$target == "core", ]
    expect_gt(nrow(core), nrow(slice$res) / 2)
    problems <- fuzz_problems(slice, "core")
    expect(length(problems) == 0L,
           paste0(length(problems), " of ", nrow(core), " cases broke a ",
                  "promise:\n", paste(problems, collapse = "\n")))
    # The slice reaches each kind of outcome, so it cannot pass by
    # exercising one path only.
    outcomes <- sub("\\]: .*", "]", core$detail)
    expect_true(any(outcomes == "error[Rcpp::not_compatible]"))
    expect_true(any(grepl("^error\\[simpleError\\]", outcomes)))
    expect_true(any(startsWith(outcomes, "result")))
    expect_true(any(grepl("warnings$", outcomes)))
    if (fuzz_setting()$huge) {
        huge <- core[core$mode == "huge", ]
        expect_gte(nrow(huge), 3L)
        expect_true(all(grepl("^error", huge$detail)))
    }
})

test_that("infer_expression() fits or names the bad argument on generated input", {
    skip_if_not(file.exists(fuzz_lib), "fuzz library not found")
    skip_if_not(exists("infer_expression", asNamespace("Quorvel"),
                       inherits = FALSE), "infer_expression() not there yet")
    slice <- fuzz_slice()
    infer <- slice$res[slice$res$target == "infer", ]
    expect_gt(nrow(infer), nrow(slice$res) / 10)
    problems <- fuzz_problems(slice, "infer")
    expect(length(problems) == 0L,
           paste0(length(problems), " of ", nrow(infer), " cases broke a ",
                  "promise:\n", paste(problems, collapse = "\n")))
    expect_true(any(infer$mode == "infer_valid" & infer$detail == "result"))
    expect_true(any(grepl("^error\\[simpleError\\]", infer$detail)))
})

test_that("the harness itself notices a crash and a hang", {
    skip_if(fuzz_setting()$inprocess, "needs child processes")
    skip_if_not(file.exists(fuzz_lib), "fuzz library not found")
    env <- fuzz_env()
    # Stand-ins for the routine's failure modes, run through the same
    # runner: a child that dies mid-case and one that never answers.
    ok <- list(target = "core", mode = "sane", id = 1L, huge = FALSE,
               warn2 = FALSE, repeat_call = FALSE, gctorture = FALSE,
               args = list(gene_counts = c(1, 0, 3), cell_totals = c(10, 20, 30),
                           var_min = 0.001, var_max = 50, bin_count = 5L,
                           prior_a = 1, prior_b = 1))
    crash <- ok; crash$id <- 2L; crash$target <- "probe"; crash$probe <- "crash"
    hang <- ok; hang$id <- 3L; hang$target <- "probe"; hang$probe <- "hang"
    after <- ok; after$id <- 4L
    probe_lib <- tempfile(fileext = ".R")
    writeLines(c(readLines(fuzz_lib),
                 "qvf_run_case_inner <- qvf_run_case",
                 "qvf_run_case <- function(case) {",
                 "    if (identical(case$probe, 'crash')) tools::pskill(Sys.getpid(), tools::SIGSEGV)",
                 "    if (identical(case$probe, 'hang')) repeat Sys.sleep(1)",
                 "    qvf_run_case_inner(case)",
                 "}"), probe_lib)
    sys.source(probe_lib, envir = env)
    res <- env$qvf_run(list(ok, crash, hang, after), jobs = 1L, timeout = 3,
                       mem_mb = fuzz_setting()$mem_mb, lib_file = probe_lib)
    expect_identical(res$status, c("ok", "CRASH", "HANG", "ok"))
    expect_match(res$detail[2L], "R died")
})

test_that("a conversion warning turned error under warn = 2 leaks nothing", {
    # Under warn = 2 the coercion warning for a complex gene_counts leaves
    # the routine by a long jump; the already converted cell_totals must
    # still be released.
    f <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
    totals <- rep(10, 2e5)
    counts <- complex(real = rep(1, 2e5), imaginary = 1)
    used <- function() {
        gc()
        gc()[2L, 1L]
    }
    call <- function() {
        op <- options(warn = 2)
        on.exit(options(op))
        try(.Call(f, counts, totals + 0, 0.001, 50, 3L, 1, 1), silent = TRUE)
    }
    invisible(call())
    before <- used()
    for (i in 1:10) err <- call()
    expect_match(as.character(err), "imaginary parts discarded")
    # Ten leaked copies of the totals would be 2e6 cells.
    expect_lt(used() - before, 5e5)
})

test_that("the fuzz checks reject outcomes that break a promise", {
    skip_if_not(file.exists(fuzz_lib), "fuzz library not found")
    env <- fuzz_env()
    case <- list(target = "core", mode = "sane", huge = FALSE, warn2 = FALSE,
                 args = list(gene_counts = c(1, 0, 3), cell_totals = c(10, 20, 30),
                             var_min = 0.001, var_max = 50, bin_count = 4L,
                             prior_a = 1, prior_b = 1))
    f <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
    good <- do.call(.Call, c(list(f), unname(case$args)))
    expect_identical(env$qvf_judge_core(case, good, character()), character())
    wrong_error <- structure(class = c("simpleError", "error", "condition"),
                             list(message = "Expecting a single value: [extent=0].",
                                  call = NULL))
    bad_scalar <- case
    bad_scalar$args$prior_b <- numeric(0)
    bad <- list(
        short_delta = list(case, replace(good, "delta", list(good$delta[-1L])), character()),
        int_lik = list(case, replace(good, "lik", list(seq_len(4L))), character()),
        renamed = list(case, stats::setNames(good, toupper(names(good))), character()),
        nonfinite = list(case, replace(good, "mu", list(NaN)), character()),
        odd_warning = list(case, good, "something else went wrong"),
        no_error = list(bad_scalar, good, character()),
        error_class = list(bad_scalar, wrong_error, character()))
    for (nm in names(bad)) {
        b <- bad[[nm]]
        expect(length(env$qvf_judge_core(b[[1L]], b[[2L]], b[[3L]])) > 0L,
               paste("accepted:", nm))
    }
})
