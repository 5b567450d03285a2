# Fuzzing of the native routine and of infer_expression(): case generators,
# the promised outcome of each case, and a runner that executes cases in
# child R processes so that a crash, a hang or a runaway allocation is
# caught and attributed to one case. Shared by tools/fuzz.R (long runs) and
# tests/testthat/test-fuzz-slice.R (a short slice in the test suite).
# Base R only, so it runs wherever the package's tests run.

qvf_routine <- "_Quorvel_get_gene_expression_level"
qvf_scalar_names <- c("var_min", "var_max", "bin_count", "prior_a", "prior_b")
qvf_core_names <- c("gene_counts", "cell_totals", qvf_scalar_names)
qvf_not_compatible <- c("Rcpp::not_compatible", "C++Error", "error",
                        "condition")

# Warnings the routine may raise, besides R's own coercion warnings for
# arguments that convert with loss.
qvf_core_warnings <- c(
    "^x = nan in normalization!$",
    "^subscript out of bounds \\(index [0-9]+ >= vector size [0-9]+\\)$",
    "^the log-mean fit did not converge ",
    "^imaginary parts discarded in coercion$",
    "^NAs introduced by coercion to integer range$")

qvf_special_doubles <- c(
    NaN, NA_real_, Inf, -Inf, -0, 0, 1, -1, 0.5, 2, 3, 10, 1e-8, 1e8,
    1e15, 1e300, -1e300, .Machine$double.xmax, -.Machine$double.xmax,
    .Machine$double.xmin, 2.225073858507201e-309, 4.9406564584124654e-324,
    -4.9406564584124654e-324, 2^31, -2^31, 2147483647, -2147483647, 2^53,
    1 + .Machine$double.eps, 1 - .Machine$double.eps / 2, 709.78, 745.2)

qvf_special_ints <- c(0L, 1L, -1L, 2L, 3L, 10L, 160L, NA_integer_,
                      .Machine$integer.max, -.Machine$integer.max)

qvf_pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]

# Mostly small lengths, some a few thousand long.
qvf_length <- function() {
    u <- stats::runif(1)
    n <- if (u < 0.08) 0L
         else if (u < 0.25) 1L
         else if (u < 0.85) sample.int(60L, 1L)
         else if (u < 0.97) sample.int(400L, 1L)
         else sample.int(3000L, 1L)
    min(n, getOption("qvf.max_length", 3000L))
}

qvf_counts <- function(n) {
    mean <- qvf_pick(c(0.05, 0.5, 3, 40, 2000))
    as.double(stats::rpois(n, mean))
}

qvf_totals <- function(n) {
    as.double(round(exp(stats::runif(n, 0, log(1e5)))))
}

# Doubles mixing plain values with special ones.
qvf_doubles <- function(n) {
    x <- switch(qvf_pick(c("counts", "totals", "special", "mixed", "normal")),
                counts = qvf_counts(n),
                totals = qvf_totals(n),
                special = qvf_pick(qvf_special_doubles, n),
                mixed = {
                    y <- qvf_counts(n)
                    at <- stats::runif(n) < 0.2
                    y[at] <- qvf_pick(qvf_special_doubles, sum(at))
                    y
                },
                normal = stats::rnorm(n, 0, qvf_pick(c(1, 1e3, 1e200))))
    x
}

qvf_types <- c("NULL", "logical", "integer", "double", "complex", "raw",
               "character", "list", "closure", "builtin", "special",
               "environment", "factor")

# A value of the given R type and length (length is ignored where it has no
# meaning, e.g. for functions).
qvf_value <- function(type, n) {
    switch(type,
           "NULL" = NULL,
           logical = qvf_pick(c(TRUE, FALSE, NA), n),
           integer = {
               if (stats::runif(1) < 0.2 && n > 0) seq_len(n)  # ALTREP sequence
               else qvf_pick(c(qvf_special_ints, 0:5), n)
           },
           double = {
               if (stats::runif(1) < 0.1 && n > 0) as.double(seq_len(n))
               else qvf_doubles(n)
           },
           complex = complex(real = qvf_doubles(n),
                             imaginary = qvf_pick(c(0, 0, 0, 1, -1, NaN), n)),
           raw = as.raw(sample.int(256L, n, replace = TRUE) - 1L),
           character = qvf_pick(c("1", "a", "", "NA", NA, "1e5", "-1"), n),
           list = {
               if (stats::runif(1) < 0.5) as.list(qvf_doubles(n))
               else lapply(seq_len(n), function(i) qvf_value("character", 1L))
           },
           closure = function(x) x,
           builtin = qvf_pick(list(sum, length, c, exp))[[1L]],
           special = qvf_pick(list(quote, `if`, `function`))[[1L]],
           environment = {
               e <- new.env()
               for (i in seq_len(min(n, 3L))) assign(paste0("v", i), i, e)
               e
           },
           factor = factor(qvf_pick(c("1", "2", "a"), n)))
}

qvf_any <- function() {
    type <- qvf_pick(qvf_types)
    n <- if (stats::runif(1) < 0.5) 1L else qvf_pick(c(0L, 1L, 2L, 3L, 10L))
    qvf_value(type, n)
}

# Scalars: mostly plausible, some special, a few of the wrong type or length.
qvf_scalar <- function(name, style) {
    plausible <- switch(name,
                        var_min = qvf_pick(c(1e-3, 1e-4, 0.01, 0.1, 1e-6)),
                        var_max = qvf_pick(c(50, 10, 100, 1, 1e3)),
                        bin_count = qvf_pick(c(2L, 3L, 5L, 10L, 20L, 40L)),
                        prior_a = qvf_pick(c(1, 0.5, 2, 10, 0)),
                        prior_b = qvf_pick(c(1, 0.5, 2, 10, 0)))
    if (style == "plausible") return(plausible)
    if (name == "bin_count") {
        return(switch(qvf_pick(c("int", "int", "double", "other")),
                      int = qvf_pick(c(-.Machine$integer.max, -5L, -1L, 0L,
                                       1L, 2L, 7L, 33L, 160L, NA_integer_)),
                      double = qvf_pick(c(-1, 0, 0.9, 1.5, 2.99, 8, NaN, NA,
                                          Inf, -Inf, 3e9, -3e9, -0, 1e-300)),
                      other = qvf_pick(list(TRUE, FALSE, NA, as.raw(3),
                                            3 + 0i, 4 + 1i, NaN + 0i,
                                            factor("5")))[[1L]]))
    }
    switch(qvf_pick(c("special", "special", "other")),
           special = qvf_pick(qvf_special_doubles),
           other = qvf_pick(list(TRUE, FALSE, NA, 1L, NA_integer_,
                                 as.raw(0), as.raw(2), 1 + 0i, 1 + 2i,
                                 NA_complex_, factor("x")))[[1L]])
}

# One case for the native routine. `mode` steers what is varied.
qvf_core_case <- function(mode, allow_huge = TRUE) {
    n <- qvf_length()
    args <- list(gene_counts = qvf_counts(n), cell_totals = qvf_totals(n))
    for (s in qvf_scalar_names) args[s] <- list(qvf_scalar(s, "plausible"))
    huge <- FALSE
    if (mode == "sane") {
        # Realistic input: every promise about the numbers applies.
        n <- sample.int(120L, 1L)
        totals <- qvf_totals(n) + 1
        frac <- qvf_pick(c(1e-4, 1e-3, 0.01, 0.1))
        args$cell_totals <- totals
        args$gene_counts <- as.double(pmin(stats::rpois(n, totals * frac),
                                           totals))
        if (sum(args$gene_counts) == 0) args$gene_counts[1L] <- 1
        args$var_min <- qvf_pick(c(1e-3, 1e-4, 0.01, 0.1))
        args$var_max <- args$var_min * qvf_pick(c(10, 100, 1e4, 5e4))
        args$bin_count <- qvf_pick(c(2L, 3L, 8L, 20L, 60L))
        args$prior_a <- qvf_pick(c(0.5, 1, 2, 10))
        args$prior_b <- qvf_pick(c(0.5, 1, 2, 10))
        if (stats::runif(1) < 0.3) args$gene_counts <- as.integer(args$gene_counts)
    } else if (mode == "numeric") {
        args$gene_counts <- qvf_doubles(n)
        if (stats::runif(1) < 0.6) args$cell_totals <- qvf_doubles(n)
        for (s in qvf_scalar_names) {
            if (stats::runif(1) < 0.4) args[s] <- list(qvf_scalar(s, "special"))
        }
    } else if (mode == "types") {
        for (a in sample(qvf_core_names, sample.int(3L, 1L))) {
            args[a] <- list(if (a %in% qvf_scalar_names) qvf_any()
                            else qvf_value(qvf_pick(qvf_types), qvf_length()))
        }
    } else if (mode == "lengths") {
        args$gene_counts <- qvf_counts(qvf_length())
        args$cell_totals <- qvf_totals(qvf_length())
        for (s in qvf_scalar_names) {
            if (stats::runif(1) < 0.25) {
                args[s] <- list(rep(args[[s]], qvf_pick(c(0L, 2L, 3L))))
            }
        }
    } else if (mode == "big") {
        if (stats::runif(1) < 0.5) {
            top <- getOption("qvf.max_length", 3000L)
            n <- sample(min(1000L, top):top, 1L)
            args$bin_count <- qvf_pick(c(1L, 2L, 3L, 5L))
        } else {
            n <- sample.int(3L, 1L)
            args$bin_count <- sample(200:2000, 1L)
        }
        args$gene_counts <- qvf_counts(n)
        args$cell_totals <- qvf_totals(n)
        if (stats::runif(1) < 0.3) args$gene_counts <- qvf_doubles(n)
    } else if (mode == "huge") {
        # Per-bin vectors far beyond the memory limit of the child: an R
        # error, never a crash. Only run under an address-space limit.
        huge <- TRUE
        n <- qvf_pick(c(1, 2, 5))
        args$bin_count <- qvf_pick(c(.Machine$integer.max, 1e9L, 5e8L))
        # Built in the child (see qvf_materialise), so plans stay small.
        args["gene_counts"] <- list(NULL)
        args$cell_totals <- n
    }
    list(target = "core", mode = mode, args = args, huge = huge,
         warn2 = stats::runif(1) < 0.1,
         repeat_call = mode == "sane" && stats::runif(1) < 0.3,
         gctorture = FALSE)
}

# Extra runs under gctorture for small sane inputs: a missing PROTECT shows
# up as a crash or a changed result.
qvf_gctorture_case <- function() {
    case <- qvf_core_case("sane")
    n <- sample.int(6L, 1L)
    case$args$cell_totals <- case$args$cell_totals[seq_len(n)]
    case$args$gene_counts <- case$args$gene_counts[seq_len(n)]
    case$args$cell_totals[is.na(case$args$cell_totals)] <- 50
    case$args$gene_counts[is.na(case$args$gene_counts)] <- 1
    case$args$bin_count <- qvf_pick(c(2L, 3L))
    case$mode <- "gctorture"
    case$gctorture <- TRUE
    case$warn2 <- FALSE
    case$repeat_call <- FALSE
    case
}

# --- infer_expression() -----------------------------------------------------

qvf_infer_arg_names <- c("counts", "cell_totals", "var_min", "var_max",
                         "bin_count", "prior_a", "prior_b", "BPPARAM",
                         "progress", "assay.type", "output", "precision")

qvf_count_matrix <- function(genes, cells, storage = "double") {
    m <- matrix(stats::rpois(genes * cells, qvf_pick(c(0.3, 3, 30))),
                genes, cells)
    if (genes > 0 && cells > 0) m[1L, ] <- m[1L, ] + 1L  # no empty cell
    storage.mode(m) <- storage
    if (stats::runif(1) < 0.5 && genes > 0) rownames(m) <- paste0("g", seq_len(genes))
    if (stats::runif(1) < 0.5 && cells > 0) colnames(m) <- paste0("c", seq_len(cells))
    m
}

# Counts of every accepted and many rejected forms. Sparse and
# SummarizedExperiment forms are built in the worker from a recipe, since
# their classes need the Suggests packages loaded.
qvf_infer_counts <- function(valid) {
    genes <- qvf_pick(c(1L, 2L, 3L, 5L))
    cells <- qvf_pick(c(1L, 2L, 4L, 9L, 25L))
    m <- qvf_count_matrix(genes, cells, qvf_pick(c("double", "integer")))
    form <- if (valid) qvf_pick(c("matrix", "matrix", "dgCMatrix", "dgeMatrix",
                                  "dgTMatrix", "SummarizedExperiment",
                                  "HDF5Array"))
            else qvf_pick(c("matrix", "dgCMatrix", "SummarizedExperiment",
                            "HDF5Array", "other"))
    if (!valid) {
        bad <- qvf_pick(c("na", "nan", "inf", "negative", "empty_rows",
                          "empty_cols", "zero_cell", "logical", "character",
                          "complex", "none"))
        if (bad %in% c("na", "nan", "inf", "negative")) {
            storage.mode(m) <- "double"
            m[sample.int(length(m), 1L)] <- switch(bad, na = NA, nan = NaN,
                                                    inf = qvf_pick(c(Inf, -Inf)),
                                                    negative = -1)
        } else if (bad == "empty_rows") {
            m <- m[0L, , drop = FALSE]
        } else if (bad == "empty_cols") {
            m <- m[, 0L, drop = FALSE]
        } else if (bad == "zero_cell") {
            m[, 1L] <- 0
        } else if (bad %in% c("logical", "character", "complex")) {
            storage.mode(m) <- bad
        }
    }
    if (form == "other") {
        return(list(recipe = "plain",
                    value = qvf_pick(list(NULL, 1:3, as.data.frame(m), list(m),
                                          "counts", sum, new.env(),
                                          factor(1:3), as.vector(m),
                                          array(m, c(dim(m), 1L))))[[1L]]))
    }
    list(recipe = form, value = m,
         assay = if (form == "SummarizedExperiment")
             qvf_pick(c("counts", "counts", "umi")) else NULL)
}

qvf_infer_case <- function(mode) {
    valid <- mode == "infer_valid"
    counts <- qvf_infer_counts(valid)
    cells <- if (is.matrix(counts$value)) ncol(counts$value) else 3L
    args <- list()
    if (valid) {
        if (stats::runif(1) < 0.5) {
            args$cell_totals <- colSums(counts$value) +
                qvf_pick(c(0, 1, 100), cells)
            if (!is.null(colnames(counts$value)) && stats::runif(1) < 0.5)
                names(args$cell_totals) <- colnames(counts$value)
        }
        args$var_min <- qvf_pick(c(1e-3, 0.01, 0.1))
        args$var_max <- args$var_min * qvf_pick(c(10, 1e3, 5e4))
        args$bin_count <- qvf_pick(c(2L, 3L, 7L, 20L, 160L))
        args$prior_a <- qvf_pick(c(0, 0.5, 1, 3))
        args$prior_b <- qvf_pick(c(0, 0.5, 1, 3))
        args$progress <- qvf_pick(c(TRUE, FALSE))
        if (stats::runif(1) < 0.5) args$bin_count <- as.double(args$bin_count)
        if (args$bin_count == 160) args$bin_count <- qvf_pick(c(160L, 6L))
        if (counts$recipe == "SummarizedExperiment") counts$assay <- "counts"
        # Results streamed to a file the worker names.
        if (stats::runif(1) < 0.3) args$output <- "<fresh>"
    } else {
        # Plausible values, then a few arguments broken in turn.
        args$var_min <- 1e-3
        args$var_max <- 50
        args$bin_count <- qvf_pick(c(2L, 5L))
        args$progress <- FALSE
        for (a in sample(c("cell_totals", "var_min", "var_max", "bin_count",
                           "prior_a", "prior_b", "BPPARAM", "progress",
                           "assay.type", "dots", "output", "precision"),
                         sample.int(2L, 1L))) {
            args[a] <- list(switch(
                a,
                cell_totals = qvf_pick(list(
                    rep(0, cells), rep(-1, cells), rep(NA_real_, cells),
                    rep(Inf, cells), rep(1e6, cells + 1L), numeric(0),
                    rep(1, cells), as.character(rep(1e6, cells)),
                    matrix(1e6, 1L, cells), stats::setNames(rep(1e6, cells),
                                                            rev(seq_len(cells))),
                    rep(TRUE, cells), list(1e6), NaN, 1e6))[[1L]],
                bin_count = qvf_pick(list(1L, 0L, -3L, 2.5, NA, Inf, 3e9, "5",
                                          c(2L, 3L), integer(0), TRUE, 5 + 0i,
                                          NULL))[[1L]],
                BPPARAM = qvf_pick(list(NULL, "serial", list(), 1L,
                                        function() 1))[[1L]],
                progress = qvf_pick(list(NA, "yes", 1, c(TRUE, FALSE),
                                         logical(0), NULL))[[1L]],
                assay.type = qvf_pick(list(NA_character_, 1L, c("a", "b"),
                                           "nope", character(0)))[[1L]],
                output = qvf_pick(list("<existing>", "<nodir>", NA_character_,
                                       "", 1, c("a.h5", "b.h5"),
                                       TRUE))[[1L]],
                precision = qvf_pick(list("half", NA, 1, "single",
                                          c("double", "single"),
                                          NULL))[[1L]],
                dots = qvf_pick(list(list(bins = 3L), list(4), list(cells = 1,
                                                                    x = 2))),
                qvf_pick(list(0, -1, NaN, NA, Inf, -Inf, "1", TRUE, 1:2,
                              numeric(0), NULL, 1 + 0i, list(1), 1e-320,
                              .Machine$double.xmax))[[1L]]))
        }
        if (is.double(args$var_min) && length(args$var_min) == 1L &&
            stats::runif(1) < 0.2)
            args$var_max <- args$var_min / 2
    }
    list(target = "infer", mode = mode, counts = counts, args = args,
         huge = FALSE, warn2 = FALSE, repeat_call = FALSE, gctorture = FALSE)
}

# --- the plan --------------------------------------------------------------

qvf_core_modes <- c(sane = 0.22, numeric = 0.26, types = 0.24, lengths = 0.14,
                    big = 0.06, huge = 0.02)

# `n` cases from `seed`; infer_expression() cases only when it exists in
# the installed package. Memory-hungry cases only with `allow_huge`.
qvf_plan <- function(n, seed, with_infer, allow_huge = TRUE,
                     infer_share = 0.2, gctorture_share = 0.01,
                     max_length = 3000L, modes = qvf_core_modes) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
    op <- options(qvf.max_length = max_length)
    on.exit(options(op), add = TRUE)
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    if (!allow_huge) modes <- modes[names(modes) != "huge"]
    cases <- vector("list", n)
    for (i in seq_len(n)) {
        u <- stats::runif(1)
        cases[[i]] <- if (with_infer && u < infer_share) {
            qvf_infer_case(qvf_pick(c("infer_valid", "infer_invalid")))
        } else if (u > 1 - gctorture_share) {
            qvf_gctorture_case()
        } else {
            qvf_core_case(sample(names(modes), 1L, prob = modes), allow_huge)
        }
        cases[[i]]$id <- i
    }
    cases
}

# --- promised outcome of a native call ---------------------------------------

qvf_coercible <- c("logical", "integer", "double", "complex", "raw")

# Conversion errors in the wrapper's order (last argument first); NULL when
# every argument converts. Returns the exact message expected.
qvf_expected_conversion_error <- function(args) {
    for (s in rev(qvf_scalar_names)) {
        x <- args[[s]]
        len <- length(x)
        if (len != 1L) return(sprintf("Expecting a single value: [extent=%i].", len))
        if (!typeof(x) %in% qvf_coercible) {
            target <- if (s == "bin_count") "integer" else "double"
            return(sprintf("Not compatible with requested type: [type=%s; target=%s].",
                           typeof(x), target))
        }
    }
    for (v in c("cell_totals", "gene_counts")) {
        x <- args[[v]]
        if (!typeof(x) %in% qvf_coercible) {
            return(sprintf("Not compatible with requested type: [type=%s; target=double].",
                           typeof(x)))
        }
    }
    NULL
}

qvf_as_int <- function(x) suppressWarnings(as.integer(unclass(x)))
qvf_as_dbl <- function(x) suppressWarnings(as.double(if (is.raw(x)) as.integer(x) else unclass(x)))

# TRUE when the promises about the numbers apply: finite positive counts
# and totals of the same length, a sound grid and priors.
qvf_is_sane <- function(args) {
    g <- args$gene_counts
    n <- args$cell_totals
    if (!is.numeric(g) || !is.numeric(n) || is.object(g) || is.object(n)) return(FALSE)
    sc <- lapply(args[qvf_scalar_names], function(x) x)
    if (any(lengths(sc) != 1L) || !all(vapply(sc, is.numeric, NA))) return(FALSE)
    vmin <- sc$var_min; vmax <- sc$var_max; K <- sc$bin_count
    length(g) == length(n) && length(n) >= 1L &&
        all(is.finite(g)) && all(g >= 0) && sum(g) > 0 &&
        all(is.finite(n)) && all(n >= 1) && all(g <= n) && max(n) <= 1e6 &&
        is.finite(vmin) && is.finite(vmax) && vmin >= 1e-4 && vmax > vmin &&
        vmax <= 1e4 && is.finite(K) && K >= 2 && K <= 1000 && K == round(K) &&
        is.finite(sc$prior_a) && is.finite(sc$prior_b) &&
        sc$prior_a > 0 && sc$prior_b > 0 && sc$prior_a <= 100 && sc$prior_b <= 100
}

# Problems with a result of the native routine, as a character vector.
qvf_check_result <- function(res, N, K) {
    p <- character()
    want <- c("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k")
    if (!is.list(res) || is.object(res)) return("result is not a plain list")
    if (!identical(names(res), want))
        return(paste("names are", paste(names(res), collapse = ",")))
    lens <- c(1L, 1L, 1L, N, N, K, K)
    for (j in seq_along(want)) {
        x <- res[[j]]
        if (!is.double(x) || !is.null(attributes(x)) || length(x) != lens[j])
            p <- c(p, sprintf("%s: %s of length %d, want double of length %d",
                              want[j], typeof(x), length(x), lens[j]))
    }
    p
}

# Properties of a result on sane input.
qvf_check_sane <- function(res, args) {
    p <- character()
    vals <- unlist(res, use.names = FALSE)
    if (!all(is.finite(vals))) {
        bad <- names(res)[vapply(res, function(x) !all(is.finite(x)), NA)]
        return(paste("non-finite values in", paste(bad, collapse = ",")))
    }
    K <- qvf_as_int(args$bin_count)
    if (abs(sum(res$lik) - 1) > 1e-9) p <- c(p, sprintf("sum(lik) = %.17g", sum(res$lik)))
    if (any(res$lik < 0)) p <- c(p, "negative lik")
    if (res$var_k[1L] != qvf_as_dbl(args$var_min)) p <- c(p, "var_k[1] != var_min")
    if (abs(res$var_k[K] / qvf_as_dbl(args$var_max) - 1) > 1e-12)
        p <- c(p, sprintf("var_k[K] = %.17g, var_max = %.17g", res$var_k[K],
                          qvf_as_dbl(args$var_max)))
    # A grid narrower than a few ulps per bin cannot increase strictly.
    narrow <- qvf_as_dbl(args$var_max) / qvf_as_dbl(args$var_min) - 1 < K * 1e-12
    if (any(diff(res$var_k) < 0) || (!narrow && any(diff(res$var_k) <= 0)))
        p <- c(p, "var_k not increasing")
    if (any(res$var_delta <= 0) || res$var_mu <= 0 || res$var <= 0)
        p <- c(p, "non-positive variance")
    if (res$var < min(res$var_k) * (1 - 1e-12) || res$var > max(res$var_k) * (1 + 1e-12))
        p <- c(p, "var outside the grid")
    p
}

# Deep copies of the vector arguments, so that a routine writing into its
# input is noticed (functions and environments are compared as they are).
qvf_copy <- function(a) {
    lapply(a, function(x) if (is.atomic(x)) unserialize(serialize(x, NULL)) else x)
}

# Runs one case in this process and returns list(status, detail, elapsed).
# status: "ok", or "FAIL" with the broken promise in detail.
qvf_run_case <- function(case) {
    t0 <- proc.time()[["elapsed"]]
    out <- tryCatch(
        if (case$target == "core") qvf_run_core(case) else qvf_run_infer(case),
        error = function(e) list(status = "FAIL",
                                 detail = paste("harness:", conditionMessage(e))))
    out$elapsed <- proc.time()[["elapsed"]] - t0
    out
}

# Calls f() under warn = 2, or else handing each warning (then muffled) to
# on_warning; an error is returned as its condition.
qvf_call_warned <- function(f, warn2, on_warning) {
    tryCatch({
        if (warn2) {
            op <- options(warn = 2)
            on.exit(options(op), add = TRUE)
            f()
        } else {
            withCallingHandlers(f(), warning = function(w) {
                on_warning(w)
                invokeRestart("muffleWarning")
            })
        }
    }, error = function(e) e)
}

# Calls f(), collecting warnings (muffled) unless warn = 2 applies.
qvf_capture <- function(f, warn2) {
    warns <- character()
    n_warn <- 0L
    value <- qvf_call_warned(f, warn2, function(w) {
        n_warn <<- n_warn + 1L
        if (length(warns) < 20L) warns <<- union(warns, conditionMessage(w))
    })
    list(value = value, warnings = warns, n_warn = n_warn)
}

# The routine of an earlier build (QVF_BEFORE_SO, a copy of its library
# under a name other than Quorvel's), found by symbol: its internal calls
# bind within it.
qvf_before_routine <- local({
    f <- NULL
    function(so) {
        if (is.null(f)) f <<- getNativeSymbolInfo(qvf_routine, dyn.load(so))
        f
    }
})

# Everything a call shows: its value (an error as its class and message),
# every warning in order, and the lines written to the error console.
qvf_trace <- function(f, warn2) {
    warns <- character()
    lines <- character()
    con <- textConnection("lines", "w", local = TRUE)
    sink(con, type = "message")
    value <- tryCatch(
        # Appended in place: c() would copy the whole vector per warning,
        # quadratic in cases with 10^5 warnings.
        qvf_call_warned(f, warn2, function(w) {
            warns[length(warns) + 1L] <<- conditionMessage(w)
        }),
        finally = {
            sink(type = "message")
            close(con)
        })
    if (inherits(value, "error")) {
        value <- list(class = class(value), message = conditionMessage(value))
    }
    list(value = value, warnings = warns, console = lines)
}

# The long vectors of a memory case: counts 0, 1, 2, ... and totals of 100.
qvf_materialise <- function(case) {
    if (isTRUE(case$huge)) {
        n <- case$args$cell_totals
        case$args$gene_counts <- as.double(seq_len(n) %% 3)
        case$args$cell_totals <- rep(100, n)
    }
    case
}

qvf_run_core <- function(case) {
    f <- getNativeSymbolInfo(qvf_routine, "Quorvel")
    case <- qvf_materialise(case)
    a <- case$args
    before <- qvf_copy(a)
    g <- a$gene_counts; n <- a$cell_totals; v1 <- a$var_min; v2 <- a$var_max
    K <- a$bin_count; pa <- a$prior_a; pb <- a$prior_b
    call <- function() .Call(f, g, n, v1, v2, K, pa, pb)
    got <- if (isTRUE(case$gctorture)) {
        # Torture only the call itself: the harness around it would take
        # minutes under it.
        qvf_capture(function() {
            gctorture(TRUE)
            on.exit(gctorture(FALSE))
            .Call(f, g, n, v1, v2, K, pa, pb)
        }, FALSE)
    } else {
        qvf_capture(call, case$warn2)
    }
    p <- character()
    res <- got$value
    if (!identical(a, before)) p <- c(p, "an argument was modified in place")
    p <- c(p, qvf_judge_core(case, res, got$warnings))
    if (!length(p) && isTRUE(case$repeat_call) && !inherits(res, "error")) {
        again <- qvf_capture(call, FALSE)$value
        if (!identical(again, res)) p <- c(p, "a second identical call gave another result")
    }
    if (isTRUE(case$gctorture) && !inherits(res, "error") && !length(p)) {
        plain <- qvf_capture(call, FALSE)$value
        if (!identical(plain, res)) p <- c(p, "result under gctorture differs")
    }
    before_so <- Sys.getenv("QVF_BEFORE_SO")
    if (!length(p) && nzchar(before_so) && !isTRUE(case$gctorture) && !isTRUE(case$huge)) {
        fb <- qvf_before_routine(before_so)
        ours <- qvf_trace(call, case$warn2)
        theirs <- qvf_trace(function() .Call(fb, g, n, v1, v2, K, pa, pb), case$warn2)
        # Which NaN a commutative operation passes on is the compiler's
        # choice, so an NA given as input (a NaN with a payload) may come
        # out as NA in one build and NaN in the other. The R functions
        # refuse NA input; only the raw routine sees such payloads.
        if (!identical(ours, theirs) && qvf_has_na_payload(list(g, n, v1, v2, K, pa, pb)) &&
            identical(qvf_plain_nan(ours), qvf_plain_nan(theirs))) theirs <- ours
        if (!identical(ours, theirs)) {
            what <- names(ours)[!mapply(identical, ours, theirs)]
            p <- c(p, paste("differs from the earlier build in", paste(what, collapse = ", ")))
        }
    }
    list(status = if (length(p)) "FAIL" else "ok",
         detail = if (length(p)) paste(p, collapse = "; ")
                  else qvf_outcome_label(res, got$n_warn))
}

# Doubles with every NA turned into a plain NaN, through lists.
qvf_plain_nan <- function(x) {
    if (is.list(x)) return(lapply(x, qvf_plain_nan))
    if (is.double(x)) x[is.na(x)] <- NaN
    if (is.complex(x)) x[is.na(x)] <- complex(real = NaN, imaginary = NaN)
    x
}

# An NA of any atomic type reaches the routine as a double NA.
qvf_has_na_payload <- function(args) {
    any(vapply(args, function(a) is.atomic(a) && any(is.na(a) & !is.nan(a)),
               logical(1)))
}

qvf_outcome_label <- function(res, n_warn = 0L) {
    if (inherits(res, "error")) {
        paste0("error[", class(res)[1L], "]: ", substr(conditionMessage(res), 1L, 80L))
    } else {
        paste0("result", if (n_warn) paste0(" +", n_warn, " warnings") else "")
    }
}

# Compares an outcome with what was promised for these arguments.
qvf_judge_core <- function(case, res, warns) {
    a <- case$args
    msg <- if (inherits(res, "error")) conditionMessage(res) else NULL
    cls <- class(res)
    conv <- qvf_expected_conversion_error(a)
    if (isTRUE(case$warn2) && inherits(res, "error") &&
        startsWith(msg, "(converted from warning) ")) {
        # Under warn = 2 any promised warning may end the call instead.
        w <- sub("^\\(converted from warning\\) ", "", msg)
        if (!any(vapply(qvf_core_warnings, grepl, NA, x = w)))
            return(paste("unexpected warning turned error:", w))
        if (!identical(cls, c("simpleError", "error", "condition")))
            return(paste("converted warning has class", paste(cls, collapse = ",")))
        return(character())
    }
    if (!is.null(conv)) {
        if (!inherits(res, "error")) return(paste("no error, expected:", conv))
        if (!identical(msg, conv))
            return(sprintf("message '%s', expected '%s'", msg, conv))
        if (!identical(cls, qvf_not_compatible))
            return(paste("class", paste(cls, collapse = ",")))
        return(character())
    }
    K <- qvf_as_int(a$bin_count)
    N <- length(a$cell_totals)
    if (is.na(K) || K < 0) {
        if (!inherits(res, "error") || msg != "negative length vectors are not allowed")
            return(paste("expected the negative length error, got",
                         qvf_outcome_label(res)))
        return(character())
    }
    if (inherits(res, "error")) {
        # Out of memory is a clean outcome for long per-bin vectors (and
        # anything under the memory cases' address-space limit).
        if ((isTRUE(case$huge) || K >= 1e7) &&
            grepl("bad_alloc|cannot allocate|vector memory|length error",
                  msg, ignore.case = TRUE))
            return(character())
        return(paste("unexpected error:", paste(cls, collapse = ","), msg))
    }
    p <- qvf_check_result(res, N, K)
    bad_w <- warns[!vapply(warns, function(w) any(vapply(qvf_core_warnings, grepl,
                                                      NA, x = w)), NA)]
    if (length(bad_w)) p <- c(p, paste("unexpected warning:", bad_w[1L]))
    if (any(grepl("^subscript out of bounds", warns)) &&
        length(a$gene_counts) >= N)
        p <- c(p, "subscript warning without a short gene_counts")
    if (!length(p) && qvf_is_sane(a)) {
        if (length(warns)) p <- c(p, paste("warning on sane input:", warns[1L]))
        p <- c(p, qvf_check_sane(res, a))
    }
    p
}

# --- infer_expression() outcome ----------------------------------------------

qvf_build_counts <- function(counts) {
    m <- counts$value
    switch(counts$recipe,
           plain = m,
           matrix = m,
           dgCMatrix = methods::as(methods::as(m, "dMatrix"), "CsparseMatrix"),
           dgeMatrix = methods::as(methods::as(m, "dMatrix"), "unpackedMatrix"),
           dgTMatrix = methods::as(methods::as(m, "dMatrix"), "TsparseMatrix"),
           HDF5Array = {
               if (!is.numeric(m) || !length(m)) m
               else HDF5Array::writeHDF5Array(
                   m, tempfile(fileext = ".h5"), "counts",
                   with.dimnames = !is.null(dimnames(m)))
           },
           SummarizedExperiment = {
               assays <- list(m)
               names(assays) <- counts$assay
               SummarizedExperiment::SummarizedExperiment(assays = assays)
           })
}

qvf_arg_pattern <- paste0("'(", paste(gsub(".", "\\.", qvf_infer_arg_names,
                                           fixed = TRUE), collapse = "|"),
                          ")'|unused argument")

qvf_run_infer <- function(case) {
    ns <- asNamespace("Quorvel")
    if (case$counts$recipe %in% c("dgCMatrix", "dgeMatrix", "dgTMatrix") &&
        !requireNamespace("Matrix", quietly = TRUE))
        return(list(status = "ok", detail = "skipped: no Matrix"))
    if (case$counts$recipe == "SummarizedExperiment" &&
        !requireNamespace("SummarizedExperiment", quietly = TRUE))
        return(list(status = "ok", detail = "skipped: no SummarizedExperiment"))
    h5 <- case$counts$recipe == "HDF5Array" || is.character(case$args$output) ||
        !is.null(case$args$precision)
    if (h5 && !requireNamespace("HDF5Array", quietly = TRUE))
        return(list(status = "ok", detail = "skipped: no HDF5Array"))
    counts <- qvf_build_counts(case$counts)
    a <- case$args
    if (is.character(a$output) && length(a$output) == 1L && !is.na(a$output)) {
        a$output <- switch(a$output,
                           "<fresh>" = tempfile(fileext = ".h5"),
                           "<existing>" = {
                               f <- tempfile(fileext = ".h5")
                               writeLines("earlier", f)
                               f
                           },
                           "<nodir>" = file.path(tempfile(), "r.h5"),
                           a$output)
    }
    dots <- a$dots
    a$dots <- NULL
    call_args <- c(list(counts), a, dots)
    got <- qvf_capture(function() do.call(ns$infer_expression, call_args), FALSE)
    res <- got$value
    p <- character()
    if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        if (!inherits(res, "simpleError"))
            p <- c(p, paste("error of class", paste(class(res), collapse = ","),
                            ":", msg))
        else if (!grepl(qvf_arg_pattern, msg))
            p <- c(p, paste("error names no argument:", msg))
        else if (case$mode == "infer_valid")
            p <- c(p, paste("valid input refused:", msg))
    } else {
        p <- c(p, qvf_check_infer_result(res, counts, case))
    }
    fit_w <- grepl("genes raised warnings during the fit", got$warnings)
    # Zero priors leave an all-zero gene without a defined fit, which the
    # result reports through that warning.
    zero_prior <- identical(as.double(a$prior_a), 0) || identical(as.double(a$prior_b), 0)
    if (case$mode == "infer_valid" && length(got$warnings) &&
        !(zero_prior && all(fit_w)))
        p <- c(p, paste("warning on valid input:", got$warnings[1L]))
    else if (any(!fit_w))
        p <- c(p, paste("unexpected warning:", got$warnings[!fit_w][1L]))
    if (inherits(res, "quorvel") && anyNA(res$mu) && !any(fit_w))
        p <- c(p, sprintf("NaN mu for %d gene(s) without a warning", sum(is.na(res$mu))))
    list(status = if (length(p)) "FAIL" else "ok",
         detail = if (length(p)) paste(p, collapse = "; ")
                  else qvf_outcome_label(res, got$n_warn))
}

qvf_check_infer_result <- function(res, counts, case) {
    is_se <- methods::is(counts, "SummarizedExperiment")
    if (inherits(res, "quorvel") && !is.null(res$output)) {
        for (nm in c("delta", "var_delta"))
            res[[nm]] <- as.matrix(res[[nm]])
        if (!identical(as.matrix(Quorvel::logexpr(res)), res$delta + unname(res$mu)))
            return("the stored logexpr is not mu + delta")
    }
    fit <- if (is_se) {
        md <- S4Vectors::metadata(res)$quorvel
        if (is.null(md)) return("SummarizedExperiment result without metadata()$quorvel")
        NULL
    } else res
    if (is_se) {
        if (!methods::is(res, "SummarizedExperiment")) return("SE in, no SE out")
        need <- c("logexpr", "logexpr_var")
        if (!all(need %in% SummarizedExperiment::assayNames(res)))
            return("SE result lacks the logexpr assays")
        return(character())
    }
    if (!inherits(fit, "quorvel")) return(paste("result of class", class(fit)[1L]))
    G <- nrow(counts); C <- ncol(counts)
    K <- as.integer(case$args$bin_count %||% 160L)
    p <- character()
    shape <- list(mu = G, var_mu = G, var = G, var_k = K)
    for (nm in names(shape)) {
        if (!is.double(fit[[nm]]) || length(fit[[nm]]) != shape[[nm]])
            p <- c(p, sprintf("%s has length %d, want %d", nm, length(fit[[nm]]),
                              shape[[nm]]))
    }
    mats <- list(delta = c(G, C), var_delta = c(G, C), lik = c(G, K))
    for (nm in names(mats)) {
        if (!is.matrix(fit[[nm]]) || !identical(dim(fit[[nm]]), as.integer(mats[[nm]])))
            p <- c(p, sprintf("%s is not a %d x %d matrix", nm, mats[[nm]][1L],
                              mats[[nm]][2L]))
    }
    if (length(p)) return(p)
    # Each gene is exactly one native call on its counts and the totals.
    totals <- fit$cell_totals
    g <- sample.int(G, 1L)
    row <- as.double(as.matrix(counts[g, , drop = FALSE]))
    f <- getNativeSymbolInfo(qvf_routine, "Quorvel")
    direct <- suppressWarnings(.Call(f, row, as.double(totals),
                                     fit$params$var_min, fit$params$var_max,
                                     as.integer(fit$params$bin_count),
                                     fit$params$prior_a, fit$params$prior_b))
    same <- identical(unname(fit$mu[g]), direct$mu) &&
        identical(unname(fit$var_delta[g, ]), direct$var_delta) &&
        identical(unname(fit$delta[g, ]), direct$delta) &&
        identical(unname(fit$lik[g, ]), direct$lik)
    if (!same) p <- c(p, sprintf("gene %d differs from a direct native call", g))
    p
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# --- running cases in child processes ---------------------------------------

# Worker loop: runs the cases in `case_file` from index `from`, appending
# one line per event to `progress_file` so the parent can tell which case
# was running when the process died or stalled.
qvf_worker <- function(case_file, progress_file, from) {
    cases <- readRDS(case_file)
    con <- file(progress_file, open = "a")
    on.exit(close(con))
    emit <- function(...) {
        cat(..., "\n", file = con, sep = "")
        flush(con)
    }
    emit("P\t", Sys.getpid())
    invisible(suppressPackageStartupMessages(loadNamespace("Quorvel")))
    for (i in seq.int(from, length(cases))) {
        emit("S\t", i, "\t", format(as.numeric(Sys.time()), digits = 15))
        r <- qvf_run_case(cases[[i]])
        detail <- gsub("[\t\r\n]+", " ", r$detail)
        emit("E\t", i, "\t", r$status, "\t", sprintf("%.3f", r$elapsed), "\t", detail)
    }
    emit("DONE")
}

# Complete lines only: a line the child is still writing is read next time.
qvf_read_progress <- function(path) {
    size <- file.size(path)
    if (is.na(size) || size == 0) return(character())
    bytes <- readBin(path, "raw", size)
    ends <- which(bytes == as.raw(10L))
    if (!length(ends)) return(character())
    text <- rawToChar(bytes[seq_len(ends[length(ends)] - 1L)])
    strsplit(text, "\n", fixed = TRUE)[[1L]]
}

# Runs `cases` in up to `jobs` child Rscript processes, each under an
# address-space limit of `mem_mb` (0: none) and a per-case wall-clock bound
# of `timeout` seconds. A child that dies or stalls is replaced and the
# case it was running is recorded as CRASH or HANG. Returns a data frame,
# one row per case.
qvf_run <- function(cases, jobs = 1L, timeout = 30, mem_mb = 3000,
                    max_time = Inf, work_dir = tempfile("qvfuzz"),
                    lib_file = NULL, batch_size = 100L, verbose = FALSE) {
    if (.Platform$OS.type != "unix") stop("child processes need a Unix shell")
    dir.create(work_dir, showWarnings = FALSE, recursive = TRUE)
    lib_file <- lib_file %||% qvf_lib_file()
    rscript <- file.path(R.home("bin"), "Rscript")
    n <- length(cases)
    status <- rep(NA_character_, n)
    detail <- rep(NA_character_, n)
    elapsed <- rep(NA_real_, n)
    batches <- split(seq_len(n), ceiling(seq_len(n) / batch_size))
    queue <- seq_along(batches)
    slots <- list()
    started <- proc.time()[["elapsed"]]
    seq_no <- 0L

    launch <- function(b, from) {
        seq_no <<- seq_no + 1L
        tag <- sprintf("b%04d-%03d", b, seq_no)
        case_file <- file.path(work_dir, paste0(tag, ".rds"))
        saveRDS(cases[batches[[b]]], case_file)
        progress <- file.path(work_dir, paste0(tag, ".progress"))
        err <- file.path(work_dir, paste0(tag, ".stderr"))
        expr <- sprintf(
            ".libPaths(%s); source(%s); qvf_worker(%s, %s, %dL)",
            paste(deparse(.libPaths()), collapse = ""), deparse(lib_file),
            deparse(case_file), deparse(progress), from)
        limit <- if (mem_mb > 0) sprintf("ulimit -v %d; ", as.integer(mem_mb * 1024)) else ""
        cmd <- sprintf("%s%s --vanilla -e %s >/dev/null 2>>%s; printf 'EXIT\\t%%s\\n' $? >> %s",
                       limit, shQuote(rscript), shQuote(expr), shQuote(err),
                       shQuote(progress))
        system2("/bin/sh", c("-c", shQuote(cmd)), wait = FALSE)
        list(batch = b, progress = progress, stderr = err, pid = NA_integer_,
             seen = 0L, current = NA_integer_, since = NA_real_,
             launched = proc.time()[["elapsed"]], from = from)
    }

    finish_slot <- function(s, lines) {
        # Record events of a slot; returns the slot, NULL when its batch is done.
        idx <- batches[[s$batch]]
        for (ln in lines) {
            f <- strsplit(ln, "\t", fixed = TRUE)[[1L]]
            if (f[1L] == "P") s$pid <- as.integer(f[2L])
            else if (f[1L] == "S") { s$current <- as.integer(f[2L]); s$since <- proc.time()[["elapsed"]] }
            else if (f[1L] == "E") {
                j <- idx[as.integer(f[2L])]
                status[j] <<- f[3L]; elapsed[j] <<- as.numeric(f[4L])
                detail[j] <<- if (length(f) >= 5L) f[5L] else ""
                s$current <- NA_integer_
            } else if (f[1L] == "DONE") s$done <- TRUE
            else if (f[1L] == "EXIT") s$exit <- as.integer(f[2L])
        }
        s
    }

    repeat {
        while (length(slots) < jobs && length(queue) &&
               proc.time()[["elapsed"]] - started < max_time) {
            slots[[length(slots) + 1L]] <- launch(queue[1L], 1L)
            queue <- queue[-1L]
        }
        if (!length(slots)) break
        Sys.sleep(0.02)
        keep <- list()
        for (s in slots) {
            lines <- qvf_read_progress(s$progress)
            new <- if (length(lines) > s$seen) lines[(s$seen + 1L):length(lines)] else character()
            s$seen <- length(lines)
            s <- finish_slot(s, new)
            idx <- batches[[s$batch]]
            if (!is.null(s$exit)) {
                if (!isTRUE(s$done)) {
                    # Died: blame the running case, or the start-up if none.
                    k <- if (!is.na(s$current)) s$current else NA_integer_
                    tail_err <- qvf_tail(s$stderr)
                    if (is.na(k)) {
                        stop("a fuzz worker failed to start (exit ", s$exit, "): ", tail_err)
                    }
                    j <- idx[k]
                    status[j] <- if (isTRUE(s$killed)) "HANG" else "CRASH"
                    detail[j] <- if (isTRUE(s$killed))
                        sprintf("no answer within %g s", timeout)
                    else sprintf("R died (exit %d): %s", s$exit, tail_err)
                    elapsed[j] <- proc.time()[["elapsed"]] - s$since
                    if (k < length(idx) && proc.time()[["elapsed"]] - started < max_time)
                        keep[[length(keep) + 1L]] <- qvf_relaunch(launch, s, k + 1L)
                }
                next
            }
            if (!is.na(s$current) && !isTRUE(s$killed) &&
                proc.time()[["elapsed"]] - s$since > timeout && !is.na(s$pid)) {
                tools::pskill(s$pid, tools::SIGKILL)
                s$killed <- TRUE
            }
            if (is.na(s$pid) && proc.time()[["elapsed"]] - s$launched > 120) {
                stop("a fuzz worker did not start within 120 s: ", qvf_tail(s$stderr))
            }
            keep[[length(keep) + 1L]] <- s
        }
        slots <- keep
        if (verbose) {
            done <- sum(!is.na(status))
            if (done %% 500L == 0L && done > 0L) message(done, " of ", n, " cases")
        }
    }
    res <- data.frame(id = vapply(cases, function(c) c$id, 0L),
                      target = vapply(cases, function(c) c$target, ""),
                      mode = vapply(cases, function(c) c$mode, ""),
                      status = ifelse(is.na(status), "NOT RUN", status),
                      elapsed = elapsed, detail = detail,
                      stringsAsFactors = FALSE)
    attr(res, "work_dir") <- work_dir
    res
}

qvf_relaunch <- function(launch, s, from) launch(s$batch, from)

qvf_tail <- function(path, n = 6L) {
    lines <- qvf_read_progress(path)
    lines <- lines[!grepl("^\\(lambertw", lines)]
    paste(utils::tail(lines, n), collapse = " | ")
}

# This file's own path, for the children to source.
qvf_lib_file <- function() {
    path <- getOption("qvf.lib_file")
    if (is.null(path) || !file.exists(path)) stop("set options(qvf.lib_file=) to fuzz-lib.R")
    normalizePath(path)
}

# Runs cases in this process (no crash or hang isolation), e.g. under
# valgrind where child processes would escape the tool.
qvf_run_inprocess <- function(cases) {
    invisible(suppressPackageStartupMessages(loadNamespace("Quorvel")))
    rows <- lapply(cases, function(case) {
        r <- qvf_run_case(case)
        data.frame(id = case$id, target = case$target, mode = case$mode,
                   status = r$status, elapsed = r$elapsed, detail = r$detail,
                   stringsAsFactors = FALSE)
    })
    do.call(rbind, rows)
}

# Text that recreates a case for a report.
qvf_reproducer <- function(case, width = 2000L) {
    if (case$target == "core" && isTRUE(case$huge)) {
        n <- case$args$cell_totals
        a <- case$args
        return(sprintf(paste0(".Call(getNativeSymbolInfo(\"%s\", \"Quorvel\"), ",
                              "as.double(seq_len(%d) %%%% 3), rep(100, %d), %s, %s, %s, %s, %s)"),
                       qvf_routine, as.integer(n), as.integer(n),
                       deparse(a$var_min), deparse(a$var_max), deparse(a$bin_count),
                       deparse(a$prior_a), deparse(a$prior_b)))
    }
    if (case$target == "core") {
        a <- case$args
        txt <- vapply(names(a), function(nm) {
            d <- paste(deparse(a[[nm]], control = c("keepNA", "digits17", "niceNames")),
                       collapse = "")
            if (nchar(d) > width) d <- paste0(substr(d, 1L, width), " ...<truncated>")
            d
        }, "")
        paste0(if (isTRUE(case$warn2)) "options(warn = 2); " else "",
               ".Call(getNativeSymbolInfo(\"", qvf_routine, "\", \"Quorvel\"), ",
               paste(txt, collapse = ", "), ")")
    } else {
        dp <- function(x) {
            d <- paste(deparse(x, control = c("keepNA", "keepInteger", "digits17",
                                              "niceNames", "showAttributes")),
                       collapse = "")
            if (nchar(d) > width) paste0(substr(d, 1L, width), " ...<truncated>") else d
        }
        form <- switch(case$counts$recipe,
                       plain = "m", matrix = "m",
                       dgCMatrix = 'as(as(m, "dMatrix"), "CsparseMatrix")',
                       dgeMatrix = 'as(as(m, "dMatrix"), "unpackedMatrix")',
                       dgTMatrix = 'as(as(m, "dMatrix"), "TsparseMatrix")',
                       SummarizedExperiment = sprintf(
                           "SummarizedExperiment::SummarizedExperiment(assays = list(%s = m))",
                           case$counts$assay))
        a <- case$args
        dots <- a$dots
        a$dots <- NULL
        a <- c(a, dots)
        nm <- names(a) %||% rep("", length(a))
        txt <- vapply(seq_along(a), function(j) {
            paste0(if (nzchar(nm[j])) paste0(nm[j], " = ") else "", dp(a[[j]]))
        }, "")
        paste0("library(Matrix); m <- ", dp(case$counts$value),
               "; Quorvel::infer_expression(", paste(c(form, txt), collapse = ", "), ")")
    }
}
