# The input's own annotations of cells and genes, carried into
# results.h5ad: an .h5ad input's obs and var columns, a 10x input's gene
# ids and feature types. Each is a data frame whose row names are the names
# the counts were read with, so that the fitted genes and cells find their
# rows by name.

# `layer` and `transpose` as the counts were read: .raw has a var of its
# own, and a transposed file's annotations swap places.
.input_annotations <- function(path, layer = NULL, transpose = FALSE) {
    ann <- .input_annotations_as_stored(path, layer)
    if (transpose && !dir.exists(path)) {
        ann <- list(obs = ann$var, var = ann$obs)
    }
    ann
}

.input_annotations_as_stored <- function(path, layer) {
    none <- list(obs = NULL, var = NULL)
    if (dir.exists(path)) {
        return(list(obs = NULL, var = .tenx_dir_features(path)))
    }
    if (!grepl("\\.(h5|hdf5|h5ad)$", path, ignore.case = TRUE)) {
        return(none)
    }
    h5 <- .h5_inspect(path)
    on.exit(.h5_close(h5))
    switch(.h5_kind(h5),
           h5ad = list(obs = .h5ad_read_frame(h5, "obs"),
                       var = .h5ad_read_frame(h5, if (identical(
                           .h5ad_where(h5, layer), "raw/X")) "raw/var" else
                               "var")),
           "10x" = list(obs = NULL, var = .tenx_h5_features(h5)),
           none)
}

# scanpy's names for the columns of a 10x feature table.
.tenx_frame <- function(names, ids, types) {
    df <- data.frame(gene_ids = ids, stringsAsFactors = FALSE)
    if (length(types)) df$feature_types <- types
    rownames(df) <- make.unique(names)
    df
}

.tenx_dir_features <- function(dir) {
    feat <- .read_tsv_table(.find_file(dir, c("features.tsv", "genes.tsv")))
    .tenx_frame(feat[[min(2L, ncol(feat))]], feat[[1L]],
                if (ncol(feat) >= 3L) feat[[3L]])
}

.tenx_h5_features <- function(h5) {
    full <- h5$full
    read <- function(name) {
        if (name %in% full) as.character(.h5_read(h5, name))
    }
    groups <- unique(sub("/.*$", "", full[grepl("/shape$", full)]))
    if ("matrix" %in% groups) groups <- "matrix"
    parts <- lapply(groups, function(g) {
        ids <- read(paste0(g, "/features/id"))
        if (is.null(ids)) {
            return(list(names = read(paste0(g, "/gene_names")),
                        ids = read(paste0(g, "/genes")), types = NULL))
        }
        list(names = read(paste0(g, "/features/name")), ids = ids,
             types = read(paste0(g, "/features/feature_type")))
    })
    pick <- function(k) unlist(lapply(parts, `[[`, k))
    if (is.null(pick("names")) || is.null(pick("ids"))) return(NULL)
    .tenx_frame(pick("names"), pick("ids"), pick("types"))
}

# An AnnData data frame group as an R data frame: numbers, strings,
# categoricals (as factors) and nullable integers; columns of other
# encodings or types (booleans among them) are left out with a message
# naming them.
.h5ad_read_frame <- function(h5, group) {
    path <- h5$path
    attrs <- tryCatch(rhdf5::h5readAttributes(h5$fid, group),
                      error = function(e) list())
    index <- attrs[["_index"]]
    if (is.null(index)) index <- "_index"
    names <- as.character(.h5_read(h5, paste0(group, "/", index)))
    cols <- as.character(attrs[["column-order"]])
    values <- lapply(stats::setNames(cols, cols), function(col) {
        .h5ad_read_column(h5, paste0(group, "/", col))
    })
    skipped <- cols[vapply(values, is.null, logical(1L))]
    if (length(skipped)) {
        message("left out of results.h5ad: the ", group, " columns ",
                .some(skipped), " of '", path, "' (an encoding not carried ",
                "over)")
    }
    values <- values[!vapply(values, is.null, logical(1L))]
    df <- if (length(values)) {
        as.data.frame(values, stringsAsFactors = FALSE, optional = TRUE)
    } else {
        data.frame(row.names = seq_along(names))
    }
    if (!length(df) || nrow(df) == length(names)) {
        attr(df, "row.names") <- make.unique(names)
    }
    df
}

.h5ad_read_column <- function(h5, name) {
    # A categorical's 'ordered' is such an enum.
    enc <- suppressWarnings(.h5_attr(h5, name, "encoding-type"))
    if (is.null(enc)) enc <- "array"
    # A type rhdf5 cannot read (an enum such as numpy's bool) warns and
    # gives NA, as do 64-bit integers beyond R's: such a column is left out.
    read <- function(part) {
        tryCatch(rhdf5::h5read(h5$fid, paste0(name, part),
                               bit64conversion = "int"),
                 warning = function(w) NULL)
    }
    switch(enc,
           array = {
               x <- read("")
               if (is.numeric(x)) as.vector(x)
           },
           "string-array" = as.character(read("")),
           categorical = {
               codes <- as.vector(read("/codes"))
               levels <- as.character(read("/categories"))
               if (!length(levels) && length(codes)) return(NULL)
               codes[codes < 0] <- NA
               factor(levels[codes + 1L], levels = levels)
           },
           "nullable-integer" = {
               x <- as.vector(read("/values"))
               x[as.logical(as.vector(read("/mask")))] <- NA
               x
           },
           NULL)
}
