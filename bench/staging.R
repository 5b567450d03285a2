# A million cells through the staging pass (bench item 8):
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
    quit(save = "no")
}
