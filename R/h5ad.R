#' Write a fit as an AnnData .h5ad file
#'
#' Writes the results in the file format of Python's `anndata`, so that they
#' open there with `anndata.read_h5ad()`, every number as in the fit, ready
#' for the next step of an analysis in Python. No Python is needed to write
#' the file.
#'
#' AnnData stores cells x genes:
#' * `X`: the counts, when given, as they were read: a sparse
#'   `Matrix::dgCMatrix` becomes a CSR matrix (its values double), a sparse
#'   DelayedMatrix (such as a 10x file rewritten by gene) a CSC matrix
#'   written a block of genes at a time, a base matrix a dense array of its
#'   type (integer or double), any other matrix a dense double array.
#'   Without counts, `X` is left out;
#' * `obs` (cells): the index is the cell names; the columns of `obs`, then
#'   `cell_total` (the totals the fit used);
#' * `var` (genes): the index is the gene names; the columns of `var`, then
#'   `mu`, `var_mu`, `var` (as in `as.data.frame(fit)`) and `var_lower`,
#'   `var_upper`, `var_bins` (the 90 % credible interval of
#'   [var_interval()]);
#' * `layers`: `logexpr` (`mu + delta`) and `logexpr_var` (`var_delta`),
#'   cells x genes, double. A fit with per-cell results for chosen genes
#'   only (`per_cell =` in [infer_expression()]) has no layers: its chosen
#'   genes' values are the cells x chosen genes arrays
#'   `obsm["quorvel_logexpr"]` and `obsm["quorvel_logexpr_var"]`, their
#'   genes, in column order, in `uns["quorvel"]["per_cell_genes"]` (none
#'   with `per_cell = FALSE`);
#' * `varm["quorvel_lik"]`: the posterior weights of the candidate variances,
#'   genes x `bin_count`;
#' * `uns["quorvel"]`: the grid `var_k`, the parameters (`var_min`,
#'   `var_max`, `bin_count`, `prior_a`, `prior_b`) and `interval_level`
#'   as scalars, and the fit's warnings (`warned_genes`, `warnings`) if there
#'   are any.
#'
#' Columns of `obs` and `var` are written as numbers (integer or double) or
#' strings; factors are written as their labels (strings) and logical
#' columns as integer 0/1; a column named like one of the fit's own is
#' replaced by the fit's.
#' Results on disk (a fit made with `output =`) and counts on disk are
#' copied a block of genes at a time, never loaded whole.
#'
#' @param fit A fit from [infer_expression()] (class `quorvel`).
#' @param file Name of the file to write; it must not exist yet.
#' @param counts Optional: the counts the fit was made from, genes x cells,
#'   for `X`. Default `NULL`: no `X`.
#' @param obs,var Optional data frames of annotations of the cells and of
#'   the genes, one row per cell or gene: matched by row names where they
#'   name every cell (gene) of the fit, else taken in order. Default
#'   `NULL`.
#' @return `file`, invisibly.
#' @examples
#' if (requireNamespace("rhdf5", quietly = TRUE)) {
#'     counts <- pbmc_small_counts()
#'     fit <- infer_expression(counts[1:5, ],
#'                             cell_totals = Matrix::colSums(counts),
#'                             bin_count = 20L)
#'     file <- tempfile(fileext = ".h5ad")
#'     write_h5ad(fit, file, counts = counts[1:5, ])
#'     rhdf5::h5ls(file, recursive = FALSE)
#'     unlink(file)
#' }
#' @export
write_h5ad <- function(fit, file, counts = NULL, obs = NULL, var = NULL) {
    .h5ad_check_args(fit, file, counts)
    .need_hdf5("to write .h5ad files")
    cells <- colnames(fit$delta)
    if (is.null(cells)) cells <- paste0("cell", seq_len(ncol(fit$delta)))
    genes <- .gene_names(fit)
    obs <- .h5ad_annotation(obs, cells, "obs")
    var <- .h5ad_annotation(var, genes, "var")
    partial <- paste0(file, ".partial")
    on.exit(if (file.exists(partial)) unlink(partial), add = TRUE)
    if (!suppressWarnings(rhdf5::h5createFile(partial))) {
        .stop("cannot write 'file' in '", dirname(file), "'")
    }
    fid <- rhdf5::H5Fopen(partial)
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid), add = TRUE, after = FALSE)
    .h5ad_encoding(fid, "/", "anndata", "0.1.0")
    if (!is.null(counts)) .h5ad_counts(fid, counts)
    .h5ad_frames(fid, fit, cells, genes, obs, var)
    .h5ad_layers(fid, fit)
    .h5ad_uns(fid, fit)
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    if (!file.rename(partial, file)) {
        .stop("could not move the results to '", file, "'")
    }
    invisible(file)
}

.h5ad_check_args <- function(fit, file, counts) {
    if (!inherits(fit, "quorvel")) {
        .stop("'fit' must be a fit from infer_expression(), not ",
              class(fit)[1L])
    }
    if (!is.character(file) || length(file) != 1L || is.na(file) ||
        !nzchar(file)) {
        .stop("'file' must be a single file name")
    }
    if (file.exists(file)) {
        .stop("'file' already exists: '", file, "'; remove it or choose ",
              "another name")
    }
    if (!dir.exists(dirname(normalizePath(file, mustWork = FALSE)))) {
        .stop("'file' is in a directory that does not exist: '",
              dirname(file), "'")
    }
    if (is.null(counts)) return(invisible())
    dims <- c(length(fit$mu), ncol(fit$delta))
    if (length(dim(counts)) != 2L || !identical(as.numeric(dim(counts)),
                                                as.numeric(dims))) {
        .stop("'counts' must be the fit's genes x cells (",
              dims[1L], " x ", dims[2L], "), not ",
              if (length(dim(counts)) == 2L) paste(dim(counts),
                                                   collapse = " x ") else
                  class(counts)[1L])
    }
    for (k in 1:2) {
        have <- dimnames(counts)[[k]]
        want <- list(names(fit$mu), colnames(fit$delta))[[k]]
        if (!is.null(have) && !is.null(want) && !identical(have, want)) {
            .stop("the ", c("genes", "cells")[k], " of 'counts' are not ",
                  "the fit's, in its order")
        }
    }
}

# An annotation frame in the fit's order of cells or genes, or NULL.
.h5ad_annotation <- function(df, names, what) {
    if (is.null(df) || !length(df)) return(NULL)
    if (!is.data.frame(df)) {
        .stop("'", what, "' must be a data frame, not ", class(df)[1L])
    }
    at <- match(names, rownames(df))
    if (anyNA(at)) {
        if (nrow(df) != length(names)) {
            .stop("'", what, "' has ", nrow(df), " rows for ",
                  length(names), if (what == "obs") " cells" else " genes",
                  ", and its row names do not name them all")
        }
        at <- seq_along(names)
    }
    df[at, , drop = FALSE]
}

# obs and var: the input's columns, then the fit's.
.h5ad_frames <- function(fid, fit, cells, genes, obs, var) {
    iv <- .var_interval(fit, .cli_level, advise = FALSE)
    tab <- as.data.frame(fit)
    ours <- c(as.list(tab[setdiff(names(tab), "gene")]),
              iv[c("var_lower", "var_upper", "var_bins")])
    merged <- function(df, own) {
        theirs <- if (is.null(df)) list() else as.list(df)
        c(theirs[setdiff(names(theirs), names(own))], own)
    }
    .h5ad_dataframe(fid, "obs", cells,
                    merged(obs, list(cell_total =
                                         as.double(fit$cell_totals))))
    .h5ad_dataframe(fid, "var", genes, merged(var, ours))
}

.h5ad_layers <- function(fid, fit) {
    .h5ad_group(fid, "layers", "dict", "0.1.0")
    # On disk, logexpr() is the stored copy; in memory one block at a time
    # gives the same sums as the whole.
    stored <- fit$logexpr
    le <- function(rows) {
        if (!is.null(stored)) return(stored[rows, , drop = FALSE])
        fit$delta[rows, , drop = FALSE] + unname(fit$mu[.cell_rows(fit)[rows]])
    }
    var_delta <- function(rows) fit$var_delta[rows, , drop = FALSE]
    # Chosen genes only: as arrays of obsm, which may have any number of
    # columns, where layers must have every gene.
    where <- if (.some_cells(fit)) "obsm/quorvel_" else "layers/"
    for (g in c("obsm", "obsp", "varm", "varp")) {
        .h5ad_group(fid, g, "dict", "0.1.0")
    }
    if (nrow(fit$delta)) {
        .h5ad_matrix(fid, paste0(where, "logexpr"), nrow(fit$delta),
                     ncol(fit$delta), le)
        .h5ad_matrix(fid, paste0(where, "logexpr_var"), nrow(fit$delta),
                     ncol(fit$delta), var_delta)
    }
    # varm entries are genes x k; R's column-major order stores t(lik) so.
    .h5ad_array(fid, "varm/quorvel_lik", t(unname(fit$lik)))
}

.h5ad_uns <- function(fid, fit) {
    .h5ad_group(fid, "uns", "dict", "0.1.0")
    .h5ad_group(fid, "uns/quorvel", "dict", "0.1.0")
    .h5ad_array(fid, "uns/quorvel/var_k", fit$var_k)
    .h5ad_scalar(fid, "uns/quorvel/interval_level", .cli_level)
    if (.some_cells(fit)) {
        .h5ad_strings(fid, "uns/quorvel/per_cell_genes",
                      .gene_names(fit)[fit$per_cell])
    }
    .h5ad_group(fid, "uns/quorvel/params", "dict", "0.1.0")
    for (p in names(fit$params)) {
        value <- fit$params[[p]]
        if (is.numeric(value) && length(value) == 1L) {
            .h5ad_scalar(fid, paste0("uns/quorvel/params/", p), value)
        }
    }
    if (length(fit$warnings)) {
        .h5ad_strings(fid, "uns/quorvel/warned_genes", names(fit$warnings))
        .h5ad_strings(fid, "uns/quorvel/warnings", unname(fit$warnings))
    }
}

# The counts as X: a dgCMatrix (genes x cells, compressed by cell) is
# exactly CSR over AnnData's cells x genes; sparse counts on disk are
# written a block of genes at a time as CSC (compressed by gene); anything
# else is written dense.
.h5ad_counts <- function(fid, counts) {
    sparse_group <- function(kind) {
        .h5ad_group(fid, "X", kind, "0.1.0")
        .h5ad_open(fid, "X", function(obj) {
            rhdf5::h5writeAttribute(as.integer(rev(dim(counts))), obj,
                                    "shape")
        })
    }
    if (is(counts, "dgCMatrix")) {
        sparse_group("csr_matrix")
        rhdf5::h5write(counts@x, fid, "X/data", level = 0L)
        rhdf5::h5write(counts@i, fid, "X/indices", level = 0L)
        rhdf5::h5write(counts@p, fid, "X/indptr", level = 0L)
        return(invisible())
    }
    if (is(counts, "DelayedMatrix") && DelayedArray::is_sparse(counts)) {
        sparse_group("csc_matrix")
        return(.h5ad_csc_blocks(fid, counts))
    }
    type <- if (is.matrix(counts) && is.integer(counts)) "integer" else
        "double"
    .h5ad_matrix(fid, "X", nrow(counts), ncol(counts), function(rows) {
        counts[rows, , drop = FALSE]
    }, type)
}

# CSC over cells x genes, one block of genes at a time: each block's
# transpose, a cells x genes dgCMatrix, holds its genes' columns in order.
.h5ad_csc_blocks <- function(fid, counts) {
    chunk <- 2^16
    for (part in c("data", "indices")) {
        rhdf5::h5createDataset(fid, paste0("X/", part), dims = 0,
                               maxdims = rhdf5::H5Sunlimited(),
                               storage.mode = if (part == "data") "double"
                                   else "integer",
                               chunk = chunk, level = 0L)
    }
    indptr <- numeric(nrow(counts) + 1L)
    stored <- 0
    for (rows in .row_blocks(counts)) {
        block <- Matrix::t(methods::as(.read_rows(counts, rows),
                                       "CsparseMatrix"))
        block <- methods::as(block, "dgCMatrix")
        indptr[rows + 1L] <- stored + block@p[-1L]
        n <- length(block@x)
        if (n) {
            for (part in c("data", "indices")) {
                name <- paste0("X/", part)
                rhdf5::h5set_extent(fid, name, stored + n)
                rhdf5::h5write(if (part == "data") block@x else block@i,
                               fid, name, start = stored + 1, count = n)
            }
        }
        stored <- stored + n
    }
    # Offsets as 64-bit integers: the non-zeros may pass 2^31.
    rhdf5::h5createDataset(fid, "X/indptr", dims = length(indptr),
                           storage.mode = "double", H5type = "H5T_STD_I64LE",
                           chunk = min(length(indptr), chunk), level = 0L)
    rhdf5::h5write(indptr, fid, "X/indptr")
    invisible()
}

.h5ad_attr <- function(obj, name, value) {
    if (is.character(value)) {
        rhdf5::h5writeAttribute(value, obj, name, encoding = "UTF-8",
                                variableLengthString = TRUE,
                                asScalar = length(value) == 1L &&
                                    is.null(names(value)))
    } else {
        rhdf5::h5writeAttribute(value, obj, name)
    }
}

.h5ad_open <- function(fid, name, fun) {
    obj <- rhdf5::H5Oopen(fid, name)
    on.exit(rhdf5::H5Oclose(obj))
    fun(obj)
}

.h5ad_encoding <- function(fid, name, type, version) {
    .h5ad_open(fid, name, function(obj) {
        .h5ad_attr(obj, "encoding-type", type)
        .h5ad_attr(obj, "encoding-version", version)
    })
}

.h5ad_group <- function(fid, name, type, version) {
    rhdf5::h5createGroup(fid, name)
    .h5ad_encoding(fid, name, type, version)
}

.h5ad_array <- function(fid, name, value) {
    rhdf5::h5write(value, fid, name, level = 0L)
    .h5ad_encoding(fid, name, "array", "0.2.0")
}

# A number as an HDF5 scalar, which anndata reads back as a scalar.
.h5ad_scalar <- function(fid, name, value) {
    int <- is.integer(value)
    sid <- rhdf5::H5Screate("H5S_SCALAR")
    on.exit(rhdf5::H5Sclose(sid))
    did <- rhdf5::H5Dcreate(fid, name, if (int) "H5T_STD_I32LE" else
        "H5T_IEEE_F64LE", sid)
    rhdf5::H5Dwrite(did, if (int) value else as.double(value))
    rhdf5::H5Dclose(did)
    .h5ad_encoding(fid, name, "numeric-scalar", "0.2.0")
}

.h5ad_strings <- function(fid, name, value) {
    rhdf5::h5write(enc2utf8(as.character(value)), fid, name,
                   variableLengthString = TRUE, encoding = "UTF-8",
                   level = 0L)
    .h5ad_encoding(fid, name, "string-array", "0.2.0")
}

# A data frame group: the index and one array per column, in order.
.h5ad_dataframe <- function(fid, name, index, columns) {
    .h5ad_group(fid, name, "dataframe", "0.2.0")
    .h5ad_open(fid, name, function(obj) {
        .h5ad_attr(obj, "_index", "_index")
        # Names keep the attribute an array even with one column.
        .h5ad_attr(obj, "column-order",
                   stats::setNames(names(columns), names(columns)))
    })
    .h5ad_strings(fid, paste0(name, "/_index"), index)
    for (col in names(columns)) {
        values <- unname(columns[[col]])
        at <- paste0(name, "/", col)
        # Factors go as their labels: an anndata categorical needs a
        # boolean attribute, a type this rhdf5 cannot write.
        if (is.factor(values)) values <- as.character(values)
        if (is.character(values)) {
            .h5ad_strings(fid, at, values)
        } else if (is.logical(values)) {
            .h5ad_array(fid, at, as.integer(values))
        } else {
            .h5ad_array(fid, at, as.vector(values))
        }
    }
}

# A genes x cells matrix stored as AnnData's cells x genes dataset: R's
# column-major genes x cells is exactly HDF5's row-major cells x genes.
# Written in blocks of genes, so results on disk are never loaded whole.
.h5ad_matrix <- function(fid, names, n_genes, n_cells, rows_of,
                         type = "double") {
    block <- max(1L, floor(.max_chunk_entries / max(1L, n_cells)))
    chunk_rows <- max(1L, min(n_genes, floor(2^20 / max(1L, n_cells))))
    chunk_cols <- max(1L, min(n_cells, floor(2^20 / chunk_rows)))
    for (name in names) {
        rhdf5::h5createDataset(fid, name, dims = c(n_genes, n_cells),
                               storage.mode = type,
                               H5type = if (type == "integer")
                                   "H5T_STD_I32LE" else "H5T_IEEE_F64LE",
                               chunk = c(chunk_rows, chunk_cols), level = 0L)
    }
    # Each block is formed (or read from disk) once for all the datasets.
    for (first in seq(1L, n_genes, by = block)) {
        rows <- first:min(n_genes, first + block - 1L)
        values <- as.matrix(rows_of(rows))
        dimnames(values) <- NULL
        storage.mode(values) <- type
        for (name in names) {
            rhdf5::h5write(values, fid, name, start = c(first, 1L),
                           count = c(length(rows), n_cells))
        }
    }
    for (name in names) .h5ad_encoding(fid, name, "array", "0.2.0")
}
