# The bin likelihood, the error bars and the posterior over the variance
# grid, checked against different computations of the same mathematics: a
# dense log-determinant and inverse of the Hessian H = T (diag(W + c) - W W')
# in place of the determinant lemma and the closed-form bars, and the whole
# posterior from an independent Lambert W and root in R. These check the
# mathematics, not the operation order (helper-reference.R does that).
# Tolerances are in units of the double epsilon, scaled by the magnitudes
# that round, or follow from the fit's own tolerance on F.

eps <- .Machine$double.eps

# A gene of many zero counts and a few large ones, and one of 300 cells,
# which takes the certified fit and the likelihood bounds.
math_genes <- function() {
  set.seed(19)
  n300 <- round(rlnorm(300, log(3000), 0.5))
  list(
    small = list(g = c(0, 3, 1, 0, 7, 2, 0, 1, 4, 0, 0, 12),
                 n = c(900, 2500, 1400, 700, 4100, 1800, 1200, 1600, 3000, 800, 650, 5200),
                 var_min = 0.01, var_max = 5, K = 14L, a = 1, b = 1),
    cells300 = list(g = as.double(rpois(300, n300 * 1e-3)), n = n300,
                    var_min = 0.001, var_max = 400, K = 30L, a = 1, b = 1)
  )
}

run_routine <- function(gene) {
  routine(gene$g, gene$n, gene$var_min, gene$var_max, gene$K, gene$a, gene$b)
}

# The routine's fits, bin after bin from the previous offset, as it takes
# them (the same offsets and fractions, bit for bit).
chained_fits <- function(gene, var_k) {
  br <- quorvel_bridge()
  T <- sum(gene$g) + gene$a
  start <- log(sum(gene$n) + gene$b)
  lapply(var_k, function(v) {
    fit <- br$bridge_fitfrac(start, gene$g, gene$n, T, v, gene$b)
    start <<- fit$x
    fit
  })
}

hessian <- function(W, v, T) {
  T * (diag(W + (1 / v) / T, length(W)) - tcrossprod(W))
}

# The bin log-likelihood at offset x with fractions W: the data term and
# -(log det H - N log T) / 2 by a dense LU factorisation. Also the sum of
# the magnitudes of what rounds, and H's condition number.
dense_likelihood <- function(x, W, g, n, v, T) {
  N <- length(W)
  r <- 1 / v
  d <- (log(W) - log(n)) + x
  H <- hessian(W, v, T)
  ld <- determinant(H, logarithm = TRUE)
  logdet <- as.numeric(ld$modulus)
  data <- N / 2 * log(r) + sum(d * g) - r / 2 * sum(d^2) - T * x
  list(L = if (ld$sign > 0) data - (logdet - N * log(T)) / 2 else NaN,
       magnitude = abs(N / 2 * log(r)) + sum(abs(d * g)) + r / 2 * sum(d^2) + abs(T * x) +
         sum(abs(log(W + r / T))) + N * abs(log(T)),
       kappa = kappa(H, exact = TRUE))
}

test_that("a bin's log-likelihood is the dense log-determinant form of its Hessian", {
  for (name in names(math_genes())) {
    gene <- math_genes()[[name]]
    res <- run_routine(gene)
    fits <- chained_fits(gene, res$var_k)
    T <- sum(gene$g) + gene$a
    ref <- lapply(seq_along(fits), function(k) {
      dense_likelihood(fits[[k]]$x, fits[[k]]$fractions, gene$g, gene$n, res$var_k[k], T)
    })
    L <- vapply(ref, `[[`, 0, "L")
    mag <- vapply(ref, `[[`, 0, "magnitude")
    kap <- vapply(ref, `[[`, 0, "kappa")
    # Weights carry L up to a shift: log w_k - log w_best = L_k - L_best.
    best <- which.max(res$lik)
    seen <- res$lik > 1e-250
    expect_gte(sum(seen), 3L)
    got <- log(res$lik[seen]) - log(res$lik[best])
    want <- L[seen] - L[best]
    # Each side's sums round within N eps of their magnitudes; the LU's
    # log-determinant within about N eps kappa(H); exp, the normalisation
    # and log add a few eps of |L_k - L_best| and of 1.
    N <- length(gene$n)
    tol <- 4 * N * eps * (mag[seen] + mag[best] + kap[seen] + kap[best]) +
      8 * eps * (abs(want) + 1)
    expect_true(all(abs(got - want) <= tol), label = name)
    # Bins the routine gives weight 0 lie beyond exp's underflow.
    zero <- res$lik == 0
    expect_true(all(L[zero] - L[best] < -700), label = name)
  }
})

# The zero-count cell's bar: the square of the distance at which its rise
# ((e / 2 + d) e) / v + T W expm1(e) reaches 1/2, by uniroot.
zero_count_bar <- function(d, v, T, W) {
  rise <- function(e) ((e / 2 + d) * e) / v + T * W * expm1(e) - 0.5
  hi <- 1
  while (rise(hi) < 0) hi <- hi * 2
  e <- uniroot(rise, c(0, hi), tol = 1e-15)$root
  # The routine stops at |rise| <= 1e-7: its root is off by up to
  # 1e-7 / rise', its bar by up to twice e times that.
  slope <- (e + d) / v + T * W * exp(e)
  c(bar = e^2, tol = 2 * e * 1.01e-7 / slope + 2 * e * 1e-15 + 8 * eps * e^2)
}

test_that("the cells' error bars are the inverse Hessian's diagonal or the half-unit rise", {
  for (name in names(math_genes())) {
    gene <- math_genes()[[name]]
    res <- run_routine(gene)
    fits <- chained_fits(gene, res$var_k)
    T <- sum(gene$g) + gene$a
    N <- length(gene$n)
    zero <- gene$g <= 0.5
    w <- res$lik
    D <- E <- E_tol <- matrix(0, length(w), N)
    for (k in seq_along(fits)) {
      v <- res$var_k[k]
      W <- fits[[k]]$fractions
      D[k, ] <- (log(W) - log(gene$n)) + fits[[k]]$x
      H <- hessian(W, v, T)
      # A counted cell's bar is its variance under the Laplace form:
      # (H^-1)_ii, by a dense solve (within about N eps kappa(H) of it).
      E[k, !zero] <- diag(solve(H))[!zero]
      E_tol[k, !zero] <- 4 * N * eps * kappa(H, exact = TRUE) * abs(E[k, !zero])
      for (i in which(zero)) {
        b <- zero_count_bar(D[k, i], v, T, W[i])
        E[k, i] <- b[["bar"]]
        E_tol[k, i] <- b[["tol"]]
      }
    }
    delta <- colSums(w * D)
    var_delta <- colSums(w * (sweep(D, 2, delta)^2 + E))
    # The weighted sums round within K eps of their magnitudes.
    K <- length(w)
    spread <- colSums(w * sweep(D, 2, delta)^2)
    expect_true(all(abs(res$delta - delta) <= 4 * K * eps * colSums(w * abs(D))), label = name)
    expect_true(all(abs(res$var_delta - var_delta) <=
                      colSums(w * E_tol) + 8 * K * eps * (spread + colSums(w * E)) +
                      4 * K * eps * colSums(w * abs(D)) * sqrt(spread)),
                label = name)
  }
})

# A cell's term: W0(e^y), by lamW, and above y = 50 the routine's
# asymptotic form (y - log y) + log(y) / y, which is its definition there.
cell_term_ref <- function(y) {
  ly <- log(pmax(y, 50))
  ifelse(y > 50, (y - ly) + ly / y, lamW::lambertW0(exp(pmin(y, 50))))
}

# The whole posterior in R at the routine's offsets x (a fit ends at the
# middle of its last bracket, so its offset is not the root itself, and the
# likelihood is that of this offset): fractions from cell_term_ref, the
# likelihood by the dense log-determinant, the weights normalised exp(L_k)
# on the grid and the summaries summed over it, digamma and trigamma from R.
independent_posterior <- function(gene, var_k, x) {
  T <- sum(gene$g) + gene$a
  N <- length(gene$n)
  bins <- lapply(seq_along(var_k), function(k) {
    v <- var_k[k]
    m <- 1 / (T * v)
    W <- cell_term_ref((gene$g * v + log(gene$n)) - log(m) - x[k]) * m
    ref <- dense_likelihood(x[k], W, gene$g, gene$n, v, T)
    # Both sides' sums round within N eps of their magnitudes, the LU within
    # about N eps kappa(H); lamW's W0 and the routine's are each within a few
    # eps of the true W0, which moves every log W, hence every d, by that.
    c(L = ref$L, dL = 8 * N * eps * (ref$magnitude + ref$kappa))
  })
  bins <- do.call(rbind, bins)
  w <- exp(bins[, "L"] - max(bins[, "L"]))
  w <- w / sum(w)
  mu_k <- digamma(T) - x
  mu <- sum(w * mu_k)
  list(w = w, dL = bins[, "dL"], mu_k = mu_k, mu = mu, var = sum(w * var_k),
       var_mu = trigamma(T) + sum(w * (mu_k - mu)^2))
}

test_that("the weights and the gene's summaries match an independent posterior", {
  skip_if_not_installed("lamW")
  for (name in names(math_genes())) {
    gene <- math_genes()[[name]]
    res <- run_routine(gene)
    x <- vapply(chained_fits(gene, res$var_k), `[[`, 0, "x")
    ref <- independent_posterior(gene, res$var_k, x)
    K <- length(res$lik)
    # Each log-weight is off by its L's error and the normaliser's, beside
    # the rounding of exp, of the normalisation and of L_k - max L.
    rel <- 2 * max(ref$dL) + 8 * K * eps
    expect_true(all(abs(res$lik - ref$w) <= rel * ref$w + 1e-300), label = name)
    expect_equal(sum(res$lik), 1, tolerance = K * eps)
    # The summaries: sums over K bins of weights times finite terms, each
    # within rel of its weight, and digamma and trigamma within a few eps.
    scale_mu <- sum(ref$w * abs(ref$mu_k))
    expect_true(abs(res$mu - ref$mu) <= (rel + 8 * K * eps) * scale_mu, label = name)
    expect_true(abs(res$var - ref$var) <= (rel + 8 * K * eps) * ref$var, label = name)
    spread <- sum(ref$w * (ref$mu_k - ref$mu)^2)
    dmu <- (rel + 8 * K * eps) * scale_mu
    expect_true(abs(res$var_mu - ref$var_mu) <=
                  (rel + 8 * K * eps) * (spread + ref$var_mu) +
                  2 * dmu * sum(ref$w * abs(ref$mu_k - ref$mu)) + dmu^2, label = name)
  }
})
