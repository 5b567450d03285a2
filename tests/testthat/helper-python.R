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
