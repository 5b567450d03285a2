# Fitting loop: genes are split into chunks, each chunk carries only its own
# rows to the threads (or to a snow worker or cluster job), and the manager
# fills preallocated result matrices as chunks come back. Each gene is one
# call of the core, so results do not depend on chunking, threads or back
# end.

# Keep one chunk's counts under about this many entries, whatever the count
# of workers, so that a worker's share stays small on wide matrices.
.max_chunk_entries <- 1e7
# With results on disk the manager holds, for every chunk in flight, its
# counts and its returned results until they are written: smaller chunks
# keep that near a few hundred MB (bench/README.md, "Chunk plan").
.max_disk_chunk_entries <- 2.5e6
# The user's choice of genes per chunk, if any.
.chunk_option <- function() {
    size <- getOption("Quorvel.chunk_size")
    if (!is.null(size) && (!is.numeric(size) || length(size) != 1L ||
                           !is.finite(size) || size < 1 ||
                           size != round(size))) {
        .stop("option 'Quorvel.chunk_size' must be a positive whole ",
              "number of genes")
    }
    size
}

# Iterator over chunks, evaluated in the manager. A sparse matrix is handed
# over as the three slots of its cells x genes transpose, so workers need no
# Matrix methods and every gene is one contiguous column. `src` comes from
# .chunk_source(), which does that transpose once for every round of chunks
# a run needs; `ids` chooses the chunks and `on_send(id)` is told of each
# one handed out.
.chunk_iterator <- function(src, chunks, labels, ids, on_send) {
    counts <- src$counts
    delayed <- src$delayed
    sparse <- src$sparse
    k <- 0L
    function() {
        k <<- k + 1L
        if (k > length(ids)) {
            return(NULL)
        }
        id <- ids[[k]]
        idx <- chunks[[id]]
        if (isTRUE(src$staged)) {
            # Staged counts (R/staging.R): the worker reads its own genes.
            data <- .staging_chunk(counts, idx)
        } else if (sparse) {
            part <- if (delayed) {
                Matrix::t(.read_rows(counts, idx))
            } else {
                counts[, idx, drop = FALSE]
            }
            data <- list(p = part@p, i = part@i, x = part@x)
        } else if (delayed) {
            data <- .read_rows(counts, idx)
            dimnames(data) <- NULL
        } else {
            # Names travel once, in `labels`; dropping them here (not on the
            # whole matrix) avoids a copy of the input.
            data <- counts[idx, , drop = FALSE]
            dimnames(data) <- NULL
        }
        on_send(id)
        list(chunk = id, index = idx, labels = labels[idx], sparse = sparse,
             data = data)
    }
}

.chunk_source <- function(counts) {
    if (inherits(counts, "quorvel_staged")) {
        return(structure(list(counts = counts, delayed = FALSE, sparse = TRUE,
                              staged = TRUE), class = "quorvel_source"))
    }
    # A DelayedMatrix is read one chunk of genes at a time, here in the
    # manager, so that only one process touches the backend.
    delayed <- is(counts, "DelayedMatrix")
    sparse <- if (delayed) DelayedArray::is_sparse(counts) else
        !is.matrix(counts)
    if (sparse && !delayed) {
        counts <- Matrix::t(counts)
    }
    structure(list(counts = counts, delayed = delayed, sparse = sparse),
              class = "quorvel_source")
}

# Why the fit of a gene failed, for "the fit failed for ...". Running out
# of memory is no fault of the gene: it is named as what it is, with what
# the gene needed and the limit this process has, where one is known.
.gene_failure <- function(gene, n_cells, msg) {
    if (!.out_of_memory(msg)) {
        return(paste0("gene '", gene, "': ", msg))
    }
    limit <- .memory_limit()
    paste0("lack of memory: the process fitting gene '", gene, "' (",
           format(n_cells, big.mark = ",", scientific = FALSE), " cells) ",
           "could not allocate what it needs (", trimws(msg), ")",
           if (!is.null(limit)) paste0("; it may use at most ",
                                       .format_bytes(limit$bytes), " (",
                                       limit$what, ")"),
           "; give each worker more memory, or run fewer workers per ",
           "machine")
}

.out_of_memory <- function(msg) {
    grepl("bad_alloc|cannot allocate (vector|memory)", msg)
}

# The tightest memory limit of this process that is known: its address
# space (ulimit -v), or its control group's memory. NULL if none.
.memory_limit <- function() {
    found <- list()
    limits <- tryCatch(readLines("/proc/self/limits", warn = FALSE),
                       error = function(e) character())
    as_line <- grep("^Max address space", limits, value = TRUE)
    if (length(as_line)) {
        soft <- suppressWarnings(as.numeric(strsplit(trimws(sub(
            "^Max address space", "", as_line)), " +")[[1L]][1L]))
        if (is.finite(soft)) {
            found[[length(found) + 1L]] <- list(
                bytes = soft, what = "its address space limit, ulimit -v")
        }
    }
    for (f in c("/sys/fs/cgroup/memory.max",
                "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
        v <- suppressWarnings(as.numeric(tryCatch(
            readLines(f, n = 1L, warn = FALSE), error = function(e) NA)))
        # An unset limit reads as "max", or as a number near 2^63.
        if (length(v) == 1L && is.finite(v) && v < 2^60) {
            found[[length(found) + 1L]] <- list(
                bytes = v, what = "the memory limit of its control group")
        }
    }
    if (!length(found)) {
        return(NULL)
    }
    found[[which.min(vapply(found, `[[`, 0, "bytes"))]]
}

# The fit of a run (.new_run()) in four stages: the plan (chunks, and with
# results on disk the sink and what an interrupted run stored), the
# collector that takes each chunk's results as it comes back, the warnings,
# and the assembled fit.
.fit_all <- function(run) {
    costs <- .gene_costs(run$nonzeros, nrow(run$counts), ncol(run$counts),
                         run$params$bin_count)
    plan <- .fit_plan(run, costs)
    sink <- plan$sink
    finished <- FALSE
    on.exit(if (!finished) .sink_keep(sink), add = TRUE)
    got <- .collector(run, plan)
    if (length(plan$chunks)) {
        src <- .chunk_source(run$counts)
        make_iter <- function(ids, on_send) {
            .chunk_iterator(src, plan$chunks, plan$labels, ids, on_send)
        }
        params <- run$params
        params$per_cell <- !isFALSE(run$per_cell)
        # A second pass over chosen genes (R/per-cell.R) fits genes whose
        # console lines the first pass wrote; it writes none.
        params$second_pass <- isTRUE(run$second_pass)
        params$threads <- run$threads
        if (!is.null(plan$sink) && params$per_cell) {
            # For workers in other processes (R/threads.R, .fit_chunk());
            # this process's threads hand their results to the manager,
            # which writes the same files.
            params$store <- list(dir = plan$sink$cells,
                                 precision = plan$sink$precision)
        }
        .run_chunks(plan$chunks, plan$labels, make_iter, got$store,
                    run$BPPARAM, run$totals, params,
                    run$options$retries, started = got$prepare,
                    seconds = vapply(plan$chunks, function(rows) {
                        sum(costs[rows])
                    }, numeric(1L)))
    }
    res <- got$finish()
    # A second pass over chosen genes (R/per-cell.R) repeats the first
    # pass's warnings, which the run has raised already.
    res$warnings <- .fit_warnings(res, plan$labels,
                                  raise = !isTRUE(run$second_pass))
    fit <- .fit_assemble(run, res, sink)
    finished <- TRUE
    fit
}

# The chunks of genes to fit. With results on disk the sink is opened;
# genes stored by an interrupted run are taken as they are, and only the
# rest is fitted, in chunks split where stored genes interrupt them, so that
# every chunk stays one contiguous range.
.fit_plan <- function(run, costs) {
    counts <- run$counts
    n_genes <- nrow(counts)
    n_cells <- ncol(counts)
    genes <- rownames(counts)
    chunks <- .plan_chunks(costs, n_cells, BiocParallel::bpnworkers(run$BPPARAM),
                           if (is.null(run$output)) .max_chunk_entries else
                               .max_disk_chunk_entries,
                           size = run$options$chunk_size)
    plan <- list(labels = if (is.null(genes)) paste("gene", seq_len(n_genes))
                 else genes, chunks = chunks, sink = NULL, stored = list())
    if (is.null(run$output)) {
        return(plan)
    }
    identity <- .run_identity(dimnames(counts), run$totals, run$params,
                              run$output$precision, n_genes, n_cells)
    plan$sink <- .sink_open(run$output, n_genes, n_cells, identity)
    plan$stored <- plan$sink$stored
    have <- logical(n_genes)
    for (rec in plan$stored) {
        have[rec$first:rec$last] <- TRUE
    }
    if (any(have)) {
        chunks <- unlist(lapply(chunks, function(rows) {
            rows <- rows[!have[rows]]
            unname(split(rows, cumsum(c(1L, diff(rows) != 1L))))
        }), recursive = FALSE)
        plan$chunks <- chunks[lengths(chunks) > 0L]
    }
    plan
}

# Takes the results of each chunk (store) and of each stored record into
# preallocated results; finish() returns them once every gene is in. The
# results are plain local variables updated with `<<-` from the reducer:
# the matrices are modified in place, whereas going through an environment
# (`env$m[i, ] <- v`) would copy a whole matrix per chunk. The progress bar
# belongs to the caller's frame, which outlives this one.
.collector <- function(run, plan, envir = parent.frame()) {
    n_genes <- nrow(run$counts)
    genes <- rownames(run$counts)
    sink <- plan$sink
    mu <- var_mu <- var <- stats::setNames(rep(NA_real_, n_genes), genes)
    lik <- matrix(NA_real_, n_genes, run$params$bin_count,
                  dimnames = list(genes, NULL))
    var_k <- NULL
    # Kept in gene order, whatever order the chunks come back in.
    warned <- rep(NA_character_, n_genes)
    # Made once the threads have their first chunks (prepare), or when the
    # first chunk comes back: the manager allocates them while the threads
    # fit.
    delta <- var_delta <- NULL
    per_cell <- !isFALSE(run$per_cell)
    cell_matrices <- function() {
        if (is.null(sink) && is.null(delta) && per_cell) {
            delta <<- matrix(NA_real_, n_genes, ncol(run$counts),
                             dimnames = dimnames(run$counts))
            var_delta <<- matrix(NA_real_, n_genes, ncol(run$counts),
                                 dimnames = dimnames(run$counts))
        }
    }
    # The per-gene results of genes idx, from a chunk or a stored record.
    take <- function(idx, r) {
        mu[idx] <<- r$mu
        var_mu[idx] <<- r$var_mu
        var[idx] <<- r$var
        lik[idx, ] <<- r$lik
        if (is.null(var_k)) {
            var_k <<- r$var_k
        }
        warned[idx] <<- r$warnings
    }
    done <- 0L
    for (rec in plan$stored) {
        idx <- rec$first:rec$last
        take(idx, rec)
        done <- done + length(idx)
    }
    pb <- if (run$progress) .progress_bar(n_genes, done, envir)
    store <- function(res) {
        idx <- res$index
        if (!per_cell) {
            # Summaries only: nothing per cell came back.
        } else if (is.null(sink)) {
            cell_matrices()
            delta[idx, ] <<- res$delta
            var_delta[idx, ] <<- res$var_delta
        } else {
            .sink_write(sink, idx, res)
        }
        take(idx, res)
        if (!is.null(sink)) {
            # This chunk's results are garbage once written; collecting
            # now rather than at R's next threshold trims the manager's
            # peak a little.
            res <- NULL
            gc(verbose = FALSE, full = FALSE)
        }
        done <<- done + length(idx)
        if (!is.null(pb)) {
            cli::cli_progress_update(id = pb, set = done)
        }
    }
    finish <- function() {
        if (!is.null(pb)) {
            cli::cli_progress_done(id = pb)
        }
        if (done != n_genes) {
            .stop("internal: ", done, " of ", n_genes, " genes came back ",
                  "from the workers")
        }
        cell_matrices()
        list(mu = mu, var_mu = var_mu, var = var, lik = lik, var_k = var_k,
             warned = warned, delta = delta, var_delta = var_delta)
    }
    list(store = store, finish = finish, prepare = cell_matrices)
}

.progress_bar <- function(total, done, envir) {
    pb <- cli::cli_progress_bar(
        name = "Fitting genes", total = total, clear = FALSE,
        format = paste("{cli::pb_name} {cli::pb_bar} {cli::pb_percent}",
                       "| {cli::pb_current}/{cli::pb_total} genes",
                       "| ETA: {cli::pb_eta}"), .envir = envir)
    if (done) {
        cli::cli_progress_update(id = pb, set = done)
    }
    pb
}

# The genes that warned, named, in gene order; a gene left without finite
# numbers is reported even if the routine stayed silent about it. One R
# warning says how many there are.
.fit_warnings <- function(res, labels, raise = TRUE) {
    warned <- res$warned
    silent_nan <- is.na(warned) &
        !(is.finite(res$mu) & is.finite(res$var_mu) & is.finite(res$var))
    warned[silent_nan] <- "the fit gave no finite result"
    warnings <- stats::setNames(warned, labels)[!is.na(warned)]
    if (!length(warnings)) {
        return(character())
    }
    if (!raise) {
        return(warnings)
    }
    warning(length(warnings), " of ", length(warned), " genes raised ",
            "warnings during the fit or gave NaN (",
            .some(names(warnings), 3L), "); see the 'warnings' element of ",
            "the result", call. = FALSE)
    warnings
}

# The fit as infer_expression() returns it; with results on disk the sink
# is completed and its matrices come back as HDF5Array objects.
.fit_assemble <- function(run, res, sink) {
    fit <- list(mu = res$mu, var_mu = res$var_mu, var = res$var,
                delta = NULL, var_delta = NULL, lik = res$lik,
                var_k = res$var_k, params = run$params,
                cell_totals = run$totals, warnings = res$warnings)
    if (is.null(sink)) {
        fit$delta <- res$delta
        fit$var_delta <- res$var_delta
    } else {
        small <- .small_results(fit)
        # A second pass over chosen genes also stores every gene's
        # summaries (R/per-cell.R).
        small$all_genes <- run$all_genes
        on_disk <- .sink_close(sink, dimnames(run$counts), small)
        fit$delta <- on_disk$delta
        fit$var_delta <- on_disk$var_delta
        fit$logexpr <- on_disk$logexpr
        fit$output <- list(file = sink$path, precision = sink$precision)
    }
    structure(fit, class = "quorvel")
}

# What a results file holds besides the three matrices, enough to rebuild
# the fit with read_quorvel_h5().
.small_results <- function(fit) {
    p <- fit$params
    out <- list(mu = unname(fit$mu), var_mu = unname(fit$var_mu),
                var = unname(fit$var), lik = unname(fit$lik),
                var_k = fit$var_k, cell_totals = fit$cell_totals,
                params = p)
    if (length(fit$warnings)) {
        out$warnings <- unname(fit$warnings)
        out$warned_genes <- names(fit$warnings)
    }
    out
}
