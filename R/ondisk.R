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

# Validates `output`, `precision` and `resume` before any work, and claims
# the output for this run (released by .release_target()); returns NULL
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
    if (!dir.exists(dirname(path))) {
        .stop("'output' is in a directory that does not exist: '",
              dirname(output), "'")
    }
    partial <- .partial_dir(path)
    lock <- .lock_file(path)
    # Claimed before anything is looked at: a run still writing is told
    # apart from one that was stopped.
    .claim(lock, paste0("'output' ('", output, "')"),
           "choose another file")
    keep <- FALSE
    on.exit(if (!keep) .release_claim(lock))
    interrupted <- dir.exists(partial)
    if (interrupted && !file.exists(file.path(partial, "run.rds"))) {
        # Stopped before it stored anything: only temporary files, which
        # no run reads. With the claim held, nobody writes there now.
        unlink(partial, recursive = TRUE)
        interrupted <- FALSE
    }
    if (file.exists(path)) {
        # The run that wrote it was stopped after moving it into place and
        # before removing its partial results: it is complete, and a
        # resume assembles it again from them, to the same bits.
        if (!interrupted) {
            .stop("'output' already exists: '", output, "'; remove it or ",
                  "choose another file")
        }
        if (!resume) {
            .stop("'output' already exists: '", output, "', beside the ",
                  "partial results of the run that wrote it ('", partial,
                  "'), which was stopped while finishing; finish that run ",
                  "with resume = TRUE (command line: --resume), or remove ",
                  "both to start again")
        }
    }
    if (interrupted && !resume) {
        .stop("'output' has the partial results of an interrupted run: '",
              partial, "'; finish that run with resume = TRUE (command ",
              "line: --resume), or remove it to start again")
    }
    if (resume && !interrupted) {
        .stop("'resume = TRUE' was given, but there is nothing to resume: ",
              "no run writing '", output, "' was interrupted (its partial ",
              "results would be in '", partial, "'); call again without ",
              "it to start the run")
    }
    keep <- TRUE
    list(path = path, precision = precision, partial = partial,
         resume = resume, lock = lock)
}

# The claim of a run on its output, released when the run ends.
.release_target <- function(target) {
    .release_claim(target$lock)
}

# The partial results of a run writing `path`: a directory beside it, named
# after it, so that a later call with the same `output` finds them.
.partial_dir <- function(path) {
    file.path(dirname(path), paste0(".", basename(path), ".partial"))
}

# The lock of a run writing `path`, beside it (the partial directory comes
# and goes with the run).
.lock_file <- function(path) {
    file.path(dirname(path), paste0(".", basename(path), ".lock"))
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
# before any work. A record that cannot be read, or whose cells are
# missing, is named and dropped: its genes are fitted again.
.resume_records <- function(target, identity) {
    dir <- target$partial
    run <- file.path(dir, "run.rds")
    if (!file.exists(run) || !dir.exists(file.path(dir, "cells"))) {
        .stop("the partial results in '", dir, "' are incomplete or of an ",
              "older version of Quorvel (they lack ",
              if (!file.exists(run)) "run.rds" else "cells/",
              "); remove them to start again")
    }
    was <- tryCatch(readRDS(run), error = function(e) {
        .stop("the partial results in '", dir, "' are damaged (run.rds: ",
              conditionMessage(e), "); remove them to start again")
    })
    .check_identity(was, identity, dir)
    files <- list.files(file.path(dir, "chunks"),
                        pattern = "^[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
    records <- list()
    for (f in files) {
        why <- NULL
        rec <- tryCatch(readRDS(f), error = function(e) {
            why <<- conditionMessage(e)
            NULL
        })
        if (is.null(why)) {
            why <- .record_fault(rec, f, identity, dir)
        }
        if (!is.null(why)) {
            message("The stored chunk '", f, "' is damaged (", why, "); ",
                    "its genes are fitted again.")
            unlink(f)
            next
        }
        records[[length(records) + 1L]] <- rec
    }
    records[order(vapply(records, function(r) r$first, numeric(1L)))]
}

# What is wrong with a chunk's record, or NULL.
.record_fault <- function(rec, file, identity, dir) {
    n <- identity$genes
    if (!is.list(rec) || !is.numeric(rec$first) || !is.numeric(rec$last) ||
        length(rec$first) != 1L || length(rec$last) != 1L ||
        !identical(basename(file), paste0(rec$first, "-", rec$last, ".rds"))) {
        return("not a record of a chunk of genes")
    }
    k <- rec$last - rec$first + 1
    if (rec$first < 1 || rec$last > n || k < 1) {
        return("its genes are outside the run's")
    }
    if (length(rec$mu) != k || length(rec$var_mu) != k ||
        length(rec$var) != k || !identical(dim(rec$lik),
                                           as.integer(c(k, identity$bin_count)))) {
        return("its results have the wrong size")
    }
    cells <- file.path(dir, "cells", rec$cells$file)
    if (!is.character(rec$cells$file) || !file.exists(cells)) {
        return("its cells' results are missing")
    }
    if (!identical(file.size(cells), rec$cells$size)) {
        return(paste0("its cells' results '", cells, "' hold ",
                      file.size(cells), " bytes, not ", rec$cells$size))
    }
    NULL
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

# The partial directory of a run, each chunk of genes in files of its own,
# each written durably (.write_durable()):
#   run.rds           the run's identity, and the layout of the final file
#   cells/F-L.cells   genes F to L: delta and var_delta, written by whoever
#                     fitted them (the manager, or a worker that sees this
#                     directory)
#   chunks/F-L.rds    their per-gene results, and the size of the cells'
#                     file: written last, by the manager. Genes F to L are
#                     stored once, and only once, this file has its name.
# No write touches another chunk's file, so a writer killed at any moment
# leaves at worst a temporary file, never read. When every gene is stored,
# .sink_close() copies the chunks into results.h5.tmp, and renames that to
# `output` once complete; a resume with every gene stored only repeats that
# step. `resume = TRUE` reads the records back and fits only the genes they
# lack.
.sink_open <- function(target, n_genes, n_cells, chunk_rows, identity) {
    dir <- target$partial
    records <- file.path(dir, "chunks")
    cells <- file.path(dir, "cells")
    sink <- list(path = target$path, dir = dir, records = records,
                 cells = cells, precision = target$precision,
                 n_genes = n_genes, n_cells = n_cells, stored = list())
    if (target$resume) {
        sink$stored <- if (is.null(target$stored)) {
            .resume_records(target, identity)
        } else {
            target$stored
        }
        sink$layout <- readRDS(file.path(dir, "run.rds"))$layout
        sink$replace <- file.exists(target$path)
        # Left by writers that were killed; nobody else writes here now.
        unlink(list.files(dir, pattern = "\\.tmp(-[0-9]+)?$",
                          recursive = TRUE, full.names = TRUE))
        return(sink)
    }
    if (!dir.create(dir, showWarnings = FALSE) ||
        !dir.create(records, showWarnings = FALSE) ||
        !dir.create(cells, showWarnings = FALSE)) {
        .stop("cannot write 'output' in '", dirname(target$path), "': ",
              "cannot create the directory '", dir, "'; make it writable")
    }
    # A storage chunk of the final file spans whole fit chunks of genes;
    # about a million values each. No compression: the values are noisy
    # doubles. Columns are split evenly, so the last storage chunk is not
    # mostly padding. Fixed here, so that a resume in chunks of another
    # size lays out the file the same.
    rows <- max(1L, min(n_genes, chunk_rows))
    cols <- max(1L, min(n_cells, floor(2^20 / rows)))
    cols <- as.integer(ceiling(n_cells / ceiling(n_cells / cols)))
    sink$layout <- c(rows, cols)
    .sync_dir(dirname(dir))
    .write_durable(c(identity, list(layout = sink$layout)),
                   file.path(dir, "run.rds"))
    sink
}

.sink_write <- function(sink, rows, res) {
    if (any(diff(rows) != 1L)) {
        .stop("internal: a chunk of genes is not a contiguous range")
    }
    cells <- .store_cells(sink$cells, rows, res)
    # Only now, with its cells stored, is the chunk recorded as stored.
    first <- rows[1L]
    last <- rows[length(rows)]
    .write_durable(list(first = first, last = last, mu = res$mu,
                        var_mu = res$var_mu, var = res$var, lik = res$lik,
                        var_k = res$var_k, warnings = res$warnings,
                        cells = cells),
                   file.path(sink$records, paste0(first, "-", last, ".rds")))
}

# The cells' results of genes `rows` into a file of their own in `dir`;
# returns what the record keeps of it. Called by the manager or by a worker
# that sees the directory.
.store_cells <- function(dir, rows, res) {
    name <- paste0(rows[1L], "-", rows[length(rows)], ".cells")
    file <- file.path(dir, name)
    .write_durable(list(delta = res$delta, var_delta = res$var_delta), file)
    list(file = name, size = file.size(file))
}

# The final file, assembled from the stored chunks under a temporary name
# and moved to `output` once complete; the partial directory then goes.
# Returns the matrices as HDF5Array objects.
.sink_close <- function(sink, dimnames, small) {
    small$params$precision <- sink$precision
    records <- .resume_records(list(partial = sink$dir),
                               list(genes = sink$n_genes,
                                    bin_count = ncol(small$lik)))
    covered <- integer(sink$n_genes)
    for (rec in records) {
        covered[rec$first:rec$last] <- covered[rec$first:rec$last] + 1L
    }
    if (any(covered != 1L)) {
        .stop("the partial results in '", sink$dir, "' lack ",
              sum(covered == 0L), " of ", sink$n_genes, " genes; call ",
              "again with resume = TRUE (command line: --resume) to fit ",
              "them")
    }
    tmp <- file.path(sink$dir, "results.h5.tmp")
    .check_room(sink, tmp)
    unlink(tmp)
    .kill_point()
    tryCatch(.assemble(sink, records, tmp, small, dimnames),
             error = function(e) {
                 unlink(tmp)
                 .assembly_failed(tmp, e)
             })
    why <- .Call(`_Quorvel_durable`, "sync", tmp, NULL)
    if (!is.null(why)) {
        unlink(tmp)
        .write_failed(tmp, why)
    }
    if (file.exists(sink$path) && !isTRUE(sink$replace)) {
        .stop("'output' appeared while the fit ran: '", sink$path,
              "'; the results were not written over it")
    }
    .kill_point()
    why <- .quiet_rename(tmp, sink$path)
    if (!is.null(why)) {
        .stop("could not move the results to '", sink$path, "' (", why, ")")
    }
    .sync_dir(dirname(sink$path))
    .kill_point()
    unlink(sink$dir, recursive = TRUE)
    .on_disk_matrices(sink$path)
}

.assemble <- function(sink, records, tmp, small, dimnames) {
    fid <- rhdf5::H5Fcreate(tmp)
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid))
    for (name in .disk_matrices) {
        rhdf5::h5createDataset(fid, name, dims = c(sink$n_genes, sink$n_cells),
                               storage.mode = "double",
                               H5type = .precisions[[sink$precision]],
                               chunk = sink$layout, level = 0L)
    }
    for (rec in records) {
        file <- file.path(sink$cells, rec$cells$file)
        cells <- tryCatch(readRDS(file), error = function(e) {
            # Its genes are fitted again by the resume.
            unlink(file.path(sink$records,
                             paste0(rec$first, "-", rec$last, ".rds")))
            .stop("the stored chunk '", file, "' is damaged (",
                  conditionMessage(e), "); call again with resume = TRUE ",
                  "(command line: --resume) to fit its genes again")
        })
        values <- list(delta = cells$delta, var_delta = cells$var_delta,
                       logexpr = cells$delta + rec$mu)
        .kill_point()
        for (name in .disk_matrices) {
            rhdf5::h5write(values[[name]], fid, name,
                           start = c(rec$first, 1L),
                           count = c(rec$last - rec$first + 1L, sink$n_cells))
        }
    }
    .kill_point()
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
        .kill_point()
        for (name in .disk_matrices) {
            .h5_by_name(HDF5Array::h5writeDimnames(dimnames, tmp, name))
        }
    }
    invisible()
}

# The final file needs about this much room; a device with less is said to
# be full before a byte is written.
.check_room <- function(sink, tmp) {
    bytes <- if (sink$precision == "single") 4 else 8
    need <- length(.disk_matrices) * bytes * as.double(sink$n_genes) *
        sink$n_cells
    free <- .free_bytes(sink$dir)
    if (!is.na(free) && free < need) {
        .stop("could not write '", tmp, "' (no space left on device: the ",
              "results file needs about ", .format_bytes(need), ", and ",
              .format_bytes(free), " are free); make room on that device, ",
              "then call again with resume = TRUE (command line: --resume) ",
              "to assemble it without fitting again")
    }
    invisible()
}

# HDF5's errors on a full disk name neither the file nor the cause.
.assembly_failed <- function(tmp, e) {
    msg <- conditionMessage(e)
    if (!is.null(conditionCall(e))) {
        free <- .free_bytes(dirname(tmp))
        full <- !is.na(free) && free < 2^20
        .stop("could not write '", tmp, "' (",
              if (full) "no space left on device" else trimws(msg), ")",
              if (full) "; make room on that device", ", then call again ",
              "with resume = TRUE (command line: --resume) to assemble it ",
              "without fitting again")
    }
    stop(e)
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

# A run that stops before the end keeps what it stored, for resume = TRUE,
# and says how much that is. Its handles are closed where they were opened.
.sink_keep <- function(sink) {
    if (is.null(sink) || !dir.exists(sink$dir)) {
        return(invisible())
    }
    names <- list.files(sink$records, pattern = "^[0-9]+-[0-9]+\\.rds$")
    ends <- matrix(as.numeric(unlist(strsplit(sub("\\.rds$", "", names),
                                              "-"))), nrow = 2L)
    stored <- sum(ends[2L, ] - ends[1L, ] + 1)
    if (stored >= sink$n_genes) {
        message("Every gene is fitted and kept in '", sink$dir, "'; call ",
                "again with resume = TRUE (command line: --resume) to ",
                "write '", basename(sink$path), "' from them, fitting ",
                "nothing again.")
    } else {
        message("The genes stored so far (", stored, " of ", sink$n_genes,
                ") are kept in '", sink$dir, "'; call again with resume = ",
                "TRUE (command line: --resume) to fit only the rest.")
    }
}

#' Open a results file written by infer_expression()
#'
#' Rebuilds the fit that [infer_expression()] returned with `output = file`:
#' the per-gene results are read into memory, and `delta`, `var_delta` and
#' the log expression stay on disk as `HDF5Array` objects. A file of a fit
#' with per-cell results for chosen genes (`per_cell =` names or a number)
#' holds every gene's summaries too, in its group `all_genes`, and gives
#' the same fit again.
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
    fit <- structure(
        list(mu = mu,
             var_mu = stats::setNames(read("var_mu"), genes),
             var = stats::setNames(read("var"), genes),
             delta = on_disk$delta, var_delta = on_disk$var_delta,
             lik = lik, var_k = read("var_k"), params = params,
             cell_totals = read("cell_totals"), warnings = warnings,
             logexpr = on_disk$logexpr,
             output = list(file = path, precision = precision)),
        class = "quorvel")
    if ("all_genes" %in% names_in) {
        fit <- .fit_from_all_genes(fit, function(name) {
            suppressWarnings(rhdf5::h5read(fid, name))
        })
    }
    fit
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
