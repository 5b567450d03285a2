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
