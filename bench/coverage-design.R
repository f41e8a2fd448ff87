# The simulation design of bench/coverage.R and bench/grid-end.R: the peers'
# simulator (sim_ptcm() of ../shared/peers/simulate.R), cure coefficients
# beta = (0.3, -0.7, 0.4), a Gompertz baseline exp(g_a + g_b t) with g_a = -3,
# administrative censoring at tmax = 10 and three latency scenarios; g_b per
# scenario from the design ("long": a susceptible at the 0.1% quantile of the
# latency predictor has survival exp(-7) at tmax; "short": one at the 10%
# quantile still has exp(-1)).  qv_coverage_design(design, who) returns the
# design's constants and data_set(n, j), the j-th data set of size n (its
# scenario taken in turn, its seed 100000 n + j).
qv_coverage_design <- function(design = "long", who = "coverage") {
  cand <- c(Sys.getenv("QV_PEERS", ""), file.path("..", "shared", "peers"), file.path("..", "..", "shared", "peers"))
  cand <- cand[nzchar(cand) & file.exists(file.path(cand, "simulate.R"))]
  if (!length(cand)) stop(who, ": the peers' simulate.R was not found; set QV_PEERS to its folder")
  peer <- new.env()
  sys.source(file.path(cand[1], "simulate.R"), envir = peer)
  beta <- c(0.3, -0.7, 0.4)
  g_a <- -3
  tmax <- 10
  scenarios <- list(A = c(0.5, -0.4), B = c(1.0, -1.1), C = c(1.4, -1.85))
  # The latency predictor's quantiles, from a large sample of the covariates.
  eta_quantile <- function(gamma, p) {
    set.seed(99)
    stats::quantile(gamma[1] * rbinom(1e6, 1, 0.5) + gamma[2] * rnorm(1e6), p, names = FALSE)
  }
  H0 <- function(t, gb) exp(g_a) * expm1(gb * t) / gb
  slope_for <- function(gamma) {
    target <- if (design == "long") 7 / exp(eta_quantile(gamma, 0.001)) else 1 / exp(eta_quantile(gamma, 0.10))
    stats::uniroot(function(gb) log(H0(tmax, gb)) - log(target), c(1e-6, 10), tol = 1e-10)$root
  }
  slopes <- vapply(scenarios, slope_for, 0)
  data_set <- function(n, j) {
    sc <- names(scenarios)[(j - 1L) %% length(scenarios) + 1L]
    dat <- peer$sim_ptcm(n, seed = 100000L * n + j, tmax = tmax, beta = beta, gamma = scenarios[[sc]], g_a = g_a,
                         g_b = slopes[[sc]])
    list(dat = dat, scenario = sc, gamma = scenarios[[sc]], gb = slopes[[sc]])
  }
  list(beta = beta, g_a = g_a, tmax = tmax, scenarios = scenarios, slopes = slopes, H0 = H0, data_set = data_set)
}

# A numeric setting from the environment: its numbers, or the default.
qv_env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(trimws(v), "[ ,]+")[[1]]) else default
}
