# Floor ratio of one routine call, in two child processes per gene:
#   count: run under LD_PRELOAD=count_shim.so, make the real call once and
#          save its evaluation counts and samples of its arguments;
#   time:  no shim; time the unit evaluations over those samples and the
#          routine itself, all in this one process.
# Usage (run.R drives it):
#   Rscript floor.R count CELLS FRACTION SEED OUT.rds
#   Rscript floor.R time COUNTS.rds REPS UNITS.so OUT.rds

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

bins <- 160L
# The floor is that of the exact evaluation, whose every F evaluation and
# halving passes through the hooks: the fast path is switched off here (item
# 7 times it against the build before it).
exact_only <- function() {
    dyn.load(Sys.getenv("QB_SWITCH"))
    invisible(.Call("qb_exact_only", TRUE))
}
gene_input <- function(cells, fraction, seed) {
    totals <- sim_totals(cells, seed)
    list(g = sim_gene(totals, fraction, seed = seed + 1L), n = totals)
}

if (args[1] == "count") {
    cells <- as.integer(args[2])
    fraction <- as.numeric(args[3])
    seed <- as.integer(args[4])
    x <- gene_input(cells, fraction, seed)
    shim <- Sys.getenv("QB_SHIM")
    dyn.load(shim)
    exact_only()
    zeros <- sum(x$g <= 0.5)
    # About 400,000 expm1 arguments sampled whatever the size (an error bar
    # takes some 20 halvings).
    stride <- max(1, floor(bins * zeros * 20 / 4e5))
    .Call("qb_start", stride)
    invisible(.Call(native_routine(), x$g, x$n, 0.001, 50, bins, 1, 1))
    counts <- .Call("qb_stop")
    samples <- .Call("qb_samples")
    names(samples) <- c("w0", "asym", "expm1")
    # The W0 calls inside the F evaluations must be the cells classified
    # there; a build whose fits bypass the hooks would be counted short.
    ok <- counts[["norm_calls"]] > 0 && counts[["fit_calls"]] == bins &&
        counts[["w0_in_norm"]] == counts[["norm_w0_cells"]] &&
        (zeros == 0 || counts[["expm1_calls"]] > 0)
    saveRDS(list(cells = cells, fraction = fraction, seed = seed,
                 zero_share = zeros / cells, counts = counts,
                 samples = samples, hooks_ok = ok), args[5])
} else if (args[1] == "time") {
    info <- readRDS(args[2])
    reps <- as.integer(args[3])
    dyn.load(args[4])
    exact_only()
    so <- file.path(system.file("libs", package = "Quorvel"), "Quorvel.so")
    x <- gene_input(info$cells, info$fraction, info$seed)
    f <- native_routine()
    unit <- function(kind, sample) .Call("qb_units", sample, kind, 7L, so)
    units <- function() {
        s <- info$samples
        # The cells' W0(exp(y)) as the passes take it, in blocks and lanes
        # (a build without the block form: one call at a time).
        block <- unit(6L, s$w0)
        one <- unit(0L, s$w0)
        c(w0exp = if (is.na(block)) one else block, w0exp_one = one,
          asym = unit(1L, s$asym), expm1 = unit(2L, s$expm1), exp = unit(3L, s$w0),
          w0 = unit(4L, s$w0), expm1_serial = unit(5L, s$expm1))
    }
    invisible(.Call(f, x$g[1:10], x$n[1:10], 0.001, 50, bins, 1, 1))  # warm up
    k <- info$counts
    w0_cells <- k[["norm_w0_cells"]] + k[["final_w0_cells"]]
    asym_cells <- k[["norm_asym_cells"]] + k[["final_asym_cells"]]
    floor_of <- function(u) {
        w0_cells * u[["w0exp"]] + asym_cells * u[["asym"]] +
            k[["expm1_calls"]] * u[["expm1"]] + k[["norm_calls"]] * u[["exp"]]
    }
    # Unit times are taken around every timed call, so that each call is
    # set against a floor measured under the same machine conditions.
    u <- list(units())
    t <- numeric(reps)
    for (r in seq_len(reps)) {
        t0 <- bench::hires_time()
        invisible(.Call(f, x$g, x$n, 0.001, 50, bins, 1, 1))
        t[r] <- bench::hires_time() - t0
        u[[r + 1L]] <- units()
    }
    floors <- vapply(seq_len(reps), function(r) {
        floor_of((u[[r]] + u[[r + 1L]]) / 2)
    }, 0)
    um <- Reduce(`+`, u) / length(u)
    saveRDS(list(native = stats::median(t), native_all = t,
                 floor = stats::median(floors), ratio = stats::median(t / floors),
                 ratio_all = t / floors, units = um,
                 w0_cells = w0_cells, asym_cells = asym_cells,
                 expm1 = k[["expm1_calls"]], norm_calls = k[["norm_calls"]],
                 other_w0 = k[["w0_calls"]] - k[["w0_in_norm"]] - k[["w0_in_fit"]],
                 zero_share = info$zero_share),
            args[5])
} else {
    stop("usage: floor.R count|time ...")
}
