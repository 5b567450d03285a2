# Results as AnnData: what Python's anndata reads from write_h5ad() and from
# `quorvel --h5ad` must be the fit, bit for bit. And the files users have
# (10x HDF5, h5ad) go through the command line.

skip_if_not_installed("rhdf5")
skip_if_not_installed("HDF5Array")

counts <- sim_counts(genes = 7L, cells = 11L)
# Names anndata must carry through unchanged.
rownames(counts)[2L] <- "HLA-DRA"
rownames(counts)[3L] <- "G\u00e8ne_3"
colnames(counts)[1L] <- "AAAC-1"
bins <- 8L
fit <- infer_expression(counts, bin_count = bins, progress = FALSE)
work <- withr::local_tempdir(.local_envir = environment())

# What anndata read from `file`, back in R's genes x cells orientation.
read_in_python <- function(file) {
    py <- python_anndata()
    skip_if(is.null(py), "python3 with anndata is not available")
    dir <- tempfile("dump", tmpdir = work)
    dir.create(dir)
    res <- system2(py, shQuote(c(test_path("python", "dump_h5ad.py"), file,
                                 dir)),
                   stdout = TRUE, stderr = TRUE)
    if (!is.null(attr(res, "status"))) {
        stop("dump_h5ad.py failed: ", paste(res, collapse = "\n"))
    }
    text <- function(name) {
        readLines(file.path(dir, paste0(name, ".txt")), encoding = "UTF-8")
    }
    bin <- function(name) {
        f <- file.path(dir, paste0(name, ".bin"))
        if (!file.exists(f)) return(NULL)
        readBin(f, "double", n = file.size(f) / 8, size = 8, endian = "little")
    }
    shape <- as.integer(text("shape"))
    genes <- text("var_names")
    cells <- text("obs_names")
    # Row-major cells x genes is column-major genes x cells.
    mat <- function(name) {
        v <- bin(name)
        if (!is.null(v)) {
            matrix(v, shape[2L], shape[1L], dimnames = list(genes, cells))
        }
    }
    types <- strsplit(text("types"), "\t", fixed = TRUE)
    var_columns <- text("var_columns")
    list(shape = shape, genes = genes, cells = cells, X = mat("X"),
         logexpr = mat("layer_logexpr"), logexpr_var = mat("layer_logexpr_var"),
         layers = text("layers"), var_columns = var_columns,
         obs_columns = text("obs_columns"),
         var = lapply(stats::setNames(nm = var_columns), function(col) {
             v <- bin(paste0("var_", col))
             if (is.null(v)) text(paste0("var_", col)) else v
         }),
         obs = lapply(stats::setNames(nm = text("obs_columns")),
                      function(col) {
             v <- bin(paste0("obs_", col))
             if (is.null(v)) text(paste0("obs_", col)) else v
         }),
         cell_total = bin("obs_cell_total"),
         lik = matrix(bin("lik"), shape[2L], byrow = TRUE),
         var_k = bin("var_k"), var_min = bin("param_var_min"),
         bin_count = bin("param_bin_count"),
         types = stats::setNames(vapply(types, `[`, "", 2L),
                                 vapply(types, `[`, "", 1L)))
}

# `x_type`: what anndata makes of X ("csr float64", "ndarray int32"), NA
# for no X; `var_first`: the input's var columns, before the fit's.
expect_anndata_is_fit <- function(got, fit, counts = NULL,
                                  x_type = NA_character_,
                                  var_first = character()) {
    expect_identical(got$shape, rev(dim(fit$delta)))
    expect_identical(got$genes, rownames(fit$delta))
    expect_identical(got$cells, colnames(fit$delta))
    expect_setequal(got$layers, c("logexpr", "logexpr_var"))
    ours <- c("mu", "var_mu", "var", "var_lower", "var_upper", "var_bins")
    expect_identical(got$var_columns, c(var_first, ours))
    le <- as.matrix(logexpr(fit))
    expect_identical(got$logexpr, le)
    expect_identical(got$logexpr_var, as.matrix(fit$var_delta))
    if (is.null(counts)) {
        expect_null(got$X)
    } else {
        expect_identical(got$X, `storage.mode<-`(as.matrix(counts), "double"))
    }
    expect_identical(unname(got$types["X"]), x_type)
    ref <- c(list(mu = fit$mu, var_mu = fit$var_mu, var = fit$var),
             var_interval(fit)[c("var_lower", "var_upper", "var_bins")])
    for (col in ours) {
        expect_identical(got$var[[col]], unname(ref[[col]]), label = col)
    }
    expect_identical(got$cell_total, fit$cell_totals)
    expect_identical(got$lik, unname(fit$lik))
    expect_identical(got$var_k, fit$var_k)
    expect_identical(got$var_min, fit$params$var_min)
    expect_identical(got$bin_count, as.double(fit$params$bin_count))
    # Every field with the type anndata gave it: scalars as scalars.
    want <- c("layers/logexpr" = "ndarray float64",
              "layers/logexpr_var" = "ndarray float64",
              stats::setNames(rep("float64", length(ours)),
                              paste0("var/", ours)),
              "obs/cell_total" = "float64",
              "uns/quorvel/interval_level" = "float64 float64",
              "uns/quorvel/params/var_min" = "float64 float64",
              "uns/quorvel/params/var_max" = "float64 float64",
              "uns/quorvel/params/bin_count" = "int32 int32",
              "uns/quorvel/params/prior_a" = "float64 float64",
              "uns/quorvel/params/prior_b" = "float64 float64")
    expect_identical(got$types[names(want)], want)
}

test_that("anndata reads every number of write_h5ad() as in the fit", {
    file <- file.path(work, "fit.h5ad")
    expect_identical(write_h5ad(fit, file), file)
    expect_anndata_is_fit(read_in_python(file), fit)
    # Results on disk are copied block by block, to the same numbers.
    withr::local_options(Quorvel.chunk_size = 3L)
    disk <- infer_expression(counts, bin_count = bins, progress = FALSE,
                             output = file.path(work, "fit.h5"))
    file2 <- file.path(work, "disk.h5ad")
    write_h5ad(disk, file2)
    expect_anndata_is_fit(read_in_python(file2), fit)
})

test_that("X holds the counts as given, with the annotations beside the fit", {
    obs <- data.frame(batch = factor(rep(c("b2", "b1"), length.out = 11L)),
                      n = seq_len(11L), row.names = colnames(counts))
    # Rows found by name whatever their order; 'var' taken in order.
    obs <- obs[11:1, ]
    var <- data.frame(symbol = rownames(counts), kept = TRUE,
                      mu = 0, stringsAsFactors = FALSE)
    sparse <- methods::as(counts * 1, "dgCMatrix")
    cases <- list(
        dense_int = list(x = counts, type = "ndarray int32"),
        sparse = list(x = sparse, type = "csr float64"),
        on_disk = list(x = HDF5Array::writeHDF5Array(
            counts * 1, file.path(work, "counts.h5"), "counts"),
            type = "ndarray float64"),
        # Sparse on disk, read in blocks of 3 genes.
        on_disk_sparse = list(x = HDF5Array::HDF5Array(
            file.path(work, "counts.h5"), "counts", as.sparse = TRUE),
            type = "csc float64"))
    withr::local_options(Quorvel.chunk_size = 3L)
    for (name in names(cases)) {
        file <- file.path(work, paste0("with-", name, ".h5ad"))
        write_h5ad(fit, file, counts = cases[[name]]$x, obs = obs, var = var)
        got <- read_in_python(file)
        # The input's 'mu' gives way to the fit's.
        expect_anndata_is_fit(got, fit, counts, cases[[name]]$type,
                              var_first = c("symbol", "kept"))
        expect_identical(got$obs_columns, c("batch", "n", "cell_total"))
        expect_identical(got$types[c("obs/batch", "obs/n", "var/symbol",
                                     "var/kept")],
                         c("obs/batch" = "object", "obs/n" = "int32",
                           "var/symbol" = "object", "var/kept" = "int32"))
        expect_identical(got$var$symbol, rownames(counts))
    }
    expect_identical(got$obs$batch,
                     as.character(obs[colnames(counts), "batch"]))
    expect_identical(got$obs$n, as.double(obs[colnames(counts), "n"]))
    expect_error(write_h5ad(fit, file.path(work, "x.h5ad"),
                            counts = counts[-1L, ]),
                 "'counts' must be the fit's genes x cells (7 x 11), not 6 x 11",
                 fixed = TRUE)
    expect_error(write_h5ad(fit, file.path(work, "x.h5ad"),
                            counts = counts[7:1, ]),
                 "the genes of 'counts' are not the fit's")
    expect_error(write_h5ad(fit, file.path(work, "x.h5ad"), obs = obs[-1L, ]),
                 "'obs' has 10 rows for 11 cells")
})

test_that("write_h5ad() refuses bad arguments and keeps existing files", {
    taken <- file.path(work, "taken.h5ad")
    writeLines("keep me", taken)
    expect_error(write_h5ad(fit, taken), "'file' already exists")
    expect_identical(readLines(taken), "keep me")
    expect_error(write_h5ad(list(), file.path(work, "x.h5ad")),
                 "'fit' must be a fit from infer_expression(), not list",
                 fixed = TRUE)
    expect_error(write_h5ad(fit, file.path(work, "no", "x.h5ad")),
                 "in a directory that does not exist")
    expect_error(write_h5ad(fit, c("a", "b")), "'file' must be a single")
})

test_that("10x HDF5 and h5ad inputs go through the command line", {
    skip_if_not_installed("DropletUtils")
    cli <- function(args) {
        msgs <- capture_messages(out <- capture.output(
            status <- quorvel_cli(args)))
        list(status = status, stderr = paste(msgs, collapse = ""))
    }
    sparse <- methods::as(counts * 1, "dgCMatrix")
    tenx <- file.path(work, "filtered_feature_bc_matrix.h5")
    suppressMessages(DropletUtils::write10xCounts(tenx, sparse,
                                                  version = "3"))
    out <- file.path(work, "from-10x")
    r <- cli(c(tenx, "--out", out, "--bins", bins, "--h5ad"))
    expect_identical(r$status, 0L)
    expect_match(r$stderr, "loaded '.*filtered_feature_bc_matrix.h5' into memory")
    expect_setequal(list.files(out), Quorvel:::.cli_outputs(h5ad = TRUE))
    expect_anndata_is_fit(read_in_python(file.path(out, "results.h5ad")), fit,
                          sparse, "csr float64",
                          var_first = c("gene_ids", "feature_types"))
    expect_true("results\tresults.h5ad" %in% readLines(file.path(out, "run.txt")))

    # Too large for memory: staged by gene in --staging, same fit.
    staging <- file.path(work, "staging")
    withr::with_options(list(Quorvel.input_memory = 0), {
        r <- cli(c(tenx, "--out", out, "--bins", bins, "--force", "--hdf5",
                   "--staging", staging))
    })
    expect_identical(r$status, 0L)
    expect_match(r$stderr, "too large to load .*staged it by gene into '.*staging")
    expect_identical(as.matrix(logexpr(read_quorvel_h5(
        file.path(out, "results.h5")))), logexpr(fit))
    expect_length(list.files(work, pattern = "^\\.quorvel-", all.files = TRUE), 0L)

    # An h5ad from Python, fitted from a layer, written back as h5ad.
    py <- python_anndata()
    skip_if(is.null(py), "python3 with anndata is not available")
    dir <- file.path(work, "h5ad-in")
    dir.create(dir)
    csv <- file.path(dir, "counts.csv")
    write.csv(counts, csv, fileEncoding = "UTF-8")
    res <- system2(py, shQuote(c(test_path("python", "make_h5ad.py"), csv, dir)),
                   stdout = TRUE, stderr = TRUE)
    expect_null(attr(res, "status"))
    out <- file.path(work, "from-h5ad")
    r <- cli(c(file.path(dir, "csr_int.h5ad"), "--layer", "csc_float",
               "--out", out, "--bins", bins, "--h5ad", "--quiet"))
    expect_identical(r$status, 0L)
    expect_identical(r$stderr, "")
    got <- read_in_python(file.path(out, "results.h5ad"))
    expect_anndata_is_fit(got, fit, counts, "csr float64",
                          var_first = "symbol")
    expect_identical(got$obs_columns, c("batch", "n_genes", "cell_total"))
    expect_identical(got$types[c("obs/batch", "obs/n_genes")],
                     c("obs/batch" = "object", "obs/n_genes" = "int32"))
    expect_identical(got$obs$batch, rep_len(c("b1", "b2"), 11L))
    expect_true("layer\tcsc_float" %in% readLines(file.path(out, "run.txt")))
})
