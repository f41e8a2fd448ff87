# Net survival by the Pohar-Perme estimator, from right-censored (and possibly
# late-entry) data and each patient's expected survival S*_i (a population
# object of ratetable.R).
#
# With Y_i(u) = 1{entry_i < u <= T_i}, N_i the patient's death count and the weights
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
#   entry         delayed entry times (the same unit; NULL: all 0): row i is
#                 at risk on (entry_i, time_i]; the weights stay 1 / S*_i(u)
#                 from time 0, so a patient's follow-up split into rows
#                 (0, c] and (c, T] gives the estimate of the one row (0, T];
#   form          "exponential": exp(-Lambda_E(t)), the published estimator;
#                 "product": each death time's weighted jump enters as the
#                 factor 1 - dN^w / Y^w instead of exp(-dN^w / Y^w), the
#                 product-limit form that relsurv's rs.surv reports (it is
#                 lower by about half the sum of the squared jumps: 0.0007 at
#                 10 years on relsurv::rdata).
# Returns a data frame of time, surv (net survival), std.err (sigma, the
# standard error of Lambda_E), lower, upper and n.risk (rows at risk).
# From a time at which nobody is at risk on there is no estimate (NA).
qv_pohar_perme <- function(time, status, pm, times = NULL, conf.level = 0.95,
                           form = c("exponential", "product"), entry = NULL) {
  product <- match.arg(form) == "product"
  n <- length(time)
  if (is.null(entry)) entry <- numeric(n)
  if (nrow(pm$x) != n || length(status) != n || length(entry) != n)
    stop("'time', 'status', 'entry' and the population rows differ in length", call. = FALSE)
  if (any(!is.finite(time) | time < 0))
    stop("times must be finite and not negative", call. = FALSE)
  if (any(!is.finite(entry) | entry < 0 | entry >= time))
    stop("entry times must be finite, not negative and before the exit", call. = FALSE)
  if (any(is.na(status) | !(status %in% c(0, 1))))
    stop("'status' must be 0 (censored) or 1 (death)", call. = FALSE)
  if (is.null(times)) times <- sort(unique(time))
  if (any(!is.finite(times) | times < 0))
    stop("'times' must be finite and not negative", call. = FALSE)
  days <- pm$days
  tt <- as.numeric(time) * days
  te <- as.numeric(entry) * days
  grid <- sort(unique(c(tt[tt > 0], te[te > 0], as.numeric(times[times > 0]) * days)))
  kn <- qv_popmort_knots(pm, tt)
  # rows sorted by exit, so that those still in follow-up are a tail
  ord <- order(tt)
  ts <- tt[ord]
  es <- te[ord]
  dead <- status[ord] == 1
  start <- cbind(kn$start, Inf)[ord, , drop = FALSE]
  cum <- kn$cum[ord, , drop = FALSE]
  rate <- kn$rate[ord, , drop = FALSE]
  ptr <- rep(1L, n)          # each row's segment at the last time it was read
  # Lambda*_i(g) of rows ir, moving their segment pointers forward to g
  cumhaz_at <- function(ir, g) {
    p <- ptr[ir]
    repeat {
      move <- start[cbind(ir, p + 1L)] <= g
      if (!any(move)) break
      p <- p + move
    }
    ptr[ir] <<- p
    ii <- cbind(ir, p)
    cum[ii] + rate[ii] * (g - start[ii])
  }
  K <- length(grid)
  lam <- var <- rep(NA_real_, K)
  first <- 1L
  l <- v <- 0
  gprev <- 0
  for (k in seq_len(K)) {
    g <- grid[k]
    while (first <= n && ts[first] < g) first <- first + 1L
    ir <- if (first <= n) first:n else integer(0)
    ir <- ir[es[ir] < g]     # at risk on (gprev, g]: entered by gprev, not yet out
    if (!length(ir)) break
    yprev <- sum(exp(cumhaz_at(ir, gprev)))
    wcur <- exp(cumhaz_at(ir, g))
    yw <- sum(wcur)
    ev <- ts[ir] == g & dead[ir]
    jump <- sum(wcur[ev]) / yw
    if (product) jump <- -log1p(-jump)
    l <- l + jump - (log(yw) - log(yprev))
    v <- v + sum(wcur[ev]^2) / yw^2
    lam[k] <- l
    var[k] <- v
    gprev <- g
  }
  at <- as.numeric(times) * days
  j <- findInterval(at, grid)
  L <- ifelse(j == 0, 0, lam[pmax(j, 1L)])
  se <- ifelse(j == 0, 0, sqrt(var[pmax(j, 1L)]))
  # the risk set at a requested time: entered before it, exit at or after it
  nr <- vapply(at, function(a) sum(te < a & tt >= a), 0L)
  nr[at == 0] <- sum(te == 0)
  L[nr == 0] <- NA
  se[nr == 0] <- NA
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  s <- exp(-L)
  data.frame(time = as.numeric(times), surv = s, std.err = se,
             lower = s * exp(-z * se), upper = s * exp(z * se), n.risk = nr)
}
