# Fits at a fixed candidate variance, checked against independent
# computations (a root found by uniroot over an independent Lambert W).

fit_fixture <- function() {
  set.seed(42)
  n <- round(rlnorm(30, log(5000), 0.4))
  g <- as.double(rpois(30, n * 2e-3))
  list(g = g, n = n, total = sum(g) + 1, start = log(sum(n) + 1))
}

# F(x) in plain R: fractions plus the prior share.
sum_condition_ref <- function(x, g, n, total, v, b) {
  m <- 1 / (total * v)
  t <- (g * v + log(n)) - log(m)
  y <- t - x
  ly <- log(pmax(y, 50))
  terms <- ifelse(y > 50, (y - ly) + ly / y, lamW::lambertW0(exp(pmin(y, 50))))
  sum(terms) * m + exp(-x) * b
}

test_that("the fitted offset solves the sum condition", {
  skip_if_not_installed("lamW")
  b <- quorvel_bridge()
  fx <- fit_fixture()
  for (v in c(0.001, 0.3, 5, 50)) {
    fit <- b$bridge_fitfrac(fx$start, fx$g, fx$n, fx$total, v, 1)
    expect_lt(abs(sum(fit$fractions) + exp(-fit$x) - 1), 1e-6)
    F <- function(x) sum_condition_ref(x, fx$g, fx$n, fx$total, v, 1) - 1
    expect_lt(abs(F(fit$x)), 2e-7)
    # The tolerance is on F, so the root is off by up to about 1e-7 / |F'|.
    ref <- uniroot(F, c(fx$start - 30, fx$start + 30), tol = 1e-12)$root
    slope <- abs(F(ref + 1e-4) - F(ref - 1e-4)) / 2e-4
    expect_lt(abs(fit$x - ref), 2e-7 / slope)
    expect_true(all(fit$fractions >= 0))
  }
  # The sum itself: W0(exp(y)) below 50, the asymptotic form above.
  y <- c(-Inf, -3, 0, 1, 50, 50.5, 80)
  expect_equal(b$bridge_normalization(y, 0),
               sum(lamW::lambertW0(exp(y[1:5]))) + sum((y[6:7] - log(y[6:7])) + log(y[6:7]) / y[6:7]))
  expect_identical(b$bridge_normalization(numeric(), 3), 0)
})

test_that("degenerate but ending inputs keep their defined results", {
  b <- quorvel_bridge()
  fx <- fit_fixture()
  # No cells: F = prior_b * exp(-x), root log(prior_b); F(start) = 1 ends at once.
  expect_lt(abs(b$bridge_fitfrac(0, numeric(), numeric(), 5, 1, 2)$x - log(2)), 1e-7)
  expect_identical(b$bridge_fitfrac(0, numeric(), numeric(), 5, 1, 1)$x, 0)
  # A cell whose total is 0 takes no share.
  n0 <- replace(fx$n, 3, 0)
  expect_identical(b$bridge_fitfrac(fx$start, fx$g, n0, fx$total, 0.5, 1)$fractions[3], 0)
  # A zero variance makes every exponent -Inf and F NaN: the start comes back.
  fit <- b$bridge_fitfrac(fx$start, fx$g, fx$n, fx$total, 0, 1)
  expect_identical(fit$x, fx$start)
  expect_true(all(is.nan(fit$fractions)))
  # An infinite count: F is NaN everywhere, no warning, the start comes back.
  gi <- replace(fx$g, 2, Inf)
  out <- collect_warnings(b$bridge_fitfrac(fx$start, gi, fx$n, fx$total, 0.5, 1))
  expect_identical(out$value$x, fx$start)
  expect_identical(out$warnings, character())
  expect_true(is.nan(out$value$fractions[2]))
})

test_that("a NaN exponent warns once per evaluation and leaves the others as if it were absent", {
  b <- quorvel_bridge()
  fx <- fit_fixture()
  gn <- replace(fx$g, 5, NaN)
  lines <- console_lines(out <- collect_warnings(b$bridge_fitfrac(fx$start, gn, fx$n, fx$total, 0.5, 1)))
  without <- b$bridge_fitfrac(fx$start, fx$g[-5], fx$n[-5], fx$total, 0.5, 1)
  expect_identical(out$value$x, without$x)
  expect_identical(out$value$fractions[-5], without$fractions)
  expect_true(is.nan(out$value$fractions[5]))
  expect_gt(length(out$warnings), 2)
  expect_true(all(out$warnings == "x = nan in normalization!"))
  expect_identical(lines, "(lambertw0) Argument too large. z=nan")
  # A NaN start: two evaluations (start and one midpoint), each warning per cell.
  out <- collect_warnings(console_lines(fit <- b$bridge_fitfrac(NaN, fx$g[1:3], fx$n[1:3], fx$total, 0.5, 1)))
  expect_true(is.nan(fit$x))
  expect_identical(out$warnings, rep("x = nan in normalization!", 6))
})

test_that("every search that could run forever ends with NaN and one warning", {
  b <- quorvel_bridge()
  fx <- fit_fixture()
  one <- function(f, args) {
    out <- collect_warnings(console_lines(fit <- do.call(f, args)))
    list(fit = fit, warnings = out$warnings)
  }
  # Single cell, count 1e10: the root lies where adjacent doubles are 2e-6
  # apart, F jumps across 1 by more than the tolerance between them.
  cases <- list(
    negative_prior_b = list(fx$start, fx$g, fx$n, fx$total, 0.5, -1e6),
    infinite_start = list(Inf, fx$g, fx$n, fx$total, 0.5, 1),
    start_too_large_to_move = list(1e300, fx$g, fx$n, fx$total, 0.5, 1),
    no_cells_no_prior = list(0, numeric(), numeric(), 5, 1, 0),
    zero_totals_no_prior = list(fx$start, fx$g, rep(0, 30), fx$total, 0.5, 0),
    bisection_on_a_jump = list(1e10, 1e10, 1, 1.3, 1, 0),
    # A term of 1e200 that no step of x can move keeps F at 1e10.
    stalled_above_one = list(0, c(1e200, 1), c(1, -1), 1e190, 1, 0)
  )
  for (nm in names(cases)) {
    res <- one(b$bridge_fitfrac, cases[[nm]])
    expect_true(is.nan(res$fit$x), label = nm)
    expect_true(all(is.nan(res$fit$fractions)), label = nm)
    converge <- grepl("did not converge", res$warnings)
    expect_identical(sum(converge), 1L, label = nm)
  }
  # ... and it stops after one step, not at the step cap: one NaN-cell
  # warning for the start and one for the step.
  res <- one(b$bridge_fitfrac, cases$stalled_above_one)
  expect_identical(res$warnings[1:2], rep("x = nan in normalization!", 2))
  expect_length(res$warnings, 3L)
  # A negative cell count is refused before anything is written.
  expect_error(b$bridge_fitfrac(0, 1, 1, 1, 1, 1, cell_count = -1),
               "cannot create std::vector larger than max_size()", fixed = TRUE)
})

test_that("the error bar solves its half-unit rise", {
  b <- quorvel_bridge()
  rise <- function(eps, delta, v, total, frac) {
    ((delta + eps)^2 - delta^2) / (2 * v) + total * frac * expm1(eps)
  }
  cases <- data.frame(delta = c(-0.8, -0.01, 0, 0.2, 1),
                      v = c(0.5, 0.01, 2, 1, 10),
                      total = c(200, 50, 1000, 10, 3),
                      frac = c(0.004, 0.02, 1e-4, 0.05, 0.1))
  eps2 <- b$bridge_epsilon2(cases$delta, cases$v, cases$total, cases$frac)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ref <- uniroot(function(e) rise(e, cs$delta, cs$v, cs$total, cs$frac) - 0.5,
                   c(0, 100), tol = 1e-14)$root
    expect_lt(abs(rise(sqrt(eps2[i]), cs$delta, cs$v, cs$total, cs$frac) - 0.5), 1e-7 + 1e-12)
    expect_equal(sqrt(eps2[i]), ref, tolerance = 1e-6)
  }
  # Zero fraction: below the variance by less than a relative 2e-7, or below
  # the exact solution sqrt(delta^2 + v) - delta.
  v <- c(0.01, 1, 7)
  r0 <- b$bridge_epsilon2(c(0, 0, 0), v, 100, 0)
  expect_true(all(r0 < v & r0 > v * (1 - 2e-7)))
  hi <- sqrt(0.25 + 2) - 0.5
  r1 <- b$bridge_epsilon2(0.5, 2, 100, 0)
  expect_true(r1 <= hi^2 && r1 > hi^2 * (1 - 1e-6))
  expect_identical(b$bridge_epsilon2(1, 0, 10, 0.1), 0)
  expect_true(is.nan(b$bridge_epsilon2(NaN, 1, 1, 1)))
})

test_that("error-bar bisections without a crossing end with NaN", {
  b <- quorvel_bridge()
  # Zero variance and a negative delta whose bracket end has an odd last bit:
  # the midpoint rounds back onto the lower end for ever.
  expect_true(is.nan(b$bridge_epsilon2(-(1 + 2^-52) / 2, 0, 1, 0.5)))
  # A negative total_count * fraction: the rise never reaches one half.
  expect_true(is.nan(b$bridge_epsilon2(0, 1, 1, -0.5)))
  expect_true(is.nan(b$bridge_epsilon2(0, 1, -1, 0.5)))
})

test_that("interleaved error-bar bisections give each cell's own result", {
  b <- quorvel_bridge()
  # Mixed lengths of bisection, NaN and stuck cells, odd and even counts.
  delta <- c(-0.8, 0, 0.3, NaN, -0.01, 2, -(1 + 2^-52) / 2, 0.05, -3)
  fraction <- c(0.004, 0, 0.05, 0.1, 0.02, 1e-6, 0.5, -0.5, 0.2)
  for (v in c(0.01, 1, 0)) {
    for (len in c(0L, 1L, 2L, 5L, 9L)) {
      d <- delta[seq_len(len)]
      f <- fraction[seq_len(len)]
      expect_identical(b$bridge_epsilon2_batch(d, f, v, 50), b$bridge_epsilon2(d, v, 50, f))
    }
  }
})
