# tools/demo.sh, from a checkout: it installs from the checkout but runs the
# demo where it was called, so quorvel-demo/ lands in the current directory.

test_that("the demo runs in the caller's directory, not the checkout", {
    demo <- normalizePath(test_path("..", "..", "tools", "demo.sh"),
                          mustWork = FALSE)
    skip_if_not(file.exists(demo), "not in a checkout")
    skip_on_os("windows")
    # Stand-ins for R and Rscript that record where they ran and with what.
    bin <- withr::local_tempdir()
    log <- file.path(bin, "calls.log")
    for (tool in c("R", "Rscript")) {
        writeLines(c("#!/bin/sh",
                     sprintf('echo "%s|$(pwd)|$*" >> "%s"', tool, log)),
                   file.path(bin, tool))
        Sys.chmod(file.path(bin, tool), "755")
    }
    here <- withr::local_tempdir()
    withr::local_dir(here)
    withr::local_envvar(PATH = paste(bin, Sys.getenv("PATH"), sep = ":"))
    status <- system2("bash", shQuote(demo), stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    calls <- strsplit(readLines(log), "|", fixed = TRUE)
    checkout <- normalizePath(file.path(dirname(demo), ".."))
    install <- Filter(function(x) x[1L] == "R", calls)
    expect_identical(install[[1L]][2:3], c(checkout,
                                           "CMD INSTALL --no-multiarch ."))
    run <- calls[[length(calls)]]
    expect_identical(run[1:3], c("Rscript", normalizePath(here),
                                 file.path(checkout, "tools", "demo-run.R")))
})
