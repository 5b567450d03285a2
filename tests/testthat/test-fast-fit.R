# The fast path of the offset fit and the skipped zero-weight bins: the
# bound of the expansion against the exact F, and every result bit, warning
# and console line against the exact path.

awkward_gene <- function(N, frac, seed, size = 5) {
  set.seed(seed)
  n <- round(rlnorm(N, log(5000), 0.6)) + 1
  list(g = as.double(rnbinom(N, size = size, mu = n * frac)), n = n)
}

test_that("the expansion's bound holds against the exact F on adversarial genes", {
  b <- quorvel_bridge()
  genes <- list(
    zero_heavy = awkward_gene(3000, 2e-5, 1),
    moderate = awkward_gene(3000, 2e-4, 2),
    high = awkward_gene(3000, 3e-3, 3),
    # Counts whose exponents sit far beyond the asymptotic switch at 50, and
    # others that cross it within the expansion's reach.
    huge = within(awkward_gene(500, 2e-4, 4), g[1:40] <- c(1:20 * 37, 1:20 * 3 + 30)),
    tiny_totals = within(awkward_gene(200, 1e-3, 5), n[1:30] <- 10^-(1:30 * 9)),
    few_cells = awkward_gene(32, 1e-3, 6),
    # One full block of the Bernstein sums and a tail of five cells.
    block_and_tail = awkward_gene(69, 1e-3, 7)
  )
  worst <- 0
  near_bounds <- numeric()
  for (nm in names(genes)) {
    gn <- genes[[nm]]
    T <- sum(gn$g) + 1
    for (v in c(0.001, 0.04, 1, 7, 50, 80)) {
      for (pb in c(1, 0, -0.4)) {
        # A fit that cannot end (tiny totals at large variances) is skipped.
        root <- suppressWarnings(b$bridge_fitfrac(log(sum(gn$n) + 1), gn$g, gn$n, T, v, pb)$x)
        if (!is.finite(root)) next
        x0 <- root + 0.2
        xs <- c(x0 + seq(-1.49, 1.49, length.out = 41), x0 + c(1e-9, -3e-7, 0.013), root)
        p <- b$bridge_fast_probe(gn$g, gn$n, T, pb, v, x0, xs)
        expect_false(is.null(p), label = nm)
        used <- !is.na(p$approx)
        expect_true(all(used), label = sprintf("%s v=%g b=%g", nm, v, pb))
        err <- abs(p$approx[used] - p$exact[used])
        expect_true(all(err <= p$bound[used]), label = sprintf("%s v=%g b=%g", nm, v, pb))
        worst <- max(worst, err / p$bound[used])
        near_bounds <- c(near_bounds, p$bound[abs(xs - x0) <= 0.35])
      }
    }
  }
  # The bound is rigorous yet tight enough to decide: within a bisection's
  # reach of the centre it stays far below the tolerance of 1e-7.
  expect_lt(max(near_bounds), 1e-9)
  expect_lt(worst, 1)
})

test_that("the fit goes exact where its terms are not finite or the gene is tiny", {
  b <- quorvel_bridge()
  gn <- awkward_gene(300, 1e-3, 7)
  T <- sum(gn$g) + 1
  probe <- function(g, n, ...) b$bridge_fast_probe(g, n, T, 1, 0.5, 7, c(7, 7.1))
  expect_false(is.null(probe(gn$g, gn$n)))
  expect_null(probe(replace(gn$g, 4, NaN), gn$n))
  expect_null(probe(replace(gn$g, 4, Inf), gn$n))
  expect_null(probe(gn$g, replace(gn$n, 4, 0)))
  expect_null(probe(gn$g[1:31], gn$n[1:31]))
  # An expansion is not used beyond its reach.
  p <- b$bridge_fast_probe(gn$g, gn$n, T, 1, 0.5, 7, c(8.4, 8.6))
  expect_identical(is.na(p$approx), c(FALSE, TRUE))
})

test_that("the library's W0(exp(y)) stays within the relative error the bound assumes", {
  b <- quorvel_bridge()
  # 1e-14 is assumed; the residual of W + log W = y gives the relative error
  # of W as residual / (1 + W), itself rounded to a few ulps of y.
  y <- c(seq(-30, 50, length.out = 200001), log(c(0.05, 0.05 + 1e-12, exp(1), 2 * exp(2))))
  w <- b$bridge_w0(exp(y))
  rel <- abs((w + log(w)) - y) / (1 + w)
  expect_lt(max(rel), 1e-14)
  # Far below, W0(z) = z - z^2 + ..., relative to z.
  ys <- seq(-745, -30, length.out = 20001)
  z <- exp(ys)
  ws <- b$bridge_w0(z)
  ok <- z > 0
  expect_lt(max(abs(ws[ok] - (z[ok] - z[ok]^2)) / z[ok]), 1e-14)
})

test_that("an error bar called finite is finite", {
  b <- quorvel_bridge()
  set.seed(11)
  for (v in c(1e-3, 0.3, 5, 50)) {
    w <- c(10^runif(2000, -12, 2), 0, 1e-300)
    d <- c(-w * (1 + rnorm(2002, 0, 0.1)))
    d[1:50] <- rnorm(50, 0, 30)
    ok <- b$bridge_error_bar_is_finite(d, v, 1000, w / (1000 * v))
    e <- b$bridge_epsilon2(d, v, 1000, w / (1000 * v))
    expect_true(all(is.finite(e[ok])))
    expect_gt(mean(ok), 0.9)
  }
  # Where the bisection cannot end the check refuses.
  expect_false(b$bridge_error_bar_is_finite(-1, 0, 10, 0.1))
  expect_false(b$bridge_error_bar_is_finite(0, 1, 10, -0.1))
  expect_false(b$bridge_error_bar_is_finite(NaN, 1, 10, 0.1))
})

test_that("a range of zero-count cells called finite takes finite error bars", {
  b <- quorvel_bridge()
  set.seed(13)
  proven <- 0
  for (v in c(1e-3, 0.3, 5, 50)) for (a_max in c(1e-6, 0.5, 3, 60)) for (T in c(3, 1e6)) {
    for (g_pos in c(0, 0.5)) {
      if (!b$bridge_zero_bars_finite(a_max, 1e-13, v, T, g_pos, g_pos)) next
      proven <- proven + 1
      A <- c(a_max * runif(400), a_max, a_max * 1e-9)
      g <- sample(c(0, g_pos, -g_pos), length(A), replace = TRUE)
      d <- g * v - A + runif(length(A), -1e-13, 1e-13)
      e <- b$bridge_epsilon2(d, v, T, A / (T * v))
      expect_true(all(is.finite(e)), label = sprintf("v=%g a=%g T=%g", v, a_max, T))
    }
  }
  expect_gt(proven, 50)
  # Where a bracket could pass the range of expm1, or the inputs are not
  # sound, the proof refuses.
  expect_false(b$bridge_zero_bars_finite(1, 1e-13, 1e6, 10, 0.5, 0.5))
  expect_false(b$bridge_zero_bars_finite(NaN, 1e-13, 1, 10, 0, 0))
  expect_false(b$bridge_zero_bars_finite(1, 1e-13, 0, 10, 0, 0))
})

test_that("error bars by the certified picture equal the exact bisection's", {
  b <- quorvel_bridge()
  on.exit(b$bridge_set_lane_path(0L))
  set.seed(12)
  b$bridge_fast_counters(reset = TRUE)
  cells <- 0
  for (v in c(1e-3, 0.02, 0.3, 5, 50, 2000, 1e-8)) {
    # Far beyond the usual variances the picture decides less, with the
    # same bits all the same; at 1e-8 the log-fold changes near -1 cancel
    # and their brackets get stuck (NaN).
    if (v == 2000) usual <- b$bridge_fast_counters(reset = TRUE)
    for (T in c(3, 1000, 1e6)) {
      # Not a multiple of four cells: the last lanes stand empty.
      w <- c(10^runif(3000, -14, 2), 0, 1e-300, 5e-324, 1e-200, 3e-8)
      d <- -w * (1 + rnorm(length(w), 0, 1e-3))
      d[1:200] <- rnorm(200, 0, 5)  # log-fold changes far from -w
      d[201:210] <- c(NaN, Inf, -Inf, 0, -0, 1e300, -1e300, 1e-300, 700, -700)
      f <- w / (T * v)
      f[211:215] <- c(NaN, Inf, -1, -1e-300, 0)
      exact <- b$bridge_epsilon2_batch(d, f, v, T)
      # SSE2's lanes, then AVX2's where the CPU has them.
      for (path in c(1L, 3L)) {
        b$bridge_set_lane_path(path)
        expect_identical(b$bridge_error_bars_fast(d, f, v, T), exact,
                         label = sprintf("v=%g T=%g path %d", v, T, path))
      }
      b$bridge_set_lane_path(0L)
      if (v >= 1e-3 && v <= 50) cells <- cells + 2 * length(d)
    }
  }
  # Zero and negative variances: no convexity to lean on, and no crossing.
  for (v in c(0, -1)) {
    d <- c(-0.1, 0, 0.3)
    f <- c(0.01, 0, 0.2)
    expect_identical(b$bridge_error_bars_fast(d, f, v, 50), b$bridge_epsilon2_batch(d, f, v, 50))
  }
  expect_gt(usual[["halvings_decided"]], 20 * usual[["halvings_exact"]])
  # The model's start spares the exact Newton steps, and expm1 at x1 comes
  # from the one at x2: about one expm1 call per bar.
  expect_lt(usual[["bar_setup"]], 1.25 * cells)
})

test_that("error bars whose brackets may get stuck equal the exact bisection's", {
  # The lanes' halvings leave out the test for a stuck bracket where they
  # prove it wider than a few ulps; the bars where they cannot (windows
  # between the two exact points only a few ulps of the bracket wide: tiny
  # variances, whose slopes are huge) take all their halvings in the
  # window, which tests for it. Some of these bars get stuck (NaN).
  b <- quorvel_bridge()
  on.exit(b$bridge_set_lane_path(0L))
  set.seed(31)
  cases <- list(
    list(v = 1e-20, T = 1000, d = rnorm(300, 0, 1e-9), w = 10^runif(300, -12, 1)),
    list(v = 1e-30, T = 10, d = -10^runif(300, -16, -13), w = 10^runif(300, -14, -1))
  )
  for (cs in cases) {
    f <- cs$w / (cs$T * cs$v)
    exact <- b$bridge_epsilon2_batch(cs$d, f, cs$v, cs$T)
    for (path in c(1L, 3L)) {
      b$bridge_set_lane_path(path)
      expect_identical(b$bridge_error_bars_fast(cs$d, f, cs$v, cs$T), exact,
                       label = sprintf("v=%g T=%g path %d", cs$v, cs$T, path))
    }
    b$bridge_set_lane_path(0L)
  }
})

test_that("fast and exact paths agree bit for bit, warnings and console lines included", {
  b <- quorvel_bridge()
  on.exit({
    b$bridge_set_exact_only(FALSE)
    b$bridge_set_check_bounds(FALSE)
  })
  z <- awkward_gene(1500, 2e-5, 21)
  m <- awkward_gene(1500, 2e-4, 22)
  h <- awkward_gene(1500, 3e-3, 23)
  cases <- list(
    zero_heavy = list(z$g, z$n),
    moderate = list(m$g, m$n),
    high = list(h$g, h$n),
    prior_b_0 = list(m$g, m$n, 0.001, 50, 160L, 1, 0),
    prior_b_negative = list(m$g, m$n, 0.001, 50, 160L, 1, -0.3),
    one_bin = list(m$g, m$n, 2, 50, 1L, 1, 1),
    bins_400 = list(h$g[1:300], h$n[1:300], 0.001, 50, 400L, 1, 1),
    huge_counts = list(replace(h$g, 1:5, c(300, 600, 900, 1200, 5000)), h$n, 0.001, 80, 60L, 1, 1),
    nan_count = list(replace(m$g, 9, NaN), m$n, 0.001, 50, 4L, 1, 1),
    inf_count = list(replace(m$g, 9, Inf), m$n, 0.001, 50, 4L, 1, 1),
    zero_total = list(m$g, replace(m$n, 9, 0), 0.001, 50, 6L, 1, 1),
    counts_short = list(m$g[1:1495], m$n, 0.001, 50, 5L, 1, 1),
    tiny_totals = list(h$g, replace(h$n, 1:40, 10^-(1:40 * 8)), 0.001, 50, 30L, 1, 1),
    negative_count = list(replace(h$g, 3, -1), h$n, 0.001, 50, 40L, 1, 1),
    # Fractional counts at or below the zero-count limit, and counts whose
    # exponents pass the asymptotic switch in the wide bins.
    fractional = list(replace(m$g, 1:300, c(0.25, 0.5, 0.75)), m$n, 0.001, 50, 80L, 1, 1),
    wide_grid = list(h$g, h$n, 1e-4, 400, 120L, 1, 1),
    # Totals shared by many cells: cells of the same count and total are
    # fitted and finished once.
    shared_totals = list(m$g, rep(m$n[1:30], 50)),
    shared_high = list(h$g, rep(c(900, 4000, 20000), 500), 0.001, 50, 60L, 1, 1),
    shared_nan = list(replace(z$g, 7, NaN), rep(m$n[1:10], 150), 0.001, 50, 6L, 1, 1),
    shared_tiny = list(h$g, rep(c(1e-300, 3, 5000), 500), 0.001, 50, 20L, 1, 1),
    negative_prior_b_wide = list(z$g, z$n, 1e-3, 200, 80L, 0.5, -0.2),
    # Counts of 1e9 to 4e13 with a negative prior_b: F < 1 at the first
    # start and falling as x falls, so the first bin's search steps down
    # until exp(-x) overflows and fails; every later bin starts from NaN.
    no_root_huge_counts = list(round(seq(1e9, 4e13, length.out = 40)), rep(3000, 40),
                               0.0015, 8.67, 3L, 1, -0.3)
  )
  run <- function(args) {
    out <- NULL
    lines <- console_lines(out <- collect_warnings(do.call(routine, args)))
    list(out = out, lines = lines)
  }
  bounded <- 0
  for (nm in names(cases)) {
    b$bridge_set_exact_only(FALSE)
    b$bridge_fast_counters(reset = TRUE)
    fast <- run(cases[[nm]])
    counts <- b$bridge_fast_counters(reset = TRUE)
    # The same with every bounded bin's exact likelihood checked against
    # its interval.
    b$bridge_set_check_bounds(TRUE)
    checked <- run(cases[[nm]])
    misses <- b$bridge_fast_counters(reset = TRUE)[["bound_misses"]]
    b$bridge_set_check_bounds(FALSE)
    b$bridge_set_exact_only(TRUE)
    exact <- run(cases[[nm]])
    expect_identical(fast, exact, label = nm)
    expect_identical(checked, exact, label = nm)
    expect_identical(misses, 0, label = nm)
    bounded <- bounded + counts[["likelihoods_bounded"]]
    if (nm %in% c("zero_heavy", "moderate", "high")) {
      expect_gt(counts[["f_decided"]], 5 * counts[["f_exact"]])
      # Error bars of the high-variance tail leave the spread as it is.
      expect_gt(counts[["bars_skipped"]], 0, label = nm)
    }
    if (nm == "high") {
      expect_gt(counts[["bins_skipped"]], 0)
      expect_gt(counts[["likelihoods_bounded"]], 0)
    }
    if (startsWith(nm, "shared")) expect_gt(counts[["cells_grouped"]], 1000, label = nm)
  }
  expect_gt(bounded, 100)
  # With the exact path forced nothing is decided by the expansion.
  b$bridge_fast_counters(reset = TRUE)
  routine(m$g, m$n)
  expect_identical(
    b$bridge_fast_counters()[c("f_decided", "bins_skipped", "likelihoods_bounded", "bars_skipped")],
    c(f_decided = 0, bins_skipped = 0, likelihoods_bounded = 0, bars_skipped = 0))
})

test_that("a proven weightless tail gives the exact chain's bits, with its proofs used, refused or checked", {
  b <- quorvel_bridge()
  on.exit({
    b$bridge_set_tail_switches(FALSE, FALSE)
    b$bridge_set_exact_only(FALSE)
  })
  # Few distinct totals, so that the cells form keys (the tail is proven
  # for grouped genes only); the zero-heavy gene's tail mostly falls back.
  # The large gene's keys are mostly single cells, yet fewer than 0.9 N.
  grouped_gene <- function(N, frac, seed) {
    set.seed(seed)
    n <- 1000 + 250 * floor(60 * runif(N))
    list(g = as.double(rpois(N, n * frac * (0.5 + runif(N)))), n = n)
  }
  genes <- list(
    zero_heavy = grouped_gene(20000, 2e-5, 21),
    moderate = grouped_gene(20000, 2e-4, 22),
    high = grouped_gene(20000, 2e-3, 23),
    very_high = grouped_gene(20000, 1e-2, 24),
    halves = within(grouped_gene(20000, 2e-3, 25), g[1:300] <- 0.5),
    no_prior_b = grouped_gene(20000, 2e-3, 26),
    # Many distinct totals at a moderate level: a bin's fit costs more key
    # terms than its proof (a higher gene's fit is cheaper, its counts'
    # groups lying past the asymptotic switch, and its tail not tried).
    large = awkward_gene(100000, 5e-4, 27)
  )
  run <- function(gene, var_max) {
    prior_b <- if (identical(gene, genes$no_prior_b)) 0 else 1
    out <- NULL
    lines <- console_lines(out <- collect_warnings(
      routine(gene$g, gene$n, var_max = var_max, prior_b = prior_b)))
    list(out = out, lines = lines)
  }
  checked_bins <- 0
  for (nm in names(genes)) {
    for (var_max in c(50, 0.05)) {
      label <- sprintf("%s, var_max %s", nm, var_max)
      b$bridge_set_exact_only(TRUE)
      exact <- run(genes[[nm]], var_max)
      b$bridge_set_exact_only(FALSE)
      b$bridge_tail_counters(reset = TRUE)
      fast <- run(genes[[nm]], var_max)
      proven <- b$bridge_tail_counters(reset = TRUE)
      b$bridge_set_tail_switches(TRUE, FALSE)
      refused <- run(genes[[nm]], var_max)
      refused_counts <- b$bridge_tail_counters(reset = TRUE)
      b$bridge_set_tail_switches(FALSE, TRUE)
      checked <- run(genes[[nm]], var_max)
      checked_counts <- b$bridge_tail_counters(reset = TRUE)
      b$bridge_set_tail_switches(FALSE, FALSE)
      expect_identical(fast, exact, label = label)
      expect_identical(refused, exact, label = label)
      expect_identical(checked, exact, label = label)
      expect_identical(refused_counts[["tail_bins"]], 0, label = label)
      expect_identical(checked_counts[["tail_misses"]], 0, label = label)
      # The switches try a proof wherever one is possible, the plain runs
      # only where it pays (on the large gene, whose bins cost the most).
      checked_bins <- checked_bins + checked_counts[["tail_bins"]]
      if (nm %in% c("moderate", "high") && var_max == 50)
        expect_gt(checked_counts[["tail_bins"]], 10, label = label)
      if (nm == "large" && var_max == 50) expect_gt(proven[["tail_bins"]], 10, label = label)
    }
  }
  expect_gt(checked_bins, 100)
})
