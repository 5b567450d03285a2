# Genes fitted in native threads: the serial bits for any thread count and
# input, the thread count's sources, and a failing fit.

threads_counts <- sim_counts(genes = 30L, cells = 40L)
threads_ref <- infer_expression(threads_counts, bin_count = 7L, progress = FALSE)

test_that("every thread count and input kind gives the serial bits", {
  dense_int <- threads_counts
  storage.mode(dense_int) <- "integer"
  dense_dbl <- threads_counts
  storage.mode(dense_dbl) <- "double"
  inputs <- list(integer = dense_int, double = dense_dbl,
                 sparse = Matrix::Matrix(dense_dbl, sparse = TRUE))
  cases <- expand.grid(input = names(inputs), threads = c(1L, 2L, 5L, 16L),
                       chunk = c(0L, 1L, 7L), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    withr::with_options(list(Quorvel.chunk_size = if (case$chunk) case$chunk), {
      fit <- infer_expression(inputs[[case$input]], bin_count = 7L,
                              progress = FALSE, threads = case$threads)
    })
    expect_identical(fit, threads_ref,
                     label = paste(case$input, case$threads, "threads, chunk", case$chunk))
  }
})

test_that("the thread count comes from the argument, a MulticoreParam, the option or the environment", {
  resolve <- Quorvel:::.resolve_threads
  serial <- BiocParallel::SerialParam()
  withr::local_envvar(QUORVEL_THREADS = NA, OMP_THREAD_LIMIT = NA)
  withr::local_options(Quorvel.threads = NULL)
  expect_identical(resolve(NULL, serial), 1L)
  expect_identical(resolve(3, serial), 3L)
  expect_identical(resolve(NULL, BiocParallel::MulticoreParam(5)), 5L)
  expect_identical(resolve(2L, BiocParallel::MulticoreParam(5)), 2L)
  withr::with_envvar(c(QUORVEL_THREADS = "6"), {
    expect_identical(resolve(NULL, serial), 6L)
    withr::with_options(list(Quorvel.threads = 4L),
                        expect_identical(resolve(NULL, serial), 4L))
    # A limit caps the default, not a count asked for.
    withr::with_envvar(c(OMP_THREAD_LIMIT = "2"), {
      expect_identical(resolve(NULL, serial), 2L)
      expect_identical(resolve(8L, serial), 8L)
    })
  })
  bad <- list(
    list(quote(resolve(0, serial)), "'threads' must be a whole number of threads from 1"),
    list(quote(resolve(2.5, serial)), "'threads' must be a whole number"),
    list(quote(resolve("4", serial)), "(it was \"4\")"),
    list(quote(withr::with_options(list(Quorvel.threads = NA), resolve(NULL, serial))),
         "option 'Quorvel.threads' must be a whole number"),
    list(quote(withr::with_envvar(c(QUORVEL_THREADS = "many"), resolve(NULL, serial))),
         "environment variable QUORVEL_THREADS must be a whole number"))
  for (case in bad) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)
  }
  expect_error(infer_expression(threads_counts, threads = -1, progress = FALSE),
               "'threads' must be a whole number of threads", fixed = TRUE)
})

test_that("a gene whose fit throws ends the run with one error naming the first such gene", {
  ns <- asNamespace("Quorvel")
  # Chunks of 3 genes; in the third (g07-g09) the fits of g09 and g08 throw.
  suppressMessages(trace(".engine_submit", where = ns, print = FALSE, quote(
    if (chunk$chunk == 3L) faults <- c(3L, 2L))))
  untraced <- FALSE
  on.exit(if (!untraced) suppressMessages(untrace(".engine_submit", where = ns)))
  withr::local_options(Quorvel.chunk_size = 3L)
  for (threads in c(1L, 4L)) {
    lines <- capture.output(type = "message", err <- expect_error(
      infer_expression(threads_counts, bin_count = 7L, progress = FALSE,
                       threads = threads),
      "the fit failed for gene 'g08': injected fault", fixed = TRUE))
    # The failing gene's console lines are shown, none of a gene after it.
    expect_true("injected fault in gene 2" %in% lines, label = paste(threads, "threads"))
    expect_false("injected fault in gene 3" %in% lines, label = paste(threads, "threads"))
  }
  # With the fault gone the same session fits as before.
  suppressMessages(untrace(".engine_submit", where = ns))
  untraced <- TRUE
  expect_identical(infer_expression(threads_counts, bin_count = 7L,
                                    progress = FALSE, threads = 4L),
                   threads_ref)
})

test_that("the engine refuses chunks it cannot read, and a closed engine", {
  call <- function(op, engine, args) .Call(Quorvel:::`_Quorvel_threads`, op, engine, args)
  params <- list(var_min = 0.001, var_max = 50, bin_count = 4L, prior_a = 1, prior_b = 1)
  engine <- call("open", NULL, list(cell_totals = c(10, 20, 30), params = params,
                                    options = list(threads = 2L)))
  bad <- list(
    list(list(n = 2L, data = matrix(1, 2, 2), order = 1:2), "malformed dense chunk"),
    list(list(n = 2L, data = matrix(1, 2, 3), order = c(1L, 1L)), "not a permutation"),
    list(list(n = 1L, data = list(p = c(0L, 1L), i = 3L, x = 1), order = 1L),
         "malformed sparse chunk"),
    list(list(n = 1L, data = list(p = c(0L, 2L), i = 0L, x = 1), order = 1L),
         "malformed sparse chunk"))
  for (case in bad) {
    expect_error(call("submit", engine, case[[1L]]), case[[2L]], fixed = TRUE)
  }
  expect_error(call("collect", engine, NULL), "no chunk to collect", fixed = TRUE)
  call("submit", engine, list(n = 1L, data = list(p = c(0L, 1L), i = 2L, x = 3),
                              order = 1L))
  got <- call("collect", engine, NULL)
  direct <- routine(c(0, 0, 3), c(10, 20, 30), bin_count = 4L)
  expect_identical(got[c("mu", "var_mu", "var")], direct[c("mu", "var_mu", "var")])
  expect_identical(c(got$delta), direct$delta)
  expect_identical(c(got$lik), direct$lik)
  expect_identical(got$var_k, direct$var_k)
  call("close", engine, NULL)
  expect_error(call("submit", engine, list(n = 0L, data = numeric(), order = integer())),
               "the thread engine is closed", fixed = TRUE)
})
