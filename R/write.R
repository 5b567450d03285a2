# Text tables that read back exactly. Every double is written as a decimal
# that reads back to the same double, so R's own parser (read.delim(),
# read.table(), as.numeric()) returns the very bits that were written; -0,
# NaN, NA and Inf come back as well. vroom formats the text: its double
# writer (Grisu3) gives the shortest such decimal, and for the few doubles
# in a thousand where Grisu3 cannot prove it shortest, 17 significant
# digits, exact too (the tests check both over doubles of every kind).
# data.table's fwrite() then compresses the text on several threads; its
# own number writer is not used, as it keeps 15 significant digits, too few
# for most doubles.

# The shortest of 15, 16 or 17 significant digits that reads back to the
# same double, for the columns vroom cannot write alone (NA and NaN in one
# column: it writes both as its single 'na' text).
.format_exact <- function(x) {
    if (!is.double(x)) return(x)
    text <- sprintf("%.15g", x)
    for (digits in c(16L, 17L)) {
        # NA_real_ and NaN print as themselves and read back.
        miss <- which(!is.na(x) &
                      suppressWarnings(as.double(text)) != x)
        if (!length(miss)) break
        text[miss] <- sprintf(paste0("%.", digits, "g"), x[miss])
    }
    text
}

# The text of a data frame, header line included when `header`: a vector of
# lines. vroom writes missing values as one text, so a frame with NaN but no
# NA gets "NaN" for it, and any column holding both is formatted in R.
.exact_lines <- function(df, header) {
    nan <- vapply(df, function(v) is.double(v) && any(is.nan(v)),
                  logical(1L))
    na <- vapply(df, function(v) anyNA(v) && !all(is.nan(v[is.na(v)])),
                 logical(1L))
    na_text <- "NA"
    if (any(nan & na)) {
        df[nan & na] <- lapply(df[nan & na], .format_exact)
        nan[nan & na] <- FALSE
    }
    if (any(nan)) {
        if (any(na)) {
            df[nan] <- lapply(df[nan], .format_exact)
        } else {
            na_text <- "NaN"
        }
    }
    text <- vroom::vroom_format(df, delim = "\t", na = na_text,
                                col_names = header,
                                num_threads = data.table::getDTthreads())
    strsplit(text, "\n", fixed = TRUE)[[1L]]
}

# Lines appended to a gzipped file (a new gzip member each time, which
# gzip readers take as one stream).
.write_lines_gz <- function(lines, file, append) {
    data.table::fwrite(list(lines), file, quote = FALSE, col.names = FALSE,
                       append = append, showProgress = FALSE)
}

# A data frame as a gzipped tab-separated table, whatever its columns.
.write_tsv_exact <- function(df, file) {
    .write_lines_gz(.exact_lines(as.data.frame(df), TRUE), file, FALSE)
}

# A genes x cells matrix as a table with a first column "gene", written a
# block of genes at a time so the text of only one block is in memory.
.write_matrix_tsv <- function(m, file, names = rownames(m)) {
    n <- nrow(m)
    block <- max(1L, floor(1e6 / max(1L, ncol(m))))
    for (first in seq(1L, max(1L, n), by = block)) {
        rows <- first:min(n, first + block - 1L)
        values <- as.matrix(m[rows, , drop = FALSE])
        dimnames(values) <- NULL
        tab <- data.frame(gene = names[rows], values, check.names = FALSE,
                          stringsAsFactors = FALSE)
        names(tab) <- c("gene", colnames(m))
        .write_lines_gz(.exact_lines(tab, first == 1L), file, first > 1L)
    }
}

# The line said before a table is written: its name and size.
.table_line <- function(file, rows, cols) {
    sprintf("Writing %s: %s x %s values", basename(file),
            format(rows, big.mark = ",", scientific = FALSE),
            format(cols, big.mark = ",", scientific = FALSE))
}
