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
# --quick drops the 100,000-cell floor, shrinks the matrices and the
# repetitions; it is meant to take under ~3 minutes on 15 cores. --only runs
# the listed items alone.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
save_to <- if ("--save" %in% args) args[match("--save", args) + 1L] else NULL
only <- if ("--only" %in% args) {
    as.integer(strsplit(args[match("--only", args) + 1L], ",")[[1]])
} else {
    1:5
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
setwd(owd)

# One child Rscript; returns what it saved.
child <- function(script, child_args, env = character()) {
    out <- tempfile(tmpdir = work, fileext = ".rds")
    env <- c(env, paste0("QB_QUORVEL_SO=", so), paste0("QB_NATIVE=", native_helper))
    log <- tempfile(tmpdir = work, fileext = ".log")
    status <- system2(rscript(), c(file.path(here, script), child_args, out),
                      env = env, stdout = log, stderr = log)
    if (status != 0 || !file.exists(out)) {
        stop(script, " ", paste(child_args, collapse = " "), " failed:\n",
             paste(utils::tail(readLines(log), 20), collapse = "\n"))
    }
    readRDS(out)
}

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
        say(sprintf("  %d cells, %s gene: native %.3fs, floor %.3fs; exp+W0 %.3g x %.1fns, asym %.3g x %.1fns, expm1 %.3g x %.1fns (%.1fns back to back), W0 outside the fits %.3g",
                    n, gname, tm$native, tm$floor, tm$w0_cells, u[["w0exp"]],
                    tm$asym_cells, u[["asym"]], tm$expm1, u[["expm1"]],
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
