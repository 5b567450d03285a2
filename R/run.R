# The run object: everything a fit needs, validated once, made the same way
# by every infer_expression() method and by the command line, and consumed
# by .fit_all(). It is made in two steps so that the command line can refuse
# bad parameters before it reads its input:
#   .run_args()  the parameters, the back end, the options and the output
#                target (so that partial results left by another run are
#                refused before any input is read);
#   .new_run()   one pass over the counts (checks,
#                column sums and detected cells per gene, which price the
#                genes' fits and serve --min-cells),
#                the gene and cell selection and the cell totals.

# The package's options, each read and checked once, at the start of a run;
# the memory an input may take only where the run reads its input.
.run_options <- function(reads_input = FALSE) {
    list(chunk_size = .chunk_option(), retries = .retry_option(),
         input_memory = if (reads_input) .input_memory_option())
}

# `args` holds the shared arguments of infer_expression() (.fit_defaults).
# `target = FALSE` leaves the output target to a later .run_target() (the
# command line makes the directory it is in first).
.run_args <- function(args, reads_input = FALSE, target = TRUE) {
    args$params <- .check_params(args$var_min, args$var_max, args$bin_count,
                                 args$prior_a, args$prior_b, args$BPPARAM,
                                 args$progress)
    args$threads <- .resolve_threads(args$threads, args$BPPARAM)
    if (is(args$BPPARAM, "MulticoreParam")) {
        # Its workers run as threads of this process.
        args$BPPARAM <- BiocParallel::SerialParam()
    }
    args$options <- .run_options(reads_input)
    args$per_cell <- .check_per_cell(
        if (is.null(args$per_cell)) TRUE else args$per_cell, args$output)
    if (target) {
        args <- .run_target(args)
    }
    args
}

.run_target <- function(args) {
    args$target <- .check_output(args$output, args$precision, args$resume)
    args
}

# `select`, from the command line, chooses genes and cells from the pass
# over the counts: list(choose = function(counts, scan) giving
# list(genes, cells, record), NULL
# for all). `checked`: the reader has already checked every value, so the
# pass only sums. `context` prefixes the errors of that pass. `fractional`
# words the warning for values that are not whole numbers:
# list(what, fix, anndata), see .warn_fractional().
.new_run <- function(counts, args, select = NULL, checked = FALSE,
                     context = NULL, fractional = NULL) {
    output <- args$target
    counts <- .as_supported(counts)
    pass <- function() {
        .scan_counts(counts, args$options$chunk_size, detect = TRUE,
                     values = !checked)
    }
    scan <- if (is.null(context)) pass() else tryCatch(pass(), error =
        function(e) .stop(context, conditionMessage(e)))
    if (scan$fractional > 0) {
        w <- if (is.null(fractional)) .fractional_words() else fractional
        .warn_fractional(scan$fractional, w$what, w$fix, isTRUE(w$anndata))
    }
    chosen <- if (!is.null(select)) select$choose(counts, scan)
    sums <- scan$sums
    if (!is.null(chosen$cells)) {
        counts <- counts[, chosen$cells, drop = FALSE]
        sums <- sums[chosen$cells]
    }
    nonzeros <- scan$detected
    if (!is.null(chosen$genes)) {
        counts <- counts[chosen$genes, , drop = FALSE]
        nonzeros <- nonzeros[chosen$genes]
    }
    # Sums over every gene of the input: the totals of a selection of genes
    # are those of the full matrix.
    totals <- .check_totals(counts, args$cell_totals, sums)
    # Partial results of another run are refused here, before any work;
    # those of a run with chosen genes, once they are known (.second_pass()).
    all_cells <- is.null(args$per_cell) || args$per_cell$kind == "all"
    if (!is.null(output) && output$resume && all_cells) {
        output$stored <- .resume_records(output, .run_identity(
            dimnames(counts), totals, args$params, output$precision,
            nrow(counts), ncol(counts)))
    }
    structure(list(counts = counts, totals = totals, params = args$params,
                   BPPARAM = args$BPPARAM, threads = args$threads,
                   progress = args$progress,
                   output = output, options = args$options,
                   selection = chosen$record, nonzeros = nonzeros,
                   per_cell = args$per_cell),
              class = "quorvel_run")
}

# The warning's words for infer_expression() and read_counts() input.
.fractional_words <- function() {
    list(what = "'counts'", fix = paste0(
        "e.g. the 'counts' assay (assay.type = \"counts\") or, for an ",
        ".h5ad file, read_counts(file, layer = \"counts\") or ",
        "read_counts(file, layer = \"raw\")"))
}

# The number of genes a resumed run has stored already (0 otherwise).
.stored_genes <- function(run) {
    sum(vapply(run$output$stored, function(rec) rec$last - rec$first + 1,
               numeric(1L)))
}
