# HDF5 inputs: a genes x cells dataset "counts", 10x HDF5 files (one
# "matrix" group, or one group per genome in the older layout) and AnnData
# .h5ad files. Every reader checks the layout before reading values, so a
# bad file fails with its name and what is wrong, before any fitting.

# ---- The inspector -----------------------------------------------------

# An HDF5 input is listed once, through one read-only handle of Quorvel's
# own, which the readers then read every value and attribute through.
# .h5_close() closes that handle and nothing else: a user's own rhdf5
# handles stay open. Reading through the handle also keeps rhdf5 from
# warning, as it does for every call by file name while any handle is open.
.h5_inspect <- function(path) {
    .need_hdf5(paste0("to read '", path, "'"))
    if (!isTRUE(rhdf5::H5Fis_hdf5(path))) {
        .stop("'", path, "' is not an HDF5 file")
    }
    .h5_listed(path)
}

# The file opened read-only and listed once, for .h5_inspect() and the
# staging pass.
.h5_listed <- function(path) {
    fid <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    listing <- tryCatch(rhdf5::h5ls(fid, recursive = TRUE),
                        error = function(e) {
                            rhdf5::H5Fclose(fid)
                            stop(e)
                        })
    list(path = path, fid = fid, listing = listing,
         full = sub("^/+", "", file.path(listing$group, listing$name)))
}

.h5_close <- function(h5) {
    rhdf5::H5Fclose(h5$fid)
}

# The object type of `name` ("H5I_GROUP", "H5I_DATASET"), or character(0)
# if the file has no such object.
.h5_type <- function(h5, name) {
    h5$listing$otype[h5$full == name]
}

# The dimensions of the dataset `name`, in R's order.
.h5_dims <- function(h5, name) {
    as.numeric(strsplit(h5$listing$dim[h5$full == name], " x ")[[1L]])
}

# The names of the objects in the group `group` ("" for the top level).
.h5_members <- function(h5, group) {
    h5$listing$name[h5$listing$group == paste0("/", group)]
}

# An attribute of an object in the file, or NULL.
.h5_attr <- function(h5, name, attr) {
    a <- tryCatch(rhdf5::h5readAttributes(h5$fid, name), error = function(e)
        list())
    a[[attr]]
}

.h5_read <- function(h5, name, ...) {
    as.vector(rhdf5::h5read(h5$fid, name, ..., bit64conversion = "double"))
}

# What an HDF5 input holds: "counts", "10x" or "h5ad".
.h5_kind <- function(h5) {
    top <- h5$listing[h5$listing$group == "/", ]
    datasets <- top$name[top$otype == "H5I_DATASET"]
    groups <- top$name[top$otype == "H5I_GROUP"]
    if (identical(.h5_attr(h5, "/", "encoding-type"), "anndata")) {
        return("h5ad")
    }
    if ("counts" %in% datasets) {
        return("counts")
    }
    if (length(groups) && length(.tenx_groups(h5, groups))) {
        return("10x")
    }
    .stop("'", h5$path, "' holds neither a dataset 'counts' (genes x ",
          "cells) nor a 10x group with 'data', 'indices', 'indptr' and ",
          "'shape'; top level: ",
          if (length(top$name)) .some(top$name) else "empty")
}

# Groups laid out as a 10x matrix: "matrix" in current files, one group per
# genome in older ones.
.tenx_parts <- c("data", "indices", "indptr", "shape")

.tenx_groups <- function(h5, groups) {
    ok <- vapply(groups, function(g) {
        all(.tenx_parts %in% .h5_members(h5, g))
    }, logical(1L))
    groups[ok]
}

# ---- 10x HDF5 ----------------------------------------------------------

# The layout is read with rhdf5 itself: HDF5Array's sparse readers
# (TENxMatrix, and read10xCounts through it) fail on every call after the
# first in a session with the rhdf5 they are installed with here.

# Gene names and feature types of one 10x group.
.tenx_features <- function(h5, group, gene_column) {
    path <- h5$path
    has <- function(where, name) name %in% .h5_members(h5, where)
    if (has(group, "features")) {
        f <- paste0(group, "/features")
        if (!has(f, "id") || !has(f, "name")) {
            .stop("'", path, "' lacks '", f, "/id' or '", f, "/name'")
        }
        names <- .h5_read(h5, paste0(f, if (gene_column == 1L) "/id" else
            "/name"))
        type <- if (has(f, "feature_type")) {
            .h5_read(h5, paste0(f, "/feature_type"))
        }
    } else {
        wanted <- if (gene_column == 1L) "genes" else "gene_names"
        if (!has(group, wanted)) {
            .stop("'", path, "' has no gene names in group '", group,
                  "' (neither 'features' nor '", wanted, "')")
        }
        names <- .h5_read(h5, paste0(group, "/", wanted))
        type <- NULL
    }
    list(names = as.character(names), type = as.character(type))
}

# One genome group: its names and where its values are, after checking
# that its parts agree.
.tenx_group <- function(h5, group, gene_column) {
    path <- h5$path
    len <- function(name) .h5_dims(h5, paste0(group, "/", name))
    shape <- .h5_read(h5, paste0(group, "/shape"))
    if (length(shape) != 2L || any(!is.finite(shape)) || any(shape < 0)) {
        .stop("'", path, "' has a bad 'shape' in group '", group, "'")
    }
    what <- paste0("'", path, "': group '", group, "' has shape ", shape[1L],
                   " x ", shape[2L], " but ")
    if (len("indptr") != shape[2L] + 1) {
        .stop(what, len("indptr"), " entries in 'indptr' (", shape[2L] + 1,
              " expected)")
    }
    if (len("data") != len("indices")) {
        .stop("'", path, "': group '", group, "' has ", len("data"),
              " values in 'data' but ", len("indices"), " in 'indices'")
    }
    barcodes <- if ("barcodes" %in% .h5_members(h5, group)) {
        as.character(.h5_read(h5, paste0(group, "/barcodes")))
    }
    if (!is.null(barcodes) && length(barcodes) != shape[2L]) {
        .stop(what, length(barcodes), " barcodes")
    }
    feat <- .tenx_features(h5, group, gene_column)
    if (length(feat$names) != shape[1L]) {
        .stop(what, length(feat$names), " features")
    }
    indptr <- .h5_read(h5, paste0(group, "/indptr"))
    if (indptr[1L] != 0 || indptr[length(indptr)] != len("data") ||
        any(diff(indptr) < 0)) {
        .stop("'", path, "': group '", group, "' has an 'indptr' that does ",
              "not index its ", len("data"), " values")
    }
    list(group = group, shape = shape, indptr = indptr, genes = feat$names,
         type = feat$type, barcodes = barcodes, nnz = len("data"))
}

# The cells `cols` (a contiguous range) of one group as a genes x cells
# dgCMatrix; only their values are read.
.tenx_cells <- function(h5, part, cols) {
    path <- h5$path
    from <- part$indptr[cols[1L]]
    n <- part$indptr[cols[length(cols)] + 1L] - from
    read <- function(name) {
        if (n == 0) return(numeric())
        .h5_read(h5, paste0(part$group, "/", name), start = from + 1,
                 count = n)
    }
    x <- read("data")
    .check_values(path, x, "counts")
    i <- read("indices")
    if (length(i) && (min(i) < 0 || max(i) >= part$shape[1L])) {
        .stop("'", path, "': group '", part$group, "' has 'indices' ",
              "outside its ", part$shape[1L], " genes")
    }
    Matrix::sparseMatrix(i = i + 1, p = part$indptr[c(cols, cols[length(cols)]
                                                      + 1L)] - from,
                         x = as.double(x),
                         dims = c(part$shape[1L], length(cols)))
}

# The genome groups of a 10x file (the one group "matrix" of the newer
# layout, else the older layout's groups), each group's layout, and the
# barcodes they must share.
.tenx_layout <- function(h5, gene_column) {
    top <- h5$listing[h5$listing$group == "/", ]
    groups <- .tenx_groups(h5, top$name[top$otype == "H5I_GROUP"])
    if ("matrix" %in% groups) {
        groups <- "matrix"
    }
    parts <- lapply(groups, function(g) .tenx_group(h5, g, gene_column))
    barcodes <- parts[[1L]]$barcodes
    for (p in parts[-1L]) {
        if (!identical(p$barcodes, barcodes)) {
            .stop("'", h5$path, "': the genome groups ", .some(groups),
                  " do not share the same barcodes")
        }
    }
    list(groups = groups, parts = parts, barcodes = barcodes)
}

# A 10x HDF5 file, genes x cells. In memory (dgCMatrix) when its non-zeros
# fit; otherwise rewritten by gene in one pass, into the directory `scratch`
# (default: a new one under tempdir()). `h5` comes from .h5_inspect();
# `memory`, the option Quorvel.input_memory (NULL if unset).
.read_tenx_h5 <- function(h5, gene_column = 2L, scratch = NULL,
                          memory = NULL) {
    path <- h5$path
    layout <- .tenx_layout(h5, gene_column)
    groups <- layout$groups
    parts <- layout$parts
    barcodes <- layout$barcodes
    if (length(groups) > 1L) {
        message("combining the genes of the genome groups ", .some(groups))
    }
    genes <- unlist(lapply(parts, `[[`, "genes"))
    type <- unlist(lapply(parts, `[[`, "type"))
    nnz <- sum(vapply(parts, `[[`, numeric(1L), "nnz"))
    n_cells <- parts[[1L]]$shape[2L]
    started <- proc.time()[["elapsed"]]
    took <- function() {
        sprintf("%.1f s", proc.time()[["elapsed"]] - started)
    }
    bytes <- .sparse_bytes(nnz)
    in_memory <- bytes <= .memory_for_counts(memory) &&
        nnz <= .Machine$integer.max
    if (!in_memory && is.null(scratch)) {
        scratch <- tempfile("quorvel-counts-")
        dir.create(scratch)
    }
    if (in_memory) {
        x <- lapply(parts, function(p) {
            .tenx_cells(h5, p, seq_len(n_cells))
        })
        x <- if (length(x) == 1L) x[[1L]] else do.call(rbind, x)
        message(sprintf("loaded '%s' into memory: %s non-zeros (%s) in %s",
                        path, format(nnz, big.mark = ",", scientific = FALSE),
                        .format_bytes(bytes), took()))
    } else {
        x <- .gene_major_copy(h5, parts, scratch)
        message(sprintf(paste0(
            "'%s' is too large to load (%s for %s non-zeros); rewrote it ",
            "by gene into '%s' in %s"), path, .format_bytes(bytes),
            format(nnz, big.mark = ",", scientific = FALSE), scratch, took()))
    }
    dimnames(x) <- list(.unique_names(genes, path), barcodes)
    .keep_gene_expression(x, type)
}

# A dgCMatrix holds 12 bytes per non-zero (value and row index); the fit
# makes one transposed copy of it.
.sparse_bytes <- function(nnz) 2 * 12 * nnz

# The option `Quorvel.input_memory` (bytes), or NULL if unset.
.input_memory_option <- function() {
    limit <- getOption("Quorvel.input_memory")
    if (!is.null(limit) && (!is.numeric(limit) || length(limit) != 1L ||
                            is.na(limit) || limit < 0)) {
        .stop("option 'Quorvel.input_memory' must be a number of bytes")
    }
    limit
}

# Memory a loaded input may take: `limit`, the option, if set, else half
# of what the system reports as available.
.memory_for_counts <- function(limit = NULL) {
    if (!is.null(limit)) {
        return(limit)
    }
    info <- "/proc/meminfo"
    if (file.exists(info)) {
        line <- grep("^MemAvailable:", readLines(info), value = TRUE)
        kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
        if (length(kb) == 1L && is.finite(kb)) {
            return(kb * 1024 / 2)
        }
    }
    Inf
}

# Counts stored in a file must be finite and non-negative; checked on the
# stored values (only the non-zeros of a sparse file).
.check_values <- function(path, values, what) {
    bad <- if (anyNA(values)) {
        "NA or NaN"
    } else if (length(values) && any(is.infinite(range(values)))) {
        "infinite"
    } else if (length(values) && min(values) < 0) {
        "negative"
    }
    if (!is.null(bad)) {
        .stop("'", path, "' holds ", bad, " ", what, "; counts must be ",
              "finite and non-negative")
    }
    invisible(NULL)
}

# Non-zeros read per block of cells while rewriting, and the most spill
# files (bands of genes) kept.
.rewrite_block_values <- 2.5e7
.rewrite_max_bands <- 256L

# Rewrites a file compressed by cell into a genes x cells HDF5 dataset
# stored in chunks of whole genes, so that the fit reads a block of genes
# without touching the rest. The source is read once, a block of cells at a
# time; each block's non-zeros are appended to one spill file per band of
# genes, and each band is then written out in gene order. Zeros compress to
# almost nothing.
.gene_major_copy <- function(h5, parts, scratch) {
    n_cells <- parts[[1L]]$shape[2L]
    offsets <- cumsum(c(0, vapply(parts, function(p) p$shape[1L], 1)))
    n_genes <- offsets[length(offsets)]
    # Storage chunks hold `rows` whole genes; bands are whole chunks, so
    # that every chunk is written once, never read back and rewritten.
    rows <- as.integer(max(1, min(n_genes,
                                  floor(.max_disk_chunk_entries / n_cells))))
    cols <- as.integer(max(1, min(n_cells, floor(2^20 / rows))))
    band_genes <- ceiling(ceiling(n_genes / .rewrite_max_bands) / rows) * rows
    n_bands <- as.integer(ceiling(n_genes / band_genes))
    spill <- file.path(scratch, sprintf("band-%04d.bin", seq_len(n_bands)))
    on.exit(unlink(spill), add = TRUE)
    file.create(spill)
    for (k in seq_along(parts)) {
        p <- parts[[k]]
        per_cell <- max(1, p$nnz / max(1, n_cells))
        step <- max(1L, floor(.rewrite_block_values / per_cell))
        for (first in seq(1L, n_cells, by = step)) {
            these <- first:min(n_cells, first + step - 1L)
            block <- .tenx_cells(h5, p, these)
            gene <- block@i + 1L + as.integer(offsets[k])
            cell <- rep.int(these, diff(block@p))
            band <- (gene - 1L) %/% band_genes + 1L
            # A stable sort keeps each band's entries in cell order.
            o <- order(band, method = "radix")
            size <- tabulate(band, n_bands)
            ends <- cumsum(size)
            for (b in which(size > 0L)) {
                j <- o[(ends[b] - size[b] + 1L):ends[b]]
                con <- file(spill[b], "ab")
                writeBin(length(j), con)
                writeBin(gene[j], con)
                writeBin(cell[j], con)
                writeBin(block@x[j], con)
                close(con)
            }
        }
    }
    file <- file.path(scratch, "counts-by-gene.h5")
    # Written through a handle of its own, closed here, while the input's
    # stays open.
    fid <- rhdf5::H5Fcreate(file)
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid), add = TRUE)
    rhdf5::h5createDataset(fid, "counts", dims = c(n_genes, n_cells),
                           storage.mode = "double", chunk = c(rows, cols),
                           level = 1L)
    # Each write covers whole storage chunks of genes.
    write_genes <- max(rows, floor(.max_chunk_entries / n_cells) %/% rows *
                           rows)
    for (b in seq_len(n_bands)) {
        con <- file(spill[b], "rb")
        pieces <- list()
        repeat {
            n <- readBin(con, "integer", 1L)
            if (!length(n)) break
            pieces[[length(pieces) + 1L]] <- list(
                gene = readBin(con, "integer", n),
                cell = readBin(con, "integer", n),
                x = readBin(con, "double", n))
        }
        close(con)
        unlink(spill[b])
        gene <- unlist(lapply(pieces, `[[`, "gene"))
        cell <- unlist(lapply(pieces, `[[`, "cell"))
        x <- unlist(lapply(pieces, `[[`, "x"))
        band <- ((b - 1) * band_genes + 1):min(n_genes, b * band_genes)
        for (start in seq(band[1L], band[length(band)], by = write_genes)) {
            these <- start:min(band[length(band)], start + write_genes - 1)
            k <- which(gene >= these[1L] & gene <= these[length(these)])
            block <- matrix(0, length(these), n_cells)
            block[cbind(gene[k] - these[1L] + 1L, cell[k])] <- x[k]
            rhdf5::h5write(block, fid, "counts", start = c(these[1L], 1),
                           count = c(length(these), n_cells))
        }
    }
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    .h5_by_name(HDF5Array::HDF5Array(file, "counts", as.sparse = TRUE))
}

# ---- AnnData .h5ad -----------------------------------------------------

# An .h5ad file as genes x cells: X, or the layer `layer`, stored dense or
# as a CSR or CSC group, with names from obs and var. The layer "raw" is
# .raw (raw/X, named from raw/var), as scanpy keeps the counts, unless the
# file has a layer of that name. `h5` comes from .h5_inspect().
.read_h5ad <- function(h5, layer = NULL) {
    where <- .h5ad_where(h5, layer)
    cells <- .h5ad_index(h5, "obs")
    genes <- .h5ad_index(h5, if (where == "raw/X") "raw/var" else "var")
    shape <- c(length(cells), length(genes))
    m <- if (.h5_type(h5, where) == "H5I_DATASET") {
        .h5ad_dense(h5, where, shape)
    } else {
        .h5ad_sparse(h5, where, shape)
    }
    dimnames(m) <- list(genes, cells)
    m
}

# Where the matrix `layer` (NULL: X) is in the file; a missing one is
# refused with the choices the file offers.
.h5ad_where <- function(h5, layer) {
    layers <- .h5_members(h5, "layers")
    if (identical(layer, "raw") && !"raw" %in% layers) {
        if (!length(.h5_type(h5, "raw/X"))) {
            .stop("'", h5$path, "' has no .raw (raw/X) and no layer 'raw'; ",
                  .h5ad_choices(h5))
        }
        return("raw/X")
    }
    where <- if (is.null(layer)) "X" else paste0("layers/", layer)
    if (!length(.h5_type(h5, where))) {
        .stop("'", h5$path, "' has no ", if (is.null(layer)) "'X'" else
            paste0("layer '", layer, "'"), "; ", .h5ad_choices(h5))
    }
    where
}

# The counts an .h5ad file offers besides X, for messages.
.h5ad_choices <- function(h5) {
    layers <- .h5_members(h5, "layers")
    paste0("its layers: ", if (length(layers)) .some(layers, 10L) else "none",
           if (length(.h5_type(h5, "raw/X"))) "; it has .raw (layer 'raw')")
}

# Where an .h5ad file keeps what look like counts, for the warning about
# values that are not whole numbers: a layer 'counts' and .raw.
.h5ad_count_places <- function(h5) {
    c(if ("counts" %in% .h5_members(h5, "layers")) "counts",
      if (length(.h5_type(h5, "raw/X"))) "raw")
}

# A dense dataset, stored cells x genes row by row: R sees it as genes x
# cells.
.h5ad_dense <- function(h5, where, shape) {
    path <- h5$path
    # h5ls gives the dimensions in R's order, genes x cells here.
    dims <- rev(.h5_dims(h5, where))
    if (length(dims) != 2L || any(dims != shape)) {
        .stop("'", path, "': '", where, "' is ",
              paste(dims, collapse = " x "), " but obs and var give ",
              shape[1L], " x ", shape[2L])
    }
    m <- rhdf5::h5read(h5$fid, where, bit64conversion = "double")
    if (!is.numeric(m)) {
        .stop("'", path, "': '", where, "' is not numeric")
    }
    .check_values(path, m, paste0("values in '", where, "'"))
    dim(m) <- rev(shape)
    m
}

# A CSR or CSC group over cells x genes, as a genes x cells dgCMatrix.
.h5ad_sparse <- function(h5, where, shape) {
    path <- h5$path
    enc <- .h5_attr(h5, where, "encoding-type")
    if (!is.character(enc) || !enc %in% c("csr_matrix", "csc_matrix")) {
        .stop("'", path, "': '", where, "' is a group but not a CSR or ",
              "CSC matrix (encoding-type ",
              if (is.null(enc)) "missing" else paste0("'", enc, "'"), ")")
    }
    for (part in c("data", "indices", "indptr")) {
        if (!length(.h5_type(h5, paste0(where, "/", part)))) {
            .stop("'", path, "': '", where, "' lacks '", part, "'")
        }
    }
    stored <- as.numeric(.h5_attr(h5, where, "shape"))
    if (length(stored) != 2L || any(stored != shape)) {
        .stop("'", path, "': '", where, "' has shape ",
              paste(stored, collapse = " x "), " but obs and var give ",
              shape[1L], " x ", shape[2L])
    }
    data <- .h5_read(h5, paste0(where, "/data"))
    if (!is.numeric(data)) {
        .stop("'", path, "': '", where, "/data' is not numeric")
    }
    .check_values(path, data, paste0("values in '", where, "'"))
    indices <- .h5_read(h5, paste0(where, "/indices"))
    indptr <- .h5_read(h5, paste0(where, "/indptr"))
    # CSR over cells x genes is CSC over genes x cells, and vice versa.
    csr <- enc == "csr_matrix"
    outer <- if (csr) shape[1L] else shape[2L]
    inner <- if (csr) shape[2L] else shape[1L]
    if (length(indptr) != outer + 1 || indptr[1L] != 0 ||
        indptr[length(indptr)] != length(data) ||
        length(indices) != length(data) || any(diff(indptr) < 0) ||
        (length(indices) && (min(indices) < 0 || max(indices) >= inner))) {
        .stop("'", path, "': '", where, "' has inconsistent 'indptr' and ",
              "'indices' for its shape ", shape[1L], " x ", shape[2L])
    }
    m <- Matrix::sparseMatrix(i = indices + 1, p = indptr, x = as.double(data),
                              dims = c(inner, outer), check = FALSE)
    if (!csr) m <- Matrix::t(m)
    # Duplicated or unsorted indices are summed and sorted, as anndata does.
    as(m, "CsparseMatrix")
}

# The index of an obs or var data frame group.
.h5ad_index <- function(h5, group) {
    path <- h5$path
    if (!group %in% h5$full) {
        .stop("'", path, "' has no '", group, "'")
    }
    if (!identical(.h5_attr(h5, group, "encoding-type"), "dataframe")) {
        .stop("'", path, "': '", group, "' is not a data frame group of ",
              "anndata 0.7 or later; write the file again with a current ",
              "anndata")
    }
    idx <- .h5_attr(h5, group, "_index")
    name <- paste0(group, "/", if (is.null(idx)) "_index" else idx)
    if (!name %in% h5$full) {
        .stop("'", path, "': '", group, "' has no index '", name, "'")
    }
    .unique_names(as.character(.h5_read(h5, name)), path,
                  if (group == "obs") "cell" else "gene")
}
