# Item 10: the fast path's call against the floor of the work its exact
# results cannot avoid, for the genes of item 7, in two child processes:
#   count: under LD_PRELOAD=count_shim.so, one call on the exact path (its
#          fits give every bin's offset and fractions, bit for bit those of
#          the fast path) and one on the fast path (its counters and expm1
#          arguments); what the results need is counted from both;
#   time:  no shim; the fast path's call and the unit evaluations over the
#          arguments counted, all in this one process.
# Usage (run.R drives it):
#   Rscript unavoidable.R count CELLS FRACTION OUT.rds
#   Rscript unavoidable.R time COUNTS.rds REPS UNITS.so OUT.rds
# What is and is not counted: bench/README.md, "The floor of the exact
# results".

args <- commandArgs(trailingOnly = TRUE)
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))

bins <- 160L
# The genes of item 7 (versus.R): the same totals and counts.
gene_input <- function(cells, fraction) {
    n <- sim_totals(cells, seed = 11L)
    list(g = sim_gene(n, fraction, seed = 12L), n = n)
}
call_on <- function(x) .Call(native_routine(), x$g, x$n, 0.001, 50, bins, 1, 1)
# Arguments kept for the unit loops, at most this many per kind.
sample_cap <- 4e5

if (args[1] == "count") {
    cells <- as.integer(args[2])
    fraction <- as.numeric(args[3])
    x <- gene_input(cells, fraction)
    dyn.load(Sys.getenv("QB_SHIM"))
    dyn.load(Sys.getenv("QB_SWITCH"))
    fast_counters <- function() {
        k <- .Call("qb_fast_counters", TRUE)
        names(k) <- c("f_decided", "f_exact", "halvings_decided", "halvings_exact",
                      "bins_finished", "bins_skipped", "bar_setup", "likelihoods_bounded",
                      "bound_misses", "cells_grouped", "bars_skipped")
        k
    }
    # The exact path: every bin's fit passes through the shim, which keeps
    # its offset, its variance and a run of its fractions.
    invisible(.Call("qb_exact_only", TRUE))
    .Call("qb_start", 1)
    exact <- call_on(x)
    exact_counts <- .Call("qb_stop")
    fits <- .Call("qb_fits")
    names(fits) <- c("x", "v", "fractions")
    # The fast path, as item 7 times it: its own counters, and every
    # evaluation the shim sees (W0, expm1, log).
    invisible(.Call("qb_exact_only", FALSE))
    fast_counters()
    .Call("qb_start", 1)
    fast <- call_on(x)
    fast_counts <- .Call("qb_stop")
    fc <- fast_counters()
    samples <- .Call("qb_samples")
    names(samples) <- c("w0", "asym", "expm1")
    if (!identical(exact, fast)) stop("the exact and the fast path differ")
    if (length(fits$x) != bins || !identical(fits$v, fast$var_k))
        stop("the shim did not see one fit per bin")

    N <- length(x$g)
    T <- sum(x$g) + 1  # prior_a
    # The cells' keys (count, total) as the fast path groups them: sorted by
    # count, then by total, each once. Ungrouped, every cell is its own key.
    grouped <- fc[["cells_grouped"]] > 0
    if (grouped) {
        o <- order(x$g, x$n)
        first <- !duplicated(data.frame(g = x$g[o], n = x$n[o]))
        kg <- x$g[o][first]
        kn <- x$n[o][first]
        if (length(kg) != N - fc[["cells_grouped"]]) stop("keys counted differently")
    } else {
        kg <- x$g
        kn <- x$n
    }
    keys <- length(kg)
    zero_keys <- sum(kg <= 0.5)
    # Every key's exponent less the offset in every bin, as the fit forms it.
    y_of <- function(k) {
        v <- fits$v[k]
        (kg * v + log(kn)) - log(1 / (T * v)) - fits$x[k]
    }
    w <- fast$lik
    nz <- which(w > 0)
    last <- max(nz)
    w0_k <- asym_k <- numeric(bins)
    per_bin <- ceiling(sample_cap / length(nz))
    y_w0 <- y_asym <- list()
    for (k in seq_len(bins)) {
        y <- y_of(k)
        w0_k[k] <- sum(y <= 50)
        asym_k[k] <- sum(y > 50)
        if (k %in% nz) {
            # A run of consecutive keys, in the order the passes take them.
            run <- function(v) {
                if (length(v) <= per_bin) return(v)
                from <- (k * 7919) %% (length(v) - per_bin)
                v[from + seq_len(per_bin)]
            }
            y_w0[[length(y_w0) + 1L]] <- run(y[y <= 50])
            y_asym[[length(y_asym) + 1L]] <- run(y[y > 50])
        }
    }
    # The two logs of a cell's likelihood terms, log W and log(W + c), at
    # the fractions of the weighted bins.
    log_args <- unlist(lapply(nz, function(k) {
        f <- fits$fractions[, k]
        f <- f[is.finite(f)]
        c(rbind(f, f + (1 / fits$v[k]) / T))
    }))
    # Bars whose term the spread's running sum would round away are not
    # needed (the fast path leaves them out too).
    bars <- zero_keys * length(nz) - fc[["bars_skipped"]]
    need <- c(
        bins_weighted = length(nz), last_weighted = last, keys = keys, zero_keys = zero_keys,
        w0 = sum(w0_k[nz]), asym = sum(asym_k[nz]), logs = 2 * keys * length(nz), bars = bars,
        # Two exact points per bar (its picture's x1 and x2), and every
        # halving the picture could not decide.
        bar_expm1 = min(fc[["bar_setup"]], 2 * bars) + fc[["halvings_exact"]],
        # One exact pass over the keys for each bin of weight 0 before the
        # last weighted one: their offsets start the next fits.
        chain_w0 = sum(w0_k[setdiff(seq_len(last), nz)]),
        chain_asym = sum(asym_k[setdiff(seq_len(last), nz)]))
    saveRDS(list(cells = cells, fraction = fraction, zero_share = mean(x$g <= 0.5),
                 need = need, fast = fc, fast_counts = fast_counts,
                 exact_counts = exact_counts, weights = w,
                 samples = list(w0 = unlist(y_w0), asym = unlist(y_asym), log = log_args,
                                expm1 = samples$expm1)),
            args[4])
} else if (args[1] == "time") {
    info <- readRDS(args[2])
    reps <- as.integer(args[3])
    dyn.load(args[4])
    so <- file.path(system.file("libs", package = "Quorvel"), "Quorvel.so")
    x <- gene_input(info$cells, info$fraction)
    unit <- function(kind, sample) {
        if (!length(sample)) return(0)
        .Call("qb_units", sample, kind, 7L, so)
    }
    units <- function() {
        s <- info$samples
        block <- unit(6L, s$w0)
        one <- unit(0L, s$w0)
        c(w0exp = if (is.na(block)) one else block, w0exp_one = one, asym = unit(1L, s$asym),
          log = unit(7L, s$log), expm1 = unit(2L, s$expm1), expm1_serial = unit(5L, s$expm1))
    }
    k <- info$need
    floor_of <- function(u) {
        k[["w0"]] * u[["w0exp"]] + k[["asym"]] * u[["asym"]] + k[["logs"]] * u[["log"]] +
            k[["bar_expm1"]] * u[["expm1"]]
    }
    chain_of <- function(u) k[["chain_w0"]] * u[["w0exp"]] + k[["chain_asym"]] * u[["asym"]]
    # The fast call's own transcendental evaluations (all of them, as the
    # shim saw them) at the same unit times.
    fk <- info$fast_counts
    made_of <- function(u) {
        fk[["w0_calls"]] * u[["w0exp"]] + fk[["log_calls"]] * u[["log"]] +
            fk[["expm1_calls"]] * u[["expm1"]]
    }
    invisible(.Call(native_routine(), c(0, 1, 2), c(10, 20, 30), 0.001, 50, bins, 1, 1))
    u <- list(units())
    t <- numeric(reps)
    for (r in seq_len(reps)) {
        t0 <- bench::hires_time()
        invisible(call_on(x))
        t[r] <- bench::hires_time() - t0
        u[[r + 1L]] <- units()
    }
    around <- lapply(seq_len(reps), function(r) (u[[r]] + u[[r + 1L]]) / 2)
    floors <- vapply(around, floor_of, 0)
    chains <- vapply(around, chain_of, 0)
    made <- vapply(around, made_of, 0)
    um <- Reduce(`+`, u) / length(u)
    saveRDS(list(native = stats::median(t), native_all = t, floor = stats::median(floors),
                 ratio = stats::median(t / floors), ratio_all = t / floors,
                 chain_floor = stats::median(floors + chains),
                 chain_ratio = stats::median(t / (floors + chains)),
                 made = stats::median(made), units = um, need = k, fast = info$fast,
                 fast_counts = fk, zero_share = info$zero_share),
            args[5])
} else {
    stop("usage: unavoidable.R count|time ...")
}
