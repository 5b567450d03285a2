# Staging: a cell-major input (a 10x HDF5 file, or an .h5ad file whose X
# is CSR, cells x genes) too large to load is rewritten once, gene-major and
# sparse, into a directory that later runs on the same input find again.
#
# The directory holds
#   index.h5         per gene: `indptr` (entries before it, double), `genes`,
#                    `detected` (cells with a count above 0); per cell:
#                    `cell_totals` and `cells` (if the input names them);
#                    `fractional` (the counts that are not whole numbers);
#                    `block_first` (first gene of each block file) and
#                    `key`, `source`, `format`;
#   block-NNNN.h5    the genes of one block, CSR by gene: `cells` (the
#                    cell index of the first entry of a gene, 0-based, then
#                    the gap to the previous entry's: small numbers, which
#                    compress like a cell-major file's gene indices) and
#                    `counts` (integer when every count is whole), chunked
#                    and compressed.
# It is written in one pass: bands of cells are read in parallel, each
# band's entries sorted by gene (stable, so cells stay in order) into two
# flat files with the band's count per gene; then blocks of genes are
# assembled in parallel from the matching slices of every band. The cell
# totals come from the same pass. Everything is written under a temporary
# name and renamed when complete, so a directory found by its name is
# always whole.

.staging_format <- 1L

# Bytes per non-zero a band holds at its peak while read and sorted (the
# values and indices as read, the sparse matrix built from them, the sort
# order), and a block while assembled; measured, with some margin.
.band_bytes <- 140
.block_bytes <- 60
# Entries per HDF5 chunk of a block file: a small gene reads little more
# than itself, a large one a few chunks.
.staging_chunk_entries <- 2^15

# Where staging directories live unless `staging` is given: the option
# `Quorvel.staging`, else the user's cache directory for the package.
.staging_dir <- function(staging = NULL) {
    if (is.null(staging)) {
        staging <- getOption("Quorvel.staging",
                             tools::R_user_dir("Quorvel", "cache"))
    }
    if (!is.character(staging) || length(staging) != 1L || is.na(staging) ||
        !nzchar(staging)) {
        .stop("'staging' must be NULL or a single directory name")
    }
    if (!dir.exists(staging) &&
        !dir.create(staging, recursive = TRUE, showWarnings = FALSE)) {
        .stop("'staging' is a directory that cannot be created: '", staging,
              "'")
    }
    normalizePath(staging)
}

# What an HDF5 input holds, as .h5_kind() tells it, but with rhdf5 alone:
# loading HDF5Array adds some 340 MB to every process (and to every worker
# forked from it), more than a band is given. NULL for anything else, which
# the ordinary readers then report.
.staging_kind <- function(h5) {
    top <- h5$listing[h5$listing$group == "/", ]
    if (identical(.h5_attr(h5, "/", "encoding-type"), "anndata")) {
        return("h5ad")
    }
    if ("counts" %in% top$name[top$otype == "H5I_DATASET"]) {
        return("counts")
    }
    groups <- top$name[top$otype == "H5I_GROUP"]
    if (length(groups) && length(.tenx_groups(h5, groups))) {
        return("10x")
    }
    NULL
}

# The input listed once through a read-only handle of our own, as
# .h5_inspect() does, but needing rhdf5 only; NULL when it is not HDF5.
.staging_inspect <- function(path) {
    if (!requireNamespace("rhdf5", quietly = TRUE) ||
        !isTRUE(rhdf5::H5Fis_hdf5(path))) {
        return(NULL)
    }
    .h5_listed(path)
}

# The cell-major layout of `path`, or NULL when it is not one the pass
# takes (a dense or CSC .h5ad, an HDF5 "counts" dataset).
.staging_source <- function(h5, kind, layer = NULL, gene_column = 2L) {
    path <- h5$path
    if (kind == "10x") {
        layout <- .tenx_layout(h5, gene_column)
        groups <- layout$groups
        parts <- layout$parts
        barcodes <- layout$barcodes
        # Said only if staged: the in-memory reader says it otherwise.
        notes <- character()
        if (length(groups) > 1L) {
            notes <- paste0("combining the genes of the genome groups ",
                            .some(groups))
        }
        genes <- .unique_names(unlist(lapply(parts, `[[`, "genes")), path)
        type <- unlist(lapply(parts, `[[`, "type"))
        keep <- rep(TRUE, length(genes))
        if (length(type) && length(unique(type)) > 1L) {
            keep <- type == "Gene Expression"
            notes <- c(notes, paste0("keeping the ", sum(keep),
                                     " 'Gene Expression' features of ",
                                     length(keep)))
        }
        parts <- lapply(parts, function(p) {
            p$kind <- "10x"
            p
        })
        return(list(path = path, kind = "10x", parts = parts,
                    n_cells = parts[[1L]]$shape[2L], genes = genes[keep],
                    keep = if (!all(keep)) keep, cells = barcodes,
                    nnz = sum(vapply(parts, `[[`, numeric(1L), "nnz")),
                    notes = notes))
    }
    if (kind != "h5ad") {
        return(NULL)
    }
    listing <- h5$listing
    full <- h5$full
    # A missing layer is refused by the in-memory reader.
    where <- tryCatch(.h5ad_where(h5, layer), error = function(e) NULL)
    if (is.null(where) || !any(full == where & listing$otype == "H5I_GROUP") ||
        !identical(.h5_attr(h5, where, "encoding-type"), "csr_matrix") ||
        !all(paste0(where, "/", c("data", "indices", "indptr")) %in% full)) {
        return(NULL)
    }
    cells <- .h5ad_index(h5, "obs")
    genes <- .h5ad_index(h5, if (where == "raw/X") "raw/var" else "var")
    stored <- as.numeric(.h5_attr(h5, where, "shape"))
    if (length(stored) != 2L ||
        any(stored != c(length(cells), length(genes)))) {
        .stop("'", path, "': '", where, "' has shape ",
              paste(stored, collapse = " x "), " but obs and var give ",
              length(cells), " x ", length(genes))
    }
    len <- function(name) {
        d <- listing$dim[full == paste0(where, "/", name)]
        as.numeric(strsplit(d, " x ")[[1L]])[1L]
    }
    indptr <- .h5_read(h5, paste0(where, "/indptr"))
    nnz <- len("data")
    if (length(indptr) != length(cells) + 1L || indptr[1L] != 0 ||
        indptr[length(indptr)] != nnz || len("indices") != nnz ||
        any(diff(indptr) < 0)) {
        .stop("'", path, "': '", where, "' has inconsistent 'indptr' and ",
              "'indices' for its shape ", length(cells), " x ", length(genes))
    }
    part <- list(kind = "h5ad", group = where, shape = c(length(genes),
                                                         length(cells)),
                 indptr = indptr, nnz = nnz)
    list(path = path, kind = "h5ad", parts = list(part),
         n_cells = length(cells), genes = genes, keep = NULL, cells = cells,
         nnz = nnz)
}

# The slots of .staging_cells(plain = TRUE) as the dgCMatrix they describe.
.staging_dgc <- function(slots) {
    cls <- methods::getClass("dgCMatrix", where = asNamespace("Matrix"))
    methods::new(cls, i = slots$i, p = slots$p, x = slots$x,
                 Dim = as.integer(c(slots$n_genes, length(slots$p) - 1L)))
}

# Entries `from + 1` to `from + n` of the dataset `name` of a part: from
# its flat copy if it has one, else from the file.
.staging_slice <- function(path, part, name, from, n) {
    if (n == 0) return(numeric())
    flat <- part$flat[[name]]
    if (!is.null(flat)) {
        con <- file(flat$file, "rb")
        on.exit(close(con))
        seek(con, from * flat$size)
        return(readBin(con, flat$what, n, size = flat$size))
    }
    # Through a handle of our own: rhdf5 warns on reads by file name while
    # any other handle is open.
    fid <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    on.exit(rhdf5::H5Fclose(fid))
    as.vector(rhdf5::h5read(fid, paste0(part$group, "/", name),
                            start = from + 1, count = n,
                            bit64conversion = "double"))
}

# The cells `cols` (a contiguous range) of one part as a genes x cells
# dgCMatrix, built as the in-memory readers build the whole matrix, so that
# each cell's entries (and so its total) are exactly the same. With
# `plain = TRUE`, entries already in order come back as the slots alone,
# list(i, p, x, n_genes): building the matrix loads the Matrix package, some
# 85 MB of a process that a band's memory is counted in.
.staging_cells <- function(path, part, cols, plain = FALSE) {
    from <- part$indptr[cols[1L]]
    n <- part$indptr[cols[length(cols)] + 1L] - from
    x <- .staging_slice(path, part, "data", from, n)
    what <- if (part$kind == "10x") "counts" else
        paste0("values in '", part$group, "'")
    if (!is.numeric(x)) {
        .stop("'", path, "': '", part$group, "/data' is not numeric")
    }
    .check_values(path, x, what)
    i <- .staging_slice(path, part, "indices", from, n)
    if (length(i) && (min(i) < 0 || max(i) >= part$shape[1L])) {
        if (part$kind == "10x") {
            .stop("'", path, "': group '", part$group, "' has 'indices' ",
                  "outside its ", part$shape[1L], " genes")
        }
        .stop("'", path, "': '", part$group, "' has inconsistent 'indptr' ",
              "and 'indices' for its shape ", part$shape[2L], " x ",
              part$shape[1L])
    }
    p <- part$indptr[c(cols, cols[length(cols)] + 1L)] - from
    # Genes already in order and unique within each cell (as 10x software
    # writes them): the matrix the in-memory reader would build, without
    # its sort.
    n <- length(i)
    if (n <= .Machine$integer.max && n > 1L) {
        starts <- logical(n)
        starts[p[-length(p)][diff(p) > 0] + 1] <- TRUE
        if (all(starts[-1L] | i[-1L] > i[-n])) {
            slots <- list(i = as.integer(i), p = as.integer(p),
                          x = as.double(x), n_genes = part$shape[1L])
            return(if (plain) slots else .staging_dgc(slots))
        }
    }
    if (part$kind == "10x") {
        return(Matrix::sparseMatrix(i = i + 1, p = p, x = as.double(x),
                                    dims = c(part$shape[1L], length(cols))))
    }
    m <- Matrix::sparseMatrix(i = i + 1, p = p, x = as.double(x),
                              dims = c(part$shape[1L], length(cols)),
                              check = FALSE)
    as(m, "CsparseMatrix")
}

# A dataset stored in chunks much larger than a band (DropletUtils writes
# each as one chunk) is decompressed whole on every read of a slice. Such
# datasets are copied once, slice by slice through a chunk cache holding one
# chunk, into a flat file that the bands then read; the chunk itself is the
# least any reader of the file holds.
# Each dataset on a worker of its own.
.staging_unpack <- function(src, band_size, dir, BPPARAM) {
    jobs <- list()
    for (k in seq_along(src$parts)) {
        for (name in c("data", "indices")) {
            jobs[[length(jobs) + 1L]] <- list(
                k = k, name = name,
                file = file.path(dir, sprintf("flat-%d-%s", k, name)))
        }
    }
    parts <- lapply(src$parts, function(p) p[c("group", "nnz")])
    flats <- .staging_apply(jobs, .staging_unpack_job, BPPARAM,
                            path = src$path, parts = parts,
                            band_size = band_size)
    for (j in seq_along(jobs)) {
        if (!is.null(flats[[j]])) {
            k <- jobs[[j]]$k
            src$parts[[k]]$flat[[jobs[[j]]$name]] <- flats[[j]]
        }
    }
    src
}

.staging_unpack_job <- function(job, path, parts, band_size) {
    tryCatch({
        fid <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
        on.exit(rhdf5::H5Fclose(fid))
        .staging_unpack_one(fid, parts[[job$k]], job$name, band_size,
                            job$file)
    }, error = function(e) {
        structure(list(message = conditionMessage(e)), class = "staging_error")
    })
}

.staging_unpack_one <- function(fid, part, name, band_size, file) {
    where <- paste0(part$group, "/", name)
    did <- rhdf5::H5Dopen(fid, where)
    chunk <- tryCatch({
        pl <- rhdf5::H5Dget_create_plist(did)
        on.exit(rhdf5::H5Pclose(pl), add = TRUE)
        rhdf5::H5Pget_chunk(pl)
    }, error = function(e) NULL, finally = rhdf5::H5Dclose(did))
    if (is.null(chunk) || !length(chunk) || chunk[1L] <= 4 * band_size ||
        part$nnz == 0) {
        return(NULL)
    }
    dapl <- rhdf5::H5Pcreate("H5P_DATASET_ACCESS")
    on.exit(rhdf5::H5Pclose(dapl), add = TRUE)
    rhdf5::H5Pset_chunk_cache(dapl, 101L, 8 * chunk[1L] + 2^20, 1)
    did <- rhdf5::H5Dopen(fid, where, dapl = dapl)
    on.exit(rhdf5::H5Dclose(did), add = TRUE, after = FALSE)
    con <- file(file, "wb")
    on.exit(close(con), add = TRUE, after = FALSE)
    flat <- NULL
    step <- max(1, floor(band_size))
    for (from in seq(0, part$nnz - 1, by = step)) {
        n <- min(step, part$nnz - from)
        sid <- rhdf5::H5Dget_space(did)
        rhdf5::H5Sselect_hyperslab(sid, start = from + 1, count = n)
        mid <- rhdf5::H5Screate_simple(n)
        v <- tryCatch(as.vector(rhdf5::H5Dread(did, h5spaceFile = sid,
                                               h5spaceMem = mid,
                                               bit64conversion = "double")),
                      finally = {
                          rhdf5::H5Sclose(sid)
                          rhdf5::H5Sclose(mid)
                      })
        if (is.null(flat)) {
            flat <- if (is.integer(v)) {
                list(file = file, what = "integer", size = 4L)
            } else {
                list(file = file, what = "double", size = 8L)
            }
        }
        writeBin(if (flat$what == "integer") as.integer(v) else as.double(v),
                 con)
        v <- NULL
    }
    flat
}

# Input identity: size, modification time and a checksum of the index
# (every part's indptr), with what changes the staged content.
.staging_key <- function(src, layer, gene_column) {
    info <- file.info(src$path)
    tmp <- tempfile()
    on.exit(unlink(tmp))
    con <- file(tmp, "wb")
    for (p in src$parts) writeBin(as.double(p$indptr), con)
    close(con)
    sum_index <- unname(tools::md5sum(tmp))
    id <- paste(.staging_format, src$kind, format(info$size, scientific = FALSE),
                format(as.numeric(info$mtime), digits = 17), sum_index,
                if (is.null(layer)) "" else layer, gene_column, sep = "|")
    writeLines(id, tmp)
    list(id = id, hash = substr(unname(tools::md5sum(tmp)), 1L, 16L))
}

# The bands of cells of the pass: contiguous cell ranges of about `size`
# non-zeros, cut on the first part's indptr (parts share their cells).
.staging_bands <- function(src, size) {
    n <- src$n_cells
    if (n == 0) return(list())
    total <- Reduce(`+`, lapply(src$parts, function(p) p$indptr))
    marks <- if (total[n + 1L] > size) seq(size, total[n + 1L], by = size)
    cuts <- unique(c(0, findInterval(marks, total[-1L]), n))
    cuts <- sort(cuts[cuts <= n])
    lapply(seq_len(length(cuts) - 1L), function(k) {
        c(cuts[k] + 1, cuts[k + 1L])
    })
}

# One band, on a worker: its cells read, their entries sorted by gene into
# `file`.cells / `file`.counts, and what the manager needs back.
.staging_band <- function(cols, src, file) {
    tryCatch({
        cols <- seq.int(as.integer(cols[1L]), as.integer(cols[2L]))
        x <- NULL
        totals <- NULL
        if (length(src$parts) == 1L && is.null(src$keep)) {
            # The slots when in order, else the matrix.
            x <- .staging_cells(src$path, src$parts[[1L]], cols, plain = TRUE)
            if (is.list(x)) {
                totals <- .staging_whole_sums(x$x, x$p)
                if (is.null(totals)) {
                    x <- .staging_dgc(x)
                }
            }
        } else {
            blocks <- lapply(src$parts, function(p) {
                .staging_cells(src$path, p, cols)
            })
            x <- if (length(blocks) == 1L) blocks[[1L]] else
                do.call(rbind, blocks)
            blocks <- NULL
            if (!is.null(src$keep)) {
                x <- x[src$keep, , drop = FALSE]
            }
        }
        if (is.null(totals)) {
            # As the in-memory check computes them, column by column.
            totals <- as.double(Matrix::colSums(x))
            x <- list(i = x@i, p = x@p, x = x@x, n_genes = nrow(x))
        }
        n_genes <- x$n_genes
        gene <- x$i
        cell <- rep.int(cols - 1L, diff(x$p))
        values <- x$x
        x <- NULL
        o <- order(gene, method = "radix")
        per_gene <- tabulate(gene + 1L, n_genes)
        detected <- tabulate(gene[values > 0] + 1L, n_genes)
        gene <- NULL
        whole <- !length(values) ||
            (all(values == round(values)) && max(values) < 2^31)
        # For the run's warning about counts that are not whole numbers.
        fractional <- if (whole) 0 else sum(values != trunc(values))
        con <- file(paste0(file, ".cells"), "wb")
        writeBin(cell[o], con)
        close(con)
        con <- file(paste0(file, ".counts"), "wb")
        writeBin(if (whole) as.integer(values[o]) else values[o], con)
        close(con)
        list(totals = totals, per_gene = per_gene, detected = detected,
             whole = whole, fractional = fractional)
    }, error = function(e) {
        structure(list(message = conditionMessage(e)), class = "staging_error")
    })
}

# Each cell's total of whole counts `x` (cells split by `p`) without the
# Matrix package: while every running sum is a whole number below 2^53 it is
# exact, so the totals are those colSums() gives. NULL otherwise.
.staging_whole_sums <- function(x, p) {
    if (length(x) && !isTRUE(all(x == round(x)) && sum(abs(x)) < 2^53)) {
        return(NULL)
    }
    diff(c(0, cumsum(x))[p + 1L])
}

# A namespace function, so that sending it sends no caller's frame.
.staging_band_job <- function(b, bands, light, files) {
    .staging_band(bands[[b]], light, files[b])
}

# One block of genes `genes` (a range), on a worker: the slices of every
# band, in band order (so each gene's cells ascend), interleaved by gene
# and written to `out`.
.staging_block <- function(job, files, whole, all_whole) {
    tryCatch({
        genes <- job$genes
        n <- sum(job$count)
        cells <- integer(n)
        counts <- if (all_whole) integer(n) else numeric(n)
        gene <- integer(n)
        at <- 0L
        for (b in seq_along(files)) {
            k <- job$count[b]
            if (k == 0) next
            size <- if (whole[b]) 4 else 8
            con <- file(paste0(files[b], ".cells"), "rb")
            seek(con, job$start[b] * 4)
            cells[at + seq_len(k)] <- readBin(con, "integer", k)
            close(con)
            con <- file(paste0(files[b], ".counts"), "rb")
            seek(con, job$start[b] * size)
            counts[at + seq_len(k)] <- readBin(
                con, if (whole[b]) "integer" else "double", k, size = size)
            close(con)
            gene[at + seq_len(k)] <- rep.int(seq_along(genes),
                                             job$band_genes[, b])
            at <- at + k
        }
        o <- order(gene, method = "radix")
        gene <- gene[o]
        cells <- cells[o]
        counts <- counts[o]
        o <- NULL
        # Gaps between a gene's cells; the first entry of a gene keeps its
        # cell index.
        first <- c(TRUE, gene[-1L] != gene[-n])
        gaps <- cells - c(0L, cells[-n])
        gaps[first] <- cells[first]
        .staging_write_block(out = job$file, gaps, counts)
        NULL
    }, error = function(e) {
        structure(list(message = conditionMessage(e)), class = "staging_error")
    })
}

.staging_write_block <- function(out, gaps, counts) {
    n <- length(gaps)
    fid <- rhdf5::H5Fcreate(out)
    on.exit(rhdf5::H5Fclose(fid))
    chunk <- max(1, min(n, .staging_chunk_entries))
    rhdf5::h5createDataset(fid, "cells", dims = n, storage.mode = "integer",
                           chunk = chunk, level = 1L, shuffle = TRUE)
    rhdf5::h5createDataset(fid, "counts", dims = n,
                           storage.mode = if (is.integer(counts)) "integer"
                           else "double", chunk = chunk, level = 1L,
                           shuffle = TRUE)
    if (n) {
        rhdf5::h5write(gaps, fid, "cells")
        rhdf5::h5write(counts, fid, "counts")
    }
    invisible(out)
}

# Resident memory of this process, in bytes (0 where /proc is missing).
.staging_rss <- function() {
    s <- tryCatch(readLines("/proc/self/status", warn = FALSE),
                  error = function(e) character())
    kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", s,
                                                               value = TRUE))))
    if (length(kb) == 1L && is.finite(kb)) kb * 1024 else 0
}

# `f`, run in a forked child of `manager` that ends when the manager does.
.orphan_job <- function(f, manager) {
    force(f)
    force(manager)
    function(item, ...) {
        if (Sys.getpid() != manager) {
            .Call(`_Quorvel_durable`, "orphan", "", manager)
        }
        f(item, ...)
    }
}

# Runs `f` over `items` on BPPARAM; an error on a worker is raised here
# with its own message. Forked workers end with this process, however it
# ends: busy with a band, they would otherwise run on for minutes, each
# holding its memory. (Snow workers are not this process's children; they
# end when their connection closes.)
.staging_apply <- function(items, f, BPPARAM, ...) {
    forked <- is(BPPARAM, "MulticoreParam")
    job <- if (forked) .orphan_job(f, Sys.getpid()) else f
    res <- BiocParallel::bplapply(items, job, ..., BPPARAM = BPPARAM)
    for (r in res) {
        if (inherits(r, "staging_error")) .stop(r$message)
    }
    res
}

# The pass itself: stages `src` into `final`, a directory that must not
# exist yet. Its phases (bands, blocks, index, rename) stay in one function
# over the usual length, because they share the partial directory whose
# removal on any exit keeps a half-written copy from ever being found.
.staging_write <- function(src, final, key, BPPARAM, memory = NULL) {
    .staging_remove_orphans(dirname(final))
    partial <- paste0(final, ".partial-", Sys.getpid())
    unlink(partial, recursive = TRUE)
    if (!dir.create(partial, showWarnings = FALSE)) {
        .stop("cannot write in the staging directory '", dirname(final), "'")
    }
    on.exit(unlink(partial, recursive = TRUE), add = TRUE)
    # Held until the directory has its final name: a later run takes a
    # partial directory whose owner is free for one whose process is gone.
    owner <- file.path(partial, .staging_owner_file)
    held <- .Call(`_Quorvel_durable`, "lock", owner, NULL)
    if (is.integer(held) && held >= 0L) {
        on.exit(.Call(`_Quorvel_durable`, "unlock", owner, held), add = TRUE)
    }
    workers <- max(1L, BiocParallel::bpnworkers(BPPARAM))
    # A process already holds R, the packages and the input's names (forked
    # workers the manager's too): a band gets what is left of twice the
    # memory given, up to that memory, and never less than a quarter of it.
    memory <- .memory_for_counts(memory)
    memory <- max(memory / 4, min(memory, 1.6 * memory - .staging_rss()))
    n_genes <- length(src$genes)
    # Each process keeps its band (or block) within the memory given; with
    # several workers there are at least two per worker.
    spread <- if (workers > 1L) ceiling(src$nnz / (2 * workers)) else Inf
    band_size <- max(64, min(memory / .band_bytes, spread))
    bands <- .staging_bands(src, band_size)
    src <- .staging_unpack(src, band_size, partial, BPPARAM)
    files <- file.path(partial, sprintf("band-%05d", seq_along(bands)))
    # Only the layout travels to the workers, not the names.
    light <- src[c("path", "kind", "parts", "keep")]
    done <- .staging_apply(seq_along(bands), .staging_band_job, BPPARAM,
                           bands = bands, light = light, files = files)
    totals <- unlist(lapply(done, `[[`, "totals"))
    per_band <- matrix(unlist(lapply(done, `[[`, "per_gene")), n_genes)
    detected <- as.integer(Reduce(`+`, lapply(done, `[[`, "detected"),
                                  integer(n_genes)))
    whole <- vapply(done, `[[`, TRUE, "whole")
    fractional <- sum(vapply(done, `[[`, 0, "fractional"))
    done <- NULL
    unlink(list.files(partial, pattern = "^flat-", full.names = TRUE))
    per_gene <- rowSums(per_band)
    indptr <- c(0, cumsum(per_gene))

    # Blocks: consecutive genes of about block_size entries.
    spread <- if (workers > 1L) ceiling(src$nnz / (2 * workers)) else Inf
    block_size <- max(64, min(memory / .block_bytes, spread))
    first <- 1L
    if (n_genes > 1L && indptr[n_genes + 1L] > block_size) {
        cut <- findInterval(seq(block_size, indptr[n_genes + 1L],
                                by = block_size), indptr[-1L])
        first <- sort(unique(c(1L, pmin(n_genes, cut + 1L))))
    }
    last <- c(first[-1L] - 1L, n_genes)
    # Where each block starts in each band's files: entries of the genes
    # before it.
    band_before <- apply(per_band, 2L, function(v) c(0, cumsum(v)))
    jobs <- lapply(seq_along(first), function(k) {
        g <- first[k]:last[k]
        list(genes = g, file = file.path(partial,
                                         sprintf("block-%04d.h5", k)),
             start = band_before[first[k], ],
             count = band_before[last[k] + 1L, ] - band_before[first[k], ],
             band_genes = per_band[g, , drop = FALSE])
    })
    band_before <- per_band <- NULL
    .staging_apply(jobs, .staging_block, BPPARAM, files = files,
                   whole = whole, all_whole = all(whole))
    unlink(paste0(files, ".cells"))
    unlink(paste0(files, ".counts"))

    index <- file.path(partial, "index.h5")
    fid <- rhdf5::H5Fcreate(index)
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid), add = TRUE, after = FALSE)
    rhdf5::h5write(indptr, fid, "indptr")
    rhdf5::h5write(as.integer(first), fid, "block_first")
    rhdf5::h5write(totals, fid, "cell_totals")
    rhdf5::h5write(detected, fid, "detected")
    rhdf5::h5write(fractional, fid, "fractional")
    rhdf5::h5write(src$genes, fid, "genes")
    if (!is.null(src$cells)) {
        rhdf5::h5write(src$cells, fid, "cells")
    }
    rhdf5::h5write(key$id, fid, "key")
    rhdf5::h5write(src$path, fid, "source")
    rhdf5::h5write(.staging_format, fid, "format")
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    # Removed, lock still held, so that the staged input holds only itself.
    unlink(owner)
    if (!file.rename(partial, final)) {
        if (dir.exists(final)) {
            # Another run staged the same input meanwhile; keep that one.
            return(invisible(final))
        }
        .stop("could not move the staged input to '", final, "'")
    }
    invisible(final)
}

.staging_owner_file <- ".owner"

# Partial staging directories in `parent` whose run is gone (killed while
# staging), removed with a message: each can hold hundreds of MB. The run
# holds a lock on the directory's owner file until it is done, so one
# whose lock is free has no process behind it. A directory without that
# file (made by an older version) counts as gone when its process is and
# it is a day old.
.staging_remove_orphans <- function(parent) {
    dirs <- list.files(parent, pattern = "\\.partial-[0-9]+$",
                       all.files = TRUE, full.names = TRUE)
    for (d in dirs[dir.exists(dirs)]) {
        pid <- as.integer(sub("^.*\\.partial-", "", d))
        if (identical(pid, Sys.getpid())) next
        owner <- file.path(d, .staging_owner_file)
        gone <- if (file.exists(owner)) {
            .claim_holder(owner) == 0L
        } else {
            isFALSE(.process_alive(pid)) && difftime(
                Sys.time(), file.mtime(d), units = "days") > 1
        }
        if (!isTRUE(gone) || !file.exists(d)) next
        files <- list.files(d, recursive = TRUE, all.files = TRUE,
                            full.names = TRUE)
        size <- sum(file.size(files), na.rm = TRUE)
        unlink(d, recursive = TRUE)
        message("Removed '", d, "' (", .format_bytes(size), "), left by ",
                "a staging run that was stopped (process ", pid, ")")
    }
    invisible()
}

# Opens a staging directory: the index in memory, the entries on disk.
.staging_open <- function(dir) {
    index <- file.path(dir, "index.h5")
    fid <- rhdf5::H5Fopen(index, flags = "H5F_ACC_RDONLY")
    on.exit(rhdf5::H5Fclose(fid))
    have <- rhdf5::h5ls(fid, recursive = FALSE)$name
    read <- function(name) as.vector(rhdf5::h5read(fid, name))
    genes <- as.character(read("genes"))
    cells <- if ("cells" %in% have) as.character(read("cells"))
    totals <- read("cell_totals")
    structure(list(dir = dir, indptr = read("indptr"),
                   block_first = read("block_first"), totals = totals,
                   detected = read("detected"), key = read("key"),
                   fractional = if ("fractional" %in% have)
                       read("fractional") else 0,
                   n_cells = length(totals), rows = seq_along(genes),
                   cols = NULL, genes = genes, cells = cells),
              class = "quorvel_staged")
}

# The reader behind read_counts() for cell-major files too large to load:
# the staging directory of this input, found again or written now. NULL
# when the input is not cell-major sparse (then it is read as before).
.staging_read <- function(path, ext, layer = NULL, staging = NULL,
                          BPPARAM = BiocParallel::SerialParam(),
                          memory = NULL, gene_column = 2L) {
    h5 <- .staging_inspect(path)
    if (is.null(h5)) {
        return(NULL)
    }
    # What reading the layout says (renamed genes, ...) is said only if
    # staged: the in-memory reader says it otherwise.
    said <- character()
    src <- tryCatch(withCallingHandlers({
        kind <- .staging_kind(h5)
        # An .h5ad name takes AnnData only; the ordinary reader says so.
        if (!is.null(kind) && (ext != "h5ad" || kind == "h5ad")) {
            .staging_source(h5, kind, layer, gene_column)
        }
    }, message = function(m) {
        said <<- c(said, sub("\n$", "", conditionMessage(m)))
        invokeRestart("muffleMessage")
    }), finally = .h5_close(h5))
    if (is.null(src)) {
        return(NULL)
    }
    src$notes <- c(said, src$notes)
    if (.sparse_bytes(src$nnz) <= .memory_for_counts(memory) &&
        src$nnz <= .Machine$integer.max) {
        return(NULL)
    }
    for (note in src$notes) message(note)
    dir <- .staging_dir(staging)
    key <- .staging_key(src, layer, gene_column)
    base <- sub("\\.[^.]*$", "", basename(path))
    final <- file.path(dir, paste0(base, "-", key$hash, ".staged"))
    nnz <- format(src$nnz, big.mark = ",", scientific = FALSE)
    if (dir.exists(final)) {
        x <- tryCatch(.staging_open(final), error = function(e) NULL)
        if (!is.null(x) && identical(x$key, key$id)) {
            message(sprintf(paste0(
                "reusing the staged copy of '%s' in '%s' (same size, ",
                "modification time and index checksum)"), path, final))
            return(x)
        }
        # Same name, other content (or damaged): written anew.
        unlink(final, recursive = TRUE)
    }
    started <- proc.time()[["elapsed"]]
    .staging_write(src, final, key, BPPARAM, memory)
    x <- .staging_open(final)
    size <- sum(file.size(list.files(final, full.names = TRUE)))
    message(sprintf(paste0(
        "'%s' is too large to load (%s for %s non-zeros); staged it by ",
        "gene into '%s' (%s, %.2f x the input) in %.1f s on %d worker%s; ",
        "a later run on this input reuses it"), path,
        .format_bytes(.sparse_bytes(src$nnz)), nnz, final,
        .format_bytes(size), size / file.size(path),
        proc.time()[["elapsed"]] - started,
        BiocParallel::bpnworkers(BPPARAM),
        if (BiocParallel::bpnworkers(BPPARAM) == 1L) "" else "s"))
    x
}

# ---- the staged counts as a matrix -------------------------------------

#' @export
dim.quorvel_staged <- function(x) {
    c(length(x$rows), if (is.null(x$cols)) x$n_cells else length(x$cols))
}

#' @export
dimnames.quorvel_staged <- function(x) {
    cells <- x$cells
    if (!is.null(cells) && !is.null(x$cols)) cells <- cells[x$cols]
    if (is.null(x$genes) && is.null(cells)) return(NULL)
    list(x$genes, cells)
}

#' @export
`dimnames<-.quorvel_staged` <- function(x, value) {
    d <- dim(x)
    if (is.null(value)) value <- list(NULL, NULL)
    if (!is.list(value) || length(value) != 2L ||
        (!is.null(value[[1L]]) && length(value[[1L]]) != d[1L]) ||
        (!is.null(value[[2L]]) && length(value[[2L]]) != d[2L])) {
        .stop("dimnames of staged counts must be a list of ", d[1L],
              " gene names and ", d[2L], " cell names")
    }
    x$genes <- if (!is.null(value[[1L]])) as.character(value[[1L]])
    cells <- if (!is.null(value[[2L]])) as.character(value[[2L]])
    # Cell names are kept for the whole file; a subset's are set there.
    if (!is.null(cells) && !is.null(x$cols)) {
        all <- if (is.null(x$cells)) rep(NA_character_, x$n_cells) else
            x$cells
        all[x$cols] <- cells
        cells <- all
    }
    x$cells <- cells
    x
}

.staging_index <- function(i, n, names, what) {
    if (missing(i)) return(seq_len(n))
    if (is.character(i)) {
        at <- match(i, names)
        if (anyNA(at)) {
            .stop("unknown ", what, " names: ", .some(i[is.na(at)]))
        }
        return(at)
    }
    at <- seq_len(n)[i]
    if (anyNA(at)) {
        .stop(what, " index out of range")
    }
    at
}

#' @export
`[.quorvel_staged` <- function(x, i, j, ..., drop = TRUE) {
    d <- dim(x)
    names <- dimnames(x)
    rows <- .staging_index(i, d[1L], names[[1L]], "gene")
    cols <- .staging_index(j, d[2L], names[[2L]], "cell")
    if (anyDuplicated(cols)) {
        .stop("staged counts cannot repeat a cell")
    }
    x$rows <- x$rows[rows]
    if (!is.null(x$genes)) x$genes <- x$genes[rows]
    if (!missing(j)) {
        x$cols <- if (is.null(x$cols)) cols else x$cols[cols]
    }
    x
}

#' @export
print.quorvel_staged <- function(x, ...) {
    d <- dim(x)
    cat(sprintf("Counts staged by gene: %s genes x %s cells in '%s'\n",
                format(d[1L], big.mark = ","), format(d[2L], big.mark = ","),
                x$dir))
    invisible(x)
}

#' @export
as.matrix.quorvel_staged <- function(x, ...) {
    as.matrix(.staging_rows(x, seq_len(nrow(x))))
}

# Column sums of the staged genes as the in-memory check gives them: the
# file's totals for all its genes, else summed from the genes read.
.staging_sums <- function(x) {
    all_cols <- if (is.null(x$cols)) seq_len(x$n_cells) else x$cols
    if (identical(x$rows, seq_along(x$indptr[-1L]))) {
        return(x$totals[all_cols])
    }
    # Summed as stored, cells x genes: each cell's counts added in gene
    # order, as colSums() of the genes x cells block adds them, without
    # turning a block of a million cells around first.
    sums <- numeric(ncol(x))
    for (rows in split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / 256))) {
        d <- .staging_read_chunk(.staging_chunk(x, rows))
        block <- Matrix::sparseMatrix(i = d$i + 1L, p = d$p, x = d$x,
                                      dims = c(ncol(x), length(rows)),
                                      check = FALSE)
        sums <- sums + Matrix::rowSums(block)
    }
    sums
}

# The whole file's totals for the staged cells: what the fit of a subset of
# its genes must use.
.staging_totals <- function(x) {
    if (is.null(x$cols)) x$totals else x$totals[x$cols]
}

# Per gene, the cells with a count above 0.
.staging_detected <- function(x) x$detected[x$rows]

# What a chunk of genes `idx` carries to its worker: where to read, not the
# counts.
.staging_chunk <- function(x, idx) {
    rows <- x$rows[idx]
    map <- NULL
    if (!is.null(x$cols)) {
        map <- integer(x$n_cells)
        map[x$cols] <- seq_along(x$cols)
    }
    list(staged = x$dir, rows = rows, from = x$indptr[rows],
         to = x$indptr[rows + 1L],
         block = findInterval(rows, x$block_first),
         block_from = x$indptr[x$block_first], map = map)
}

# On the worker: the chunk's genes as the slots of a cells x genes
# dgCMatrix (p, i, x), read from the shared staging directory.
.staging_read_chunk <- function(d) {
    n <- length(d$rows)
    len <- d$to - d$from
    # Runs of genes next to each other in one block are read at once; the
    # genes' entries follow each other, gene by gene, run by run.
    run <- cumsum(c(TRUE, diff(d$rows) != 1L | diff(d$block) != 0L))
    runs <- unique(run)
    i <- vector("list", length(runs))
    x <- vector("list", length(runs))
    for (k in seq_along(runs)) {
        g <- which(run == runs[k])
        total <- sum(len[g])
        if (total == 0) next
        b <- d$block[g[1L]]
        start <- d$from[g[1L]] - d$block_from[b]
        file <- file.path(d$staged, sprintf("block-%04d.h5", b))
        fid <- rhdf5::H5Fopen(file, flags = "H5F_ACC_RDONLY")
        gaps <- tryCatch({
            list(cells = as.vector(rhdf5::h5read(fid, "cells",
                                                 start = start + 1,
                                                 count = total)),
                 counts = as.double(rhdf5::h5read(fid, "counts",
                                                  start = start + 1,
                                                  count = total)))
        }, finally = rhdf5::H5Fclose(fid))
        # Back from gaps to cell indices, gene by gene.
        cs <- cumsum(as.double(gaps$cells))
        at <- cumsum(len[g])
        base <- c(0, cs)[c(0, at[-length(at)]) + 1]
        i[[k]] <- as.integer(cs - rep.int(base, len[g]))
        x[[k]] <- gaps$counts
    }
    i <- unlist(i, use.names = FALSE)
    x <- unlist(x, use.names = FALSE)
    if (is.null(i)) i <- integer()
    if (is.null(x)) x <- numeric()
    p <- c(0L, cumsum(as.integer(len)))
    if (!is.null(d$map)) {
        # A subset of the cells: their new positions; the others go.
        at <- d$map[i + 1L]
        keep <- at > 0L
        gene <- rep.int(seq_len(n), len)
        p <- c(0L, cumsum(tabulate(gene[keep], n)))
        i <- at[keep] - 1L
        x <- x[keep]
    }
    list(p = p, i = i, x = x)
}

# Genes `rows` of the staged counts as a genes x cells dgCMatrix.
.staging_rows <- function(x, rows) {
    d <- .staging_read_chunk(.staging_chunk(x, rows))
    m <- Matrix::sparseMatrix(i = d$i + 1L, p = d$p, x = d$x,
                              dims = c(ncol(x), length(rows)), check = FALSE)
    m <- Matrix::t(m)
    dimnames(m) <- list(x$genes[rows], dimnames(x)[[2L]])
    m
}

#' @rdname infer_expression
#' @export
infer_expression.quorvel_staged <- .with_fit_formals(function(counts, ...) {
    .check_no_dots(...)
    args <- .fit_args(environment())
    if (is.null(args$cell_totals) &&
        !identical(counts$rows, seq_along(counts$indptr[-1L]))) {
        args$cell_totals <- .staging_totals(counts)
        message("cell totals from all ", length(counts$indptr) - 1L,
                " genes of the staged input, not only the ", nrow(counts),
                " fitted")
    }
    .infer(counts, args)
})
