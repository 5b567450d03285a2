# What users see of a fit: accessors, print, summary and plots.

counts <- sim_counts(genes = 10L, cells = 25L)
fit <- infer_expression(counts, bin_count = 16L, progress = FALSE)

test_that("logexpr and the gene table are built from the fit's own numbers", {
    le <- logexpr(fit)
    expect_identical(dimnames(le), dimnames(counts))
    for (g in c(1L, 4L, 10L)) {
        expect_identical(le[g, ], fit$mu[[g]] + fit$delta[g, ])
    }
    expect_identical(logexpr_var(fit), fit$var_delta)
    tab <- as.data.frame(fit)
    expect_identical(names(tab), c("gene", "mu", "var_mu", "var"))
    expect_identical(tab$gene, rownames(counts))
    expect_identical(tab$var, unname(fit$var))
})

test_that("print and summary report size, grid and the most variable genes", {
    out <- capture.output(print(fit))
    expect_match(out[1L], "<quorvel> 10 genes x 25 cells", fixed = TRUE)
    expect_match(out[2L], "16 values from 0.001 to 50; prior a = 1, b = 1",
                 fixed = TRUE)
    expect_match(paste(out, collapse = "\n"), "4 more genes")
    s <- summary(fit, n = 3L)
    expect_s3_class(s, "summary.quorvel")
    expect_identical(s$top_var$gene, variable_genes(fit, n = 3L)$gene)
    expect_identical(names(s$top_var), c("gene", "mu", "var_mu", "var",
                                         "var_lower", "var_upper"))
    expect_identical(s$quantiles["mu", c(1L, 5L)], range(fit$mu))
    text <- paste(capture.output(print(s)), collapse = "\n")
    expect_match(text, "Quorvel fit of 10 genes x 25 cells", fixed = TRUE)
    expect_match(text, s$top_var$gene[1L], fixed = TRUE)
    expect_match(text, "Most variable genes, by var_lower", fixed = TRUE)
})

test_that("plots draw the requested genes and refuse unknown ones", {
    png(tmp <- tempfile(fileext = ".png"))
    on.exit({
        dev.off()
        unlink(tmp)
    })
    expect_length(plot(fit, type = "weights"), 4L)
    expect_identical(plot(fit, type = "weights", genes = c("g03", "g07")),
                     c(3L, 7L))
    expect_identical(plot(fit, type = "weights", genes = 2), 2L)
    labelled <- plot(fit, label = 2L)
    expect_identical(labelled, order(fit$var, decreasing = TRUE)[1:2])
    expect_identical(plot(fit, genes = "g05"), 5L)
    expect_error(plot(fit, type = "weights", genes = c("g03", "nope")),
                 "'genes' not in the fit: 'nope'")
    expect_error(plot(fit, type = "weights", genes = 11), "outside 1..10")
    expect_error(plot(fit, type = "bars"), "should be one of")
})

test_that("the summary PNG is a real image", {
    tmp <- tempfile(fileext = ".png")
    on.exit(unlink(tmp))
    Quorvel:::.write_summary_png(fit, tmp)
    magic <- readBin(tmp, "raw", 8L)
    expect_identical(magic, as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a,
                                     0x1a, 0x0a)))
    expect_gt(file.size(tmp), 10000)
})

test_that("progress = TRUE shows a bar with the share done and time left", {
    old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE,
                   Quorvel.chunk_size = 2)
    on.exit(options(old))
    msgs <- paste(capture_messages(
        again <- infer_expression(counts, bin_count = 16L, progress = TRUE)),
        collapse = "")
    expect_match(msgs, "100%", fixed = TRUE)
    expect_match(msgs, "10/10 genes", fixed = TRUE)
    expect_match(msgs, "ETA", fixed = TRUE)
    expect_identical(again, fit)
    expect_length(capture_messages(
        infer_expression(counts, bin_count = 16L, progress = FALSE)), 0L)
})

test_that("warnings of the fit are kept per gene, in gene order, on any back end", {
    # A variance grid this wide drives the fit into NaN for every gene.
    x <- counts[c(4L, 2L, 7L), ]
    fit_warned <- function(bp) {
        w <- NULL
        console <- capture.output(type = "message", fit <- withCallingHandlers(
            infer_expression(x, var_min = 1e-300, var_max = 1e300,
                             bin_count = 5L, BPPARAM = bp, progress = FALSE),
            warning = function(cond) {
                w <<- conditionMessage(cond)
                invokeRestart("muffleWarning")
            }))
        list(fit = fit, warning = w, console = console)
    }
    old <- options(Quorvel.chunk_size = 1)
    on.exit(options(old))
    serial <- fit_warned(BiocParallel::SerialParam())
    expect_identical(serial$warning,
                     paste("3 of 3 genes raised warnings during the fit or",
                           "gave NaN ('g04', 'g02', 'g07'); see the",
                           "'warnings' element of the result"))
    expect_identical(names(serial$fit$warnings), c("g04", "g02", "g07"))
    expect_match(serial$fit$warnings, "nan in normalization")
    # Each gene keeps the distinct messages of its routine call, in order.
    direct <- NULL
    console_lines(direct <- collect_warnings(
        routine(as.double(x["g02", ]), serial$fit$cell_totals, 1e-300, 1e300, 5L, 1, 1))$warnings)
    expect_identical(serial$fit$warnings[["g02"]], paste(unique(direct), collapse = "; "))
    expect_true(all(is.nan(serial$fit$mu)))
    out <- capture.output(print(serial$fit))
    expect_true(all(c("  3 genes without a finite fit",
                      "  3 genes raised warnings (see $warnings)") %in% out))
    # Threads replay each gene's console lines in gene order, as the
    # serial run writes them; snow workers' lines reach the console too,
    # in the order their chunks come back.
    expect_gt(length(serial$console), 0L)
    par <- fit_warned(BiocParallel::MulticoreParam(3))
    expect_identical(par, serial)
    # Under warn = 2 the run's one warning about them ends it, with threads
    # as serially.
    warn2 <- function(threads) {
        withr::with_options(list(warn = 2), console_lines(err <- tryCatch(
            infer_expression(x, var_min = 1e-300, var_max = 1e300, bin_count = 5L,
                             threads = threads, progress = FALSE),
            error = conditionMessage)))
        err
    }
    expect_identical(warn2(3L), warn2(1L))
    expect_match(warn2(1L), "(converted from warning) 3 of 3 genes raised warnings",
                 fixed = TRUE)
    skip_on_os("windows")
    snow <- fit_warned(BiocParallel::SnowParam(2))
    expect_identical(snow[c("fit", "warning")], serial[c("fit", "warning")])
})

test_that("a gene left without a finite fit is reported even when the routine is silent", {
    # Without prior weight an all-zero gene has no finite offset.
    x <- rbind(counts[2:3, ], silent = 0)
    expect_warning(
        fit <- infer_expression(x, cell_totals = colSums(counts),
                                bin_count = 6L, prior_a = 0, prior_b = 3,
                                progress = FALSE),
        "1 of 3 genes raised warnings during the fit or gave NaN \\('silent'\\)")
    expect_true(is.nan(fit$mu[["silent"]]))
    expect_identical(names(fit$warnings), "silent")
    expect_true(all(is.finite(fit$mu[1:2])))
})
