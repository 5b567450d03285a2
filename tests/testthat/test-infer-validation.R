# Bad input is refused before any fitting, with a message naming the
# argument and, where it helps, the offending genes or cells.

counts <- sim_counts(genes = 6L, cells = 10L)

test_that("bad model and run parameters name the argument", {
    cases <- list(
        list(list(var_min = 0), "'var_min' must be a single positive number"),
        list(list(var_min = -1), "'var_min' must be a single positive"),
        list(list(var_min = NA_real_), "'var_min'"),
        list(list(var_min = c(0.1, 0.2)), "'var_min'"),
        list(list(var_min = "0.1"), "'var_min'"),
        list(list(var_max = Inf), "'var_max' must be a single finite"),
        list(list(var_max = NaN), "'var_max'"),
        list(list(var_max = 0.001), "'var_max' \\(0.001\\) must be larger"),
        list(list(var_min = 2, var_max = 1), "must be larger than 'var_min'"),
        list(list(bin_count = 1L), "'bin_count' must be a single whole"),
        list(list(bin_count = 10.5), "'bin_count'"),
        list(list(bin_count = NA_integer_), "'bin_count'"),
        list(list(bin_count = 3e9), "'bin_count'"),
        list(list(bin_count = c(5L, 6L)), "'bin_count'"),
        list(list(prior_a = -0.1), "'prior_a' must be a single finite non-neg"),
        list(list(prior_b = -1), "'prior_b'"),
        list(list(prior_b = Inf), "'prior_b'"),
        list(list(prior_a = NULL), "'prior_a'"),
        list(list(BPPARAM = 2), "'BPPARAM' must be a BiocParallelParam"),
        list(list(BPPARAM = "multicore"), "'BPPARAM'"),
        list(list(progress = NA), "'progress' must be TRUE or FALSE"),
        list(list(progress = "yes"), "'progress'"),
        list(list(progress = c(TRUE, FALSE)), "'progress'"),
        list(list(bin_cout = 10L), "unused argument\\(s\\): bin_cout"))
    for (case in cases) {
        args <- c(list(counts), case[[1L]])
        if (!"progress" %in% names(case[[1L]])) args$progress <- FALSE
        expect_error(do.call(infer_expression, args), case[[2L]],
                     label = deparse(case[[1L]]))
    }
})

test_that("bad counts are refused and the offending genes named", {
    with_value <- function(x, gene, value) {
        x <- x * 1.0
        x[gene, 2L] <- value
        x
    }
    cases <- list(
        list(with_value(counts, 3L, NA), "NA or NaN values \\(1 entries\\) in genes 'g03'"),
        list(with_value(counts, 4L, NaN), "NA or NaN.*'g04'"),
        list(with_value(counts, 5L, Inf), "infinite values.*'g05'"),
        list(with_value(counts, 2L, -1), "negative values.*'g02'"),
        list(counts > 0, "'counts' must be numeric, not logical"),
        list(matrix(as.character(counts), 6L), "must be numeric, not character"),
        list(counts[0, ], "'counts' is empty \\(0 genes x 10 cells\\)"),
        list(counts[, 0], "'counts' is empty \\(6 genes x 0 cells\\)"),
        list(as.data.frame(counts), "not data.frame; convert it with as.matrix"),
        list(as.numeric(counts), "must be a numeric matrix"),
        list(list(counts), "must be a numeric matrix"))
    for (case in cases) {
        expect_error(infer_expression(case[[1L]], progress = FALSE), case[[2L]])
    }
    # Integer NA, and sparse storage, are checked the same way.
    int_na <- counts
    int_na[6L, 1L] <- NA_integer_
    expect_error(infer_expression(int_na, progress = FALSE), "NA or NaN.*'g06'")
    sp <- Matrix::Matrix(with_value(counts, 2L, -3), sparse = TRUE)
    expect_error(infer_expression(sp, progress = FALSE), "negative.*'g02'")
    sp <- Matrix::Matrix(with_value(counts, 6L, NaN), sparse = TRUE)
    expect_error(infer_expression(sp, progress = FALSE), "NA or NaN.*'g06'")
    logical_sparse <- Matrix::Matrix(counts > 0, sparse = TRUE)
    expect_error(infer_expression(logical_sparse, progress = FALSE),
                 "must be numeric, not logical")
    pattern <- as(logical_sparse, "nMatrix")
    expect_error(infer_expression(pattern, progress = FALSE), "pattern matrix")
})

test_that("many offending genes are listed briefly", {
    x <- counts * 1.0
    x[, 1L] <- -1
    expect_error(infer_expression(x, progress = FALSE),
                 "6 entries\\) in genes 'g01', 'g02', 'g03', 'g04', 'g05', \\.\\.\\. \\(1 more\\)")
})

test_that("cells without counts are reported with a way out", {
    x <- counts
    x[, c(2L, 7L)] <- 0L
    expect_error(infer_expression(x, progress = FALSE),
                 "'counts' has 2 of 10 cells with a total count of 0 \\('c02', 'c07'\\).*colSums\\(counts\\) > 0")
    sp <- Matrix::Matrix(x, sparse = TRUE)
    expect_error(infer_expression(sp, progress = FALSE), "2 of 10 cells")
    # A subset of genes without the totals of all genes is the usual cause:
    # the message points to 'cell_totals' first.
    few <- counts[1:2, ]
    few[, 3L] <- 0L
    expect_error(infer_expression(few, progress = FALSE),
                 paste0("cells with a total count of 0 \\(.*'c03'.*\\)\\. ",
                        "If 'counts' holds only some of the genes, pass ",
                        "'cell_totals', each cell's total over all genes ",
                        "\\(for counts\\[genes, \\], colSums\\(counts\\) of ",
                        "the full matrix\\); otherwise remove them"))
    # With the full matrix's totals such cells are fine in a subset.
    totals <- colSums(counts)
    fit <- infer_expression(x[1:2, ], cell_totals = totals + 5, bin_count = 5L,
                            progress = FALSE)
    expect_s3_class(fit, "quorvel")
})

test_that("bad cell totals are refused", {
    totals <- colSums(counts)
    unnamed <- unname(totals)
    cases <- list(
        list(totals[-1], "'cell_totals' has length 9 but 'counts' has 10 cells"),
        list(c(totals, 5), "has length 11"),
        list(replace(unnamed, 4L, 0), "positive and finite; 1 cells are not \\('c04'\\)"),
        list(replace(unnamed, 5L, -2), "'c05'"),
        list(replace(unnamed, 6L, NA), "'c06'"),
        list(replace(unnamed, 7L, Inf), "'c07'"),
        list(as.character(unnamed), "'cell_totals' must be a numeric vector"),
        list(matrix(unnamed, 2L), "'cell_totals' must be a numeric vector"),
        list(rev(totals), "names of 'cell_totals' do not match"),
        list(unnamed - 1, "smaller than the counts of 'counts' in 10 cells"))
    for (case in cases) {
        expect_error(infer_expression(counts, cell_totals = case[[1L]],
                                      progress = FALSE),
                     case[[2L]], label = deparse(case[[2L]]))
    }
})

test_that("a SummarizedExperiment without the assay is refused", {
    skip_if_not_installed("SummarizedExperiment")
    se <- SummarizedExperiment::SummarizedExperiment(
        assays = list(umi = counts))
    expect_error(infer_expression(se, progress = FALSE),
                 "'assay.type' names no assay.*'counts' not among 'umi'")
    expect_error(infer_expression(se, assay.type = 1, progress = FALSE),
                 "'assay.type' must be a single assay name")
    expect_error(logexpr(se), "no 'logexpr' assay")
})

test_that("values that are not whole numbers are counted in a warning", {
    skip_if_not_installed("HDF5Array")
    x <- counts * 1.0
    x[1L, 1:3] <- x[1L, 1:3] + 0.5
    x[4L, 2L] <- 0.25
    normalised <- log1p(t(t(counts) / colSums(counts)) * 1e4)
    cases <- list(
        list(x, 4), list(Matrix::Matrix(x, sparse = TRUE), 4),
        list(HDF5Array::writeHDF5Array(x), 4),
        list(normalised, sum(normalised != round(normalised))))
    for (case in cases) {
        got <- collect_warnings(infer_expression(case[[1L]], bin_count = 4L,
                                                 progress = FALSE))
        fit <- got$value
        expect_match(got$warnings, paste0("^'counts' holds ", case[[2L]], " values that ",
                               "are not whole numbers; the model is for UMI ",
                               "counts: pass the raw counts, e\\.g\\. the ",
                               "'counts' assay"), all = FALSE,
                     label = class(case[[1L]])[1L])
        expect_s3_class(fit, "quorvel")
    }
    # Whole numbers stored as doubles, integers, -0: no warning.
    for (y in list(counts, counts * 1.0, replace(counts * 1.0, 1L, -0))) {
        expect_no_warning(infer_expression(y, bin_count = 4L, progress = FALSE))
    }
})
