test_that("a Seurat object gets the fit as assays, exactly as its counts would", {
  skip_if_not_installed("SeuratObject")
  full <- SeuratObject::pbmc_small
  totals <- Matrix::colSums(SeuratObject::GetAssayData(full, slot = "counts"))
  obj <- subset(full, features = rownames(full)[1:6])
  fit <- infer_expression(SeuratObject::GetAssayData(obj, slot = "counts"), cell_totals = totals,
                          bin_count = 8L, progress = FALSE)
  expect_silent(out <- infer_expression(obj, cell_totals = totals, bin_count = 8L,
                                        progress = FALSE))
  expect_identical(SeuratObject::Assays(out), c("RNA", "quorvel", "quorvel_var"))
  expect_identical(as.matrix(SeuratObject::GetAssayData(out, assay = "quorvel", slot = "data")),
                   logexpr(fit))
  expect_identical(as.matrix(SeuratObject::GetAssayData(out, assay = "quorvel_var", slot = "data")),
                   fit$var_delta)
  features <- out[["quorvel"]][[]]
  expect_identical(features$mu, unname(fit$mu))
  expect_identical(features$var, unname(fit$var))
  expect_identical(SeuratObject::Misc(out, "quorvel")$var_k, fit$var_k)
  expect_identical(SeuratObject::GetAssayData(out, assay = "RNA", slot = "counts"),
                   SeuratObject::GetAssayData(obj, assay = "RNA", slot = "counts"))

  expect_error(infer_expression(obj, assay = "nope"), "'assay' must name an assay")
  expect_error(infer_expression(obj, new.assay = "RNA"), "'new.assay' must be a single name")
  expect_error(infer_expression(obj, new.assay = NA_character_), "'new.assay'")
  expect_error(infer_expression(obj, output = tempfile(fileext = ".h5")),
               "'output' is not available for Seurat objects")
})
