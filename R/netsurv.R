# Net survival by the Pohar-Perme estimator, from right-censored data and each
# patient's expected survival S*_i (a population object of ratetable.R).
#
# With Y_i(u) = 1{T_i >= u}, N_i the patient's death count and the weights
# w_i(u) = 1 / S*_i(u), the cumulative excess hazard is
#   Lambda_E(t) = int_0^t dN^w(u) / Y^w(u) - int_0^t dLambda*^w(u),
#   N^w = sum_i w_i N_i,  Y^w = sum_i w_i Y_i,
#   dLambda*^w(u) = sum_i w_i(u) Y_i(u) h*_i(u) du / Y^w(u),
# net survival is exp(-Lambda_E(t)), and the variance of Lambda_E(t) is
#   sigma^2(t) = int_0^t dN^{w2}(u) / Y^w(u)^2,  N^{w2} = sum_i w_i^2 N_i.
# The population term is integrated exactly, not on a grid: between two
# consecutive observed times the risk set R is fixed and, because
# d/du (1 / S*_i(u)) = h*_i(u) / S*_i(u), its integrand is d log Y^w(u), so
# over (a, b] it is log Y^w(b) - log Y^w(a) with Y^w summed over R at both
# ends.  Deaths and censorings at the same time: the censored are still at
# risk at that time.  The 95% interval (conf.level) is exp(-Lambda_E) times
# exp(-+ z sigma), on the cumulative-hazard scale.
#
#   time, status  exit times (the population object's unit) and death flags;
#   pm            the population object of the same rows (qv_popmort);
#   times         where to report (the same unit); NULL: every distinct time;
#   conf.level    of the pointwise interval;
#   form          "exponential": exp(-Lambda_E(t)), the published estimator;
#                 "product": each death time's weighted jump enters as the
#                 factor 1 - dN^w / Y^w instead of exp(-dN^w / Y^w), the
#                 product-limit form that relsurv's rs.surv reports (it is
#                 lower by about half the sum of the squared jumps: 0.0007 at
#                 10 years on relsurv::rdata).
# Returns a data frame of time, surv (net survival), std.err (sigma, the
# standard error of Lambda_E), lower, upper and n.risk (patients at risk).
# Times past the last exit have no estimate (NA).
qv_pohar_perme <- function(time, status, pm, times = NULL, conf.level = 0.95,
                           form = c("exponential", "product")) {
  product <- match.arg(form) == "product"
  n <- length(time)
  if (nrow(pm$x) != n || length(status) != n)
    stop("'time', 'status' and the population rows differ in length", call. = FALSE)
  if (any(!is.finite(time) | time < 0))
    stop("times must be finite and not negative", call. = FALSE)
  if (any(is.na(status) | !(status %in% c(0, 1))))
    stop("'status' must be 0 (censored) or 1 (death)", call. = FALSE)
  if (is.null(times)) times <- sort(unique(time))
  if (any(!is.finite(times) | times < 0))
    stop("'times' must be finite and not negative", call. = FALSE)
  days <- pm$days
  tt <- as.numeric(time) * days
  grid <- sort(unique(c(tt[tt > 0], as.numeric(times[times > 0]) * days)))
  kn <- qv_popmort_knots(pm, tt)
  start <- cbind(kn$start, Inf)
  ord <- order(tt)
  ts <- tt[ord]
  dead <- status[ord] == 1
  # the knots in the sorted order
  start <- start[ord, , drop = FALSE]
  cum <- kn$cum[ord, , drop = FALSE]
  rate <- kn$rate[ord, , drop = FALSE]
  ptr <- rep(1L, n)
  lprev <- numeric(n)        # Lambda*_i at the previous grid time
  K <- length(grid)
  lam <- var <- numeric(K)
  nrisk <- integer(K)
  first <- 1L
  l <- v <- 0
  for (k in seq_len(K)) {
    g <- grid[k]
    while (first <= n && ts[first] < g) first <- first + 1L
    if (first > n) {
      lam[k:K] <- NA
      var[k:K] <- NA
      break
    }
    ir <- first:n
    p <- ptr[ir]
    repeat {
      move <- start[cbind(ir, p + 1L)] <= g
      if (!any(move)) break
      p <- p + move
    }
    ptr[ir] <- p
    ii <- cbind(ir, p)
    lcur <- cum[ii] + rate[ii] * (g - start[ii])
    wcur <- exp(lcur)
    yw <- sum(wcur)
    yprev <- sum(exp(lprev[ir]))
    ev <- ts[ir] == g & dead[ir]
    jump <- sum(wcur[ev]) / yw
    if (product) jump <- -log1p(-jump)
    l <- l + jump - (log(yw) - log(yprev))
    v <- v + sum(wcur[ev]^2) / yw^2
    lam[k] <- l
    var[k] <- v
    nrisk[k] <- length(ir)
    lprev[ir] <- lcur
  }
  at <- as.numeric(times) * days
  j <- findInterval(at, grid)
  L <- ifelse(j == 0, 0, lam[pmax(j, 1L)])
  se <- ifelse(j == 0, 0, sqrt(var[pmax(j, 1L)]))
  # the risk set at a requested time: exits at or after it
  nr <- n - findInterval(at, ts, left.open = TRUE)
  L[nr == 0] <- NA
  se[nr == 0] <- NA
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  s <- exp(-L)
  data.frame(time = as.numeric(times), surv = s, std.err = se,
             lower = s * exp(-z * se), upper = s * exp(z * se), n.risk = nr)
}
