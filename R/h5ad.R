#' Write a fit as an AnnData .h5ad file
#'
#' Writes the results in the file format of Python's `anndata`, so that they
#' open there with `anndata.read_h5ad()`, every number as in the fit. No
#' Python is needed to write the file.
#'
#' AnnData stores cells x genes:
#' * `obs` (cells): the index is the cell names, with the column
#'   `cell_total` (the totals the fit used);
#' * `var` (genes): the index is the gene names, with the columns of
#'   `as.data.frame(fit)` (`mu`, `var_mu`, `var`);
#' * `layers`: `logexpr` (`mu + delta`) and `logexpr_var` (`var_delta`),
#'   cells x genes, double; `X` is `logexpr`;
#' * `varm["quorvel_lik"]`: the posterior weights of the candidate variances,
#'   genes x `bin_count`;
#' * `uns["quorvel"]`: the grid `var_k`, the parameters (`var_min`,
#'   `var_max`, `bin_count`, `prior_a`, `prior_b`), and the fit's warnings
#'   (`warned_genes`, `warnings`) if there are any.
#'
#' Results on disk (a fit made with `output =`) are copied a block of genes
#' at a time, never loaded whole.
#'
#' @param fit A fit from [infer_expression()] (class `quorvel`).
#' @param file Name of the file to write; it must not exist yet.
#' @return `file`, invisibly.
#' @examples
#' if (requireNamespace("rhdf5", quietly = TRUE)) {
#'     counts <- pbmc_small_counts()
#'     fit <- infer_expression(counts[1:5, ],
#'                             cell_totals = Matrix::colSums(counts),
#'                             bin_count = 20L)
#'     file <- tempfile(fileext = ".h5ad")
#'     write_h5ad(fit, file)
#'     rhdf5::h5ls(file, recursive = FALSE)
#'     unlink(file)
#' }
#' @export
write_h5ad <- function(fit, file) {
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
    .need_hdf5("to write .h5ad files")
    genes <- as.data.frame(fit)
    cells <- colnames(fit$delta)
    if (is.null(cells)) cells <- paste0("cell", seq_len(ncol(fit$delta)))
    partial <- paste0(file, ".partial")
    on.exit(if (file.exists(partial)) unlink(partial), add = TRUE)
    if (!suppressWarnings(rhdf5::h5createFile(partial))) {
        .stop("cannot write 'file' in '", dirname(file), "'")
    }
    fid <- rhdf5::H5Fopen(partial)
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid), add = TRUE, after = FALSE)
    .h5ad_encoding(fid, "/", "anndata", "0.1.0")

    .h5ad_dataframe(fid, "obs", cells,
                    list(cell_total = as.double(fit$cell_totals)))
    .h5ad_dataframe(fid, "var", genes$gene,
                    as.list(genes[setdiff(names(genes), "gene")]))

    .h5ad_group(fid, "layers", "dict", "0.1.0")
    # On disk, logexpr() is the stored copy; in memory one block at a time
    # gives the same sums as the whole.
    stored <- fit$logexpr
    le <- function(rows) {
        if (!is.null(stored)) return(stored[rows, , drop = FALSE])
        fit$delta[rows, , drop = FALSE] + unname(fit$mu[rows])
    }
    var_delta <- function(rows) fit$var_delta[rows, , drop = FALSE]
    .h5ad_matrix(fid, c("X", "layers/logexpr"), nrow(fit$delta),
                 ncol(fit$delta), le)
    .h5ad_matrix(fid, "layers/logexpr_var", nrow(fit$delta),
                 ncol(fit$delta), var_delta)

    for (g in c("obsm", "obsp", "varm", "varp")) {
        .h5ad_group(fid, g, "dict", "0.1.0")
    }
    # varm entries are genes x k; R's column-major order stores t(lik) so.
    .h5ad_array(fid, "varm/quorvel_lik", t(unname(fit$lik)))

    .h5ad_group(fid, "uns", "dict", "0.1.0")
    .h5ad_group(fid, "uns/quorvel", "dict", "0.1.0")
    .h5ad_array(fid, "uns/quorvel/var_k", fit$var_k)
    .h5ad_group(fid, "uns/quorvel/params", "dict", "0.1.0")
    for (p in names(fit$params)) {
        value <- fit$params[[p]]
        if (is.numeric(value)) {
            .h5ad_array(fid, paste0("uns/quorvel/params/", p), value)
        }
    }
    if (length(fit$warnings)) {
        .h5ad_strings(fid, "uns/quorvel/warned_genes", names(fit$warnings))
        .h5ad_strings(fid, "uns/quorvel/warnings", unname(fit$warnings))
    }
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    if (!file.rename(partial, file)) {
        .stop("could not move the results to '", file, "'")
    }
    invisible(file)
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
        values <- columns[[col]]
        if (is.character(values)) {
            .h5ad_strings(fid, paste0(name, "/", col), values)
        } else {
            .h5ad_array(fid, paste0(name, "/", col), unname(values))
        }
    }
}

# A genes x cells matrix stored as AnnData's cells x genes dataset: R's
# column-major genes x cells is exactly HDF5's row-major cells x genes.
# Written in blocks of genes, so results on disk are never loaded whole.
.h5ad_matrix <- function(fid, names, n_genes, n_cells, rows_of) {
    block <- max(1L, floor(.max_chunk_entries / max(1L, n_cells)))
    chunk_rows <- max(1L, min(n_genes, floor(2^20 / max(1L, n_cells))))
    chunk_cols <- max(1L, min(n_cells, floor(2^20 / chunk_rows)))
    for (name in names) {
        rhdf5::h5createDataset(fid, name, dims = c(n_genes, n_cells),
                               storage.mode = "double",
                               H5type = "H5T_IEEE_F64LE",
                               chunk = c(chunk_rows, chunk_cols), level = 0L)
    }
    # Each block is formed (or read from disk) once for all the datasets.
    for (first in seq(1L, n_genes, by = block)) {
        rows <- first:min(n_genes, first + block - 1L)
        values <- as.matrix(rows_of(rows))
        dimnames(values) <- NULL
        for (name in names) {
            rhdf5::h5write(values, fid, name, start = c(first, 1L),
                           count = c(length(rows), n_cells))
        }
    }
    for (name in names) .h5ad_encoding(fid, name, "array", "0.2.0")
}
