# Inputs cut short or damaged are named as such, whatever their format.

skip_if_not_installed("rhdf5")
skip_if_not_installed("HDF5Array")

work <- withr::local_tempdir()
counts <- sim_counts(genes = 12L, cells = 30L)
sparse <- methods::as(counts * 1, "dgCMatrix")

gz_copy <- function(from, to) {
    con <- gzfile(to, "wb")
    on.exit(close(con))
    writeBin(readBin(from, "raw", file.size(from)), con)
    to
}

# Each maker writes a small valid file of its format at `path`.
makers <- list(
    csv_gz = function(dir) {
        csv <- file.path(dir, "plain.csv")
        utils::write.csv(counts, csv)
        gz_copy(csv, file.path(dir, "counts.csv.gz"))
    },
    csv = function(dir) {
        csv <- file.path(dir, "counts.csv")
        utils::write.csv(counts, csv)
        csv
    },
    mtx = function(dir) {
        Matrix::writeMM(sparse, file.path(dir, "counts.mtx"))
        file.path(dir, "counts.mtx")
    },
    mtx_gz = function(dir) {
        Matrix::writeMM(sparse, file.path(dir, "plain.mtx"))
        gz_copy(file.path(dir, "plain.mtx"), file.path(dir, "counts.mtx.gz"))
    },
    tenx_dir = function(dir) {
        out <- file.path(dir, "tenx")
        dir.create(out)
        Matrix::writeMM(sparse, file.path(dir, "m.mtx"))
        gz_copy(file.path(dir, "m.mtx"), file.path(out, "matrix.mtx.gz"))
        writeLines(paste(rownames(counts), rownames(counts),
                         "Gene Expression", sep = "\t"),
                   file.path(out, "features.tsv"))
        writeLines(colnames(counts), file.path(out, "barcodes.tsv"))
        file.path(out, "matrix.mtx.gz")
    },
    h5_counts = function(dir) {
        file <- file.path(dir, "counts.h5")
        HDF5Array::writeHDF5Array(counts * 1, file, "counts")
        file
    },
    h5ad = function(dir) {
        fit <- infer_expression(counts, bin_count = 4L, progress = FALSE)
        file <- file.path(dir, "counts.h5ad")
        write_h5ad(fit, file, counts = sparse)
        file
    })

# The file to cut, and the path given to read_counts().
cut_in_middle <- function(file) {
    bytes <- readBin(file, "raw", file.size(file))
    writeBin(bytes[seq_len(length(bytes) %/% 2L)], file)
}

test_that("a file cut in the middle is named as truncated or damaged", {
    for (name in names(makers)) {
        dir <- file.path(work, name)
        dir.create(dir)
        file <- makers[[name]](dir)
        input <- if (name == "tenx_dir") dirname(file) else file
        # Whole, it reads.
        expect_identical(dim(read_counts(input)), dim(counts), label = name)
        cut_in_middle(file)
        expect_error(read_counts(input),
                     paste0("'", file, "' is truncated or damaged"),
                     fixed = TRUE, label = name)
    }
})

test_that("an HDF5 file cut inside its superblock is named", {
    file <- makers$h5ad(withr::local_tempdir())
    bytes <- readBin(file, "raw", file.size(file))
    writeBin(bytes[1:40], file)
    expect_error(read_counts(file),
                 "is truncated or damaged (it ends inside its HDF5 superblock)",
                 fixed = TRUE)
})
