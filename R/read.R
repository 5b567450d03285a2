#' Read a 10x-style count directory
#'
#' Reads `matrix.mtx` (or `matrix.mtx.gz`), the gene table `features.tsv`,
#' or `genes.tsv` in older layouts (either may be gzipped), and
#' `barcodes.tsv` (may be gzipped) into a sparse genes x cells matrix. When
#' the gene table has a feature type column with more than one type, only
#' `"Gene Expression"` rows are kept.
#'
#' @param dir Directory holding the three files.
#' @param gene_column Column of the gene table used as row names: `1` for
#'   gene ids, `2` (default) for gene symbols. Duplicated names are made
#'   unique with [make.unique()].
#' @return A [Matrix::dgCMatrix-class] of counts, genes x cells, with
#'   dimnames.
#' @examples
#' dir <- system.file("extdata", "pbmc_small", package = "Quorvel")
#' counts <- read_10x_counts(dir)
#' dim(counts)
#' @export
read_10x_counts <- function(dir, gene_column = 2L) {
    if (!is.character(dir) || length(dir) != 1L || is.na(dir)) {
        .stop("'dir' must be a single directory path")
    }
    if (!dir.exists(dir)) {
        .stop("directory '", dir, "' does not exist")
    }
    if (!gene_column %in% c(1, 2)) {
        .stop("'gene_column' must be 1 (ids) or 2 (symbols)")
    }
    mtx <- .find_file(dir, "matrix.mtx")
    feat <- .find_file(dir, c("features.tsv", "genes.tsv"))
    bc <- .find_file(dir, "barcodes.tsv")
    counts <- .read_mtx(mtx)
    genes <- .read_tsv_table(feat)
    barcodes <- .read_tsv_table(bc)[[1L]]
    if (nrow(genes) != nrow(counts)) {
        .stop("'", feat, "' has ", nrow(genes), " rows but '", mtx, "' has ",
              nrow(counts), " genes")
    }
    if (length(barcodes) != ncol(counts)) {
        .stop("'", bc, "' has ", length(barcodes), " rows but '", mtx,
              "' has ", ncol(counts), " cells")
    }
    col <- min(gene_column, ncol(genes))
    dimnames(counts) <- list(make.unique(genes[[col]]), barcodes)
    if (ncol(genes) >= 3L && length(unique(genes[[3L]])) > 1L) {
        keep <- genes[[3L]] == "Gene Expression"
        message("keeping the ", sum(keep), " 'Gene Expression' features of ",
                length(keep))
        counts <- counts[keep, , drop = FALSE]
    }
    counts
}

#' The bundled PBMC counts
#'
#' Raw UMI counts of 230 genes in 80 peripheral blood mononuclear cells, a
#' small subset of a public 10x Genomics data set (3k PBMCs from a healthy
#' donor) as shipped by the SeuratObject package in `pbmc_small`. The
#' matrix is stored as a 10x-style directory in
#' `system.file("extdata", "pbmc_small", package = "Quorvel")`; see the
#' README there for origin and licence.
#'
#' @return A [Matrix::dgCMatrix-class], 230 genes x 80 cells.
#' @source 10x Genomics, "3k PBMCs from a Healthy Donor" (Chromium v1
#'   chemistry, Cell Ranger 1.1.0), subset as in SeuratObject's
#'   `pbmc_small`.
#' @examples
#' counts <- pbmc_small_counts()
#' summary(Matrix::colSums(counts))
#' @export
pbmc_small_counts <- function() {
    read_10x_counts(.pbmc_small_dir())
}

.pbmc_small_dir <- function() {
    dir <- system.file("extdata", "pbmc_small", package = "Quorvel")
    if (!nzchar(dir)) {
        .stop("the bundled data is missing; reinstall Quorvel")
    }
    dir
}

.find_file <- function(dir, bases) {
    candidates <- file.path(dir, c(rbind(bases, paste0(bases, ".gz"))))
    hit <- candidates[file.exists(candidates)]
    if (!length(hit)) {
        .stop("no ", paste0("'", bases, "[.gz]'", collapse = " or "),
              " in '", dir, "'")
    }
    hit[1L]
}

.read_mtx <- function(path) {
    con <- gzfile(path, "r")
    on.exit(close(con))
    # readMM only warns about a truncated file; that is as fatal as a
    # syntax error.
    fail <- function(e) {
        .stop("could not read '", path, "' as a Matrix Market file: ",
              conditionMessage(e))
    }
    m <- tryCatch(Matrix::readMM(con), error = fail, warning = fail)
    if (is(m, "nsparseMatrix")) {
        .stop("'", path, "' is a pattern matrix without count values")
    }
    as(as(as(m, "dMatrix"), "generalMatrix"), "CsparseMatrix")
}

.read_tsv_table <- function(path) {
    tab <- tryCatch(
        utils::read.delim(path, header = FALSE, colClasses = "character",
                          quote = "", comment.char = "", na.strings = NULL),
        error = function(e) {
            .stop("could not read '", path, "': ", conditionMessage(e))
        })
    if (!nrow(tab)) {
        .stop("'", path, "' is empty")
    }
    tab
}

# Any input the command line accepts: a 10x directory, a Matrix Market
# file, a delimited text table (genes in rows, first column the gene names,
# header the cell names), an .rds file holding a matrix, a sparse Matrix
# or a SummarizedExperiment, or an HDF5 file.
.read_counts <- function(path) {
    if (!file.exists(path)) {
        .stop("input '", path, "' does not exist")
    }
    if (dir.exists(path)) {
        return(read_10x_counts(path))
    }
    base <- sub("\\.gz$", "", basename(path), ignore.case = TRUE)
    ext <- if (grepl(".", base, fixed = TRUE)) {
        tolower(sub("^.*\\.", "", base))
    } else {
        ""
    }
    switch(ext,
           mtx = .read_mtx(path),
           csv = .read_delim_counts(path, ","),
           tsv = ,
           txt = .read_delim_counts(path, "\t"),
           rds = .read_rds_counts(path),
           h5 = ,
           hdf5 = .read_h5_counts(path),
           .stop("input '", path, "' has an unknown type; give a 10x ",
                 "directory or a .mtx, .csv, .tsv, .rds or .h5 file"))
}

# An HDF5 file with a genes x cells dataset named "counts", opened on disk
# and read in blocks of genes while fitting.
.read_h5_counts <- function(path) {
    .need_hdf5(paste0("to read '", path, "'"))
    if (!isTRUE(rhdf5::H5Fis_hdf5(path))) {
        .stop("'", path, "' is not an HDF5 file")
    }
    listing <- rhdf5::h5ls(path, recursive = FALSE)
    if (!"counts" %in% listing$name[listing$otype == "H5I_DATASET"]) {
        .stop("'", path, "' has no dataset 'counts' (genes x cells) at its ",
              "top level")
    }
    HDF5Array::HDF5Array(path, "counts")
}

.read_delim_counts <- function(path, sep) {
    tab <- tryCatch(
        utils::read.table(path, header = TRUE, sep = sep, quote = "\"",
                          comment.char = "", check.names = FALSE,
                          stringsAsFactors = FALSE),
        error = function(e) {
            .stop("could not read '", path, "' as a table: ",
                  conditionMessage(e))
        })
    if (ncol(tab) < 2L || !nrow(tab)) {
        .stop("'", path, "' needs a gene name column and at least one cell ",
              "column")
    }
    values <- tab[-1L]
    num <- vapply(values, is.numeric, logical(1L))
    if (!all(num)) {
        .stop("'", path, "' has non-numeric count columns: ",
              .some(names(values)[!num]))
    }
    m <- as.matrix(values)
    dimnames(m) <- list(make.unique(as.character(tab[[1L]])), names(values))
    m
}

.read_rds_counts <- function(path) {
    obj <- tryCatch(readRDS(path), error = function(e) {
        .stop("could not read '", path, "' as an .rds file: ",
              conditionMessage(e))
    })
    if (is(obj, "SummarizedExperiment")) {
        if (!"counts" %in% SummarizedExperiment::assayNames(obj)) {
            .stop("'", path, "' holds a SummarizedExperiment without a ",
                  "'counts' assay")
        }
        obj <- SummarizedExperiment::assay(obj, "counts")
    }
    if (is.data.frame(obj)) {
        obj <- as.matrix(obj)
    }
    if (!(is.matrix(obj) || is(obj, "Matrix") || is(obj, "DelayedMatrix"))) {
        .stop("'", path, "' holds a ", class(obj)[1L], ", not a count matrix")
    }
    .as_supported(obj)
}
