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

test_that("small jobs stay in the manager unless the workers are the user's choice", {
  small <- rep(0.001, 8)
  large <- rep(1, 80)
  expect_true(Quorvel:::.stay_serial(small, BiocParallel::MulticoreParam(8)))
  expect_false(Quorvel:::.stay_serial(large, BiocParallel::MulticoreParam(8)))
  expect_false(Quorvel:::.stay_serial(small, BiocParallel::SerialParam()))
  expect_false(Quorvel:::.stay_serial(small, BiocParallel::SnowParam(2)))
  expect_false(Quorvel:::.stay_serial(small, BiocParallel::MulticoreParam(8), size = 2L))
})

test_that("a small job on workers gives the serial bits", {
  counts <- pbmc_small_counts()[1:6, ]
  totals <- Matrix::colSums(pbmc_small_counts())
  serial <- infer_expression(counts, cell_totals = totals, progress = FALSE)
  multi <- infer_expression(counts, cell_totals = totals, progress = FALSE,
                            BPPARAM = BiocParallel::MulticoreParam(4))
  expect_identical(unclass(multi), unclass(serial))
})

test_that("a MulticoreParam the caller started is used as it is and left up", {
  skip_on_os("windows")
  counts <- pbmc_small_counts()[1:12, ]
  totals <- Matrix::colSums(pbmc_small_counts())
  serial <- infer_expression(counts, cell_totals = totals, bin_count = 9L,
                             progress = FALSE)
  bp <- BiocParallel::MulticoreParam(2)
  BiocParallel::bpstart(bp)
  on.exit(BiocParallel::bpstop(bp))
  pids <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(), BPPARAM = bp))
  withr::local_options(Quorvel.chunk_size = 3L)
  started <- infer_expression(counts, cell_totals = totals, bin_count = 9L,
                              progress = FALSE, BPPARAM = bp)
  expect_identical(unclass(started), unclass(serial))
  expect_true(BiocParallel::bpisup(bp))
  again <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(), BPPARAM = bp))
  expect_setequal(again, pids)
})

# 40 genes of the small data set fitted with 9 bins; `...` goes to
# infer_expression() (BPPARAM).
fit_40 <- function(...) {
  infer_expression(pbmc_small_counts()[1:40, ],
                   cell_totals = Matrix::colSums(pbmc_small_counts()),
                   bin_count = 9L, progress = FALSE, ...)
}

test_that("forked children's cell results come back through shared slots bit for bit", {
  skip_on_os("windows")
  # Chunks of one small gene each on 4 workers: several children end while
  # the manager is busy, so slots are freed and handed on out of order.
  serial <- fit_40()
  withr::local_options(Quorvel.chunk_size = 1L)
  for (workers in c(2L, 4L)) {
    forked <- fit_40(BPPARAM = BiocParallel::MulticoreParam(workers))
    expect_identical(unclass(forked), unclass(serial),
                     label = paste(workers, "workers"))
  }
})

test_that("a slot's rows reach the result matrix in place, or through a copy when shared", {
  skip_on_os("windows")
  slots <- Quorvel:::.fork_slots(2L, rows = 3L, n_cells = 4L)
  expect_identical(slots$length, 2 * 2 * 3 * 4)
  slot <- Quorvel:::.fork_slot(slots, 2L)
  values <- matrix(c(1, -0, NaN, Inf, 5e-324, NA, -2.5, 1e308), 2L, 4L)
  for (j in 1:2) {
    Quorvel:::.slot_put(slot, j, values[j, ], -values[j, ])
  }
  dest <- matrix(0, 5L, 4L)
  expect_true(.Call(Quorvel:::`_Quorvel_take_rows`, dest, c(4L, 2L),
                    slot$buffer, slot$offset))
  expect_identical(dest[c(4L, 2L), ], values)
  expect_identical(dest[c(1L, 3L, 5L), ], matrix(0, 3L, 4L))
  expect_identical(Quorvel:::.slot_rows(slot, Quorvel:::.slot_variances(slot), 2L),
                   -values)
  # A matrix referenced twice is left alone.
  kept <- matrix(7, 5L, 4L)
  other <- kept
  expect_false(.Call(Quorvel:::`_Quorvel_take_rows`, kept, 1:2,
                     slot$buffer, slot$offset))
  expect_identical(other, matrix(7, 5L, 4L))
  expect_error(.Call(Quorvel:::`_Quorvel_take_rows`, dest, 6L, slot$buffer, 0),
               "outside the result matrix")
  expect_error(.Call(Quorvel:::`_Quorvel_put_doubles`, slots$buffer,
                     slots$length - 1, c(1, 2)),
               "past the end")
})

test_that("a released slot gives its pages back and leaves the others alone", {
  skip_on_os("windows")
  skip_if_not(Sys.info()[["sysname"]] == "Linux")
  slots <- Quorvel:::.fork_slots(2L, rows = 64L, n_cells = 512L)
  get <- function(at, n) {
    .Call(Quorvel:::`_Quorvel_get_doubles`, slots$buffer, at, n)
  }
  .Call(Quorvel:::`_Quorvel_put_doubles`, slots$buffer, 0,
        rep(1.5, slots$length))
  Quorvel:::.slot_release(slots, 1L)
  first <- get(0, slots$size)
  # Whole pages inside the slot are zero now; the slot after it is intact.
  expect_true(all(first[1025:(slots$size - 1024)] == 0))
  expect_identical(get(slots$size, slots$size), rep(1.5, slots$size))
})

test_that("a forked worker is kept for several chunks, with the serial bits", {
  skip_on_os("windows")
  serial <- fit_40()
  withr::local_options(Quorvel.chunk_size = 2L)
  # Each chunk fitted leaves a file named by its process and its chunk
  # (lines appended to one file by several processes can interleave).
  seen <- withr::local_tempdir()
  ns <- asNamespace("Quorvel")
  suppressMessages(trace(".fit_chunk", bquote(file.create(file.path(
    .(seen), paste(Sys.getpid(), chunk$chunk, sep = "-")))), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".fit_chunk", where = ns)), add = TRUE)
  forked <- fit_40(BPPARAM = BiocParallel::MulticoreParam(3L))
  fitted <- list.files(seen)
  pids <- as.integer(sub("-.*", "", fitted))
  expect_identical(unclass(forked), unclass(serial))
  # 20 chunks of 2 genes, each fitted once, in at most 3 processes, none
  # the manager.
  expect_setequal(as.integer(sub(".*-", "", fitted)), 1:20)
  expect_length(fitted, 20L)
  expect_lte(length(unique(pids)), 3L)
  expect_false(Sys.getpid() %in% pids)
})

test_that("a channel carries whole messages and tells when its other end is gone", {
  skip_on_os("windows")
  call <- function(name, ...) .Call(getFromNamespace(name, "Quorvel"), ...)
  ends <- call("_Quorvel_channel_open")
  expect_type(ends, "integer")
  expect_false(call("_Quorvel_channel_wait", ends[1L], 0))
  for (msg in list(raw(0), as.raw(0:255), serialize(runif(1000), NULL))) {
    expect_true(call("_Quorvel_channel_send", ends[2L], msg))
    expect_true(call("_Quorvel_channel_wait", ends[1L], 0))
    expect_identical(call("_Quorvel_channel_receive", ends[1L]), msg)
  }
  # A message far beyond the socket's buffer, from another process, arrives
  # whole.
  big <- serialize(runif(2e6), NULL)  # 16 MB
  job <- parallel::mcparallel(call("_Quorvel_channel_send", ends[2L], big))
  expect_identical(call("_Quorvel_channel_receive", ends[1L]), big)
  expect_true(parallel::mccollect(job)[[1L]])
  # The other end closed: the wait returns at once, a receive gives NULL and
  # a send FALSE, without a signal.
  call("_Quorvel_channel_close", ends[2L])
  expect_true(call("_Quorvel_channel_wait", ends[1L], 5))
  expect_null(call("_Quorvel_channel_receive", ends[1L]))
  expect_false(call("_Quorvel_channel_send", ends[1L], as.raw(1:3)))
  call("_Quorvel_channel_close", ends[1L])
})
