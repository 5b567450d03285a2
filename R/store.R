# Files that survive a crash, and the claim of one run on its output.
#
# Every file a resume relies on is written whole under a temporary name,
# fsynced, renamed into place and its directory fsynced: a reader finds the
# whole file under its final name or no file, whatever moment the writer
# was killed at, and after a power cut too. A temporary file is never read.

.store_state <- new.env(parent = emptyenv())

# Test seam: with QUORVEL_KILL_AT_WRITE=N the process kills itself (SIGKILL,
# as the kernel's OOM killer or kill -9 would) just before the N-th write
# step of the store, counted from the start of the session. The count of
# steps so far is .store_state$steps.
.kill_point <- function() {
    n <- .store_state$steps
    n <- if (is.null(n)) 1L else n + 1L
    .store_state$steps <- n
    at <- Sys.getenv("QUORVEL_KILL_AT_WRITE")
    if (nzchar(at) && identical(suppressWarnings(as.integer(at)), n)) {
        tools::pskill(Sys.getpid(), tools::SIGKILL)
        Sys.sleep(10)
    }
    invisible()
}

# The reason a write failed, in the system's words, with the fix for a
# full disk.
.write_failed <- function(file, why) {
    .stop("could not write '", file, "' (", why, ")",
          if (grepl("No space left|Disk quota", why, ignore.case = TRUE))
              "; make room on that device")
}

.sync_dir <- function(dir) {
    why <- .Call(`_Quorvel_durable`, "syncdir", dir, NULL)
    if (!is.null(why)) .write_failed(dir, why)
    invisible()
}

# An R object stored durably as `file` (readRDS() reads it back). The
# temporary name carries the process id, so that two writers of the same
# chunk (a retried chunk whose first worker still runs) never share one.
.write_durable <- function(object, file) {
    tmp <- paste0(file, ".tmp-", Sys.getpid())
    bytes <- serialize(object, NULL, xdr = TRUE)
    .kill_point()
    why <- .Call(`_Quorvel_durable`, "write", tmp, bytes)
    if (!is.null(why)) {
        unlink(tmp)
        .write_failed(file, why)
    }
    .kill_point()
    why <- .quiet_rename(tmp, file)
    if (!is.null(why)) {
        unlink(tmp)
        .write_failed(file, why)
    }
    .sync_dir(dirname(file))
    invisible(file)
}

# Bytes free for this user on the device holding `path` (NA where unknown).
.free_bytes <- function(path) {
    .Call(`_Quorvel_durable`, "free", path, NULL)
}

# The lock a run holds on `what` (an output) while it runs: a POSIX record
# lock on `file`, which the system releases when the process ends, however
# it ends. A second run is refused with the holder's process id. Claims of
# this process are kept here; one left by a call that stopped early is
# released by the next claim of the same file.
.claim <- function(file, what, fix) {
    .release_claim(file)
    got <- .Call(`_Quorvel_durable`, "lock", file, NULL)
    if (is.character(got)) {
        .stop("cannot claim ", what, ": the lock '", file, "' cannot be ",
              "made (", got, "); make its directory writable")
    }
    if (got < 0L) {
        .stop(what, " is being written by another run right now (process ",
              -got, " on this machine); wait for that run to end, or ",
              fix)
    }
    claims <- .store_state$claims
    claims[[file]] <- got
    .store_state$claims <- claims
    invisible(file)
}

.release_claim <- function(file) {
    if (is.null(file)) return(invisible())
    fd <- .store_state$claims[[file]]
    if (!is.null(fd)) {
        .Call(`_Quorvel_durable`, "unlock", file, fd)
        claims <- .store_state$claims
        claims[[file]] <- NULL
        .store_state$claims <- claims
    }
    invisible()
}

# The process holding the lock `file`, 0 if none holds it.
.claim_holder <- function(file) {
    # Probing a lock of this process's own would release it.
    if (!is.null(.store_state$claims[[file]])) return(Sys.getpid())
    .Call(`_Quorvel_durable`, "holder", file, NULL)
}
