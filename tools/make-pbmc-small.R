# Writes the bundled PBMC counts to inst/extdata/pbmc_small as a 10x-style
# directory. Run once from the package root:
#   Rscript tools/make-pbmc-small.R
# Source: the raw counts layer of SeuratObject's `pbmc_small` (230 genes x
# 80 cells subset of 10x Genomics' 3k PBMC data set).
suppressPackageStartupMessages({
    library(Matrix)
    library(SeuratObject)
})
data("pbmc_small", package = "SeuratObject", envir = environment())
counts <- GetAssayData(pbmc_small, slot = "counts", assay = "RNA")
counts <- as(as(as(counts, "dMatrix"), "generalMatrix"), "CsparseMatrix")
stopifnot(identical(dim(counts), c(230L, 80L)),
          all(counts@x == round(counts@x)), all(counts@x > 0))

out <- file.path("inst", "extdata", "pbmc_small")
dir.create(out, recursive = TRUE, showWarnings = FALSE)

# Matrix Market, integer values; writeMM would print reals.
trip <- summary(counts)
con <- gzfile(file.path(out, "matrix.mtx.gz"), "w")
writeLines(c("%%MatrixMarket matrix coordinate integer general",
             "% raw UMI counts of SeuratObject::pbmc_small, see README.md",
             paste(nrow(counts), ncol(counts), nrow(trip))), con)
write.table(data.frame(trip$i, trip$j, as.integer(trip$x)), con,
            row.names = FALSE, col.names = FALSE, quote = FALSE)
close(con)

# The subset carries gene symbols only, so the id column repeats them.
con <- gzfile(file.path(out, "features.tsv.gz"), "w")
write.table(data.frame(rownames(counts), rownames(counts), "Gene Expression"),
            con, sep = "\t", row.names = FALSE, col.names = FALSE,
            quote = FALSE)
close(con)

con <- gzfile(file.path(out, "barcodes.tsv.gz"), "w")
writeLines(colnames(counts), con)
close(con)

# Round trip: what the package reads back must be the same matrix.
back <- Matrix::readMM(gzfile(file.path(out, "matrix.mtx.gz")))
stopifnot(all(as.matrix(back) == as.matrix(unname(counts))))
cat("wrote", nrow(counts), "genes x", ncol(counts), "cells to", out, "\n")
