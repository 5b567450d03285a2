#' @rdname infer_expression
#' @param assay For a Seurat object: the assay whose `counts` are fitted;
#'   default `NULL`, the object's default assay.
#' @param new.assay For a Seurat object: the name of the assay that receives
#'   the log expression (`mu + delta`) as its `data`, with `mu`, `var_mu` and
#'   `var` as feature metadata; its variance (`var_delta`) goes to a second
#'   assay named `paste0(new.assay, "_var")`. Default `"quorvel"`. With
#'   `per_cell` naming genes or a number, the two assays hold the chosen
#'   genes only (as `scale.data` holds the variable genes), and the
#'   summaries of every gene are in `Misc(counts, "quorvel")$summaries`;
#'   with `per_cell = FALSE` no assay is added, only that table.
#' @export
infer_expression.Seurat <- .with_fit_formals(
        extra = alist(assay = NULL, new.assay = "quorvel"),
        function(counts, ...) {
    .check_no_dots(...)
    if (!is.null(output) || !identical(resume, FALSE)) {
        .stop("'output' is not available for Seurat objects, whose assays ",
              "hold in-memory matrices; fit the counts matrix, or a ",
              "SingleCellExperiment, with 'output' instead")
    }
    if (!requireNamespace("SeuratObject", quietly = TRUE)) {
        .stop("package 'SeuratObject' is needed for this input")
    }
    have <- SeuratObject::Assays(counts)
    if (is.null(assay)) {
        assay <- SeuratObject::DefaultAssay(counts)
    }
    if (!is.character(assay) || length(assay) != 1L || is.na(assay) ||
        !assay %in% have) {
        .stop("'assay' must name an assay of 'counts', one of ",
              .some(have, 10L))
    }
    var_assay <- paste0(new.assay, "_var")
    if (!is.character(new.assay) || length(new.assay) != 1L ||
        is.na(new.assay) || !nzchar(new.assay) ||
        any(c(new.assay, var_assay) == assay)) {
        .stop("'new.assay' must be a single name other than the fitted ",
              "assay '", assay, "'")
    }
    mat <- SeuratObject::GetAssayData(counts, slot = "counts", assay = assay)
    fit <- .infer(mat, .fit_args(environment()))
    misc <- list(var_k = fit$var_k, lik = fit$lik, params = fit$params,
                 warnings = fit$warnings)
    if (.some_cells(fit)) {
        summaries <- as.data.frame(fit)
        rownames(summaries) <- summaries$gene
        misc$summaries <- summaries
        misc$per_cell <- names(fit$mu)[fit$per_cell]
        if (!length(fit$per_cell)) {
            SeuratObject::Misc(counts, slot = "quorvel") <- misc
            return(counts)
        }
    }
    rows <- .cell_rows(fit)
    # Keys are the assay names stripped to letters and digits, set here
    # rather than left to a warning.
    key <- function(name) paste0(gsub("[^[:alnum:]]", "", name), "_")
    result <- SeuratObject::CreateAssayObject(data = logexpr(fit))
    SeuratObject::Key(result) <- key(new.assay)
    variance <- SeuratObject::CreateAssayObject(data = fit$var_delta)
    SeuratObject::Key(variance) <- key(var_assay)
    result[["mu"]] <- unname(fit$mu[rows])
    result[["var_mu"]] <- unname(fit$var_mu[rows])
    result[["var"]] <- unname(fit$var[rows])
    counts[[new.assay]] <- result
    counts[[var_assay]] <- variance
    SeuratObject::Misc(counts, slot = "quorvel") <- misc
    counts
})
