# Counts read from disk in blocks of genes, and results streamed into an
# HDF5 file: every number must be the in-memory fit's, bit for bit.

skip_if_not_installed("HDF5Array")
skip_if_not_installed("rhdf5")

counts <- sim_counts(genes = 11L, cells = 25L)
bins <- 9L
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)
work <- withr::local_tempdir(.local_envir = environment())

h5_counts <- function(m, sparse = FALSE, chunk_genes = 4L) {
    path <- tempfile(fileext = ".h5", tmpdir = work)
    # Stored dense either way; a sparse one is read back as sparse blocks.
    HDF5Array::writeHDF5Array(m, path, "counts",
                              chunkdim = c(chunk_genes, ncol(m)),
                              with.dimnames = TRUE, as.sparse = sparse)
}

no_partial_files <- function() {
    expect_identical(list.files(work, pattern = "partial", all.files = TRUE,
                                no.. = TRUE),
                     character())
}

expect_like_ref <- function(fit, ref, round = identity) {
    for (el in c("mu", "var_mu", "var", "lik", "var_k", "cell_totals",
                 "params", "warnings")) {
        expect_identical(fit[[el]], ref[[el]], label = el)
    }
    expect_identical(as.matrix(fit$delta), round(ref$delta))
    expect_identical(as.matrix(fit$var_delta), round(ref$var_delta))
    expect_identical(as.matrix(logexpr(fit)), round(logexpr(ref)))
    expect_identical(as.matrix(logexpr_var(fit)), round(ref$var_delta))
}

test_that("every input, in memory or on disk, gives the in-memory fit", {
    withr::local_options(Quorvel.chunk_size = 4L)
    inputs <- list(
        matrix = counts,
        dgCMatrix = methods::as(counts * 1, "dgCMatrix"),
        hdf5_dense = h5_counts(counts),
        hdf5_sparse = h5_counts(counts, sparse = TRUE),
        delayed_sparse = DelayedArray::DelayedArray(
            methods::as(counts * 1, "dgCMatrix")),
        delayed_subset = h5_counts(counts)[, seq_len(ncol(counts))])
    for (kind in names(inputs)) {
        x <- inputs[[kind]]
        in_memory <- infer_expression(x, bin_count = bins, progress = FALSE)
        if (kind != "matrix") {
            expect_identical(in_memory, ref, label = kind)
        }
        file <- file.path(work, paste0(kind, ".h5"))
        on_disk <- infer_expression(x, bin_count = bins, progress = FALSE,
                                    output = file)
        expect_s4_class(on_disk$delta, "HDF5Array")
        expect_identical(on_disk$output$file, normalizePath(file))
        expect_like_ref(on_disk, ref)
        expect_like_ref(read_quorvel_h5(file), ref)
    }
    no_partial_files()
})

test_that("threads write the same file as a serial run", {
    skip_on_os("windows")
    withr::local_options(Quorvel.chunk_size = 2L)
    file <- file.path(work, "parallel.h5")
    fit <- infer_expression(h5_counts(counts), bin_count = bins,
                            progress = FALSE, output = file,
                            BPPARAM = BiocParallel::MulticoreParam(3L))
    expect_like_ref(fit, ref)
})

test_that("single precision stores each value rounded to the nearest float", {
    file <- file.path(work, "single.h5")
    fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                            output = file, precision = "single")
    expect_identical(fit$output$precision, "single")
    expect_like_ref(fit, ref, round = as_float)
    again <- read_quorvel_h5(file)
    expect_identical(again$output$precision, "single")
    expect_like_ref(again, ref, round = as_float)
    # The stated bound: relative error at most 2^-24.
    d <- ref$var_delta
    expect_lte(max(abs(as.matrix(fit$var_delta) - d) / abs(d)), 2^-24)
    double <- file.path(work, "double.h5")
    infer_expression(counts, bin_count = bins, progress = FALSE,
                     output = double)
    # The results file and its chunks' files beside it.
    bytes <- function(f) {
        file.size(f) + sum(file.size(list.files(paste0(f, ".cells"),
                                                full.names = TRUE)))
    }
    expect_lt(bytes(file), bytes(double))
})

test_that("a SummarizedExperiment on disk gets assays on disk", {
    skip_if_not_installed("SummarizedExperiment")
    se <- SummarizedExperiment::SummarizedExperiment(
        assays = list(counts = h5_counts(counts)))
    file <- file.path(work, "se.h5")
    out <- infer_expression(se, bin_count = bins, progress = FALSE,
                            output = file)
    le <- SummarizedExperiment::assay(out, "logexpr", withDimnames = FALSE)
    expect_s4_class(le, "DelayedMatrix")
    expect_identical(as.matrix(logexpr(out)), logexpr(ref))
    expect_identical(as.matrix(logexpr_var(out)), ref$var_delta)
    expect_identical(SummarizedExperiment::rowData(out)$var, unname(ref$var))
})

test_that("bad output arguments are refused before any work", {
    taken <- file.path(work, "taken.h5")
    writeLines("keep me", taken)
    cases <- list(
        list(list(output = taken), "'output' already exists"),
        list(list(output = file.path(work, "no", "such", "dir", "r.h5")),
             "'output' is in a directory that does not exist"),
        list(list(output = c("a.h5", "b.h5")), "'output' must be NULL or a single"),
        list(list(output = NA_character_), "'output' must be NULL or a single"),
        list(list(output = 1), "'output' must be NULL or a single"),
        list(list(output = file.path(work, "p.h5"), precision = "half"),
             "'precision' must be \"double\" or \"single\""),
        list(list(precision = "single"), "give 'output' a file name"))
    for (case in cases) {
        expect_error(do.call(infer_expression,
                             c(list(counts, bin_count = bins,
                                    progress = FALSE), case[[1L]])),
                     case[[2L]], fixed = TRUE)
    }
    expect_identical(readLines(taken), "keep me")
    expect_false(file.exists(file.path(work, "p.h5")))
})

test_that("a run that fails midway leaves no results file, only its partial results", {
    withr::local_options(Quorvel.chunk_size = 3L)
    file <- file.path(work, "failed.h5")
    writes <- 0L
    quietly <- function(code) {
        invisible(suppressMessages(utils::capture.output(code)))
    }
    quietly(trace(".sink_write", where = asNamespace("Quorvel"), print = FALSE,
          tracer = bquote({
              assign("writes", get("writes", .(environment())) + 1L,
                     envir = .(environment()))
              if (get("writes", .(environment())) == 2L) {
                  stop("No space left on device")
              }
          })))
    on.exit(quietly(untrace(".sink_write", where = asNamespace("Quorvel"))))
    expect_message(
        expect_error(infer_expression(counts, bin_count = bins,
                                      progress = FALSE, output = file),
                     "No space left on device"),
        "kept in .*failed.h5.partial.*resume = TRUE")
    expect_identical(writes, 2L)
    expect_false(file.exists(file))
    expect_true(dir.exists(file.path(work, ".failed.h5.partial")))
    unlink(file.path(work, ".failed.h5.partial"), recursive = TRUE)
})

test_that("a run stopped after writing the names resumes to the same file", {
    withr::local_options(Quorvel.chunk_size = 3L)
    file <- file.path(work, "named.h5")
    quietly <- function(code) {
        invisible(suppressMessages(utils::capture.output(code)))
    }
    # Stopped where a kill can land last: the names written, the file not
    # yet moved into place.
    quietly(trace(".quiet_rename", where = asNamespace("Quorvel"),
                  print = FALSE,
                  tracer = bquote(if (identical(to, .(file))) stop("killed"))))
    stopped <- tryCatch(
        suppressMessages(infer_expression(counts, bin_count = bins,
                                          progress = FALSE, output = file)),
        error = function(e) conditionMessage(e))
    quietly(untrace(".quiet_rename", where = asNamespace("Quorvel")))
    expect_match(stopped, "killed")
    expect_false(file.exists(file))
    out <- infer_expression(counts, bin_count = bins, progress = FALSE,
                            output = file, resume = TRUE)
    expect_identical(dimnames(out$delta), dimnames(ref$delta))
    expect_identical(as.matrix(out$delta), ref$delta)
    expect_identical(as.matrix(out$var_delta), ref$var_delta)
    expect_identical(as.matrix(logexpr(out)), logexpr(ref))
})

test_that("bad counts on disk are reported with their genes, across blocks", {
    withr::local_options(Quorvel.chunk_size = 3L)
    bad <- counts * 1
    bad[2L, 5L] <- -1
    bad[10L, 1L] <- -2
    expect_error(infer_expression(h5_counts(bad), progress = FALSE),
                 "negative values (2 entries) in genes 'g02', 'g10'",
                 fixed = TRUE)
    # NA outranks a negative entry met in an earlier block.
    bad[11L, 3L] <- NA
    expect_error(infer_expression(h5_counts(bad), progress = FALSE),
                 "NA or NaN values (1 entries) in genes 'g11'", fixed = TRUE)
    chr <- DelayedArray::DelayedArray(matrix("1", 2, 2))
    expect_error(infer_expression(chr, progress = FALSE),
                 "'counts' must be numeric, not character", fixed = TRUE)
})

test_that("read_quorvel_h5 refuses what is not a results file", {
    expect_error(read_quorvel_h5(file.path(work, "absent.h5")),
                 "'file' does not exist")
    other <- h5_counts(counts)
    expect_error(read_quorvel_h5(DelayedArray::path(other)),
                 "is not a results file of infer_expression()", fixed = TRUE)
    text <- file.path(work, "text.h5")
    writeLines("not hdf5", text)
    expect_error(read_quorvel_h5(text), "'file' is not an HDF5 file",
                 fixed = TRUE)
    expect_error(read_quorvel_h5(c("a", "b")), "'file' must be a single")
})

test_that("a summary of results on disk reads them without loading all", {
    file <- file.path(work, "summary.h5")
    fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                            output = file)
    expect_identical(summary(fit)$quantiles, summary(ref)$quantiles)
    expect_output(print(fit), "on disk: .*summary.h5 \\(double precision\\)")
})
