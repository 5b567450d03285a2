# Input checks. Everything here runs before any fitting starts, so a bad
# argument never costs a long run or leaves a half-built result behind.

.stop <- function(...) stop(..., call. = FALSE)

# Up to `n` offending labels, quoted, for error messages.
.some <- function(labels, n = 5L) {
    labels <- as.character(labels)
    shown <- paste0("'", utils::head(labels, n), "'", collapse = ", ")
    if (length(labels) > n) {
        shown <- paste0(shown, ", ... (", length(labels) - n, " more)")
    }
    shown
}

.labels <- function(names, idx, what) {
    if (is.null(names)) paste(what, idx) else names[idx]
}

.check_params <- function(var_min, var_max, bin_count, prior_a, prior_b,
                          BPPARAM, progress) {
    if (!is.numeric(var_min) || length(var_min) != 1L || !is.finite(var_min) ||
        var_min <= 0) {
        .stop("'var_min' must be a single positive number")
    }
    if (!is.numeric(var_max) || length(var_max) != 1L || !is.finite(var_max)) {
        .stop("'var_max' must be a single finite number")
    }
    if (var_max <= var_min) {
        .stop("'var_max' (", format(var_max), ") must be larger than ",
              "'var_min' (", format(var_min), ")")
    }
    if (!is.numeric(bin_count) || length(bin_count) != 1L ||
        !is.finite(bin_count) || bin_count != round(bin_count) ||
        bin_count < 2 || bin_count > .Machine$integer.max) {
        .stop("'bin_count' must be a single whole number of at least 2")
    }
    for (p in c("prior_a", "prior_b")) {
        v <- get(p)
        if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0) {
            .stop("'", p, "' must be a single finite non-negative number")
        }
    }
    if (!is(BPPARAM, "BiocParallelParam")) {
        .stop("'BPPARAM' must be a BiocParallelParam, e.g. ",
              "BiocParallel::SerialParam() or BiocParallel::MulticoreParam(4)")
    }
    if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
        .stop("'progress' must be TRUE or FALSE")
    }
    list(var_min = as.double(var_min), var_max = as.double(var_max),
         bin_count = as.integer(bin_count), prior_a = as.double(prior_a),
         prior_b = as.double(prior_b))
}

.check_no_dots <- function(...) {
    dots <- list(...)
    if (length(dots)) {
        nm <- names(dots)
        if (is.null(nm)) nm <- rep("", length(dots))
        nm[nm == ""] <- "<unnamed>"
        .stop("unused argument(s): ", paste(nm, collapse = ", "))
    }
}

# Counts must be finite, non-negative numbers. One pass over the matrix (in
# blocks of genes when it lives on disk) finds every offending entry and the
# column sums; for an in-memory matrix the whole matrix is one block, and the
# cheap summaries (anyNA, range) decide before any entry is located.
# Returns the column sums.
.check_counts <- function(counts) {
    if (inherits(counts, "quorvel_staged")) {
        # Checked while staged (R/staging.R).
        return(.staging_sums(counts))
    }
    if (is.matrix(counts)) {
        if (!is.numeric(counts)) {
            .stop("'counts' must be numeric, not ", typeof(counts))
        }
    } else if (is(counts, "DelayedMatrix")) {
        if (!DelayedArray::type(counts) %in% c("double", "integer")) {
            .stop("'counts' must be numeric, not ", DelayedArray::type(counts))
        }
    } else if (!is(counts, "dgCMatrix")) {
        .stop("internal: unexpected counts class ", class(counts)[1L])
    }
    if (nrow(counts) == 0L || ncol(counts) == 0L) {
        .stop("'counts' is empty (", nrow(counts), " genes x ", ncol(counts),
              " cells)")
    }
    kinds <- c("NA or NaN", "infinite", "negative")
    found <- list(entries = c(0, 0, 0), rows = list(integer(), integer(),
                                                      integer()))
    sums <- numeric(ncol(counts))
    for (rows in .row_blocks(counts)) {
        block <- if (is(counts, "DelayedMatrix")) .read_rows(counts, rows) else
            counts
        sums <- sums + as.double(.column_sums(block))
        values <- if (is.matrix(block)) block else block@x
        if (!length(values)) next
        # The first kind in `kinds` found anywhere is the one reported, so a
        # block is searched only for kinds not yet outranked.
        k <- if (anyNA(values)) {
            1L
        } else if (found$entries[1L] > 0) {
            NA
        } else if (is.double(values) && any(is.infinite(range(values)))) {
            2L
        } else if (found$entries[2L] > 0) {
            NA
        } else if (min(values) < 0) {
            3L
        } else {
            NA
        }
        if (is.na(k)) next
        bad <- switch(k, is.na(values), is.infinite(values), values < 0)
        found$entries[k] <- found$entries[k] + sum(bad)
        found$rows[[k]] <- c(found$rows[[k]], rows[.bad_rows(block, bad)])
    }
    k <- which(found$entries > 0)[1L]
    if (!is.na(k)) {
        .stop("'counts' contains ", kinds[k], " values (", found$entries[k],
              " entries) in genes ",
              .some(.labels(rownames(counts), sort(unique(found$rows[[k]])),
                            "gene")))
    }
    sums
}

.bad_rows <- function(counts, bad) {
    if (is.matrix(counts)) {
        return(unique(which(bad, arr.ind = TRUE)[, 1L]))
    }
    sort(unique(counts@i[bad] + 1L))
}

.column_sums <- function(counts) {
    if (is.matrix(counts)) colSums(counts) else Matrix::colSums(counts)
}

# Default totals are the column sums; supplied ones (typically the totals of
# a larger matrix of which `counts` is a subset of genes) must be positive,
# finite, one per cell, and no smaller than the counts they contain.
.check_totals <- function(counts, cell_totals, sums) {
    sums <- unname(as.double(sums))
    cells <- colnames(counts)
    if (is.null(cell_totals)) {
        zero <- which(sums <= 0)
        if (length(zero)) {
            .stop("'counts' has ", length(zero), " of ", length(sums),
                  " cells with a total count of 0 (",
                  .some(.labels(cells, zero, "cell")), "). ",
                  "If 'counts' holds only some of the genes, pass ",
                  "'cell_totals', each cell's total over all genes; ",
                  "otherwise remove them first, e.g. ",
                  "counts[, colSums(counts) > 0]")
        }
        return(sums)
    }
    if (!is.numeric(cell_totals) || length(dim(cell_totals)) > 1L) {
        .stop("'cell_totals' must be a numeric vector, one total per cell")
    }
    if (length(cell_totals) != ncol(counts)) {
        .stop("'cell_totals' has length ", length(cell_totals), " but ",
              "'counts' has ", ncol(counts), " cells")
    }
    tn <- names(cell_totals)
    if (!is.null(tn) && !is.null(cells) && !identical(tn, cells)) {
        .stop("names of 'cell_totals' do not match the cell names of ",
              "'counts'; reorder them, e.g. cell_totals[colnames(counts)]")
    }
    bad <- which(!is.finite(cell_totals) | cell_totals <= 0)
    if (length(bad)) {
        .stop("'cell_totals' must be positive and finite; ", length(bad),
              " cells are not (", .some(.labels(cells, bad, "cell")), ")")
    }
    totals <- unname(as.double(cell_totals))
    small <- which(totals < sums)
    if (length(small)) {
        .stop("'cell_totals' is smaller than the counts of 'counts' in ",
              length(small), " cells (", .some(.labels(cells, small, "cell")),
              "); it must hold each cell's total over all genes")
    }
    totals
}
