# The battery of bench/identity.R: the routine's cases, the way each is run,
# and a digest of each outcome's bits. The tests compare the current build
# with the digests of commit 52e8b3a (fixtures/identity-52e8b3a.tsv); the
# benchmark script saves and compares whole outcomes. One list for both, so
# the cases cannot drift apart.

# As bench/common.R simulates them, so that the inputs are those of the
# saved battery.
identity_sim_totals <- function(n_cells, seed = 1L) {
    set.seed(seed)
    pmax(1, round(stats::rlnorm(n_cells, meanlog = log(5000), sdlog = 0.6)))
}
identity_sim_gene <- function(totals, fraction, size = 5, seed = 2L) {
    set.seed(seed)
    as.double(stats::rnbinom(length(totals), size = size, mu = totals * fraction))
}

# The cases, in order, each a list(name, g, n, K, var_min, var_max, a, b).
identity_cases <- function() {
    case <- function(name, g, n, K = 160L, var_min = 0.001, var_max = 50,
                     a = 1, b = 1) {
        list(name = name, g = g, n = n, K = as.integer(K), var_min = var_min,
             var_max = var_max, a = a, b = b)
    }

    cases <- list()
    add <- function(...) cases[[length(cases) + 1L]] <<- case(...)

    # Simulated genes over several sizes, expression levels and grids.
    for (N in c(1L, 2L, 7L, 100L, 1000L, 5000L)) {
        n <- identity_sim_totals(N, seed = N)
        for (frac in c(1e-5, 2e-4, 3e-3)) {
            g <- identity_sim_gene(n, frac, seed = N + 17L)
            for (K in c(1L, 2L, 10L, 160L)) {
                add(sprintf("sim N=%d frac=%g K=%d", N, frac, K), g, n, K = K)
            }
        }
    }
    n10k <- identity_sim_totals(10000L, seed = 5L)
    add("sim N=10000 frac=1e-4", identity_sim_gene(n10k, 1e-4, seed = 6L), n10k)
    add("sim N=10000 frac=2e-3", identity_sim_gene(n10k, 2e-3, seed = 7L), n10k)
    n30k <- identity_sim_totals(30000L, seed = 8L)
    add("sim N=30000 frac=5e-4", identity_sim_gene(n30k, 5e-4, seed = 9L), n30k)

    n <- identity_sim_totals(300L, seed = 11L)
    g <- identity_sim_gene(n, 1e-3, seed = 12L)
    # Priors and grids.
    add("prior a=0 b=0", g, n, a = 0, b = 0)
    add("prior a=5 b=0.1", g, n, a = 5, b = 0.1)
    add("prior b negative", g, n, b = -0.5)
    add("prior b large", g, n, b = 1e6)
    add("narrow grid", g, n, K = 40L, var_min = 0.5, var_max = 0.6)
    add("wide grid", g, n, K = 200L, var_min = 1e-6, var_max = 1e3)
    add("reversed grid", g, n, K = 30L, var_min = 10, var_max = 0.1)
    add("bins 0", g, n, K = 0L)
    # Shapes of the counts.
    add("all zero", numeric(300), n)
    add("all zero prior b=0", numeric(300), n, b = 0)
    add("one nonzero", replace(numeric(300), 17, 4), n)
    add("huge counts", g * 1000 + 1, n)
    add("counts shorter", g[1:250], n)
    add("counts empty", numeric(0), n[1:20], K = 12L)
    add("counts longer", c(g, 1, 2, 3), n)
    add("no cells", numeric(0), numeric(0), K = 8L)
    add("fractional counts", g * 0.37, n)
    add("negative count", replace(g, 3, -2), n)
    # Non-finite input: few cells and bins, since a NaN offset can walk the
    # bracket to its step limit.
    n <- n[1:20]
    g <- g[1:20]
    add("NaN count", replace(g, 5, NaN), n, K = 3L)
    add("NA count", replace(g, 5, NA), n, K = 3L)
    add("Inf count", replace(g, 5, Inf), n, K = 3L)
    add("NaN total", g, replace(n, 9, NaN), K = 3L)
    add("zero total", g, replace(n, 9, 0), K = 3L)
    add("NaN var_min", g, n, K = 3L, var_min = NaN)
    add("negative var_min", g, n, K = 4L, var_min = -1)
    add("NaN prior_b", g, n, K = 3L, b = NaN)
    # Error bars whose bisection cannot end (a zero variance, a negative total
    # count), and blocks with one, two or three zero-count cells.
    add("zero variance", g, n, K = 3L, var_min = 0)
    add("zero variance one bin", g, n, K = 1L, var_min = 0)
    add("negative prior_a", numeric(20), n, K = 4L, a = -5)
    add("one zero cell", replace(rep(3, 20), 7, 0), n, K = 5L)
    add("two zero cells", replace(rep(3, 20), c(2, 19), 0), n, K = 5L)
    add("three zero cells", replace(rep(3, 20), c(1, 2, 20), 0), n, K = 5L)

    # The certified fast path of the offset fit and the skipped zero-weight bins:
    # genes whose every figure must still match the exact evaluation.
    n <- identity_sim_totals(2000L, seed = 21L)
    g <- identity_sim_gene(n, 2e-4, seed = 22L)
    add("fast prior b=0", g, n, b = 0)
    add("fast prior b negative", g, n, b = -0.3)
    add("fast prior b tiny", g, n, b = 1e-300)
    add("fast one bin", g, n, K = 1L, var_min = 2)
    add("fast 400 bins", g[1:500], n[1:500], K = 400L)
    add("fast huge exponents", replace(g, c(3, 40), c(400, 900)), n, var_max = 80)
    add("fast a=0", g, n, a = 0)
    add("fast Inf count", replace(g, 7, Inf), n, K = 4L)
    add("fast NaN count", replace(g, 7, NaN), n, K = 4L)
    add("fast Inf total", g, replace(n, 11, Inf), K = 4L)
    add("fast zero total", g, replace(n, 11, 0), K = 6L)
    add("fast counts shorter", g[1:1990], n, K = 6L)
    # Cell totals down to 1e-300 (fractions near underflow), a NaN total in a
    # high expression gene where most bins have weight 0, and a negative count
    # (a zero-count error bar with a negative pull) there.
    add("tiny cell totals", g, replace(n, 1:30, 10^-(1:30 * 10)), K = 40L)
    g3 <- identity_sim_gene(n, 3e-3, seed = 23L)
    add("zero-weight bins, NaN total", g3, replace(n, 5, NaN), K = 8L)
    add("zero-weight bins, negative count", replace(g3, 9, -1), n)
    add("high expression 2000", g3, n)
    # Offsets whose F lands within the bound of the tolerance: many grids close
    # together, so that some bisection ends within a hair of 1e-7.
    for (s in 1:6) {
        gs <- identity_sim_gene(n[1:700], 5e-4, seed = 30L + s)
        add(sprintf("near tolerance %d", s), gs, n[1:700], K = 97L + s,
            var_min = 0.001 * (1 + s / 7), var_max = 50 - s)
    }
    # Real genes of the bundled data.
    pbmc <- tryCatch(Quorvel::pbmc_small_counts(), error = function(e) NULL)
    if (!is.null(pbmc)) {
        pm <- as.matrix(pbmc)
        totals <- colSums(pm)
        sel <- order(rowSums(pm), decreasing = TRUE)[c(1, 3, 10, 30, 100, 200)]
        for (r in sel) {
            add(sprintf("pbmc gene %d", r), as.double(pm[r, ]), as.double(totals))
        }
    }
    names(cases) <- vapply(cases, `[[`, "", "name")
    cases
}

# One case's outcome: the routine's result (or its error), the messages of
# the warnings it raised and the lines it wrote to the error console.
identity_run_case <- function(cs) {
    routine <- getNativeSymbolInfo("_Quorvel_get_gene_expression_level", "Quorvel")
    warns <- character()
    printed <- character()
    con <- textConnection("printed", "w", local = TRUE)
    sink(con, type = "message")
    res <- tryCatch(
        withCallingHandlers(
            .Call(routine, cs$g, cs$n, cs$var_min, cs$var_max, cs$K, cs$a, cs$b),
            warning = function(w) {
                warns <<- c(warns, conditionMessage(w))
                invokeRestart("muffleWarning")
            }),
        error = function(e) structure(conditionMessage(e), class = "case_error"),
        finally = {
            sink(type = "message")
            close(con)
        })
    list(result = res, warnings = warns, printed = printed)
}

# The bytes of a value, bit for bit: every double's 8 bytes (NA and NaN
# apart, the sign of zero kept), strings with their lengths, attributes
# included, the same on every platform and R version.
identity_bytes <- function(x) {
    tag <- function(s) charToRaw(paste0(s, ";"))
    out <- list(tag(typeof(x)), tag(length(x)))
    out[[3]] <- switch(typeof(x),
        double = writeBin(x, raw(), endian = "little"),
        integer = writeBin(x, raw(), endian = "little"),
        logical = writeBin(as.integer(x), raw(), endian = "little"),
        character = unlist(lapply(enc2utf8(x), function(s)
            c(tag(if (is.na(s)) "NA" else nchar(s, type = "bytes")), charToRaw(s)))),
        list = unlist(lapply(x, identity_bytes)),
        NULL = raw(),
        stop("identity_bytes: no encoding for type ", typeof(x)))
    a <- attributes(x)
    if (length(a))
        out[[4]] <- c(tag("attributes"), identity_bytes(names(a)),
                      unlist(lapply(a, identity_bytes)))
    unlist(out)
}

identity_md5 <- function(bytes) {
    f <- tempfile()
    on.exit(unlink(f))
    writeBin(bytes, f)
    unname(tools::md5sum(f))
}

# md5 of the result, of the warnings and of the console lines of an outcome.
identity_digest <- function(outcome) {
    c(result = identity_md5(identity_bytes(outcome$result)),
      warnings = identity_md5(identity_bytes(outcome$warnings)),
      printed = identity_md5(identity_bytes(outcome$printed)))
}

identity_read_digests <- function(path) {
    utils::read.delim(path, colClasses = "character", quote = "")
}
