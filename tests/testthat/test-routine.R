result_names <- c("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k")

gene_fixture <- function(N = 25, seed = 7) {
  set.seed(seed)
  n <- round(rlnorm(N, log(5000), 0.5))
  g <- as.double(rpois(N, n * 4e-4))
  if (N >= 9) g[c(2, 9)] <- c(0.5, 3)  # a count of exactly 0.5 takes the zero-count branch
  list(g = g, n = n)
}

test_that("only the package's routines are registered and symbol lookup is off", {
  regs <- getDLLRegisteredRoutines("Quorvel")
  arity <- c(`_Quorvel_get_gene_expression_level` = 7L,
             `_Quorvel_threads` = 3L, `_Quorvel_durable` = 3L)
  expect_setequal(names(regs$.Call), names(arity))
  for (name in names(arity)) {
    expect_identical(regs$.Call[[name]]$numParameters, arity[[name]], label = name)
  }
  expect_length(regs$.C, 0)
  expect_length(regs$.Fortran, 0)
  expect_length(regs$.External, 0)
  expect_false(getLoadedDLLs()[["Quorvel"]][["dynamicLookup"]])
  sym <- Quorvel:::`_Quorvel_get_gene_expression_level`
  expect_error(.Call(sym, 1, 1, 1, 2, 2L, 1), "Incorrect number of arguments \\(6\\), expecting 7")
  expect_error(.Call(sym, 1, 1, 1, 2, 2L, 1, 1, 1), "Incorrect number of arguments \\(8\\), expecting 7")
})

test_that("the routine matches the step-by-step reference bit for bit", {
  fx <- gene_fixture()
  cases <- list(
    ordinary = list(fx$g, fx$n, 0.001, 50, 12L, 1, 1),
    equal_ends = list(fx$g, fx$n, 0.4, 0.4, 3L, 1, 1),
    descending = list(fx$g, fx$n, 5, 0.01, 6L, 0.5, 2),
    all_zero = list(rep(0, 25), fx$n, 0.01, 10, 5L, 1, 1),
    one_bin = list(fx$g, fx$n, 0.2, 50, 1L, 1, 1),
    no_bins = list(fx$g, fx$n, 0.001, 50, 0L, 1, 1),
    no_cells = list(numeric(), numeric(), 0.001, 50, 4L, 1, 1),
    # Cells are finished in blocks of 256: several blocks, the last partial,
    # with zero-count cells spread over them.
    blocks = with(gene_fixture(N = 600), list(g, n, 0.01, 20, 5L, 1, 1))
  )
  for (nm in names(cases)) {
    args <- cases[[nm]]
    got <- do.call(routine, args)
    expect_identical(names(got), result_names, label = nm)
    expect_identical(got, do.call(reference_gene, args), label = nm)
  }
})

test_that("result layout and the edge cases' defined values", {
  fx <- gene_fixture()
  r <- routine(fx$g, fx$n, 0.001, 50, 20L, 1, 1)
  expect_identical(lengths(r, use.names = FALSE), c(1L, 1L, 1L, 25L, 25L, 20L, 20L))
  expect_true(all(vapply(r, is.double, TRUE)))
  expect_null(attributes(r$delta))
  expect_equal(sum(r$lik), 1)
  expect_identical(r$var_k[1], 0.001)
  expect_equal(r$var_k[20], 50)
  # No bins: mean 0, variance of the mean trigamma(T), zero cells.
  r0 <- routine(fx$g, fx$n, 0.001, 50, 0L, 1, 1)
  expect_identical(r0[c("mu", "var", "delta", "var_delta", "lik", "var_k")],
                   list(mu = 0, var = 0, delta = numeric(25), var_delta = numeric(25),
                        lik = numeric(), var_k = numeric()))
  expect_identical(r0$var_mu, quorvel_bridge()$bridge_psi1(sum(fx$g) + 1))
  # One bin carries all the weight: its variance is the grid's start.
  r1 <- routine(fx$g, fx$n, 0.2, 50, 1L, 1, 1)
  expect_identical(r1$lik, 1)
  expect_identical(r1$var, 0.2)
  expect_true(all(is.finite(unlist(r1))))
  # A cell total of 0, or T = 0: NaN everywhere but the grid.
  nan_cases <- list(zero_total = list(fx$g, replace(fx$n, 4, 0), 0.01, 1, 4L, 1, 1),
                    zero_T = list(rep(0, 25), fx$n, 0.01, 1, 4L, 0, 1))
  for (nm in names(nan_cases)) {
    rr <- suppressWarnings(do.call(routine, nan_cases[[nm]]))
    expect_true(all(is.nan(unlist(rr[1:6]))), label = nm)
    expect_true(all(is.finite(rr$var_k)), label = nm)
  }
})

test_that("a NaN exponent prints one console line per bin, from its fit only", {
  fx <- gene_fixture()
  # A negative cell total: that cell's exponent is NaN, the total count is not.
  lines <- console_lines(r <- suppressWarnings(routine(fx$g, replace(fx$n, 3, -1), 0.01, 1, 4L, 1, 1)))
  # How the platform spells NaN (and its sign) is its own business.
  expect_length(lines, 4)
  expect_match(lines, "^\\(lambertw0\\) Argument too large\\. z=-?nan$")
  expect_true(all(is.nan(unlist(r[1:6]))))
})

test_that("conversions run from the last argument to the first", {
  sym <- Quorvel:::`_Quorvel_get_gene_expression_level`
  cases <- list(
    list(args = list(1, 1, "a", 2, 3L, 1, c(1, 2)), msg = "Expecting a single value: [extent=2]."),
    list(args = list(1, 1, 1, "a", 3L, 1, 1), msg = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(1, 1, 1, 2, "a", 1, 1), msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(1, 1, 1, 2, 3L, NULL, 1), msg = "Expecting a single value: [extent=0]."),
    list(args = list(list(1), 1, 1, 2, 3L, 1, 1), msg = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(NULL, 1, 1, 2, 3L, 1, 1), msg = "Not compatible with requested type: [type=NULL; target=double]."),
    list(args = list(1, "x", 1, 2, 3L, list(), 1), msg = "Expecting a single value: [extent=0].")
  )
  for (cs in cases) {
    cnd <- tryCatch(do.call(.Call, c(list(sym), cs$args)), error = identity)
    expect_identical(conditionMessage(cnd), cs$msg)
    expect_identical(class(cnd), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_named(unclass(cnd), c("message", "call", "cppstack"))
    expect_null(cnd$cppstack)
  }
  fx <- gene_fixture()
  # bin_count 10.9 is truncated, TRUE is 1; integer counts are coerced.
  expect_length(routine(fx$g, fx$n, 0.01, 1, 10.9, 1, 1)$lik, 10L)
  expect_length(routine(fx$g, fx$n, 0.01, 1, TRUE, 1, 1)$lik, 1L)
  expect_identical(routine(as.integer(fx$g * 2), fx$n, 0.01, 1, 4L, 1, 1),
                   routine(fx$g * 2, fx$n, 0.01, 1, 4L, 1, 1))
  # NA bin_count becomes the most negative int, refused by R's allocator.
  expect_error(routine(fx$g, fx$n, 0.01, 1, NA, 1, 1), "negative length")
  expect_error(routine(fx$g, fx$n, 0.01, 1, -3L, 1, 1), "negative length")
  # Empty vectors pass the conversions.
  expect_length(routine(numeric(), numeric(), 0.01, 1, 3L, 1, 1)$delta, 0L)
})

test_that("short gene_counts warn twice per missing cell and bin and read as 0", {
  fx <- gene_fixture(N = 6)
  out <- collect_warnings(routine(fx$g[1:4], fx$n, 0.01, 1, 3L, 1, 1))
  one_bin <- c("subscript out of bounds (index 4 >= vector size 4)",
               "subscript out of bounds (index 5 >= vector size 4)")
  # Per bin: the data term reads cells 4 and 5, then the variance step does.
  expect_identical(out$warnings, rep(one_bin, times = 2 * 3))
  expect_identical(out$value, routine(c(fx$g[1:4], 0, 0), fx$n, 0.01, 1, 3L, 1, 1))
  # Longer counts only raise the total, silently.
  out_long <- collect_warnings(routine(c(fx$g, 2), fx$n, 0.01, 1, 3L, 1, 1))
  expect_identical(out_long$warnings, character())
  expect_identical(out_long$value, routine(fx$g, fx$n, 0.01, 1, 3L, 3, 1))
})

test_that("a fit that cannot converge gives NaN bins, never a hang", {
  fx <- gene_fixture()
  # The prior term outweighs the cells wherever the first start lies.
  lines <- console_lines(
    out <- collect_warnings(routine(fx$g, fx$n, 0.01, 1, 3L, 1, -sum(fx$n) * 0.8)))
  # Its root searches meet NaN: the console says so, line by line.
  expect_length(lines, 50L)
  expect_true(all(grepl("^\\(lambertw0\\) Argument too large\\. z=-?nan$", lines)))
  expect_true(all(is.nan(unlist(out$value[1:6]))))
  expect_true(any(grepl("did not converge", out$warnings)))
})

test_that("a warning turned into an error leaves the RNG scope and keeps R sound", {
  br <- quorvel_bridge()
  fx <- gene_fixture(N = 6)
  set.seed(2)
  expected <- br$bridge_runif()
  withr::with_options(list(warn = 2), {
    expect_error(routine(fx$g[1:4], fx$n, 0.01, 1, 3L, 1, 1),
                 "subscript out of bounds (index 4 >= vector size 4)", fixed = TRUE)
  })
  set.seed(2)
  expect_identical(br$bridge_runif(), expected)
  expect_identical(routine(fx$g, fx$n, 0.01, 1, 3L, 1, 1),
                   reference_gene(fx$g, fx$n, 0.01, 1, 3L, 1, 1))
})

test_that("the thread engine gives the routine's results, its distinct warnings and its lines", {
  engine_call <- function(op, engine, args) .Call(Quorvel:::`_Quorvel_threads`, op, engine, args)
  # The cases a chunk can hold: a count for every cell, and a fit that
  # converts its arguments.
  cases <- Filter(function(cs) length(cs$n) <= 2000L && length(cs$g) == length(cs$n) &&
                    cs$K >= 0L, identity_cases())
  # Full fits; summaries only (no cell results, the same lines: they all
  # come from the scan); and a second pass's fits, without console lines.
  variants <- list(full = list(per_cell = TRUE, console = TRUE),
                   summaries = list(per_cell = FALSE, console = TRUE),
                   muted = list(per_cell = TRUE, console = FALSE))
  kinds <- 0L
  lines <- 0L
  for (cs in cases) {
    raised <- identity_run_case(cs)
    if (inherits(raised$result, "case_error")) next
    for (v in names(variants)) {
      label <- paste0(cs$name, " (", v, ")")
      opt <- variants[[v]]
      engine <- engine_call("open", NULL, list(
        cell_totals = as.double(cs$n),
        params = list(var_min = cs$var_min, var_max = cs$var_max, bin_count = cs$K,
                      prior_a = cs$a, prior_b = cs$b),
        options = c(list(threads = 2L), opt)))
      # The gene twice in one chunk: both rows are the routine's.
      engine_call("submit", engine, list(n = 2L, data = rbind(cs$g, cs$g), order = 2:1))
      printed <- character()
      con <- textConnection("printed", "w", local = TRUE)
      sink(con, type = "message")
      got <- tryCatch(engine_call("collect", engine, NULL), finally = {
        sink(type = "message")
        close(con)
      })
      engine_call("close", engine, NULL)
      expect_identical(printed, if (opt$console) rep(raised$printed, 2L) else character(),
                       label = label)
      want <- raised$result
      expect_identical(got$mu, rep(want$mu, 2L), label = label)
      expect_identical(got$var_mu, rep(want$var_mu, 2L), label = label)
      expect_identical(got$var, rep(want$var, 2L), label = label)
      twice <- function(x) matrix(rep(x, each = 2L), nrow = 2L)
      if (opt$per_cell) {
        expect_identical(got$delta, twice(want$delta), label = label)
        expect_identical(got$var_delta, twice(want$var_delta), label = label)
      } else {
        expect_null(got$delta, label = label)
        expect_null(got$var_delta, label = label)
      }
      expect_identical(got$lik, twice(want$lik), label = label)
      expect_identical(got$var_k, want$var_k, label = label)
      warned <- if (length(raised$warnings)) {
        paste(unique(raised$warnings), collapse = "; ")
      } else NA_character_
      expect_identical(got$warnings, rep(warned, 2L), label = label)
      expect_identical(got$failed, NA_integer_)
    }
    kinds <- max(kinds, length(unique(raised$warnings)))
    lines <- lines + length(raised$printed)
  }
  # Some case raised several distinct warnings, so their order was checked,
  # and some wrote console lines.
  expect_gt(kinds, 1L)
  expect_gt(lines, 0L)
})
