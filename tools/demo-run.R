# Final step of tools/demo.sh: run the installed quorvel command on the
# bundled PBMC counts and show where the results went.
#   Rscript tools/demo-run.R [quorvel options]
# Without --out it writes to ./quorvel-demo, replacing an earlier demo run;
# other options (--workers 4, an input path, ...) are passed on.
args <- commandArgs(trailingOnly = TRUE)
if (!any(args == "--out" | startsWith(args, "--out="))) {
    args <- c("--out", "quorvel-demo", "--force", args)
}
exe <- system.file("exec", "quorvel", package = "Quorvel")
if (!nzchar(exe)) {
    stop("Quorvel is not installed; run R CMD INSTALL . first", call. = FALSE)
}
rscript <- file.path(R.home("bin"), "Rscript")
cat("$ Rscript", exe, paste(args, collapse = " "), "\n")
started <- proc.time()[["elapsed"]]
status <- system2(rscript, c(shQuote(exe), shQuote(args)))
elapsed <- proc.time()[["elapsed"]] - started
if (status != 0L) {
    stop("quorvel failed with status ", status, call. = FALSE)
}
out <- c(args[which(args == "--out") + 1L],
         sub("^--out=", "", args[startsWith(args, "--out=")]))
informational <- any(args %in% c("--help", "-h", "--version"))
if (!informational && length(out) == 1L &&
    file.exists(file.path(out, "genes.tsv.gz"))) {
    # The command itself lists the most variable genes.
    cat("\nSummary plot:", normalizePath(file.path(out, "summary.png")), "\n")
}
cat(sprintf("Demo finished in %.1f s\n", elapsed))
