test_that("stored values at 1 and the series next to it", {
  b <- quorvel_bridge()
  expect_identical(b$bridge_psi0(1), -0.577215664901532)
  expect_identical(b$bridge_psi1(1), 1.644934066848226)
  next_up <- 1 + .Machine$double.eps
  expect_equal(b$bridge_psi0(next_up), -0.64, tolerance = 0.01)
  expect_equal(b$bridge_psi1(next_up), 2.61, tolerance = 0.01)
})

test_that("series accuracy against the true functions", {
  b <- quorvel_bridge()
  x <- c(10, 12.5, 50, 1e3, 1e6, 1e12)
  expect_equal(b$bridge_psi0(x), digamma(x), tolerance = 8 * .Machine$double.eps)
  expect_equal(b$bridge_psi1(x), trigamma(x), tolerance = 8 * .Machine$double.eps)
  expect_equal(b$bridge_psi0(5), digamma(5), tolerance = 1e-11)
  # At 2 the truncated series is off by the size of its first omitted term.
  expect_lt(abs(b$bridge_psi0(2) - digamma(2)), 3e-6)
  expect_lt(abs(b$bridge_psi1(2) - trigamma(2)), 3e-5)
})

test_that("special arguments follow IEEE arithmetic", {
  b <- quorvel_bridge()
  expect_identical(is.nan(b$bridge_psi0(c(0, -0, -1, NaN))), rep(TRUE, 4))
  expect_identical(is.nan(b$bridge_psi1(c(0, -0, NaN))), rep(TRUE, 3))
  expect_equal(b$bridge_psi1(-1), -1.61, tolerance = 0.01)
  expect_identical(b$bridge_psi0(Inf), Inf)
  expect_identical(b$bridge_psi1(Inf), 0)
})
