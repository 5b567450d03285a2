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

# Why a chunk sent to a snow worker was lost.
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
# `seconds`: each chunk's predicted seconds on one core (R/plan.R), from
# which a snow worker or a cluster job is judged hung.
# `make_iter(ids, on_send)` gives the iterator over the chunks `ids`;
# `started()`, if given, is called once the threads of a local run have
# work.
.run_chunks <- function(chunks, labels, make_iter, store, BPPARAM,
                        cell_totals, params, retries, started = NULL,
                        seconds = NULL) {
    n <- length(chunks)
    losses <- integer(n)
    causes <- character(n)
    # A cluster or snow worker that ran out of memory may have shared its
    # machine or been given too little; its chunk is tried once more, on a
    # fresh worker. In this process's threads it would only fail again.
    workers <- BiocParallel::bpnworkers(BPPARAM)
    keeper <- .chunk_keeper(n, store, retry_memory = workers > 1L &&
                                !is(BPPARAM, "SerialParam"))
    keep <- keeper$keep
    if (workers <= 1L || is(BPPARAM, "SerialParam")) {
        # In this process's threads: nothing to lose, and any error is the
        # run's.
        .run_threads(n, make_iter, keep, cell_totals, params, started)
        return(invisible(losses))
    }
    batch <- is(BPPARAM, "BatchtoolsParam")
    pool <- NULL
    if (!batch) {
        pool <- .pool_start(BPPARAM)
        # Also on an error or an interrupt: no worker outlives the run.
        on.exit(.pool_stop(pool, kill = !pool$clean), add = TRUE)
    }
    repeat {
        pending <- which(!keeper$state$stored)
        if (!length(pending)) {
            break
        }
        alone <- pending[losses[pending] >= .alone_after]
        ids <- if (length(alone)) alone[1L] else pending
        lost <- if (batch) {
            .round_batchtools(ids, make_iter, keep, BPPARAM, cell_totals,
                              params, alone = length(alone) > 0L,
                              .hang_limits(if (is.null(seconds)) numeric(n)
                                           else seconds, BPPARAM),
                              chunks, labels)
        } else if (.snow_nodes(pool$param)) {
            .round_snow(ids, make_iter, keep, pool, cell_totals, params,
                        .hang_limits(if (is.null(seconds)) numeric(n) else
                                     seconds, BPPARAM), chunks, labels)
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
            cause_of <- rep_len(lost$cause, length(lost$ids))
            lost <- list(ids = c(others, short_ids),
                         cause = c(cause_of[match(others, lost$ids)],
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

# The workers of a snow back end, with their process ids so that they can be stopped for certain. A back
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
# On a snow cluster each node is asked in turn, so that pids[i] is node i's.
.worker_pids <- function(BPPARAM) {
    if (.snow_nodes(BPPARAM)) {
        nodes <- BiocParallel::bpbackend(BPPARAM)
        pids <- tryCatch(vapply(seq_along(nodes), function(i) {
            BiocParallel::.send_to(nodes, i, .snow_task(0L, Sys.getpid,
                                                        list()))
            as.integer(unserialize(nodes[[i]]$con)$value)
        }, integer(1L)), error = function(e) integer())
        return(pids)
    }
    n <- BiocParallel::bpnworkers(BPPARAM)
    pids <- tryCatch(
        unlist(BiocParallel::bplapply(seq_len(n), function(i) Sys.getpid(),
                                      BPPARAM = BPPARAM)),
        error = function(e) integer())
    setdiff(unique(as.integer(pids)), Sys.getpid())
}

.pool_kill <- function(pool) {
    # Separate processes (snow) are not this process's children: none is
    # left as a zombie.
    for (pid in pool$pids) {
        tools::pskill(pid, tools::SIGKILL)
    }
    pool$pids <- integer()
}

# A snow back end with a dead worker cannot be stopped the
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

# How long a chunk may take on a snow worker or cluster job before the
# worker counts as hung: option 'Quorvel.hang_factor' (default 20) times
# the plan's prediction, but at least option 'Quorvel.hang_seconds'
# (default 60), for the plan's model can be off several fold on another
# machine or a loaded one. A timeout given to BPPARAM caps it (not
# BiocParallel's defaults: none, Inf, or 30 days).
.hang_limits <- function(seconds, BPPARAM) {
    num <- function(name, default) {
        v <- getOption(name, default)
        if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0) {
            .stop("option '", name, "' must be one positive number of ",
                  if (name == "Quorvel.hang_factor") "times" else "seconds",
                  ", e.g. options(", name, " = ", default, ")")
        }
        as.numeric(v)
    }
    factor <- num("Quorvel.hang_factor", 20)
    floor <- num("Quorvel.hang_seconds", 60)
    limits <- pmax(floor, factor * seconds)
    t <- BiocParallel::bptimeout(BPPARAM)
    timeout <- if (is.finite(t) && t < 2592000) t else NA_real_
    if (!is.na(timeout)) {
        limits <- pmin(limits, timeout)
    }
    list(seconds = limits, base = seconds, timeout = timeout, floor = floor,
         factor = factor)
}

# A snow cluster whose nodes can be watched: socket connections.
.snow_nodes <- function(BPPARAM) {
    if (!is(BPPARAM, "SnowParam") || !BiocParallel::bpisup(BPPARAM)) {
        return(FALSE)
    }
    nodes <- BiocParallel::bpbackend(BPPARAM)
    length(nodes) > 0L && all(vapply(nodes, function(n) {
        inherits(n$con, "sockconn")
    }, logical(1L)))
}

# A task as BiocParallel's workers take it.
.snow_task <- function(tag, fun, args) {
    list(type = "EXEC", data = list(tag = tag, fun = fun, args = args),
         static.fun = FALSE, static.args = NULL)
}

# One round on a snow cluster, run here rather than in bpiterate so that
# a worker that stops answering (stopped, swapped out, stuck in a system
# call) is seen: each node holds one chunk at a time, and the manager
# waits on all their sockets with a deadline, the nearest chunk's limit.
# A chunk over its limit is reported with its worker, whose process is
# killed; a worker whose socket closes died. Either way its chunk is lost
# (and so fitted again on fresh workers, counted against
# 'Quorvel.retries'); the other workers finish what they hold, and no new
# chunk is sent in this round.
.round_snow <- function(ids, make_iter, keep, pool, cell_totals, params,
                        limits, chunks, labels) {
    nodes <- BiocParallel::bpbackend(pool$param)
    iter <- make_iter(ids, function(k) NULL)
    held <- rep(NA_integer_, length(nodes))
    since <- numeric(length(nodes))
    lost <- integer()
    cause <- character()
    send <- function(i) {
        chunk <- iter()
        if (is.null(chunk)) {
            return(FALSE)
        }
        BiocParallel::.send_to(nodes, i, .snow_task(
            chunk$chunk, .fit_chunk,
            list(chunk = chunk, cell_totals = cell_totals, params = params)))
        held[i] <<- chunk$chunk
        since[i] <<- proc.time()[["elapsed"]]
        TRUE
    }
    open <- TRUE
    for (i in seq_along(nodes)) {
        if (open) open <- send(i)
    }
    while (any(!is.na(held))) {
        busy <- which(!is.na(held))
        now <- proc.time()[["elapsed"]]
        left <- limits$seconds[held[busy]] - (now - since[busy])
        over <- busy[left <= 0]
        for (i in over) {
            k <- held[i]
            took <- now - since[i]
            pid <- if (length(pool$pids) >= i) pool$pids[i] else NA
            message(.hang_note(k, paste0(
                "snow worker ", i, if (!is.na(pid))
                    paste0(" (process ", pid, ")")),
                took, limits$seconds[k], limits, chunks, labels,
                paste0("the worker is stopped and the chunk fitted again ",
                       "on a fresh one")))
            if (!is.na(pid)) {
                tools::pskill(pid, tools::SIGKILL)
            }
            held[i] <- NA_integer_
            lost <- c(lost, k)
            cause <- c(cause, paste0("worker hung (no result after ",
                                     .secs(took), ")"))
            open <- FALSE
        }
        busy <- which(!is.na(held))
        if (!length(busy)) {
            break
        }
        wait <- max(0, min(limits$seconds[held[busy]] -
                           (proc.time()[["elapsed"]] - since[busy])))
        ready <- socketSelect(lapply(nodes[busy], function(n) n$con),
                              timeout = min(wait + 0.05, 3600))
        for (i in busy[ready]) {
            value <- tryCatch(unserialize(nodes[[i]]$con),
                              error = function(e) NULL)
            k <- held[i]
            held[i] <- NA_integer_
            if (is.null(value) || !identical(value$type, "VALUE")) {
                lost <- c(lost, k)
                cause <- c(cause, .worker_died)
                open <- FALSE
                next
            }
            if (length(value$sout)) {
                message(paste(value$sout, collapse = "\n"))
            }
            if (!isTRUE(value$success)) {
                .stop("a worker failed with an R error: ",
                      .value_error(value$value))
            }
            keep(value$value)
            if (open) open <- send(i)
        }
    }
    list(ids = lost, cause = cause)
}

.secs <- function(x) {
    paste0(format(round(x, if (x < 10) 1L else 0L)), " s")
}

.hang_note <- function(ks, who, took, limit, limits, chunks, labels,
                       fate) {
    rows <- unlist(chunks[ks])
    paste0("A worker seems hung: ", who, " has held ",
           if (length(ks) == 1L) "the chunk" else "the chunks",
           " of genes ", .some(labels[rows], 3L), " (rows ",
           paste(vapply(chunks[ks], function(r) {
               paste0(min(r), "-", max(r))
           }, ""), collapse = ", "), ") for ", .secs(took),
           ", over its limit of ", .secs(limit),
           if (!is.na(limits$timeout) && limit >= limits$timeout)
               " (the timeout of BPPARAM)"
           else paste0(" (options 'Quorvel.hang_factor' and ",
                       "'Quorvel.hang_seconds')"),
           "; ", fate, ".")
}

# The error a snow worker sent back in place of a value.
.value_error <- function(v) {
    for (r in c(list(v), if (is.list(v)) v)) {
        if (inherits(r, "condition")) {
            return(trimws(conditionMessage(r)))
        }
    }
    "(no message)"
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
                              params, alone = FALSE, limits = NULL,
                              chunks = NULL, labels = NULL) {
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
    hung <- .bt_watch(jobs, chunk_of, limits, chunks, labels, reg)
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
    cause <- rep(.bt_cause(lost[1L], reg), length(lost))
    cause[lost %in% names(hung)] <- hung[as.character(
        lost[lost %in% names(hung)])]
    list(ids = chunk_of[match(lost, jobs$job.id)], cause = cause)
}

# Waits for the jobs of a round. A cluster job that has been running (as
# the scheduler reports it: time in its queue does not count) longer than
# its chunks' limits allow together is reported and cancelled; its chunks
# are then lost, and sent again in a new job. Returns the causes of the
# cancelled jobs, named by job id.
.bt_watch <- function(jobs, chunk_of, limits, chunks, labels, reg) {
    group <- jobs$chunk
    ids <- jobs$job.id
    allowed <- if (is.null(limits)) rep(Inf, length(ids)) else {
        per_job <- tapply(limits$base[chunk_of], group, sum)
        lim <- pmax(limits$floor, limits$factor * per_job[as.character(group)])
        if (!is.na(limits$timeout)) lim <- pmin(lim, limits$timeout)
        as.numeric(lim)
    }
    running_since <- rep(NA_real_, length(ids))
    hung <- character()
    repeat {
        # A cancelled job is no longer submitted, as batchtools sees it.
        live <- jobs[!(as.character(jobs$job.id) %in% names(hung)), ]
        if (!nrow(live)) {
            return(hung)
        }
        # Waits a second at a time; running out of it is the point.
        all_done <- withCallingHandlers(
            suppressMessages(batchtools::waitForJobs(
                live, stop.on.error = FALSE, stop.on.expire = FALSE,
                timeout = 1, reg = reg)),
            warning = function(w) {
                if (identical(conditionMessage(w), "Timeout reached")) {
                    invokeRestart("muffleWarning")
                }
            })
        if (isTRUE(all_done) ||
            !nrow(batchtools::findOnSystem(live, reg = reg))) {
            return(hung)
        }
        now <- proc.time()[["elapsed"]]
        running <- ids %in% batchtools::findRunning(jobs, reg = reg)$job.id
        running_since[running & is.na(running_since)] <- now
        over <- which(running & now - running_since > allowed &
                      !(as.character(ids) %in% names(hung)))
        if (!length(over)) {
            next
        }
        # A cluster job holds its group's chunks: the whole group goes.
        for (g in unique(group[over])) {
            job <- which(group == g)
            tab <- batchtools::getJobTable(ids[job], reg = reg)
            batch_id <- if ("batch.id" %in% names(tab)) tab$batch.id[1L]
                        else NA
            name <- paste0("cluster job", if (!is.na(batch_id))
                paste0(" ", batch_id))
            took <- now - min(running_since[job], na.rm = TRUE)
            message(.hang_note(chunk_of[job], name, took, max(allowed[job]),
                               limits, chunks, labels, paste0(
                "the job is cancelled and its chunks fitted again in a ",
                "new one")))
            try(suppressMessages(batchtools::killJobs(ids[job], reg = reg)),
                silent = TRUE)
            hung[as.character(ids[job])] <- paste0(
                "worker hung: ", name, " cancelled after ", .secs(took))
        }
    }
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
