# The command line: argument handling, outputs, overwrite protection, and
# the installed launcher.

cli_run <- function(args) {
    out <- NULL
    msgs <- capture_messages(out <- capture.output(
        status <- quorvel_cli(args)))
    list(status = status, stdout = paste(out, collapse = "\n"),
         stderr = paste(msgs, collapse = ""))
}

read_tsv_gz <- function(path) {
    utils::read.delim(path, check.names = FALSE, row.names = 1L)
}

counts <- sim_counts(genes = 6L, cells = 9L)
work <- tempfile("cli")
dir.create(work)
input <- file.path(work, "counts.csv")
write.csv(counts, input)

test_that("help and version print and succeed", {
    r <- cli_run("--help")
    expect_identical(r$status, 0L)
    expect_match(r$stdout, "Usage: quorvel [options] [INPUT]", fixed = TRUE)
    for (opt in c("--out DIR", "--force", "--workers N", "--var-min X",
                  "--bins N", "matrix.mtx[.gz]")) {
        expect_match(r$stdout, opt, fixed = TRUE)
    }
    r <- cli_run("--version")
    expect_match(r$stdout, paste("quorvel",
                                 as.character(packageVersion("Quorvel"))),
                 fixed = TRUE)
})

test_that("bad command lines fail with a message and status 1", {
    cases <- list(
        list("--bogus", "unknown option '--bogus'"),
        list("--bins", "option '--bins' needs a value"),
        list(c("--bins", "many"), "option '--bins' needs a number, not 'many'"),
        list(c("--workers", "0"), "'--workers' must be a whole number of at least 1"),
        list(c("--workers=1.5"), "'--workers'"),
        list(c("--force=yes"), "option '--force' takes no value"),
        list(c("a.csv", "b.csv"), "only one INPUT"),
        list(c(file.path(work, "absent.csv"), "--out", file.path(work, "o")),
             "input '.*absent.csv' does not exist"),
        list(c(input, "--var-min", "0", "--out", file.path(work, "o")),
             "'var_min' must be a single positive number"),
        list(c(input, "--out", input), "names a file, not a directory"))
    for (case in cases) {
        r <- cli_run(case[[1L]])
        expect_identical(r$status, 1L, label = paste(case[[1L]], collapse = " "))
        expect_match(r$stderr, paste0("quorvel: error: .*", case[[2L]]))
        expect_match(r$stderr, "Run 'quorvel --help' for usage.", fixed = TRUE)
    }
    expect_false(dir.exists(file.path(work, "o")))
})

test_that("a run writes tables equal to the fit, and a plot", {
    out <- file.path(work, "run1")
    r <- cli_run(c(input, "--out", out, "--bins=12", "--var-max", "20",
                   "--prior-a", "2", "--quiet"))
    expect_identical(r$status, 0L)
    expect_identical(r$stderr, "")
    expect_setequal(list.files(out), Quorvel:::.cli_outputs())
    fit <- infer_expression(counts * 1.0, bin_count = 12L, var_max = 20,
                            prior_a = 2, progress = FALSE)
    le <- read_tsv_gz(file.path(out, "logexpr.tsv.gz"))
    expect_identical(dimnames(le), dimnames(counts))
    expect_equal(as.matrix(le), logexpr(fit), tolerance = 1e-13)
    lv <- read_tsv_gz(file.path(out, "logexpr_var.tsv.gz"))
    expect_equal(as.matrix(lv), fit$var_delta, tolerance = 1e-13)
    genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
    expect_identical(names(genes), c("gene", "mu", "var_mu", "var",
                                     "var_lower", "var_upper"))
    expect_equal(genes$var, unname(fit$var), tolerance = 1e-13)
    iv <- var_interval(fit, 0.9)
    expect_equal(genes[c("var_lower", "var_upper")],
                 iv[c("var_lower", "var_upper")], tolerance = 1e-13)
    run <- readLines(file.path(out, "run.txt"))
    expect_true(all(c("bin_count\t12", "var_max\t20", "prior_a\t2",
                      "genes\t6", "cells\t9") %in% run))
    expect_identical(readBin(file.path(out, "summary.png"), "raw", 4L),
                     as.raw(c(0x89, 0x50, 0x4e, 0x47)))
})

test_that("earlier results are kept unless --force is given", {
    out <- file.path(work, "run2")
    expect_identical(cli_run(c(input, "--out", out, "--bins", "8",
                               "--quiet"))$status, 0L)
    gz <- file.path(out, "genes.tsv.gz")
    before <- readBin(gz, "raw", file.size(gz))
    r <- cli_run(c(input, "--out", out, "--bins", "9", "--quiet"))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, "already holds results .*use --force")
    expect_identical(readBin(gz, "raw", file.size(gz)), before)
    expect_true(any(grepl("bin_count\t8", readLines(file.path(out, "run.txt")))))

    r <- cli_run(c(input, "--out", out, "--bins", "9", "--force"))
    expect_identical(r$status, 0L)
    expect_match(r$stdout, paste0("Results written to ", normalizePath(out)),
                 fixed = TRUE)
    expect_match(r$stderr, "Fitting 6 genes x 9 cells with 1 worker")
    top <- variable_genes(infer_expression(counts * 1.0, bin_count = 9L,
                                           progress = FALSE), n = 3L)
    expect_match(r$stdout, paste0("Most variable genes, by var_lower .*\n",
                                  " *gene .*var_upper\n *", top$gene[1L],
                                  " .*\n *", top$gene[2L], " "))
    expect_true("bin_count\t9" %in% readLines(file.path(out, "run.txt")))
    # Unrelated files in the directory are left alone; no staging left over.
    writeLines("mine", file.path(out, "notes.txt"))
    expect_identical(cli_run(c(input, "--out", out, "--force", "--bins", "5",
                               "--quiet"))$status, 0L)
    expect_identical(readLines(file.path(out, "notes.txt")), "mine")
    expect_length(list.files(work, pattern = "^\\.quorvel-", all.files = TRUE), 0L)
})

test_that("--hdf5 writes the fit to results.h5 in place of the tables", {
    skip_if_not_installed("HDF5Array")
    out <- file.path(work, "run_h5")
    expect_identical(cli_run(c(input, "--out", out, "--bins", "7",
                               "--quiet"))$status, 0L)
    fit <- infer_expression(counts * 1.0, bin_count = 7L, progress = FALSE)
    for (precision in c("double", "single")) {
        args <- c(input, "--out", out, "--bins", "7", "--hdf5", "--force",
                  "--quiet", if (precision == "single") "--single")
        expect_identical(cli_run(args)$status, 0L)
        # The tables of the earlier run went: they no longer match.
        expect_setequal(list.files(out), Quorvel:::.cli_outputs(TRUE))
        h5 <- read_quorvel_h5(file.path(out, "results.h5"))
        expect_identical(h5$output$precision, precision)
        expect_identical(h5$mu, fit$mu)
        le <- as.matrix(logexpr(h5))
        if (precision == "double") {
            expect_identical(le, logexpr(fit))
        } else {
            expect_equal(le, logexpr(fit), tolerance = 2^-24)
        }
        expect_true(paste0("results\tresults.h5 (", precision,
                           " precision)") %in%
                        readLines(file.path(out, "run.txt")))
    }
    # Counts on disk in, results on disk out.
    h5_in <- file.path(work, "counts.h5")
    HDF5Array::writeHDF5Array(counts, h5_in, "counts", with.dimnames = TRUE)
    out2 <- file.path(work, "run_h5_in")
    expect_identical(cli_run(c(h5_in, "--out", out2, "--bins", "7", "--hdf5",
                               "--quiet"))$status, 0L)
    h5 <- read_quorvel_h5(file.path(out2, "results.h5"))
    expect_identical(as.matrix(h5$var_delta), fit$var_delta)
    r <- cli_run(c(input, "--out", file.path(work, "o"), "--single"))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, "'--single' applies to results on disk; add '--hdf5'")
    expect_length(list.files(work, pattern = "^\\.quorvel-", all.files = TRUE), 0L)
})

test_that("a failed fit leaves no output behind", {
    bad <- file.path(work, "zero.csv")
    z <- counts
    z[, 2L] <- 0L
    write.csv(z, bad)
    out <- file.path(work, "run3")
    r <- cli_run(c(bad, "--out", out, "--quiet"))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, "'counts' has 1 of 9 cells with a total count of 0")
    expect_false(dir.exists(out))
})

test_that("the installed launcher runs the bundled data in parallel", {
    skip_on_os("windows")
    exe <- system.file("exec", "quorvel", package = "Quorvel")
    expect_true(nzchar(exe))
    out <- file.path(work, "bundled")
    res <- system2(rscript(), c(shQuote(exe), "--out", shQuote(out),
                                "--bins", "10", "--workers", "2"),
                   stdout = TRUE, stderr = TRUE, env = child_env())
    expect_null(attr(res, "status"))
    text <- paste(res, collapse = "\n")
    expect_match(text, "Reading the bundled PBMC counts", fixed = TRUE)
    expect_match(text, "Fitting 230 genes x 80 cells with 2 workers",
                 fixed = TRUE)
    genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
    expect_identical(nrow(genes), 230L)
    fit <- infer_expression(pbmc_small_counts(), bin_count = 10L,
                            progress = FALSE)
    expect_equal(genes$mu, unname(fit$mu), tolerance = 1e-13)

    res <- suppressWarnings(system2(rscript(), c(shQuote(exe), "--bins", "x"),
                                    stdout = TRUE, stderr = TRUE,
                                    env = child_env()))
    expect_identical(attr(res, "status"), 1L)
    expect_match(paste(res, collapse = "\n"), "needs a number, not 'x'")
})
