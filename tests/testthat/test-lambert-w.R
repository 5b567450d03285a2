e <- 2.718281828459045
inv_e <- 0.36787944117144233
below <- function(x) x - 2^(floor(log2(abs(x))) - 52) * (if (abs(x) == 2^floor(log2(abs(x)))) 0.5 else 1)
above <- function(x) x + 2^(floor(log2(abs(x))) - 52)

test_that("exact anchors of both branches", {
  b <- quorvel_bridge()
  # Knots built as running products, exactly as the tables are.
  w0_knot2 <- 2 * ((1 * e) * e)
  wm1_knot1 <- -2 * (inv_e * inv_e)
  cases <- list(
    list(f = b$bridge_w0, z = 0, w = 0),
    list(f = b$bridge_w0, z = e, w = 1),
    list(f = b$bridge_w0, z = w0_knot2, w = 2),
    list(f = b$bridge_w0, z = -inv_e, w = -1),
    list(f = b$bridge_wm1, z = wm1_knot1, w = -2),
    list(f = b$bridge_wm1, z = -inv_e, w = -1),
    list(f = b$bridge_w0, z = 1e-300, w = 1e-300)
  )
  for (cs in cases) expect_identical(cs$f(cs$z), cs$w, label = format(cs$z, digits = 17))
  # The small-argument polynomial keeps the sign of zero.
  expect_identical(1 / b$bridge_w0(-0), -Inf)
})

test_that("table paths agree with an independent Lambert W to a few ulp", {
  skip_if_not_installed("lamW")
  b <- quorvel_bridge()
  # Upper limits: 64 e^64 and -64 e^-64, built as the tables build them.
  p <- 1; for (k in 1:64) p <- p * e
  w0_top <- 64 * p
  r <- inv_e; for (k in 1:63) r <- r * inv_e
  wm1_top <- -64 * r
  z_pos <- exp(seq(log(0.05), log(w0_top) - 1e-9, length.out = 20000))
  expect_lte(max(ulp_error(b$bridge_w0(z_pos), lamW::lambertW0(z_pos))), 4)
  # Next to -1/e the problem is ill-conditioned (dW/dz grows like 1/(1+W)),
  # so a few more ulp are lost there.
  z_neg <- seq(-0.35, -0.05, length.out = 5000)
  expect_lte(max(ulp_error(b$bridge_w0(z_neg), lamW::lambertW0(z_neg))), 16)
  z_low <- -exp(seq(log(0.35), log(-wm1_top) + 1e-9, length.out = 20000))
  expect_lte(max(ulp_error(b$bridge_wm1(z_low), lamW::lambertWm1(z_low))), 16)
  # Just inside the upper limits the results are the limits' W.
  expect_equal(b$bridge_w0(below(w0_top)), 64, tolerance = 4 * .Machine$double.eps)
  expect_equal(b$bridge_wm1(below(wm1_top)), -64, tolerance = 4 * .Machine$double.eps)
})

test_that("small-argument polynomial, branch-point series and their switches", {
  skip_if_not_installed("lamW")
  b <- quorvel_bridge()
  z <- c(-0.0499, -1e-3, 1e-8, 1e-3, 0.0499, below(0.05), -below(0.05))
  expect_lte(max(ulp_error(b$bridge_w0(z), lamW::lambertW0(z))), 2)
  expect_identical(b$bridge_wseries(c(0, NaN)), c(-1, NaN))
  # Both sides of the -0.35 switch stay continuous.
  expect_equal(b$bridge_w0(below(-0.35)), b$bridge_w0(-0.35), tolerance = 1e-12)
  expect_equal(b$bridge_wm1(below(-0.35)), b$bridge_wm1(-0.35), tolerance = 1e-12)
  # Branch-point series on both branches, with all three degrees; the
  # cancellation in 2 (e z + 1) limits the accuracy next to -1/e.
  skip_if_not_installed("gsl")
  z_bp <- -inv_e + c(1e-12, 1e-6, 1e-4, 1e-3, 1e-2, 0.0178)
  expect_equal(b$bridge_w0(z_bp), gsl::lambert_W0(z_bp), tolerance = 1e-9)
  expect_equal(b$bridge_wm1(z_bp), gsl::lambert_Wm1(z_bp), tolerance = 1e-9)
})

test_that("domain errors give NaN and one exact line each on the error console", {
  b <- quorvel_bridge()
  p <- 1; for (k in 1:64) p <- p * e
  w0_top <- 64 * p
  r <- inv_e; for (k in 1:63) r <- r * inv_e
  wm1_top <- -64 * r
  cases <- list(
    list(f = b$bridge_w0, z = -0.5, line = "(lambertw0) Argument out of range. z=-0.5"),
    list(f = b$bridge_w0, z = below(-inv_e), line = "(lambertw0) Argument out of range. z=-0.367879"),
    list(f = b$bridge_w0, z = -Inf, line = "(lambertw0) Argument out of range. z=-inf"),
    list(f = b$bridge_w0, z = 4e29, line = "(lambertw0) Argument too large. z=4e+29"),
    list(f = b$bridge_w0, z = w0_top, line = paste0("(lambertw0) Argument too large. z=", sprintf("%g", w0_top))),
    list(f = b$bridge_w0, z = Inf, line = "(lambertw0) Argument too large. z=inf"),
    list(f = b$bridge_w0, z = NaN, line = "(lambertw0) Argument too large. z=nan"),
    list(f = b$bridge_wm1, z = 0, line = "(lambertwm1) Argument out of range. z=0"),
    list(f = b$bridge_wm1, z = -0, line = "(lambertwm1) Argument out of range. z=-0"),
    list(f = b$bridge_wm1, z = 2, line = "(lambertwm1) Argument out of range. z=2"),
    list(f = b$bridge_wm1, z = below(-inv_e), line = "(lambertwm1) Argument out of range. z=-0.367879"),
    list(f = b$bridge_wm1, z = wm1_top, line = paste0("(lambertwm1) Argument too small. z=", sprintf("%g", wm1_top))),
    list(f = b$bridge_wm1, z = -1e-300, line = "(lambertwm1) Argument too small. z=-1e-300"),
    list(f = b$bridge_wm1, z = NaN, line = "(lambertwm1) Argument too small. z=nan")
  )
  for (cs in cases) {
    out <- NULL
    lines <- console_lines(out <- cs$f(cs$z))
    expect_identical(lines, cs$line)
    expect_true(is.nan(out))
  }
  # A failure leaves the tables intact.
  expect_identical(b$bridge_w0(e), 1)
  expect_identical(b$bridge_wm1(-2 * (inv_e * inv_e)), -2)
})

# The lane kernel against the scalar function, on every path this machine
# can take: 2 the scalar loop, 1 SSE2 lanes, 3 AVX2 lanes (SSE2 where the
# CPU lacks AVX2), 0 the CPU's choice.
lane_paths <- function() {
  x86 <- R.version$arch %in% c("x86_64", "amd64")
  flags <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo", warn = FALSE) else character()
  avx2 <- any(grepl("^flags\\b.*\\bavx2\\b", flags))
  list(x86 = x86, avx2 = avx2,
       expect = c(`2` = 2L, `1` = if (x86) 1L else 2L,
                  `3` = if (x86) (if (avx2) 3L else 1L) else 2L,
                  `0` = if (x86) (if (avx2) 3L else 1L) else 2L))
}
bits <- function(x) writeBin(as.double(x), raw())

test_that("W0 in lanes gives the scalar bits and console lines on every path", {
  b <- quorvel_bridge()
  # Knots k e^k and the factors' products, as the tables build them.
  knots <- numeric(65); p <- 1
  for (k in 1:64) { p <- p * e; knots[k + 1] <- k * p }
  # Each table segment densely, both sides of every knot to a few ulps, and
  # every switch of the scalar code: 0.05, -0.05, -0.3, -0.35, -1/e, 0.
  seg <- unlist(lapply(1:64, function(k) {
    lo <- max(knots[k], 0.05)
    exp(seq(log(lo), log(knots[k + 1]), length.out = 400))
  }))
  nudge <- function(x) c(below(below(x)), below(x), x, above(x), above(above(x)))
  edges <- unlist(lapply(c(knots[-1], 0.05, -0.05, -0.3, -0.35, -inv_e, 1e-300), nudge))
  set.seed(21)
  random_bits <- readBin(as.raw(sample(0:255, 8 * 4000, replace = TRUE)), "double", n = 4000)
  z <- c(seg, edges, seq(-0.36, 0.06, length.out = 20001), 0, -0,
         5e-324, -5e-324, .Machine$double.xmin, -1e-310,
         exp(runif(20000, -745, 40)), runif(5000, -0.37, 0.06),
         exp(runif(5000, 40, 200)), random_bits,
         Inf, -Inf, NaN, NA, knots[65], 1e308, -1)
  # Blocks of every length up to two sort passes, so that padding and the
  # pass boundary are crossed.
  lengths <- c(1:17, 255:257, 513)
  ref <- NULL
  lines_ref <- console_lines(ref <- b$bridge_w0(z))
  expect_gt(length(lines_ref), 1000)  # failures are in the sweep
  info <- lane_paths()
  for (path in names(info$expect)) {
    for (in_place in c(FALSE, TRUE)) {
      out <- NULL
      lines <- console_lines(out <- b$bridge_w0_block(z, as.integer(path), in_place))
      expect_identical(out$path, info$expect[[path]], label = paste("path", path))
      expect_identical(bits(out$w), bits(ref), label = paste("path", path, "in place", in_place))
      expect_identical(lines, lines_ref, label = paste("lines, path", path))
    }
    for (n in lengths) {
      zs <- z[length(z) - 600 + seq_len(n)]
      w <- w_ref <- NULL
      expect_identical(console_lines(w <- b$bridge_w0_block(zs, as.integer(path))$w),
                       console_lines(w_ref <- b$bridge_w0(zs)))
      expect_identical(bits(w), bits(w_ref), label = paste("path", path, "length", n))
    }
  }
  expect_identical(b$bridge_w0_block(numeric(0), 1L)$w, numeric(0))
})

test_that("the routine gives the same bits, warnings and lines on every lane path", {
  b <- quorvel_bridge()
  on.exit(b$bridge_set_lane_path(0L))
  n <- round(exp(seq(log(300), log(30000), length.out = 600)))
  set.seed(4)
  g <- rpois(600, n * 2e-4)
  cases <- list(
    list(g = g, n = n, K = 40L),
    list(g = replace(g, 9, NA), n = n, K = 3L),
    list(g = replace(g, 3, Inf), n = replace(n, 5, 0), K = 4L)
  )
  run <- function(cs) {
    lines <- console_lines(r <- collect_warnings(routine(cs$g, cs$n, bin_count = cs$K)))
    list(bits = lapply(r$value, bits), warnings = r$warnings, lines = lines)
  }
  for (cs in cases) {
    b$bridge_set_lane_path(2L)
    ref <- run(cs)
    for (path in c(1L, 3L, 0L)) {
      b$bridge_set_lane_path(path)
      expect_identical(run(cs), ref, label = paste("path", path))
    }
  }
})
