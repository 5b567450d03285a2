# Cell-major inputs too large to load, staged by gene (R/staging.R): the
# fit from the staged copy must be the in-memory fit, bit for bit.

skip_if_not_installed("rhdf5")
skip_if_not_installed("HDF5Array")
skip_if_not_installed("DropletUtils")

library(BiocParallel)
work <- withr::local_tempdir(.local_envir = environment())
bins <- 6L

m <- sim_counts(genes = 40L, cells = 60L, seed = 7L)
sparse <- methods::as(m * 1, "dgCMatrix")
tenx <- file.path(work, "cells.h5")
suppressMessages(DropletUtils::write10xCounts(
    tenx, sparse, version = "3", gene.id = paste0("ENSG", 1:40),
    gene.symbol = rownames(sparse),
    gene.type = c(rep("Gene Expression", 38L), rep("Antibody Capture", 2L))))
genes <- sparse[1:38, ]

# An .h5ad file with X stored as CSR (cells x genes), as anndata writes it
# by default, in chunks of `chunk` entries.
write_h5ad_csr <- function(file, x, chunk = 50L) {
    rhdf5::h5createFile(file)
    fid <- rhdf5::H5Fopen(file)
    on.exit(rhdf5::H5Fclose(fid))
    attr <- function(obj, name, value) {
        h <- if (obj == "/") rhdf5::H5Gopen(fid, "/") else
            rhdf5::H5Gopen(fid, obj)
        # Strings as scalars, as anndata writes them.
        rhdf5::h5writeAttribute(value, h, name,
                                asScalar = is.character(value),
                                variableLengthString = is.character(value))
        rhdf5::H5Gclose(h)
    }
    attr("/", "encoding-type", "anndata")
    attr("/", "encoding-version", "0.1.0")
    for (g in c("obs", "var")) {
        rhdf5::h5createGroup(fid, g)
        attr(g, "encoding-type", "dataframe")
        attr(g, "_index", "_index")
    }
    rhdf5::h5write(colnames(x), fid, "obs/_index")
    rhdf5::h5write(rownames(x), fid, "var/_index")
    rhdf5::h5createGroup(fid, "X")
    attr("X", "encoding-type", "csr_matrix")
    attr("X", "shape", c(ncol(x), nrow(x)))
    n <- length(x@x)
    for (part in list(list("data", x@x, "double"),
                      list("indices", x@i, "integer"))) {
        rhdf5::h5createDataset(fid, paste0("X/", part[[1L]]), dims = n,
                               storage.mode = part[[3L]],
                               chunk = min(n, chunk), level = 1L)
        rhdf5::h5write(part[[2L]], fid, paste0("X/", part[[1L]]))
    }
    rhdf5::h5write(x@p, fid, "X/indptr")
    file
}

staged <- function(file, dir, memory = 6400, ...) {
    withr::with_options(list(Quorvel.input_memory = memory), {
        read_counts(file, staging = dir, ...)
    })
}

test_that("staged counts fit identically on every back end", {
    dir <- file.path(work, "stage-backends")
    msgs <- capture_messages(x <- staged(tenx, dir))
    expect_match(msgs, "keeping the 38 'Gene Expression' features of 40",
                 all = FALSE)
    expect_match(msgs, "too large to load .*staged it by gene into", all = FALSE)
    expect_s3_class(x, "quorvel_staged")
    expect_identical(dim(x), dim(genes))
    expect_identical(dimnames(x), dimnames(genes))
    one <- list.files(dir)
    expect_length(one, 1L)
    # Several bands and several blocks, so that the pass is really cut.
    blocks <- list.files(file.path(dir, one), pattern = "^block-")
    expect_gt(length(blocks), 2L)
    expect_identical(as(as.matrix(x), "dgCMatrix"), genes)

    ref <- infer_expression(genes, bin_count = bins, progress = FALSE)
    expect_identical(infer_expression(x, bin_count = bins, progress = FALSE),
                     ref)
    expect_identical(infer_expression(x, bin_count = bins, progress = FALSE,
                                      BPPARAM = MulticoreParam(2)), ref)
    expect_identical(infer_expression(x, bin_count = bins, progress = FALSE,
                                      BPPARAM = SnowParam(2)), ref)
    skip_if_not_installed("batchtools")
    conf <- tempfile(fileext = ".R")
    writeLines("sleep <- 0.2", conf)
    on.exit(unlink(conf))
    bt <- BatchtoolsParam(
        workers = 2L, cluster = "multicore", progressbar = FALSE,
        registryargs = batchtoolsRegistryargs(conf.file = conf))
    fit <- suppressMessages(infer_expression(x[1:4, ], bin_count = bins,
                                             BPPARAM = bt, progress = FALSE))
    expect_identical(fit$delta, ref$delta[1:4, ])
    expect_identical(fit$lik, ref$lik[1:4, ])
})

test_that("the pass is the same serially, on forks and on snow workers", {
    ref <- suppressMessages(staged(tenx, file.path(work, "pass-serial")))
    for (bp in list(MulticoreParam(3), SnowParam(2))) {
        dir <- file.path(work, paste0("pass-", class(bp)[1L]))
        x <- suppressMessages(staged(tenx, dir, BPPARAM = bp))
        expect_identical(as.matrix(x), as.matrix(ref))
        expect_identical(x$totals, ref$totals)
        expect_identical(x$detected, ref$detected)
    }
})

test_that("a subset of genes and cells keeps the whole file's totals", {
    x <- suppressMessages(staged(tenx, file.path(work, "stage-subset")))
    totals <- Matrix::colSums(genes)
    rows <- c(3L, 4L, 5L, 20L, 38L, 1L)
    expect_message(fit <- infer_expression(x[rows, ], bin_count = bins,
                                           progress = FALSE),
                   "cell totals from all 38 genes of the staged input")
    expect_identical(fit, infer_expression(genes[rows, ], bin_count = bins,
                                           cell_totals = totals,
                                           progress = FALSE))
    # Names select too, and cells may be dropped or reordered.
    cols <- c(60:41, 1:10)
    sub <- x[rownames(genes)[rows], cols]
    expect_identical(dimnames(sub), dimnames(genes[rows, cols]))
    expect_identical(
        suppressMessages(infer_expression(sub, bin_count = bins,
                                          progress = FALSE)),
        infer_expression(genes[rows, cols], cell_totals = unname(totals[cols]),
                         bin_count = bins, progress = FALSE))
    expect_error(x[, c(1, 1)], "cannot repeat a cell")
    expect_error(read_counts(tenx, staging = c("a", "b")),
                 "'staging' must be NULL or a single directory name")
    expect_error(read_counts(tenx, BPPARAM = 2), "'BPPARAM' must be a")
    expect_error(x["nope", ], "unknown gene names: 'nope'")
    # Without the file, a subset of genes alone meets the empty-cell check;
    # its hint names the fix.
    lonely <- genes[1L, , drop = FALSE]
    expect_error(infer_expression(lonely, bin_count = bins, progress = FALSE),
                 "holds only some of the genes, pass 'cell_totals'")
})

test_that("the staged copy is found again by size, time and index", {
    file <- file.path(work, "again.h5")
    file.copy(tenx, file)
    dir <- file.path(work, "stage-again")
    first <- suppressMessages(staged(file, dir))
    stamp <- file.info(file.path(first$dir, "index.h5"))$mtime
    msgs <- capture_messages(again <- staged(file, dir))
    expect_match(msgs, "reusing the staged copy of .*again.h5.*same size, ",
                 all = FALSE)
    expect_identical(again$dir, first$dir)
    expect_identical(file.info(file.path(first$dir, "index.h5"))$mtime, stamp)
    # Other counts under the same name: a new staged copy, with them.
    unlink(file)
    other <- sparse[, 60:1]
    suppressMessages(DropletUtils::write10xCounts(file, other, version = "3"))
    msgs <- capture_messages(x <- staged(file, dir))
    expect_match(msgs, "staged it by gene", all = FALSE)
    expect_false(identical(x$dir, first$dir))
    expect_identical(as(as.matrix(x), "dgCMatrix"), other)
    # A damaged copy is written anew, not trusted.
    unlink(file.path(x$dir, "index.h5"))
    msgs <- capture_messages(y <- staged(file, dir))
    expect_match(msgs, "staged it by gene", all = FALSE)
    expect_identical(as(as.matrix(y), "dgCMatrix"), other)
    expect_false(any(grepl("partial", list.files(dir))))
})

test_that("an .h5ad file stored as CSR goes through the same pass", {
    h5ad <- write_h5ad_csr(file.path(work, "cells.h5ad"), sparse)
    mem <- read_counts(h5ad)
    expect_identical(mem, sparse)
    x <- suppressMessages(staged(h5ad, file.path(work, "stage-h5ad"),
                                 BPPARAM = MulticoreParam(2)))
    expect_s3_class(x, "quorvel_staged")
    expect_identical(as(as.matrix(x), "dgCMatrix"), sparse)
    expect_identical(infer_expression(x, bin_count = bins, progress = FALSE),
                     infer_expression(sparse, bin_count = bins,
                                      progress = FALSE))
})

test_that("cell totals are colSums() of the counts, whole or not", {
    # Whole counts take the band's running sums, others colSums(); the
    # large ones make the running sums reach 2^53.
    frac <- sparse
    frac@x[seq(1L, length(frac@x), by = 3L)] <- 1.37
    big <- sparse
    big@x[1:3] <- 2^52
    for (case in list(list("whole", sparse), list("fractional", frac),
                      list("beyond 2^53", big))) {
        x <- case[[2L]]
        h5ad <- write_h5ad_csr(file.path(work, paste0("sums-", case[[1L]],
                                                      ".h5ad")), x)
        st <- suppressWarnings(suppressMessages(
            staged(h5ad, file.path(work, paste0("stage-sums-", case[[1L]])),
                   BPPARAM = SerialParam())))
        expect_identical(st$totals, as.double(Matrix::colSums(x)),
                         label = case[[1L]])
        expect_identical(as(as.matrix(st), "dgCMatrix"), x, label = case[[1L]])
    }
})

test_that("bad values in a staged file are reported before any fit", {
    bad <- sparse
    bad@x[5L] <- -1
    file <- write_h5ad_csr(file.path(work, "bad.h5ad"), bad)
    expect_error(staged(file, file.path(work, "stage-bad"),
                        BPPARAM = MulticoreParam(2)),
                 "holds negative values in 'X'")
    expect_false(any(grepl("partial", list.files(file.path(work,
                                                           "stage-bad")))))
})

test_that("the command line stages with --staging and fits the same", {
    out <- file.path(work, "cli-mem")
    expect_identical(quorvel_cli(c(tenx, "--out", out, "--bins", bins,
                                   "--quiet", "--min-cells", "5")), 0L)
    dir <- file.path(work, "cli-stage")
    out2 <- file.path(work, "cli-staged")
    withr::with_options(list(Quorvel.input_memory = 6400), {
        msgs <- capture_messages(capture_output(status <- quorvel_cli(c(
            tenx, "--out", out2, "--bins", bins, "--workers", "2",
            "--staging", dir, "--min-cells", "5", "--hdf5"))))
    })
    expect_identical(status, 0L)
    expect_match(msgs, "staged it by gene into '.*cli-stage", all = FALSE)
    expect_length(list.files(dir, pattern = "\\.staged$"), 1L)
    read_genes <- function(d) read.delim(file.path(d, "genes.tsv.gz"))
    expect_identical(read_genes(out2), read_genes(out))
    expect_identical(
        unname(as.matrix(logexpr(read_quorvel_h5(file.path(out2,
                                                           "results.h5"))))),
        unname(as.matrix(read.delim(file.path(out, "logexpr.tsv.gz"),
                                    row.names = 1L))))
    expect_identical(suppressMessages(quorvel_cli(c(tenx, "--staging", ""))),
                     1L)
})

test_that("genome groups of the older layout are staged as one matrix", {
    two <- file.path(work, "two.h5")
    suppressMessages({
        DropletUtils::write10xCounts(two, sparse[1:25, ], version = "2",
                                     genome = "hg")
        mm <- file.path(work, "mm.h5")
        DropletUtils::write10xCounts(mm, sparse[26:40, ], version = "2",
                                     genome = "mm")
    })
    fid <- rhdf5::H5Fopen(two)
    src <- rhdf5::H5Fopen(mm)
    rhdf5::H5Ocopy(src, "mm", fid, "mm")
    rhdf5::H5Fclose(src)
    rhdf5::H5Fclose(fid)
    # Said once, by the reader that reads it.
    msgs <- capture_messages(mem <- read_counts(two))
    expect_identical(sum(grepl("combining the genes", msgs)), 1L)
    msgs <- capture_messages(x <- staged(two, file.path(work, "stage-two")))
    expect_identical(sum(grepl("combining the genes", msgs)), 1L)
    expect_identical(as(as.matrix(x), "dgCMatrix"), mem)
    expect_identical(x$totals, unname(Matrix::colSums(mem)))
})

test_that("an interrupted run on staged counts resumes from the copy", {
    dir <- file.path(work, "stage-resume")
    x <- suppressMessages(staged(tenx, dir))
    rows <- 2:30
    file <- file.path(work, "resumed.h5")
    withr::local_options(Quorvel.chunk_size = 4L)
    writes <- 0L
    quietly <- function(code) {
        invisible(suppressMessages(utils::capture.output(code)))
    }
    quietly(trace(".sink_write", where = asNamespace("Quorvel"), print = FALSE,
                  tracer = bquote({
                      assign("writes", get("writes", .(environment())) + 1L,
                             envir = .(environment()))
                      if (get("writes", .(environment())) == 3L) {
                          stop("No space left on device")
                      }
                  })))
    expect_error(suppressMessages(
        infer_expression(x[rows, ], bin_count = bins, progress = FALSE,
                         output = file)), "No space left on device")
    quietly(untrace(".sink_write", where = asNamespace("Quorvel")))
    expect_identical(writes, 3L)
    expect_length(list.files(file.path(work, ".resumed.h5.partial", "chunks")),
                  2L)
    # A new session finds the same copy and finishes the file.
    again <- suppressMessages(staged(tenx, dir))
    fit <- suppressMessages(infer_expression(
        again[rows, ], bin_count = bins, progress = FALSE, output = file,
        resume = TRUE, BPPARAM = MulticoreParam(2)))
    ref <- infer_expression(genes[rows, ], bin_count = bins,
                            cell_totals = Matrix::colSums(genes),
                            progress = FALSE)
    expect_identical(as.matrix(fit$delta), ref$delta)
    expect_identical(as.matrix(fit$var_delta), ref$var_delta)
    expect_identical(fit$lik, ref$lik)
})

test_that("a run killed while staging leaves nothing behind for long", {
    skip_on_os("windows")
    skip_if_not_installed("ps")
    file <- file.path(work, "killed.h5")
    file.copy(tenx, file)
    dir <- file.path(work, "stage-killed")
    ns <- asNamespace("Quorvel")
    for (signal in c(KILL = tools::SIGKILL, TERM = tools::SIGTERM)) {
        script <- tempfile("stager-", tmpdir = work, fileext = ".R")
        writeLines(c(
            sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
            'trace(".staging_band_job", where = asNamespace("Quorvel"),',
            '      print = FALSE, tracer = quote(Sys.sleep(120)))',
            'options(Quorvel.input_memory = 6400)',
            sprintf(paste0('Quorvel::read_counts("%s", staging = "%s", ',
                           'BPPARAM = BiocParallel::MulticoreParam(2))'),
                    file, dir)), script)
        system2(rscript(), shQuote(script), wait = FALSE, stdout = FALSE,
                stderr = FALSE, env = c(paste0("TMPDIR=", work), "R_TESTS="))
        # The manager is the process whose partial directory appears; its
        # workers are busy with their bands.
        partial <- character()
        expect_true(wait_for(function() {
            partial <<- list.files(dir, pattern = "\\.partial-[0-9]+$",
                                   full.names = TRUE, recursive = FALSE)
            length(partial) == 1L
        }, 60))
        pid <- as.integer(sub("^.*\\.partial-", "", partial))
        manager <- ps::ps_handle(pid)
        workers <- list()
        expect_true(wait_for(function() {
            workers <<- tryCatch(ps::ps_children(manager),
                                 error = function(e) list())
            length(workers) >= 2L
        }, 30))
        expect_identical(ns$.claim_holder(file.path(partial, ".owner")), pid)
        # A partial directory whose run still runs is left alone.
        expect_silent(ns$.staging_remove_orphans(dir))
        expect_true(dir.exists(partial))
        tools::pskill(pid, signal)
        running <- function() sum(vapply(c(list(manager), workers),
                                         function(p) isTRUE(tryCatch(
            ps::ps_is_running(p) && ps::ps_status(p) != "zombie",
            error = function(e) FALSE)), TRUE))
        expect_true(wait_for(function() running() == 0L, 10),
                    label = paste("manager and workers gone after SIG",
                                  names(signal)))
        expect_message(ns$.staging_remove_orphans(dir), paste0(
            "Removed '.*\\.partial-", pid, "' \\(.*\\), left by a staging ",
            "run that was stopped \\(process ", pid, "\\)"))
        expect_false(dir.exists(partial))
    }
    # The next run stages afresh, and nothing partial is left.
    x <- suppressMessages(staged(file, dir))
    expect_identical(as(as.matrix(x), "dgCMatrix"), genes)
    expect_false(any(grepl("partial", list.files(dir, all.files = TRUE))))
})
