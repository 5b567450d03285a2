# per_cell: the summaries of every gene, per-cell results for some. Every
# number is compared, bit for bit, with a full fit of every gene.

pc_counts <- sim_counts(genes = 16L, cells = 40L, seed = 3L)
pc_totals <- colSums(pc_counts)
pc_full <- infer_expression(pc_counts, cell_totals = pc_totals,
                            bin_count = 24L, progress = FALSE)
pc_summaries <- c("mu", "var_mu", "var", "lik", "var_k", "params",
                  "cell_totals", "warnings")
pc_rows <- function(fit, rows) fit[rows, , drop = FALSE]

test_that("per_cell keeps every gene's summaries and the chosen genes' cell results, bit for bit", {
  top6 <- variable_genes(pc_full, n = 6L)$gene
  named <- rownames(pc_counts)[c(11L, 2L, 7L)]
  cases <- list(
    list(name = "none", per_cell = FALSE, rows = integer()),
    list(name = "names", per_cell = named, rows = c(2L, 7L, 11L)),
    list(name = "names, repeated", per_cell = c(named, named[1L]), rows = c(2L, 7L, 11L)),
    list(name = "top 6", per_cell = 6, rows = sort(match(top6, rownames(pc_counts)))),
    list(name = "top more than all", per_cell = 1e6, rows = 1:16))
  inputs <- list(dense = pc_counts,
                 sparse = Matrix::Matrix(pc_counts, sparse = TRUE))
  backends <- list(serial = BiocParallel::SerialParam())
  if (.Platform$OS.type != "windows") {
    backends$multicore <- BiocParallel::MulticoreParam(2L)
  }
  old <- options(Quorvel.chunk_size = 3)
  on.exit(options(old))
  for (cs in cases) for (input in names(inputs)) for (bp in names(backends)) {
    label <- paste(cs$name, input, bp)
    fit <- infer_expression(inputs[[input]], cell_totals = pc_totals,
                            bin_count = 24L, BPPARAM = backends[[bp]],
                            progress = FALSE, per_cell = cs$per_cell)
    expect_identical(fit[pc_summaries], pc_full[pc_summaries], label = label)
    expect_identical(fit$per_cell, cs$rows, label = label)
    expect_identical(fit$delta, pc_rows(pc_full$delta, cs$rows), label = label)
    expect_identical(fit$var_delta, pc_rows(pc_full$var_delta, cs$rows), label = label)
    expect_identical(logexpr(fit), pc_rows(logexpr(pc_full), cs$rows), label = label)
    expect_identical(logexpr_var(fit), pc_rows(logexpr_var(pc_full), cs$rows), label = label)
    expect_identical(var_interval(fit), var_interval(pc_full), label = label)
    expect_identical(variable_genes(fit, n = 5L), variable_genes(pc_full, n = 5L),
                     label = label)
  }
  # The chosen genes' numbers hold a full fit's, whatever other genes are
  # fitted with them: the top 6 genes' cell results are those of a fit of
  # these genes alone.
  alone <- infer_expression(pc_counts[top6, ], cell_totals = pc_totals,
                            bin_count = 24L, progress = FALSE)
  top <- infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                          progress = FALSE, per_cell = 6)
  expect_identical(logexpr(top)[top6, ], logexpr(alone))
})

test_that("summaries only raise the full fit's warnings and console lines, once", {
  # A grid this wide drives every gene into NaN, with warnings and console
  # lines from the scan.
  x <- pc_counts[c(4L, 2L, 9L), ]
  run <- function(per_cell) {
    w <- character()
    console <- capture.output(type = "message", fit <- withCallingHandlers(
      infer_expression(x, cell_totals = pc_totals, var_min = 1e-300,
                       var_max = 1e300, bin_count = 5L, progress = FALSE,
                       per_cell = per_cell),
      warning = function(cond) {
        w <<- c(w, conditionMessage(cond))
        invokeRestart("muffleWarning")
      }))
    list(fit = fit, warnings = w, console = console)
  }
  full <- run(TRUE)
  expect_length(full$warnings, 1L)
  expect_gt(length(full$console), 0L)
  for (per_cell in list(FALSE, rownames(x)[2:3], 2)) {
    got <- run(per_cell)
    label <- paste(format(per_cell), collapse = " ")
    expect_identical(got$warnings, full$warnings, label = label)
    expect_identical(got$console, full$console, label = label)
    expect_identical(got$fit[pc_summaries], full$fit[pc_summaries], label = label)
    expect_identical(got$fit$delta, pc_rows(full$fit$delta, got$fit$per_cell),
                     label = label)
  }
})

test_that("a fit with chosen genes prints, summarises and plots", {
  fit <- infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                          progress = FALSE, per_cell = 4)
  out <- capture.output(print(fit))
  expect_identical(out[1:2], c("<quorvel> 16 genes x 40 cells",
                               "  per-cell results for 4 of 16 genes"))
  s <- summary(fit)
  expect_identical(s$genes, 16L)
  expect_identical(s$sd_genes, 4L)
  expect_identical(s$top_var, summary(pc_full)$top_var)
  none <- infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                           progress = FALSE, per_cell = FALSE)
  expect_identical(dim(logexpr(none)), c(0L, 40L))
  expect_identical(colnames(logexpr(none)), colnames(pc_counts))
  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  expect_silent(plot(none, type = "overview"))
  expect_silent(plot(none, type = "variable"))
})

test_that("bad per_cell values are refused, naming the argument and the fix", {
  no_names <- unname(pc_counts)
  cases <- list(
    list(NA, "'per_cell' must be TRUE \\(every gene\\), FALSE"),
    list(0, "one whole number n of at least 1"),
    list(2.5, "one whole number n of at least 1"),
    list(c(1, 2), "e.g. per_cell = 3000"),
    list(list("a"), "'per_cell' must be TRUE"),
    list(character(), "must name at least one gene"),
    list(c("g01", NA), "with no NA or empty names"),
    list(c("g01", "nope", "neither"),
         "names 2 of its 3 genes that are not among the fitted genes: 'nope', 'neither'"))
  for (cs in cases) {
    expect_error(infer_expression(pc_counts, cell_totals = pc_totals,
                                  bin_count = 4L, progress = FALSE,
                                  per_cell = cs[[1L]]),
                 cs[[2L]], label = format(cs[[1L]]))
  }
  expect_error(infer_expression(no_names, bin_count = 4L, progress = FALSE,
                                per_cell = "g01"),
               "'counts' has no row names; give it row names or choose the genes by number")
  skip_if_not_installed("rhdf5")
  expect_error(infer_expression(pc_counts, bin_count = 4L, progress = FALSE,
                                per_cell = FALSE,
                                output = tempfile(fileext = ".h5")),
               "'per_cell' is FALSE, so there are no per-cell results for 'output' to store")
})

test_that("results on disk hold the chosen genes, and resume fits only those not stored", {
  skip_if_not_installed("rhdf5")
  skip_if_not_installed("HDF5Array")
  dir <- withr::local_tempdir()
  rows <- sort(match(variable_genes(pc_full, n = 7L)$gene, rownames(pc_counts)))
  for (precision in c("double", "single")) {
    file <- file.path(dir, paste0(precision, ".h5"))
    fit <- infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                            progress = FALSE, per_cell = 7, output = file,
                            precision = precision)
    expect_identical(fit[pc_summaries], pc_full[pc_summaries], label = precision)
    expect_identical(fit$per_cell, rows)
    # Single precision: each value the nearest float.
    round_to <- if (precision == "single") function(x) {
      array(readBin(writeBin(as.vector(x), raw(), size = 4L), "double",
                    size = 4L, n = length(x)), dim(x), dimnames(x))
    } else identity
    expect_identical(as.matrix(fit$delta), round_to(pc_full$delta[rows, ]), label = precision)
    expect_identical(as.matrix(logexpr(fit)), round_to(logexpr(pc_full)[rows, ]),
                     label = precision)
    # The file gives the returned fit again, every gene's summaries with it.
    again <- read_quorvel_h5(file)
    expect_identical(again[pc_summaries], pc_full[pc_summaries], label = precision)
    expect_identical(again$per_cell, rows)
    expect_identical(as.matrix(logexpr(again)), as.matrix(logexpr(fit)), label = precision)
    expect_identical(variable_genes(again, n = 4L), variable_genes(pc_full, n = 4L))
  }
  # An interrupted second pass: its partial results are taken up, and the
  # genes it stored are not fitted again.
  file <- file.path(dir, "resumed.h5")
  withr::local_options(Quorvel.chunk_size = 2L)
  quietly <- function(code) invisible(suppressMessages(utils::capture.output(code)))
  writes <- 0L
  quietly(trace(".sink_write", where = asNamespace("Quorvel"), print = FALSE,
                tracer = bquote({
                  assign("writes", get("writes", .(environment())) + 1L,
                         envir = .(environment()))
                  if (get("writes", .(environment())) == 3L) stop("No space left on device")
                })))
  stopped <- tryCatch(
    suppressMessages(infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                                      progress = FALSE, per_cell = 7, output = file)),
    error = function(e) conditionMessage(e))
  expect_match(stopped, "No space left on device")
  # Two chunks of two genes were stored; the resumed run writes the rest.
  writes <- 0L
  fit <- infer_expression(pc_counts, cell_totals = pc_totals, bin_count = 24L,
                          progress = FALSE, per_cell = 7, output = file,
                          resume = TRUE)
  quietly(untrace(".sink_write", where = asNamespace("Quorvel")))
  expect_identical(writes, 2L)
  expect_identical(as.matrix(fit$var_delta), pc_full$var_delta[rows, ])
  expect_identical(fit[pc_summaries], pc_full[pc_summaries])
})

test_that("a SingleCellExperiment gets the chosen genes in an altExp, every gene's summaries in rowData", {
  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(assays = list(counts = pc_counts))
  full <- infer_expression(sce, cell_totals = pc_totals, bin_count = 24L,
                           progress = FALSE)
  rows <- c(3L, 8L)
  got <- infer_expression(sce, cell_totals = pc_totals, bin_count = 24L,
                          progress = FALSE, per_cell = rownames(pc_counts)[rows])
  expect_identical(SummarizedExperiment::assayNames(got), "counts")
  expect_identical(SummarizedExperiment::rowData(got), SummarizedExperiment::rowData(full))
  expect_identical(var_interval(got), var_interval(full))
  chosen <- SingleCellExperiment::altExp(got, "quorvel")
  expect_identical(SummarizedExperiment::assay(chosen, "logexpr"), logexpr(full)[rows, ])
  expect_identical(logexpr(got), logexpr(full)[rows, ])
  expect_identical(logexpr_var(got), logexpr_var(full)[rows, ])
  expect_identical(as.data.frame(SummarizedExperiment::rowData(chosen)),
                   as.data.frame(SummarizedExperiment::rowData(full))[rows, ])
  # A plain SummarizedExperiment keeps them in its metadata.
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(counts = pc_counts))
  got_se <- infer_expression(se, cell_totals = pc_totals, bin_count = 24L,
                             progress = FALSE, per_cell = rownames(pc_counts)[rows])
  expect_identical(logexpr(got_se), logexpr(full)[rows, ])
  none <- infer_expression(sce, cell_totals = pc_totals, bin_count = 24L,
                           progress = FALSE, per_cell = FALSE)
  expect_identical(variable_genes(none, n = 3L), variable_genes(full, n = 3L))
  expect_error(logexpr(none), "kept no per-cell results \\(per_cell = FALSE\\); fit again")
})

test_that("a Seurat object gets the chosen genes' assays and every gene's summaries in Misc", {
  skip_if_not_installed("SeuratObject")
  so <- suppressWarnings(SeuratObject::CreateSeuratObject(counts = pc_counts))
  got <- suppressWarnings(infer_expression(so, cell_totals = pc_totals, bin_count = 24L,
                                           progress = FALSE, per_cell = 5))
  rows <- sort(match(variable_genes(pc_full, n = 5L)$gene, rownames(pc_counts)))
  data <- SeuratObject::GetAssayData(got, slot = "data", assay = "quorvel")
  expect_identical(as.matrix(data), logexpr(pc_full)[rows, ])
  variance <- SeuratObject::GetAssayData(got, slot = "data", assay = "quorvel_var")
  expect_identical(as.matrix(variance), pc_full$var_delta[rows, ])
  misc <- SeuratObject::Misc(got, slot = "quorvel")
  expect_identical(misc$summaries$mu, unname(pc_full$mu))
  expect_identical(misc$per_cell, rownames(pc_counts)[rows])
  expect_identical(misc$lik, pc_full$lik)
  none <- suppressWarnings(infer_expression(so, cell_totals = pc_totals, bin_count = 24L,
                                            progress = FALSE, per_cell = FALSE))
  expect_identical(SeuratObject::Assays(none), SeuratObject::Assays(so))
  expect_identical(SeuratObject::Misc(none, slot = "quorvel")$summaries$var,
                   unname(pc_full$var))
})

test_that("--per-cell keeps the chosen genes in the tables, results.h5 and results.h5ad", {
  skip_if_not_installed("rhdf5")
  work <- withr::local_tempdir()
  input <- file.path(work, "counts.csv")
  write.csv(pc_counts, input)
  list_file <- file.path(work, "genes.txt")
  writeLines(c("g05", "", " g12 "), list_file)
  run <- function(...) {
    msgs <- capture_messages(out <- capture.output(
      status <- quorvel_cli(c(input, "--bins", "24", "--quiet", ...))))
    list(status = status, stderr = paste(msgs, collapse = ""))
  }
  read_tsv_gz <- function(path) {
    as.matrix(utils::read.delim(path, check.names = FALSE, row.names = 1L))
  }
  top <- sort(match(variable_genes(pc_full, n = 3L)$gene, rownames(pc_counts)))
  cases <- list(
    list(value = "3", rows = top),
    list(value = "g12,g05", rows = c(5L, 12L)),
    list(value = list_file, rows = c(5L, 12L)),
    list(value = "none", rows = integer()),
    list(value = "all", rows = 1:16))
  for (cs in cases) {
    out <- file.path(work, paste0("out-", basename(cs$value)))
    r <- run("--out", out, "--per-cell", cs$value)
    expect_identical(r$status, 0L, label = cs$value)
    genes <- utils::read.delim(file.path(out, "genes.tsv.gz"))
    expect_identical(genes$mu, unname(pc_full$mu), label = cs$value)
    tables <- file.path(out, c("logexpr.tsv.gz", "logexpr_var.tsv.gz"))
    if (!length(cs$rows)) {
      expect_false(any(file.exists(tables)), label = cs$value)
    } else {
      expect_identical(read_tsv_gz(tables[1L]), logexpr(pc_full)[cs$rows, , drop = FALSE],
                       label = cs$value)
      expect_identical(read_tsv_gz(tables[2L]), pc_full$var_delta[cs$rows, , drop = FALSE],
                       label = cs$value)
    }
    run_txt <- readLines(file.path(out, "run.txt"))
    expect_true(all(c("genes\t16", paste0("per_cell_genes\t", length(cs$rows))) %in% run_txt),
                label = cs$value)
  }
  # results.h5 holds the chosen genes; results.h5ad their values in obsm.
  out <- file.path(work, "out-h5")
  expect_identical(run("--out", out, "--per-cell", "g12,g05", "--hdf5")$status, 0L)
  h5 <- read_quorvel_h5(file.path(out, "results.h5"))
  expect_identical(as.matrix(h5$delta), pc_full$delta[c(5L, 12L), ])
  out <- file.path(work, "out-h5ad")
  expect_identical(run("--out", out, "--per-cell", "3", "--h5ad")$status, 0L)
  file <- file.path(out, "results.h5ad")
  expect_identical(as.vector(rhdf5::h5read(file, "uns/quorvel/per_cell_genes")),
                   rownames(pc_counts)[top])
  expect_identical(rhdf5::h5read(file, "obsm/quorvel_logexpr"),
                   unname(logexpr(pc_full)[top, ]))
  expect_identical(rhdf5::h5read(file, "obsm/quorvel_logexpr_var"),
                   unname(pc_full$var_delta[top, ]))
  expect_false("logexpr" %in% rhdf5::h5ls(file)$name[rhdf5::h5ls(file)$group == "/layers"])
  # Refusals, in the command line's words.
  bad <- list(
    list(c("--per-cell", "0"), "option '--per-cell' needs a number of at least 1"),
    list(c("--per-cell", ""), "option '--per-cell' needs a value"),
    list(c("--per-cell", ","), "option '--per-cell' names no genes"),
    list(c("--per-cell", "g01,nope"),
         "option '--per-cell' names 1 of its 2 genes that are not among the fitted genes: 'nope'; use names of the input's genes"),
    list(c("--per-cell", "none", "--hdf5"),
         "option '--per-cell none' keeps no per-cell results for '--hdf5' to store"))
  for (cs in bad) {
    r <- run("--out", file.path(work, "refused"), cs[[1L]])
    expect_identical(r$status, 1L, label = cs[[2L]])
    expect_match(r$stderr, cs[[2L]], fixed = TRUE, label = cs[[2L]])
  }
})
