# With QUORVEL_FAULT_TABLE=file, the fault tests append one line per run:
# fault, faults injected, run completed, results identical, processes left.
tally <- function(fault, injected, completed, identical, left) {
    file <- Sys.getenv("QUORVEL_FAULT_TABLE")
    if (nzchar(file)) {
        cat(paste(fault, injected, completed, identical, left, sep = "\t"),
            "\n", sep = "", file = file, append = TRUE)
    }
    invisible()
}

# Whether process pid is alive.
pid_running <- function(pid) {
    isTRUE(tryCatch(ps::ps_is_running(ps::ps_handle(as.integer(pid))),
                    error = function(e) FALSE))
}
