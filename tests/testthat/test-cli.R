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
    for (opt in c("--out DIR", "--force", "--workers N", "--threads N", "--var-min X",
                  "--bins N", "matrix.mtx[.gz]", "FILE.h5ad", "--genes FILE",
                  "--min-cells N", "--drop-empty-cells", "--layer NAME",
                  "--raw", "--transpose", "--h5ad", "--per-cell WHICH")) {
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
        list(c("--threads", "0"), "option '--threads' must be a whole number from 1 to 1024"),
        list(c("--threads=2.5"), "'--threads'"),
        list(c("--force=yes"), "option '--force' takes no value"),
        list(c("a.csv", "b.csv"), "only one INPUT"),
        list(c(file.path(work, "absent.csv"), "--out", file.path(work, "o")),
             "input '.*absent.csv' does not exist"),
        list(c(input, "--var-min", "0", "--out", file.path(work, "o")),
             "'--var-min' must be a single positive number"),
        list(c(input, "--bins", "0"), "'--bins' must be a single whole number"),
        list(c(input, "--var-max", "1e-4"),
             "'--var-max' \\(1e-04\\) must be larger than '--var-min'"),
        list(c(input, "--prior-b=-1"), "'--prior-b' must be a single finite"),
        list(c(input, "--min-cells", "-1"),
             "'--min-cells' must be a whole number of at least 0"),
        list(c(input, "--genes", file.path(work, "none.txt")),
             "'--genes' file '.*none.txt' does not exist"),
        list(c(input, "--layer", "raw"),
             "option '--layer' applies to .h5ad files only"),
        list(c(input, "--out", input), "names a file, not a directory"))
    for (case in cases) {
        r <- cli_run(case[[1L]])
        expect_identical(r$status, 1L, label = paste(case[[1L]], collapse = " "))
        expect_match(r$stderr, paste0("quorvel: error: .*", case[[2L]]))
        expect_match(r$stderr, "Run 'quorvel --help' for usage.", fixed = TRUE)
        # Nothing suggests that work started.
        expect_no_match(r$stderr, "Fitting")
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
    # Read back, every number is the fit's.
    le <- read_tsv_gz(file.path(out, "logexpr.tsv.gz"))
    expect_identical(dimnames(le), dimnames(counts))
    expect_identical(as.matrix(le), logexpr(fit))
    lv <- read_tsv_gz(file.path(out, "logexpr_var.tsv.gz"))
    expect_identical(as.matrix(lv), fit$var_delta)
    genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
    iv <- var_interval(fit, 0.9)
    expect_identical(genes, cbind(as.data.frame(fit),
                                  iv[c("var_lower", "var_upper",
                                       "var_bins")]))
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
    # A line per table before it is written, with its size.
    expect_match(r$stderr, paste0("Fitted in .*\nWriting logexpr.tsv.gz: 6 x 9 ",
                                  "values\nWriting logexpr_var.tsv.gz: 6 x 9 ",
                                  "values\nWriting genes.tsv.gz: 6 x 7 values"))
    top <- variable_genes(infer_expression(counts * 1.0, bin_count = 9L,
                                           progress = FALSE), n = 3L)
    expect_match(r$stdout, paste0("Most variable genes, by var_lower .*\n",
                                  " *gene .*var_upper +var_bins\n *", top$gene[1L],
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
        # results.h5 with the directory of its per-cell results.
        expect_setequal(list.files(out), c(Quorvel:::.cli_outputs(TRUE),
                                           "results.h5.cells"))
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
    expect_match(r$stderr, paste0("input '.*zero.csv' has 1 of 9 cells with ",
                                  "a total count of 0 \\('c02'\\); .*add ",
                                  "--drop-empty-cells to drop them"))
    expect_no_match(r$stderr, "Fitting")
    expect_false(dir.exists(out))
    expect_length(list.files(work, pattern = "^\\.quorvel-", all.files = TRUE), 0L)

    r <- cli_run(c(bad, "--out", out, "--drop-empty-cells", "--bins", "6"))
    expect_identical(r$status, 0L)
    expect_match(r$stderr, "Dropped 1 of 9 cells with a total count of 0")
    expect_match(r$stderr, "Fitting 6 genes x 8 cells")
    expect_true("empty_cells_dropped\t1" %in% readLines(file.path(out, "run.txt")))
    fit <- infer_expression(z[, -2L], bin_count = 6L, progress = FALSE)
    expect_identical(as.matrix(read_tsv_gz(file.path(out, "logexpr.tsv.gz"))),
                     logexpr(fit))
})

test_that("--genes and --min-cells fit the chosen genes with the full run's numbers", {
    full <- infer_expression(counts, bin_count = 7L, progress = FALSE)
    detected <- rowSums(counts > 0)
    list_file <- file.path(work, "genes.txt")
    writeLines(c("g05", "", " g02 ", "g05"), list_file)
    cases <- list(
        list(c("--genes", list_file), c("g02", "g05"),
             c(paste0("genes_file\t", list_file), "min_cells\t0")),
        list(c("--min-cells", "9"), rownames(counts)[detected >= 9],
             c("genes_file\tnone", "min_cells\t9")),
        list(c("--min-cells=8", "--genes", list_file),
             intersect(c("g02", "g05"), rownames(counts)[detected >= 8]),
             "min_cells\t8"))
    for (case in cases) {
        out <- tempfile("sel", tmpdir = work)
        r <- cli_run(c(input, "--out", out, "--bins", "7", case[[1L]]))
        expect_identical(r$status, 0L)
        kept <- case[[2L]]
        expect_gt(length(kept), 0L)
        expect_lt(length(kept), nrow(counts))
        expect_match(r$stderr, paste0("Selected ", length(kept), " of 6 genes"))
        genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
        ref <- Quorvel:::.cli_genes_table(full)
        ref <- ref[match(kept, ref$gene), ]
        rownames(ref) <- NULL
        expect_identical(genes, ref)
        le <- as.matrix(read_tsv_gz(file.path(out, "logexpr.tsv.gz")))
        expect_identical(le, logexpr(full)[kept, , drop = FALSE])
        run <- readLines(file.path(out, "run.txt"))
        expect_true(all(c(case[[3L]], paste0("genes\t", length(kept)),
                          "genes_in_input\t6") %in% run))
    }
    writeLines(c("g01", "CD3E", "MS4A1"), list_file)
    r <- cli_run(c(input, "--out", file.path(work, "o"), "--genes", list_file))
    expect_match(r$stderr, paste0("'--genes' file .* names 2 of its 3 genes ",
                                  "that are not in the input: 'CD3E', 'MS4A1'"))
    expect_no_match(r$stderr, "Fitting")
    r <- cli_run(c(input, "--out", file.path(work, "o"), "--min-cells", "100"))
    expect_match(r$stderr, "no gene is left to fit after '--min-cells 100'")
})

test_that("text tables read back exactly, awkward doubles included", {
    x <- c(0.1 + 0.2, 1 / 3, 1e-300, -0, .Machine$double.xmax,
           .Machine$double.xmin, 4.9406564584124654e-324, -pi * 1e200,
           123456789.123456789, NaN, NA, Inf, -Inf, 2^53 + 2)
    df <- data.frame(gene = paste0("g", seq_along(x)), value = x,
                     count = seq_along(x))
    file <- file.path(work, "exact.tsv.gz")
    Quorvel:::.write_tsv_exact(df, file)
    back <- utils::read.delim(file)
    expect_identical(back, df)
    expect_identical(1 / back$value[4L], -Inf)
    m <- matrix(c(x, rev(x)), 4L, dimnames = list(paste0("g", 1:4),
                                                   paste0("c", 1:7)))
    file <- file.path(work, "exact-matrix.tsv.gz")
    Quorvel:::.write_matrix_tsv(m, file)
    expect_identical(as.matrix(read_tsv_gz(file)), m)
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
    # --threads sets the fit's threads alone; the tables are the same bytes.
    out3 <- file.path(work, "bundled-threads")
    res <- system2(rscript(), c(shQuote(exe), "--out", shQuote(out3),
                                "--bins", "10", "--threads", "3"),
                   stdout = TRUE, stderr = TRUE, env = child_env())
    expect_null(attr(res, "status"))
    expect_match(paste(res, collapse = "\n"),
                 "Fitting 230 genes x 80 cells with 3 threads", fixed = TRUE)
    for (f in c("genes.tsv.gz", "logexpr.tsv.gz", "logexpr_var.tsv.gz")) {
        expect_identical(read_tsv_gz(file.path(out3, f)),
                         read_tsv_gz(file.path(out, f)), label = f)
    }

    res <- suppressWarnings(system2(rscript(), c(shQuote(exe), "--bins", "x"),
                                    stdout = TRUE, stderr = TRUE,
                                    env = child_env()))
    expect_identical(attr(res, "status"), 1L)
    expect_match(paste(res, collapse = "\n"), "needs a number, not 'x'")
})

test_that("counts on disk are read once before the first gene is fitted", {
    skip_if_not_installed("HDF5Array")
    h5_in <- file.path(work, "counts-once.h5")
    HDF5Array::writeHDF5Array(counts, h5_in, "counts", with.dimnames = TRUE)
    withr::local_options(Quorvel.chunk_size = 2L)
    ns <- asNamespace("Quorvel")
    events <- character()
    quietly <- function(code) {
        invisible(suppressMessages(utils::capture.output(code)))
    }
    here <- environment()
    quietly(trace(".read_rows", where = ns, print = FALSE, tracer = bquote({
        assign("events", c(get("events", .(here)), paste0("read:",
               length(rows))), envir = .(here))
    })))
    quietly(trace(".engine_submit", where = ns, print = FALSE, tracer = bquote({
        assign("events", c(get("events", .(here)), "fit"), envir = .(here))
    })))
    withr::defer(quietly({
        untrace(".read_rows", where = ns)
        untrace(".engine_submit", where = ns)
    }))
    # --min-cells needs the detected cells, the checks and totals need
    # every value: all come from the one pass, whose blocks cover every
    # gene once. The last read before the first fit is that chunk's.
    out <- file.path(work, "run-once")
    r <- cli_run(c(h5_in, "--out", out, "--bins", "5", "--min-cells", "8",
                   "--quiet"))
    expect_identical(r$status, 0L)
    first <- match("fit", events)
    reads <- events[seq_len(first - 1L)]
    rows <- as.integer(sub("read:", "", reads))
    expect_identical(sum(rows[-length(rows)]), nrow(counts))
    expect_identical(rows[length(rows)], 2L)
    kept <- rowSums(counts > 0) >= 8
    expect_lt(sum(kept), nrow(counts))
    genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
    expect_identical(genes$gene, rownames(counts)[kept])
})

# Lines of stderr before the "Fitting" line (all of them if it is absent).
before_fitting <- function(stderr) {
    sub("Fitting .*$", "", stderr)
}

test_that("values that are not whole numbers are warned of, with the fix", {
    half <- file.path(work, "half.csv")
    write.csv(counts + 0.5, half)
    plain <- "the model is for UMI counts: pass the raw counts"
    cases <- list(
        list(c(half, "--quiet"), paste0(
            "input '.*half.csv' holds 54 values that are not whole numbers; ",
            plain, ", e.g. from an .h5ad file with --layer NAME or --raw")))
    h5ad <- h5ad_fixture_dir(counts, file.path(work, "h5ad"))
    if (!is.null(h5ad)) {
        scanpy <- file.path(h5ad, "scanpy.h5ad")
        cases <- c(cases, list(
            list(scanpy, paste0(
                "input '.*scanpy.h5ad' holds ", sum(counts[1:4, ] > 0),
                " values that are not whole ",
                "numbers; the model is for UMI counts, and most AnnData ",
                "files hold log-normalised values in X: pass the raw counts, ",
                "this file has a layer 'counts' and .raw: add --layer counts ",
                "or --raw")),
            list(c(scanpy, "--layer", "counts"), NULL, 4L),
            list(c(scanpy, "--raw"), NULL, 6L)))
    }
    for (case in cases) {
        out <- tempfile("frac", tmpdir = work)
        r <- cli_run(c(case[[1L]], "--out", out, "--bins", "5"))
        label <- paste(basename(case[[1L]]), collapse = " ")
        expect_identical(r$status, 0L, label = label)
        if (is.null(case[[2L]])) {
            expect_no_match(r$stderr, "whole numbers", label = label)
            expect_match(r$stderr, paste0("Fitting ", case[[3L]], " genes"),
                         label = label)
        } else {
            # Said once, at once, even with --quiet.
            expect_match(before_fitting(r$stderr),
                         paste0("^(Reading [^\n]*\n)?quorvel: warning: ",
                                case[[2L]], "\n"), label = label)
        }
    }
    if (!is.null(h5ad)) {
        # Too large to load: staged by gene, counted as it is staged, and
        # found again with the count by a later run.
        withr::local_options(Quorvel.input_memory = 0)
        staged <- file.path(work, "staged")
        for (again in c(FALSE, TRUE)) {
            r <- cli_run(c(scanpy, "--staging", staged, "--bins", "5",
                           "--out", tempfile("frac", tmpdir = work)))
            expect_identical(r$status, 0L)
            expect_match(r$stderr, if (again) "reusing the staged copy" else
                "staged it by gene")
            expect_match(before_fitting(r$stderr), paste0(
                "\nquorvel: warning: ", cases[[2L]][[2L]], "\n"))
        }
        withr::local_options(Quorvel.input_memory = NULL)
        out <- file.path(work, "raw-run")
        expect_identical(cli_run(c(scanpy, "--raw", "--out", out, "--bins",
                                   "5", "--quiet"))$status, 0L)
        fit <- infer_expression(counts * 1, bin_count = 5L, progress = FALSE)
        genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
        expect_identical(genes$var, unname(fit$var))
        expect_true("layer\traw" %in% readLines(file.path(out, "run.txt")))
    }
    bad <- list(
        list(c(input, "--raw"), "option '--raw' applies to .h5ad files only"),
        list(c(input, "--raw", "--layer", "counts"),
             "options '--raw' and '--layer' both choose the counts"))
    for (case in bad) {
        r <- cli_run(c(case[[1L]], "--out", file.path(work, "o")))
        expect_identical(r$status, 1L)
        expect_match(r$stderr, case[[2L]])
    }
})

test_that("an input with cells in rows is refused, and read with --transpose", {
    x <- counts
    colnames(x) <- paste0(c("AAACATACAACCAC", "AAACATTGAGCTAC",
                            "AAACATTGATCAGC", "AAACCGTGCTTCCG",
                            "AAACCGTGTATGCG", "AAACGCACTGGTAC",
                            "AAACGCTGACCAGT", "AAACGCTGGTTCTT",
                            "AAACGGCTCTTGAG"), "-1")
    csv <- file.path(work, "cells-in-rows.csv")
    write.csv(t(x), csv)
    out <- file.path(work, "transposed")
    r <- cli_run(c(csv, "--out", out))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, paste0("cells-in-rows.csv' has cells in its rows: ",
                                  "its row names look like cell barcodes ",
                                  "\\('AAACATACAACCAC-1', .*Read it transposed ",
                                  "with --transpose\n"))
    expect_no_match(r$stderr, "Fitting|read_counts")
    r <- cli_run(c(csv, "--transpose", "--out", out, "--bins", "5", "--quiet"))
    expect_identical(r$status, 0L)
    fit <- infer_expression(x * 1, bin_count = 5L, progress = FALSE)
    le <- read_tsv_gz(file.path(out, "logexpr.tsv.gz"))
    expect_identical(dimnames(le), dimnames(x))
    expect_identical(as.matrix(le), logexpr(fit))
})

test_that("an --out that cannot be written is refused before the fit", {
    out <- file.path(work, "locked")
    dir.create(out)
    Sys.chmod(out, "0555")
    on.exit(Sys.chmod(out, "0755"))
    # root writes whatever the mode; an immutable directory stops root too,
    # where the file system and the capabilities allow it.
    probe <- file.path(out, "probe")
    writable <- function() suppressWarnings(file.create(probe)) && file.remove(probe)
    if (writable() && nzchar(Sys.which("chattr")) &&
        system2("chattr", c("+i", shQuote(out)), stdout = FALSE, stderr = FALSE) == 0L) {
        on.exit(system2("chattr", c("-i", shQuote(out))), add = TRUE, after = FALSE)
    }
    skip_if(writable(), "the directory is writable whatever its mode (run as root)")
    r <- cli_run(c(input, "--out", out, "--bins", "5"))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, paste0("quorvel: error: cannot write to the output ",
                                  "directory '.*locked'; make it writable or ",
                                  "choose another --out\n"))
    expect_no_match(r$stderr, "Fitting|Warning|cannot rename")
})

test_that("staging directories of runs that are gone are removed, no others", {
    parent <- file.path(work, "orphans")
    dir.create(parent)
    host <- Sys.info()[["nodename"]]
    # The PID of a process that has ended.
    gone <- system2("sh", c("-c", shQuote("echo $$")), stdout = TRUE)
    staged <- function(name, owner) {
        d <- file.path(parent, name)
        dir.create(d)
        writeLines("partly written", file.path(d, "logexpr.tsv.gz"))
        if (!is.null(owner)) {
            writeLines(owner, file.path(d, Quorvel:::.staging_owner))
        }
        d
    }
    orphan <- staged(".quorvel-1a2b3c", c(gone, host))
    kept <- list(
        live = staged(".quorvel-4d5e6f", c("1", host)),
        other_host = staged(".quorvel-7a8b9c", c(gone, paste0(host, "-x"))),
        unmarked = staged(".quorvel-0d0e0f", NULL),
        not_ours = staged(".quorvel-notes", c(gone, host)))
    r <- cli_run(c(input, "--out", file.path(parent, "out"), "--bins", "5",
                   "--quiet"))
    expect_identical(r$status, 0L)
    expect_false(dir.exists(orphan))
    for (k in names(kept)) {
        expect_true(dir.exists(kept[[k]]), label = k)
    }
    # The run's own staging directory went with it.
    expect_setequal(list.files(parent, all.files = TRUE, no.. = TRUE),
                    c("out", basename(unlist(kept))))
})

test_that("--resume says how many genes are stored; refusals come before the fit", {
    skip_if_not_installed("HDF5Array")
    withr::local_options(Quorvel.chunk_size = 2L)
    ns <- asNamespace("Quorvel")
    quietly <- function(code) {
        invisible(suppressMessages(utils::capture.output(code)))
    }
    writes <- new.env()
    writes$n <- 0L
    quietly(trace(".sink_write", where = ns, print = FALSE, tracer = bquote({
        assign("n", get("n", envir = .(writes)) + 1L, envir = .(writes))
        if (get("n", envir = .(writes)) == 2L) stop("No space left on device")
    })))
    out <- file.path(work, "resumed")
    r <- cli_run(c(input, "--out", out, "--bins", "5", "--hdf5"))
    quietly(untrace(".sink_write", where = ns))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, "run again with --resume to fit only the rest")
    refusals <- list(
        list(character(), paste0(
            "--out has the partial results of an interrupted run: '.*",
            "\\.resumed-results/\\.results\\.h5\\.partial'; finish that ",
            "run with ",
            "--resume, or remove it")),
        list(c("--resume", "--bins", "6"), paste0(
            "--resume was given, but the partial results in '.*' are of ",
            "another run: the '--bins' differ \\(5 there, 6 here\\)")),
        list(c("--resume", "--single"), paste0(
            "--resume was given, .* the precision \\(--single\\) differ ",
            "\\(double there, single here\\); use the same INPUT and ",
            "options, or remove it")))
    for (case in refusals) {
        r <- cli_run(c(input, "--out", out, "--bins", "5", "--hdf5",
                       case[[1L]]))
        expect_identical(r$status, 1L)
        expect_match(r$stderr, paste0("quorvel: error: ", case[[2L]]))
        expect_no_match(r$stderr, "Fitting|resume = TRUE|'output'")
    }
    # Without --resume nothing is read at all.
    expect_no_match(cli_run(c(input, "--out", out, "--bins", "5",
                              "--hdf5"))$stderr, "Reading")
    r <- cli_run(c(input, "--out", out, "--bins", "5", "--hdf5", "--resume"))
    expect_identical(r$status, 0L)
    expect_match(r$stderr, paste0("\nFitting 4 genes x 9 cells with 1 worker ",
                                  "\\(2 of 6 genes already stored by the ",
                                  "interrupted run\\)\n"))
    fit <- infer_expression(counts, bin_count = 5L, progress = FALSE)
    h5 <- read_quorvel_h5(file.path(out, "results.h5"))
    expect_identical(as.matrix(h5$delta), fit$delta)
})

test_that("a directory where a result goes is refused before the fit", {
    out <- file.path(work, "blocked")
    dir.create(file.path(out, "genes.tsv.gz"), recursive = TRUE)
    writeLines("x", file.path(out, "genes.tsv.gz", "inside"))
    r <- cli_run(c(input, "--out", out, "--force", "--bins", "5"))
    expect_identical(r$status, 1L)
    expect_match(r$stderr, paste0(
        "quorvel: error: '.*blocked' holds directories where the results ",
        "go \\('genes.tsv.gz'\\); remove them or choose another --out\n"))
    expect_no_match(r$stderr, "Reading|Fitting")
    expect_identical(list.files(file.path(out, "genes.tsv.gz")), "inside")
})
