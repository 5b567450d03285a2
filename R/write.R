# Text tables that read back exactly. Doubles are written with 17
# significant digits, enough to name every double uniquely, so R's own
# parser (read.delim(), read.table(), as.numeric()) returns the very bits
# that were written; -0, NaN, NA and Inf come back as well. data.table's
# fwrite() writes 15 digits by default, so it gets the digits as text.

.format_exact <- function(x) {
    if (is.double(x)) sprintf("%.17g", x) else x
}

# A data frame as a gzipped tab-separated table, whatever its columns.
.write_tsv_exact <- function(df, file) {
    df[] <- lapply(df, .format_exact)
    data.table::fwrite(df, file, sep = "\t", quote = "auto",
                       showProgress = FALSE)
}

# A genes x cells matrix as a table with a first column "gene", written a
# block of genes at a time so the text of only one block is in memory.
.write_matrix_tsv <- function(m, file, names = rownames(m)) {
    n <- nrow(m)
    block <- max(1L, floor(1e6 / max(1L, ncol(m))))
    for (first in seq(1L, max(1L, n), by = block)) {
        rows <- first:min(n, first + block - 1L)
        values <- as.matrix(m[rows, , drop = FALSE])
        text <- matrix(.format_exact(as.vector(values)), nrow(values))
        tab <- data.table::as.data.table(text)
        data.table::setnames(tab, colnames(m))
        tab <- cbind(data.table::data.table(gene = names[rows]), tab)
        data.table::fwrite(tab, file, sep = "\t", quote = "auto",
                           append = first > 1L, col.names = first == 1L,
                           showProgress = FALSE)
    }
}
