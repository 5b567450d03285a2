# Compiles the test bridge once per session and links it against the
# installed package library, so it works under R CMD check as well.
quorvel_bridge <- local({
  env <- NULL
  function() {
    if (is.null(env)) {
      so <- system.file("libs", paste0("Quorvel", .Platform$dynlib.ext),
                        package = "Quorvel", mustWork = TRUE)
      old <- Sys.getenv("PKG_LIBS", unset = NA)
      Sys.setenv(PKG_LIBS = shQuote(so))
      on.exit(if (is.na(old)) Sys.unsetenv("PKG_LIBS") else Sys.setenv(PKG_LIBS = old))
      env <<- new.env()
      Rcpp::sourceCpp(test_path("bridge", "bridge.cpp"), env = env, verbose = FALSE)
    }
    env
  }
})

routine <- function(gene_counts, cell_totals, var_min = 0.001, var_max = 50,
                    bin_count = 160L, prior_a = 1, prior_b = 1) {
  .Call(Quorvel:::`_Quorvel_get_gene_expression_level`, gene_counts, cell_totals,
        var_min, var_max, bin_count, prior_a, prior_b)
}

# Lines written to R's error console while evaluating expr.
console_lines <- function(expr) {
  capture.output(force(expr), type = "message")
}

ulp_error <- function(x, ref) {
  spacing <- 2^(floor(log2(abs(ref))) - 52)
  abs(x - ref) / spacing
}

# The value of expr and the messages of the warnings it raised, in order.
collect_warnings <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}
