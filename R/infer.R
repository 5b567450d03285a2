#' Infer each cell's log expression, with its variance, gene by gene
#'
#' For every gene, a grid of `bin_count` candidate variances of the cells'
#' log-fold changes, spaced geometrically from `var_min` to `var_max`, is
#' scanned. For each candidate the gene's offset and the cells' log-fold
#' changes are fitted, and the candidates are weighted by their normalised
#' likelihoods to give posterior summaries. Genes are independent, so they are
#' fitted in parallel: in native threads of the R session (`threads`), or on
#' the workers of a BiocParallel back end.
#'
#' The log expression of gene `g` in cell `i` is `mu[g] + delta[g, i]`, with
#' variance `var_delta[g, i]`; `var_mu[g]` is the variance of `mu[g]` alone.
#'
#' Each gene's numbers are exactly those of one call of the native fit on
#' that gene's counts and the cells' totals: on one platform they do not
#' depend on the back end, the number of threads or workers or how genes are
#' split into chunks. On another machine they are the same only where its C maths
#' library returns the same `exp`, `expm1` and `log` (glibc picks per-CPU
#' variants of some of them, and other libraries can differ in rare last
#' bits); see "What is guaranteed" in the package's README.
#'
#' @section Parallel runs and memory:
#' In the R session genes are fitted in `threads` native threads, each
#' running the C++ core on one gene at a time without calling R; a
#' `MulticoreParam(n)` as `BPPARAM` means `n` threads (no process is
#' forked). The core uses neither OpenMP nor BLAS: `OMP_NUM_THREADS` and a
#' threaded BLAS do not change it, though a BLAS busy in the same session
#' competes for the cores; `OMP_THREAD_LIMIT`, where set, caps the default
#' thread count (not a `threads` value given). Each gene's warnings and
#' console lines are shown when its chunk is done, in gene order, as a
#' serial run shows them. Ctrl-C stops the threads within about 100 ms.
#' With a snow back end or a cluster, genes are sent to the workers of
#' `BPPARAM` in chunks, a few per worker, and each worker or job runs
#' `threads` threads. Each chunk carries only its own rows. A sparse `dgCMatrix` is
#' transposed once (cells x genes, same number of non-zero entries) so that
#' a gene's counts are read as one compressed column. The result holds two
#' dense genes x cells double matrices (`delta`, `var_delta`), i.e.
#' `2 * 8 * genes * cells` bytes, on top of the input; a SummarizedExperiment
#' gets the same two matrices as assays. The R option `Quorvel.chunk_size`
#' (genes per chunk) overrides the automatic chunking.
#'
#' @section Results on disk:
#' With `output = "results.h5"`, no genes x cells matrix is held in memory:
#' each chunk of genes is written to the file as it comes back from its
#' worker, so peak memory is set by the chunk size (the option
#' `Quorvel.chunk_size`, or about 2.5e6 values per chunk), not by genes x
#' cells. A DelayedMatrix input (for example an `HDF5Array`) is likewise
#' read one chunk of genes at a time; store it with whole genes per HDF5
#' chunk (e.g. `HDF5Array::writeHDF5Array(x, chunkdim = c(100, ncol(x)))`)
#' so that reading a chunk of genes touches only those genes. Matrices
#' compressed by cell, such as 10x HDF5 files, are faster read into memory
#' as a sparse matrix first.
#'
#' The file holds the datasets `delta`, `var_delta` and `logexpr`
#' (`mu + delta`, computed in double precision before storing) with their
#' dimnames, and `mu`, `var_mu`, `var`, `lik`, `var_k`, `cell_totals` and a
#' group `params`; [read_quorvel_h5()] opens it again as a fit. The three
#' matrices are HDF5 virtual datasets over one file per chunk of genes in
#' the directory `<name>.cells` beside `output`, written by whoever fitted
#' the chunk (on snow and cluster back ends, the worker itself, so
#' `output` must then be on a file system every worker sees): keep and
#' move the file together with that directory. rhdf5, HDF5Array and h5py
#' read each matrix as one dataset; [read_quorvel_h5()] checks first that
#' every chunk's file is there and whole. Each chunk's record is kept in a
#' directory `.<name>.partial` beside `output` while the run lasts; when
#' every gene is stored the file is written under a temporary name and
#' moved to `output`, so `output` only ever names a finished file. A run
#' claims `output` while it runs: a second run on it is refused, naming the
#' process that holds it.
#'
#' With `precision = "double"` the stored numbers are bit for bit those of
#' the in-memory fit. With `"single"` each value is rounded to the nearest
#' IEEE single-precision number: a relative error of at most \eqn{2^{-24}}
#' (about 6e-8, 7 significant digits) for magnitudes between about 1.2e-38
#' and 3.4e38; smaller magnitudes lose more relative precision and below
#' about 1.4e-45 become 0, larger ones become `Inf`. The per-gene summaries
#' stay double either way.
#'
#' @section Per-cell results for chosen genes:
#' The per-cell stage of a gene's fit (every cell's log-fold change and its
#' variance) takes much of its time and all of the results' size: two
#' genes x cells double matrices. `per_cell` keeps it for the genes that
#' matter. With `FALSE` every gene stops once its candidate variances are
#' weighed: `mu`, `var_mu`, `var`, `lik`, `var_k` and the warnings are
#' those of the full fit, bit for bit, and [var_interval()],
#' [variable_genes()], `summary()` and `plot()` work as on a full fit. With
#' gene names, or with a number `n`, the summaries of every gene come from
#' such a pass, and the chosen genes (the named ones, or the first `n` that
#' [variable_genes()] ranks by `var_lower` after that pass) are then fitted
#' again in full, alone: their per-cell values are identical to those of a
#' full fit. `per_cell = 3000` keeps as many genes as single-cell
#' workflows commonly keep as variable genes, and is a good start for
#' large data; at 20,000 genes x 50,000 cells it keeps 2.4 GB of the 16 GB
#' that every gene's two matrices take.
#'
#' Where the chosen genes' values are: for a matrix, `delta` and
#' `var_delta` (and so [logexpr()] and [logexpr_var()]) have the chosen
#' genes as rows, in the order of `counts`, and `per_cell` holds their row
#' numbers among all genes; with `per_cell = FALSE` they have no rows. A
#' SingleCellExperiment keeps the summaries of every gene in `rowData()`
#' and gets the chosen genes' `logexpr` and `logexpr_var` as the assays of
#' `altExp(sce, "quorvel")` (a plain SummarizedExperiment gets them in
#' `metadata()$quorvel$per_cell`); for a Seurat object, see `new.assay`. With
#' `output`, the file holds the chosen genes' matrices and summaries, and
#' every gene's summaries in a group `all_genes`: [read_quorvel_h5()] gives
#' the returned fit again. `per_cell = FALSE` has
#' nothing for `output` to store. A resumed run fits the summaries of
#' every gene again, then only the chosen genes not yet stored.
#'
#' @section Lost workers:
#' A worker that dies (killed, out of memory, a cancelled or pre-empted
#' cluster job) loses the chunks it held; they are sent again, on fresh
#' workers, up to `getOption("Quorvel.retries", 3)` times each. As a dead
#' worker cannot be told apart from the other chunks in flight, a chunk lost
#' twice is then sent alone. The results are those of an uninterrupted run.
#' A chunk lost more often ends the run with an error naming its genes and
#' what happened (the worker died; for a cluster job its state and the last
#' line of its log). An R error in the fit of a gene is not retried: it ends
#' the run at once. A fit that runs out of memory is named as such, with the
#' gene's cell count and the process's limit where known; on a snow or
#' cluster back end its chunk is first sent once more, to a fresh worker.
#' A back end that was not started is started for the run and stopped at
#' its end; with a started one, a lost worker restarts it.
#' A worker that hangs is lost too. A chunk that a snow worker holds (from
#' when it is sent) or a cluster job runs (from when the scheduler reports it
#' running) longer than `getOption("Quorvel.hang_factor", 20)` times the
#' plan's estimate of its time on one core, but at least
#' `getOption("Quorvel.hang_seconds", 60)` seconds, or longer than a timeout
#' given to `BPPARAM` (`BiocParallel::bptimeout()`), is reported with its
#' worker (the snow node and its process id, or the cluster job); the snow
#' worker's process is killed or the job cancelled, and the chunk is sent
#' again, counted as lost.
#' An interrupt (Ctrl-C) stops the workers of a snow back end. Threads live
#' in the R process: if it is killed, the run ends, and with `output` a
#' call with `resume = TRUE` continues it.
#'
#' @section Interrupted runs:
#' With `output`, each chunk of genes is recorded as stored in the partial
#' directory only once its files are written whole and made durable (a
#' temporary name, `fsync`, a rename), along with the run's identity: the
#' counts' dimensions and names, the cell totals and every parameter. If
#' the run stops (an error, a full disk, Ctrl-C, the process killed, a power
#' cut), the directory stays, and a message says how many genes it holds. A
#' new call with the same `output` is refused unless `resume = TRUE`; then
#' the identity is checked (an error says what differs), a chunk found
#' damaged is named and fitted again, only the genes not yet stored are
#' fitted (in chunks of any size) and the file is assembled, every dataset
#' identical to an uninterrupted run's. With every gene stored, a resume
#' only assembles the file. `resume = TRUE` with nothing to resume is an
#' error. Remove the directory to start afresh.
#'
#' @param counts UMI counts with genes in rows and cells in columns: a
#'   numeric (integer or double) matrix, a sparse matrix from the
#'   \pkg{Matrix} package (read gene by gene, never densified as a whole), a
#'   DelayedMatrix such as an `HDF5Array` (read in blocks of genes, never
#'   loaded whole), or a SummarizedExperiment / SingleCellExperiment.
#'   Values that are not whole numbers (normalised or log-transformed
#'   values, which the model is not for) give a warning that counts them.
#' @param cell_totals Each cell's total UMI count. Default `NULL`: the column
#'   sums of `counts`. When `counts` holds only some of the genes, pass the
#'   totals of the full matrix; staged counts from [read_counts()] bring
#'   them along.
#' @param var_min Smallest candidate variance of the log-fold changes, a
#'   positive number. Default `0.001`.
#' @param var_max Largest candidate variance, larger than `var_min`.
#'   Default `50`.
#' @param bin_count Number of candidate variances, a whole number of at least
#'   2. Default `160L`.
#' @param prior_a,prior_b Non-negative parameters of the prior on the
#'   variance. Default `1` each.
#' @param BPPARAM A [BiocParallel::BiocParallelParam] choosing the back end.
#'   Default [BiocParallel::SerialParam()] (this R session, in `threads`
#'   threads); `BiocParallel::MulticoreParam(8)` is the same with 8 threads;
#'   use e.g. `BiocParallel::SnowParam(8)` for separate R processes or a
#'   `BiocParallel::BatchtoolsParam()` for a cluster.
#' @param threads Native threads fitting genes at once, a whole number from
#'   1 to 1024. Default `NULL`: the workers of a `MulticoreParam` given as
#'   `BPPARAM`, else `getOption("Quorvel.threads")`, else the environment
#'   variable `QUORVEL_THREADS`, else 1; such a default is capped by
#'   `OMP_THREAD_LIMIT` where that is set. With a snow or cluster back end,
#'   the threads of each worker. The results do not depend on it.
#' @param progress Show a progress bar with the share done and the time left?
#'   Default `interactive()`.
#' @param output `NULL` (default) to return the results in memory, or the
#'   name of an HDF5 file, which must not exist yet, to stream `delta`,
#'   `var_delta` and the log expression into it chunk by chunk; they come
#'   back as `HDF5Array` objects. See "Results on disk". Needs the
#'   \pkg{rhdf5} and \pkg{HDF5Array} packages.
#' @param precision How the matrices in `output` are stored: `"double"`
#'   (default; exactly the numbers of the fit) or `"single"` (half the disk
#'   space; see "Results on disk" for the loss).
#' @param resume With `output`: finish the partial results that an
#'   interrupted run with the same `output` left beside it (a directory
#'   `.<name>.partial`), fitting only the genes not yet stored. The counts'
#'   dimensions and names, the cell totals and every parameter must be
#'   those of that run. Default `FALSE`, which refuses to start over such
#'   partial results; `TRUE` where there are none is refused too. See
#'   "Interrupted runs".
#' @param per_cell Which genes get per-cell results: `TRUE` (default) every
#'   gene; `FALSE` none, summaries only; a character vector of gene names;
#'   or one whole number `n`, the `n` genes ranked first by `var_lower`
#'   (as [variable_genes()] ranks them), e.g. `3000`. See "Per-cell
#'   results for chosen genes".
#' @param assay.type For a SummarizedExperiment, the name of the assay with
#'   the counts. Default `"counts"`.
#' @param ... Not used; a misspelt argument is reported as an error.
#'
#' @return For a matrix, an object of class `quorvel`: a list with
#'   \describe{
#'     \item{`mu`, `var_mu`, `var`}{numeric vectors named by gene: posterior
#'       mean log expression, its variance, and posterior mean of the
#'       variance of the log-fold changes;}
#'     \item{`delta`, `var_delta`}{genes x cells matrices with the input's
#'       dimnames: each cell's posterior log-fold change and its variance;}
#'     \item{`lik`}{genes x `bin_count` matrix of the normalised weights of
#'       the candidate variances;}
#'     \item{`var_k`}{the candidate variances;}
#'     \item{`params`}{the parameters used;}
#'     \item{`cell_totals`}{the totals used;}
#'     \item{`warnings`}{messages the fit raised, named by gene, including
#'       genes left without a finite result (usually empty; if not, one R
#'       warning says so).}
#'   }
#'   For a SummarizedExperiment, the same object with the assays `logexpr`
#'   (`mu + delta`) and `logexpr_var` (`var_delta`) added, columns `mu`,
#'   `var_mu` and `var` in `rowData()`, and `var_k`, `lik` and the parameters
#'   in `metadata()$quorvel`.
#'
#'   With `per_cell` other than `TRUE`, `delta` and `var_delta` hold the
#'   chosen genes only and `per_cell` their row numbers; see "Per-cell
#'   results for chosen genes".
#' @seealso [plot.quorvel()], [logexpr()], [read_10x_counts()].
#' @examples
#' counts <- pbmc_small_counts()
#' totals <- Matrix::colSums(counts)
#' fit <- infer_expression(counts[1:5, ], cell_totals = totals,
#'                         bin_count = 20L, threads = 2)
#' fit
#' logexpr(fit)[, 1:3]
#'
#' # SingleCellExperiment in, SingleCellExperiment out
#' if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
#'     sce <- SingleCellExperiment::SingleCellExperiment(
#'         assays = list(counts = counts[1:5, ]))
#'     sce <- infer_expression(sce, cell_totals = totals,
#'                             bin_count = 20L)
#'     SummarizedExperiment::rowData(sce)
#' }
#'
#' # Summaries of 30 genes, per-cell results for the 5 most variable
#' top <- infer_expression(counts[1:30, ], cell_totals = totals,
#'                         bin_count = 20L, per_cell = 5)
#' dim(logexpr(top))
#' variable_genes(top, n = 5L)
#' @export
infer_expression <- function(counts, ...) {
    UseMethod("infer_expression")
}
# The generic's and the methods' arguments, with their defaults, come from
# .fit_defaults (R/defaults.R).
formals(infer_expression) <- .fit_formals()

#' @rdname infer_expression
#' @export
infer_expression.default <- .with_fit_formals(function(counts, ...) {
    hint <- if (is.data.frame(counts)) "; convert it with as.matrix()" else ""
    .stop("'counts' must be a numeric matrix, a sparse Matrix or a ",
          "SummarizedExperiment, not ", class(counts)[1L], hint)
})

#' @rdname infer_expression
#' @export
infer_expression.matrix <- .with_fit_formals(function(counts, ...) {
    .check_no_dots(...)
    .infer(counts, .fit_args(environment()))
})

#' @rdname infer_expression
#' @export
infer_expression.Matrix <- infer_expression.matrix

#' @rdname infer_expression
#' @export
infer_expression.DelayedMatrix <- infer_expression.matrix

#' @rdname infer_expression
#' @export
infer_expression.SummarizedExperiment <- .with_fit_formals(
        extra = alist(assay.type = "counts"), function(counts, ...) {
    .check_no_dots(...)
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
        .stop("package 'SummarizedExperiment' is needed for this input")
    }
    if (!is.character(assay.type) || length(assay.type) != 1L ||
        is.na(assay.type)) {
        .stop("'assay.type' must be a single assay name")
    }
    have <- SummarizedExperiment::assayNames(counts)
    if (!assay.type %in% have) {
        .stop("'assay.type' names no assay of 'counts': '", assay.type,
              "' not among ",
              if (length(have)) .some(have, 10L) else "(no named assays)")
    }
    mat <- SummarizedExperiment::assay(counts, assay.type, withDimnames = TRUE)
    .attach_to_se(counts, .infer(mat, .fit_args(environment())))
})

# Reduce the accepted classes to the two the fitting loop reads: a base
# matrix or a column-compressed sparse matrix.
.as_supported <- function(x) {
    if (inherits(x, "quorvel_staged")) {
        return(x)
    }
    if (is.matrix(x) || is(x, "dgCMatrix")) {
        return(x)
    }
    if (is(x, "nMatrix")) {
        .stop("'counts' is a pattern matrix without values")
    }
    if (is(x, "lMatrix")) {
        .stop("'counts' must be numeric, not logical")
    }
    if (is(x, "sparseMatrix")) {
        return(as(as(as(x, "dMatrix"), "generalMatrix"), "CsparseMatrix"))
    }
    if (is(x, "Matrix")) {
        return(as.matrix(x))
    }
    if (is(x, "DelayedMatrix")) {
        # Read in blocks of genes, as the fit goes; never realised whole.
        return(x)
    }
    .stop("'counts' must be a numeric matrix, a sparse Matrix or a ",
          "SummarizedExperiment, not ", class(x)[1L])
}

.attach_to_se <- function(se, fit) {
    if (!.some_cells(fit)) {
        SummarizedExperiment::assay(se, "logexpr", withDimnames = FALSE) <-
            logexpr(fit)
        SummarizedExperiment::assay(se, "logexpr_var", withDimnames = FALSE) <-
            fit$var_delta
    }
    rd <- SummarizedExperiment::rowData(se)
    rd$mu <- unname(fit$mu)
    rd$var_mu <- unname(fit$var_mu)
    rd$var <- unname(fit$var)
    SummarizedExperiment::rowData(se) <- rd
    md <- S4Vectors::metadata(se)
    md$quorvel <- list(var_k = fit$var_k, lik = fit$lik, params = fit$params,
                       warnings = fit$warnings)
    S4Vectors::metadata(se) <- md
    if (.some_cells(fit) && length(fit$per_cell)) {
        se <- .attach_chosen(se, fit)
    }
    se
}

# The chosen genes' assays, as a SummarizedExperiment over the same cells:
# an SCE's altExp "quorvel", else metadata()$quorvel$per_cell.
.attach_chosen <- function(se, fit) {
    rows <- fit$per_cell
    cells <- SummarizedExperiment::SummarizedExperiment(
        assays = list(logexpr = logexpr(fit), logexpr_var = fit$var_delta),
        rowData = S4Vectors::DataFrame(mu = unname(fit$mu[rows]),
                                       var_mu = unname(fit$var_mu[rows]),
                                       var = unname(fit$var[rows])))
    dimnames(cells) <- list(rownames(se)[rows], colnames(se))
    if (is(se, "SingleCellExperiment")) {
        SingleCellExperiment::altExp(se, "quorvel") <- cells
    } else {
        md <- S4Vectors::metadata(se)
        md$quorvel$per_cell <- cells
        S4Vectors::metadata(se) <- md
    }
    se
}

# The one place every method ends in: one run object, validated once,
# then the fit.
.infer <- function(counts, args) {
    args <- .run_args(args)
    on.exit(.release_target(args$target))
    .fit_chosen(.new_run(counts, args))
}
