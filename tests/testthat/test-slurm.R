# The README's SLURM recipe on a real one-node SLURM started for the test:
# the results of a serial run, also when a job is cancelled mid-run.

skip_on_os("windows")
skip_if_not_installed("batchtools")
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
    recipe <- function(tmpl = template) {
        BiocParallel::BatchtoolsParam(
            workers = 2, cluster = "slurm", template = tmpl,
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
    # It prints the job's id and leaves its exit status in a file ($1).
    status_file <- file.path(work, "canceller.status")
    cancelled_file <- file.path(work, "canceller.out")
    canceller <- start_background("bash", c("-c", paste(
        "end() { echo \"$1\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exit \"$1\"; };",
        "for i in $(seq 1 600); do",
        "id=$(squeue -h -t R -o %i | head -n 1);",
        "if [ -n \"$id\" ]; then sleep 0.5; scancel \"$id\";",
        "echo \"$id\"; end 0; fi; sleep 0.1; done; end 1"), status_file),
        file.path(work, "canceller.pid"), cancelled_file, stderr = FALSE)
    expect_false(is.null(canceller))
    withr::defer(if (!is.null(canceller)) canceller$signal(tools::SIGKILL))
    file <- file.path(work, "cancelled.h5")
    # The jobs write their chunks' files themselves: the manager's own
    # calls are counted.
    manager_writes <- 0L
    ns <- asNamespace("Quorvel")
    invisible(suppressMessages(utils::capture.output(trace(
        ".store_cells", where = ns, print = FALSE,
        tracer = bquote(assign("manager_writes",
                               get("manager_writes", .(environment())) + 1L,
                               envir = .(environment())))))))
    fit <- infer_expression(counts, cell_totals = totals, progress = FALSE,
                            BPPARAM = recipe(), output = file)
    invisible(suppressMessages(utils::capture.output(untrace(".store_cells",
                                                             where = ns))))
    expect_identical(manager_writes, 0L)
    # Only the chunks' files, under their final names, whatever the
    # cancelled job had begun; the same as a run in threads.
    files <- list.files(paste0(file, ".cells"), all.files = TRUE, no.. = TRUE)
    expect_identical(length(files), 30L)
    expect_true(all(grepl("^[0-9]+-[0-9]+\\.h5$", files)))
    by_threads <- infer_expression(counts, cell_totals = totals,
                                   progress = FALSE, threads = 2L,
                                   output = file.path(work, "threads.h5"))
    expect_identical(lapply(fit[c("delta", "var_delta", "logexpr")],
                            as.matrix),
                     lapply(by_threads[c("delta", "var_delta", "logexpr")],
                            as.matrix))
    wait_for(function() file.exists(status_file), 30)
    status <- if (file.exists(status_file)) {
        as.integer(readLines(status_file))
    } else {
        NA_integer_
    }
    expect_identical(status, 0L)
    cancelled <- trimws(paste(readLines(cancelled_file), collapse = "\n"))
    expect_match(cancelled, "^[0-9]+$")
    expect_identical(as.matrix(fit$delta), ref$delta)
    expect_identical(as.matrix(fit$var_delta), ref$var_delta)
    expect_identical(fit$lik, ref$lik)
    expect_identical(fit$mu, ref$mu)
    cancelled_same <- identical(as.matrix(fit$delta), ref$delta) &&
        identical(as.matrix(fit$var_delta), ref$var_delta) &&
        identical(fit$lik, ref$lik) && identical(fit$mu, ref$mu)

    # A job that runs past its limit (its script sleeps before R starts)
    # is reported and cancelled, and its chunk sent again in a new job,
    # until the retries run out.
    sleepy <- file.path(work, "sleepy.tmpl")
    writeLines(sub("^Rscript", "sleep 60; Rscript", readLines(template)),
               sleepy)
    msgs <- character()
    err <- withr::with_options(list(
        Quorvel.hang_seconds = 2, Quorvel.hang_factor = 1,
        Quorvel.retries = 1L), tryCatch(withCallingHandlers(
            infer_expression(counts[1:2, ], cell_totals = totals,
                             progress = FALSE, BPPARAM = recipe(sleepy)),
            message = function(m) {
                msgs <<- c(msgs, conditionMessage(m))
                invokeRestart("muffleMessage")
            }), error = identity))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), paste0(
        "lost 2 times .*; last: worker hung: cluster job [0-9]+ cancelled ",
        "after [0-9.]+ s"))
    hung <- grep("seems hung", msgs, value = TRUE)
    expect_length(hung, 2L)
    expect_match(hung, paste0(
        "^A worker seems hung: cluster job [0-9]+ has held the chunk of ",
        "genes .* \\(rows 1-2\\) for [0-9.]+ s, over its limit of 2 s"),
        all = TRUE)
    expect_true(wait_for(function() !length(slurm_jobs("PD,R,S,CG")), 20))

    # Ctrl-C of the driver leaves no job queued or running. The driver is
    # an Rscript in the background that first gives its pid.
    base <- file.path(work, "driver")
    saveRDS(list(counts = counts, totals = totals, template = template,
                 conf = conf, work = work, partition = slurm$partition,
                 lib = .libPaths()), paste0(base, "-args.rds"))
    writeLines(sprintf(c(
        'writeLines(as.character(Sys.getpid()), "%1$s.pid.tmp")',
        'invisible(file.rename("%1$s.pid.tmp", "%1$s.pid"))',
        'a <- readRDS("%1$s-args.rds")',
        '.libPaths(a$lib)',
        'options(Quorvel.chunk_size = 2L,',
        '        BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)',
        'bp <- BiocParallel::BatchtoolsParam(',
        '    workers = 2, cluster = "slurm", template = a$template,',
        '    registryargs = BiocParallel::batchtoolsRegistryargs(',
        '        file.dir = tempfile("quorvel-registry-", tmpdir = a$work),',
        '        work.dir = a$work, conf.file = a$conf),',
        '    resources = list(walltime = 600, ncpus = 1, memory = 200,',
        '                     partition = a$partition))',
        'Quorvel::infer_expression(a$counts, cell_totals = a$totals,',
        '                          progress = FALSE, BPPARAM = bp)'), base),
        paste0(base, ".R"))
    system2(rscript(), shQuote(paste0(base, ".R")), wait = FALSE,
            stdout = paste0(base, ".log"), stderr = paste0(base, ".log"),
            stdin = "/dev/null", env = "R_TESTS=")
    expect_true(wait_for(function() file.exists(paste0(base, ".pid")), 60))
    driver <- background_process(as.integer(readLines(paste0(base, ".pid"))))
    withr::defer(driver$signal(tools::SIGKILL))
    expect_true(wait_for(function() length(slurm_jobs("R")) > 0L, 60))
    driver$signal(tools::SIGINT)
    driver$wait(20)
    expect_false(driver$is_alive())
    expect_true(wait_for(function() !length(slurm_jobs("PD,R,S,CG")), 20))
    jobs_left <- length(slurm_jobs("PD,R,S,CG"))

    # Nothing outlives the cluster: no daemon, no job step.
    slurm$stop()
    alive <- vapply(slurm$daemons, function(p) p$is_alive(), TRUE)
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
