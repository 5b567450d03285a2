# Per-cell results for some genes only. Every gene's summaries come from a
# pass that stops each gene once its bins are weighed (the core's per-cell
# stage is most of a call's time and all of its output), then the chosen
# genes alone are fitted in full. A gene's numbers do not depend on the
# other genes of a call, so the chosen genes' summaries and cell results
# are the bits of a full fit of every gene.

# The number of genes suggested for per_cell = n: as many as single-cell
# workflows usually keep as variable genes.
.suggested_per_cell <- 3000L

# `per_cell` as given, checked before any input is read: list(kind =
# "all", "none", "genes" (with `genes`) or "top" (with `n`)).
.check_per_cell <- function(per_cell, output = NULL) {
    if (is.logical(per_cell) && length(per_cell) == 1L && !is.na(per_cell)) {
        if (!per_cell && !is.null(output)) {
            .stop("'per_cell' is FALSE, so there are no per-cell results ",
                  "for 'output' to store; leave 'output' out (the ",
                  "summaries come back in memory) or choose genes with ",
                  "'per_cell', e.g. per_cell = ", .suggested_per_cell)
        }
        return(list(kind = if (per_cell) "all" else "none"))
    }
    if (is.character(per_cell)) {
        if (!length(per_cell) || anyNA(per_cell) || !all(nzchar(per_cell))) {
            .stop("'per_cell' as gene names must name at least one gene, ",
                  "with no NA or empty names")
        }
        return(list(kind = "genes", genes = unique(per_cell)))
    }
    if (is.numeric(per_cell) && length(per_cell) == 1L &&
        !is.na(per_cell) && per_cell >= 1 && per_cell == round(per_cell)) {
        return(list(kind = "top",
                    n = as.integer(min(per_cell, .Machine$integer.max))))
    }
    .stop("'per_cell' must be TRUE (every gene), FALSE (summaries only), ",
          "gene names, or one whole number n of at least 1 (the n genes ",
          "ranked first by var_lower, e.g. per_cell = ",
          .suggested_per_cell, ")")
}

# The rows of the counts given per-cell results, in the counts' order; the
# named genes are checked before the summaries pass.
.named_rows <- function(run, choice) {
    genes <- rownames(run$counts)
    if (is.null(genes)) {
        .stop("'per_cell' names genes, but 'counts' has no row names; ",
              "give it row names or choose the genes by number ",
              "(per_cell = n)")
    }
    at <- match(choice$genes, genes)
    if (anyNA(at)) {
        .stop("'per_cell' names ", sum(is.na(at)), " of its ",
              length(at), " genes that are not among the fitted genes: ",
              .some(choice$genes[is.na(at)]), "; use names from ",
              "rownames(counts)")
    }
    sort(at)
}

# The fit a run asks for: with per_cell = TRUE one pass over every gene,
# otherwise the summaries of every gene and the cell results of the chosen
# ones.
.fit_chosen <- function(run) {
    choice <- run$per_cell
    if (is.null(choice) || identical(choice$kind, "all")) {
        run$per_cell <- NULL
        return(.fit_all(run))
    }
    rows <- if (choice$kind == "genes") .named_rows(run, choice)
    first <- run
    first$per_cell <- FALSE
    first$output <- NULL
    fit <- .fit_all(first)
    if (choice$kind == "top") {
        ranked <- .rank_variable(.var_interval(fit, 0.9, advise = FALSE))
        rows <- sort(utils::head(ranked, choice$n))
    }
    if (is.null(rows)) rows <- integer()
    if (length(rows)) {
        second <- .second_pass(run, rows)
        if (!is.null(second$output)) second$all_genes <- .all_genes_record(fit, rows)
        cells <- .fit_all(second)
        keep <- c("delta", "var_delta", "logexpr", "output")
        fit[keep] <- cells[keep]
    } else {
        empty <- matrix(numeric(), 0L, ncol(run$counts),
                        dimnames = list(character(), colnames(run$counts)))
        fit$delta <- fit$var_delta <- empty
    }
    fit$per_cell <- rows
    fit
}

# The run over the chosen genes alone, with the cell totals of all. A run
# with results on disk resumes from what an interrupted second pass over
# the same genes stored.
.second_pass <- function(run, rows) {
    run$counts <- run$counts[rows, , drop = FALSE]
    run$nonzeros <- run$nonzeros[rows]
    run$per_cell <- NULL
    run$second_pass <- TRUE
    output <- run$output
    if (!is.null(output) && output$resume) {
        output$stored <- .resume_records(output, .run_identity(
            dimnames(run$counts), run$totals, run$params, output$precision,
            nrow(run$counts), ncol(run$counts)))
        run$output <- output
    }
    run
}

# Every gene's summaries, for a results file of chosen genes: with them
# read_quorvel_h5() gives the fit infer_expression() returned.
.all_genes_record <- function(fit, rows) {
    out <- list(genes = .gene_names(fit), mu = unname(fit$mu),
                var_mu = unname(fit$var_mu), var = unname(fit$var),
                lik = unname(fit$lik), per_cell = as.integer(rows))
    if (length(fit$warnings)) {
        out$warnings <- unname(fit$warnings)
        out$warned_genes <- names(fit$warnings)
    }
    out
}

# A fit read from a results file of chosen genes, made whole again from
# the summaries of every gene stored with it.
.fit_from_all_genes <- function(fit, read) {
    genes <- as.character(read("all_genes/genes"))
    named <- function(x) stats::setNames(as.double(x), genes)
    fit$mu <- named(read("all_genes/mu"))
    fit$var_mu <- named(read("all_genes/var_mu"))
    fit$var <- named(read("all_genes/var"))
    lik <- read("all_genes/lik")
    fit$lik <- matrix(as.double(lik), length(genes), fit$params$bin_count,
                      dimnames = list(genes, NULL))
    fit$per_cell <- as.integer(read("all_genes/per_cell"))
    fit$warnings <- character()
    warned <- tryCatch(read("all_genes/warned_genes"), error = function(e) NULL)
    if (length(warned)) {
        fit$warnings <- stats::setNames(as.character(read("all_genes/warnings")),
                                        as.character(warned))
    }
    fit
}

# The rows of the fit's genes that have per-cell results.
.cell_rows <- function(fit) {
    if (is.null(fit$per_cell)) seq_along(fit$mu) else fit$per_cell
}

# Whether a fit has per-cell results for some of its genes only.
.some_cells <- function(fit) {
    !is.null(fit$per_cell)
}
