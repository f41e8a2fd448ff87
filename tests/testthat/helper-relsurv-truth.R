# The measures of a relative-survival cure model computed on a known truth,
# by numerical integration, as oracles for the fitted measures.
#
# The truth: an all-cause hazard h*(t) + theta f(t), where
#   h*(t)  the population hazard, a step function (a life table along one
#          patient's follow-up): rate rates[k] on [breaks[k], breaks[k + 1]),
#          the last rate without end; breaks[1] = 0;
#   theta f(t)  the promotion-time excess hazard, F(t) = 1 - exp(-elat (t /
#          scale)^shape) (a Weibull latency whose cumulative hazard a latency
#          predictor elat scales), f = F'.
# Then, with S*(t) = exp(-int_0^t h*) and the net survival SN(t) = exp(-theta F(t)):
#   cured fraction            pi = exp(-theta)
#   survival of the uncured   Su(t) = (SN(t) - pi) / (1 - pi); its median Su = 1/2
#   all-cause survival        S(t) = S*(t) SN(t)
#   crude probabilities       Pd(t) = int_0^t S(u) theta f(u) du (the disease),
#                             Po(t) = int_0^t S(u) h*(u) du (other causes)
#   loss of life expectancy   int_0^inf S*(u) du - int_0^inf S(u) du (NaN when
#                             the last population rate is 0: no finite lives)
#   cured given alive at t    pi S*(t) / S(t) = pi / SN(t)
#   time to statistical cure  the first t where pi / SN(t) >= 1 - q.
# sample(n) draws patients from the truth (inverting both cumulative hazards).
# Integrals run piece by piece between the life table's breaks (the
# integrands are smooth there) with integrate(); roots with uniroot().
relsurv_truth <- function(theta, shape = 1.2, scale = 2, elat = 1, breaks = 0, rates = 0.02) {
  stopifnot(length(breaks) == length(rates), breaks[1] == 0, all(diff(breaks) > 0),
            all(rates >= 0), theta >= 0)
  ex <- list(theta = theta, shape = shape, scale = scale, elat = elat)
  Fl <- function(t) -expm1(-elat * (t / scale)^shape)
  fl <- function(t) elat * shape / scale * (t / scale)^(shape - 1) * exp(-elat * (t / scale)^shape)
  k <- function(t) findInterval(t, breaks)
  hstar <- function(t) rates[k(t)]
  Hstar <- function(t) {
    j <- k(t)
    c(0, cumsum(diff(breaks) * rates[-length(rates)]))[j] + rates[j] * (t - breaks[j])
  }
  Sstar <- function(t) exp(-Hstar(t))
  net <- function(t) exp(-theta * Fl(t))
  allcause <- function(t) Sstar(t) * net(t)
  # int_0^t g by pieces between the breaks (t may be Inf)
  integ <- function(g, t) {
    ends <- c(breaks[breaks < t], t)
    s <- 0
    for (j in seq_len(length(ends) - 1L))
      s <- s + stats::integrate(g, ends[j], ends[j + 1L], rel.tol = 1e-11,
                                abs.tol = 0, subdivisions = 1000L)$value
    s
  }
  vec <- function(fun) function(t) vapply(t, fun, numeric(1))
  cure <- exp(-theta)
  uncured <- function(t) (net(t) - cure) / (1 - cure)
  root <- function(g) {
    hi <- scale
    while (g(hi) > 0) hi <- 2 * hi
    stats::uniroot(g, c(0, hi), tol = 1e-12)$root
  }
  # life expectancies: finite when the last population rate is positive
  alive <- rates[length(rates)] > 0
  life_pop <- if (alive) integ(Sstar, Inf) else Inf
  life_patient <- if (alive) integ(allcause, Inf) else Inf
  # n patients drawn from the truth: the time and cause of death
  sample <- function(n) {
    e <- stats::rexp(n)
    Hb <- Hstar(breaks)
    j <- findInterval(e, Hb)
    tpop <- ifelse(rates[j] > 0, breaks[j] + (e - Hb[j]) / rates[j], Inf)
    u <- stats::runif(n)
    p <- pmin(-log(u) / theta, 1)
    texc <- ifelse(u <= cure, Inf, scale * (-log1p(-p) / elat)^(1 / shape))
    data.frame(time = pmin(tpop, texc), disease = texc < tpop)
  }
  list(
    excess = ex, sample = sample, hstar = hstar, Sstar = Sstar, net = net, allcause = allcause,
    cure = cure,
    excess_hazard = function(t) theta * fl(t),
    uncured_survival = uncured,
    uncured_median = if (theta > 0) root(function(t) uncured(t) - 0.5) else NA_real_,
    crude_disease = vec(function(t) integ(function(u) allcause(u) * theta * fl(u), t)),
    crude_other = vec(function(t) integ(function(u) allcause(u) * hstar(u), t)),
    life_pop = life_pop,
    life_patient = life_patient,
    lle = life_pop - life_patient,
    cured_given_alive = function(t) cure / net(t),
    cure_time = function(q = 0.05) {
      if (cure / (1 - q) >= 1) return(0)
      root(function(t) net(t) - cure / (1 - q))
    }
  )
}

# The truth's life table along the follow-up of row `i` of a population
# object (qv_popmort), in that object's time unit.
truth_life_table <- function(pm, i = 1, tmax = 100) {
  one <- pm
  one$x <- pm$x[i, , drop = FALSE]
  kn <- Quorvane:::qv_popmort_knots(one, tmax * pm$days)
  keep <- is.finite(kn$start[1, ])
  list(breaks = kn$start[1, keep] / pm$days, rates = kn$rate[1, keep] * pm$days)
}
