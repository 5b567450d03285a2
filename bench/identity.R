# Bit-identity battery for the native routine. Run once on the unmodified
# build to save, then after any change to src/ to compare:
#   Rscript bench/identity.R save /tmp/before.rds
#   Rscript bench/identity.R check /tmp/before.rds
# and the test suite's fixture (digests of each case) from a saved battery:
#   Rscript bench/identity.R digest /work/identity-main.rds \
#       tests/testthat/fixtures/identity-52e8b3a.tsv
# Each case keeps the full result list, the warnings raised, what was printed
# to the error console and any error, so a change to a single bit, a warning
# or a message is reported.

args <- commandArgs(trailingOnly = TRUE)
if (!((length(args) == 2L && args[1] %in% c("save", "check")) ||
      (length(args) == 3L && args[1] == "digest"))) {
    stop("usage: identity.R save|check FILE.rds, or identity.R digest SAVED.rds OUT.tsv")
}
here <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
    dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
library(Quorvel)
# The cases, how each runs, and the digests of the test suite's fixture.
source(file.path(here, "..", "tests", "testthat", "helper-identity.R"))

timing <- list()
run_case <- function(cs) {
    t0 <- proc.time()[["elapsed"]]
    out <- identity_run_case(cs)
    timing[[cs$name]] <<- proc.time()[["elapsed"]] - t0
    out
}

if (args[1] == "digest") {
    # The fixture of tests/testthat from a saved battery: one line per case.
    ref <- readRDS(args[2])
    d <- t(vapply(ref, identity_digest, character(3)))
    utils::write.table(data.frame(case = names(ref), d, check.names = FALSE), args[3],
                       sep = "\t", quote = FALSE, row.names = FALSE)
    cat(sprintf("wrote the digests of %d cases to %s\n", length(ref), args[3]))
    quit(status = 0L)
}
cases <- identity_cases()

t0 <- proc.time()[["elapsed"]]
out <- lapply(cases, run_case)
names(out) <- vapply(cases, `[[`, "", "name")
elapsed <- proc.time()[["elapsed"]] - t0
slow <- sort(unlist(timing), decreasing = TRUE)[1:3]
cat("slowest:", sprintf("%s %.1fs", names(slow), slow), sep = "\n  ")

if (args[1] == "save") {
    saveRDS(out, args[2])
    cat(sprintf("saved %d cases to %s (%.1f s)\n", length(out), args[2], elapsed))
} else {
    ref <- readRDS(args[2])
    if (!identical(names(ref), names(out))) stop("the case lists differ")
    bad <- names(out)[!mapply(identical, ref, out)]
    cat(sprintf("%d cases, %d identical, %.1f s\n", length(out),
                length(out) - length(bad), elapsed))
    if (length(bad)) {
        cat("DIFFERENT:", paste(bad, collapse = "\n  "), sep = "\n  ")
        quit(status = 1L)
    }
}
