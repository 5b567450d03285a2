# Every case of bench/identity.R against commit 52e8b3a, bit for bit: the
# results, the warnings and the console lines, from the digests of that
# commit's saved battery (fixtures/identity-52e8b3a.tsv, written by
# `bench/identity.R digest`). Then once more with every likelihood bound the
# scan uses checked against the exact pass.

digests_of <- function(cases) {
  t(vapply(cases, function(cs) identity_digest(identity_run_case(cs)), character(3)))
}

differing <- function(got, ref) {
  lapply(c(result = "result", warnings = "warnings", printed = "printed"),
         function(col) ref$case[got[, col] != ref[[col]]])
}

test_that("the identity battery gives the bits of 52e8b3a, with and without the bounds checked", {
  ref <- identity_read_digests(test_path("fixtures", "identity-52e8b3a.tsv"))
  cases <- identity_cases()
  expect_identical(names(cases), ref$case)
  none <- list(result = character(), warnings = character(), printed = character())
  expect_identical(differing(digests_of(cases), ref), none)

  b <- quorvel_bridge()
  on.exit(b$bridge_set_check_bounds(FALSE))
  b$bridge_fast_counters(reset = TRUE)
  b$bridge_set_check_bounds(TRUE)
  checked <- digests_of(cases)
  b$bridge_set_check_bounds(FALSE)
  counts <- b$bridge_fast_counters(reset = TRUE)
  expect_identical(differing(checked, ref), none)
  expect_identical(counts[["bound_misses"]], 0)
  # The check had bounds to check.
  expect_gt(counts[["likelihoods_bounded"]], 100)
})
