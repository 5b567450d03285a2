# Loading counts: the bundled data and the formats the command line reads.

write_10x <- function(dir, m, gz = TRUE, genes_file = "features.tsv",
                      types = "Gene Expression") {
    dir.create(dir, recursive = TRUE, showWarnings = FALSE)
    open_out <- function(base) {
        if (gz) gzfile(file.path(dir, paste0(base, ".gz")), "w")
        else file(file.path(dir, base), "w")
    }
    # writeMM takes only a file name, so compress afterwards.
    plain <- file.path(dir, "matrix.mtx")
    Matrix::writeMM(Matrix::Matrix(m, sparse = TRUE), plain)
    if (gz) {
        con <- open_out("matrix.mtx")
        writeLines(readLines(plain), con)
        close(con)
        unlink(plain)
    }
    con <- open_out(genes_file)
    write.table(data.frame(paste0("ID", seq_len(nrow(m))), rownames(m),
                           rep_len(types, nrow(m))),
                con, sep = "\t", quote = FALSE, row.names = FALSE,
                col.names = FALSE)
    close(con)
    con <- open_out("barcodes.tsv")
    writeLines(colnames(m), con)
    close(con)
    dir
}

m <- sim_counts(genes = 5L, cells = 7L)

test_that("the bundled counts are SeuratObject's pbmc_small raw counts", {
    counts <- pbmc_small_counts()
    expect_s4_class(counts, "dgCMatrix")
    expect_identical(dim(counts), c(230L, 80L))
    expect_identical(rownames(counts)[1:3], c("MS4A1", "CD79B", "CD79A"))
    skip_if_not_installed("SeuratObject")
    env <- new.env()
    utils::data("pbmc_small", package = "SeuratObject", envir = env)
    orig <- SeuratObject::GetAssayData(env$pbmc_small, slot = "counts")
    expect_identical(as.matrix(counts), as.matrix(orig))
})

test_that("10x directories are read in every layout", {
    layouts <- list(
        list(gz = TRUE, genes_file = "features.tsv"),
        list(gz = FALSE, genes_file = "features.tsv"),
        list(gz = TRUE, genes_file = "genes.tsv"),
        list(gz = FALSE, genes_file = "genes.tsv"))
    for (l in layouts) {
        dir <- tempfile("tenx")
        do.call(write_10x, c(list(dir, m), l))
        x <- read_10x_counts(dir)
        expect_s4_class(x, "dgCMatrix")
        expect_identical(as.matrix(x), m * 1.0, label = deparse(l))
        ids <- read_10x_counts(dir, gene_column = 1L)
        expect_identical(rownames(ids), paste0("ID", 1:5))
        unlink(dir, recursive = TRUE)
    }
})

test_that("only gene expression features are kept and names made unique", {
    x <- m
    rownames(x)[2L] <- rownames(x)[1L]
    dir <- write_10x(tempfile("tenx"), x,
                     types = c("Gene Expression", "Gene Expression",
                               "Antibody Capture", "Gene Expression",
                               "Gene Expression"))
    on.exit(unlink(dir, recursive = TRUE))
    got <- NULL
    msgs <- testthat::capture_messages(got <- read_10x_counts(dir))
    expect_match(msgs, "1 duplicated gene name was renamed", all = FALSE)
    expect_match(msgs, "keeping the 4 'Gene Expression'", all = FALSE)
    expect_identical(rownames(got), c("g01", "g01.1", "g04", "g05"))
    expect_identical(unname(as.matrix(got)), unname(m[-3L, ]) * 1.0)
})

test_that("missing and malformed 10x files give clear errors", {
    dir <- write_10x(tempfile("tenx"), m)
    on.exit(unlink(dir, recursive = TRUE))
    expect_error(read_10x_counts(file.path(dir, "nope")), "does not exist")
    file.remove(file.path(dir, "barcodes.tsv.gz"))
    expect_error(read_10x_counts(dir), "no 'barcodes.tsv\\[.gz\\]' in")
    writeLines(c("a", "b"), file.path(dir, "barcodes.tsv"))
    expect_error(read_10x_counts(dir), "has 2 rows but .* has 7 cells")
    writeLines(colnames(m), file.path(dir, "barcodes.tsv"))
    file.remove(file.path(dir, "features.tsv.gz"))
    expect_error(read_10x_counts(dir),
                 "no 'features.tsv\\[.gz\\]' or 'genes.tsv\\[.gz\\]'")
    writeLines(rownames(m)[1:3], file.path(dir, "genes.tsv"))
    expect_error(read_10x_counts(dir), "has 3 rows but .* has 5 genes")
    writeLines(rownames(m), file.path(dir, "genes.tsv"))
    file.remove(file.path(dir, "matrix.mtx.gz"))
    writeLines(c("%%MatrixMarket matrix coordinate integer general",
                 "5 7 2", "1 1 3"), file.path(dir, "matrix.mtx"))
    # Fewer entries than its header declares: cut short.
    expect_error(read_10x_counts(dir), "matrix.mtx' is truncated or damaged")
    writeLines("just text", file.path(dir, "matrix.mtx"))
    expect_error(read_10x_counts(dir), "Matrix Market")
})

test_that("single files of every supported type are read", {
    dir <- tempfile("single")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    csv <- file.path(dir, "m.csv")
    write.csv(m, csv)
    tsv <- file.path(dir, "m.tsv.gz")
    con <- gzfile(tsv, "w")
    writeLines(paste(c("gene", colnames(m)), collapse = "\t"), con)
    write.table(m, con, sep = "\t", quote = FALSE, col.names = FALSE)
    close(con)
    mtx <- file.path(dir, "m.mtx")
    Matrix::writeMM(Matrix::Matrix(m, sparse = TRUE), mtx)
    rds <- file.path(dir, "m.rds")
    saveRDS(m, rds)
    for (f in c(csv, tsv)) {
        expect_equal(Quorvel:::.read_counts(f), m, ignore_attr = FALSE,
                     label = f)
    }
    expect_identical(unname(as.matrix(Quorvel:::.read_counts(mtx))), unname(m) * 1.0)
    expect_identical(Quorvel:::.read_counts(rds), m)
    skip_if_not_installed("SingleCellExperiment")
    sce <- SingleCellExperiment::SingleCellExperiment(list(counts = m))
    saveRDS(sce, rds)
    expect_identical(Quorvel:::.read_counts(rds), m)
})

test_that("unreadable single files give clear errors", {
    dir <- tempfile("bad")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    f <- function(name, lines) {
        p <- file.path(dir, name)
        writeLines(lines, p)
        p
    }
    cases <- list(
        list(file.path(dir, "absent.csv"), "input '.*absent.csv' does not exist"),
        list(f("m.xlsx", "x"), "unknown type"),
        list(f("text.csv", c("gene,a,b", "g1,1,x")), "non-numeric count columns: 'b'"),
        list(f("one.csv", c("gene", "g1")), "needs a gene name column and at least one cell"),
        list(f("junk.rds", "not rds"), "could not read .* as an .rds file"),
        list(f("ragged.tsv", c("gene\ta\tb", "g1\t1\t2\t3\t4")), "could not read .* as a table"))
    for (case in cases) {
        expect_error(Quorvel:::.read_counts(case[[1L]]), case[[2L]])
    }
    rds <- file.path(dir, "list.rds")
    saveRDS(list(1, 2), rds)
    expect_error(Quorvel:::.read_counts(rds), "holds a list, not a count matrix")
})

test_that("duplicated gene names are renamed with a message giving how many", {
    dir <- withr::local_tempdir()
    m <- matrix(c(1, 0, 2, 3, 1, 0, 4, 1), 4L,
                dimnames = list(c("A", "B", "A", "A"), c("c1", "c2")))
    unique <- c("A", "B", "A.1", "A.2")
    csv <- file.path(dir, "dup.csv")
    utils::write.csv(m, csv)
    tenx <- file.path(dir, "tenx")
    dir.create(tenx)
    Matrix::writeMM(methods::as(m, "CsparseMatrix"),
                    file.path(tenx, "matrix.mtx"))
    writeLines(paste0("id", 1:4, "\t", rownames(m)),
               file.path(tenx, "features.tsv"))
    writeLines(colnames(m), file.path(tenx, "barcodes.tsv"))
    inputs <- list(csv = csv, tenx = tenx)
    if (requireNamespace("rhdf5", quietly = TRUE)) {
        fit <- infer_expression(`rownames<-`(m, unique), bin_count = 3L,
                                progress = FALSE)
        h5ad <- file.path(dir, "dup.h5ad")
        write_h5ad(fit, h5ad, counts = `rownames<-`(m, unique))
        # The names as a duplicated index.
        rhdf5::h5write(rownames(m), h5ad, "var/_index")
        inputs$h5ad <- h5ad
    }
    for (name in names(inputs)) {
        got <- testthat::capture_messages(x <- read_counts(inputs[[name]]))
        expect_identical(rownames(x), unique, label = name)
        expect_length(got, 1L)
        expect_match(got, "2 duplicated gene names were renamed to be unique, e.g. 'A' to 'A.1'",
                     fixed = TRUE, label = name)
    }
    # Names already unique: no message.
    utils::write.csv(m[1:2, ], csv)
    expect_no_message(read_counts(csv))
})

test_that("inputs with cells in rows are refused, and read with transpose", {
    dir <- withr::local_tempdir()
    x <- matrix(c(3, 0, 1, 2, 5, 1, 0, 4, 2, 1, 1, 0), 3L,
                dimnames = list(c("CD3E", "MS4A1", "LYZ"),
                                paste0(c("AAACATACAACCAC", "AAACATTGAGCTAC",
                                         "AAACATTGATCAGC", "AAACCGTGCTTCCG"),
                                       "-1")))
    csv <- file.path(dir, "cells-rows.csv")
    utils::write.csv(t(x), csv)
    tenx <- file.path(dir, "tenx")
    dir.create(tenx)
    # The matrix file transposed, its names files as 10x writes them.
    Matrix::writeMM(methods::as(t(x), "CsparseMatrix"),
                    file.path(tenx, "matrix.mtx"))
    writeLines(paste0("id", 1:3, "\t", rownames(x), "\tGene Expression"),
               file.path(tenx, "features.tsv"))
    writeLines(colnames(x), file.path(tenx, "barcodes.tsv"))
    cases <- list(
        list(csv, "cells-rows.csv' has cells in its rows: its row names look like cell barcodes \\('AAACATACAACCAC-1'"),
        list(tenx, "matrix.mtx' has a row per barcode of '.*barcodes.tsv' and a column per gene of '.*features.tsv'"))
    for (case in cases) {
        expect_error(read_counts(case[[1L]]),
                     paste0(case[[2L]], ".*read_counts\\(path, transpose = TRUE\\)"),
                     label = case[[1L]])
        got <- read_counts(case[[1L]], transpose = TRUE)
        expect_identical(as.matrix(got) * 1, x, label = case[[1L]])
    }
    # Genes in rows as expected: read as they are; transpose is checked.
    utils::write.csv(x, csv)
    expect_identical(read_counts(csv) * 1, x)
    expect_error(read_counts(csv, transpose = NA),
                 "'transpose' must be TRUE or FALSE")
})
