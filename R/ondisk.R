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
    cells <- .cells_dir(path)
    if (!interrupted && file.exists(cells)) {
        # The per-cell results of an earlier results file of this name,
        # which may have been moved without them: never written over.
        .stop("'output' ('", output, "') would write its per-cell results ",
              "into '", cells, "', which exists already (left by an ",
              "earlier results file of that name); remove it, or choose ",
              "another file")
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

# The per-cell results of the results file `path`: one HDF5 file per chunk
# of genes, in a directory beside it, named after it. The results file maps
# its matrices onto them by paths relative to its own directory, so the
# pair can be moved together. Written there from the start, by whoever
# fits the chunk (the manager, or a cluster worker that sees the
# directory), so that no copy is made at the end.
.cells_dir <- function(path) {
    file.path(dirname(path), paste0(basename(path), ".cells"))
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
    if (!file.exists(run) || dir.exists(file.path(dir, "cells"))) {
        .stop("the partial results in '", dir, "' are incomplete or of an ",
              "older version of Quorvel (",
              if (!file.exists(run)) "they lack run.rds" else
                  "their per-cell results are inside them",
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
            why <- .record_fault(rec, f, identity, .cells_dir(target$path))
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

# What is wrong with a chunk's record, or NULL; `cells_dir`: the directory
# of the per-cell results.
.record_fault <- function(rec, file, identity, cells_dir) {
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
    if (!is.character(rec$cells$file) || length(rec$cells$file) != 1L) {
        return("not a record of a chunk of genes")
    }
    cells <- file.path(cells_dir, rec$cells$file)
    if (!file.exists(cells)) {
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

# A run's files, each chunk of genes in files of its own, each written
# durably (under a temporary name with the writer's pid, fsynced, renamed):
#   .NAME.partial/run.rds         the run's identity
#   NAME.cells/F-L.h5             genes F to L: delta, var_delta and logexpr
#                                 (.cells_dir()), written by whoever fitted
#                                 them: the manager, or a cluster worker
#   .NAME.partial/chunks/F-L.rds  their per-gene results, and the size of
#                                 the cells' file: written last, by the
#                                 manager, once it has checked that file.
#                                 Genes F to L are stored once, and only
#                                 once, this file has its name.
# No write touches another chunk's file, so a writer killed at any moment
# leaves at worst a temporary file, never read. When every gene is stored,
# .sink_close() writes results.h5.tmp, whose matrices are virtual datasets
# over the chunks' files, with the per-gene results, and renames it to
# `output` once complete; a resume with every gene stored only repeats that
# step. `resume = TRUE` reads the records back and fits only the genes they
# lack.
.sink_open <- function(target, n_genes, n_cells, identity) {
    dir <- target$partial
    records <- file.path(dir, "chunks")
    cells <- .cells_dir(target$path)
    sink <- list(path = target$path, dir = dir, records = records,
                 cells = cells, precision = target$precision,
                 n_genes = n_genes, n_cells = n_cells, stored = list())
    if (target$resume) {
        sink$stored <- if (is.null(target$stored)) {
            .resume_records(target, identity)
        } else {
            target$stored
        }
        sink$replace <- file.exists(target$path)
        .make_cells_dir(cells)
        # Left by writers that were killed (the manager, or workers lost on
        # the way); nobody else writes here now.
        unlink(c(list.files(dir, pattern = "\\.tmp(-[0-9]+)?$",
                            recursive = TRUE, full.names = TRUE),
                 list.files(cells, pattern = "\\.tmp(-[0-9]+)?$",
                            full.names = TRUE)))
        return(sink)
    }
    if (!dir.create(dir, showWarnings = FALSE) ||
        !dir.create(records, showWarnings = FALSE)) {
        .stop("cannot write 'output' in '", dirname(target$path), "': ",
              "cannot create the directory '", dir, "'; make it writable")
    }
    .sync_dir(dirname(dir))
    .write_durable(identity, file.path(dir, "run.rds"))
    # Made only now: a partial directory without run.rds, removed by the
    # next run, never leaves a directory of per-cell results behind.
    .make_cells_dir(cells)
    sink
}

.make_cells_dir <- function(cells) {
    if (!dir.exists(cells)) {
        if (!dir.create(cells, showWarnings = FALSE)) {
            .stop("cannot write 'output' in '", dirname(cells), "': cannot ",
                  "create the directory '", cells, "'; make it writable")
        }
        .sync_dir(dirname(cells))
    }
    invisible(cells)
}

.sink_write <- function(sink, rows, res) {
    if (any(diff(rows) != 1L)) {
        .stop("internal: a chunk of genes is not a contiguous range")
    }
    cells <- res$cells
    if (is.null(cells)) {
        cells <- .store_cells(sink$cells, rows, res, sink$precision)
    } else {
        # Written by the worker that fitted the chunk: counted only once
        # it is found whole, as the worker left it.
        why <- .cells_fault(sink$cells, cells, length(rows), sink$n_cells,
                            sink$precision)
        if (!is.null(why)) {
            .stop("the per-cell results of genes ", rows[1L], "-",
                  rows[length(rows)], " that a worker wrote are not as it ",
                  "left them (", why, "); is another run writing '",
                  sink$cells, "'? Call again with resume = TRUE (command ",
                  "line: --resume) to fit them again")
        }
    }
    # Only now, with its cells stored, is the chunk recorded as stored.
    first <- rows[1L]
    last <- rows[length(rows)]
    .write_durable(list(first = first, last = last, mu = res$mu,
                        var_mu = res$var_mu, var = res$var, lik = res$lik,
                        var_k = res$var_k, warnings = res$warnings,
                        cells = cells),
                   file.path(sink$records, paste0(first, "-", last, ".rds")))
}

# The cells' results of genes `rows` (delta, var_delta, and logexpr =
# delta + mu, in `precision`) into a file of their own in `dir`, durably;
# returns what the record keeps of it. Called by the manager or by the
# cluster worker that fitted them. Two writers of one chunk (a worker
# thought lost that finished after all) write the same bytes, each under a
# temporary name of its own.
.store_cells <- function(dir, rows, res, precision) {
    name <- paste0(rows[1L], "-", rows[length(rows)], ".h5")
    file <- file.path(dir, name)
    tmp <- paste0(file, ".tmp-", Sys.getpid())
    .kill_point()
    why <- .Call(`_Quorvel_durable`, "h5cells", tmp, list(
        delta = .as_double(res$delta), var_delta = .as_double(res$var_delta),
        mu = .as_double(res$mu), single = precision == "single",
        cells = 0L))
    if (is.null(why)) {
        why <- .Call(`_Quorvel_durable`, "sync", tmp, NULL)
    }
    if (!is.null(why)) {
        unlink(tmp)
        .write_failed(file, .hdf5_reason(why, dir))
    }
    .kill_point()
    why <- .quiet_rename(tmp, file)
    if (!is.null(why)) {
        unlink(tmp)
        .write_failed(file, why)
    }
    .sync_dir(dir)
    list(file = name, size = file.size(file))
}

.as_double <- function(x) {
    if (is.double(x)) x else {
        storage.mode(x) <- "double"
        x
    }
}

# HDF5 says only that it failed; a full disk is named as what it is.
.hdf5_reason <- function(why, dir) {
    free <- .free_bytes(dir)
    if (!is.na(free) && free < 2^20) "write: No space left on device" else why
}

# What is wrong with a chunk's file of per-cell results `cells` (as a
# record keeps it: its name and size) of `genes` genes, or NULL.
.cells_fault <- function(dir, cells, genes, n_cells, precision) {
    file <- file.path(dir, cells$file)
    if (!file.exists(file)) {
        return(paste0("'", file, "' is missing"))
    }
    if (!identical(file.size(file), cells$size)) {
        return(paste0("'", file, "' holds ", file.size(file), " bytes, not ",
                      cells$size))
    }
    why <- .Call(`_Quorvel_durable`, "h5check", file, list(
        genes = genes, cells = n_cells, single = precision == "single"))
    if (!is.null(why)) {
        return(paste0("'", file, "': ", why))
    }
    NULL
}

# The final file, assembled from the stored chunks under a temporary name
# and moved to `output` once complete; the partial directory then goes.
# Its matrices are virtual datasets over the chunks' files, which stay
# beside it: nothing per cell is read or copied. Returns the matrices as
# HDF5Array objects.
.sink_close <- function(sink, dimnames, small) {
    small$params$precision <- sink$precision
    records <- .resume_records(list(partial = sink$dir, path = sink$path),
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
    # Left by workers lost while writing (killed, or cancelled with their
    # job); every worker of the run has stopped.
    unlink(list.files(sink$cells, pattern = "\\.tmp-[0-9]+$",
                      full.names = TRUE))
    for (rec in records) {
        # Whole as recorded (.resume_records() checked the size), and
        # readable, with the datasets the results file maps.
        why <- .cells_fault(sink$cells, rec$cells, rec$last - rec$first + 1,
                            sink$n_cells, sink$precision)
        if (!is.null(why)) {
            # Its genes are fitted again by the resume.
            unlink(file.path(sink$records,
                             paste0(rec$first, "-", rec$last, ".rds")))
            .stop("the stored chunk ", why, "; call again with resume = ",
                  "TRUE (command line: --resume) to fit its genes again")
        }
    }
    small$cell_files <- list(
        name = vapply(records, function(r) r$cells$file, ""),
        size = vapply(records, function(r) as.double(r$cells$size), 0))
    tmp <- file.path(sink$dir, "results.h5.tmp")
    .check_room(sink, tmp, small)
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
    # The virtual datasets, in this package's own HDF5 calls (rhdf5 has
    # none that makes them); the file is closed before rhdf5 opens it.
    why <- .Call(`_Quorvel_durable`, "h5virtual", tmp, list(
        genes = sink$n_genes, cells = sink$n_cells,
        single = sink$precision == "single",
        first = as.integer(vapply(records, function(r) r$first, 0)),
        last = as.integer(vapply(records, function(r) r$last, 0)),
        sources = file.path(basename(sink$cells), small$cell_files$name)))
    if (!is.null(why)) {
        .stop("could not write '", tmp, "' (", .hdf5_reason(why, sink$dir),
              ")")
    }
    .kill_point()
    fid <- rhdf5::H5Fopen(tmp, flags = "H5F_ACC_RDWR")
    closed <- FALSE
    on.exit(if (!closed) rhdf5::H5Fclose(fid))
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

# The final file holds only the per-gene results and the map of the
# chunks' files (the per-cell results are in place already); a device
# with less room than that, with a margin for HDF5's own structures, is
# said to be full before a byte is written.
.check_room <- function(sink, tmp, small) {
    need <- 2^20 + 2 * as.double(utils::object.size(small)) +
        256 * length(small$cell_files$name) * length(.disk_matrices)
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

# The three matrices of a results file, as HDF5Array objects, once their
# chunks' files are found whole beside it (`virtual`: the result of that
# check, if made already).
.on_disk_matrices <- function(path, virtual = .check_cell_files(path)) {
    stats::setNames(lapply(.disk_matrices, function(name) {
        .h5_by_name(if (virtual) {
            tryCatch(HDF5Array::HDF5Array(path, name), error = function(e) {
                HDF5Array::HDF5Array(.virtual_seed(path, name))
            })
        } else {
            HDF5Array::HDF5Array(path, name)
        })
    }), .disk_matrices)
}

# HDF5Array's seed of a virtual dataset, where HDF5Array(file, name)
# fails on one: it asks rhdf5 for the dataset's storage layout, which
# rhdf5 2.42 cannot name for a virtual one. The seed is made here as it
# would be, with no storage chunks (a virtual dataset has none); reading
# goes through HDF5's ordinary calls, as for any dataset.
.virtual_seed <- function(path, name) {
    dims <- .h5_by_name(rhdf5::h5ls(path))
    dims <- dims$dim[dims$name == name & dims$group == "/"]
    dim <- as.integer(strsplit(dims, " x ", fixed = TRUE)[[1L]])
    seed <- methods::new("HDF5ArraySeed")
    seed@filepath <- path
    seed@name <- name
    seed@dim <- dim
    seed@first_val <- if (all(dim > 0L)) {
        as.vector(.h5_by_name(rhdf5::h5read(path, name,
                                            index = list(1L, 1L))))
    } else double()
    seed
}

# A virtual dataset reads a source file that is missing, or that it cannot
# open, as fill values (NaN here), without an error: every chunk's file is
# checked against the sizes the results file recorded, and the open-file
# limit raised to hold them all, since a read keeps each file it touches
# open until it ends. A file whose matrices were copied in (older
# versions) has nothing to check. TRUE if the matrices are virtual.
.check_cell_files <- function(path) {
    mapped <- .Call(`_Quorvel_durable`, "h5sources", path, "delta")
    if (is.null(mapped)) {
        return(FALSE)
    }
    if (is.character(mapped)) {
        .stop("cannot read '", path, "' (", mapped, ")")
    }
    listed <- .h5_by_name(rhdf5::h5read(path, "cell_files"))
    files <- file.path(dirname(path), mapped$files)
    size <- listed$size[match(basename(mapped$files), listed$name)]
    found <- file.size(files)
    bad <- which(is.na(found) | is.na(size) | found != size)
    if (length(bad)) {
        f <- files[bad[1L]]
        .stop("the results file '", path, "' lacks its per-cell results: ",
              "its chunk file '", f, "' is ",
              if (is.na(found[bad[1L]])) "missing" else
                  paste0("damaged (", found[bad[1L]], " bytes, not ",
                         size[bad[1L]], ")"),
              if (length(bad) > 1L) paste0(", and ", length(bad) - 1L,
                                           " more"),
              "; the results file reads them from the directory '",
              dirname(mapped$files[1L]), "' beside it: move the file ",
              "together with its '", dirname(mapped$files[1L]),
              "' directory")
    }
    # With a margin for everything else the session has open.
    want <- length(unique(files)) + 256
    limit <- .Call(`_Quorvel_durable`, "nofile", path, want)
    if (!is.na(limit) && limit < want) {
        warning("the results file '", path, "' reads its per-cell ",
                "results from ", length(unique(files)), " files, and this ",
                "process may open only ", limit, " files at once; a read ",
                "that needs more gives NaN for the rest. Raise the limit ",
                "before starting R (e.g. 'ulimit -n ", want, "'), or read ",
                "fewer genes at a time", call. = FALSE)
    }
    TRUE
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
#' The matrices are read from the chunks' files in the directory
#' `<file>.cells` beside `file` (see "Results on disk" in
#' [infer_expression()]): move the file together with that directory. A
#' missing or damaged chunk file is named in an error, since HDF5 would
#' read it as NaN. The open-file limit of the session is raised, where the
#' system allows, to hold every chunk's file; where it does not, a warning
#' gives the `ulimit -n` needed.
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
#'     unlink(c(file, paste0(file, ".cells")), recursive = TRUE)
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
    # Before rhdf5 opens it: this package's HDF5 calls (which may use a
    # copy of the library of their own) never open a file rhdf5 has open.
    virtual <- .check_cell_files(path)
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
    on_disk <- .on_disk_matrices(path, virtual)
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
