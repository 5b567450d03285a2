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
# blocks of genes when it lives on disk) finds every offending entry, the
# column sums and, with `detect`, each gene's number of cells with a count
# above 0; for an in-memory matrix the whole matrix is one block, and the
# cheap summaries (anyNA, range) decide before any entry is located. With
# `values = FALSE` (a reader checked them already) only the sums are taken.
# Either way the pass counts the values that are not whole numbers
# (`fractional`): log-normalised values fitted as counts give numbers that
# look plausible and mean nothing, so the run warns of them.
# `block_size`: the genes per block, NULL for the default.
.scan_counts <- function(counts, block_size = NULL, detect = FALSE,
                         values = TRUE) {
    if (inherits(counts, "quorvel_staged")) {
        # Checked, summed and counted while staged (R/staging.R).
        return(list(sums = .staging_sums(counts),
                    detected = if (detect) .staging_detected(counts),
                    fractional = counts$fractional))
    }
    .check_counts_type(counts)
    found <- list(entries = c(0, 0, 0), rows = list(integer(), integer(),
                                                      integer()))
    sums <- numeric(ncol(counts))
    fractional <- 0
    detected <- if (detect) numeric(nrow(counts))
    for (rows in .row_blocks(counts, block_size)) {
        block <- if (is(counts, "DelayedMatrix")) .read_rows(counts, rows) else
            counts
        sums <- sums + as.double(.column_sums(block))
        if (detect) {
            detected[rows] <- .detected_cells(block)
        }
        if (values) {
            found <- .bad_values(block, rows, found)
        }
        fractional <- fractional + .fractional_values(block)
    }
    k <- which(found$entries > 0)[1L]
    if (!is.na(k)) {
        .stop("'counts' contains ", .bad_kinds[k], " values (",
              found$entries[k], " entries) in genes ",
              .some(.labels(rownames(counts), sort(unique(found$rows[[k]])),
                            "gene")))
    }
    list(sums = sums, detected = detected, fractional = fractional)
}

# The number of stored values that are not whole numbers (NA, NaN and Inf
# are counted elsewhere, not here).
.fractional_values <- function(block) {
    values <- if (is.matrix(block)) block else block@x
    if (!is.double(values) || !length(values)) {
        return(0)
    }
    sum(values != trunc(values), na.rm = TRUE)
}

# The warning for counts that are not whole numbers, worded as the Python
# package's: `what` names them ("'counts'", "input 'x.h5ad'"), `fix` says
# where the raw counts are, and `anndata` adds where they usually are not.
.warn_fractional <- function(n, what, fix, anndata = FALSE) {
    msg <- paste0(what, " holds ", format(n, big.mark = ",",
                                          scientific = FALSE),
                  " values that are not whole numbers; the model is for UMI ",
                  "counts", if (anndata) paste0(", and most AnnData files ",
                                                "hold log-normalised values ",
                                                "in X"),
                  ": pass the raw counts, ", fix)
    warning(structure(class = c("quorvel_fractional_warning", "warning",
                                "condition"),
                      list(message = msg, call = NULL)))
}

# Cells with a total count of 0 cannot be fitted. Most often they are
# cells with no count in a subset of genes (counts[genes, ]), whose totals
# must then come from all genes; otherwise they are empty droplets to
# remove. `fix` replaces the advice where the caller knows better.
.stop_empty_cells <- function(zero, n_cells, cells, what = "'counts'",
                              fix = NULL) {
    if (is.null(fix)) {
        fix <- paste0(
            "If 'counts' holds only some of the genes, pass 'cell_totals', ",
            "each cell's total over all genes (for counts[genes, ], ",
            "colSums(counts) of the full matrix); otherwise remove them ",
            "first, e.g. counts[, colSums(counts) > 0]")
    }
    .stop(what, " has ", length(zero), " of ", n_cells,
          " cells with a total count of 0 (",
          .some(.labels(cells, zero, "cell")), "). ", fix)
}

.check_counts_type <- function(counts) {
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
}

.bad_kinds <- c("NA or NaN", "infinite", "negative")

# Adds a block's offending entries (genes `rows`) to `found`. The first kind
# in .bad_kinds found anywhere is the one reported, so a block is searched
# only for kinds not yet outranked.
.bad_values <- function(block, rows, found) {
    values <- if (is.matrix(block)) block else block@x
    if (!length(values)) {
        return(found)
    }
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
    if (is.na(k)) {
        return(found)
    }
    bad <- switch(k, is.na(values), is.infinite(values), values < 0)
    found$entries[k] <- found$entries[k] + sum(bad)
    found$rows[[k]] <- c(found$rows[[k]], rows[.bad_rows(block, bad)])
    found
}

# Per gene, the number of cells with a count above 0.
.detected_cells <- function(counts) {
    if (is.matrix(counts)) {
        return(rowSums(counts > 0))
    }
    tabulate(counts@i[counts@x > 0] + 1L, nrow(counts))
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
            .stop_empty_cells(zero, length(sums), cells)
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
