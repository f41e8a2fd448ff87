# Relative survival: the promotion-time model on the excess hazard.
#
# With h*_i the population (expected) hazard of patient i, from a life table
# by age, sex and calendar year, the all-cause hazard is
#   h_i(t) = h*_i(t) + theta_i f(t | eta_i),
# the net survival is SN_i(t) = exp(-theta_i F(t | eta_i)) and its limit
# exp(-theta_i) the cured fraction: the share of patients whose mortality is
# that of the population.  A death enters the likelihood through
# log(h*_i + theta_i f); the population survival factor S*_i does not depend
# on the parameters.  The front end reads the background hazard (bhazard or a
# rate table with its rmap), chooses the grid, checks the follow-up on net
# survival (the Pohar-Perme estimate) and computes the measures registries
# report from the draws (qv_rs_measures()).

# The background hazard of the fitted rows from ptcure()'s arguments.
#   bhazard    NULL, an unevaluated expression in data (as lm's weights) or
#              a vector of the full data's length;
#   ratetable, rmap   a rate table and its mapping (unevaluated list() call
#              or a list of values of the full data's length);
#   data       ptcure()'s data (NULL: variables from the formula's
#              environment); frame the model frame (its row names say which
#              rows of data were kept after subset and missing values);
#   caller     where the expressions' other variables are found.
# Returns NULL without either, else a list of bhazard (per unit of the
# response time, 0 on censored rows), popmort (the population object of the
# fitted rows, from a rate table; NULL from bhazard) and what new data need.
qv_relsurv_input <- function(bhazard, ratetable, rmap, data, frame, caller, control) {
  if (is.null(bhazard) && is.null(ratetable)) {
    if (!is.null(rmap)) qv_stop("rmap", "maps the dimensions of a rate table; give ratetable = as well")
    return(NULL)
  }
  if (!is.null(bhazard) && !is.null(ratetable)) qv_stop("bhazard", "give either bhazard or ratetable, not both")
  mf <- frame$mf
  n <- nrow(mf)
  # the kept rows of the full data (model.frame keeps data's row names)
  full <- if (is.null(data)) NULL else nrow(data)
  idx <- if (is.null(data)) suppressWarnings(as.integer(rownames(mf))) else match(rownames(mf), rownames(data))
  if (anyNA(idx)) idx <- seq_len(n)
  take <- function(v, what) {
    if (length(v) == 1L) return(rep(v, n))
    if (!is.null(full) && length(v) == full) return(v[idx])
    if (length(v) == n && (is.null(full) || full == n)) return(v)
    if (is.null(full) && length(v) >= max(idx)) return(v[idx])
    qv_stop(what, "has %d values for %d rows of data", length(v), if (is.null(full)) n else full)
  }
  evalin <- function(e) if (is.null(data)) eval(e, caller) else eval(e, data, caller)
  rows <- rownames(mf)
  if (!is.null(bhazard)) {
    b <- if (is.call(bhazard) || is.name(bhazard))
      tryCatch(evalin(bhazard), error = function(e) qv_stop("bhazard", "could not be evaluated: %s", conditionMessage(e)))
    else bhazard
    if (!is.numeric(b) && !(is.logical(b) && all(is.na(b))))
      qv_stop("bhazard", "must be numeric: the expected hazard at each row's exit, in the time unit of the response")
    b <- tryCatch(qv_check_bhazard(take(b, "bhazard"), frame$event, rows),
                  error = function(e) qv_stop("bhazard", "%s", sub("^'bhazard' ", "", conditionMessage(e))))
    return(list(bhazard = b, popmort = NULL, kind = "bhazard"))
  }
  if (!inherits(ratetable, "ratetable"))
    qv_stop("ratetable", "must be a rate table (class \"ratetable\", as survival::survexp.us or relsurv::slopop)")
  map <- if (is.null(rmap)) list()
         else if (is.call(rmap) || is.name(rmap))
           tryCatch(evalin(rmap), error = function(e) qv_stop("rmap", "could not be evaluated: %s", conditionMessage(e)))
         else rmap
  if (!is.list(map)) qv_stop("rmap", "must be a list naming a column for each dimension of the rate table, e.g. rmap = list(age = age * 365.25, sex = sex, year = diagnosis)")
  map <- lapply(stats::setNames(names(map), names(map)), function(k) take(map[[k]], sprintf("rmap's %s", k)))
  sub <- if (is.null(data)) mf else data[idx, , drop = FALSE]
  bg <- tryCatch(qv_background(ratetable = ratetable, rmap = map, data = sub, time = frame$time,
                               event = frame$event, scale = if (is.null(control$timescale)) 1 else control$timescale, rows = rows, enclos = caller),
                 error = function(e) qv_stop("ratetable", "%s", conditionMessage(e)))
  list(bhazard = bg$bhazard, popmort = bg$popmort, kind = "ratetable", ratetable = ratetable, rmap = rmap,
       days = bg$popmort$days)
}

# The grid of an excess-hazard fit.  Every death is an event, other-cause
# deaths included, so the last event lies at the end of follow-up and says
# nothing about where the excess hazard ends; the all-cause rule (the
# held-fixed rise halfway between the last event and the end of follow-up)
# does not apply.  The held-fixed rise of the baseline's tail is where the
# model's excess hazard ends: the cured fraction is net survival's level
# there.  A rise where few are still followed is seen by few: the likelihood
# then has a second mode in which the excess hazard stays low over the whole
# follow-up and the rise takes the remaining mass, with a small cured fraction
# set by the grid (simulated registries of 5000, the grid ending at the
# largest time: cured fraction 0.09 against 0.58; where a tenth or a fifth
# are still followed, 2 and 3 of 16 data sets of 1000 still took a mode of
# that kind, cured fractions 2 to 7 posterior sds too high).  So the grid
# ends where 30% of the patients (qv_net_followed) are still followed: the
# rise (the last nfix of the nseg segments) is seen by more than that, whose
# deaths the population hazard must explain, and the cured fraction is
# estimated from net survival's course before it (bench/relsurv-sim.R).
# Deaths after the grid's end enter with the population hazard alone (the
# excess hazard is 0 there), survivors with the whole -theta.  A given tmax
# is kept (it may lie before the last death).  With rows in counting-process
# form the share is of the patients still followed (one of whose rows holds
# the time), and the grid covers every entry.
qv_net_followed <- 0.3
# (with rows in counting-process form a patient is followed at t when one
# of the patient's rows holds t, start < t <= stop: the share is that of the
# patients, nsubjects of them, not of the rows)
qv_relsurv_end <- function(time, entry = NULL, nsubjects = length(time)) {
  if (!length(entry) || all(entry == 0))
    return(sort(time, decreasing = TRUE)[max(1L, ceiling(qv_net_followed * length(time)))])
  u <- sort(unique(time))
  atrisk <- findInterval(u, sort(entry), left.open = TRUE) - findInterval(u, sort(time), left.open = TRUE)
  ok <- atrisk >= qv_net_followed * nsubjects
  if (any(ok)) max(u[ok]) else max(time)
}
qv_relsurv_control <- function(control, time, entry = NULL, nsubjects = length(time)) {
  if (is.null(control$tmax)) {
    control$tmax <- qv_relsurv_end(time, entry, nsubjects)
    # (with late entry the grid covers every entry: then it ends at the
    # first exit after the last one)
    if (length(entry) && max(entry) >= control$tmax) control$tmax <- min(time[time > max(entry)])
  }
  control$excess <- TRUE
  control
}

# What the data alone say about a cure fraction of net survival: the
# Pohar-Perme estimate at the end of the grid (tend: where the model's excess
# hazard ends, see qv_relsurv_control) and whether it is still falling
# there: the cumulative excess hazard gained over the last fifth of that
# time, against its standard error (the estimator's increments are
# independent, so the variance of the gain is the difference of the
# variances).  Net survival is falling when the gain exceeds 1.96 standard
# errors.  Without the patients' expected survival (bhazard alone) there is
# no estimate.
qv_relsurv_followup <- function(time, event, pm, tend, entry = NULL) {
  out <- list(n = length(time), nevents = sum(event), tmax = max(time), pm = !is.null(pm), tend = tend)
  if (is.null(pm)) return(structure(out, class = "ptcure_netfollowup"))
  pp <- qv_pohar_perme(time, event, pm, times = c(0.8 * tend, tend), entry = if (any(entry > 0)) entry)
  gain <- log(pp$surv[1L]) - log(pp$surv[2L])
  se <- sqrt(max(pp$std.err[2L]^2 - pp$std.err[1L]^2, 0))
  out$pp <- pp
  out$gain <- gain
  out$z <- if (se > 0) gain / se else if (gain > 0) Inf else 0
  out$falling <- is.finite(gain) && out$z > stats::qnorm(0.975)
  structure(out, class = "ptcure_netfollowup")
}

format.ptcure_netfollowup <- function(x, ...) {
  g <- function(v) format(signif(v, 4))
  fit <- if (!is.null(x$fitted))
    sprintf("; fitted cured fraction (average over the patients) %.3f (%.3f, %.3f)",
            x$fitted$mean, x$fitted$lower, x$fitted$upper) else ""
  if (!x$pm)
    return(paste0("Relative survival (excess hazard over the given bhazard): no Pohar-Perme estimate without each ",
                  "patient's expected survival (fit with ratetable = and rmap = for it)", fit))
  p <- x$pp
  c(sprintf("Net survival (Pohar-Perme) at the grid's end t = %s, %d still followed: %.3f (%.3f, %.3f)%s", g(x$tend), p$n.risk[2L],
            p$surv[2L], p$lower[2L], p$upper[2L], fit),
    sprintf("Net survival over the last fifth of that time: from %.3f to %.3f (%.1f standard errors): %s",
            p$surv[1L], p$surv[2L], x$z,
            if (x$falling) "still falling, no plateau shown" else "no excess mortality shown, a plateau"))
}

print.ptcure_netfollowup <- function(x, ...) {
  writeLines(format(x))
  invisible(x)
}

qv_warn_netfollowup <- function(fu) {
  if (!isTRUE(fu$falling)) return(invisible(NULL))
  p <- fu$pp
  g <- function(v) format(signif(v, 4))
  msg <- sprintf(paste0("ptcure: net survival is still falling where the excess hazard ends (the time grid's end): the Pohar-Perme estimate ",
                        "drops from %.3f at t = %s to %.3f at t = %s (%.1f standard errors of excess mortality). ",
                        "The cured fraction then rests on the model and the prior, not on the data: read it as an ",
                        "extrapolation and set it beside the Pohar-Perme curve"),
                 p$surv[1L], g(p$time[1L]), p$surv[2L], g(p$time[2L]), fu$z)
  warning(msg, call. = FALSE)
  invisible(msg)
}

# The start of the mode search of an excess-hazard fit: the cure intercept
# and the log hazard of the susceptibles from the maximum of the simplest
# model of the same kind, an exponential latency with one cured fraction,
#   sum_i d_i log(h*_i + theta lambda e^{-lambda t_i}) - theta (1 - e^{-lambda t_i})
# over (log theta, log lambda) (a row entering at t0 with -theta (F(t) -
# F(t0))), from three cured fractions (0.2, 0.5, 0.8),
# the best taken.  It reads the population hazard where the likelihood does
# (at the deaths), so it serves bhazard and rate tables alike, and it starts
# the search inside the region of excess mortality.  A start from the
# all-cause figures (the Kaplan-Meier plateau, the crude death rate) lies
# where the population hazard already explains most deaths; from there, or
# from a plateau and rate guessed without the population hazard, the
# search ends far away (relsurv::rdata with bhazard: a cure intercept of
# -13.9 and net survival 0.82 at 10 years against the Pohar-Perme 0.75).
# Returns the plateau exp(-theta) and log lambda (per unit of the response).
qv_relsurv_start <- function(time, event, bhazard, entry = NULL) {
  ev <- event == 1L
  if (!length(entry)) entry <- 0
  nll <- function(p) {
    th <- exp(p[1L])
    la <- exp(p[2L])
    # (a row entering late at t0: theta (F(t) - F(t0)))
    v <- -sum(log(bhazard[ev] + th * la * exp(-la * time[ev]))) + th * sum(exp(-la * entry) - exp(-la * time))
    if (is.finite(v)) v else 1e300
  }
  best <- NULL
  for (pl in c(0.2, 0.5, 0.8)) {
    o <- tryCatch(stats::optim(c(log(-log(pl)), log(1 / stats::median(time))), nll, method = "BFGS",
                               control = list(maxit = 200L)), error = function(e) NULL)
    if (!is.null(o) && (is.null(best) || o$value < best$value)) best <- o
  }
  if (is.null(best)) return(list(plateau = 0.5, loghazard = log(sum(ev) / 2 / sum(time))))
  list(plateau = exp(-exp(best$par[1L])), loghazard = best$par[2L])
}

# ---- The measures ----------------------------------------------------------
#
# From each draw's net survival SN_i, cured fraction pi_i = exp(-theta_i) and
# excess hazard theta_i f_i (= -log(pi_i) times the susceptibles' hazard and
# survival) of every row i, and the row's expected survival S*_i from the rate
# table, on a grid 0 = g_1 < ... < g_K:
#   all-cause survival  S_i = S*_i SN_i;
#   crude probability of death from the disease by g_k,
#       Pd_i = sum_{j <= k} (S*_{j-1} + S*_j)/2 (SN_{j-1} - SN_j),
#   and from other causes, Po_i = sum_{j <= k} (SN_{j-1} + SN_j)/2 (S*_{j-1} - S*_j):
#       the two Stieltjes sums of int S* d(-SN) and int SN d(-S*), which add up
#       with S_i to 1 exactly at every grid point;
#   loss of life expectancy  int_0^inf S*_i (1 - SN_i) du: the trapezoid rule
#       over the grid and, after its end (where net survival no longer moves),
#       (1 - SN_i(g_K)) int_{g_K}^inf S*_i du, integrated exactly over the rate
#       table's cells.
# A unit (one row, an average over rows, an age-standardised average) holds
# the weighted sums (weights w_i summing to 1) of SN, pi, SN theta f, S, Pd,
# Po and the loss of life expectancy, each per draw; its measures are
#   net survival SN = sum w SN_i, cured fraction pi = sum w pi_i,
#   excess hazard sum w SN_i theta_i f_i / SN (the hazard of the average net
#   survival), survival of the uncured (SN - pi) / (1 - pi) and its median
#   (the first time it reaches 1/2), P(cured | alive at t) = pi / SN(t), the
#   time to statistical cure (the first t with pi / SN(t) >= 1 - q: SN(t) <=
#   pi / (1 - q); 0 when pi >= 1 - q), and the averages of S, Pd, Po and the
#   loss of life expectancy.  Crossings are interpolated linearly between
#   grid points.  For one row these are the patient's own measures.

qv_rs_types <- c("excess_hazard", "uncured_survival", "uncured_median", "allcause_survival", "crude_disease",
                 "crude_other", "lle", "cure_time", "cured_given_alive")
# (their names in printed predictions)
qv_rs_type_text <- c(
  excess_hazard = "excess hazard theta f(t)", uncured_survival = "survival of the uncured (SN(t) - pi) / (1 - pi)",
  uncured_median = "median survival time of the uncured", allcause_survival = "all-cause survival S*(t) SN(t)",
  crude_disease = "crude probability of death from the disease",
  crude_other = "crude probability of death from other causes", lle = "loss of life expectancy",
  cure_time = "time to statistical cure", cured_given_alive = "probability of being cured given alive pi / SN(t)")
# (types whose value is one number per unit, not a curve)
qv_rs_scalar <- c("uncured_median", "lle", "cure_time")
# (types that need each patient's expected survival)
qv_rs_population <- c("allcause_survival", "crude_disease", "crude_other", "lle")

# A unit's accumulator (D draws, K grid points): weighted sums over its
# rows of SN, pi, SN theta f, S*, S* SN, the increments of Pd and Po, S* (1 -
# SN) and the tail term of the loss of life expectancy (all linear in the
# rows, so that each measure follows from the sums).
qv_rs_acc <- function(D, K) {
  m <- function(k = K) matrix(0, D, k)
  list(net = m(), cure = double(D), nete = m(), all = m(), dpd = m(K - 1L), dpo = m(K - 1L), lost = m(),
       tail = double(D))
}

# Adds m rows with weights w (m) to a unit: net (D x K x m, or D x K for
# one row) and cure (D x m) always; ehaz (as net) when the excess hazard is
# asked for; sstar (m x K, or K) and tail (m: the integral of S* after the
# grid's end) when the population is.
qv_rs_add <- function(acc, w, grid, net, cure, ehaz = NULL, sstar = NULL, tail = NULL) {
  D <- length(acc$cure)
  K <- length(grid)
  m <- length(w)
  w <- as.double(w)
  # every sum is over the rows at one grid point at a time, and S* is the
  # same at every draw: each is a matrix-vector product of that point's
  # slice (draws x rows) with the rows' weights (times S* there)
  dim(net) <- c(D, K, m)
  net <- aperm(net, c(1L, 3L, 2L))
  if (!is.null(ehaz)) {
    dim(ehaz) <- c(D, K, m)
    ehaz <- aperm(ehaz, c(1L, 3L, 2L))
  }
  acc$cure <- acc$cure + drop(matrix(cure, D, m) %*% w)
  pop <- !is.null(sstar)
  if (pop) {
    ss <- matrix(sstar, m, K)
    acc$tail <- acc$tail + drop((1 - matrix(net[, , K], D, m)) %*% (w * as.double(tail)))
  }
  # (sums into local matrices, each copied once, not the list's on every column)
  snet <- snete <- sall <- slost <- matrix(0, D, K)
  spd <- spo <- matrix(0, D, max(K - 1L, 0L))
  prev <- NULL
  for (k in seq_len(K)) {
    Nk <- net[, , k]
    dim(Nk) <- c(D, m)
    snet[, k] <- Nk %*% w
    if (!is.null(ehaz)) snete[, k] <- (Nk * as.double(ehaz[, , k])) %*% w
    if (pop) {
      ws <- w * ss[, k]
      sall[, k] <- Nk %*% ws
      slost[, k] <- sum(ws) - Nk %*% ws
      if (k > 1L) {
        spd[, k - 1L] <- (prev - Nk) %*% (w * (ss[, k - 1L] + ss[, k]) / 2)
        spo[, k - 1L] <- (prev + Nk) %*% (w * (ss[, k - 1L] - ss[, k]) / 2)
      }
      prev <- Nk
    }
  }
  acc$net <- acc$net + snet
  if (!is.null(ehaz)) acc$nete <- acc$nete + snete
  if (pop) {
    acc$all <- acc$all + sall
    acc$lost <- acc$lost + slost
    acc$dpd <- acc$dpd + spd
    acc$dpo <- acc$dpo + spo
  }
  acc
}

# The first time at which each draw's curve y (D x K on grid) falls to
# level (D) or below, interpolated linearly; the grid's end where it does
# not.
qv_rs_crossing <- function(y, level, grid) {
  below <- y <= level
  k <- max.col(below, ties.method = "first")
  none <- !below[cbind(seq_len(nrow(y)), k)]
  out <- grid[k]
  mid <- !none & k > 1L
  if (any(mid)) {
    i <- which(mid)
    y0 <- y[cbind(i, k[i] - 1L)]
    y1 <- y[cbind(i, k[i])]
    fr <- ifelse(y0 > y1, (y0 - level[i]) / (y0 - y1), 1)
    out[i] <- grid[k[i] - 1L] + fr * (grid[k[i]] - grid[k[i] - 1L])
  }
  out[none] <- grid[length(grid)]
  out
}

# The measure `type` of a unit from its accumulator: a D x (cells) matrix,
# cells the grid points at `at` (indices into the grid) or one column for the
# one-number types.
qv_rs_measure <- function(acc, type, grid, at, q = 0.05) {
  D <- length(acc$cure)
  col <- function(M) M[, at, drop = FALSE]
  pim <- matrix(acc$cure, D, length(grid))
  # (the crude probabilities from their increments, 0 at the grid's start)
  cumulate <- function(x) if (ncol(x) == 0L) matrix(0, D, 1L) else cbind(0, matrix(t(apply(x, 1L, cumsum)), D))
  switch(type,
    survival = col(acc$net),
    cure = matrix(acc$cure, D, 1L),
    excess_hazard = col(acc$nete / acc$net),
    uncured_survival = col((acc$net - pim) / (1 - pim)),
    cured_given_alive = col(pim / acc$net),
    allcause_survival = col(acc$all),
    crude_disease = col(cumulate(acc$dpd)),
    crude_other = col(cumulate(acc$dpo)),
    lle = {
      K <- length(grid)
      area <- if (K > 1L) drop((acc$lost[, -K, drop = FALSE] + acc$lost[, -1L, drop = FALSE]) %*% diff(grid)) / 2
              else double(D)
      matrix(area + acc$tail, D, 1L)
    },
    uncured_median = matrix(qv_rs_crossing((acc$net - pim) / (1 - pim), rep(0.5, D), grid), D, 1L),
    cure_time = {
      lev <- acc$cure / (1 - q)
      t <- qv_rs_crossing(acc$net, lev, grid)
      t[lev >= 1] <- 0
      matrix(t, D, 1L)
    },
    stop("ptcure: internal error: no measure ", type, call. = FALSE))
}

# The integral of each row's expected survival from time a (the response's
# unit) to infinity, exactly: over every cell of the rate table that the
# row's attained age and year pass through, to 150 years on, and after that
# at the last cell's rate without end.
qv_rs_life_tail <- function(pm, a) {
  n <- nrow(pm$x)
  H <- 150 * 365.25
  kn <- qv_popmort_knots(pm, rep(H, n))
  a <- rep_len(as.double(a) * pm$days, n)
  ends <- cbind(kn$start[, -1L, drop = FALSE], Inf)
  ends[!is.finite(ends)] <- Inf
  lo <- pmax(kn$start, a)
  ok <- is.finite(kn$start) & ends > lo
  # S* at lo in each segment, then its integral to the segment's end
  s_lo <- exp(-(kn$cum + kn$rate * (lo - kn$start)))
  len <- ends - lo
  seg <- ifelse(!ok, 0, ifelse(kn$rate > 0, s_lo * -expm1(-kn$rate * len) / kn$rate, s_lo * len))
  seg[!is.finite(seg) & ok & kn$rate == 0] <- Inf
  rowSums(seg) / pm$days
}

# The units of a prediction and each row's weight in its unit: one unit per
# row (average = FALSE), one for all rows (TRUE), one per group (a label per
# row); with standardise (weights named by the groups' labels) one unit, the
# groups' averages weighted by it, as age standardisation with a standard
# population's weights (popEpi's ICSS, for instance).
qv_rs_units <- function(average, standardise, n, rows) {
  if (isFALSE(average) && is.null(standardise))
    return(list(units = rows, unit = seq_len(n), w = rep(1, n)))
  if (isTRUE(average) && is.null(standardise))
    return(list(units = "average", unit = rep(1L, n), w = rep(1 / n, n)))
  if (is.null(average) || isFALSE(average) || isTRUE(average) || length(average) != n || anyNA(average))
    qv_stop(if (is.null(standardise)) "average" else "standardise",
            paste0("%smust be FALSE, TRUE or a vector of group labels without missing values, one per row of ",
                   "newdata (%d)"), if (is.null(standardise)) "" else "needs average = the standard's groups: average ",
            n)
  g <- if (is.factor(average)) droplevels(average) else factor(average)
  ng <- tabulate(as.integer(g), nlevels(g))
  if (is.null(standardise))
    return(list(units = levels(g), unit = as.integer(g), w = 1 / ng[as.integer(g)]))
  W <- standardise
  if (!is.numeric(W) || is.null(names(W)) || anyNA(W) || any(W < 0) || sum(W) <= 0)
    qv_stop("standardise", "must be non-negative weights named by the groups of average, e.g. c(\"<54\" = 0.3, ...)")
  miss <- setdiff(names(W)[W > 0], levels(g))
  if (length(miss))
    qv_stop("standardise", "weights groups with no rows in newdata: %s", paste(miss, collapse = ", "))
  extra <- setdiff(levels(g), names(W))
  if (length(extra))
    qv_stop("standardise", "has no weight for the groups %s of average", paste(extra, collapse = ", "))
  Wg <- W[levels(g)] / sum(W[levels(g)])
  list(units = "standardised", unit = rep(1L, n), w = as.double(Wg[as.integer(g)] / ng[as.integer(g)]))
}

# The population object of the rows of a prediction: the fit's own for its
# data, else from newdata through the fit's rate table and rmap; NULL for a
# fit without a rate table when no type needs it.
qv_rs_popmort <- function(fit, newdata, type) {
  rs <- fit$relsurv
  if (!type %in% qv_rs_population) return(NULL)
  if (is.null(rs) || is.null(rs$popmort))
    qv_stop("type", paste0("\"%s\" needs each patient's expected survival: fit with ratetable = and rmap = ",
                           "(a bhazard column gives the hazard at the exit only)"), type)
  if (is.null(newdata)) return(rs$popmort)
  env <- environment(fit$formula)
  if (is.null(env)) env <- globalenv()
  tryCatch(qv_popmort(rs$ratetable, rs$rmap, newdata, rs$days, env),
           error = function(e) qv_stop("newdata", "the rate table's variables: %s", conditionMessage(e)))
}

# Predictions of the relative-survival measures (and of "survival" and
# "cure" when standardised): per-draw curves of the rows from the library in
# chunks, accumulated per unit, then the measure.  Returns what
# predict.ptcure() shapes: the draws (D x cells, cells unit after unit) or
# their summaries, and the unit names.
qv_rs_predict <- function(fit, des, p, type, times, newdata, average, standardise, q) {
  b <- fit$baseline
  pm <- qv_rs_popmort(fit, newdata, type)
  un <- qv_rs_units(average, standardise, des$n, des$rows)
  lim <- qv_time_limit(b)
  grid <- sort(unique(c(0, seq(0, lim, length.out = 201L)[-1L], times)))
  at <- if (type %in% c(qv_rs_scalar, "cure")) 1L else match(times, grid)
  D <- p$ndraws
  K <- length(grid)
  need_e <- type == "excess_hazard"
  tail <- if (!is.null(pm)) qv_rs_life_tail(pm, grid[K]) else NULL
  sstar <- if (!is.null(pm)) qv_popmort_survival(pm, grid) else NULL
  accs <- replicate(length(un$units), qv_rs_acc(D, K), simplify = FALSE)
  per <- max(1L, floor(qv_piece_values / (as.double(D) * K)))
  for (s in seq(1L, des$n, by = per)) {
    idx <- s:min(des$n, s + per - 1L)
    m <- length(idx)
    sub <- qv_design_rows(des, idx)
    curve <- function(what) {
      r <- qv_predict_native(fit, sub, p, what, grid, seq_len(m), m, FALSE, 0.95, pieces = FALSE)
      dim(r) <- c(D, K, m)
      r
    }
    net <- curve("survival")
    cure <- matrix(qv_predict_native(fit, sub, p, "cure", double(0), seq_len(m), m, FALSE, 0.95, pieces = FALSE),
                   D, m)
    if (need_e) {
      haz <- curve("hazard")
      sus <- curve("susceptible")
    }
    ehaz <- if (need_e) -log(array(cure[, rep(seq_len(m), each = K)], c(D, K, m))) * haz * sus else NULL
    for (u in unique(un$unit[idx])) {
      j <- which(un$unit[idx] == u)
      accs[[u]] <- qv_rs_add(accs[[u]], un$w[idx[j]], grid, net[, , j, drop = FALSE], cure[, j, drop = FALSE],
                             if (need_e) ehaz[, , j, drop = FALSE],
                             if (!is.null(pm)) sstar[idx[j], , drop = FALSE], if (!is.null(pm)) tail[idx[j]])
    }
  }
  vals <- do.call(cbind, lapply(accs, qv_rs_measure, type = type, grid = grid, at = at, q = q))
  list(draws = vals, units = un$units, ncell = length(at))
}

# Posterior summaries of draws (D x cells): mean, median and the interval at
# level, as the library's summaries give them.
qv_rs_summary <- function(x, level) {
  a <- (1 - level) / 2
  out <- cbind(mean = colMeans(x), t(apply(x, 2L, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE,
                                             na.rm = TRUE)))
  colnames(out) <- c("mean", "median", "lower", "upper")
  out
}
