# A million cells through the staging pass (bench item 9):
#   Rscript bench/staging.R make FILE
#       a simulated cell-major 10x HDF5 file of 2,000 genes x 1,000,000
#       cells (about 6e7 non-zeros) written by DropletUtils; genes 1 to 3
#       are the zero-heavy (fraction 2e-5), moderate (2e-4) and highly
#       expressed (2e-3) genes of item 7, the rest log-normal fractions
#       around 2.4e-6;
#   Rscript bench/staging.R rewrite FILE DIR WORKERS MEMORY OUT.rds
#       the staging pass alone into DIR with MulticoreParam(WORKERS) and
#       options(Quorvel.input_memory = MEMORY) (bytes; "default" leaves it
#       unset); run beside `peak.R poll`;
#   Rscript bench/staging.R genes FILE DIR OUT.rds
#       the per-gene fit time of genes 1 to 3 at 1,000,000 cells, 160 bins,
#       read from the staging file, and identity with the same genes fitted
#       from an in-memory slice;
#   Rscript bench/staging.R run FILE WORK [OUT.rds [WORKERS]]
#       all of the below in child processes, each polled by peak.R: the
#       rewrite at 1 and 4 workers (200 MB each), the genes, and the end
#       to end run of 200 genes on 4 workers (the machine is shared);
#       WORKERS, e.g. 1,4,15, sets the rewrites' workers, and the end to
#       end run takes the largest;
#   Rscript bench/staging.R e2e FILE DIR WORKERS GENES OUT.rds
#       the command line on FILE, GENES genes spread over the file, 160
#       bins, --workers WORKERS, results on disk, staging in DIR (a fresh
#       one: the rewrite is part of the run).

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))

if (mode == "make") {
    file <- args[2]
    n_genes <- 2000L
    n_cells <- 1000000L
    totals <- sim_totals(n_cells, seed = 1L)
    set.seed(4L)
    frac <- c(2e-5, 2e-4, 2e-3, exp(stats::rnorm(n_genes - 3L, log(2.4e-6), 1.3)))
    t0 <- proc.time()[["elapsed"]]
    # Genes are drawn in blocks on 4 forked workers; each keeps only its
    # non-zeros.
    blocks <- split(seq_len(n_genes), cut(seq_len(n_genes), 16L))
    parts <- parallel::mclapply(blocks, function(gs) {
        i <- j <- x <- vector("list", length(gs))
        for (k in seq_along(gs)) {
            g <- gs[k]
            set.seed(1000L + g)
            v <- stats::rnbinom(n_cells, size = 5, mu = totals * frac[g])
            nz <- which(v > 0)
            i[[k]] <- rep.int(g, length(nz))
            j[[k]] <- nz
            x[[k]] <- as.integer(v[nz])
        }
        list(i = unlist(i), j = unlist(j), x = unlist(x))
    }, mc.cores = 4L, mc.preschedule = FALSE)
    m <- Matrix::sparseMatrix(
        i = unlist(lapply(parts, `[[`, "i")), j = unlist(lapply(parts, `[[`, "j")),
        x = as.double(unlist(lapply(parts, `[[`, "x"))),
        dims = c(n_genes, n_cells),
        dimnames = list(sprintf("g%04d", seq_len(n_genes)),
                        sprintf("c%07d", seq_len(n_cells))))
    rm(parts)
    drawn <- proc.time()[["elapsed"]] - t0
    suppressMessages(DropletUtils::write10xCounts(file, m, version = "3",
                                                  type = "HDF5"))
    cat(sprintf("%s: %d x %d, %.0f non-zeros, %.1f MB; drawn in %.0f s, written in %.0f s\n",
                file, n_genes, n_cells, length(m@x), file.size(file) / 2^20,
                drawn, proc.time()[["elapsed"]] - t0 - drawn))
    if (length(args) >= 3L) {
        saveRDS(list(nnz = length(m@x), bytes = file.size(file)), args[3])
    }
    quit(save = "no")
}

lib <- function() suppressPackageStartupMessages(library(Quorvel))
bp <- function(w) {
    w <- as.integer(w)
    if (w > 1L) BiocParallel::MulticoreParam(w) else BiocParallel::SerialParam()
}

if (mode == "rewrite") {
    lib()
    file <- args[2]; dir <- args[3]; workers <- args[4]; memory <- args[5]
    if (memory != "default") options(Quorvel.input_memory = as.numeric(memory))
    unlink(dir, recursive = TRUE)
    t0 <- proc.time()[["elapsed"]]
    msg <- character()
    x <- withCallingHandlers(
        read_counts(file, staging = dir, BPPARAM = bp(workers)),
        message = function(m) msg <<- c(msg, conditionMessage(m)))
    took <- proc.time()[["elapsed"]] - t0
    staged <- if (inherits(x, "quorvel_staged")) x$dir
    size <- if (!is.null(staged)) sum(file.size(list.files(staged, full.names = TRUE))) else NA
    saveRDS(list(seconds = took, staging_bytes = size, input_bytes = file.size(file),
                 nnz = if (!is.null(staged)) x$indptr[length(x$indptr)] else NA,
                 messages = msg), args[6])
    quit(save = "no")
}

if (mode == "genes") {
    lib()
    file <- args[2]; dir <- args[3]
    options(Quorvel.input_memory = 2e8)
    x <- suppressMessages(read_counts(file, staging = dir))
    rows <- 1:3
    # A few simulated cells have no count at all; they cannot be fitted.
    cells <- which(x$totals > 0)
    kinds <- c("zero-heavy (2e-5)", "moderate (2e-4)", "highly expressed (2e-3)")
    # Staged: each gene alone, its counts read from the staged copy.
    t_staged <- numeric(3)
    fits <- vector("list", 3)
    for (g in rows) {
        t0 <- proc.time()[["elapsed"]]
        fits[[g]] <- suppressMessages(infer_expression(x[g, cells],
                                                       progress = FALSE))
        t_staged[g] <- proc.time()[["elapsed"]] - t0
    }
    # The same genes from the whole file loaded in memory.
    options(Quorvel.input_memory = NULL)
    full <- suppressMessages(read_counts(file))
    totals <- Matrix::colSums(full)
    slice <- full[rows, cells, drop = FALSE]
    totals <- totals[cells]
    rm(full); invisible(gc())
    same <- logical(3)
    t_mem <- numeric(3)
    for (g in rows) {
        t0 <- proc.time()[["elapsed"]]
        ref <- infer_expression(slice[g, , drop = FALSE], cell_totals = totals,
                                progress = FALSE)
        t_mem[g] <- proc.time()[["elapsed"]] - t0
        same[g] <- identical(ref, fits[[g]])
    }
    saveRDS(data.frame(gene = rownames(slice), kind = kinds,
                       cells = length(cells),
                       nnz = diff(x$indptr)[rows],
                       staged_s = t_staged, in_memory_s = t_mem,
                       identical = same), args[4])
    quit(save = "no")
}

if (mode == "e2e") {
    lib()
    file <- args[2]; dir <- args[3]; workers <- args[4]; n <- as.integer(args[5])
    out <- args[6]
    options(Quorvel.input_memory = 2e8)
    unlink(dir, recursive = TRUE)
    genes <- sprintf("g%04d", round(seq(1, 2000, length.out = n)))
    gfile <- tempfile(fileext = ".txt")
    writeLines(genes, gfile)
    res <- file.path(dirname(out), "e2e-out")
    unlink(res, recursive = TRUE)
    t0 <- proc.time()[["elapsed"]]
    status <- quorvel_cli(c(file, "--out", res, "--genes", gfile,
                            "--workers", workers, "--staging", dir,
                            "--hdf5", "--single", "--quiet",
                            "--drop-empty-cells"))
    took <- proc.time()[["elapsed"]] - t0
    unlink(res, recursive = TRUE)
    saveRDS(list(status = status, seconds = took, genes = n), out)
    quit(save = "no")
}

# Drives the items above in child processes, each polled by peak.R.
if (mode == "run") {
    file <- args[2]; work <- args[3]
    dir.create(work, showWarnings = FALSE)
    rs <- rscript()
    me <- file.path(here, "staging.R")
    polled <- function(child_args, tag) {
        res <- file.path(work, paste0(tag, ".rds"))
        poll <- file.path(work, paste0(tag, "-poll.rds"))
        p <- processx::process$new(rs, c(me, child_args, res), stdout = "|",
                                   stderr = "2>&1")
        q <- processx::process$new(rs, c(file.path(here, "peak.R"), "poll",
                                         p$get_pid(), poll))
        out <- p$read_all_output()
        p$wait(); q$wait()
        if (p$get_exit_status() != 0L) stop(tag, " failed:\n", out)
        pr <- readRDS(poll)
        root <- as.character(p$get_pid())
        others <- setdiff(names(pr$hwm_kb), root)
        c(readRDS(res), list(manager_mb = pr$hwm_kb[[root]] / 1024,
                             worker_mb = if (length(others)) max(pr$hwm_kb[others]) / 1024 else NA,
                             sum_rss_mb = pr$max_rss_sum_kb / 1024))
    }
    workers <- if (length(args) >= 5L) {
        as.integer(strsplit(args[5], ",", fixed = TRUE)[[1L]])
    } else c(1L, 4L)
    results <- list()
    for (w in workers) {
        tag <- paste0("rewrite-", w)
        results[[tag]] <- polled(c("rewrite", file, file.path(work, "stage"), w, 2e8), tag)
        str(results[[tag]])
    }
    results$genes <- polled(c("genes", file, file.path(work, "stage")), "genes")
    print(results$genes)
    results$e2e <- polled(c("e2e", file, file.path(work, "stage-e2e"),
                            max(workers), 200L), "e2e")
    str(results$e2e)
    saveRDS(results, file.path(work, "staging-bench.rds"))
    if (length(args) >= 4L) saveRDS(results, args[4])
    quit(save = "no")
}

if (mode == "sample") {
    # The fit time of every tenth of the end-to-end run's genes, in memory
    # with the whole file's totals, serially: what the run's sum of fit
    # times is estimated from.
    lib()
    file <- args[2]; n <- as.integer(args[3])
    full <- suppressMessages(read_counts(file))
    totals <- Matrix::colSums(full)
    cells <- which(totals > 0)
    genes <- sprintf("g%04d", round(seq(1, 2000, length.out = n)))
    picked <- genes[seq(1, n, by = 10)]
    slice <- full[picked, cells, drop = FALSE]
    rm(full); invisible(gc())
    t <- vapply(seq_along(picked), function(g) {
        t0 <- proc.time()[["elapsed"]]
        infer_expression(slice[g, , drop = FALSE], cell_totals = totals[cells],
                         progress = FALSE)
        proc.time()[["elapsed"]] - t0
    }, 0)
    saveRDS(data.frame(gene = picked, nnz = Matrix::rowSums(slice > 0),
                       seconds = t), args[4])
    quit(save = "no")
}
