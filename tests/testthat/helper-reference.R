# The per-gene inference in plain R, step by step in the routine's operation
# order, over the fits from the test bridge. R's scalar arithmetic is plain
# IEEE double, so the routine must match it bit for bit.
reference_gene <- function(g, n, var_min, var_max, K, a, b) {
  br <- quorvel_bridge()
  N <- length(n)
  T <- 0
  for (x in g) T <- T + x
  Sn <- 0
  for (x in n) Sn <- Sn + x
  T <- T + a
  lik <- numeric(K)
  var_k <- numeric(K)
  mu_k <- numeric(K)
  D <- matrix(0, K, N)
  E <- matrix(0, K, N)
  step <- log(var_max / var_min) / (K - 1)
  start <- log(Sn + b)
  max_L <- -1e100
  psi0 <- br$bridge_psi0(T)
  for (k in seq_len(K) - 1L) {
    v <- if (K == 1) var_min else var_min * exp(k * step)
    var_k[k + 1] <- v
    r <- 1 / v
    cc <- r / T
    fit <- br$bridge_fitfrac(start, g, n, T, v, b)
    x <- fit$x
    W <- fit$fractions
    start <- x
    d <- (log(W) - log(n)) + x
    s <- (N * 0.5) * log(r)
    Q <- 0
    for (i in seq_len(N)) {
      s <- s + d[i] * g[i]
      Q <- Q + d[i] * d[i]
    }
    U <- (s - ((Q * 0.5) * r)) - T * x
    q <- (W * W) / (W + cc)
    ss <- 0
    lam <- 0
    for (i in seq_len(N)) {
      ss <- ss + q[i]
      lam <- lam + log(W[i] + cc)
    }
    S <- 1 - ss
    L <- U - (log(S) + lam) * 0.5
    lik[k + 1] <- L
    if (!is.na(L) && L > max_L) max_L <- L
    e <- numeric(N)
    for (i in seq_len(N)) {
      e[i] <- if (isTRUE(g[i] <= 0.5)) br$bridge_epsilon2(d[i], v, T, W[i])
              else (q[i] + S) / (((W[i] * T) + r) * S)
    }
    D[k + 1, ] <- d
    E[k + 1, ] <- e
    mu_k[k + 1] <- psi0 - x
  }
  mu <- 0
  var <- 0
  delta <- numeric(N)
  var_delta <- numeric(N)
  if (K >= 1) {
    Z <- 0
    for (k in seq_len(K)) {
      lik[k] <- exp(lik[k] - max_L)
      Z <- Z + lik[k]
    }
    lik <- lik / Z
    for (k in seq_len(K)) {
      mu <- (lik[k] * mu_k[k]) + mu
      var <- (lik[k] * var_k[k]) + var
    }
    var_mu <- br$bridge_psi1(T)
    for (k in seq_len(K)) {
      dd <- mu_k[k] - mu
      var_mu <- ((lik[k] * dd) * dd) + var_mu
    }
    for (i in seq_len(N)) {
      for (k in seq_len(K)) delta[i] <- (lik[k] * D[k, i]) + delta[i]
      for (k in seq_len(K)) {
        dd <- D[k, i] - delta[i]
        var_delta[i] <- (((dd * dd) + E[k, i]) * lik[k]) + var_delta[i]
      }
    }
  } else {
    var_mu <- br$bridge_psi1(T)
  }
  list(mu = mu, var_mu = var_mu, var = var, delta = delta, var_delta = var_delta,
       lik = lik, var_k = var_k)
}
