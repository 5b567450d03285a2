# The fit goes into the usual next steps: scater's PCA of a
# SingleCellExperiment and Seurat's PCA of the quorvel assay.

counts <- pbmc_small_counts()
totals <- Matrix::colSums(counts)
# Genes seen in many cells, so every principal component is well defined.
genes <- names(sort(Matrix::rowSums(counts > 0), decreasing = TRUE))[1:30]

# Principal component scores agree up to the sign of each component.
expect_same_scores <- function(got, ref) {
    got <- matrix(got, nrow(got))
    signs <- sign(colSums(got * ref))
    expect_equal(unname(sweep(got, 2L, signs, `*`)), unname(ref),
                 tolerance = 1e-8)
}

test_that("scater::runPCA() takes the logexpr assay of a fitted SingleCellExperiment", {
    skip_if_not_installed("scater")
    skip_if_not_installed("SingleCellExperiment")
    sce <- SingleCellExperiment::SingleCellExperiment(
        assays = list(counts = counts[genes, ]))
    sce <- infer_expression(sce, cell_totals = totals, bin_count = 8L,
                            progress = FALSE)
    sce <- scater::runPCA(sce, exprs_values = "logexpr", ncomponents = 3L,
                          ntop = length(genes))
    pcs <- SingleCellExperiment::reducedDim(sce, "PCA")
    expect_identical(dim(pcs), c(ncol(counts), 3L))
    expect_identical(rownames(pcs), colnames(counts))
    le <- SummarizedExperiment::assay(sce, "logexpr")
    ref <- stats::prcomp(t(le))$x[, 1:3]
    expect_same_scores(pcs, ref)
})

test_that("Seurat's RunPCA() takes the quorvel assay of a fitted Seurat object", {
    skip_if_not_installed("Seurat")
    skip_if_not_installed("SeuratObject")
    obj <- suppressWarnings(SeuratObject::CreateSeuratObject(counts[genes, ]))
    obj <- infer_expression(obj, cell_totals = totals, bin_count = 8L,
                            progress = FALSE)
    obj <- Seurat::ScaleData(obj, assay = "quorvel", features = genes,
                             verbose = FALSE)
    obj <- suppressWarnings(Seurat::RunPCA(obj, assay = "quorvel",
                                           features = genes, npcs = 3L,
                                           verbose = FALSE))
    pcs <- SeuratObject::Embeddings(obj, "pca")
    expect_identical(dim(pcs), c(ncol(counts), 3L))
    expect_identical(SeuratObject::DefaultAssay(obj[["pca"]]), "quorvel")
    scaled <- SeuratObject::GetAssayData(obj, assay = "quorvel",
                                         slot = "scale.data")
    le <- as.matrix(SeuratObject::GetAssayData(obj, assay = "quorvel",
                                               slot = "data"))
    expect_equal(scaled, t(scale(t(le[genes, ]))), tolerance = 1e-8,
                 ignore_attr = TRUE)
    ref <- stats::prcomp(t(scaled))$x[, 1:3]
    expect_same_scores(pcs, ref)
})
