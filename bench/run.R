# Benchmark suite: Rscript bench/run.R [--quick] [--only 1,3] [--save FILE.rds]
#
# Runs every benchmark against the installed Quorvel, each in fresh child
# processes, and prints one table. Every figure is a ratio of two times (or
# sizes) measured in the same run; times are medians of repetitions.
#   1 floor     native time of one call / its floor: the call's own count of
#               exp+W0, asymptotic-form and expm1 evaluations times the unit
#               time of each, micro-benchmarked over the call's own arguments
#   2 overhead  infer_expression() CPU time (manager + workers) / CPU time
#               inside the native calls it made
#   3 scaling   genes per second with w workers / (w x genes per second with 1)
#   4 vs vst    wall time of infer_expression() / sctransform::vst() on one
#               simulated matrix, each with all cores
#   5 memory    peak resident memory above the baseline / (input + results +
#               2 x bins x cells x 8 bytes)
#   6 peak      whole in-memory runs: peak above the baseline / (input +
#               results), and / what an order keeping per-bin tables would
#               need; the on-disk path under `ulimit -v` below the results'
#               size: peak of all its processes / results, and rows read back
#               from the file against an in-memory fit
#   7 before    native time of one 160-bin call, this build against the
#               build before the certified fast path (commit 52e8b3a, built
#               from git here), interleaved in one process, with the share of
#               exact evaluations; and a simulated matrix, serially and on
#               up to 8 workers
#  10 exact floor  native time of one 160-bin call (fast path) / the floor of
#               the work its exact results cannot avoid: every weighted
#               bin's fractions and likelihood logs and the error bars'
#               exact expm1, counted in a real call, times unit times
#               measured beside it; the genes of item 7 (bench/unavoidable.R)
#  11 efficiency  wall time with 1 worker / (w x wall time with w), at 8 and
#               15 workers on 384 genes x 3,000 cells (40 and 160 bins) and
#               2,000 x 5,000 (160 bins), beside the same figure for the
#               native calls alone in w forked processes (the machine's own
#               efficiency); and 8 genes on 8 workers against serially
#  12 summaries  native time of one 160-bin call for the summaries alone
#               (per_cell = FALSE) / the full call, interleaved, on the genes
#               of item 7 at 10,000 and 100,000 cells (bench/summaries.R)
#   9 staging   (only with --only 9; about 12 minutes) a simulated 10x HDF5
#               file of 2,000 genes x 1,000,000 cells staged by gene at 1
#               and 4 workers: non-zeros per second, peak memory against
#               Quorvel.input_memory, staged size against the input; the
#               fit time per gene at 1,000,000 cells, identity with an
#               in-memory slice, and 200 genes end to end (bench/staging.R)
#  13 atlas     (only with --only 13; about 10 minutes, 20 more as root) the
#               file of item 9 end to end on the command line with every
#               core: summaries of all 2,000 genes, per-cell results of the
#               top 200 by var_lower; the run against the staging pass plus
#               the fits' CPU time over the workers, peak memory per
#               process, the output's size; as root, the same shape on
#               threads and on a one-node SLURM, compared (bench/atlas.R)
# --quick drops the 100,000-cell floor, shrinks the matrices and the
# repetitions; it is meant to take under ~4 minutes on 15 cores. --only runs
# the listed items alone.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
save_to <- if ("--save" %in% args) args[match("--save", args) + 1L] else NULL
only <- if ("--only" %in% args) {
    as.integer(strsplit(args[match("--only", args) + 1L], ",")[[1]])
} else {
    c(1:7, 10L, 11L, 12L)
}
wanted <- function(item) item %in% only
load_avg <- function() {
    l <- tryCatch(scan("/proc/loadavg", what = "", n = 1L, quiet = TRUE),
                  error = function(e) NA_character_)
    as.numeric(l)
}
load_start <- load_avg()

here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))

cores <- parallel::detectCores()
so <- file.path(system.file("libs", package = "Quorvel"), "Quorvel.so")
if (!file.exists(so)) stop("Quorvel is not installed (R CMD INSTALL . first)")
work <- tempfile("quorvel-bench-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
started <- proc.time()[["elapsed"]]

say <- function(...) {
    cat(sprintf("[%6.1fs] ", proc.time()[["elapsed"]] - started), ..., "\n",
        sep = "", file = stderr())
}

# The native helpers are built here, outside the source tree.
build <- function(name) {
    file.copy(file.path(here, paste0(name, ".c")), work, overwrite = TRUE)
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", paste0(name, ".so"), paste0(name, ".c")),
                   stdout = TRUE, stderr = TRUE, env = character())
    lib <- file.path(work, paste0(name, ".so"))
    if (!file.exists(lib)) stop("could not build ", name, ":\n", paste(out, collapse = "\n"))
    lib
}
owd <- setwd(work)
count_shim <- build("count_shim")
time_shim <- build("time_shim")
native_helper <- build("bench_native")
fast_switch <- build("fast_switch")
setwd(owd)

# One child Rscript; returns what it saved.
child <- function(script, child_args, env = character()) {
    out <- tempfile(tmpdir = work, fileext = ".rds")
    env <- c(env, paste0("QB_QUORVEL_SO=", so), paste0("QB_NATIVE=", native_helper),
             paste0("QB_SWITCH=", fast_switch))
    log <- tempfile(tmpdir = work, fileext = ".log")
    status <- system2(rscript(), c(file.path(here, script), child_args, out),
                      env = env, stdout = log, stderr = log)
    if (status != 0 || !file.exists(out)) {
        stop(script, " ", paste(child_args, collapse = " "), " failed:\n",
             paste(utils::tail(readLines(log), 20), collapse = "\n"))
    }
    readRDS(out)
}

# A child under `ulimit -v` (KB) beside a poller of its process tree, whose
# forked workers each inherit the limit.
limited_child <- function(script, child_args, limit_bytes) {
    out <- tempfile(tmpdir = work, fileext = ".rds")
    poll <- tempfile(tmpdir = work, fileext = ".rds")
    log <- tempfile(tmpdir = work, fileext = ".log")
    q <- function(x) shQuote(x)
    cmd <- paste0(
        "ulimit -v ", format(floor(limit_bytes / 1024), scientific = FALSE), " || exit 97; ",
        q(rscript()), " ", q(file.path(here, script)), " ",
        paste(vapply(c(child_args, out), q, ""), collapse = " "),
        " >", q(log), " 2>&1 & pid=$!; ",
        q(rscript()), " ", q(file.path(here, script)), " poll $pid ", q(poll),
        " >>", q(log), " 2>&1 & wait $pid; rc=$?; wait; exit $rc")
    status <- system2("bash", c("-c", q(cmd)))
    if (status != 0 || !file.exists(out) || !file.exists(poll)) {
        stop(script, " ", paste(child_args, collapse = " "), " failed (status ", status,
             ") under ulimit -v ", floor(limit_bytes / 1024), " KB:\n",
             paste(utils::tail(readLines(log), 20), collapse = "\n"))
    }
    list(out = readRDS(out), poll = readRDS(poll))
}
mb_of <- function(bytes) bytes / 2^20

rows <- list()
row <- function(item, case, figure, target, met, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(
        item = item, case = case, figure = figure, target = target,
        met = if (is.na(met)) "-" else if (met) "yes" else "NO", note = note,
        stringsAsFactors = FALSE)
    say(item, " | ", case, " | ", figure, " | ", note)
}
fmt <- function(x, d = 2) formatC(x, format = "f", digits = d)
raw <- list()

## 1. Floor ratio --------------------------------------------------------------
if (wanted(1L)) {
floor_cells <- if (quick) c(1000L, 10000L) else c(1000L, 10000L, 100000L)
floor_reps <- function(n) if (quick) 3L else if (n >= 100000L) 3L else 5L
floor_genes <- c(low = 5e-5, high = 1e-3)
for (n in floor_cells) {
    tot_native <- 0
    tot_floor <- 0
    parts <- character()
    for (gname in names(floor_genes)) {
        cnt <- child("floor.R", c("count", n, floor_genes[[gname]], 11L),
                     env = c(paste0("QB_SHIM=", count_shim),
                             paste0("LD_PRELOAD=", count_shim)))
        if (!isTRUE(cnt$hooks_ok)) {
            stop("the counting hooks missed the fits of this build (", n, " cells)")
        }
        cnt_file <- tempfile(tmpdir = work, fileext = ".rds")
        saveRDS(cnt, cnt_file)
        tm <- child("floor.R", c("time", cnt_file, floor_reps(n), native_helper))
        raw[[sprintf("floor_%d_%s", n, gname)]] <- c(tm, list(counts = cnt$counts))
        tot_native <- tot_native + tm$native
        tot_floor <- tot_floor + tm$floor
        parts <- c(parts, sprintf("%s gene (%.0f%% zeros) %s", gname,
                                  100 * cnt$zero_share, fmt(tm$ratio)))
        u <- tm$units * 1e9
        say(sprintf("  %d cells, %s gene: native %.3fs, floor %.3fs; exp+W0 %.3g x %.1fns (%.1fns one at a time), asym %.3g x %.1fns, expm1 %.3g x %.1fns (%.1fns back to back), W0 outside the fits %.3g",
                    n, gname, tm$native, tm$floor, tm$w0_cells, u[["w0exp"]],
                    u[["w0exp_one"]], tm$asym_cells, u[["asym"]], tm$expm1, u[["expm1"]],
                    u[["expm1_serial"]], tm$other_w0))
    }
    r <- tot_native / tot_floor
    row("1 floor ratio", sprintf("%s cells, 160 bins", format(n, big.mark = ",")),
        fmt(r), "<= 1.25", r <= 1.25, paste(parts, collapse = "; "))
}
}

## 5. Memory -------------------------------------------------------------------
if (wanted(5L)) {
mem_cells <- if (quick) 20000L else 100000L
m <- child("memory.R", c("native", mem_cells))
raw$memory_native <- m
row("5 memory", sprintf("one call, %s cells", format(mem_cells, big.mark = ",")),
    fmt(m$ratio), "<= 1.05", m$ratio <= 1.05,
    sprintf("peak %.0f MB over a %.0f MB baseline; input+results+tables %.0f MB",
            m$used_mb, m$base_mb, m$expected_mb))
mw <- if (cores >= 2L) 2L else 1L
wk_genes <- if (quick) 4L else 8L
wk_cells <- if (quick) 10000L else 30000L
m <- child("memory.R", c("worker", wk_genes, wk_cells, mw))
raw$memory_worker <- m
row("5 memory", sprintf("SnowParam worker, %d genes x %s cells", wk_genes,
                        format(wk_cells, big.mark = ",")),
    fmt(m$ratio), "<= 1.05", m$ratio <= 1.05,
    sprintf("worker peak %.0f MB over a %.0f MB baseline; chunk of %d gene(s): %.0f MB",
            m$used_mb, m$base_mb, m$chunk, m$expected_mb))
}

## 6. Peak memory of whole runs ----------------------------------------------
if (wanted(6L)) {
# (a) In memory, SerialParam: the per-gene working memory is O(cells), so a
# few genes at many cells show it against the input and results.
pk_cells <- if (quick) c(1000L, 10000L, 100000L) else c(1000L, 100000L, 1000000L)
# The widest row takes minutes per gene at 160 bins; bins barely change the
# memory, so it uses fewer.
pk_bins <- function(n) if (n >= max(pk_cells)) 16L else 160L
pk_genes <- 3L
for (n in pk_cells) {
    b <- pk_bins(n)
    m <- child("peak.R", c("inmem", pk_genes, n, b))
    raw[[sprintf("peak_inmem_%d", n)]] <- m
    row("6 peak memory",
        sprintf("in memory, %d genes x %s cells, %d bins", pk_genes,
                format(n, big.mark = ","), b),
        sprintf("%s (%s)", fmt(m$ratio), fmt(m$ratio_tables)), "(report)", NA,
        sprintf("peak %.1f MB over a %.0f MB baseline; input %.1f MB + results %.1f MB; a table-keeping order adds %.1f MB; %.1fs",
                m$used_mb, m$base_mb, m$input_mb, m$results_mb, m$tables_mb, m$wall))
}

# (b) On disk: counts in an HDF5 file, results streamed into another, every
# process under a virtual-memory limit below the size of the results.
dk_genes <- if (quick) 2000L else 20000L
# Quick: the limit must still be above what R with HDF5Array takes (about
# 1 GB of address space) and below the results.
dk_cells <- if (quick) 50000L else 100000L
dk_bins <- 3L
dk_workers <- max(1L, cores - 1L)
dk_label <- sprintf("on disk, %s genes x %s cells, %d bins, %d workers",
                    format(dk_genes, big.mark = ","), format(dk_cells, big.mark = ","),
                    dk_bins, dk_workers)
free_bytes <- function(dir) {
    out <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)
    1024 * as.numeric(strsplit(utils::tail(out, 1L), "[[:space:]]+")[[1]][4L])
}
# Three genes x cells matrices (storage chunks at the edge may add some
# 10 %); the compressed input is a small fraction of its dense size; and a
# margin for everything else on the disk.
need <- function(bytes) {
    1.1 * 3 * dk_genes * dk_cells * bytes + 0.1 * 4 * dk_genes * dk_cells + 4e9
}
free <- free_bytes(work)
dk_precision <- if (free >= need(8)) "double" else if (free >= need(4)) "single" else NA
if (is.na(dk_precision)) {
    row("6 peak memory", dk_label, "n/a", "(report)", NA,
        sprintf("%.0f MB free under %s, %.0f MB needed even in single precision",
                mb_of(free), work, mb_of(need(4))))
} else {
    dk_dir <- file.path(work, "ondisk")
    dir.create(dk_dir)
    tryCatch({
        input_h5 <- file.path(dk_dir, "counts.h5")
        result_h5 <- file.path(dk_dir, "results.h5")
        g <- child("peak.R", c("write", dk_genes, dk_cells, input_h5, cores))
        results <- 3 * dk_genes * dk_cells * if (dk_precision == "double") 8 else 4
        # Each process gets its own limit, so all of them together stay
        # below the results too where the machine allows.
        limit <- min(0.9 * results, max(results / (dk_workers + 2), 1.5 * 2^30))
        d <- limited_child("peak.R", c("disk", input_h5, dk_bins, dk_workers,
                                       dk_precision, result_h5), limit)
        raw$peak_disk <- d
        p <- d$poll
        workers <- names(p$hwm_kb) != p$root
        # Workers are forked per task and hold the manager's pages too, so
        # the sum of RSS at one time counts shared pages once per process:
        # an upper bound of the memory in use; Pss splits them.
        peak_mb <- p$max_rss_sum_kb / 1024
        row("6 peak memory", paste0(dk_label, ", ", dk_precision),
            fmt(peak_mb / mb_of(results), 3), "(report)", NA,
            sprintf(paste("largest sums at one time over the process tree (polled): RSS %.0f MB (%d processes), Pss %.0f MB;",
                          "manager peak %.0f MB (%.0f MB before the call, virtual %.0f MB); %d worker processes in all, at most %d at once,",
                          "each peak at most %.0f MB (virtual %.0f MB); results %.0f MB (file %.0f MB), dense input would be",
                          "%.0f MB, input file %.0f MB (%.3g non-zero; totals raised to the column sums in %d cells); ulimit -v %.0f MB per process (%.0f MB for the most at once); fit %.1fs, input written in %.1fs"),
                    peak_mb, as.integer(p$procs_at_max), p$max_pss_sum_kb / 1024,
                    d$out$manager_peak_mb, d$out$manager_base_mb,
                    p$vm_peak_kb[[p$root]] / 1024, sum(workers),
                    as.integer(p$max_procs) - 1L, max(c(0, p$hwm_kb[workers])) / 1024,
                    max(c(0, p$vm_peak_kb[workers])) / 1024, mb_of(results),
                    d$out$result_mb, mb_of(4 * dk_genes * dk_cells), g$file_mb, g$nnz, as.integer(g$raised),
                    limit / 2^20, p$max_procs * limit / 2^20, d$out$wall, g$wall))
        check_rows <- unique(round(seq(1, dk_genes, length.out = 10L)))
        ck <- child("peak.R", c("check", d$out$fit_file, input_h5, dk_precision,
                                paste(check_rows, collapse = ",")))
        raw$peak_disk_check <- ck
        row("6 peak memory",
            sprintf("on disk, %d genes read back vs in memory, %s", length(check_rows),
                    dk_precision),
            if (ck$ok) "identical" else "differs", "identical", ck$ok,
            sprintf("rows %s; %s", paste(check_rows, collapse = ","),
                    paste(sprintf("%s %s", names(ck$same),
                                  ifelse(ck$same, "identical", "DIFFERS")),
                          collapse = ", ")))
    }, finally = unlink(dk_dir, recursive = TRUE))
}
}

## 2. R-layer overhead ---------------------------------------------------------
if (wanted(2L)) {
ov_genes <- if (quick) max(16L, 2L * cores) else 500L
o <- child("parallel.R", c("overhead", ov_genes, 10000L, cores),
           env = c(paste0("QB_TIME_SHIM=", time_shim), paste0("LD_PRELOAD=", time_shim)))
raw$overhead_parallel <- o
row("2 R overhead", sprintf("%d genes x 10,000 cells, %d workers", ov_genes, cores),
    fmt(1 + o$overhead, 3), "<= 1.05", isTRUE(o$ok) && o$overhead <= 0.05,
    sprintf("CPU %.1fs total (manager %.1fs, %d worker processes %.1fs) vs %.1fs in %d native calls; wall %.1fs",
            o$total_cpu, o$self_cpu, as.integer(o$workers_ended), o$worker_cpu,
            o$native_cpu, o$calls, o$wall))
ov_serial <- if (quick) 4L else 12L
o <- child("parallel.R", c("overhead", ov_serial, 10000L, 1L),
           env = c(paste0("QB_TIME_SHIM=", time_shim), paste0("LD_PRELOAD=", time_shim)))
raw$overhead_serial <- o
row("2 R overhead", sprintf("%d genes x 10,000 cells, SerialParam", ov_serial),
    fmt(o$wall / o$native_wall, 3), "<= 1.05", isTRUE(o$ok) && o$wall / o$native_wall <= 1.05,
    sprintf("wall %.2fs vs %.2fs in %d native calls", o$wall, o$native_wall, o$calls))
}

## 3. Parallel scaling ---------------------------------------------------------
if (wanted(3L)) {
per_worker <- if (quick) 8L else 12L
ws <- unique(c(2L^(0:floor(log2(cores))), cores))
rate1 <- NA_real_
for (w in ws) {
    s <- child("parallel.R", c("scaling", per_worker * w, 5000L, w))
    raw[[paste0("scaling_", w)]] <- s
    if (w == 1L) rate1 <- s$rate
    eff <- s$rate / (w * rate1)
    row("3 scaling", sprintf("%d worker%s, %d genes x 5,000 cells", w,
                             if (w > 1) "s" else "", per_worker * w),
        fmt(eff), if (w == 8L) ">= 0.80" else "", if (w == 8L) eff >= 0.8 else NA,
        sprintf("%.2f genes/s", s$rate))
}
if (cores < 8L) {
    row("3 scaling", "8 workers", "n/a", ">= 0.80", NA,
        sprintf("this machine has %d cores", cores))
}
}

## 4. Against sctransform::vst -------------------------------------------------
if (wanted(4L)) {
vs_genes <- if (quick) min(200L, 20L * cores) else 2000L
ours <- child("parallel.R", c("scaling", vs_genes, 5000L, cores))
theirs <- child("parallel.R", c("vst", vs_genes, 5000L, cores))
raw$vs_ours <- ours
raw$vs_vst <- theirs
row("4 vs sctransform", sprintf("%d genes x 5,000 cells, %d cores", vs_genes, cores),
    fmt(ours$wall / theirs$wall), "(report)", NA,
    sprintf("infer_expression %.1fs, sctransform::vst %.1fs", ours$wall, theirs$wall))
}

## 11. Parallel efficiency against the machine's own ------------------------
if (wanted(11L)) {
ef_sizes <- if (quick) list(c(384L, 3000L, 40L)) else
    list(c(384L, 3000L, 40L), c(384L, 3000L, 160L), c(2000L, 5000L, 160L))
ef_workers <- unique(pmin(cores, c(1L, 8L, 15L)))
for (sz in ef_sizes) {
    reps <- if (quick || sz[1] >= 2000L) 1L else 3L
    walls <- list()
    for (r in seq_len(reps)) {
        for (w in ef_workers) {
            for (m in c("run", "ceiling")) {
                e <- child("efficiency.R", c(m, sz, w))
                key <- paste(m, w)
                walls[[key]] <- c(walls[[key]], if (isTRUE(e$ok)) e$wall else NA)
            }
        }
    }
    wall <- vapply(walls, stats::median, 1)
    raw[[sprintf("efficiency_%d_%d_%d", sz[1], sz[2], sz[3])]] <- walls
    for (w in setdiff(ef_workers, 1L)) {
        eff <- wall[["run 1"]] / (w * wall[[paste("run", w)]])
        ceiling_eff <- wall[["ceiling 1"]] / (w * wall[[paste("ceiling", w)]])
        target <- if (w >= 15L) 0.85 else if (w >= 8L) 0.9 else NA
        row("11 efficiency", sprintf("%d genes x %s cells, %d bins, %d workers",
                                     sz[1], format(sz[2], big.mark = ","), sz[3], w),
            fmt(eff), if (is.na(target)) "" else sprintf(">= %.2f", target),
            if (is.na(target)) NA else eff >= target,
            sprintf(paste("serial %.2fs, %d workers %.2fs; the same native calls",
                          "with no R layer: serial %.2fs, %d processes %.2fs (the",
                          "machine's own efficiency %.2f); bare calls / run on %d:",
                          "%.2f"),
                    wall[["run 1"]], w, wall[[paste("run", w)]], wall[["ceiling 1"]], w,
                    wall[[paste("ceiling", w)]], ceiling_eff, w,
                    wall[[paste("ceiling", w)]] / wall[[paste("run", w)]]))
    }
}
if (cores >= 8L) {
    small <- list()
    for (r in seq_len(if (quick) 3L else 5L)) {
        for (w in c(1L, 8L)) {
            e <- child("efficiency.R", c("run", 8L, 3000L, 160L, w))
            small[[as.character(w)]] <- c(small[[as.character(w)]], e$wall)
        }
    }
    raw$efficiency_small <- small
    d <- stats::median(small[["8"]]) - stats::median(small[["1"]])
    row("11 efficiency", "8 genes x 3,000 cells, 160 bins, 8 workers - serial",
        sprintf("%+.2fs", d), "<= +0.20s", d <= 0.2,
        sprintf("serial %.2fs, 8 workers %.2fs (medians)", stats::median(small[["1"]]),
                stats::median(small[["8"]])))
}
}

## 7. Against the build before the fast path --------------------------------
if (wanted(7L)) {
before <- "52e8b3a"
repo <- normalizePath(file.path(here, ".."))
src_dir <- file.path(work, "before-src")
lib_dir <- file.path(work, "before-lib")
dir.create(src_dir)
dir.create(lib_dir)
tarball <- file.path(work, "before.tar")
ok <- system2("git", c("-C", shQuote(repo), "archive", "--format=tar", "-o", shQuote(tarball),
                       before), stdout = FALSE, stderr = FALSE) == 0 &&
    utils::untar(tarball, exdir = src_dir) == 0 &&
    system2(file.path(R.home("bin"), "R"),
            c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib_dir), shQuote(src_dir)),
            stdout = FALSE, stderr = FALSE) == 0
before_so <- file.path(work, "QuorvelBefore.so")
ok <- ok && file.copy(file.path(lib_dir, "Quorvel", "libs", "Quorvel.so"), before_so)
if (!ok) {
    row("7 vs before", before, "n/a", "", NA, "could not build the earlier commit from git")
} else {
    vs_cells <- if (quick) c(1000L, 10000L) else c(1000L, 10000L, 100000L)
    vs_reps <- function(n) if (n >= 100000L) 3L else if (n >= 10000L) 5L else 11L
    speed <- list()
    for (n in vs_cells) {
        v <- child("versus.R", c("calls", before_so, n, vs_reps(n)))
        raw[[sprintf("versus_%d", n)]] <- v
        for (gname in names(v)) {
            x <- v[[gname]]
            k <- x$counts
            speed[[sprintf("%d_%s", n, gname)]] <- x$old / x$new
            row("7 vs before", sprintf("%s cells, %s gene", format(n, big.mark = ","),
                                       gsub("_", "-", gname)),
                sprintf("%sx", fmt(x$old / x$new, 1)),
                if (gname == "moderate" && n == 100000L) ">= 8x" else "",
                if (!x$identical) FALSE else if (gname == "moderate" && n == 100000L)
                    x$old / x$new >= 8 else NA,
                sprintf(paste("old %.3fs, new %.3fs; results %s; exact F evaluations %.2f%% of %.0f,",
                              "exact error-bar halvings %.3f%% of %.0f (plus %.0f expm1 calls setting",
                              "up the bars), bins skipped %d of %d, of them %d without their",
                              "likelihood pass; %.0f%% zero counts; %.0f%% of the cells",
                              "grouped with another of the same count and total"),
                        x$old, x$new, if (x$identical) "identical" else "DIFFER",
                        100 * k[["f_exact"]] / (k[["f_exact"]] + k[["f_decided"]]),
                        k[["f_exact"]] + k[["f_decided"]],
                        100 * k[["halvings_exact"]] /
                            max(1, k[["halvings_exact"]] + k[["halvings_decided"]]),
                        k[["halvings_exact"]] + k[["halvings_decided"]], k[["bar_setup"]],
                        as.integer(k[["bins_skipped"]]),
                        as.integer(k[["bins_skipped"]] + k[["bins_finished"]]),
                        as.integer(k[["likelihoods_bounded"]]),
                        100 * x$zero_share, 100 * x$grouped_share))
        }
        gm <- exp(mean(log(unlist(speed[sprintf("%d_%s", n, names(v))]))))
        row("7 vs before", sprintf("%s cells, geometric mean", format(n, big.mark = ",")),
            sprintf("%sx", fmt(gm, 1)), if (n == 10000L) ">= 4x" else "",
            if (n == 10000L) gm >= 4 else NA, "")
    }
    mx_genes <- if (quick) 200L else 2000L
    mx_subset <- if (quick) 20L else 200L
    mx_workers <- min(cores, 8L)
    m <- child("versus.R", c("matrix", before_so, mx_genes, 5000L, mx_subset, mx_workers))
    raw$versus_matrix <- m
    row("7 vs before", sprintf("%d of %d genes x 5,000 cells, serially", m$genes_serial,
                               m$genes),
        sprintf("%sx", fmt(m$serial_old / m$serial_new, 1)), "(report)",
        if (m$identical) NA else FALSE,
        sprintf("old %.1fs, new %.1fs; results %s", m$serial_old, m$serial_new,
                if (m$identical) "identical" else "DIFFER"))
    row("7 vs before", sprintf("%d genes x 5,000 cells, %d workers", m$genes, m$workers),
        sprintf("%sx", fmt(m$parallel_old / m$parallel_new, 1)), "(report)",
        if (m$identical) NA else FALSE,
        sprintf("old %.1fs, new %.1fs; parallel efficiency new %.2f, old %.2f (against the serial subset's rate)",
                m$parallel_old, m$parallel_new,
                (m$serial_new / m$genes_serial) * m$genes / (m$workers * m$parallel_new),
                (m$serial_old / m$genes_serial) * m$genes / (m$workers * m$parallel_old)))
}
}

## 10. Against the floor of the exact results ---------------------------------
if (wanted(10L)) {
ex_cells <- if (quick) c(1000L, 10000L) else c(1000L, 10000L, 100000L)
ex_reps <- function(n) if (n >= 100000L) 5L else if (n >= 10000L) 5L else 11L
ex_genes <- c(zero_heavy = 2e-5, moderate = 2e-4, high = 2e-3)
for (n in ex_cells) {
    for (gname in names(ex_genes)) {
        cnt <- child("unavoidable.R", c("count", n, ex_genes[[gname]]),
                     env = c(paste0("QB_SHIM=", count_shim),
                             paste0("LD_PRELOAD=", count_shim)))
        cnt_file <- tempfile(tmpdir = work, fileext = ".rds")
        saveRDS(cnt, cnt_file)
        tm <- child("unavoidable.R", c("time", cnt_file, ex_reps(n), native_helper))
        raw[[sprintf("exact_floor_%d_%s", n, gname)]] <- tm
        k <- tm$need
        fk <- tm$fast_counts
        u <- tm$units * 1e9
        row("10 exact floor", sprintf("%s cells, %s gene", format(n, big.mark = ","),
                                      gsub("_", "-", gname)),
            fmt(tm$ratio), "(report)", NA,
            sprintf(paste("call %.2f ms, floor %.2f ms; %d of %d bins weighted, %d keys (%d zero-count),",
                          "%.0f%% zero counts; floor: exp+W0 %.4g x %.1fns, asym %.4g x %.1fns, log %.4g x %.1fns,",
                          "expm1 %.4g x %.1fns (%.1fns back to back); with one exact pass per bin of",
                          "weight 0 up to the last weighted one: %s; the call's own W0 %.4g, log %.4g,",
                          "expm1 %.4g evaluations at these unit times: %.2f ms; its exact F",
                          "evaluations %.0f, likelihood passes bounded %d, bins finished %d"),
                    1e3 * tm$native, 1e3 * tm$floor, as.integer(k[["bins_weighted"]]), 160L,
                    as.integer(k[["keys"]]), as.integer(k[["zero_keys"]]), 100 * tm$zero_share,
                    k[["w0"]], u[["w0exp"]], k[["asym"]], u[["asym"]], k[["logs"]], u[["log"]],
                    k[["bar_expm1"]], u[["expm1"]], u[["expm1_serial"]], fmt(tm$chain_ratio),
                    fk[["w0_calls"]], fk[["log_calls"]], fk[["expm1_calls"]], 1e3 * tm$made,
                    tm$fast[["f_exact"]], as.integer(tm$fast[["likelihoods_bounded"]]),
                    as.integer(tm$fast[["bins_finished"]])))
    }
}
}

## 12. Summaries alone against the full call -----------------------------------
if (wanted(12L)) {
    for (n in if (quick) 10000L else c(10000L, 100000L)) {
        s <- child("summaries.R", c(n, if (n >= 100000L) 7L else 15L))
        raw[[sprintf("summaries_%d", n)]] <- s
        for (gname in names(s)) {
            r <- s[[gname]]
            ratio <- r$summaries / r$full
            zero_heavy <- gname == "zero_heavy" && n == 10000L
            row("12 summaries", sprintf("%s cells, %s gene", format(n, big.mark = ","),
                                        gsub("_", "-", gname)),
                fmt(ratio), if (zero_heavy) "<= 0.55" else "<= 1",
                (ratio <= if (zero_heavy) 0.55 else 1) && r$identical,
                sprintf("full %.2f ms, summaries %.2f ms; identical: %s",
                        1e3 * r$full, 1e3 * r$summaries, r$identical))
        }
    }
}

## 9: staging a million cells --------------------------------------------------
if (wanted(9)) {
    big <- file.path(work, "cells-1m.h5")
    made <- child("staging.R", c("make", big))
    s <- child("staging.R", c("run", big, file.path(work, "staging")))
    raw$staging <- s
    memory_mb <- 2e8 / 2^20
    for (w in c(1L, 4L)) {
        r <- s[[paste0("rewrite-", w)]]
        rate <- r$nnz / r$seconds
        row("9 staging", sprintf("rewrite, %d worker%s", w, if (w > 1L) "s" else ""),
            sprintf("%.2g nnz/s", rate), "(15 workers: >= 5e6)", NA,
            sprintf("%.1f s for %.3g non-zeros; peak manager %.0f MB, worker %s MB (input_memory %.0f MB); staged %.1f MB, %.2f x the input",
                    r$seconds, r$nnz, r$manager_mb,
                    if (is.na(r$worker_mb)) "-" else sprintf("%.0f", r$worker_mb),
                    memory_mb, r$staging_bytes / 2^20, r$staging_bytes / r$input_bytes))
    }
    g <- s$genes
    for (k in seq_len(nrow(g))) {
        row("9 staging", sprintf("fit of one gene at %s cells, %s", format(g$cells[k], big.mark = ","),
                                 g$kind[k]),
            sprintf("%.2f s", g$in_memory_s[k]), "identical", g$identical[k],
            sprintf("%.2f s read from the staged copy, as one call", g$staged_s[k]))
    }
    e <- s$e2e
    row("9 staging", sprintf("%d genes end to end, 4 workers", e$genes),
        sprintf("%.0f s", e$seconds), "(report)", NA,
        sprintf("command line, rewrite included, results on disk; peak manager %.0f MB, worker %.0f MB",
                e$manager_mb, e$worker_mb))
}

## 13: the atlas path ---------------------------------------------------------
if (wanted(13)) {
    big <- file.path(work, "cells-1m.h5")
    if (!file.exists(big)) child("staging.R", c("make", big))
    a <- child("atlas.R", c("run", big, file.path(work, "atlas"), cores))
    raw$atlas <- a
    row("13 atlas", sprintf("2,000 genes' summaries + per-cell results of 200, %d workers",
                            a$workers),
        fmt(a$ratio, 2), "<= 1.2", a$status == 0L && a$ratio <= 1.2,
        sprintf("%.1f s end to end; staging %.1f s + fits' CPU %.0f s / %d = %.1f s; peak manager %.0f MB, largest other %.0f MB; output %.0f MB",
                a$seconds, a$staging_s, a$fit_cpu, a$workers, a$bound_s,
                a$manager_mb, if (length(a$other_mb)) a$other_mb[1L] else NA,
                sum(a$output_bytes) / 2^20))
    if (Sys.info()[["effective_user"]] == "root") {
        s <- child("atlas.R", c("api", big, file.path(work, "atlas-api"), cores))
        raw$atlas_api <- s
        row("13 atlas", sprintf("the same through infer_expression(), threads and SLURM, %d each",
                                s$workers),
            if (s$same_summaries && s$same_per_cell) "identical" else "differs",
            "identical", s$same_summaries && s$same_per_cell,
            sprintf("threads %.1f s, SLURM %.1f s; results %.0f MB", s$seconds[["threads"]],
                    s$seconds[["slurm"]], s$bytes[["slurm"]] / 2^20))
    }
}

## Table -----------------------------------------------------------------------
tab <- do.call(rbind, rows)
cat(sprintf("\nQuorvel benchmarks (%s run, %d cores, %.0f s; 1-minute load average %.1f at the start, %.1f at the end)\n\n",
            if (quick) "quick" else "full", cores, proc.time()[["elapsed"]] - started,
            load_start, load_avg()))
cols <- c("item", "case", "figure", "target", "met")
width <- vapply(cols, function(k) max(nchar(c(k, tab[[k]]))), 0L)
line <- function(v) {
    cat(paste(mapply(function(x, w) formatC(x, width = -w), v, width), collapse = "  "),
        "\n", sep = "")
}
line(cols)
line(vapply(width, function(w) strrep("-", w), ""))
for (i in seq_len(nrow(tab))) line(unlist(tab[i, cols]))
cat("\nNotes:\n")
for (i in seq_len(nrow(tab))) {
    if (nzchar(tab$note[i])) cat(sprintf("  %s, %s: %s\n", tab$item[i], tab$case[i], tab$note[i]))
}
if (!is.null(save_to)) saveRDS(list(table = tab, raw = raw), save_to)
