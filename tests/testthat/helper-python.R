# Debian's Python with its anndata package, the peer the .h5ad files must
# satisfy; NULL where either is missing. Only /usr/bin/python3 is used, so a
# Python of another installation never stands in for it.
python_anndata <- function() {
    py <- "/usr/bin/python3"
    if (!file.exists(py)) return(NULL)
    ok <- suppressWarnings(system2(py, c("-c", shQuote("import anndata")),
                                   stdout = FALSE, stderr = FALSE))
    if (ok != 0L) NULL else py
}

# The .h5ad fixtures of python/make_h5ad.py for the genes x cells matrix
# `counts`, written once into `dir`; NULL without Python's anndata.
h5ad_fixture_dir <- function(counts, dir) {
    py <- python_anndata()
    if (is.null(py)) return(NULL)
    if (!dir.exists(dir)) {
        dir.create(dir)
        csv <- file.path(dir, "counts.csv")
        write.csv(counts, csv)
        script <- testthat::test_path("python", "make_h5ad.py")
        res <- system2(py, shQuote(c(script, csv, dir)), stdout = TRUE,
                       stderr = TRUE)
        if (!is.null(attr(res, "status"))) {
            stop("make_h5ad.py failed: ", paste(res, collapse = "\n"))
        }
    }
    dir
}
