# The text tables: every double written as the shortest decimal that reads
# back to itself, whatever its kind.

# Doubles from random bit patterns cover every exponent, sign and
# subnormal; NaN payloads among them come back as NaN.
random_doubles <- function(n) {
    readBin(as.raw(sample(0:255, 8L * n, replace = TRUE)), "double", n,
            size = 8L, endian = "little")
}

# Significant digits of a written number, counted independently of how it
# was written: the digits of the mantissa without leading or trailing zeros.
significant_digits <- function(text) {
    mant <- sub("[eE].*$", "", sub("^-", "", text))
    digits <- gsub(".", "", mant, fixed = TRUE)
    nchar(sub("0+$", "", sub("^0+", "", digits)))
}

# The fewest significant digits that read back to x, by trying them all.
fewest_digits <- function(x) {
    vapply(x, function(v) {
        for (d in 1:17) {
            if (as.double(sprintf(paste0("%.", d, "g"), v)) == v) return(d)
        }
        NA_integer_
    }, integer(1L))
}

withr::local_seed(20L)
work <- withr::local_tempdir()

awkward <- c(0.1 + 0.2, 0.1, 1 / 3, 1e-300, -0, .Machine$double.xmax,
             .Machine$double.xmin, 4.9406564584124654e-324,
             2.2250738585072009e-308, -pi * 1e200, 123456789.123456789,
             1e22, 1e23, 2^53 + 2, 5e-324 * 3)

test_that("every kind of double reads back identical, in few digits", {
    x <- c(awkward, random_doubles(20000L), stats::rnorm(5000L),
           exp(stats::runif(5000L, -745, 709)))
    x[is.nan(x)] <- NaN
    file <- file.path(work, "doubles.tsv.gz")
    df <- data.frame(gene = paste0("g", seq_along(x)), value = x)
    Quorvel:::.write_tsv_exact(df, file)
    back <- utils::read.delim(file)
    expect_identical(back, df)
    text <- utils::read.delim(file, colClasses = "character")$value
    finite <- is.finite(x) & x != 0
    # The fewest digits, but for the few where Grisu3 falls back to 17.
    got <- significant_digits(text[finite])
    fewest <- fewest_digits(x[finite])
    expect_true(all(got == fewest | got == 17L))
    expect_lt(mean(got != fewest), 0.01)
    expect_identical(text[match(c(0.1, 1e22), x)], c("0.1", "1e22"))
})

test_that("NA, NaN, -0 and Inf come back in every mix of a column", {
    specials <- c(-0, 0, Inf, -Inf, 1.5)
    cases <- list(none = specials, nan = c(specials, NaN),
                  na = c(specials, NA), both = c(specials, NaN, NA),
                  all_nan = c(-0, rep(NaN, 4L)))
    for (name in names(cases)) {
        x <- cases[[name]]
        # NA in another column too: the frame has both kinds.
        df <- data.frame(gene = paste0("g", seq_along(x)), value = x,
                         other = c(NA, seq_len(length(x) - 1L) / 7),
                         count = seq_along(x))
        file <- file.path(work, paste0(name, ".tsv.gz"))
        Quorvel:::.write_tsv_exact(df, file)
        back <- utils::read.delim(file)
        expect_identical(back, df, label = name)
        expect_identical(is.nan(back$value), is.nan(x), label = name)
        expect_identical(1 / back$value[1L], -Inf, label = name)
    }
})

test_that("a genes x cells matrix reads back identical, block by block", {
    withr::local_options(Quorvel.chunk_size = 2L)
    x <- c(awkward, NaN, NA, Inf, -Inf)
    cases <- list(
        mixed = matrix(c(x, rev(x)), 2L),
        # A failed gene: a row of NaN only, no NA anywhere.
        nan_row = rbind(matrix(stats::rnorm(12L), 3L), NaN),
        many = matrix(random_doubles(3000L), 30L))
    for (name in names(cases)) {
        m <- cases[[name]]
        m[is.nan(m)] <- NaN
        dimnames(m) <- list(sprintf("g%02d", seq_len(nrow(m))),
                            sprintf("c%03d", seq_len(ncol(m))))
        file <- file.path(work, paste0(name, "-matrix.tsv.gz"))
        Quorvel:::.write_matrix_tsv(m, file)
        back <- as.matrix(utils::read.delim(file, check.names = FALSE,
                                            row.names = 1L))
        expect_identical(back, m, label = name)
        expect_identical(is.nan(back), is.nan(m), label = name)
    }
})
