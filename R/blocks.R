# Counts on disk: a DelayedMatrix (an HDF5Array, say) is read in blocks of
# whole genes, both for the one pass that checks it before the fit and for
# the chunks the fit sends to its workers, so that genes x cells is never
# held in memory.

# Rows per block when scanning a DelayedMatrix: `size`, the chunk size if
# the user set one, else the same bound on entries as a chunk of the fit.
.row_blocks <- function(counts, size = NULL) {
    n <- nrow(counts)
    if (!is(counts, "DelayedMatrix")) {
        return(list(seq_len(n)))
    }
    if (is.null(size)) {
        size <- max(1, floor(.max_chunk_entries / max(1, ncol(counts))))
    }
    split(seq_len(n), ceiling(seq_len(n) / size))
}

# One block of genes in memory: sparse stays sparse (dgCMatrix), dense is a
# base matrix. Only these rows are read from the backend.
.read_rows <- function(counts, rows) {
    block <- counts[rows, , drop = FALSE]
    if (DelayedArray::is_sparse(counts)) {
        as(block, "dgCMatrix")
    } else {
        as.matrix(block)
    }
}
