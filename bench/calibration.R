# Calibration study: how well Quorvel's error bars cover the truth, and how
# well variable_genes() finds truly variable genes against the usual methods,
# on simulated counts whose truth is known.
#
#   R CMD INSTALL .                                # the installed package is measured
#   Rscript bench/calibration.R --quick            # a few minutes on 2 cores
#   Rscript bench/calibration.R --out vignettes    # the full run; the vignette's
#                                                  # tables and figures
#
# Options:
#   --quick        smaller data sets (all regimes and settings, fewer genes
#                  and cells)
#   --workers N    workers of MulticoreParam for infer_expression() and of the
#                  other methods that can use them (default min(4, cores))
#   --seed N       the seed everything is drawn from (default 23)
#   --part P       coverage or variable: one part only (default both)
#   --out DIR      also write calibration-coverage.md, calibration-variable.md,
#                  calibration-coverage.png and calibration-pr.png into DIR
#   --save FILE    keep the raw results as an .rds file
#
# The simulations are written from the generating processes alone (below);
# none of their ranges is chosen from Quorvel's grid or priors, and every fit
# uses infer_expression()'s defaults, as a user would.
#
# Part 1, coverage. Each regime draws genes x cells counts, Poisson around
# library size x rate; a gene's mean count per cell (at the median library)
# and the variance of its log rate across cells (0.02 to 2) are log-uniform.
# The fit gets cell_totals = library + these genes' counts, as a real total
# holds every gene; the true log expression of a cell is log(expected count
# / cell total), the scale of logexpr().
#   model    log-normal rates x Poisson (the model's own assumption), mean
#            counts 0.3 to 20 per cell, libraries log-normal around 5,000
#   gamma    gamma rates x Poisson, i.e. negative binomial counts, whose
#            log has the variance drawn as in the model regime
#   mixture  two populations (30 % / 70 % of cells) whose log rates differ
#            by 0.5 to 2 (natural log), on top of log-normal noise of
#            variance 0.02 to 0.5; the true variance is that of the mixture
#   low      as model, 0.01 to 0.3 counts per cell
#   high     as model, 50 to 1,000 counts per cell, from libraries around
#            500,000 (fractions 1e-4 to 2e-3, those of the most highly
#            expressed genes)
#   spread   as model, libraries log-uniform from 500 to 50,000
# Figures: the share of cells whose true log expression lies within
# logexpr +- 1 and +- 1.96 standard deviations (sqrt(logexpr_var)), over all
# genes and cells and per gene; the mean standardised error
# (truth - logexpr) / sd; the share of genes whose true variance lies within
# var_interval() at levels 0.5 and 0.9, and the median number of grid bins
# those intervals cover (var_bins); the median of var / true variance.
#
# Part 2, variable genes. Cell types (40/30/20/10 % of cells) over 5,000
# genes (quick 2,000) whose fractions are log-normal (sdlog 1.6), libraries
# log-normal around 2,000 or 10,000 UMIs (sdlog 0.5), so that some 20 % or
# 50 % of genes are detected in a cell (quick: more, as it has fewer genes).
# 10 % of genes are differentially expressed, each up or down in one random
# cell type by a |log2 fold change| uniform in [0.5, 1] (weak) or [1, 2]
# (strong); every other gene varies only by Poisson sampling. Genes seen in
# fewer than 5 cells are dropped for every method alike, and the DE set is
# that of the genes kept. Rankings: variable_genes() (var_lower, its default
# 90 % interval), var, scran::modelGeneVar() (bio, after
# scuttle::logNormCounts()), Seurat::FindVariableFeatures(selection.method =
# "vst") (standardised variance) and sctransform::vst(vst.flavor = "v2")
# (residual variance; its model is fitted by glmGamPoi). Figures: precision
# and recall of the DE set at the top 200, 500 and 1,000, the area under the
# precision-recall curve (average precision; a random ranking scores the DE
# share, 0.1), and each method's wall time in the same run with the workers
# it was given (Seurat's vst runs on one).
#
# Sizes: quick 60 genes x 1,000 cells per regime and 2,000 genes x 800 cells
# per setting (about 4 minutes on 2 cores); full 300 x 2,000 and 5,000 x
# 3,000 (about 15 minutes on 4).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
    at <- match(name, args)
    if (is.na(at)) return(default)
    if (at == length(args)) stop("option ", name, " needs a value")
    args[at + 1L]
}
quick <- "--quick" %in% args
# The cores this process may run on (taskset), not all the machine's.
cores <- tryCatch(length(parallel::mcaffinity()),
                  error = function(e) parallel::detectCores())
if (!length(cores) || cores < 1L) cores <- parallel::detectCores()
workers <- as.integer(opt("--workers", min(4L, cores)))
seed <- as.integer(opt("--seed", 23L))
part <- opt("--part", "both")
out_dir <- opt("--out", NULL)
save_to <- opt("--save", NULL)
if (!part %in% c("both", "coverage", "variable")) {
    stop("--part must be coverage, variable or both")
}
if (is.na(workers) || workers < 1L) stop("--workers must be a positive number")
if (!is.null(out_dir) && !dir.exists(out_dir)) stop("no directory ", out_dir)

suppressPackageStartupMessages({
    library(Quorvel)
    library(Matrix)
})
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
bp <- BiocParallel::MulticoreParam(workers)
started <- proc.time()[["elapsed"]]
say <- function(...) {
    cat(sprintf("[%6.0fs] ", proc.time()[["elapsed"]] - started), ..., "\n",
        sep = "")
}
wall <- function(expr) {
    t0 <- proc.time()[["elapsed"]]
    value <- expr
    list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
say("Quorvel ", as.character(packageVersion("Quorvel")), ", ",
    if (quick) "quick" else "full", " run, seed ", seed, ", ", workers,
    " workers (", cores, " cores)")

## Part 1: coverage ---------------------------------------------------------

# Log-uniform draws between lo and hi.
runif_log <- function(n, lo, hi) exp(stats::runif(n, log(lo), log(hi)))

# The shape k of a unit-mean gamma whose log has variance v: trigamma(k) = v.
gamma_shape <- function(v) {
    vapply(v, function(x) {
        stats::uniroot(function(k) trigamma(k) - x, c(1e-3, 1e7),
                       tol = 1e-12)$root
    }, 0)
}

# One regime's data: counts, cell totals, the true log expression (genes x
# cells) and each gene's true variance of it. The mean count per cell at the
# median library size is log-uniform in `level`; the variance of the log
# rate is log-uniform from 0.02 to 2.
sim_regime <- function(regime, n_genes, n_cells) {
    # Counts of 50 to 1,000 per cell come from deep libraries: at a median
    # of 500,000 they are fractions 1e-4 to 2e-3, those of the most highly
    # expressed genes, and the genes stay a small part of each total.
    totals <- switch(regime,
                     spread = round(runif_log(n_cells, 500, 50000)),
                     high = round(stats::rlnorm(n_cells, log(5e5), 0.5)),
                     round(stats::rlnorm(n_cells, log(5000), 0.5)))
    level <- switch(regime, low = c(0.01, 0.3), high = c(50, 1000),
                    c(0.3, 20))
    base <- log(runif_log(n_genes, level[1L], level[2L]) /
                stats::median(totals))
    v <- runif_log(n_genes, 0.02, 2)
    z <- matrix(stats::rnorm(n_genes * n_cells), n_genes)
    if (regime == "gamma") {
        k <- gamma_shape(v)
        log_rate <- log(matrix(stats::rgamma(n_genes * n_cells, shape = k,
                                             rate = k), n_genes))
    } else if (regime == "mixture") {
        # The populations' difference carries the variability; within each
        # the log rates are normal with a smaller variance.
        within <- runif_log(n_genes, 0.02, 0.5)
        shift <- stats::runif(n_genes, 0.5, 2) *
            sample(c(-1, 1), n_genes, replace = TRUE)
        minor <- stats::runif(n_cells) < 0.3
        log_rate <- z * sqrt(within) + outer(shift, as.numeric(minor))
        v <- within + 0.3 * 0.7 * shift^2
    } else {
        log_rate <- z * sqrt(v)
    }
    expected <- exp(base + log_rate) * rep(totals, each = n_genes)
    counts <- matrix(stats::rpois(n_genes * n_cells, expected), n_genes)
    dimnames(counts) <- list(sprintf("g%03d", seq_len(n_genes)),
                             sprintf("c%05d", seq_len(n_cells)))
    # A cell's total is the rest of its library plus these genes' counts,
    # as in real data; the truth is the log of the expected count over it.
    cell_totals <- totals + colSums(counts)
    truth <- log(expected) - rep(log(cell_totals), each = n_genes)
    list(counts = counts, totals = cell_totals, truth = truth, var = v)
}

coverage_of <- function(regime, sim, fit) {
    le <- logexpr(fit)
    z <- (sim$truth - le) / sqrt(logexpr_var(fit))
    in68 <- abs(z) <= 1
    in95 <- abs(z) <= stats::qnorm(0.975)
    gene95 <- rowMeans(in95)
    vi50 <- var_interval(fit, level = 0.5)
    vi90 <- var_interval(fit, level = 0.9)
    covers <- function(vi) vi$var_lower <= sim$var & sim$var <= vi$var_upper
    list(regime = regime,
         genes = nrow(sim$counts), cells = ncol(sim$counts),
         mean_count = rowMeans(sim$counts),
         cov68 = mean(in68), cov95 = mean(in95),
         gene95 = gene95, gene68 = rowMeans(in68),
         mean_z = mean(z), gene_mean_z = rowMeans(z),
         true_var = sim$var, var = unname(fit$var),
         var50 = covers(vi50), var90 = covers(vi90),
         lower90 = vi90$var_lower, upper90 = vi90$var_upper,
         bins50 = vi50$var_bins, bins90 = vi90$var_bins,
         finite = all(is.finite(z)))
}

regimes <- c("model", "gamma", "mixture", "low", "high", "spread")
cov_size <- if (quick) c(genes = 60L, cells = 1000L) else
    c(genes = 300L, cells = 2000L)

run_coverage <- function() {
    res <- list()
    for (r in seq_along(regimes)) {
        set.seed(seed * 100L + r)
        sim <- sim_regime(regimes[r], cov_size[["genes"]], cov_size[["cells"]])
        t <- wall(infer_expression(sim$counts, cell_totals = sim$totals,
                                   BPPARAM = bp, progress = FALSE))
        res[[regimes[r]]] <- coverage_of(regimes[r], sim, t$value)
        res[[regimes[r]]]$seconds <- t$seconds
        say("coverage: ", regimes[r], " fitted in ",
            sprintf("%.1f s", t$seconds),
            if (!res[[regimes[r]]]$finite) "; some error bars not finite (NA below)")
    }
    res
}

pct <- function(x, digits = 1) formatC(100 * x, format = "f", digits = digits)
seconds <- function(x) sprintf(if (x < 10) "%.2f" else "%.0f", x)

coverage_table <- function(res) {
    head <- c("| regime | genes x cells | 68 % intervals | 95 % intervals | ",
              "per-gene 95 %: min / 10th pct / median / 90th pct | ",
              "mean (truth - logexpr) / sd | var in 50 % interval | ",
              "var in 90 % interval | median var_bins, 50 % / 90 % | ",
              "median var / true var |\n",
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
    rows <- vapply(res, function(x) {
        q <- stats::quantile(x$gene95, c(0, 0.1, 0.5, 0.9), names = FALSE)
        sprintf(paste0("| %s | %d x %s | %s | %s | %s | %+.2f | %s | %s | ",
                       "%.2f / %.2f | %.2f |\n"),
                x$regime, x$genes, format(x$cells, big.mark = ","),
                pct(x$cov68), pct(x$cov95),
                paste(pct(q), collapse = " / "), x$mean_z,
                pct(mean(x$var50), 0), pct(mean(x$var90), 0),
                stats::median(x$bins50, na.rm = TRUE),
                stats::median(x$bins90, na.rm = TRUE),
                stats::median(x$var / x$true_var))
    }, "")
    paste0(c(head, rows), collapse = "")
}

# Per-gene 95 % coverage against the gene's mean count, one panel a regime,
# coloured by the gene's true variance; a cross marks a gene whose true
# variance lies outside its 90 % interval of var.
coverage_plot <- function(res, file) {
    cols <- c("#9ecae1", "#4292c6", "#08306b")
    breaks <- c(0, 0.1, 0.5, Inf)
    grDevices::png(file, width = 1800, height = 1100, res = 200)
    on.exit(grDevices::dev.off())
    op <- graphics::par(mfrow = c(2, 3), mar = c(4, 4, 2, 0.5),
                        mgp = c(2.3, 0.7, 0))
    on.exit(graphics::par(op), add = TRUE, after = FALSE)
    ylim <- c(min(0.5, unlist(lapply(res, `[[`, "gene95"))), 1)
    for (i in seq_along(res)) {
        x <- res[[i]]
        graphics::plot(x$mean_count, x$gene95, log = "x", ylim = ylim,
                       pch = ifelse(x$var90, 16, 4), cex = 0.6,
                       col = cols[findInterval(x$true_var, breaks)],
                       xlab = "mean count per cell",
                       ylab = "share of cells in 95 % interval",
                       main = sprintf("%s: %s %%", x$regime, pct(x$cov95)))
        graphics::abline(h = 0.95, col = "firebrick", lty = 2)
        if (i == 1L) {
            graphics::legend("bottomright", bg = "white", cex = 0.65,
                             legend = c("true var < 0.1", "0.1 to 0.5",
                                        "> 0.5", "var outside 90 % interval"),
                             col = c(cols, "grey30"), pch = c(16, 16, 16, 4))
        }
    }
}

## Part 2: variable genes ---------------------------------------------------

var_size <- if (quick) c(genes = 2000L, cells = 800L) else
    c(genes = 5000L, cells = 3000L)
settings <- expand.grid(effect = c("weak", "strong"), depth = c(2000, 10000),
                        stringsAsFactors = FALSE)[, c("depth", "effect")]
type_share <- c(0.4, 0.3, 0.2, 0.1)
de_share <- 0.1
min_cells <- 5L

sim_types <- function(n_genes, n_cells, depth, effect) {
    totals <- round(stats::rlnorm(n_cells, log(depth), 0.5))
    type <- sample(seq_along(type_share), n_cells, replace = TRUE,
                   prob = type_share)
    frac <- stats::rlnorm(n_genes, 0, 1.6)
    de <- sample(n_genes, round(de_share * n_genes))
    lfc <- switch(effect, weak = c(0.5, 1), strong = c(1, 2))
    log_fc <- matrix(0, n_genes, length(type_share))
    log_fc[cbind(de, sample(seq_along(type_share), length(de), replace = TRUE))] <-
        log(2) * stats::runif(length(de), lfc[1L], lfc[2L]) *
        sample(c(-1, 1), length(de), replace = TRUE)
    # Each type's fractions sum to 1, so a cell's expected total is its
    # library size.
    type_frac <- frac * exp(log_fc)
    type_frac <- sweep(type_frac, 2L, colSums(type_frac), "/")
    counts <- matrix(stats::rpois(n_genes * n_cells,
                                  type_frac[, type] * rep(totals, each = n_genes)),
                     n_genes)
    dimnames(counts) <- list(sprintf("g%04d", seq_len(n_genes)),
                             sprintf("c%05d", seq_len(n_cells)))
    full_totals <- colSums(counts)
    keep <- rowSums(counts > 0) >= min_cells
    list(counts = as(counts[keep, ], "CsparseMatrix"), totals = full_totals,
         de = seq_len(n_genes)[keep] %in% de,
         detected = mean(colMeans(counts > 0)))
}

# Each method: a score per gene (higher is more variable; NA ranks last) and
# the workers it was given.
methods <- list(
    "Quorvel variable_genes() (var_lower)" = NULL,
    "Quorvel var" = NULL,
    "scran modelGeneVar (bio)" = function(m) {
        sce <- SingleCellExperiment::SingleCellExperiment(list(counts = m))
        sce <- scuttle::logNormCounts(sce)
        dec <- scran::modelGeneVar(sce, BPPARAM = bp)
        list(score = dec$bio, workers = workers)
    },
    "Seurat vst (standardised variance)" = function(m) {
        hvf <- Seurat::FindVariableFeatures(m, selection.method = "vst",
                                            verbose = FALSE)
        list(score = hvf[rownames(m), "vst.variance.standardized"],
             workers = 1L)
    },
    "sctransform v2 (residual variance)" = function(m) {
        future::plan(future::multicore, workers = workers)
        on.exit(future::plan(future::sequential))
        vst <- suppressWarnings(sctransform::vst(m, vst.flavor = "v2",
                                                 verbosity = 0))
        ga <- vst$gene_attr
        list(score = ga[match(rownames(m), rownames(ga)), "residual_variance"],
             workers = workers, method = vst$arguments$method)
    })

ranking <- function(score) order(-score, seq_along(score), na.last = TRUE)

pr_of <- function(order_, de) {
    hits <- cumsum(de[order_])
    k <- seq_along(order_)
    precision <- hits / k
    recall <- hits / sum(de)
    at <- function(n) c(precision = precision[min(n, length(k))],
                        recall = recall[min(n, length(k))])
    list(curve = data.frame(recall = recall, precision = precision),
         at200 = at(200), at500 = at(500), at1000 = at(1000),
         ap = sum(precision[de[order_]]) / sum(de))
}

run_variable <- function() {
    # Loaded before any timing, so that no method's time includes it.
    for (p in c("SingleCellExperiment", "scuttle", "scran", "Seurat",
                "sctransform", "glmGamPoi", "future")) {
        suppressPackageStartupMessages(loadNamespace(p))
    }
    res <- list()
    for (s in seq_len(nrow(settings))) {
        set.seed(seed * 100L + 50L + s)
        st <- settings[s, ]
        sim <- sim_types(var_size[["genes"]], var_size[["cells"]], st$depth,
                         st$effect)
        label <- sprintf("depth %s, %s DE", format(st$depth, big.mark = ","),
                         st$effect)
        say("variable: ", label, ": ", nrow(sim$counts), " genes kept, ",
            sum(sim$de), " of them DE; ", pct(sim$detected), " % of genes ",
            "detected per cell")
        fit <- wall(infer_expression(sim$counts, cell_totals = sim$totals,
                                     BPPARAM = bp, progress = FALSE))
        vg <- wall(variable_genes(fit$value, n = Inf))
        scores <- list()
        scores[[names(methods)[1L]]] <- list(
            order = match(vg$value$gene, rownames(sim$counts)),
            seconds = fit$seconds + vg$seconds, workers = workers)
        scores[[names(methods)[2L]]] <- list(
            order = ranking(unname(fit$value$var)),
            seconds = fit$seconds, workers = workers)
        say("  Quorvel: ", sprintf("%.1f s", fit$seconds))
        for (name in names(methods)[-(1:2)]) {
            # A method that cannot run here (say, sctransform v2 without
            # glmGamPoi) is reported as such in its row, not left out.
            t <- wall(tryCatch(methods[[name]](sim$counts), error = function(e) {
                list(error = conditionMessage(e))
            }))
            if (!is.null(t$value$error)) {
                scores[[name]] <- list(error = t$value$error)
                say("  ", name, ": did not run: ", t$value$error)
                next
            }
            scores[[name]] <- list(order = ranking(t$value$score),
                                   seconds = t$seconds,
                                   workers = t$value$workers,
                                   method = t$value$method)
            say("  ", name, ": ", sprintf("%.1f s", t$seconds))
        }
        # Genes left out of a ranking (no finite fit) go last, in order.
        for (name in names(scores)) {
            if (!is.null(scores[[name]]$error)) next
            o <- scores[[name]]$order
            scores[[name]]$order <- c(o, setdiff(seq_len(nrow(sim$counts)), o))
            scores[[name]]$pr <- pr_of(scores[[name]]$order, sim$de)
        }
        res[[label]] <- list(setting = st, label = label,
                             genes = nrow(sim$counts), de = sum(sim$de),
                             is_de = sim$de,
                             mean_count = Matrix::rowMeans(sim$counts),
                             cells = ncol(sim$counts),
                             detected = sim$detected, scores = scores)
    }
    res
}

variable_table <- function(res) {
    head <- paste0(
        "| setting | method | precision / recall at 200 | at 500 | at 1,000 | ",
        "area under PR curve | wall time (s), workers |\n",
        "| --- | --- | --- | --- | --- | --- | --- |\n")
    rows <- unlist(lapply(res, function(x) {
        first <- sprintf("%s (%s genes, %d DE, %s %% detected per cell)",
                         x$label, format(x$genes, big.mark = ","), x$de,
                         pct(x$detected, 0))
        vapply(seq_along(x$scores), function(i) {
            s <- x$scores[[i]]
            pr <- function(a) sprintf("%.2f / %.2f", a[["precision"]],
                                      a[["recall"]])
            if (!is.null(s$error)) {
                return(sprintf("| %s | %s | did not run here: %s | | | | |\n",
                               if (i == 1L) first else "",
                               names(x$scores)[i],
                               gsub("[|\n]", " ", s$error)))
            }
            sprintf("| %s | %s | %s | %s | %s | %.3f | %s, %d |\n",
                    if (i == 1L) first else "", names(x$scores)[i],
                    pr(s$pr$at200), pr(s$pr$at500), pr(s$pr$at1000),
                    s$pr$ap, seconds(s$seconds), s$workers)
        }, "")
    }))
    paste0(c(head, rows), collapse = "")
}

pr_plot <- function(res, file) {
    cols <- c("#1b9e77", "#66a61e", "#d95f02", "#7570b3", "#e7298a")
    ltys <- c(1, 2, 1, 1, 1)
    grDevices::png(file, width = 1800, height = 1500, res = 200)
    on.exit(grDevices::dev.off())
    op <- graphics::par(mfrow = c(2, 2), mar = c(4, 4, 2, 0.5),
                        mgp = c(2.3, 0.7, 0))
    on.exit(graphics::par(op), add = TRUE, after = FALSE)
    for (x in res) {
        graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), xlab = "recall",
                       ylab = "precision", main = x$label)
        for (i in seq_along(x$scores)) {
            if (!is.null(x$scores[[i]]$error)) next
            cv <- x$scores[[i]]$pr$curve
            graphics::lines(cv$recall, cv$precision, col = cols[i],
                            lty = ltys[i], lwd = 1.5)
        }
        graphics::abline(h = x$de / x$genes, col = "grey60", lty = 3)
        if (identical(x, res[[1L]])) {
            # The first panel (weak effects) leaves its top right empty.
            ran <- vapply(x$scores, function(s) is.null(s$error), TRUE)
            graphics::legend("topright", legend = names(x$scores)[ran],
                             col = cols[ran], lty = ltys[ran], lwd = 1.5,
                             cex = 0.7, bg = "white")
        }
    }
}

## Run ----------------------------------------------------------------------

results <- list(seed = seed, quick = quick, workers = workers,
                version = as.character(packageVersion("Quorvel")))
if (part %in% c("both", "coverage")) {
    results$coverage <- run_coverage()
    tab <- coverage_table(results$coverage)
    cat("\nCoverage of the error bars (seed ", seed, ")\n\n", tab, sep = "")
    if (!is.null(out_dir)) {
        writeLines(tab, file.path(out_dir, "calibration-coverage.md"), sep = "")
        coverage_plot(results$coverage,
                      file.path(out_dir, "calibration-coverage.png"))
    }
}
if (part %in% c("both", "variable")) {
    results$variable <- run_variable()
    tab <- variable_table(results$variable)
    cat("\nFinding the DE genes (seed ", seed, ")\n\n", tab, sep = "")
    if (!is.null(out_dir)) {
        writeLines(tab, file.path(out_dir, "calibration-variable.md"), sep = "")
        pr_plot(results$variable, file.path(out_dir, "calibration-pr.png"))
    }
}
if (!is.null(save_to)) saveRDS(results, save_to)
say("done")
