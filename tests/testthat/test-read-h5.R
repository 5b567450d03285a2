# 10x HDF5 and AnnData input, with fixtures written by the tools users have:
# DropletUtils::write10xCounts() and Python's anndata.

skip_if_not_installed("rhdf5")
skip_if_not_installed("HDF5Array")

m <- sim_counts(genes = 6L, cells = 9L)
sparse <- methods::as(m * 1, "dgCMatrix")
work <- withr::local_tempdir(.local_envir = environment())

write_tenx <- function(file, x, ...) {
    suppressMessages(DropletUtils::write10xCounts(file, x, ...))
    file
}

h5ad_fixtures <- function() h5ad_fixture_dir(m, file.path(work, "h5ad"))

test_that("10x HDF5 files of both layouts are read as sparse counts", {
    skip_if_not_installed("DropletUtils")
    v3 <- write_tenx(file.path(work, "v3.h5"), sparse, version = "3",
                     gene.id = paste0("ENSG", 1:6),
                     gene.symbol = rownames(sparse),
                     gene.type = c(rep("Gene Expression", 5L),
                                   "Antibody Capture"))
    msgs <- capture_messages(got <- read_counts(v3))
    expect_match(msgs, "keeping the 5 'Gene Expression' features of 6",
                 all = FALSE)
    expect_identical(got, sparse[1:5, ])
    v2 <- write_tenx(file.path(work, "v2.h5"), sparse, version = "2",
                     genome = "hg")
    expect_message(got <- read_counts(v2), "loaded .*v2.h5.* into memory: 44 non-zeros")
    expect_identical(got, sparse)
    # The older layout may hold one group per genome, sharing the barcodes.
    two <- file.path(work, "two.h5")
    write_tenx(two, sparse[1:4, ], version = "2", genome = "hg")
    mm <- write_tenx(file.path(work, "mm.h5"), sparse[5:6, ], version = "2",
                     genome = "mm")
    fid <- rhdf5::H5Fopen(two)
    src <- rhdf5::H5Fopen(mm)
    rhdf5::H5Ocopy(src, "mm", fid, "mm")
    rhdf5::H5Fclose(src)
    rhdf5::H5Fclose(fid)
    msgs <- capture_messages(got <- read_counts(two))
    expect_match(msgs, "combining the genes of the genome groups 'hg', 'mm'",
                 all = FALSE)
    expect_identical(got, sparse)
})

test_that("a 10x file too large for memory is staged by gene, same fit", {
    skip_if_not_installed("DropletUtils")
    file <- write_tenx(file.path(work, "big.h5"), sparse, version = "3")
    withr::local_options(Quorvel.input_memory = 0)
    staging <- file.path(work, "staging")
    expect_message(x <- read_counts(file, staging = staging),
                   "too large to load .*staged it by gene into")
    expect_s3_class(x, "quorvel_staged")
    expect_match(list.files(staging), "^big-[0-9a-f]+\\.staged$")
    expect_identical(as(as.matrix(x), "dgCMatrix"), sparse)
    ref <- infer_expression(sparse, bin_count = 6L, progress = FALSE)
    expect_identical(infer_expression(x, bin_count = 6L, progress = FALSE),
                     ref)
})

test_that("h5ad files from anndata: CSR, CSC, dense, integer, float, layers", {
    dir <- h5ad_fixtures()
    skip_if(is.null(dir), "python3 with anndata is not available")
    h5ad <- function(name) file.path(dir, paste0(name, ".h5ad"))
    cases <- list(
        list("csr_int", NULL, "dgCMatrix"),
        list("csr_int", "dense_float", "matrix"),
        list("csr_int", "csc_float", "dgCMatrix"),
        list("csc_float", NULL, "dgCMatrix"),
        list("dense_int", NULL, "matrix"),
        list("dense_float", NULL, "matrix"))
    for (case in cases) {
        x <- read_counts(h5ad(case[[1L]]), layer = case[[2L]])
        label <- paste(case[[1L]], case[[2L]])
        expect_true(is(x, case[[3L]]), label = label)
        expect_identical(dimnames(x), dimnames(m), label = label)
        expect_identical(as.matrix(x), m * 1, label = label)
    }
    # What a file offers is listed when the one asked for is missing.
    cases <- list(
        list("csr_int", "raw", "has no .raw \\(raw/X\\) and no layer 'raw'; its layers: 'csc_float', 'dense_float'$"),
        list("xnone", NULL, "xnone.h5ad' has no 'X'; its layers: 'counts'$"),
        list("scanpy", "none", "has no layer 'none'; its layers: 'counts'; it has .raw \\(layer 'raw'\\)$"))
    for (case in cases) {
        expect_error(read_counts(h5ad(case[[1L]]), layer = case[[2L]]),
                     case[[3L]], label = case[[1L]])
    }
    # scanpy's layout: X log-normalised for 4 genes, their counts in a
    # layer, every gene's counts in .raw with its own var.
    expect_identical(as.matrix(read_counts(h5ad("scanpy"), layer = "raw")),
                     m * 1)
    expect_identical(as.matrix(read_counts(h5ad("scanpy"), layer = "counts")),
                     m[1:4, ] * 1)
    expect_identical(as.matrix(read_counts(h5ad("xnone"), layer = "counts")),
                     m * 1)
    expect_error(read_counts(file.path(dir, "counts.csv"), layer = "raw"),
                 "'layer' applies to .h5ad files only")
})

test_that("bad HDF5 inputs name the file and the fault", {
    skip_if_not_installed("DropletUtils")
    copy <- function(from, name, edit) {
        to <- file.path(work, name)
        file.copy(from, to, overwrite = TRUE)
        edit(to)
        rhdf5::h5closeAll()
        to
    }
    good <- write_tenx(file.path(work, "good.h5"), sparse, version = "3")
    values <- rhdf5::h5read(good, "matrix/data")
    other <- file.path(work, "other.h5")
    rhdf5::h5createFile(other)
    rhdf5::h5write(1:3, other, "stuff")
    cases <- list(
        list(other, "'.*other.h5' holds neither a dataset 'counts' .* top level: 'stuff'"),
        list(copy(good, "shape.h5", function(f) {
            rhdf5::h5write(c(6L, 8L), f, "matrix/shape")
        }), "shape.h5': group 'matrix' has shape 6 x 8 but 10 entries in 'indptr'"),
        list(copy(good, "negative.h5", function(f) {
            rhdf5::h5write(replace(values, 3L, -1), f, "matrix/data")
        }), "negative.h5' holds negative counts"),
        list(copy(good, "nan.h5", function(f) {
            rhdf5::h5write(replace(values, 1L, NaN), f, "matrix/data")
        }), "nan.h5' holds NA or NaN counts"),
        list(copy(good, "features.h5", function(f) {
            rhdf5::h5delete(f, "matrix/features/name")
        }), "features.h5' lacks 'matrix/features/id' or 'matrix/features/name'"))
    dir <- h5ad_fixtures()
    if (!is.null(dir)) {
        csr <- file.path(dir, "csr_int.h5ad")
        cases <- c(cases, list(
            list(copy(csr, "inf.h5ad", function(f) {
                x <- rhdf5::h5read(f, "X/data")
                rhdf5::h5delete(f, "X/data")
                rhdf5::h5write(replace(as.double(x), 2L, Inf), f, "X/data")
            }), "inf.h5ad' holds infinite values in 'X'"),
            list(copy(csr, "noobs.h5ad", function(f) {
                rhdf5::h5delete(f, "obs")
            }), "noobs.h5ad' has no 'obs'"),
            list(copy(csr, "cells.h5ad", function(f) {
                rhdf5::h5delete(f, "obs/_index")
                rhdf5::h5write(c("a", "b"), f, "obs/_index")
            }), "cells.h5ad': 'X' has shape 9 x 6 but obs and var give 2 x 6"),
            list(copy(file.path(dir, "dense_int.h5ad"), "dense.h5ad",
                      function(f) {
                rhdf5::h5delete(f, "var/_index")
                rhdf5::h5write(letters[1:5], f, "var/_index")
            }), "dense.h5ad': 'X' is 9 x 6 but obs and var give 9 x 5")))
    }
    for (case in cases) {
        expect_error(read_counts(case[[1L]]), case[[2L]], label = case[[1L]])
    }
})

test_that("a user's open HDF5 handles survive reads, fits and writes", {
    skip_if_not_installed("DropletUtils")
    tenx <- write_tenx(file.path(work, "handles.h5"), sparse, version = "3")
    mine <- file.path(work, "mine.h5")
    rhdf5::h5createFile(mine)
    rhdf5::h5write(1:3, mine, "x")
    fid <- rhdf5::H5Fopen(mine)
    did <- rhdf5::H5Dopen(fid, "x")
    withr::defer({
        rhdf5::H5Dclose(did)
        rhdf5::H5Fclose(fid)
    })
    ids <- function() vapply(rhdf5::h5validObjects(), function(h) h@ID, "")
    before <- ids()
    expect_length(before, 2L)
    scratch <- withr::local_tempdir()
    # Neither Quorvel's own handles nor a warning from rhdf5 about the
    # user's is left behind: the 10x file loaded and rewritten by gene, a
    # fit streamed to disk, read back and written as .h5ad.
    expect_no_warning({
        x <- suppressMessages(read_counts(tenx))
        withr::with_options(list(Quorvel.input_memory = 0), {
            y <- suppressMessages(Quorvel:::.read_counts(tenx,
                                                         scratch = scratch))
        })
        file <- file.path(work, "handles-fit.h5")
        fit <- infer_expression(y, bin_count = 6L, progress = FALSE,
                                output = file)
        again <- read_quorvel_h5(file)
        write_h5ad(again, file.path(work, "handles-fit.h5ad"))
    })
    expect_identical(x, sparse)
    expect_identical(as.matrix(logexpr(again)),
                     logexpr(infer_expression(sparse, bin_count = 6L,
                                              progress = FALSE)))
    expect_identical(ids(), before)
    expect_identical(as.vector(rhdf5::H5Dread(did)), 1:3)
})
