# Per-cell results on disk: one HDF5 file per chunk of genes beside the
# results file, which maps each matrix onto them. Written by snow workers
# themselves (also when some die while writing), read identically by
# rhdf5, HDF5Array and h5py, after moving the pair and from another working
# directory, with missing or damaged chunk files named, and with more chunk
# files than the usual open-file limit.

skip_on_os("windows")
skip_if_not_installed("HDF5Array")

ns <- asNamespace("Quorvel")
work <- withr::local_tempdir(.local_envir = environment())
counts <- sim_counts(genes = 12L, cells = 20L, seed = 7L)
bins <- 7L
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)

# The three matrices as rhdf5 reads them (dimnames from HDF5Array).
read_all <- function(file) {
    on_disk <- read_quorvel_h5(file)
    list(rhdf5 = lapply(c(delta = "delta", var_delta = "var_delta",
                          logexpr = "logexpr"), function(n) {
        m <- rhdf5::h5read(file, n)
        dimnames(m) <- dimnames(ref$delta)
        m
    }), HDF5Array = lapply(on_disk[c("delta", "var_delta", "logexpr")],
                           as.matrix))
}

test_that("each matrix reads as one dataset, identical to the fit in memory", {
    withr::local_options(Quorvel.chunk_size = 5L)
    py <- python_anndata()
    has_h5py <- !is.null(py) && system2(py, c("-c", shQuote("import h5py")),
                                        stdout = FALSE, stderr = FALSE) == 0L
    want <- list(delta = ref$delta, var_delta = ref$var_delta,
                 logexpr = logexpr(ref))
    for (precision in c("double", "single")) {
        file <- file.path(work, paste0("read-", precision, ".h5"))
        fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                                output = file, precision = precision)
        expected <- if (precision == "double") want else lapply(want, as_float)
        got <- read_all(file)
        for (reader in names(got)) {
            expect_identical(got[[reader]], expected,
                             label = paste(reader, precision))
        }
        expect_identical(lapply(fit[names(want)], as.matrix), expected)
        # DelayedArray arithmetic over the virtual datasets.
        expect_identical(as.matrix(fit$delta + fit$var_delta),
                         expected$delta + expected$var_delta)
        expect_identical(sort(list.files(paste0(file, ".cells"))),
                         c("1-5.h5", "11-12.h5", "6-10.h5"))
        if (has_h5py) {
            out <- tempfile(fileext = ".txt", tmpdir = work)
            script <- paste0(
                "import h5py, numpy, sys\n",
                "f = h5py.File(sys.argv[1], 'r')\n",
                "for n in ('delta', 'var_delta', 'logexpr'):\n",
                "    numpy.savetxt(sys.argv[2] + n, f[n][...].astype('float64'),",
                " fmt='%.17g')\n")
            writeLines(script, file.path(work, "read.py"))
            expect_identical(system2(py, shQuote(c(file.path(work, "read.py"),
                                                   file, out))), 0L)
            for (n in names(want)) {
                # h5py holds cells x genes, as HDF5 stores them.
                m <- t(as.matrix(utils::read.table(paste0(out, n))))
                dimnames(m) <- dimnames(ref$delta)
                expect_identical(m, expected[[n]], label = paste("h5py", n,
                                                                 precision))
            }
        }
    }
})

test_that("the pair reads after a move and from elsewhere; a lost chunk file is named", {
    withr::local_options(Quorvel.chunk_size = 5L)
    from <- file.path(work, "from")
    to <- file.path(work, "to")
    elsewhere <- file.path(work, "elsewhere")
    for (d in c(from, to, elsewhere)) dir.create(d)
    file <- file.path(from, "pair.h5")
    quietly(infer_expression(counts, bin_count = bins, progress = FALSE,
                             output = file))
    expect_true(file.rename(file, file.path(to, "pair.h5")))
    expect_true(file.rename(paste0(file, ".cells"),
                            file.path(to, "pair.h5.cells")))
    # A directory of that name in the working directory is not read: the
    # chunks' files are found beside the results file.
    dir.create(file.path(elsewhere, "pair.h5.cells"))
    file.copy(list.files(file.path(to, "pair.h5.cells"), full.names = TRUE),
              file.path(elsewhere, "pair.h5.cells"))
    withr::with_dir(elsewhere, {
        got <- read_all(file.path("..", "to", "pair.h5"))
    })
    expect_identical(got$rhdf5$delta, ref$delta)
    expect_identical(got$HDF5Array$logexpr, logexpr(ref))
    moved <- file.path(to, "pair.h5")
    cells <- file.path(to, "pair.h5.cells")
    cases <- list(
        list("missing", function() unlink(file.path(cells, "6-10.h5")),
             "is missing"),
        list("cut short", function() {
            f <- file.path(cells, "1-5.h5")
            writeBin(utils::head(readBin(f, "raw", 1e6), -10L), f)
        }, "is damaged \\([0-9]+ bytes, not [0-9]+\\)"),
        list("directory left behind", function() {
            file.rename(moved, file.path(from, "pair.h5"))
        }, "is missing"))
    for (case in cases) {
        saved <- file.path(work, "saved")
        unlink(saved, recursive = TRUE)
        dir.create(saved)
        file.copy(c(moved, cells), saved, recursive = TRUE)
        case[[2L]]()
        target <- if (file.exists(moved)) moved else
            file.path(from, "pair.h5")
        expect_error(read_quorvel_h5(target), paste0(
            "lacks its per-cell results: its chunk file '.*\\.h5' ",
            case[[3L]], ".*move the file together with its 'pair.h5.cells' ",
            "directory"), label = case[[1L]])
        unlink(c(moved, cells, file.path(from, "pair.h5")), recursive = TRUE)
        file.copy(file.path(saved, c("pair.h5", "pair.h5.cells")), to,
                  recursive = TRUE)
    }
    expect_identical(as.matrix(read_quorvel_h5(moved)$delta), ref$delta)
    # A new run never writes into the chunks' directory of a results file
    # of that name, which may have been moved without it.
    unlink(file.path(to, "pair.h5"))
    expect_error(infer_expression(counts, bin_count = bins, progress = FALSE,
                                  output = file.path(to, "pair.h5")), paste0(
        "'output' \\('.*pair.h5'\\) would write its per-cell results into ",
        "'.*pair.h5.cells', which exists already .*; remove it, or choose ",
        "another file"))
})

test_that("snow workers write their chunks' files; one killed mid-write leaves nothing counted", {
    withr::local_options(Quorvel.chunk_size = 3L)
    threads_file <- file.path(work, "by-threads.h5")
    by_threads <- infer_expression(counts, bin_count = bins, progress = FALSE,
                                   output = threads_file, threads = 2L)
    # The manager writes no chunk's file itself on snow: its own calls are
    # counted.
    manager_writes <- 0L
    quietly(trace(".store_cells", where = ns, print = FALSE,
                  tracer = bquote(assign("manager_writes",
                                         get("manager_writes", .(environment())) + 1L,
                                         envir = .(environment())))))
    on.exit(quietly(untrace(".store_cells", where = ns)), add = TRUE)
    cases <- list(list(kill = NA, lost = 0L),
                  # Each first worker kills itself between writing its first
                  # chunk's file and renaming it: the chunks are lost and
                  # fitted again on fresh workers.
                  list(kill = 2L, lost = 2L))
    for (case in cases) {
        manager_writes <- 0L
        file <- file.path(work, paste0("snow-", case$kill, ".h5"))
        bp <- BiocParallel::SnowParam(2L)
        if (!is.na(case$kill)) {
            withr::with_envvar(c(QUORVEL_KILL_AT_WRITE = case$kill),
                               BiocParallel::bpstart(bp))
        } else {
            BiocParallel::bpstart(bp)
        }
        msgs <- testthat::capture_messages(fit <- infer_expression(
            counts, bin_count = bins, progress = FALSE, output = file,
            BPPARAM = bp))
        if (BiocParallel::bpisup(bp)) BiocParallel::bpstop(bp)
        expect_identical(manager_writes, 0L)
        expect_identical(lapply(fit[c("delta", "var_delta", "logexpr")],
                                as.matrix),
                         lapply(by_threads[c("delta", "var_delta", "logexpr")],
                                as.matrix))
        expect_identical(fit$mu, ref$mu)
        # Only the chunks' files under their final names; no temporary
        # file of a lost worker is left or counted.
        files <- list.files(paste0(file, ".cells"), all.files = TRUE,
                            no.. = TRUE)
        expect_identical(sort(files), sort(paste0(c("1-3", "4-6", "7-9",
                                                    "10-12"), ".h5")))
        expect_identical(sort(as.vector(rhdf5::h5read(file, "cell_files/name"))),
                         sort(files))
        tally(paste0("snow workers write their own chunk files",
                     if (case$lost) ", killed between write and rename"),
              case$lost, TRUE, identical(as.matrix(fit$delta), ref$delta), 0L)
    }
    # A chunk written twice (a worker thought lost that finished after all)
    # is the same bytes, whoever wrote it.
    res <- list(delta = ref$delta[1:3, ], var_delta = ref$var_delta[1:3, ],
                mu = unname(ref$mu[1:3]))
    twice <- vapply(c("a", "b"), function(d) {
        dir <- file.path(work, paste0("twice-", d))
        dir.create(dir)
        ns$.store_cells(dir, 1:3, res, "double")
        unname(tools::md5sum(file.path(dir, "1-3.h5")))
    }, "")
    expect_identical(twice[[1L]], twice[[2L]])
})

test_that("a worker that cannot write the chunks' directory names output and the fix", {
    params <- list(var_min = 0.001, var_max = 50, bin_count = bins,
                   prior_a = 1, prior_b = 1, per_cell = TRUE,
                   store = list(dir = file.path(work, "not-shared"),
                                precision = "double"))
    chunk <- list(chunk = 1L, index = 1:2, labels = c("g01", "g02"),
                  sparse = FALSE, data = unname(counts[1:2, ]))
    expect_error(ns$.fit_chunk(chunk, ref$cell_totals, params), paste0(
        "a worker \\(process [0-9]+ on .*\\) cannot write its per-cell ",
        "results into '.*not-shared' \\(it does not exist on this worker\\); ",
        "on snow and cluster back ends 'output' must be on a file system ",
        "that every worker sees"))
})

test_that("more chunk files than the open-file limit read back whole", {
    skip_if(!nzchar(Sys.which("bash")), "needs bash for ulimit")
    # 1,100 chunks of one gene each, read in processes allowed 1,024 open
    # files (soft limit; the reader raises it to what it needs), and 256
    # (hard limit: a warning says so).
    many <- sim_counts(genes = 1100L, cells = 12L, seed = 4L)
    args <- file.path(work, "many.rds")
    saveRDS(many, args)
    file <- file.path(work, "many.h5")
    withr::with_options(list(Quorvel.chunk_size = 1L), quietly(
        infer_expression(many, bin_count = 3L, progress = FALSE,
                         output = file)))
    expect_length(list.files(paste0(file, ".cells")), 1100L)
    mem <- infer_expression(many, bin_count = 3L, progress = FALSE)
    script <- file.path(work, "many.R")
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()),
                                               collapse = "")),
                 sprintf('fit <- Quorvel::read_quorvel_h5("%s")', file),
                 'm <- rhdf5::h5read(fit$output$file, "delta")',
                 sprintf('saveRDS(list(m = m, le = as.matrix(fit$logexpr)), "%s")',
                         file.path(work, "many-out.rds"))), script)
    for (limit in c("-Sn 1024", "-n 256")) {
        unlink(file.path(work, "many-out.rds"))
        out <- suppressWarnings(system2("bash", c("-c", shQuote(paste(
            "ulimit", limit, "&&", shQuote(rscript()), shQuote(script),
            "2>&1"))), stdout = TRUE))
        got <- readRDS(file.path(work, "many-out.rds"))
        if (limit == "-Sn 1024") {
            dimnames(got$m) <- dimnames(mem$delta)
            expect_identical(got$m, mem$delta)
            expect_identical(got$le, logexpr(mem))
        } else {
            expect_match(paste(out, collapse = " "), paste0(
                "reads its per-cell results from 1100 files, and this process ",
                "may open only 256 files at once.*ulimit -n 1356"))
        }
    }
})

test_that("this package's HDF5 calls leave no file open, and run while rhdf5 has none open", {
    skip_if(!dir.exists("/proc/self/fd"), "needs /proc to list open files")
    # rhdf5 may carry its own copy of HDF5's library: the two must never
    # have one file open at once. Each of this package's calls closes
    # what it opened (no descriptor is left), and is made while rhdf5
    # holds no handle.
    open_files <- function() {
        fds <- list.files("/proc/self/fd", full.names = TRUE)
        targets <- suppressWarnings(Sys.readlink(fds))
        targets[grepl("\\.h5(\\.tmp.*)?$", targets)]
    }
    handles <- integer()
    quietly(trace(".check_cell_files", where = ns, print = FALSE,
                  tracer = bquote(assign("handles", c(get("handles", .(environment())),
                      length(rhdf5::h5validObjects())), envir = .(environment())))))
    on.exit(quietly(untrace(".check_cell_files", where = ns)), add = TRUE)
    withr::local_options(Quorvel.chunk_size = 4L)
    file <- file.path(work, "handles.h5")
    fit <- infer_expression(counts, bin_count = bins, progress = FALSE,
                            output = file)
    expect_identical(open_files(), character())
    again <- read_quorvel_h5(file)
    expect_identical(open_files(), character())
    expect_true(length(handles) >= 2L)
    expect_identical(unique(handles), 0L)
    expect_identical(as.matrix(again$logexpr), logexpr(ref))
    expect_identical(open_files(), character())
})
