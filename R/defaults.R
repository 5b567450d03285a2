# The arguments every infer_expression() method shares, with their
# defaults, written once: the methods get their formals from here (so the
# generic, the methods and their help pages cannot drift apart; R CMD
# check compares the last two), and the command line takes its defaults
# and its usage text from here.
.fit_defaults <- alist(
    cell_totals = NULL,
    var_min = 0.001,
    var_max = 50,
    bin_count = 160L,
    prior_a = 1,
    prior_b = 1,
    BPPARAM = BiocParallel::SerialParam(),
    threads = NULL,
    progress = interactive(),
    output = NULL,
    precision = "double",
    resume = FALSE,
    per_cell = TRUE)

# `counts`, the shared arguments, a method's own (`extra`), then `...`.
.fit_formals <- function(extra = NULL) {
    as.pairlist(c(alist(counts = ), .fit_defaults, extra, alist(... = )))
}

.with_fit_formals <- function(f, extra = NULL) {
    formals(f) <- .fit_formals(extra)
    f
}

# The shared arguments as a method received them, defaults evaluated.
.fit_args <- function(env) {
    mget(names(.fit_defaults), envir = env)
}
