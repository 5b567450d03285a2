# The usage text; its defaults are filled in from .cli_defaults().
.cli_usage <- function() {
    .fill_defaults("Usage: quorvel [options] [INPUT]

Infers each cell's log expression, with its variance, gene by gene, from
single-cell UMI counts (genes in rows, cells in columns).

INPUT is one of
  a 10x directory   matrix.mtx[.gz], features.tsv[.gz] or genes.tsv[.gz],
                    barcodes.tsv[.gz]
  FILE.mtx[.gz]     a Matrix Market file
  FILE.csv[.gz], FILE.tsv[.gz]
                    a table: first column gene names, header cell names
  FILE.rds          a matrix, sparse Matrix or SummarizedExperiment
                    (its 'counts' assay)
  FILE.h5           a 10x HDF5 file (a 'matrix' group, or one group per
                    genome in older files), or an HDF5 file with a
                    genes x cells dataset 'counts' (read in blocks of
                    genes, never loaded whole)
  FILE.h5ad         an AnnData file: X, the layer given by --layer, or
                    .raw with --raw
Without INPUT the bundled PBMC counts (230 genes x 80 cells) are used.

Options:
  --out DIR        output directory (default: {out})
  --force          overwrite earlier results in DIR (never done otherwise)
  --var-min X      smallest candidate variance of the log-fold changes
                   (default: {var_min})
  --var-max X      largest candidate variance (default: {var_max})
  --bins N         number of candidate variances (default: {bins})
  --prior-a X      prior parameter a (default: {prior_a})
  --prior-b X      prior parameter b (default: {prior_b})
  --workers N      genes fitted at once, and worker processes for
                   reading a large input (default: {workers})
  --threads N      threads fitting genes at once (default: --workers)
  --genes FILE     fit only the genes named in FILE, one per line
  --per-cell WHICH the genes given per-cell results (the two genes x cells
                   tables, results.h5, the layers of results.h5ad): 'all'
                   (default), 'none' (summaries only), a number N (the N
                   genes ranked first by var_lower, e.g. 3000), or gene
                   names: a FILE with one per line, or a comma-separated
                   list. Every gene's summaries are fitted either way.
  --min-cells N    fit only genes with a non-zero count in at least N
                   cells (default: {min_cells}, every gene)
                   Cell totals always come from all genes, so a fitted
                   gene's numbers equal those of a run on every gene.
  --drop-empty-cells
                   drop cells whose total count is 0 (they cannot be
                   fitted) instead of stopping
  --layer NAME     with an .h5ad INPUT: read the layer NAME, not X
  --raw            with an .h5ad INPUT: read .raw (raw/X, with the genes of
                   raw/var), where scanpy keeps the counts
  --transpose      INPUT holds cells in rows and genes in columns
  --staging DIR    where a cell-major INPUT too large to load is kept
                   rewritten by gene, and found again by later runs
                   (default: the option Quorvel.staging, else the user's
                   cache directory)
  --hdf5           write the genes x cells results to DIR/results.h5
                   (streamed while fitting: memory stays bounded by the
                   chunk size) instead of the two tables below
  --single         with --hdf5: store them in single precision (half the
                   size, about 7 significant digits)
  --h5ad           write DIR/results.h5ad (AnnData, for Python's anndata
                   or scanpy) instead of the two genes x cells tables
  --resume         with --hdf5: finish the run that was interrupted with the
                   same INPUT, --out and parameters, fitting only the genes
                   it had not stored (or nothing, when its fit was
                   complete: then only the other files are written)
  --quiet          no progress bar or messages
  --version        print the version and exit
  -h, --help       print this help and exit

DIR receives gzipped tab-separated tables
  logexpr.tsv.gz      posterior log expression, genes x cells
  logexpr_var.tsv.gz  its variance, genes x cells
  genes.tsv.gz        per gene: mu, var_mu, var, and var_lower, var_upper
                      (90 % credible interval of var)
and summary.png (overview and posterior weights of a few genes) and
run.txt (input, selection and parameters). Numbers in the tables have 17
significant digits: R's read.delim() reads back exactly the fitted values.
With --hdf5, results.h5 (datasets logexpr, delta, var_delta, with the
per-gene results; open it in R with Quorvel::read_quorvel_h5()), and with
--h5ad, results.h5ad (cells x genes: X the counts as read, layers logexpr
and logexpr_var, the input's obs and var columns with mu, var_mu, var,
var_lower, var_upper, var_bins in var) replace the two genes x cells tables.
With --per-cell, the genes x cells results hold the chosen genes only: the
tables' and results.h5's rows, and in results.h5ad the cells x genes arrays
obsm/quorvel_logexpr and obsm/quorvel_logexpr_var, with their genes in
uns/quorvel/per_cell_genes; with --per-cell none they are not written.
", .cli_defaults())
}

# Replaces each {name} in `text` by the value `values$name`.
.fill_defaults <- function(text, values) {
    for (key in names(values)) {
        if (length(values[[key]]) == 1L) {
            text <- gsub(paste0("{", key, "}"), format(values[[key]]), text,
                         fixed = TRUE)
        }
    }
    text
}

.cli_outputs <- function(hdf5 = FALSE, h5ad = FALSE, cells = TRUE) {
    c(if (hdf5) "results.h5", if (h5ad) "results.h5ad",
      if (!hdf5 && !h5ad && cells) c("logexpr.tsv.gz", "logexpr_var.tsv.gz"),
      "genes.tsv.gz", "summary.png", "run.txt")
}

# Every file a run of any kind may leave in DIR.
.cli_all_outputs <- function() {
    unique(c(.cli_outputs(FALSE, FALSE), .cli_outputs(TRUE, TRUE)))
}

# Text tables larger than this many values take long to write and read;
# the run says so and points to the binary outputs.
.large_table_values <- 1e8

# The fit's parameters default to those of infer_expression().
.cli_defaults <- function() {
    fit <- .fit_defaults
    list(input = NULL, out = "quorvel-out", force = FALSE,
         var_min = fit$var_min, var_max = fit$var_max, bins = fit$bin_count,
         prior_a = fit$prior_a, prior_b = fit$prior_b, workers = 1,
         threads = NULL,
         hdf5 = FALSE, single = FALSE, resume = FALSE, quiet = FALSE,
         help = FALSE, version = FALSE, genes = NULL, min_cells = 0,
         layer = NULL, h5ad = FALSE, drop_empty_cells = FALSE,
         staging = NULL, raw = FALSE, transpose = FALSE, per_cell = "all")
}

# Longer than most functions here: the options' table and their checks are
# kept together, so that one place says what the command accepts.
.parse_cli_args <- function(args) {
    opt <- .cli_defaults()
    valued <- c("--out" = "out", "--var-min" = "var_min",
                "--var-max" = "var_max", "--bins" = "bins",
                "--prior-a" = "prior_a", "--prior-b" = "prior_b",
                "--workers" = "workers", "--threads" = "threads",
                "--genes" = "genes",
                "--min-cells" = "min_cells", "--layer" = "layer",
                "--staging" = "staging", "--per-cell" = "per_cell")
    flags <- c("--force" = "force", "--quiet" = "quiet", "--help" = "help",
               "-h" = "help", "--version" = "version", "--hdf5" = "hdf5",
               "--single" = "single", "--h5ad" = "h5ad",
               "--drop-empty-cells" = "drop_empty_cells",
               "--resume" = "resume", "--raw" = "raw",
               "--transpose" = "transpose")
    numeric_opts <- c("var_min", "var_max", "bins", "prior_a", "prior_b",
                      "workers", "threads", "min_cells")
    i <- 1L
    while (i <= length(args)) {
        a <- args[[i]]
        value <- NULL
        if (grepl("^--[^=]+=", a)) {
            value <- sub("^--[^=]+=", "", a)
            a <- sub("=.*$", "", a)
        }
        if (a %in% names(flags)) {
            if (!is.null(value)) .stop("option '", a, "' takes no value")
            opt[[flags[[a]]]] <- TRUE
        } else if (a %in% names(valued)) {
            if (is.null(value)) {
                i <- i + 1L
                if (i > length(args)) .stop("option '", a, "' needs a value")
                value <- args[[i]]
            }
            key <- valued[[a]]
            if (key %in% numeric_opts) {
                num <- suppressWarnings(as.numeric(value))
                if (is.na(num)) {
                    .stop("option '", a, "' needs a number, not '", value, "'")
                }
                value <- num
            }
            opt[[key]] <- value
        } else if (startsWith(a, "-") && a != "-") {
            .stop("unknown option '", a, "'")
        } else {
            if (!is.null(opt$input)) {
                .stop("only one INPUT may be given; got '", opt$input,
                      "' and '", a, "'")
            }
            opt$input <- a
        }
        i <- i + 1L
    }
    if (!is.finite(opt$workers) || opt$workers < 1 ||
        opt$workers != round(opt$workers)) {
        .stop("option '--workers' must be a whole number of at least 1")
    }
    if (!is.null(opt$threads) && (!is.finite(opt$threads) ||
                                  opt$threads < 1 || opt$threads > 1024 ||
                                  opt$threads != round(opt$threads))) {
        .stop("option '--threads' must be a whole number from 1 to 1024")
    }
    if (!nzchar(opt$out)) {
        .stop("option '--out' needs a directory")
    }
    if (!is.finite(opt$min_cells) || opt$min_cells < 0 ||
        opt$min_cells != round(opt$min_cells)) {
        .stop("option '--min-cells' must be a whole number of at least 0")
    }
    for (o in c("genes", "layer", "staging", "per_cell")) {
        if (!is.null(opt[[o]]) && !nzchar(opt[[o]])) {
            .stop("option '--", gsub("_", "-", o), "' needs a ",
                  switch(o, genes = "file", layer = "layer name",
                         staging = "directory",
                         per_cell = "value: all, none, a number or genes"))
        }
    }
    opt$per_cell <- .cli_per_cell(opt$per_cell)
    if (isFALSE(opt$per_cell) && opt$hdf5) {
        .stop("option '--per-cell none' keeps no per-cell results for ",
              "'--hdf5' to store; leave out '--hdf5', or choose genes, ",
              "e.g. '--per-cell ", .suggested_per_cell, "'")
    }
    if (opt$single && !opt$hdf5) {
        .stop("option '--single' applies to results on disk; add '--hdf5'")
    }
    if (opt$resume && !opt$hdf5) {
        .stop("option '--resume' applies to results on disk; add '--hdf5'")
    }
    if (opt$raw) {
        if (!is.null(opt$layer)) {
            .stop("options '--raw' and '--layer' both choose the counts; ",
                  "give one of them")
        }
        opt$layer <- "raw"
    }
    opt
}

# --per-cell as infer_expression()'s per_cell: TRUE, FALSE, a number, or
# gene names from a file (one per line) or a comma-separated list.
.cli_per_cell <- function(value) {
    if (identical(value, "all")) return(TRUE)
    if (identical(value, "none")) return(FALSE)
    if (grepl("^[0-9]+$", value)) {
        n <- as.numeric(value)
        if (n < 1) {
            .stop("option '--per-cell' needs a number of at least 1, not ",
                  "'", value, "'")
        }
        return(n)
    }
    if (file.exists(value) && !dir.exists(value)) {
        genes <- trimws(readLines(value, warn = FALSE, encoding = "UTF-8"))
        genes <- unique(genes[nzchar(genes)])
        if (!length(genes)) {
            .stop("option '--per-cell' names the file '", value, "', ",
                  "which names no genes")
        }
        return(genes)
    }
    genes <- trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
    genes <- unique(genes[nzchar(genes)])
    if (!length(genes)) {
        .stop("option '--per-cell' names no genes: '", value, "'")
    }
    genes
}

.cli_option_names <- function(msg) {
    args <- c(var_min = "--var-min", var_max = "--var-max",
              bin_count = "--bins", prior_a = "--prior-a",
              prior_b = "--prior-b")
    for (a in names(args)) {
        msg <- gsub(paste0("'", a, "'"), paste0("'", args[[a]], "'"), msg,
                    fixed = TRUE)
    }
    msg
}

# The fit's and the readers' messages in the command line's words: its
# options, never R arguments. 'output' is the results file that --hdf5
# keeps beside --out while it fits.
.cli_words <- function(msg) {
    words <- c(
        "call again with resume = TRUE \\(command line: --resume\\)" =
            "run again with --resume",
        "finish that run with resume = TRUE \\(command line: --resume\\)" =
            "finish that run with --resume",
        "'resume = TRUE' but the" = "--resume was given, but the",
        "'resume = TRUE'" = "--resume",
        "'output' has the partial results" = "--out has the partial results",
        "'output' already exists" = "--out's results file already exists",
        "'output' appeared" = "--out's results file appeared",
        "cannot write 'output'" = "cannot write the results",
        "\\(read_counts\\(path, transpose = TRUE\\)\\)" = "with --transpose",
        "'precision'" = "precision (--single)",
        "use the same counts and arguments" = "use the same INPUT and options",
        "\\(per_cell = n\\)" = "(--per-cell N)",
        "per_cell = ([0-9]+)" = "--per-cell \\1",
        "; use names from rownames\\(counts\\)" =
            "; use names of the input's genes",
        "'per_cell'" = "option '--per-cell'")
    for (w in names(words)) {
        msg <- gsub(w, words[[w]], msg)
    }
    .cli_option_names(msg)
}

# The fit's threads: --threads, else --workers.
.cli_threads <- function(opt) {
    as.integer(if (is.null(opt$threads)) opt$workers else opt$threads)
}

.cli_bpparam <- function(workers) {
    if (workers <= 1) {
        return(BiocParallel::SerialParam())
    }
    if (.Platform$OS.type == "windows") {
        BiocParallel::SnowParam(workers)
    } else {
        BiocParallel::MulticoreParam(workers)
    }
}

#' Command line interface
#'
#' The logic behind the `quorvel` command (installed in the package's `exec`
#' directory, run as `Rscript "$(Rscript -e 'cat(system.file("exec",
#' "quorvel", package = "Quorvel"))')" --help`). It reads counts, fits them
#' with [infer_expression()] and writes gzipped tab-separated tables of the
#' log expression, its variance and the per-gene summaries, a PNG summary
#' plot and a record of the run. Existing results are overwritten only with
#' `--force`. Run with `--help` for all options.
#'
#' @param args Character vector of command line arguments. Default: those
#'   given to the R session after `--args`.
#' @return The exit status, invisibly: `0` on success, `1` after an error,
#'   which is reported on standard error.
#' @examples
#' quorvel_cli("--help")
#' out <- file.path(tempdir(), "quorvel-example")
#' quorvel_cli(c("--out", out, "--bins", "20", "--quiet", "--force"))
#' list.files(out)
#' @export
quorvel_cli <- function(args = commandArgs(trailingOnly = TRUE)) {
    status <- tryCatch({
        withCallingHandlers(.cli_run(args), message = .cli_reword)
        0L
    }, error = function(e) {
        message("quorvel: error: ", .cli_words(conditionMessage(e)))
        message("Run 'quorvel --help' for usage.")
        1L
    })
    invisible(status)
}

# A message of the fit or a reader that speaks R, said again in the
# command line's words.
.cli_reword <- function(m) {
    text <- conditionMessage(m)
    said <- .cli_words(text)
    if (!identical(said, text)) {
        message(said, appendLF = FALSE)
        invokeRestart("muffleMessage")
    }
}

# A run of the command in four stages: read, select (the run object),
# fit, write. Every check is made once, and before the "Fitting" line.
.cli_run <- function(args) {
    opt <- .parse_cli_args(as.character(args))
    if (opt$help) {
        cat(.cli_usage())
        return(invisible(NULL))
    }
    if (opt$version) {
        cat("quorvel", as.character(utils::packageVersion("Quorvel")), "\n")
        return(invisible(NULL))
    }
    run_args <- .cli_run_args(opt)
    # One run per --out, tables or HDF5: claimed before anything is looked
    # at, held until this process ends.
    lock <- .cli_claim(opt$out)
    on.exit(.release_claim(lock), add = TRUE)
    finished <- .cli_finished(opt, run_args$output)
    .cli_check_out(opt, replace = !is.null(finished))
    wanted <- if (!is.null(opt$genes)) .cli_read_gene_list(opt$genes)
    # The staging directory also takes an input rewritten for the fit.
    staging <- .cli_staging(opt$out)
    kept <- FALSE
    on.exit(if (!kept) unlink(staging, recursive = TRUE), add = TRUE)
    # Partial results of another run are refused before the input is read.
    if (is.null(finished)) {
        if (opt$hdf5 && !dir.exists(dirname(run_args$output)) &&
            !dir.create(dirname(run_args$output), showWarnings = FALSE)) {
            .stop("cannot create the directory '", dirname(run_args$output),
                  "'")
        }
        run_args <- .run_target(run_args)
        on.exit(.release_target(run_args$target), add = TRUE)
    }
    input <- .cli_read(opt, staging, run_args$options$input_memory)
    # Said at once, before the fit, not among R's warnings at the end.
    run <- withCallingHandlers(.cli_quietly(opt, .new_run(
        input$counts, run_args, select = .cli_selection(opt, wanted,
                                                        input$path),
        checked = input$checked,
        context = paste0("input '", input$path, "': "),
        fractional = .cli_fractional_words(opt, input))),
        quorvel_fractional_warning = function(w) {
            message("quorvel: warning: ", conditionMessage(w))
            invokeRestart("muffleWarning")
        })
    done <- .cli_fit(run, opt, finished)
    files <- .cli_keep_fit(opt, run_args$output, .write_results(
        done$fit, opt$out, staging, input$path, done$elapsed, opt,
        run$selection, run$counts, keep = function() kept <<- TRUE,
        fitted = run_args$output))
    if (!opt$quiet) {
        cat("Results written to ", normalizePath(opt$out), ":\n",
            paste0("  ", basename(files), "\n", collapse = ""), sep = "")
        .cli_print_variable(done$fit)
    }
    invisible(files)
}

.cli_say <- function(opt, ...) {
    if (!opt$quiet) message(...)
}

.cli_quietly <- function(opt, code) {
    if (opt$quiet) suppressMessages(code) else code
}

# The fit's arguments, checked before anything is read. Results on disk
# are written beside DIR under a fixed name, not in the staging directory,
# so that an interrupted run can be resumed: DIR's future results.h5 and
# its results.h5.cells in a directory of their own (.DIR-results), so that
# both move into DIR with their names, which results.h5 refers to.
.cli_run_args <- function(opt) {
    h5 <- file.path(dirname(normalizePath(opt$out, mustWork = FALSE)),
                    paste0(".", basename(opt$out), "-results"), "results.h5")
    args <- list(cell_totals = NULL, var_min = opt$var_min,
                 var_max = opt$var_max, bin_count = opt$bins,
                 prior_a = opt$prior_a, prior_b = opt$prior_b,
                 # Genes are fitted in threads of this process.
                 BPPARAM = BiocParallel::SerialParam(),
                 threads = .cli_threads(opt),
                 progress = !opt$quiet, output = if (opt$hdf5) h5,
                 precision = if (opt$single) "single" else "double",
                 resume = opt$resume, per_cell = opt$per_cell)
    # The fit's own argument names mean nothing on the command line.
    tryCatch(.run_args(args, reads_input = TRUE, target = FALSE),
             error = function(e) {
                 .stop(.cli_option_names(conditionMessage(e)))
             })
}

# Earlier results of any kind count: a run never leaves a mix.
# `replace`: the run finishes an earlier one, whose files it writes again.
.cli_check_out <- function(opt, replace = FALSE) {
    out <- opt$out
    if (file.exists(out) && !dir.exists(out)) {
        .stop("'--out' names a file, not a directory: '", out, "'")
    }
    known <- .cli_all_outputs()
    clash <- file.exists(file.path(out, known))
    if (any(clash) && !opt$force && !replace) {
        .stop("'", out, "' already holds results (",
              .some(known[clash]), "); use --force to overwrite ",
              "them or choose another --out")
    }
    # Proved writable now, not found unwritable after the fit. A directory
    # yet to be made is made beside the staging directory, which proves
    # its parent writable.
    if (dir.exists(out)) {
        taken <- known[dir.exists(file.path(out, known))]
        if (length(taken)) {
            .stop("'", out, "' holds directories where the results go (",
                  .some(taken), "); remove them or choose another --out")
        }
        probe <- tempfile(".quorvel-probe-", tmpdir = out)
        if (!suppressWarnings(file.create(probe))) {
            .stop("cannot write to the output directory '", out, "'; make ",
                  "it writable or choose another --out")
        }
        unlink(probe)
    }
}

# The input, named: genes and cells without names get numbered ones.
.cli_read <- function(opt, staging, memory) {
    input <- if (is.null(opt$input)) .pbmc_small_dir() else opt$input
    .cli_say(opt, "Reading ", if (is.null(opt$input))
        "the bundled PBMC counts" else paste0("'", input, "'"))
    got <- tryCatch(
        .cli_quietly(opt, .read_input(input, opt$layer, scratch = staging,
                                      memory = memory,
                                      staging = opt$staging,
                                      BPPARAM = .cli_bpparam(opt$workers),
                                      transpose = opt$transpose)),
        error = function(e) {
            .stop(sub("^'layer'", if (opt$raw) "option '--raw'" else
                "option '--layer'", conditionMessage(e)))
        })
    counts <- got$counts
    if (is.null(rownames(counts))) {
        rownames(counts) <- paste0("gene", seq_len(nrow(counts)))
    }
    if (is.null(colnames(counts))) {
        colnames(counts) <- paste0("cell", seq_len(ncol(counts)))
    }
    list(path = input, counts = counts, checked = got$checked,
         offers = got$offers)
}

# Where the counts may be instead, for the warning about values that are
# not whole numbers: the .h5ad file's own layer 'counts' and .raw if it
# has them (but not the one read), else the options in general.
.cli_fractional_words <- function(opt, input) {
    path <- input$path
    anndata <- grepl("\\.h5ad$", path, ignore.case = TRUE)
    offers <- setdiff(input$offers, if (is.null(opt$layer)) character() else
        opt$layer)
    options <- c(counts = "--layer counts", raw = "--raw")
    fix <- if (length(offers)) {
        paste0("this file has ", paste(c(
            counts = "a layer 'counts'", raw = ".raw")[offers],
            collapse = " and "), ": add ",
            paste(options[offers], collapse = " or "))
    } else if (anndata) {
        "e.g. --layer NAME for the layer that holds them, or --raw"
    } else {
        paste0("e.g. from an .h5ad file with --layer NAME or --raw")
    }
    list(what = paste0("input '", path, "'"), fix = fix,
         anndata = anndata && is.null(opt$layer))
}

# The genes and cells to fit, chosen from the run's one pass over the
# counts: cells whose total is 0 go with --drop-empty-cells (or stop the
# run), genes by --genes and --min-cells. The totals stay those of all
# genes.
.cli_selection <- function(opt, wanted, input) {
    choose <- function(counts, scan) {
        sums <- scan$sums
        record <- list()
        cells <- NULL
        empty <- which(sums <= 0)
        if (length(empty)) {
            if (!opt$drop_empty_cells) {
                .stop("input '", input, "' has ", length(empty), " of ",
                      length(sums), " cells with a total count of 0 (",
                      .some(colnames(counts)[empty]), "); they cannot be ",
                      "fitted: add --drop-empty-cells to drop them")
            }
            if (length(empty) == length(sums)) {
                .stop("input '", input, "' has no cell with a count above 0")
            }
            cells <- seq_along(sums)[-empty]
            message("Dropped ", length(empty), " of ", length(sums),
                    " cells with a total count of 0")
        }
        record$empty_cells_dropped <- length(empty)
        keep <- rep(TRUE, nrow(counts))
        if (!is.null(wanted)) {
            unknown <- setdiff(wanted, rownames(counts))
            if (length(unknown)) {
                .stop("'--genes' file '", opt$genes, "' names ",
                      length(unknown), " of its ", length(wanted), " genes ",
                      "that are not in the input: ", .some(unknown))
            }
            keep <- keep & rownames(counts) %in% wanted
            record$genes_file <- opt$genes
        }
        if (opt$min_cells > 0) {
            keep <- keep & scan$detected >= opt$min_cells
            record$min_cells <- opt$min_cells
        }
        if (!any(keep)) {
            .stop("no gene is left to fit after '--min-cells ",
                  opt$min_cells, "'")
        }
        genes <- NULL
        if (!all(keep)) {
            message("Selected ", sum(keep), " of ", length(keep), " genes")
            genes <- which(keep)
        }
        record$genes_in_input <- length(keep)
        list(genes = genes, cells = cells, record = record)
    }
    list(choose = choose)
}

# The fit, timed; with `finished` (.cli_finished()) the results file that
# a run stopped after its fit left, checked against this run and reused.
# Results on disk stay where the fit wrote them until the other files are
# written: a failure later leaves them there, for --resume.
.cli_fit <- function(run, opt, finished = NULL) {
    n_genes <- nrow(run$counts)
    n_cells <- ncol(run$counts)
    per <- run$per_cell
    rows <- if (is.null(per)) n_genes else switch(
        per$kind, all = n_genes, none = 0, genes = length(per$genes),
        top = min(per$n, n_genes))
    values <- 2 * as.double(rows) * n_cells
    if (!opt$hdf5 && !opt$h5ad && values > .large_table_values) {
        .cli_say(opt, sprintf(paste0(
            "The two genes x cells tables will hold %s values (about %s of ",
            "text before compression) and take long to write and read; ",
            "--h5ad or --hdf5 write binary files instead"),
            format(values, big.mark = ",", scientific = FALSE),
            .format_bytes(values * 20)))
    }
    if (!is.null(finished)) {
        fit <- read_quorvel_h5(finished)
        .cli_check_finished(fit, run, opt, finished)
        .cli_say(opt, "The fit of all ", n_genes, " genes is complete in '",
                 finished, "'; writing only the other results")
        return(list(fit = fit, elapsed = 0))
    }
    stored <- .stored_genes(run)
    .cli_say(opt, "Fitting ", n_genes - stored, " genes x ", n_cells,
             " cells with ", .cli_threads(opt),
             if (is.null(opt$threads)) {
                 if (opt$workers == 1) " worker" else " workers"
             } else if (opt$threads == 1) " thread" else " threads",
             if (stored) paste0(" (", stored, " of ", n_genes, " genes ",
                                "already stored by the interrupted run)"))
    started <- proc.time()[["elapsed"]]
    fit <- .fit_chosen(run)
    elapsed <- proc.time()[["elapsed"]] - started
    .cli_say(opt, sprintf("Fitted in %.1f s", elapsed))
    list(fit = fit, elapsed = elapsed)
}

# The lock of a run writing into `out`, beside it.
.cli_claim <- function(out) {
    path <- normalizePath(out, mustWork = FALSE)
    parent <- dirname(path)
    if (!dir.exists(parent) &&
        !dir.create(parent, recursive = TRUE, showWarnings = FALSE)) {
        .stop("cannot create the directory '", parent, "'")
    }
    lock <- file.path(parent, paste0(".", basename(path), ".lock"))
    .claim(lock, paste0("'--out' ('", out, "')"), "choose another --out")
    lock
}

# The results file of a fit that finished when its run was stopped later
# (writing the other files, a full disk, Ctrl-C, kill -9): with --resume it
# is reused, its path returned; without, the run is refused, as it would
# otherwise be lost. NULL when there is none.
.cli_finished <- function(opt, h5) {
    if (is.null(h5) || !file.exists(h5) ||
        dir.exists(.partial_dir(h5))) {
        return(NULL)
    }
    if (!opt$resume) {
        .stop("the fit of an earlier run with this --out is complete in '",
              h5, "', but its other results were not written; run again ",
              "with --resume to write only them, or remove it to start ",
              "again")
    }
    h5
}

# A finished fit is reused only by the run that made it.
.cli_check_finished <- function(fit, run, opt, file) {
    was <- .run_identity(list(rownames(fit$lik), colnames(fit$delta)),
                         fit$cell_totals, fit$params, fit$output$precision,
                         length(fit$mu), ncol(fit$delta))
    now <- .run_identity(dimnames(run$counts), run$totals, run$params,
                         if (opt$single) "single" else "double",
                         nrow(run$counts), ncol(run$counts))
    .check_identity(was, now, file)
}

# Writing the other results after a fit on disk: whatever stops it, the
# fit stays, and the message says where and how to finish.
.cli_keep_fit <- function(opt, h5, code) {
    if (!opt$hdf5) {
        return(code)
    }
    said <- FALSE
    say <- function() {
        if (!said && file.exists(h5)) {
            said <<- TRUE
            message("The fit is complete and kept in '", h5, "'; run ",
                    "again with --resume to write only the other results.")
        }
    }
    withCallingHandlers(code, error = function(e) say(),
                        interrupt = function(i) say())
}

# Gene names, one per line; blank lines and surrounding spaces ignored.
.cli_read_gene_list <- function(file) {
    if (!file.exists(file) || dir.exists(file)) {
        .stop("'--genes' file '", file, "' does not exist")
    }
    genes <- trimws(readLines(file, warn = FALSE, encoding = "UTF-8"))
    genes <- unique(genes[nzchar(genes)])
    if (!length(genes)) {
        .stop("'--genes' file '", file, "' names no genes")
    }
    genes
}

# Everything is written to a fresh directory beside the target and moved in
# at the end, so a failed run leaves earlier results as they were. The
# directory records the process that made it, so that a later run can
# remove it once that process is gone (killed, say).
.cli_staging <- function(out) {
    parent <- dirname(normalizePath(out, mustWork = FALSE))
    if (!dir.exists(parent) &&
        !dir.create(parent, recursive = TRUE, showWarnings = FALSE)) {
        .stop("cannot create the directory '", parent, "'")
    }
    .cli_remove_orphans(parent)
    staging <- tempfile(".quorvel-", tmpdir = parent)
    if (!dir.create(staging, showWarnings = FALSE) ||
        !.cli_mark_owner(staging)) {
        unlink(staging, recursive = TRUE)
        .stop("cannot write to '", parent, "'; make it writable or choose ",
              "another --out")
    }
    staging
}

# The file in a staging directory naming the process and host that made it.
.staging_owner <- ".quorvel-owner"

.cli_mark_owner <- function(dir) {
    isTRUE(tryCatch({
        writeLines(c(Sys.getpid(), Sys.info()[["nodename"]]),
                   file.path(dir, .staging_owner))
        TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE))
}

# Staging directories in `parent` whose run is gone. Only directories named
# as ours and marked by a process of this host are looked at; one whose
# process still runs, or whose mark cannot be read, is left alone (a
# directory being made has no mark yet).
.cli_remove_orphans <- function(parent) {
    dirs <- list.files(parent, pattern = "^\\.quorvel-[0-9a-f]+$",
                       all.files = TRUE, full.names = TRUE)
    host <- Sys.info()[["nodename"]]
    for (d in dirs[dir.exists(dirs)]) {
        mark <- file.path(d, .staging_owner)
        owner <- if (file.exists(mark)) {
            tryCatch(readLines(mark, warn = FALSE), error = function(e) NULL)
        }
        if (length(owner) != 2L || !identical(owner[[2L]], host) ||
            !grepl("^[0-9]+$", owner[[1L]])) {
            next
        }
        pid <- as.integer(owner[[1L]])
        if (!is.na(pid) && pid != Sys.getpid() &&
            isFALSE(.process_alive(pid))) {
            unlink(d, recursive = TRUE)
        }
    }
}

# TRUE if a process `pid` exists on this host, FALSE if not, NA if that
# cannot be told (then nothing is removed).
.process_alive <- function(pid) {
    if (dir.exists("/proc/self")) {
        return(dir.exists(file.path("/proc", pid)))
    }
    ps <- Sys.which("ps")
    if (!nzchar(ps)) {
        return(NA)
    }
    out <- suppressWarnings(system2(ps, c("-p", pid, "-o", "pid="),
                                    stdout = TRUE, stderr = FALSE))
    any(trimws(out) == as.character(pid))
}

.write_results <- function(fit, out, staging, input, elapsed, opt,
                           selection, counts = NULL, keep = function() NULL,
                           fitted = NULL) {
    path <- function(f) file.path(staging, f)
    hdf5 <- opt$hdf5
    say <- function(...) if (!opt$quiet) message(...)
    quietly <- function(code) if (opt$quiet) suppressMessages(code) else code
    dims <- dim(fit$delta)
    cells <- !isFALSE(opt$per_cell)
    if (!hdf5 && !opt$h5ad && cells) {
        say(.table_line("logexpr.tsv.gz", dims[1L], dims[2L]))
        .write_matrix_tsv(logexpr(fit), path("logexpr.tsv.gz"))
        say(.table_line("logexpr_var.tsv.gz", dims[1L], dims[2L]))
        .write_matrix_tsv(fit$var_delta, path("logexpr_var.tsv.gz"))
    }
    if (opt$h5ad) {
        # X is the counts as read, with the input's own annotations.
        ann <- quietly(.input_annotations(input, opt$layer, opt$transpose))
        write_h5ad(fit, path("results.h5ad"), counts = counts,
                   obs = ann$obs, var = ann$var)
    }
    genes <- quietly(.cli_genes_table(fit))
    say(.table_line("genes.tsv.gz", nrow(genes), ncol(genes)))
    .write_tsv_exact(genes, path("genes.tsv.gz"))
    .write_summary_png(fit, path("summary.png"))
    .write_run_txt(fit, input, elapsed, opt, selection, path("run.txt"))
    .move_results(out, staging, .cli_outputs(hdf5, opt$h5ad, cells), keep,
                  fitted)
}

# run.txt: what was read, chosen and fitted, one key and value a line.
.write_run_txt <- function(fit, input, elapsed, opt, selection, file) {
    hdf5 <- opt$hdf5
    p <- fit$params
    results <- c(if (hdf5) paste0("results.h5 (", fit$output$precision,
                                  " precision)"),
                 if (opt$h5ad) "results.h5ad",
                 if (!hdf5 && !opt$h5ad) "tsv")
    writeLines(c(
        paste0("quorvel\t", as.character(utils::packageVersion("Quorvel"))),
        paste0("input\t", input),
        if (!is.null(opt$layer)) paste0("layer\t", opt$layer),
        paste0("genes\t", length(fit$mu)),
        paste0("per_cell_genes\t", nrow(fit$delta)),
        paste0("cells\t", ncol(fit$delta)),
        paste0("genes_in_input\t", selection$genes_in_input),
        paste0("genes_file\t", if (is.null(selection$genes_file)) "none"
               else selection$genes_file),
        paste0("min_cells\t", if (is.null(selection$min_cells)) 0 else
            selection$min_cells),
        paste0("empty_cells_dropped\t", selection$empty_cells_dropped),
        paste0("var_min\t", format(p$var_min, digits = 15)),
        paste0("var_max\t", format(p$var_max, digits = 15)),
        paste0("bin_count\t", p$bin_count),
        paste0("prior_a\t", format(p$prior_a, digits = 15)),
        paste0("prior_b\t", format(p$prior_b, digits = 15)),
        paste0("results\t", paste(results, collapse = ", ")),
        paste0("genes_with_warnings\t", length(fit$warnings)),
        paste0("seconds\t", format(round(elapsed, 2)))),
        file)
}

# The results moved from the staging directory into `out`, with one
# message for what could not be moved.
# The results file of a fit on disk (`fitted`) is moved last, from where
# the fit wrote it: until then a stopped run leaves it there for --resume.
.move_results <- function(out, staging, outputs, keep, fitted = NULL) {
    path <- function(f) file.path(staging, f)
    outputs_all <- outputs
    if (!is.null(fitted)) {
        outputs <- setdiff(outputs, "results.h5")
    }
    if (!dir.exists(out) &&
        !dir.create(out, recursive = TRUE, showWarnings = FALSE)) {
        .stop("cannot create the output directory '", out, "'")
    }
    # Results of another kind from an earlier run (allowed by --force)
    # would no longer match; they go.
    stale <- file.path(out, setdiff(.cli_all_outputs(), outputs_all))
    unlink(stale[file.exists(stale)])
    target <- file.path(out, outputs)
    # One message, with the first reason given, instead of a warning per
    # file.
    why <- NULL
    note <- function(w) {
        if (is.null(why)) why <<- sub("^.*reason ", "", conditionMessage(w))
        invokeRestart("muffleWarning")
    }
    moved <- withCallingHandlers(file.rename(path(outputs), target),
                                 warning = note)
    if (!all(moved)) {
        # Another file system: copy instead.
        # file.copy() would copy into a directory of the target's name.
        todo <- which(!moved)
        ok <- !dir.exists(target[todo])
        ok[ok] <- withCallingHandlers(file.copy(path(outputs)[todo][ok],
                                                target[todo][ok],
                                                overwrite = TRUE),
                                      warning = note)
        if (!all(ok)) {
            # What did not move stays where it is, unmarked, so that no
            # later run takes it for an orphan.
            keep()
            unlink(path(.staging_owner))
            failed <- basename(target[todo][!ok])
            .stop("could not move ", .some(failed), " into '", out, "' (",
                  if (is.null(why)) "reason unknown" else why, "); ",
                  if (length(failed) == 1L) "it is" else "they are",
                  " kept in '", staging, "'")
        }
    }
    if (!is.null(fitted)) {
        final <- file.path(out, "results.h5")
        # Its per-cell results first: results.h5 in DIR always has them
        # beside it. A directory of them from an earlier run (--force) no
        # longer matches.
        cells <- .cells_dir(fitted)
        if (dir.exists(cells)) {
            unlink(.cells_dir(final), recursive = TRUE)
            why <- .quiet_rename(cells, .cells_dir(final))
            if (!is.null(why)) {
                .stop("could not move the results from '", cells, "' to '",
                      .cells_dir(final), "' (", why, ")")
            }
        }
        why <- .quiet_rename(fitted, final)
        if (!is.null(why)) {
            .stop("could not move the results from '", fitted, "' to '",
                  final, "' (", why, ")")
        }
        .sync_dir(out)
        # The directory the fit was written in, once empty (its lock goes
        # with the run).
        left <- list.files(dirname(fitted), all.files = TRUE, no.. = TRUE)
        if (!length(left) || identical(left, ".results.h5.lock")) {
            unlink(dirname(fitted), recursive = TRUE)
        }
        target <- c(file.path(out, outputs_all), .cells_dir(final))
    }
    target
}

# The command line's per-gene table: the fit's table with the 90 % interval.
.cli_level <- 0.9

.cli_genes_table <- function(fit) {
    tab <- as.data.frame(fit)
    bounds <- .var_interval(fit, .cli_level)
    tab$var_lower <- bounds$var_lower
    tab$var_upper <- bounds$var_upper
    tab$var_bins <- bounds$var_bins
    tab
}

# The closing lines of a command line run: the genes ranked first by
# var_lower.
.cli_print_variable <- function(fit, n = 10L) {
    tab <- .var_interval(fit, .cli_level, advise = FALSE)
    top <- utils::head(.rank_variable(tab), n)
    left_out <- sum(is.na(tab$var_lower))
    cat("\nMost variable genes, by var_lower (", format(100 * .cli_level),
        " % interval of var)", if (left_out) paste0("; ", left_out,
        " genes without a finite fit left out"), ":\n", sep = "")
    shown <- tab[top, , drop = FALSE]
    rownames(shown) <- NULL
    print(shown, digits = 4, row.names = FALSE)
    invisible(top)
}

# Two panels side by side: the overview and the weights of a few genes.
.write_summary_png <- function(fit, file) {
    grDevices::png(file, width = 1800, height = 800, res = 150)
    on.exit(grDevices::dev.off())
    op <- graphics::par(mfrow = c(1L, 2L), mar = c(4.5, 4.5, 3, 1))
    on.exit(graphics::par(op), add = TRUE, after = FALSE)
    plot(fit, type = "overview")
    plot(fit, type = "weights")
    invisible(file)
}

# Byte counts in messages, e.g. "1.2 GB".
.format_bytes <- function(bytes) {
    units <- c("bytes", "kB", "MB", "GB", "TB")
    k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1000)) + 1L))
    sprintf(if (k == 1L) "%.0f %s" else "%.1f %s", bytes / 1000^(k - 1L),
            units[k])
}
