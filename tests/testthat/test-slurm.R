# The README's SLURM recipe on a real one-node SLURM started for the test:
# the results of a serial run, also when a job is cancelled mid-run.

skip_on_os("windows")
skip_if_not_installed("batchtools")
skip_if_not_installed("processx")
skip_if_not_installed("ps")

test_that("the SLURM recipe gives the serial results, also with a job cancelled", {
    slurm <- local_slurm()
    if (is.character(slurm)) {
        skip(paste("SLURM cannot be started here:", slurm))
    }
    work <- withr::local_tempdir()
    # No wait when the registry is removed at the end of each run.
    withr::local_options(Quorvel.chunk_size = 2L,
                         BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
    counts <- pbmc_small_counts()[1:60, ]
    totals <- Matrix::colSums(pbmc_small_counts())
    ref <- infer_expression(counts, cell_totals = totals, progress = FALSE)
    template <- readme_slurm_template(file.path(work, "slurm.tmpl"))
    conf <- file.path(work, "batchtools.conf.R")
    writeLines("sleep <- 0.5", conf)
    recipe <- function() {
        BiocParallel::BatchtoolsParam(
            workers = 2, cluster = "slurm", template = template,
            registryargs = BiocParallel::batchtoolsRegistryargs(
                file.dir = tempfile("quorvel-registry-", tmpdir = work),
                work.dir = work, conf.file = conf),
            resources = list(walltime = 600, ncpus = 1, memory = 200,
                             partition = slurm$partition))
    }
    fit <- infer_expression(counts, cell_totals = totals, progress = FALSE,
                            BPPARAM = recipe())
    expect_identical(fit, ref)

    # A job is cancelled half a second after it starts running (R is still
    # starting or fitting its chunks); its chunks are sent again.
    canceller <- processx::process$new("bash", c("-c", paste(
        "for i in $(seq 1 600); do",
        "id=$(squeue -h -t R -o %i | head -n 1);",
        "if [ -n \"$id\" ]; then sleep 0.5; scancel \"$id\";",
        "echo \"$id\"; exit 0; fi; sleep 0.1; done; exit 1")),
        stdout = "|")
    file <- file.path(work, "cancelled.h5")
    fit <- infer_expression(counts, cell_totals = totals, progress = FALSE,
                            BPPARAM = recipe(), output = file)
    canceller$wait(30000)
    expect_identical(canceller$get_exit_status(), 0L)
    cancelled <- trimws(canceller$read_all_output())
    expect_match(cancelled, "^[0-9]+$")
    expect_identical(as.matrix(fit$delta), ref$delta)
    expect_identical(as.matrix(fit$var_delta), ref$var_delta)
    expect_identical(fit$lik, ref$lik)
    expect_identical(fit$mu, ref$mu)
    cancelled_same <- identical(as.matrix(fit$delta), ref$delta) &&
        identical(as.matrix(fit$var_delta), ref$var_delta) &&
        identical(fit$lik, ref$lik) && identical(fit$mu, ref$mu)

    # Ctrl-C of the driver leaves no job queued or running.
    skip_if_not_installed("callr")
    driver <- callr::r_bg(function(counts, totals, template, conf, work,
                                   partition, lib) {
        .libPaths(lib)
        options(Quorvel.chunk_size = 2L,
                BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
        bp <- BiocParallel::BatchtoolsParam(
            workers = 2, cluster = "slurm", template = template,
            registryargs = BiocParallel::batchtoolsRegistryargs(
                file.dir = tempfile("quorvel-registry-", tmpdir = work),
                work.dir = work, conf.file = conf),
            resources = list(walltime = 600, ncpus = 1, memory = 200,
                             partition = partition))
        Quorvel::infer_expression(counts, cell_totals = totals,
                                  progress = FALSE, BPPARAM = bp)
    }, list(counts = counts, totals = totals, template = template,
            conf = conf, work = work, partition = slurm$partition,
            lib = .libPaths()))
    expect_true(wait_for(function() length(slurm_jobs("R")) > 0L, 60))
    driver$interrupt()
    driver$wait(20000)
    expect_false(driver$is_alive())
    expect_true(wait_for(function() !length(slurm_jobs("PD,R,S,CG")), 20))
    jobs_left <- length(slurm_jobs("PD,R,S,CG"))

    # Nothing outlives the cluster: no daemon, no job step.
    slurm$stop()
    alive <- vapply(slurm$pids, pid_running, TRUE)
    expect_identical(unname(alive), c(FALSE, FALSE, FALSE))
    # Job steps of this cluster carry its configuration in their
    # environment (another SLURM may run on the machine).
    procs <- ps::ps()
    ours <- vapply(procs$ps_handle[procs$name == "slurmstepd"], function(p) {
        identical(tryCatch(ps::ps_environ(p)[["SLURM_CONF"]],
                           error = function(e) NA_character_), slurm$conf)
    }, TRUE)
    expect_identical(sum(ours), 0L)
    left <- sum(alive) + sum(ours)
    tally("SLURM job cancelled (scancel)", 1L, TRUE, cancelled_same, left)
    tally("SLURM driver interrupted (SIGINT)", 1L, FALSE, NA,
          left + jobs_left)
})
