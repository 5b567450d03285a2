# How genes are cut into chunks and whether a run starts workers at all.

plan_cases <- list(
  list(name = "equal genes, 8 workers", costs = rep(0.05, 384), cells = 3000, workers = 8L,
       max_entries = 1e7),
  list(name = "one costly gene among cheap ones", costs = c(rep(0.01, 100), 5, rep(0.01, 100)),
       cells = 3000, workers = 4L, max_entries = 1e7),
  list(name = "rising costs", costs = seq(0.001, 0.5, length.out = 300), cells = 5000,
       workers = 15L, max_entries = 1e7),
  list(name = "memory caps the rows", costs = rep(0.2, 50), cells = 1e6, workers = 2L,
       max_entries = 2.5e6),
  list(name = "serial run", costs = runif(57), cells = 100, workers = 1L, max_entries = 1e7),
  list(name = "one gene", costs = 0.3, cells = 100, workers = 8L, max_entries = 1e7)
)

test_that("chunks cover every gene once in contiguous runs, costliest first", {
  for (cs in plan_cases) {
    chunks <- Quorvel:::.plan_chunks(cs$costs, cs$cells, cs$workers, cs$max_entries)
    rows <- unlist(chunks)
    expect_identical(sort(rows), seq_along(cs$costs), label = cs$name)
    for (r in chunks) expect_true(all(diff(r) == 1L), label = cs$name)
    expect_true(all(lengths(chunks) <= max(1, floor(cs$max_entries / cs$cells))), label = cs$name)
    cost <- vapply(chunks, function(r) sum(cs$costs[r]), 0)
    expect_false(is.unsorted(rev(cost)), label = cs$name)
  }
})

test_that("chunks of many similar genes carry about the same work", {
  costs <- rep(c(0.04, 0.06), 192)
  chunks <- Quorvel:::.plan_chunks(costs, 3000, 8L, 1e7)
  expect_length(chunks, 16L)
  cost <- vapply(chunks, function(r) sum(costs[r]), 0)
  expect_lt(max(cost) / min(cost), 1.2)
  # A costly gene is sent in the first chunk, not last.
  costs <- c(rep(0.01, 100), 5, rep(0.01, 100))
  first <- Quorvel:::.plan_chunks(costs, 3000, 4L, 1e7)[[1L]]
  expect_true(101L %in% first)
})

test_that("a user's chunk size is kept as it was", {
  chunks <- Quorvel:::.plan_chunks(rep(1, 20), 10, 4L, 1e7, size = 7L)
  expect_identical(chunks, unname(split(1:20, ceiling(1:20 / 7))))
})

test_that("zero-count cells are priced above counted ones, and unknown cells as zeros", {
  cost <- Quorvel:::.gene_costs(c(0L, 100L), 2L, 100, 160L)
  expect_gt(cost[1], cost[2])
  expect_identical(Quorvel:::.gene_costs(NULL, 2L, 100, 160L), rep(cost[1], 2))
})

test_that("a small job on workers gives the serial bits", {
  counts <- pbmc_small_counts()[1:6, ]
  totals <- Matrix::colSums(pbmc_small_counts())
  serial <- infer_expression(counts, cell_totals = totals, progress = FALSE)
  multi <- infer_expression(counts, cell_totals = totals, progress = FALSE,
                            BPPARAM = BiocParallel::MulticoreParam(4))
  expect_identical(unclass(multi), unclass(serial))
})

test_that("a MulticoreParam runs as threads of this process, started or not", {
  skip_on_os("windows")
  counts <- pbmc_small_counts()[1:12, ]
  totals <- Matrix::colSums(pbmc_small_counts())
  serial <- infer_expression(counts, cell_totals = totals, bin_count = 9L,
                             progress = FALSE)
  bp <- BiocParallel::MulticoreParam(2)
  BiocParallel::bpstart(bp)
  on.exit(BiocParallel::bpstop(bp))
  withr::local_options(Quorvel.chunk_size = 3L)
  ns <- asNamespace("Quorvel")
  seen <- new.env()
  suppressMessages(trace(".engine_submit", bquote(assign(
    "pids", c(get("pids", .(seen)), Sys.getpid()), envir = .(seen))),
    where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".engine_submit", where = ns)), add = TRUE)
  for (param in list(bp, BiocParallel::MulticoreParam(3))) {
    seen$pids <- integer()
    fit <- infer_expression(counts, cell_totals = totals, bin_count = 9L,
                            progress = FALSE, BPPARAM = param)
    expect_identical(unclass(fit), unclass(serial))
    # Four chunks, all handed to threads of this process.
    expect_identical(seen$pids, rep(Sys.getpid(), 4L))
  }
  expect_true(BiocParallel::bpisup(bp))
})
