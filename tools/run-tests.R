# Runs the test suite against the installed package and ends with one
# "N passed, N failed" line; the exit status is 1 on any failure or error.
# With QUORVEL_TEST_COUNTS set, the three counts also go to that file.
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", package = "Quorvel", load_package = "installed",
                reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(df$passed), failed, sum(df$skipped)))
# For tools/test.sh, which adds these to the Python tests' counts.
counts_file <- Sys.getenv("QUORVEL_TEST_COUNTS")
if (nzchar(counts_file)) {
    writeLines(sprintf("%d %d %d", sum(df$passed), failed, sum(df$skipped)), counts_file)
}
quit(status = if (failed > 0) 1L else 0L)
