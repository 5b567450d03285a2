# The certified offset search checked decision by decision: with
# check_decisions on, every comparison it decides from its expansion is
# taken once more with the exact F, and those the exact F would have
# decided otherwise are counted (there must be none). check_bounds is on as
# well, so the likelihood bounds are checked on the same runs, and so is
# check_tail: every bin of a tail proven weightless is fitted anyway, its
# offset checked against its landing range and its likelihood against its
# bound (the misses counted, none allowed). Every case
# runs with the checks off and on, and the two must give the same results,
# warnings and console lines. Over the identity battery (as bench/identity.R
# runs it), the core cases of the fuzz battery (tools/fuzz.R's generator,
# fixed seed, huge and gctorture cases left out), and the genes of item 7
# at 10,000 and 100,000 cells with 160 bins.
#   QB_QUORVEL_SO=LIB/Quorvel/libs/Quorvel.so QB_SWITCH=fast_switch.so \
#       Rscript bench/decisions.R [FUZZ_CASES [OUT.rds]]
# (fast_switch.so: `R CMD SHLIB bench/fast_switch.c`). Exit status 1 on any
# miss or difference.

args <- commandArgs(trailingOnly = TRUE)
fuzz_n <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(Quorvel))
source(file.path(here, "..", "tests", "testthat", "helper-identity.R"))
sys.source(file.path(here, "..", "tests", "fuzz", "fuzz-lib.R"), envir = globalenv())
dyn.load(Sys.getenv("QB_SWITCH"))

# qb_fast_counters(TRUE) resets every counter, so the others are read first.
counters <- function() {
    misses <- .Call("qb_decision_misses", TRUE)
    tail <- .Call("qb_tail_counters", TRUE)
    groups <- .Call("qb_group_counters", TRUE)
    k <- .Call("qb_fast_counters", TRUE)
    c(f_decided = k[1], likelihoods_bounded = k[8], bound_misses = k[9],
      decision_misses = misses, group_points = groups[1], groups_expanded = groups[2],
      group_bounds = groups[3], tail_bins = tail[1], tail_misses = tail[2])
}
set_checks <- function(on) {
    .Call("qb_check_decisions", on)
    .Call("qb_check_bounds", on)
    .Call("qb_tail_switches", FALSE, on)
}

routine <- native_routine()
# One case with the checks off, then on: whether the two traces agree, and
# the checked run's counters.
run_both <- function(f) {
    set_checks(FALSE)
    counters()
    plain <- f()
    set_checks(TRUE)
    checked <- f()
    set_checks(FALSE)
    list(same = identical(plain, checked), counts = counters())
}

battery <- list()
t0 <- proc.time()[["elapsed"]]
for (cs in identity_cases())
    battery[[paste("identity:", cs$name)]] <- run_both(function() identity_run_case(cs))

plan <- qvf_plan(fuzz_n, seed = 1L, with_infer = FALSE, allow_huge = FALSE,
                 gctorture_share = 0)
for (case in plan) {
    a <- qvf_materialise(case)$args
    call <- function() .Call(routine, a$gene_counts, a$cell_totals, a$var_min, a$var_max,
                             a$bin_count, a$prior_a, a$prior_b)
    battery[[sprintf("fuzz: %d", case$id)]] <- run_both(function() qvf_trace(call, case$warn2))
}

for (cells in c(10000L, 100000L)) {
    n <- sim_totals(cells, seed = 11L)
    for (gname in names(genes <- c(zero_heavy = 2e-5, moderate = 2e-4, high = 2e-3))) {
        g <- sim_gene(n, genes[[gname]], seed = 12L)
        battery[[sprintf("item 7: %s %d", gname, cells)]] <-
            run_both(function() .Call(routine, g, n, 0.001, 50, 160L, 1, 1))
    }
}
elapsed <- proc.time()[["elapsed"]] - t0

counts <- t(vapply(battery, `[[`, numeric(9), "counts"))
same <- vapply(battery, `[[`, TRUE, "same")
part <- sub(":.*$", "", names(battery))
for (p in unique(part)) {
    k <- colSums(counts[part == p, , drop = FALSE])
    cat(sprintf(paste("%-9s %5d cases: %.0f decisions from the expansions, %.0f misses;",
                      "%.0f likelihoods bounded, %.0f misses; %.0f F from the count groups,",
                      "%.0f groups expanded on their own; %.0f bounds from the groups;",
                      "%.0f tail bins proven weightless, %.0f misses; %d differ\n"),
                p, sum(part == p), k[["f_decided"]], k[["decision_misses"]],
                k[["likelihoods_bounded"]], k[["bound_misses"]], k[["group_points"]],
                k[["groups_expanded"]], k[["group_bounds"]], k[["tail_bins"]], k[["tail_misses"]],
                sum(!same[part == p])))
}
cat(sprintf("%.1f s\n", elapsed))
if (length(args) >= 2L) saveRDS(list(counts = counts, same = same), args[2])
miss <- counts[, "decision_misses"] != 0 | counts[, "bound_misses"] != 0 |
    counts[, "tail_misses"] != 0
if (any(miss) || !all(same)) {
    bad <- names(battery)[miss | !same]
    cat("MISSES OR DIFFERENCES:", paste(bad, collapse = "\n  "), sep = "\n  ")
    quit(status = 1L)
}
