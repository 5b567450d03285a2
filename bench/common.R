# Shared helpers of the benchmark scripts: simulated UMI data, robust timing,
# and the way a child Rscript is started. Sourced, never installed.

# Cell totals look like real libraries: log-normal around 5,000 UMIs.
sim_totals <- function(n_cells, seed = 1L) {
    set.seed(seed)
    pmax(1, round(stats::rlnorm(n_cells, meanlog = log(5000), sdlog = 0.6)))
}

# One gene's counts: negative binomial around totals * fraction, so that at
# the usual fractions most counts are 0 and a few cells carry large ones.
sim_gene <- function(totals, fraction, size = 5, seed = 2L) {
    set.seed(seed)
    as.double(stats::rnbinom(length(totals), size = size, mu = totals * fraction))
}

# Genes x cells sparse matrix: gene fractions log-normal (median count per
# cell about 0.1, the top genes several per cell), NB noise per entry.
sim_matrix <- function(n_genes, n_cells, seed = 3L) {
    totals <- sim_totals(n_cells, seed)
    set.seed(seed + 1L)
    frac <- exp(stats::rnorm(n_genes, log(2e-5), 1.3))
    i <- j <- x <- vector("list", n_genes)
    for (g in seq_len(n_genes)) {
        v <- stats::rnbinom(n_cells, size = 5, mu = totals * frac[g])
        nz <- which(v > 0)
        i[[g]] <- rep.int(g, length(nz))
        j[[g]] <- nz
        x[[g]] <- as.double(v[nz])
    }
    m <- Matrix::sparseMatrix(i = unlist(i), j = unlist(j), x = unlist(x),
                              dims = c(n_genes, n_cells),
                              dimnames = list(sprintf("g%04d", seq_len(n_genes)),
                                              sprintf("c%06d", seq_len(n_cells))))
    list(counts = m, totals = totals)
}

native_routine <- function() {
    getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
}

# Median wall time (seconds) of reps evaluations of expr (a function).
median_time <- function(f, reps) {
    t <- numeric(reps)
    for (r in seq_len(reps)) {
        t0 <- proc.time()[["elapsed"]]
        f()
        t[r] <- proc.time()[["elapsed"]] - t0
    }
    stats::median(t)
}

rscript <- function() file.path(R.home("bin"), "Rscript")

# A field of /proc/<pid>/status in kB (VmRSS, VmHWM, ...); NA once the
# process has gone.
status_kb <- function(field, pid = "self") {
    s <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "status"))),
                  error = function(e) character())
    v <- grep(paste0("^", field, ":"), s, value = TRUE)
    if (!length(v)) return(NA_real_)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", v[1L]))
}

mb <- function(bytes) bytes / 2^20
