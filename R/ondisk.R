# Results on disk: streamed into an HDF5 file chunk by chunk, so that no
# genes x cells matrix is ever held in memory, and opened again by
# read_quorvel_h5(). Counts on disk are read in blocks in blocks.R.

.precisions <- c(double = "H5T_IEEE_F64LE", single = "H5T_IEEE_F32LE")

# Both packages are suggested, not imported: only HDF5 work needs them.
.need_hdf5 <- function(what) {
    for (pkg in c("rhdf5", "HDF5Array")) {
        if (!requireNamespace(pkg, quietly = TRUE)) {
            .stop("package '", pkg, "' is needed ", what, "; install it ",
                  "with BiocManager::install(\"", pkg, "\")")
        }
    }
}

# Validates `output`, `precision` and `resume` before any work; returns NULL
# (results in memory) or what the sink needs.
.check_output <- function(output, precision, resume = FALSE) {
    if (!is.character(precision) || length(precision) != 1L ||
        !precision %in% names(.precisions)) {
        .stop("'precision' must be \"double\" or \"single\"")
    }
    if (!is.logical(resume) || length(resume) != 1L || is.na(resume)) {
        .stop("'resume' must be TRUE or FALSE")
    }
    if (is.null(output)) {
        if (precision != "double") {
            .stop("'precision = \"single\"' applies to results on disk; ",
                  "give 'output' a file name too")
        }
        if (resume) {
            .stop("'resume = TRUE' applies to results on disk; give ",
                  "'output' the file name of the interrupted run")
        }
        return(NULL)
    }
    if (!is.character(output) || length(output) != 1L || is.na(output) ||
        !nzchar(output)) {
        .stop("'output' must be NULL or a single file name, e.g. ",
              "\"results.h5\"")
    }
    .need_hdf5("for 'output'")
    path <- normalizePath(output, mustWork = FALSE)
    if (file.exists(path)) {
        .stop("'output' already exists: '", output, "'; remove it or ",
              "choose another file")
    }
    if (!dir.exists(dirname(path))) {
        .stop("'output' is in a directory that does not exist: '",
              dirname(output), "'")
    }
    partial <- .partial_dir(path)
    interrupted <- file.exists(partial)
    if (interrupted && !resume) {
        .stop("'output' has the partial results of an interrupted run: '",
              partial, "'; finish that run with resume = TRUE (command ",
              "line: --resume), or remove it to start again")
    }
    list(path = path, precision = precision, partial = partial,
         resume = resume && interrupted)
}

# The partial results of a run writing `path`: a directory beside it, named
# after it, so that a later call with the same `output` finds them.
.partial_dir <- function(path) {
    file.path(dirname(path), paste0(".", basename(path), ".partial"))
}

# The matrices written to the file, and where they sit in a fit.
.disk_matrices <- c("delta", "var_delta", "logexpr")

# What must be the same for a resumed run to finish the file of the first:
# everything that changes a stored number or where it is stored. How genes
# are split into chunks is not part of it: each stored chunk records its
# own genes.
.run_identity <- function(dimnames, totals, params, precision, n_genes,
                          n_cells) {
    list(genes = n_genes, cells = n_cells, gene_names = dimnames[[1L]],
         cell_names = dimnames[[2L]], cell_totals = totals,
         var_min = params$var_min, var_max = params$var_max,
         bin_count = params$bin_count, prior_a = params$prior_a,
         prior_b = params$prior_b, precision = precision)
}

.identity_labels <- c(genes = "number of genes", cells = "number of cells",
                      gene_names = "gene names", cell_names = "cell names",
                      cell_totals = "cell totals", var_min = "'var_min'",
                      var_max = "'var_max'", bin_count = "'bin_count'",
                      prior_a = "'prior_a'", prior_b = "'prior_b'",
                      precision = "'precision'")

.check_identity <- function(was, now, partial) {
    for (key in names(now)) {
        if (!identical(was[[key]], now[[key]])) {
            shown <- ""
            if (length(now[[key]]) == 1L && length(was[[key]]) == 1L) {
                shown <- paste0(" (", format(was[[key]], digits = 15),
                                " there, ", format(now[[key]], digits = 15),
                                " here)")
            }
            .stop("'resume = TRUE' but the partial results in '", partial,
                  "' are of another run: the ", .identity_labels[[key]],
                  " differ", shown, "; use the same counts and arguments, ",
                  "or remove it to start again")
        }
    }
}

# The records of the genes an interrupted run stored, once its identity is
# checked against this run's: made before the fit, so that a refusal comes
# before any work.
.resume_records <- function(target, identity) {
    dir <- target$partial
    h5 <- file.path(dir, "results.h5")
    run <- file.path(dir, "run.rds")
    if (!file.exists(run) || !file.exists(h5)) {
        .stop("the partial results in '", dir, "' are incomplete (",
              "they lack ", if (!file.exists(run)) "run.rds" else
                  "results.h5", "); remove them to start again")
    }
    .check_identity(readRDS(run), identity, dir)
    files <- list.files(file.path(dir, "chunks"),
                        pattern = "^[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
    lapply(files, readRDS)
}

# file.rename() that warns of nothing: NULL on success, else the reason.
.quiet_rename <- function(from, to) {
    reason <- NULL
    ok <- withCallingHandlers(file.rename(from, to), warning = function(w) {
        reason <<- sub("^.*reason ", "", conditionMessage(w))
        invokeRestart("muffleWarning")
    })
    if (all(ok)) NULL else if (is.null(reason)) "unknown reason" else reason
}

# saveRDS() to a temporary name and a rename: a reader sees the whole file
# or none of it, even if the process is killed while writing.
.save_atomic <- function(object, file) {
    tmp <- paste0(file, ".tmp")
    saveRDS(object, tmp)
    why <- .quiet_rename(tmp, file)
    if (!is.null(why)) {
        unlink(tmp)
        .stop("could not write '", file, "' (", why, ")")
    }
}

# Results go into a partial directory beside `output`: the HDF5 file being
# filled, the run's identity (run.rds) and one small record per stored
# chunk of genes (chunks/), written only once that chunk's rows are in the
# file and the file is closed. The HDF5 file is renamed to `output` when the
# fit is complete, so `output` only ever names a finished file. A run that
# stops keeps the directory; `resume = TRUE` reads the records back and fits
# only the genes they lack.
.sink_open <- function(target, n_genes, n_cells, chunk_rows, identity) {
    dir <- target$partial
    h5 <- file.path(dir, "results.h5")
    records <- file.path(dir, "chunks")
    sink <- list(path = target$path, dir = dir, partial = h5,
                 records = records, precision = target$precision,
                 n_cells = n_cells, stored = list())
    if (target$resume) {
        sink$stored <- if (is.null(target$stored)) {
            .resume_records(target, identity)
        } else {
            target$stored
        }
        return(sink)
    }
    if (!dir.create(dir, showWarnings = FALSE) ||
        !dir.create(records, showWarnings = FALSE)) {
        .stop("cannot write 'output' in '", dirname(target$path), "'")
    }
    fid <- tryCatch(suppressWarnings(rhdf5::H5Fcreate(h5)),
                    error = function(e) NULL)
    if (is.null(fid)) {
        .stop("cannot write 'output' in '", dirname(target$path), "'")
    }
    on.exit(rhdf5::H5Fclose(fid))
    # A storage chunk spans whole fit chunks of genes, so every write fills
    # whole storage chunks; about a million values each. No compression: the
    # values are noisy doubles, and the manager must keep up with the
    # workers.
    # Columns are split evenly, so the last storage chunk is not mostly
    # padding.
    rows <- max(1L, min(n_genes, chunk_rows))
    cols <- max(1L, min(n_cells, floor(2^20 / rows)))
    cols <- as.integer(ceiling(n_cells / ceiling(n_cells / cols)))
    for (name in .disk_matrices) {
        rhdf5::h5createDataset(fid, name, dims = c(n_genes, n_cells),
                               storage.mode = "double",
                               H5type = .precisions[[target$precision]],
                               chunk = c(rows, cols), level = 0L)
    }
    .save_atomic(identity, file.path(dir, "run.rds"))
    sink
}

.sink_write <- function(sink, rows, res) {
    if (any(diff(rows) != 1L)) {
        .stop("internal: a chunk of genes is not a contiguous range")
    }
    .sink_rows(sink$partial, sink$n_cells, rows, res)
    # Only now, with the rows in the file, is the chunk recorded as stored.
    first <- rows[1L]
    last <- rows[length(rows)]
    .save_atomic(list(first = first, last = last, mu = res$mu,
                      var_mu = res$var_mu, var = res$var, lik = res$lik,
                      var_k = res$var_k, warnings = res$warnings),
                 file.path(sink$records, paste0(first, "-", last, ".rds")))
}

# The rows of one chunk into the file being filled, flushed and closed.
.sink_rows <- function(partial, n_cells, rows, res) {
    values <- list(delta = res$delta, var_delta = res$var_delta,
                   logexpr = res$delta + res$mu)
    fid <- rhdf5::H5Fopen(partial, flags = "H5F_ACC_RDWR")
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid))
    for (name in .disk_matrices) {
        rhdf5::h5write(values[[name]], fid, name,
                       start = c(rows[1L], 1L),
                       count = c(length(rows), n_cells))
    }
    rhdf5::H5Fflush(fid)
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    invisible(NULL)
}

# Writes the per-gene results and the names, moves the file into place and
# returns the matrices as HDF5Array objects.
.sink_close <- function(sink, dimnames, small) {
    f <- sink$partial
    small$params$precision <- sink$precision
    fid <- rhdf5::H5Fopen(f, flags = "H5F_ACC_RDWR")
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid))
    # A run killed while closing left some of these behind; they are
    # written again in full. The names' datasets stay attached to the
    # matrices as their scales, and a dangling attachment makes writing
    # the names again fail, so it goes with them.
    present <- rhdf5::h5ls(fid, recursive = FALSE)$name
    for (name in setdiff(present, .disk_matrices)) {
        rhdf5::h5delete(fid, name)
    }
    for (name in intersect(present, .disk_matrices)) {
        .h5_detach_scales(fid, name)
    }
    for (name in names(small)) {
        value <- small[[name]]
        if (is.list(value)) {
            rhdf5::h5createGroup(fid, name)
            for (item in names(value)) {
                rhdf5::h5write(value[[item]], fid, paste0(name, "/", item))
            }
        } else {
            rhdf5::h5write(value, fid, name)
        }
    }
    rhdf5::H5Fclose(fid)
    closed <- TRUE
    # HDF5Array writes the names by file name, so only once this run's own
    # handle is closed.
    if (!all(vapply(dimnames, is.null, TRUE))) {
        for (name in .disk_matrices) {
            .h5_by_name(HDF5Array::h5writeDimnames(dimnames, f, name))
        }
    }
    if (file.exists(sink$path)) {
        .stop("'output' appeared while the fit ran: '", sink$path,
              "'; the results were not written over it")
    }
    why <- .quiet_rename(f, sink$path)
    if (!is.null(why)) {
        .stop("could not move the results to '", sink$path, "' (", why, ")")
    }
    unlink(sink$dir, recursive = TRUE)
    .on_disk_matrices(sink$path)
}

.h5_detach_scales <- function(fid, name) {
    did <- rhdf5::H5Dopen(fid, name)
    on.exit(rhdf5::H5Dclose(did))
    if (rhdf5::H5Aexists(did, "DIMENSION_LIST")) {
        rhdf5::H5Adelete(did, "DIMENSION_LIST")
    }
    invisible()
}

# The three matrices of a results file, as HDF5Array objects.
.on_disk_matrices <- function(path) {
    stats::setNames(lapply(.disk_matrices, function(name) {
        .h5_by_name(HDF5Array::HDF5Array(path, name))
    }), .disk_matrices)
}

# rhdf5, called with a file name (as HDF5Array calls it), warns that "an
# open HDF5 file handle exists" whenever any handle is open in the session:
# the user's own, or the read-only one an input is read through. It says
# nothing about these calls, none of which reads a file being written, and
# advises closing every handle; it is muffled, and only it.
.h5_by_name <- function(code) {
    withCallingHandlers(code, warning = function(w) {
        if (grepl("open HDF5 file handle exists", conditionMessage(w),
                  fixed = TRUE)) {
            invokeRestart("muffleWarning")
        }
    })
}

# A run that stops before the end keeps what it stored, for resume = TRUE.
# Its handles are closed where they were opened.
.sink_keep <- function(sink) {
    if (!is.null(sink) && dir.exists(sink$dir)) {
        message("The genes stored so far are kept in '", sink$dir, "'; ",
                "call again with resume = TRUE (command line: --resume) ",
                "to fit only the rest.")
    }
}

#' Open a results file written by infer_expression()
#'
#' Rebuilds the fit that [infer_expression()] returned with `output = file`:
#' the per-gene results are read into memory, and `delta`, `var_delta` and
#' the log expression stay on disk as `HDF5Array` objects.
#'
#' @param file Path of the HDF5 file.
#' @return An object of class `quorvel`, as [infer_expression()] returns.
#' @examples
#' if (requireNamespace("HDF5Array", quietly = TRUE)) {
#'     counts <- pbmc_small_counts()
#'     file <- tempfile(fileext = ".h5")
#'     fit <- infer_expression(counts[1:5, ],
#'                             cell_totals = Matrix::colSums(counts),
#'                             bin_count = 20L, output = file)
#'     again <- read_quorvel_h5(file)
#'     logexpr(again)[, 1:3]
#'     unlink(file)
#' }
#' @export
read_quorvel_h5 <- function(file) {
    if (!is.character(file) || length(file) != 1L || is.na(file)) {
        .stop("'file' must be a single file name")
    }
    if (!file.exists(file)) {
        .stop("'file' does not exist: '", file, "'")
    }
    .need_hdf5(paste0("to read '", file, "'"))
    path <- normalizePath(file)
    if (!isTRUE(rhdf5::H5Fis_hdf5(path))) {
        .stop("'file' is not an HDF5 file: '", file, "'")
    }
    fid <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    on.exit(rhdf5::H5Fclose(fid))
    listing <- rhdf5::h5ls(fid, recursive = TRUE)
    names_in <- sub("^/+", "", file.path(listing$group, listing$name))
    needed <- c(.disk_matrices, "mu", "var_mu", "var", "lik", "var_k",
                "cell_totals", "params")
    missing <- setdiff(needed, names_in)
    if (length(missing)) {
        .stop("'file' is not a results file of infer_expression() ('",
              file, "' lacks ", .some(missing), ")")
    }
    read <- function(name) as.vector(rhdf5::h5read(fid, name))
    on_disk <- .on_disk_matrices(path)
    genes <- rownames(on_disk$delta)
    p <- rhdf5::h5read(fid, "params")
    params <- list(var_min = as.double(p$var_min),
                   var_max = as.double(p$var_max),
                   bin_count = as.integer(p$bin_count),
                   prior_a = as.double(p$prior_a),
                   prior_b = as.double(p$prior_b))
    mu <- stats::setNames(read("mu"), genes)
    lik <- rhdf5::h5read(fid, "lik")
    dim(lik) <- c(length(mu), params$bin_count)
    dimnames(lik) <- list(genes, NULL)
    warnings <- character()
    if ("warnings" %in% names_in) {
        warnings <- stats::setNames(read("warnings"), read("warned_genes"))
    }
    precision <- if (is.null(p$precision)) "double" else
        as.character(p$precision)
    structure(
        list(mu = mu,
             var_mu = stats::setNames(read("var_mu"), genes),
             var = stats::setNames(read("var"), genes),
             delta = on_disk$delta, var_delta = on_disk$var_delta,
             lik = lik, var_k = read("var_k"), params = params,
             cell_totals = read("cell_totals"), warnings = warnings,
             logexpr = on_disk$logexpr,
             output = list(file = path, precision = precision)),
        class = "quorvel")
}

# The fit of a results file that was moved to `file`: its matrices opened
# there, nothing read again.
.fit_moved <- function(fit, file) {
    path <- normalizePath(file)
    on_disk <- .on_disk_matrices(path)
    fit[names(on_disk)] <- on_disk
    fit$output$file <- path
    fit
}
