# A one-node SLURM for the tests: munged, slurmctld and slurmd started with a
# generated configuration in a temporary directory, this host as the only
# node, and stopped by their process ids when `envir` ends. Returns the
# reason as a string when SLURM cannot be started here.
#
# Nothing here goes through processx (or callr): once used, its SIGCHLD
# handler replaces parallel's, and the forked workers of the test files
# after this one are never reaped (see test-faults.R). The daemons are
# started with system2(wait = FALSE), the commands under `timeout`.
local_slurm <- function(envir = parent.frame(), cpus = 4L) {
    if (.Platform$OS.type != "unix") {
        return("not a Unix system")
    }
    for (pkg in c("ps", "batchtools")) {
        if (!requireNamespace(pkg, quietly = TRUE)) {
            return(paste0("package '", pkg, "' is not installed"))
        }
    }
    tools <- c("munged", "slurmctld", "slurmd", "sbatch", "squeue",
               "scancel", "sinfo", "timeout")
    bin <- Sys.which(tools)
    if (!all(nzchar(bin))) {
        return(paste("not installed:", paste(tools[!nzchar(bin)],
                                             collapse = ", ")))
    }
    if (Sys.info()[["effective_user"]] != "root") {
        return("slurmd must run as root")
    }
    # Short: the munge socket's path must fit in a Unix socket address.
    dir <- tempfile("slurm-", tmpdir = "/tmp")
    # Removed last, after the daemons are stopped, whatever happens between.
    withr::defer(unlink(dir, recursive = TRUE), envir = envir)
    for (d in c("", "munge", "spool-ctld", "spool-d", "log")) {
        dir.create(file.path(dir, d), mode = "0700", showWarnings = FALSE)
    }
    key <- file.path(dir, "munge", "munge.key")
    writeBin(as.raw(sample.int(256L, 1024L, replace = TRUE) - 1L), key)
    Sys.chmod(key, "0600")
    socket <- file.path(dir, "munge", "munge.socket")
    host <- unname(Sys.info()[["nodename"]])
    host <- sub("\\..*$", "", host)
    kb <- sub("^MemTotal:\\s+([0-9]+).*$", "\\1",
              grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE))
    mem <- as.integer(as.numeric(kb) / 1024 / 2)
    ports <- sample(20000:40000, 2L)
    conf <- file.path(dir, "slurm.conf")
    path <- function(...) file.path(dir, ...)
    writeLines(c(
        "ClusterName=quorveltest",
        paste0("SlurmctldHost=", host),
        paste0("SlurmctldPort=", ports[1L]),
        paste0("SlurmdPort=", ports[2L]),
        "AuthType=auth/munge",
        paste0("AuthInfo=socket=", socket),
        "CredType=cred/munge",
        "SlurmUser=root",
        "SlurmdUser=root",
        paste0("StateSaveLocation=", path("spool-ctld")),
        paste0("SlurmdSpoolDir=", path("spool-d")),
        paste0("SlurmctldPidFile=", path("slurmctld.pid")),
        paste0("SlurmdPidFile=", path("slurmd.pid")),
        paste0("SlurmctldLogFile=", path("log", "slurmctld.log")),
        paste0("SlurmdLogFile=", path("log", "slurmd.log")),
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core",
        "SchedulerType=sched/builtin",
        "ReturnToService=2",
        "MpiDefault=none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "MailProg=/bin/true",
        paste0("NodeName=", host, " NodeAddr=127.0.0.1 CPUs=", cpus,
               " RealMemory=", mem, " State=UNKNOWN"),
        paste0("PartitionName=quorvel Nodes=", host,
               " Default=YES MaxTime=INFINITE State=UP")), conf)
    # The jobs run this R (R CMD check puts a stub Rscript on the PATH)
    # with the libraries of this session, whatever R_LIBS says; batchtools
    # asks squeue for the jobs of $USER, unset in some CI shells.
    user <- Sys.getenv("USER")
    withr::local_envvar(SLURM_CONF = conf,
                        PATH = paste(R.home("bin"), Sys.getenv("PATH"),
                                     sep = .Platform$path.sep),
                        R_LIBS = paste(.libPaths(), collapse = ":"),
                        USER = if (nzchar(user)) user else
                            Sys.info()[["effective_user"]],
                        .local_envir = envir)
    started <- Sys.time()
    daemons <- list()
    start <- function(name, args) {
        daemons[[name]] <<- start_background(
            bin[[name]], args, path(paste0(name, ".started")),
            path("log", paste0(name, ".out")))
    }
    stopped <- FALSE
    stop_all <- function() {
        if (stopped) return(invisible())
        stopped <<- TRUE
        # Jobs first, so that no job step outlives its daemon.
        if (!is.null(daemons$slurmctld) && daemons$slurmctld$is_alive()) {
            run_command(bin[["scancel"]], c("--full", "--user=root"), 10)
            wait_for(function() !length(slurm_jobs("PD,R,S,CG")), 20)
        }
        for (name in rev(names(daemons))) {
            p <- daemons[[name]]
            if (p$is_alive()) {
                p$signal(tools::SIGTERM)
                p$wait(5)
            }
            if (p$is_alive()) {
                p$signal(tools::SIGKILL)
                p$wait(5)
            }
        }
        unlink(dir, recursive = TRUE)
        invisible()
    }
    withr::defer(stop_all(), envir = envir)
    start("munged", c("-F", "-f", paste0("--socket=", socket),
                      paste0("--key-file=", key),
                      paste0("--pid-file=", path("munge", "munged.pid")),
                      paste0("--seed-file=", path("munge", "munged.seed")),
                      paste0("--log-file=", path("log", "munged.log"))))
    if (is.null(daemons$munged) ||
        !wait_for(function() file.exists(socket), 10)) {
        return(paste("munged did not start:", log_tail(path("log"))))
    }
    start("slurmctld", c("-D", "-f", conf))
    start("slurmd", c("-D", "-f", conf))
    if (length(daemons) < 3L) {
        return(paste("a SLURM daemon did not start:", log_tail(path("log"))))
    }
    idle <- function() {
        out <- run_command(bin[["sinfo"]], c("-h", "-o", "%T"), 10)
        out$status == 0L && any(grepl("^idle", out$stdout))
    }
    if (!wait_for(idle, 30)) {
        return(paste("the node did not come up:", log_tail(path("log"))))
    }
    list(conf = conf, dir = dir, partition = "quorvel", started = started,
         daemons = daemons, stop = stop_all)
}

# Runs `command` in the background, detached from this R (its parent, a
# shell, ends at once), with stdout and stderr to `log`. The process first
# writes its pid to `pid_file`, then becomes `command` in the same process
# (`stderr` = FALSE drops its stderr).
# Returns NULL when no pid came within `seconds`, else the process as a
# handle; a process that has ended counts as ended also while it waits, a
# zombie, for a parent that may never reap it.
start_background <- function(command, args, pid_file, log, stderr = log,
                             env = character(), seconds = 10) {
    wrapper <- 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; shift; exec "$@"'
    system2("sh", c("-c", shQuote(wrapper), "sh", shQuote(pid_file),
                    shQuote(command), shQuote(args)),
            stdout = log, stderr = stderr, stdin = "/dev/null", env = env,
            wait = FALSE)
    if (!wait_for(function() file.exists(pid_file), seconds)) {
        return(NULL)
    }
    background_process(as.integer(readLines(pid_file)))
}

# A running process `pid`, not a child of this R, as a handle: whether it
# still runs, a signal to it, a wait for its end of at most `seconds`.
background_process <- function(pid) {
    # NULL when it has already ended.
    handle <- tryCatch(ps::ps_handle(pid), error = function(e) NULL)
    alive <- function() {
        !is.null(handle) &&
            isTRUE(tryCatch(ps::ps_is_running(handle) &&
                                ps::ps_status(handle) != "zombie",
                            error = function(e) FALSE))
    }
    list(pid = pid, is_alive = alive,
         signal = function(sig) if (alive()) tools::pskill(pid, sig),
         wait = function(seconds) wait_for(function() !alive(), seconds))
}

# Runs a command for at most `seconds` (then it is stopped) and returns its
# exit status and its standard output's lines; its stderr is dropped.
run_command <- function(command, args, seconds) {
    out <- suppressWarnings(system2(
        Sys.which("timeout"), c("--kill-after=5", seconds, shQuote(command),
                                shQuote(args)),
        stdout = TRUE, stderr = FALSE, stdin = "/dev/null"))
    status <- attr(out, "status")
    list(status = if (is.null(status)) 0L else as.integer(status),
         stdout = as.character(out))
}

# Waits until `ready()` is TRUE, at most `seconds`.
wait_for <- function(ready, seconds, every = 0.1) {
    end <- Sys.time() + seconds
    repeat {
        if (isTRUE(ready())) return(TRUE)
        if (Sys.time() > end) return(FALSE)
        Sys.sleep(every)
    }
}

# Ids of the jobs SLURM knows, in the given states.
slurm_jobs <- function(states) {
    out <- run_command(Sys.which("squeue"), c("-h", "-t", states, "-o", "%i"),
                       10)
    if (out$status != 0L) return(character())
    ids <- trimws(out$stdout)
    ids[nzchar(ids)]
}

log_tail <- function(dir) {
    lines <- unlist(lapply(list.files(dir, full.names = TRUE), function(f) {
        utils::tail(readLines(f, warn = FALSE), 3L)
    }))
    paste(utils::tail(lines, 6L), collapse = " | ")
}

# The template of the README's SLURM recipe, word for word.
readme_slurm_template <- function(file) {
    writeLines(c(
        "#!/bin/bash",
        "#SBATCH --job-name=<%= job.name %>",
        "#SBATCH --output=<%= log.file %>",
        "#SBATCH --error=<%= log.file %>",
        "#SBATCH --time=<%= ceiling(resources$walltime / 60) %>",
        "#SBATCH --ntasks=1",
        "#SBATCH --cpus-per-task=<%= resources$ncpus %>",
        "#SBATCH --mem-per-cpu=<%= resources$memory %>",
        paste("<%= if (!is.null(resources$partition)) paste(\"#SBATCH",
              "--partition\", resources$partition) %>"),
        "module load R 2>/dev/null || true",
        "Rscript -e 'batchtools::doJobCollection(\"<%= uri %>\")'"), file)
    file
}
