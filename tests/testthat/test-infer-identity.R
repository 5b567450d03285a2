# Each gene's numbers are those of one direct call of the routine, whatever
# the input class, back end, worker count or chunking.

library(BiocParallel)

counts <- sim_counts(genes = 12L, cells = 30L)
bins <- 24L
totals <- colSums(counts)
ref_calls <- direct_calls(counts, totals, bin_count = bins)
ref <- infer_expression(counts, bin_count = bins, progress = FALSE)

test_that("a fit equals one direct call per gene, for every input class", {
    expect_s3_class(ref, "quorvel")
    expect_same_as_direct(ref, ref_calls)
    expect_identical(dimnames(ref$delta), dimnames(counts))
    expect_identical(dimnames(ref$var_delta), dimnames(counts))
    expect_identical(names(ref$mu), rownames(counts))
    expect_identical(rownames(ref$lik), rownames(counts))
    expect_identical(dim(ref$lik), c(nrow(counts), bins))
    expect_identical(ref$cell_totals, unname(as.double(totals)))

    dbl <- counts
    storage.mode(dbl) <- "double"
    inputs <- list(
        double = dbl,
        dgCMatrix = Matrix::Matrix(counts, sparse = TRUE),
        dgTMatrix = as(Matrix::Matrix(dbl, sparse = TRUE), "TsparseMatrix"),
        dgeMatrix = Matrix::Matrix(dbl, sparse = FALSE))
    for (nm in names(inputs)) {
        fit <- infer_expression(inputs[[nm]], bin_count = bins,
                                progress = FALSE)
        expect_identical(fit, ref, label = nm)
    }
})

test_that("model parameters reach the routine unchanged", {
    fit <- infer_expression(counts[2:4, ], cell_totals = totals,
                            var_min = 0.01, var_max = 8, bin_count = 7L,
                            prior_a = 2.5, prior_b = 0.5, progress = FALSE)
    expect_same_as_direct(fit, direct_calls(counts[2:4, ], totals, 0.01, 8,
                                            7L, 2.5, 0.5))
    expect_identical(fit$params, list(var_min = 0.01, var_max = 8,
                                      bin_count = 7L, prior_a = 2.5,
                                      prior_b = 0.5))
    # A whole number given as double is accepted as the bin count.
    expect_identical(infer_expression(counts[2:4, ], cell_totals = totals,
                                      var_min = 0.01, var_max = 8,
                                      bin_count = 7, prior_a = 2.5,
                                      prior_b = 0.5, progress = FALSE), fit)
})

test_that("a subset of genes with the full matrix's totals fits like the full matrix", {
    sub <- c(9L, 2L, 5L)
    fit <- infer_expression(counts[sub, ], cell_totals = totals,
                            bin_count = bins, progress = FALSE)
    for (el in c("mu", "var_mu", "var")) {
        expect_identical(fit[[el]], ref[[el]][sub])
    }
    expect_identical(fit$delta, ref$delta[sub, ])
    expect_identical(fit$var_delta, ref$var_delta[sub, ])
    expect_identical(fit$lik, ref$lik[sub, ])
})

test_that("chunking does not change any number", {
    fit_with_chunks <- function(x, size) {
        old <- options(Quorvel.chunk_size = size)
        on.exit(options(old))
        infer_expression(x, bin_count = bins, progress = FALSE)
    }
    sparse <- Matrix::Matrix(counts, sparse = TRUE)
    for (size in c(1, 5, 100)) {
        expect_identical(fit_with_chunks(counts, size), ref,
                         label = paste("dense, chunk", size))
        expect_identical(fit_with_chunks(sparse, size), ref,
                         label = paste("sparse, chunk", size))
    }
    old <- options(Quorvel.chunk_size = 0)
    on.exit(options(old), add = TRUE)
    expect_error(infer_expression(counts, progress = FALSE),
                 "Quorvel.chunk_size")
})

test_that("parallel back ends give identical results", {
    skip_on_os("windows")
    sparse <- Matrix::Matrix(counts, sparse = TRUE)
    old <- options(Quorvel.chunk_size = 2)
    on.exit(options(old), add = TRUE)
    expect_identical(
        infer_expression(counts, bin_count = bins, progress = FALSE,
                         BPPARAM = MulticoreParam(2)), ref)
    expect_identical(
        infer_expression(sparse, bin_count = bins, progress = FALSE,
                         BPPARAM = MulticoreParam(2)), ref)
    expect_identical(
        infer_expression(sparse, bin_count = bins, progress = FALSE,
                         BPPARAM = SnowParam(2)), ref)
    # Each snow worker fitting its chunks in threads of its own.
    expect_identical(
        infer_expression(sparse, bin_count = bins, progress = FALSE,
                         BPPARAM = SnowParam(2), threads = 3), ref)
})

test_that("a batchtools cluster gives identical results", {
    skip_on_os("windows")
    skip_if_not_installed("batchtools")
    # Poll the jobs often: the default waits seconds between looks.
    conf <- tempfile(fileext = ".R")
    writeLines("sleep <- 0.2", conf)
    on.exit(unlink(conf))
    bt <- BatchtoolsParam(
        workers = 2L, cluster = "multicore", progressbar = FALSE,
        registryargs = batchtoolsRegistryargs(conf.file = conf))
    fit <- suppressMessages(
        infer_expression(counts[1:4, ], cell_totals = totals,
                         bin_count = bins, BPPARAM = bt, progress = FALSE))
    expect_identical(fit$delta, ref$delta[1:4, ])
    expect_identical(fit$lik, ref$lik[1:4, ])
    expect_identical(fit$mu, ref$mu[1:4])
})

test_that("SummarizedExperiment and SingleCellExperiment get assays and rowData", {
    skip_if_not_installed("SingleCellExperiment")
    se <- SummarizedExperiment::SummarizedExperiment(
        assays = list(umi = Matrix::Matrix(counts, sparse = TRUE)))
    sce <- SingleCellExperiment::SingleCellExperiment(
        assays = list(counts = counts))
    out_se <- infer_expression(se, bin_count = bins, assay.type = "umi",
                               progress = FALSE)
    out_sce <- infer_expression(sce, bin_count = bins, progress = FALSE)
    expect_s4_class(out_sce, "SingleCellExperiment")
    for (out in list(out_se, out_sce)) {
        a <- SummarizedExperiment::assays(out)
        expect_identical(unname(as.matrix(a$logexpr)),
                         unname(ref$delta + ref$mu))
        expect_identical(unname(as.matrix(a$logexpr_var)),
                         unname(ref$var_delta))
        expect_identical(dimnames(a$logexpr), dimnames(counts))
        rd <- SummarizedExperiment::rowData(out)
        expect_identical(rd$mu, unname(ref$mu))
        expect_identical(rd$var_mu, unname(ref$var_mu))
        expect_identical(rd$var, unname(ref$var))
        md <- S4Vectors::metadata(out)$quorvel
        expect_identical(md$var_k, ref$var_k)
        expect_identical(md$lik, ref$lik)
        expect_identical(logexpr(out), a$logexpr)
        expect_identical(logexpr_var(out), a$logexpr_var)
    }
    # mu + delta[i] for every cell is exactly what the accessor adds.
    for (g in seq_len(nrow(counts))) {
        expect_identical(unname(logexpr(ref)[g, ]),
                         ref_calls[[g]]$mu + ref_calls[[g]]$delta)
    }
})

test_that("a DelayedMatrix assay is fitted like the matrix it holds", {
    skip_if_not_installed("DelayedArray")
    fit <- infer_expression(DelayedArray::DelayedArray(counts),
                            bin_count = bins, progress = FALSE)
    expect_identical(fit, ref)
})

test_that("matrices without dimnames are fitted and stay unnamed", {
    bare <- unname(counts)
    fit <- infer_expression(bare, bin_count = bins, progress = FALSE)
    expect_null(names(fit$mu))
    expect_null(dimnames(fit$delta))
    expect_identical(unname(fit$delta), unname(ref$delta))
    expect_identical(as.data.frame(fit)$gene, sprintf("gene%d", 1:12))
})
