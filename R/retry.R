# Sending chunks to workers, and sending them again when a worker is lost.
#
# A worker that dies (killed, out of memory, a cancelled cluster job) takes
# the chunks it held with it; BiocParallel then ends the whole call with a
# message about its own internals. Here each call of the back end is one
# round over the chunks not yet stored: when a round breaks, the chunks that
# were sent but never came back are lost, and the next round, on fresh
# workers, sends them again. A worker's death cannot be pinned on one of the
# chunks in flight, so a chunk lost twice is sent alone, in a round of its
# own: its next loss is surely its own. An R error of the fit is not a loss:
# it ends the run as before.

# How often a lost chunk is sent again before the run gives up.
.retry_option <- function() {
    n <- getOption("Quorvel.retries", 3L)
    if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 ||
        n != round(n)) {
        .stop("option 'Quorvel.retries' must be a whole number of at ",
              "least 0")
    }
    as.integer(n)
}

# Why a chunk sent to a forked or snow worker was lost.
.worker_died <- paste0("worker died (the process ended without returning ",
                       "its results: killed, out of memory or crashed)")

# Chunks lost this often are sent alone.
.alone_after <- 2L

# An error of the fit itself, or of storing a chunk's results (a full disk,
# say), raised in the manager: never retried, it ends the run as it is.
.fatal <- function(e) {
    class(e) <- unique(c("quorvel_fatal", class(e)))
    e
}

.fit_error <- function(msg) {
    .fatal(simpleError(msg))
}

# Runs `chunks` (a list of row indices) through BPPARAM until each has been
# handed to `store(res)`, or a chunk is lost more than `retries` times.
# `make_iter(ids, on_send)` gives the iterator over the chunks `ids`;
# `started()`, if given, is called once the first forked children run.
.run_chunks <- function(chunks, labels, make_iter, store, BPPARAM,
                        cell_totals, params, retries, started = NULL) {
    n <- length(chunks)
    losses <- integer(n)
    causes <- character(n)
    # A cluster or snow worker that ran out of memory may have shared its
    # machine or been given too little; its chunk is tried once more, on a
    # fresh worker. In this process, or on forks of it, it would only fail
    # again.
    workers <- BiocParallel::bpnworkers(BPPARAM)
    keeper <- .chunk_keeper(n, store, retry_memory = workers > 1L &&
                                !is(BPPARAM, "SerialParam") &&
                                !.use_forks(BPPARAM))
    keep <- keeper$keep
    if (workers <= 1L || is(BPPARAM, "SerialParam")) {
        # In this process: nothing to lose, and any error is the run's.
        # A plain loop: BiocParallel's serial iteration byte-compiles the
        # function anew on every call, 0.5 s of a run.
        iter <- make_iter(seq_len(n), function(k) NULL)
        while (!is.null(chunk <- iter())) {
            keep(.fit_chunk(chunk, cell_totals, params))
            chunk <- NULL
        }
        return(invisible(losses))
    }
    batch <- is(BPPARAM, "BatchtoolsParam")
    forks <- .use_forks(BPPARAM)
    pool <- NULL
    if (!batch && !forks) {
        pool <- .pool_start(BPPARAM)
        # Also on an error or an interrupt: no worker outlives the run.
        on.exit(.pool_stop(pool, kill = !pool$clean), add = TRUE)
    }
    repeat {
        pending <- which(!keeper$state$stored)
        if (!length(pending)) {
            break
        }
        # A child forked for one chunk dies of that chunk alone, so its
        # chunks need no round of their own.
        alone <- if (forks) integer() else
            pending[losses[pending] >= .alone_after]
        ids <- if (length(alone)) alone[1L] else pending
        lost <- if (batch) {
            .round_batchtools(ids, make_iter, keep, BPPARAM, cell_totals,
                              params, alone = length(alone) > 0L)
        } else if (forks) {
            .round_forks(ids, make_iter, keep, workers, cell_totals, params,
                         max(lengths(chunks[ids])), started)
        } else {
            .round_workers(ids, make_iter, keep, pool, cell_totals, params,
                           function() which(keeper$state$stored),
                           keeper$state)
        }
        short <- keeper$state$short
        keeper$state$short <- list()
        if (length(short)) {
            # Chunks whose worker ran out of memory count as lost, with
            # that as their cause.
            short_ids <- as.integer(vapply(short, function(x) x$chunk,
                                           numeric(1L)))
            others <- setdiff(lost$ids, short_ids)
            lost <- list(ids = c(others, short_ids),
                         cause = c(rep(lost$cause, length(others)),
                                   vapply(short, function(x) x$cause, "")))
        }
        if (!length(lost$ids)) {
            next
        }
        losses[lost$ids] <- losses[lost$ids] + 1L
        causes[lost$ids] <- lost$cause
        over <- lost$ids[losses[lost$ids] > retries]
        if (length(over)) {
            .stop_lost(over[1L], losses, causes, retries, chunks, labels)
        }
        if (!is.null(pool)) {
            .pool_restart(pool)
        }
    }
    if (!is.null(pool)) {
        pool$clean <- TRUE
    }
    invisible(losses)
}

# What the manager does with each chunk's results: store them and mark the
# chunk as stored. An R error of the fit, or of storing, is kept in
# `state$error` too: BiocParallel may wrap an error raised while reducing,
# and it must never be mistaken for a lost worker.
# With `retry_memory`, a chunk whose fit ran out of memory is not stored
# but left in `state$short`, once, for the next round to send again.
.chunk_keeper <- function(n, store, retry_memory = FALSE) {
    state <- new.env(parent = emptyenv())
    state$stored <- logical(n)
    state$short <- list()
    retried <- logical(n)
    keep <- function(res) {
        if (inherits(res, "condition")) {
            # With stop.on.error = FALSE a worker's R error comes back as
            # a value.
            state$error <- .fit_error(paste0(
                "a worker failed with an R error: ",
                trimws(conditionMessage(res))))
            stop(state$error)
        }
        if (!is.null(res$error)) {
            if (retry_memory && isTRUE(res$out_of_memory) &&
                !retried[res$chunk]) {
                retried[res$chunk] <<- TRUE
                message("A worker ran out of memory (", res$error, "); ",
                        "its chunk is fitted again on a fresh worker.")
                state$short[[length(state$short) + 1L]] <- list(
                    chunk = res$chunk, cause = res$error)
                return(invisible(NULL))
            }
            state$error <- .fit_error(paste0("the fit failed for ",
                                             res$error))
            stop(state$error)
        }
        withCallingHandlers(store(res), error = function(e) {
            state$error <- .fatal(e)
            stop(state$error)
        })
        state$stored[res$chunk] <- TRUE
        invisible(NULL)
    }
    list(keep = keep, state = state)
}

.stop_lost <- function(k, losses, causes, retries, chunks, labels) {
    rows <- chunks[[k]]
    .stop("the run stops: a chunk of genes was lost ", losses[k],
          if (losses[k] == 1L) " time" else " times",
          " (option 'Quorvel.retries' allows ", retries, " ",
          if (retries == 1L) "retry" else "retries", "): genes ",
          .some(labels[rows], 5L), " (rows ", min(rows), "-",
          max(rows), "); last: ", causes[k])
}

# The workers of a snow back end, or of a MulticoreParam the caller started,
# with their process ids so that they can be stopped for certain. A back
# end that is not started is started here and stopped at the end; one the
# caller started stays up, restarted if a worker was lost.
.pool_start <- function(BPPARAM) {
    pool <- new.env(parent = emptyenv())
    pool$param <- BPPARAM
    pool$owned <- !BiocParallel::bpisup(BPPARAM)
    pool$clean <- FALSE
    if (pool$owned) {
        BiocParallel::bpstart(BPPARAM)
    }
    pool$pids <- .worker_pids(BPPARAM)
    pool
}

# One task per worker: BiocParallel hands the first tasks out one to each.
.worker_pids <- function(BPPARAM) {
    n <- BiocParallel::bpnworkers(BPPARAM)
    pids <- tryCatch(
        unlist(BiocParallel::bplapply(seq_len(n), function(i) Sys.getpid(),
                                      BPPARAM = BPPARAM)),
        error = function(e) integer())
    setdiff(unique(as.integer(pids)), Sys.getpid())
}

.pool_kill <- function(pool) {
    # Forked workers are reaped by R's own handler, so none is left as a
    # zombie; separate processes (snow) are not this process's children.
    for (pid in pool$pids) {
        tools::pskill(pid, tools::SIGKILL)
    }
    pool$pids <- integer()
}

# A snow or multicore back end with a dead worker cannot be stopped the
# ordinary way (its stop message cannot reach the dead worker); its
# connections are closed here and it is marked as not started.
.pool_reset <- function(pool) {
    .pool_kill(pool)
    param <- pool$param
    if (is(param, "SnowParam")) {
        for (node in BiocParallel::bpbackend(param)) {
            if (inherits(node$con, "connection")) {
                try(close(node$con), silent = TRUE)
            }
        }
        BiocParallel::bpbackend(param) <-
            BiocParallel::bpbackend(BiocParallel::SnowParam(1L))
    } else {
        try(suppressWarnings(BiocParallel::bpstop(param)), silent = TRUE)
    }
}

.pool_stop <- function(pool, kill = FALSE) {
    if (kill) {
        .pool_reset(pool)
        if (!pool$owned) {
            # The caller's back end is left as it was found: up.
            try(BiocParallel::bpstart(pool$param), silent = TRUE)
        }
    } else if (pool$owned) {
        BiocParallel::bpstop(pool$param)
    }
}

.pool_restart <- function(pool) {
    .pool_reset(pool)
    BiocParallel::bpstart(pool$param)
    pool$pids <- .worker_pids(pool$param)
}

# One round on started workers. Returns the chunks lost and why, or none
# if the round ended normally.
.round_workers <- function(ids, make_iter, keep, pool, cell_totals,
                           params, stored_now, fatal) {
    sent <- integer()
    iter <- make_iter(ids, function(k) sent <<- c(sent, k))
    res <- tryCatch({
        BiocParallel::bpiterate(iter, .fit_chunk, cell_totals = cell_totals,
                                params = params,
                                REDUCE = function(acc, res) {
                                    keep(res)
                                    acc + 1L
                                }, init = 0L, BPPARAM = pool$param)
        NULL
    }, error = function(e) e)
    if (is.null(res)) {
        return(list(ids = integer(), cause = ""))
    }
    if (!is.null(fatal$error)) {
        stop(fatal$error)
    }
    if (inherits(res, "bplist_error")) {
        # An R error on the worker outside the fit (a package missing
        # there, say): not a lost worker.
        .stop("a worker failed with an R error: ", .first_remote_error(res))
    }
    lost <- setdiff(sent, stored_now())
    if (!length(lost)) {
        # Nothing was in flight: the back end itself failed; sending again
        # would not help.
        .stop("the parallel back end failed: ", conditionMessage(res))
    }
    list(ids = lost,
         cause = .worker_died)
}

# A MulticoreParam the caller has not started is run on children forked
# by the manager, at most `workers` at a time: kept for the whole round
# (.round_kept()), or one per chunk. A child finds its chunk in the memory
# it shares with the manager; starting BiocParallel's workers, which
# connect back over sockets one by one, took 0.3-0.5 s, most of a small
# run. A back end the caller started is used as it is.
.use_forks <- function(BPPARAM) {
    is(BPPARAM, "MulticoreParam") && !BiocParallel::bpisup(BPPARAM) &&
        .Platform$OS.type == "unix"
}

# One round of forked children. Returns the chunks whose child ended
# without returning its results, as .round_workers() does.
.round_forks <- function(ids, make_iter, keep, workers, cell_totals,
                         params, rows, started = NULL) {
    iter <- make_iter(ids, function(k) NULL)
    # The children running now, their chunks and their slots, by process id.
    jobs <- list()
    chunk_of <- integer()
    slot_of <- integer()
    # No child outlives the round: not on an error, nor on an interrupt.
    on.exit(.forks_kill(jobs), add = TRUE)
    # More slots than workers, so that the workers freed together start
    # again before the manager copies out what they wrote.
    n_slots <- workers + .extra_slots(workers, rows, length(cell_totals))
    slots <- if (isTRUE(params$shared_cells)) {
        .fork_slots(n_slots, rows, length(cell_totals))
    }
    # Workers kept for the round where they can take their chunks' rows
    # themselves, leave their cell results in slots, and be reached over a
    # channel; else a child per chunk.
    if (!is.null(slots) && isTRUE(params$own_chunks) &&
        !is.null(probe <- .Call(`_Quorvel_channel_open`))) {
        .Call(`_Quorvel_channel_close`, probe)
        return(.round_kept(ids, make_iter, keep, workers, cell_totals, params,
                           slots, n_slots, started))
    }
    free <- seq_len(n_slots)
    more <- TRUE
    manager <- Sys.getpid()
    fill <- function() {
        while (more && length(jobs) < workers && length(free)) {
            chunk <- iter()
            if (is.null(chunk)) {
                more <<- FALSE
                break
            }
            slot <- free[1L]
            free <<- free[-1L]
            p <- params
            p$slot <- .fork_slot(slots, slot)
            job <- parallel::mcparallel({
                .Call(`_Quorvel_die_with_parent`, manager)
                .kept_output(.fit_chunk(chunk, cell_totals, p))
            }, mc.set.seed = FALSE)
            pid <- as.character(job$pid)
            jobs[[pid]] <<- job
            chunk_of[[pid]] <<- chunk$chunk
            slot_of[[pid]] <<- slot
            chunk <- NULL
        }
    }
    lost <- integer()
    fill()
    if (!is.null(started)) {
        # While the children work the manager is idle: what it makes now
        # keeps no child waiting.
        started()
    }
    while (length(jobs)) {
        # NULL until a child is done; a child that died gives NULL too, with
        # a warning that its loss, counted here, makes redundant.
        done <- suppressWarnings(parallel::mccollect(jobs, wait = FALSE,
                                                     timeout = 1))
        if (!length(done)) {
            next
        }
        ended <- chunk_of[names(done)]
        freed <- slot_of[names(done)]
        jobs <- jobs[setdiff(names(jobs), names(done))]
        chunk_of <- chunk_of[names(jobs)]
        slot_of <- slot_of[names(jobs)]
        # The freed workers start on their next chunks, in free slots,
        # before the manager copies out what came back; each slot copied
        # out can take a next child at once.
        fill()
        for (k in seq_along(done)) {
            res <- done[[k]]
            if (is.null(res)) {
                lost <- c(lost, ended[[k]])
            } else {
                res <- .child_result(res, slots, freed[[k]])
                done[k] <- list(NULL)
                keep(res)
                res <- NULL
            }
            .slot_release(slots, freed[[k]])
            free <- c(free, freed[[k]])
            fill()
        }
    }
    list(ids = lost,
         cause = .worker_died)
}

# What a forked child sent back, as keep() takes it: an R error the child
# met as its condition, what it printed shown, its cell results read from
# its slot.
.child_result <- function(res, slots, slot) {
    if (inherits(res, "try-error")) {
        return(attr(res, "condition"))
    }
    if (!is.null(res$output)) {
        cat(res$output, file = stderr())
    }
    res <- res$value
    if (is.list(res) && is.null(res$error)) {
        res$slot <- .fork_slot(slots, slot)
    }
    res
}

# .round_forks() with workers kept for many chunks: each forked child
# waits for a chunk's number and its slot, fits the chunk from the counts
# it inherited, leaves its cell results in the slot and sends the rest
# back, then waits for the next. A worker that dies takes only the chunk it
# was fitting, which is returned as lost; a new worker is forked for the
# chunks still to go.
.round_kept <- function(ids, make_iter, keep, workers, cell_totals, params,
                        slots, n_slots, started) {
    manager <- Sys.getpid()
    queue <- as.integer(ids)
    # The workers by process id: their mcparallel job, the manager's end of
    # their channel, and the chunk and slot they are fitting (NA if idle).
    kept <- list()
    on.exit(.kept_stop(kept), add = TRUE)
    free <- seq_len(n_slots)
    lost <- integer()
    spawn <- function() {
        ends <- .Call(`_Quorvel_channel_open`)
        if (is.null(ends)) {
            .stop("could not open a channel to a forked worker (the process ",
                  "may be out of file descriptors); use fewer workers in ",
                  "'BPPARAM'")
        }
        others <- vapply(kept, function(w) w$fd, 1L)
        job <- parallel::mcparallel({
            .Call(`_Quorvel_die_with_parent`, manager)
            .Call(`_Quorvel_channel_close`, c(ends[1L], others))
            .kept_worker(ends[2L], make_iter, cell_totals, params, slots)
        }, mc.set.seed = FALSE)
        .Call(`_Quorvel_channel_close`, ends[2L])
        kept[[as.character(job$pid)]] <<- list(job = job, fd = ends[1L],
                                               chunk = NA_integer_,
                                               slot = NA_integer_)
    }
    # Hands chunks to idle workers, forking new ones up to `workers`, while
    # chunks and slots remain.
    fill <- function() {
        while (length(queue) && length(free)) {
            idle <- names(kept)[vapply(kept, function(w) is.na(w$chunk), TRUE)]
            if (!length(idle)) {
                if (length(kept) >= workers) {
                    break
                }
                spawn()
                next
            }
            pid <- idle[1L]
            id <- queue[1L]
            slot <- free[1L]
            if (.Call(`_Quorvel_channel_send`, kept[[pid]]$fd,
                      serialize(c(id, slot), NULL))) {
                queue <<- queue[-1L]
                free <<- free[-1L]
                kept[[pid]]$chunk <<- id
                kept[[pid]]$slot <<- slot
            } else {
                # Gone before it could take the chunk: the chunk counts as
                # lost, so that workers that cannot live end the run the
                # way lost chunks do, rather than being forked anew for ever.
                lost <<- c(lost, id)
                queue <<- queue[-1L]
                .kept_drop(kept[[pid]])
                kept[[pid]] <<- NULL
            }
        }
    }
    fill()
    if (!is.null(started)) {
        # While the workers fit the manager is idle: what it makes now keeps
        # no worker waiting.
        started()
    }
    repeat {
        busy <- names(kept)[vapply(kept, function(w) !is.na(w$chunk), TRUE)]
        if (!length(busy)) {
            break
        }
        fds <- vapply(kept[busy], function(w) w$fd, 1L)
        ready <- busy[.Call(`_Quorvel_channel_wait`, fds, 1)]
        back <- list()
        for (pid in ready) {
            w <- kept[[pid]]
            msg <- .Call(`_Quorvel_channel_receive`, w$fd)
            if (is.null(msg)) {
                # The worker ended without sending its chunk back.
                lost <- c(lost, w$chunk)
                .slot_release(slots, w$slot)
                free <- c(free, w$slot)
                .kept_drop(w)
                kept[[pid]] <- NULL
                next
            }
            back[[length(back) + 1L]] <- list(res = unserialize(msg), slot = w$slot)
            kept[[pid]]$chunk <- NA_integer_
            kept[[pid]]$slot <- NA_integer_
        }
        # The freed workers start on their next chunks, in free slots,
        # before the manager copies out what came back.
        fill()
        for (k in seq_along(back)) {
            slot <- back[[k]]$slot
            res <- .child_result(back[[k]]$res, slots, slot)
            back[k] <- list(NULL)
            keep(res)
            res <- NULL
            .slot_release(slots, slot)
            free <- c(free, slot)
            fill()
        }
    }
    # Chunks no worker took (none could be had) are lost for this round.
    list(ids = c(lost, queue),
         cause = .worker_died)
}

# A kept worker's loop, in the forked child, until the manager closes the
# channel: each message is a chunk's number and its slot.
.kept_worker <- function(fd, make_iter, cell_totals, params, slots) {
    repeat {
        msg <- .Call(`_Quorvel_channel_receive`, fd)
        if (is.null(msg)) {
            break
        }
        job <- unserialize(msg)
        chunk <- make_iter(job[1L], function(k) NULL)()
        p <- params
        p$slot <- .fork_slot(slots, job[2L])
        out <- try(.kept_output(.fit_chunk(chunk, cell_totals, p)), silent = TRUE)
        chunk <- NULL
        if (!.Call(`_Quorvel_channel_send`, fd, serialize(out, NULL))) {
            break
        }
    }
    TRUE
}

# Closes the channel of a worker that has gone and reads its end, so that
# it is not left a zombie.
.kept_drop <- function(w) {
    .Call(`_Quorvel_channel_close`, w$fd)
    try(suppressWarnings(parallel::mccollect(w$job, wait = TRUE)), silent = TRUE)
    invisible()
}

# At the end of a round, also on an error or an interrupt: idle workers end
# as their channels close, busy ones are killed.
.kept_stop <- function(kept) {
    for (w in kept) {
        if (!is.na(w$chunk)) {
            tools::pskill(w$job$pid, tools::SIGKILL)
        }
        .Call(`_Quorvel_channel_close`, w$fd)
    }
    jobs <- lapply(kept, function(w) w$job)
    if (length(jobs)) {
        try(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)), silent = TRUE)
    }
    invisible()
}

# Slots in a buffer the forked children share with the manager: a child
# writes each gene's log-fold changes and their variances into its slot
# (rows x cells of each, a gene's cells together), and the manager copies
# them into the result matrices when the chunk comes back, then gives the
# slot's pages back, so that only the slots being written hold memory.
# NULL (each child then sends its matrices back) where no shared memory
# can be had.
.fork_slots <- function(n, rows, n_cells) {
    size <- 2 * rows * n_cells
    buffer <- .Call(`_Quorvel_shared_doubles`, n * size)
    if (is.null(buffer)) {
        return(NULL)
    }
    list(buffer = buffer, length = n * size, size = size, rows = rows,
         n_cells = n_cells)
}

# Slots beyond one per worker: as many as the workers while they stay
# within .extra_slot_bytes, at least one.
.extra_slot_bytes <- 2.5e8
.extra_slots <- function(workers, rows, n_cells) {
    bytes <- 16 * rows * n_cells
    as.integer(max(1, min(workers, floor(.extra_slot_bytes / bytes))))
}

.fork_slot <- function(slots, k) {
    if (is.null(slots)) {
        return(NULL)
    }
    list(buffer = slots$buffer, offset = (k - 1) * slots$size,
         rows = slots$rows, n_cells = slots$n_cells)
}

.slot_release <- function(slots, k) {
    if (!is.null(slots)) {
        .Call(`_Quorvel_release_doubles`, slots$buffer, (k - 1) * slots$size,
              slots$size)
    }
    invisible()
}

# The block of k rows at `at` in a slot, as a matrix.
.slot_rows <- function(slot, at, k) {
    matrix(.Call(`_Quorvel_get_doubles`, slot$buffer, at, k * slot$n_cells),
           k, slot$n_cells, byrow = TRUE)
}

# Where a slot's rows of variances start, after its rows of log-fold
# changes.
.slot_variances <- function(slot) {
    slot$offset + slot$rows * slot$n_cells
}

# Puts gene j's cell results into the chunk's slot.
.slot_put <- function(slot, j, delta, var_delta) {
    row <- (j - 1) * slot$n_cells
    .Call(`_Quorvel_put_doubles`, slot$buffer, slot$offset + row, delta)
    .Call(`_Quorvel_put_doubles`, slot$buffer, .slot_variances(slot) + row,
          var_delta)
    invisible()
}

# Evaluates `code` in a forked child with what it prints kept, for the
# manager to show: the core's console lines go to R's error stream, which
# in a child is not the manager's console (nor any sink the caller set up
# around the run).
.kept_output <- function(code) {
    con <- rawConnection(raw(), "r+")
    sink(con, type = "message")
    sink(con, type = "output")
    on.exit({
        sink(NULL, type = "message")
        sink(NULL, type = "output")
        close(con)
    })
    value <- force(code)
    output <- rawToChar(rawConnectionValue(con))
    list(value = value, output = if (nzchar(output)) output)
}

.forks_kill <- function(jobs) {
    if (!length(jobs)) {
        return(invisible())
    }
    for (job in jobs) {
        tools::pskill(job$pid, tools::SIGKILL)
    }
    # Reads each killed child's end, so that none is left a zombie.
    try(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)),
        silent = TRUE)
    invisible()
}

.first_remote_error <- function(e) {
    errs <- c(attr(e$result, "errors"), attr(attr(e, "result"), "errors"))
    for (r in errs) {
        if (inherits(r, "condition")) {
            return(trimws(conditionMessage(r)))
        }
    }
    conditionMessage(e)
}

# Runs on a cluster job: the chunk was saved to the registry directory by
# the manager, so the job's arguments stay small.
.fit_chunk_file <- function(file, cell_totals, params) {
    .fit_chunk(readRDS(file), cell_totals, params)
}

# One round on a batchtools cluster. BiocParallel's own iteration waits for
# every job and then fails on the first missing result; here each job is
# judged by its state: done jobs are stored, an R error in a job ends the
# run, and expired jobs (cancelled, killed, pre-empted) are lost and named
# with the last line of their log.
.round_batchtools <- function(ids, make_iter, keep, BPPARAM, cell_totals,
                              params, alone = FALSE) {
    if (!requireNamespace("batchtools", quietly = TRUE)) {
        .stop("package 'batchtools' is needed for a BatchtoolsParam")
    }
    if (!BiocParallel::bpisup(BPPARAM)) {
        BiocParallel::bpstart(BPPARAM)
        on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
    }
    reg <- BPPARAM$registry
    old <- options(batchtools.verbose = FALSE, batchtools.progress = FALSE)
    on.exit(options(old), add = TRUE)
    dir <- file.path(reg$file.dir, "quorvel-chunks")
    dir.create(dir, showWarnings = FALSE)
    iter <- make_iter(ids, function(k) NULL)
    files <- character()
    chunk_of <- integer()
    while (!is.null(chunk <- iter())) {
        f <- file.path(dir, paste0(chunk$chunk, ".rds"))
        saveRDS(chunk, f)
        files <- c(files, f)
        chunk_of <- c(chunk_of, chunk$chunk)
    }
    jobs <- suppressMessages(batchtools::batchMap(
        .fit_chunk_file, file = files,
        more.args = list(cell_totals = cell_totals, params = params),
        reg = reg))
    # As BiocParallel does: the chunks spread over `workers` cluster jobs.
    # A chunk sent alone is one job of its own.
    n_jobs <- if (alone) 1L else BiocParallel::bpnworkers(BPPARAM)
    jobs$chunk <- batchtools::chunk(jobs$job.id, n.chunks = n_jobs)
    # An interrupt or an error leaves no job queued or running; this runs
    # before the registry is removed.
    waited <- FALSE
    on.exit(if (!waited) {
        try(suppressMessages(batchtools::killJobs(jobs, reg = reg)),
            silent = TRUE)
    }, add = TRUE, after = FALSE)
    suppressMessages(batchtools::submitJobs(
        jobs, resources = BPPARAM$resources, reg = reg))
    suppressMessages(batchtools::waitForJobs(
        jobs, stop.on.error = FALSE, stop.on.expire = FALSE,
        timeout = .bt_timeout(BPPARAM), reg = reg))
    waited <- !nrow(batchtools::findOnSystem(jobs, reg = reg))
    done <- batchtools::findDone(jobs, reg = reg)$job.id
    for (id in done) {
        keep(batchtools::loadResult(id, reg = reg))
    }
    failed <- batchtools::findErrors(jobs, reg = reg)
    if (nrow(failed)) {
        msg <- batchtools::getErrorMessages(failed, reg = reg)$message[1L]
        .stop("a cluster job failed with an R error: ", msg)
    }
    lost <- setdiff(jobs$job.id, done)
    if (!length(lost)) {
        return(list(ids = integer(), cause = ""))
    }
    list(ids = chunk_of[match(lost, jobs$job.id)],
         cause = .bt_cause(lost[1L], reg))
}

.bt_timeout <- function(BPPARAM) {
    t <- BiocParallel::bptimeout(BPPARAM)
    if (is.finite(t)) t else 604800
}

# What became of a lost job: its state as batchtools sees it and the last
# line of its log (where the scheduler writes "CANCELLED", "TIME LIMIT",
# "OUT OF MEMORY" and the like).
.bt_cause <- function(id, reg) {
    tab <- batchtools::getJobTable(id, reg = reg)
    batch_id <- if ("batch.id" %in% names(tab)) tab$batch.id[1L] else NA
    expired <- nrow(batchtools::findExpired(id, reg = reg)) > 0L
    log <- tryCatch(suppressWarnings(batchtools::getLog(id, reg = reg)),
                    error = function(e) character())
    log <- trimws(log[nzchar(trimws(log))])
    line <- if (length(log)) utils::tail(log, 1L) else "(no log)"
    paste0("worker died: cluster job ",
           if (!is.na(batch_id)) paste0(batch_id, " ") else "",
           if (expired) "expired" else "did not finish",
           "; its log ends: ", line)
}
