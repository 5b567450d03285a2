# What a coarser variance grid buys and costs:
#   Rscript bench/bins.R [--workers N] [--genes N] [--cells N] [--save FILE.rds]
#
# Fits the bundled PBMC counts and a simulated matrix with bin_count 20, 40,
# 80 and 160, and sets each against the 160-bin fit: run time (absolute, and
# as a ratio to the 160-bin run in the same session), and the largest
# differences in mu, var and delta, the last in units of its own posterior
# standard deviation, |delta_b - delta_160| / sqrt(var_delta_160), over all
# genes and cells. Genes without a finite fit at either grid are left out of
# the differences and counted. Prints a Markdown table.
#
# Defaults: the simulated matrix has 200 genes x 5,000 cells (cell totals
# log-normal around 5,000 UMIs, negative binomial counts, fixed seed; the
# totals are the simulated library sizes, as when fitting some genes of a
# larger matrix) and is fitted with MulticoreParam and 6 workers (fewer if
# the machine has fewer cores); the bundled data, a few seconds per fit, are
# fitted serially and timed as the median of 3 runs. The whole script takes
# about 2 minutes on the development machine.

args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) default else args[at + 1L]
}
cores <- parallel::detectCores()
workers <- as.integer(arg_value("--workers", min(6L, cores)))
n_genes <- as.integer(arg_value("--genes", 200L))
n_cells <- as.integer(arg_value("--cells", 5000L))
save_to <- arg_value("--save", NULL)
bins <- c(20L, 40L, 80L, 160L)

here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

bpparam_for <- function(w) {
    if (w > 1L) BiocParallel::MulticoreParam(w) else
        BiocParallel::SerialParam()
}

# Wall time: the median of `reps` runs (the fit is the same each time).
fit_timed <- function(counts, totals, bin_count, reps = 1L, w = 1L) {
    bpparam <- bpparam_for(w)
    fit <- NULL
    seconds <- median_time(function() {
        fit <<- suppressWarnings(
            infer_expression(counts, cell_totals = totals,
                             bin_count = bin_count, BPPARAM = bpparam,
                             progress = FALSE))
    }, reps)
    list(fit = fit, seconds = seconds)
}

# Largest differences of a fit against the reference fit, over the genes
# finite in both.
differences <- function(fit, ref) {
    ok <- is.finite(fit$mu) & is.finite(fit$var) & is.finite(ref$mu) &
        is.finite(ref$var)
    d_mu <- abs(fit$mu[ok] - ref$mu[ok])
    d_var <- abs(fit$var[ok] - ref$var[ok])
    z <- abs(fit$delta[ok, , drop = FALSE] - ref$delta[ok, , drop = FALSE]) /
        sqrt(ref$var_delta[ok, , drop = FALSE])
    list(left_out = sum(!ok), mu = max(d_mu), var = max(d_var),
         var_rel = max(d_var / ref$var[ok]), delta_sd = max(z, na.rm = TRUE))
}

data_sets <- list(
    pbmc = local({
        counts <- pbmc_small_counts()
        # A few seconds per fit, most of which forking would take: serial,
        # the median of 3 runs.
        list(label = sprintf("bundled PBMC, %d genes x %d cells",
                             nrow(counts), ncol(counts)),
             counts = counts, totals = Matrix::colSums(counts), reps = 3L,
             workers = 1L)
    }),
    sim = local({
        m <- sim_matrix(n_genes, n_cells, seed = 3L)
        list(label = sprintf("simulated, %s genes x %s cells",
                             format(n_genes, big.mark = ","),
                             format(n_cells, big.mark = ",")),
             counts = m$counts, totals = m$totals, reps = 1L,
             workers = workers)
    }))

# A small fit first, so that forking and loading are not counted.
invisible(fit_timed(data_sets$pbmc$counts[1:4, ], data_sets$pbmc$totals, 20L,
                    w = workers))

rows <- list()
raw <- list()
for (name in names(data_sets)) {
    ds <- data_sets[[name]]
    runs <- list()
    for (b in rev(bins)) {
        runs[[as.character(b)]] <- fit_timed(ds$counts, ds$totals, b,
                                             ds$reps, ds$workers)
        cat(sprintf("%s: %d bins in %.1f s\n", name, b,
                    runs[[as.character(b)]]$seconds), file = stderr())
    }
    ref <- runs[["160"]]
    for (b in bins) {
        r <- runs[[as.character(b)]]
        d <- differences(r$fit, ref$fit)
        rows[[length(rows) + 1L]] <- data.frame(
            data = ds$label, bins = b, workers = ds$workers,
            seconds = r$seconds,
            time_ratio = r$seconds / ref$seconds, mu = d$mu, var = d$var,
            var_rel = d$var_rel, delta_sd = d$delta_sd,
            left_out = d$left_out)
    }
    raw[[name]] <- lapply(runs, function(r) {
        list(seconds = r$seconds, mu = r$fit$mu, var = r$fit$var)
    })
}
tab <- do.call(rbind, rows)

cat("\n| data | bin_count | time (s), workers | time / 160 bins |",
    "max abs diff mu | max abs diff var | max rel diff var |",
    "max diff delta / sd |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(tab))) {
    t <- tab[i, ]
    cat(sprintf("| %s | %d | %.1f, %d | %.2f | %.2g | %.2g | %.2g | %.2g |\n",
                t$data, t$bins, t$seconds, t$workers, t$time_ratio, t$mu,
                t$var, t$var_rel, t$delta_sd))
}
cat(sprintf(paste("\nWorkers: SerialParam for 1, MulticoreParam otherwise,",
                  "on a %d-core machine (%s); Quorvel %s.\n"),
            cores, R.version$platform,
            as.character(utils::packageVersion("Quorvel"))))
left <- tapply(tab$left_out, tab$data, max)
if (any(left > 0)) {
    cat("Genes without a finite fit, left out of the differences:",
        paste0(names(left), ": ", left, collapse = "; "), "\n")
}
if (!is.null(save_to)) {
    saveRDS(list(table = tab, raw = raw, workers = workers, cores = cores),
            save_to)
}
