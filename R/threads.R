# Fitting in native threads. One engine (src/r_threads.cpp) holds a pool of
# threads over the core for a run, or for one chunk on a cluster job. R's
# thread hands it chunks of genes and collects each chunk's results in
# order; it keeps the next chunks queued while it stores the last, so the
# threads fit while R writes. Messages come back per gene and are shown as
# the serial fit shows them.

# The threads of a run: `threads` if given, else a MulticoreParam's worker
# count, else the option Quorvel.threads, else the environment variable
# QUORVEL_THREADS, else 1; a default (not a value given) is capped by
# OMP_THREAD_LIMIT where that is set.
.resolve_threads <- function(threads, BPPARAM) {
    if (!is.null(threads)) {
        return(.check_threads(threads, "'threads'"))
    }
    if (is(BPPARAM, "MulticoreParam")) {
        return(as.integer(BiocParallel::bpnworkers(BPPARAM)))
    }
    n <- getOption("Quorvel.threads")
    what <- "option 'Quorvel.threads'"
    if (is.null(n)) {
        env <- Sys.getenv("QUORVEL_THREADS")
        what <- "environment variable QUORVEL_THREADS"
        n <- if (nzchar(env)) suppressWarnings(as.numeric(env)) else 1L
    }
    n <- .check_threads(n, what)
    limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT")))
    if (length(limit) == 1L && is.finite(limit) && limit >= 1) {
        n <- min(n, as.integer(limit))
    }
    n
}

.check_threads <- function(n, what) {
    if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 ||
        n != round(n) || n > 1024) {
        .stop(what, " must be a whole number of threads from 1 to 1024, ",
              "e.g. threads = 4 (it was ", deparse(n)[1L], ")")
    }
    as.integer(n)
}

.engine_open <- function(cell_totals, params) {
    .Call(`_Quorvel_threads`, "open", NULL, list(
        cell_totals = if (is.double(cell_totals)) cell_totals else
            as.double(cell_totals),
        params = params[c("var_min", "var_max", "bin_count", "prior_a",
                          "prior_b")],
        options = list(threads = if (is.null(params$threads)) 1L else
            params$threads,
            # Summaries only: no cell results at all.
            per_cell = !isFALSE(params$per_cell),
            # A second pass over chosen genes (R/per-cell.R) writes no
            # console lines: the first pass wrote them.
            console = !isTRUE(params$second_pass))))
}

.engine_close <- function(engine) {
    .Call(`_Quorvel_threads`, "close", engine, NULL)
    invisible()
}

# Hands a chunk (from .chunk_iterator()) to the threads: its counts as a
# matrix of genes in rows or as the compressed columns of its cells x genes
# transpose, and the order its genes are taken in, costliest first, so that
# the last chunk of a run ends with its cheapest genes. `faults`: the
# chunk's genes whose fit is to throw, for the tests of a failing fit.
.engine_submit <- function(engine, chunk, params, n_cells,
                           faults = integer()) {
    data <- chunk$data
    if (is.list(data) && !is.null(data$staged)) {
        data <- .staging_read_chunk(data)
    }
    n <- length(chunk$index)
    if (chunk$sparse) {
        x <- data$x
        if (!is.double(x) && !is.integer(x)) {
            x <- as.double(x)
        }
        data <- list(p = as.integer(data$p), i = as.integer(data$i), x = x)
        nonzeros <- diff(data$p)
    } else {
        if (!is.double(data) && !is.integer(data) && !is.logical(data)) {
            storage.mode(data) <- "double"
        }
        nonzeros <- if (n) .rowSums(data != 0, n, ncol(data), na.rm = TRUE)
    }
    costs <- .gene_costs(nonzeros, n, n_cells, params$bin_count)
    .Call(`_Quorvel_threads`, "submit", engine,
          list(n = n, data = data, order = order(-costs, seq_len(n)),
               faults = as.integer(faults)))
    invisible()
}

# The oldest chunk's results, as .chunk_keeper() takes them.
.engine_collect <- function(engine, chunk, n_cells) {
    res <- .Call(`_Quorvel_threads`, "collect", engine, NULL)
    out <- list(chunk = chunk$chunk, index = chunk$index, mu = res$mu,
                var_mu = res$var_mu, var = res$var, delta = res$delta,
                var_delta = res$var_delta, lik = res$lik,
                var_k = res$var_k, warnings = res$warnings, error = NULL)
    if (!is.na(res$failed)) {
        out$error <- .gene_failure(chunk$labels[res$failed], n_cells,
                                   res$failure)
        out$out_of_memory <- .out_of_memory(res$failure)
    }
    out
}

# One chunk from start to end, on a cluster job or a snow worker: a
# namespace function, so serialising it does not drag the caller's frame
# (and the whole matrix) along.
# With results on disk (`params$store`), the worker writes the chunk's
# per-cell results into the run's directory of them itself, and returns
# only the per-gene results and the file's name and size: nothing per cell
# passes through the manager.
.fit_chunk <- function(chunk, cell_totals, params) {
    store <- params$store
    if (!is.null(store) && !dir.exists(store$dir)) {
        .worker_cannot_write(store$dir, "it does not exist on this worker")
    }
    engine <- .engine_open(cell_totals, params)
    on.exit(.engine_close(engine))
    .engine_submit(engine, chunk, params, length(cell_totals))
    res <- .engine_collect(engine, chunk, length(cell_totals))
    .engine_close(engine)
    on.exit()
    if (!is.null(store) && is.null(res$error)) {
        res$cells <- tryCatch(
            .store_cells(store$dir, res$index, res, store$precision),
            error = function(e) {
                if (!dir.exists(store$dir) || file.access(store$dir, 2L) != 0L) {
                    .worker_cannot_write(store$dir, conditionMessage(e))
                }
                stop(e)
            })
        res$delta <- NULL
        res$var_delta <- NULL
    }
    res
}

.worker_cannot_write <- function(dir, why) {
    .stop("a worker (process ", Sys.getpid(), " on ",
          Sys.info()[["nodename"]], ") cannot write its per-cell results ",
          "into '", dir, "' (", why, "); on snow and cluster back ends ",
          "'output' must be on a file system that every worker sees: give ",
          "'output' a path on such a shared file system")
}

# Chunks queued for the threads at a time: while R keeps one (copies or
# writes its rows), the threads fit the others, and a short delay of R's
# thread (a busy machine) leaves them work. Each queued chunk holds its
# counts and its results.
.queue_depth <- 4L

# Every chunk in this process's threads, each handed to keep() in order.
# `started()`, if given, is called once the threads have work.
.run_threads <- function(n, make_iter, keep, cell_totals, params,
                         started = NULL) {
    engine <- .engine_open(cell_totals, params)
    # Also on an error or an interrupt: the threads are stopped and joined.
    on.exit(.engine_close(engine), add = TRUE)
    iter <- make_iter(seq_len(n), function(k) NULL)
    queued <- list()
    more <- TRUE
    top_up <- function() {
        while (more && length(queued) < .queue_depth) {
            chunk <- iter()
            if (is.null(chunk)) {
                more <<- FALSE
                break
            }
            .engine_submit(engine, chunk, params, length(cell_totals))
            queued[[length(queued) + 1L]] <<-
                chunk[c("chunk", "index", "labels")]
        }
    }
    top_up()
    if (!is.null(started)) {
        started()
    }
    while (length(queued)) {
        res <- .engine_collect(engine, queued[[1L]], length(cell_totals))
        queued[[1L]] <- NULL
        top_up()
        keep(res)
        res <- NULL
    }
    invisible()
}
