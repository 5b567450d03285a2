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
#'   unique with [make.unique()], with a message giving how many were
#'   renamed.
#' @return A [Matrix::dgCMatrix-class] of counts, genes x cells, with
#'   dimnames.
#' @examples
#' dir <- system.file("extdata", "pbmc_small", package = "Quorvel")
#' counts <- read_10x_counts(dir)
#' dim(counts)
#' @export
read_10x_counts <- function(dir, gene_column = 2L) {
    .read_10x_dir(dir, gene_column)
}

# `transpose`: the matrix file has cells in its rows.
.read_10x_dir <- function(dir, gene_column = 2L, transpose = FALSE) {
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
    if (transpose) {
        counts <- Matrix::t(counts)
    }
    genes <- .read_tsv_table(feat)
    barcodes <- .read_tsv_table(bc)[[1L]]
    if (nrow(counts) == length(barcodes) && ncol(counts) == nrow(genes) &&
        nrow(counts) != ncol(counts)) {
        .stop("'", mtx, "' has a row per barcode of '", bc, "' and a ",
              "column per gene of '", feat, "': its cells are in rows. ",
              "Read it transposed", .transpose_hint())
    }
    if (nrow(genes) != nrow(counts)) {
        .stop("'", feat, "' has ", nrow(genes), " rows but '", mtx, "' has ",
              nrow(counts), " genes")
    }
    if (length(barcodes) != ncol(counts)) {
        .stop("'", bc, "' has ", length(barcodes), " rows but '", mtx,
              "' has ", ncol(counts), " cells")
    }
    col <- min(gene_column, ncol(genes))
    dimnames(counts) <- list(.unique_names(genes[[col]], feat), barcodes)
    .keep_gene_expression(counts, if (ncol(genes) >= 3L) genes[[3L]])
}

# Names made unique as make.unique() does, with a message giving how many
# were renamed, so that a user looking for 'Gene1' knows of 'Gene1.1'.
.unique_names <- function(names, path, what = "gene") {
    unique <- make.unique(names)
    renamed <- which(unique != names)
    if (length(renamed)) {
        message(sprintf("'%s': %d duplicated %s %s renamed to be unique, ",
                        path, length(renamed),
                        paste0(what, " name", if (length(renamed) > 1L) "s"),
                        if (length(renamed) > 1L) "were" else "was"),
                "e.g. '", names[renamed[1L]], "' to '",
                unique[renamed[1L]], "'")
    }
    unique
}

# 10x features of several types: only the 'Gene Expression' ones are fitted.
.keep_gene_expression <- function(x, type) {
    if (length(type) && length(unique(type)) > 1L) {
        keep <- type == "Gene Expression"
        message("keeping the ", sum(keep), " 'Gene Expression' features of ",
                length(keep))
        x <- x[keep, , drop = FALSE]
    }
    x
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
    .check_gzip_intact(path)
    con <- gzfile(path, "r")
    on.exit(close(con))
    # readMM only warns about a truncated file; that is as fatal as a
    # syntax error.
    fail <- function(e) {
        if (.mtx_short(conditionMessage(e))) {
            .damaged(path, paste0("it ends before its last entry: ",
                                  conditionMessage(e)))
        }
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
    .check_gzip_intact(path)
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

#' Read UMI counts from any supported file
#'
#' One reader for every input the `quorvel` command takes, picked from the
#' path: a 10x directory (see [read_10x_counts()]), a 10x HDF5 file, an
#' AnnData `.h5ad` file, a Matrix Market file, a delimited text table, an
#' `.rds` file, or an HDF5 file with a genes x cells dataset `counts`.
#'
#' * **10x HDF5** (`.h5` with a group `matrix`, as written by current 10x
#'   software, or one group per genome in the older layout, whose genes are
#'   combined): read with [HDF5Array::TENxMatrix()]. Gene symbols are the
#'   row names (made unique), barcodes the column names; features of other
#'   types than `"Gene Expression"` are dropped with a message. The file is
#'   compressed by cell, so it is loaded into memory as a sparse matrix
#'   when its non-zeros (12 bytes each, twice over for the copy the fit
#'   makes) fit in half the available memory (or in the option
#'   `Quorvel.input_memory`, in bytes). Otherwise it is *staged*: rewritten
#'   once, in one pass over the file with bounded memory, into a sparse copy
#'   stored by gene (see "Staged inputs"), and returned as counts that the
#'   fit reads a chunk of genes at a time. A message says which was done and
#'   how long it took.
#' * **AnnData** (`.h5ad`): `X`, or the layer `layer`, stored dense or as a
#'   CSR or CSC matrix, integer or float. AnnData stores cells x genes; the
#'   result is genes x cells, named from the indices of `var` and `obs`. A
#'   CSR matrix (anndata's default) too large to load is staged like a 10x
#'   file.
#' * **Text** (`.csv`, `.tsv`, `.txt`, optionally gzipped): first column the
#'   gene names, header the cell names; read with [data.table::fread()].
#' * **`.mtx`** (optionally gzipped): a Matrix Market file, without names.
#' * **`.rds`**: a matrix, a sparse Matrix, or a SummarizedExperiment (its
#'   `counts` assay).
#' * **HDF5 with a dataset `counts`** (genes x cells, `.h5` or `.hdf5`):
#'   returned on disk as an `HDF5Array`, read in blocks of genes while
#'   fitting.
#'
#' A file that cannot be read, or whose parts disagree (a missing group, a
#' shape that does not match its names, negative or non-finite counts),
#' gives an error naming the file and the fault. So does a file with cells
#' in its rows (row names that look like cell barcodes, or a 10x matrix
#' with a row per barcode): read it with `transpose = TRUE`.
#'
#' @section Staged inputs:
#' The staged copy is a directory `<input name>-<key>.staged` in `staging`:
#' per gene the cells with a count and the counts (compressed sparse rows by
#' gene, in HDF5 files chunked and compressed), the cells' totals, the
#' names, and a key made of the input's size, modification time and a
#' checksum of its index. Bands of cells are read, and blocks of genes
#' assembled, in parallel on the workers of `BPPARAM`; each process keeps
#' its band or block within `Quorvel.input_memory`. A later call on the same
#' input finds the copy by its key and says so; a changed input gets a new
#' one. The copy takes about 0.7 to 1 times the input's size, and while it
#' is written the same again for the sorted bands (8 bytes per non-zero, 12
#' for non-whole counts); remove it when the input is no longer fitted.
#'
#' Staged counts (class `quorvel_staged`) have `dim()` and `dimnames()`,
#' can be subset with `[` by position or name, and go to
#' [infer_expression()], whose workers read their genes from the copy
#' themselves (on a cluster it must be on a shared file system). Fitting
#' some of the genes uses the totals of all of them, taken from the copy,
#' unless `cell_totals` is given. `as.matrix()` makes a dense matrix, for
#' small subsets.
#'
#' @param path Path of the file or 10x directory.
#' @param layer For an `.h5ad` file, the name of a layer to read instead of
#'   `X`; `"raw"` reads `.raw` (`raw/X`, its genes named by `raw/var`), as
#'   scanpy keeps the counts, unless the file has a layer of that name.
#'   Default `NULL`: `X`.
#' @param transpose Does the file hold cells in rows and genes in columns?
#'   Then it is transposed as it is read. Default `FALSE`.
#' @param staging Directory for staged copies of cell-major inputs too large
#'   to load. Default `NULL`: the option `Quorvel.staging`, else
#'   `tools::R_user_dir("Quorvel", "cache")`.
#' @param BPPARAM A [BiocParallel::BiocParallelParam] whose workers stage
#'   the input. Default [BiocParallel::SerialParam()].
#' @return Counts with genes in rows and cells in columns, with dimnames
#'   where the input has them: a [Matrix::dgCMatrix-class] for sparse
#'   inputs, a base matrix for dense ones, a DelayedMatrix for an HDF5
#'   `counts` dataset, or staged counts (see "Staged inputs").
#' @seealso [read_10x_counts()], [infer_expression()].
#' @examples
#' counts <- read_counts(system.file("extdata", "pbmc_small",
#'                                   package = "Quorvel"))
#' dim(counts)
#' csv <- tempfile(fileext = ".csv")
#' write.csv(as.matrix(counts[1:3, 1:4]), csv)
#' read_counts(csv)
#' @export
read_counts <- function(path, layer = NULL, transpose = FALSE,
                        staging = NULL,
                        BPPARAM = BiocParallel::SerialParam()) {
    if (!is.character(path) || length(path) != 1L || is.na(path) ||
        !nzchar(path)) {
        .stop("'path' must be a single file or directory name")
    }
    if (!is.null(layer) && (!is.character(layer) || length(layer) != 1L ||
                            is.na(layer) || !nzchar(layer))) {
        .stop("'layer' must be NULL or a single layer name")
    }
    if (!isTRUE(transpose) && !isFALSE(transpose)) {
        .stop("'transpose' must be TRUE or FALSE")
    }
    if (!is.null(staging) && (!is.character(staging) || length(staging) != 1L ||
                              is.na(staging) || !nzchar(staging))) {
        .stop("'staging' must be NULL or a single directory name")
    }
    if (!is(BPPARAM, "BiocParallelParam")) {
        .stop("'BPPARAM' must be a BiocParallelParam, e.g. ",
              "BiocParallel::SerialParam() or BiocParallel::MulticoreParam(4)")
    }
    .read_input(path, layer, memory = .input_memory_option(),
                staging = staging, BPPARAM = BPPARAM,
                transpose = transpose)$counts
}

# The reader behind read_counts() and the command line. `scratch`, a
# directory, lets a 10x HDF5 file too large to load be rewritten there by
# gene; `memory` is the option Quorvel.input_memory, read once, at the top.
.read_counts <- function(path, layer = NULL, scratch = NULL,
                         memory = .input_memory_option(), staging = NULL,
                         BPPARAM = BiocParallel::SerialParam()) {
    force(memory)
    .read_input(path, layer, scratch, memory, staging, BPPARAM)$counts
}

# The counts, whether the reader checked every value already (the HDF5
# readers do, on the values they read), so that the run does not check
# them again, and for an .h5ad file the other places that hold counts
# (`offers`: "counts" for a layer of that name, "raw" for .raw).
.read_input <- function(path, layer = NULL, scratch = NULL, memory = NULL,
                        staging = NULL,
                        BPPARAM = BiocParallel::SerialParam(),
                        transpose = FALSE) {
    got <- .read_input_as_stored(path, layer, scratch, memory, staging,
                                 BPPARAM, transpose)
    if (transpose && !dir.exists(path)) {
        got$counts <- if (inherits(got$counts, "quorvel_staged")) {
            .stop("'transpose' applies to inputs read whole or by gene; ",
                  "'", path, "' was staged by gene as it is stored, cells ",
                  "in rows")
        } else if (is(got$counts, "DelayedMatrix")) {
            DelayedArray::t(got$counts)
        } else if (is.matrix(got$counts)) {
            t(got$counts)
        } else {
            Matrix::t(got$counts)
        }
    }
    .check_orientation(got$counts, path)
    got
}

# A 10x barcode holds a run of at least ten bases (16 in current
# chemistries), with or without a suffix or a sample prefix; gene names
# never do.
.barcode_pattern <- "[ACGT]{10,}"

# Counts with cells in rows would be fitted as genes: refused when most row
# names look like barcodes and the column names do not.
.check_orientation <- function(counts, path) {
    like <- function(names) {
        length(names) && mean(grepl(.barcode_pattern, names)) > 0.5
    }
    rows <- rownames(counts)
    if (like(rows) && !like(colnames(counts))) {
        .stop("'", path, "' has cells in its rows: its row names look like ",
              "cell barcodes (", .some(rows, 3L), "), and genes are ",
              "expected there. Read it transposed", .transpose_hint())
    }
}

# .h5ad_count_places() of a file not otherwise open.
.h5ad_offers <- function(path) {
    h5 <- .h5_inspect(path)
    on.exit(.h5_close(h5))
    .h5ad_count_places(h5)
}

# How to read a file transposed, in the R API's words (the command line
# says '--transpose' instead).
.transpose_hint <- function() {
    " (read_counts(path, transpose = TRUE))"
}

.read_input_as_stored <- function(path, layer, scratch, memory, staging,
                                  BPPARAM, transpose) {
    if (!file.exists(path)) {
        .stop("input '", path, "' does not exist")
    }
    if (dir.exists(path)) {
        .no_layer(layer, path)
        return(list(counts = .read_10x_dir(path, transpose = transpose),
                    checked = FALSE))
    }
    base <- sub("\\.gz$", "", basename(path), ignore.case = TRUE)
    ext <- if (grepl(".", base, fixed = TRUE)) {
        tolower(sub("^.*\\.", "", base))
    } else {
        ""
    }
    if (ext != "h5ad") {
        .no_layer(layer, path)
    }
    if (ext %in% c("h5", "hdf5", "h5ad")) {
        .check_h5_intact(path)
        # Cell-major and too large to load: staged by gene (R/staging.R),
        # every value checked on the way.
        got <- tryCatch({
            staged <- .staging_read(path, ext, layer, staging, BPPARAM,
                                    memory)
            if (!is.null(staged)) {
                list(counts = staged, checked = TRUE,
                     offers = if (ext == "h5ad") .h5ad_offers(path))
            } else {
                .read_h5_input(path, layer, scratch, memory,
                               anndata = ext == "h5ad")
            }
        }, error = .hdf5_failure(path))
        return(got)
    }
    counts <- switch(ext,
                     mtx = .read_mtx(path),
                     csv = .read_delim_counts(path, ","),
                     tsv = ,
                     txt = .read_delim_counts(path, "\t"),
                     rds = .read_rds_counts(path),
                     .stop("input '", path, "' has an unknown type; give a ",
                           "10x directory or a .h5, .h5ad, .mtx, .csv, .tsv ",
                           "or .rds file"))
    list(counts = counts, checked = FALSE)
}

.no_layer <- function(layer, path) {
    if (!is.null(layer)) {
        .stop("'layer' applies to .h5ad files only, not to '", path, "'")
    }
}

# An HDF5 file: a genes x cells dataset "counts" (opened on disk and read in
# blocks of genes while fitting), a 10x file or, also as `.h5`, an AnnData
# file; `anndata` (an `.h5ad` name) accepts only the last. The file is
# listed once (.h5_inspect()) and read through one handle.
.read_h5_input <- function(path, layer, scratch, memory, anndata = FALSE) {
    h5 <- .h5_inspect(path)
    on.exit(.h5_close(h5))
    kind <- .h5_kind(h5)
    if (anndata && kind != "h5ad") {
        .stop("'", path, "' is not an AnnData file (no 'encoding-type' ",
              "'anndata' at its top level)")
    }
    counts <- switch(kind,
                     counts = .h5_by_name(HDF5Array::HDF5Array(path,
                                                               "counts")),
                     "10x" = .read_tenx_h5(h5, scratch = scratch,
                                           memory = memory),
                     h5ad = .read_h5ad(h5, layer))
    # The dataset "counts" is opened, not read: its values are checked by
    # the run's one pass over them.
    list(counts = counts, checked = kind != "counts",
         offers = if (kind == "h5ad") .h5ad_count_places(h5))
}

.read_delim_counts <- function(path, sep) {
    file <- path
    .check_gzip_intact(path)
    if (grepl("\\.gz$", path, ignore.case = TRUE)) {
        # fread needs a suggested package for gzip; R's own gzfile does it.
        file <- tempfile(fileext = ".txt")
        on.exit(unlink(file), add = TRUE)
        .gunzip(path, file)
    }
    # fread's warnings are collected and acted on once it has returned:
    # leaving it from inside a warning skips its clean-up, and its next call
    # then warns about that.
    warned <- character()
    tab <- tryCatch(
        withCallingHandlers(
            data.table::fread(file, sep = sep, header = TRUE, quote = "\"",
                              data.table = FALSE, check.names = FALSE,
                              showProgress = FALSE, na.strings = c("NA", "")),
            warning = function(w) {
                warned <<- c(warned, conditionMessage(w))
                invokeRestart("muffleWarning")
            }),
        error = function(e) {
            .stop("could not read '", path, "' as a table: ",
                  conditionMessage(e))
        })
    if (length(warned)) {
        # fread's words for a last line cut short.
        if (any(grepl("Discarded single-line footer", warned))) {
            .damaged(path, "its last line is cut short")
        }
        .stop("could not read '", path, "' as a table: ", warned[1L])
    }
    # fread takes the first line of the most common width as the header,
    # so a header that does not match the rows would go unnoticed.
    header <- scan(file, what = "", sep = sep, quote = "\"", nlines = 1L,
                   quiet = TRUE, na.strings = character())
    if (length(header) != ncol(tab)) {
        .stop("could not read '", path, "' as a table: its header has ",
              length(header), " fields but its rows have ", ncol(tab))
    }
    if (ncol(tab) < 2L || !nrow(tab)) {
        .stop("'", path, "' needs a gene name column and at least one cell ",
              "column")
    }
    values <- tab[-1L]
    num <- vapply(values, function(v) is.numeric(v) || all(is.na(v)),
                  logical(1L))
    if (!all(num)) {
        .stop("'", path, "' has non-numeric count columns: ",
              .some(names(values)[!num]))
    }
    m <- as.matrix(values)
    if (!is.numeric(m)) storage.mode(m) <- "double"
    dimnames(m) <- list(.unique_names(as.character(tab[[1L]]), path),
                        names(values))
    m
}

.gunzip <- function(from, to) {
    inp <- gzfile(from, "rb")
    on.exit(close(inp))
    out <- file(to, "wb")
    on.exit(close(out), add = TRUE)
    repeat {
        bytes <- readBin(inp, "raw", 2^24)
        if (!length(bytes)) break
        writeBin(bytes, out)
    }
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
