# Control settings (baseline grid, additive terms, start and proposals) and
# the prior hyper-parameters of a fit.

# The largest sizes of the baseline.  Every log posterior evaluation sums the
# hazard over all bins, each a row of the basis at the bin midpoints (nbins x
# (nseg + 3) values, held in several copies while a fit runs): on 1000
# observations 200 iterations take 1 s and 80 MB with 1e5 bins, 10 s and
# 720 MB with 1e6 (bench/limits.R), while grids finer than 1000 bins change
# the fit no more; a dense Hessian or metric has (nseg + 3)^2 entries
# (nseg = 500: 13 s, 1000: 90 s).  Within these limits a fit's memory stays below a few
# hundred MB above R's own.
qv_size_limits <- list(nseg = 1000L, nbins = 1e5, basis = 2^22, smooth_nseg = 1000L)
# (a value for the messages: a number as given, a vector or object by its kind)
qv_value_text <- function(x) {
  if (is.numeric(x) && length(x) == 1L) return(format(x))
  if (is.character(x) && length(x) == 1L) return(sprintf("\"%s\"", x))
  if (is.atomic(x) && length(x) != 1L) return(sprintf("a vector of length %d", length(x)))
  sprintf("an object of class '%s'", class(x)[1L])
}

ptcure_control <- function(nseg = 17, nbins = 1000, nfix = 2, order = 3, tmax = NULL, tend = 10,
                           smooth_nseg = 7, smooth_order = 2,
                           init = c("laplace", "mode"), maxit = 500, centre = TRUE,
                           rescale = c("sd", "laplace", "none"),
                           floor = c("underflow", "fptrc"), penalty = c("standard", "fptrc"),
                           rhat = 1.01, ess = 400, max_iter = 1e6, max_time = 1800,
                           pentail = TRUE, tailorder = NULL, adapt_delta = 0.8, max_treedepth = 10,
                           metric = c("auto", "diag", "dense"), nuts_tau = c("joint", "gibbs"),
                           reference = NULL, timescale = 1, aggregate = NA) {
  lim <- qv_size_limits
  if (!qv_is_count(nseg, 1) || nseg > lim$nseg)
    stop(sprintf("ptcure_control(): 'nseg' (segments of the baseline B-spline) must be a whole number from 1 to %d, e.g. nseg = 17 (got %s)",
                 lim$nseg, qv_value_text(nseg)), call. = FALSE)
  if (!qv_is_count(nbins, 1) || nbins > lim$nbins)
    stop(sprintf("ptcure_control(): 'nbins' (bins of the time grid) must be a whole number from 1 to %s, e.g. nbins = 1000 (got %s)",
                 format(lim$nbins, scientific = FALSE), qv_value_text(nbins)), call. = FALSE)
  if (nbins * (nseg + 3) > lim$basis)
    stop(sprintf(paste0("ptcure_control(): nbins = %s bins with nseg = %d segments make a baseline basis of %.3g ",
                        "values (%.3g GB), more than the %.3g (%.3g GB) a fit can hold and sum at every ",
                        "evaluation; lower nbins or nseg"),
                 format(nbins, scientific = FALSE), as.integer(nseg), nbins * (nseg + 3), nbins * (nseg + 3) * 8 / 2^30,
                 lim$basis, lim$basis * 8 / 2^30), call. = FALSE)
  if (!qv_is_count(nfix, 0) || nfix > nseg + 2)
    stop(sprintf(paste0("ptcure_control(): 'nfix' (baseline coefficients held at 10 at the end of follow-up) ",
                        "must be a whole number from 0 to nseg + 2 = %d, e.g. nfix = 2"), nseg + 2),
         call. = FALSE)
  if (!qv_is_count(order, 1) || order > nseg + 2)
    stop(sprintf("ptcure_control(): 'order' (difference order of the baseline penalty) must be a whole number from 1 to nseg + 2 = %d, e.g. order = 3",
                 nseg + 2), call. = FALSE)
  if (!is.null(tmax) && !(qv_is_number(tmax) && tmax > 0))
    stop("ptcure_control(): 'tmax' (end of the time grid) must be NULL (just after the last event) or one positive number",
         call. = FALSE)
  if (!(qv_is_number(tend) && tend > 0))
    stop("ptcure_control(): 'tend' (end of the rescaled time axis) must be one positive number, e.g. tend = 10",
         call. = FALSE)
  if (!qv_is_count(smooth_nseg, 1) || smooth_nseg > .Machine$integer.max - 3)
    stop(sprintf("ptcure_control(): 'smooth_nseg' (segments of every s() term) must be a whole number from 1 to %d, e.g. smooth_nseg = 7 (got %s)",
                 .Machine$integer.max - 3L, qv_value_text(smooth_nseg)), call. = FALSE)
  if (!qv_is_count(smooth_order, 1) || smooth_order > smooth_nseg + 2)
    stop(sprintf("ptcure_control(): 'smooth_order' (difference order of the s() penalty) must be a whole number from 1 to smooth_nseg + 2 = %d, e.g. smooth_order = 2",
                 smooth_nseg + 2), call. = FALSE)
  init <- match.arg(init)
  if (!qv_is_count(maxit, 1) || maxit > .Machine$integer.max)
    stop(sprintf("ptcure_control(): 'maxit' (iterations of the mode search) must be a whole number from 1 to %d (got %s)",
                 .Machine$integer.max, qv_value_text(maxit)), call. = FALSE)
  if (!(isTRUE(centre) || isFALSE(centre)))
    stop("ptcure_control(): 'centre' (centre the cure covariates while sampling) must be TRUE or FALSE", call. = FALSE)
  # TRUE and FALSE: the two settings of the first versions
  if (isTRUE(rescale)) rescale <- "laplace"
  if (isFALSE(rescale)) rescale <- "none"
  rescale <- tryCatch(match.arg(rescale, c("sd", "laplace", "none")), error = function(e)
    stop("ptcure_control(): 'rescale' (scale of the regression coefficients while sampling) must be \"sd\", \"laplace\" or \"none\"",
         call. = FALSE))
  floor <- tryCatch(match.arg(floor), error = function(e)
    stop("ptcure_control(): 'floor' (the density floor) must be \"underflow\" or \"fptrc\"", call. = FALSE))
  penalty <- tryCatch(match.arg(penalty), error = function(e)
    stop("ptcure_control(): 'penalty' (the draw of the penalty parameters) must be \"standard\" or \"fptrc\"",
         call. = FALSE))
  if (!(qv_is_number(rhat) && rhat > 1))
    stop("ptcure_control(): 'rhat' (the largest R-hat at which the chains stop) must be one number above 1, e.g. rhat = 1.01",
         call. = FALSE)
  if (!(qv_is_number(ess) && ess > 0))
    stop("ptcure_control(): 'ess' (the smallest bulk- and tail-ESS at which the chains stop) must be one positive number, e.g. ess = 400",
         call. = FALSE)
  if (!qv_is_count(max_iter, 1) || max_iter > .Machine$integer.max)
    stop(sprintf("ptcure_control(): 'max_iter' (the most iterations of a chain) must be a whole number from 1 to %d",
                 .Machine$integer.max), call. = FALSE)
  if (!(qv_is_number(max_time) && max_time > 0) && !identical(max_time, Inf))
    stop("ptcure_control(): 'max_time' (the most seconds of sampling) must be one positive number or Inf", call. = FALSE)
  if (!(isTRUE(pentail) || isFALSE(pentail) || (qv_is_number(pentail) && pentail > 0 && pentail <= 1)))
    stop(paste0("ptcure_control(): 'pentail' (how the baseline penalty covers the held-fixed tail) must be TRUE, ",
                "FALSE or one number in (0, 1], the weight of the differences that involve the held-fixed ",
                "coefficients, e.g. pentail = 0.1"), call. = FALSE)
  if (is.numeric(pentail)) pentail <- if (pentail == 1) TRUE else as.double(pentail)
  if (!is.null(tailorder) && (!qv_is_count(tailorder, 1) || tailorder > nseg + 2))
    stop(sprintf(paste0("ptcure_control(): 'tailorder' (difference order of the baseline penalty's rows that involve ",
                        "the held-fixed coefficients) must be NULL (the same as order) or a whole number from 1 ",
                        "to nseg + 2 = %d, e.g. tailorder = 2"), nseg + 2), call. = FALSE)
  tailorder <- if (is.null(tailorder)) as.integer(order) else as.integer(tailorder)
  if (isFALSE(pentail) && nseg + 3L - nfix < order + 1L)
    stop(sprintf(paste0("ptcure_control(): the penalty of order %d needs more than %d free baseline coefficients ",
                        "(nseg + 3 - nfix = %d); raise nseg, lower nfix or order, or set pentail = TRUE"),
                 order, order, nseg + 3L - nfix), call. = FALSE)
  if (!(qv_is_number(adapt_delta) && adapt_delta > 0 && adapt_delta < 1))
    stop("ptcure_control(): 'adapt_delta' (NUTS's target acceptance statistic) must be one number between 0 and 1, e.g. adapt_delta = 0.9",
         call. = FALSE)
  if (!qv_is_count(max_treedepth, 1) || max_treedepth > 30)
    stop("ptcure_control(): 'max_treedepth' (NUTS's largest tree depth) must be a whole number from 1 to 30, e.g. max_treedepth = 10",
         call. = FALSE)
  metric <- tryCatch(match.arg(metric), error = function(e)
    stop("ptcure_control(): 'metric' (NUTS's metric) must be \"auto\", \"diag\" or \"dense\"", call. = FALSE))
  tau_given <- !missing(nuts_tau)
  nuts_tau <- tryCatch(match.arg(nuts_tau), error = function(e)
    stop("ptcure_control(): 'nuts_tau' (how NUTS moves the penalty precisions) must be \"joint\" or \"gibbs\"",
         call. = FALSE))
  # the default follows the penalty rule: log tau joins the trajectory under
  # the prior of "standard"; the rate of "fptrc" is the full conditional of
  # no prior, so it keeps its Gibbs draws
  if (!tau_given && penalty != "standard") nuts_tau <- "gibbs"
  if (nuts_tau == "joint" && penalty != "standard")
    stop(paste0("ptcure_control(): nuts_tau = \"joint\" samples the penalty precisions under the prior of ",
                "penalty = \"standard\"; the rate of penalty = \"fptrc\" is the full conditional of no prior. ",
                "Set penalty = \"standard\" or nuts_tau = \"gibbs\""), call. = FALSE)
  # the values of the reference subject's variables (checked against the
  # model in qv_reference)
  if (!is.null(reference)) {
    nm <- names(reference)
    if (!is.list(reference) || !length(reference) || is.null(nm) || any(nm == "") || anyDuplicated(nm) ||
        any(lengths(reference) != 1L))
      stop(paste0("ptcure_control(): 'reference' (the reference subject) must be NULL or a list of single values ",
                  "named by the model's variables, e.g. reference = list(age = 60, stage = \"2\")"), call. = FALSE)
  }
  if (!(is.logical(aggregate) && length(aggregate) == 1L))
    stop(paste0("ptcure_control(): 'aggregate' (rows pooled into cells of identical terms) must be NA (when the ",
                "cells are at most 80% of the rows), TRUE (whenever rows repeat) or FALSE (never)"), call. = FALSE)
  structure(list(nseg = as.integer(nseg), nbins = as.integer(nbins), nfix = as.integer(nfix),
                 order = as.integer(order), tmax = if (is.null(tmax)) NULL else as.double(tmax),
                 tend = as.double(tend),
                 smooth_nseg = as.integer(smooth_nseg), smooth_order = as.integer(smooth_order),
                 init = init, maxit = as.integer(maxit), centre = centre, rescale = rescale,
                 floor = floor, penalty = penalty, rhat = as.double(rhat), ess = as.double(ess),
                 max_iter = as.integer(max_iter), max_time = as.double(max_time), pentail = pentail,
                 tailorder = tailorder, aggregate = aggregate,
                 adapt_delta = as.double(adapt_delta), max_treedepth = as.integer(max_treedepth), metric = metric,
                 nuts_tau = nuts_tau, reference = reference,
                 timescale = tryCatch(qv_days_per_unit(timescale), error = function(e)
                   stop("ptcure_control(): 'timescale' (days in one unit of the response time, for a rate table) ",
                        "must be one positive number or \"days\", \"weeks\", \"months\", \"years\", e.g. timescale = 365.25",
                        call. = FALSE))),
            class = "ptcure_control")
}

ptcure_prior <- function(sdprior = 10, nu = 2, adelta = 1, bdelta = 1) {
  chk <- function(v, name, example) {
    if (!(qv_is_number(v) && v > 0))
      stop(sprintf("ptcure_prior(): '%s' must be one positive finite number, e.g. %s = %s",
                   name, name, example), call. = FALSE)
    as.double(v)
  }
  sdprior <- chk(sdprior, "sdprior", "10")
  # The prior's log density divides by sdprior^2, which must be a normal double.
  if (sdprior^2 < .Machine$double.xmin)
    stop(sprintf(paste0("ptcure_prior(): 'sdprior' = %g is too small: its square underflows below the smallest ",
                        "normal double (%g), so the prior density of the coefficients cannot be computed. ",
                        "Use a prior sd of at least %.2g (e.g. sdprior = 10); to hold a coefficient at 0, ",
                        "drop its covariate"), sdprior, .Machine$double.xmin, sqrt(.Machine$double.xmin) * 1.01),
         call. = FALSE)
  # The prior of the penalty precisions, tau^(nu/2) (nu tau/2 + bdelta)^-(nu/2 + adelta)
  # with delta integrated out, and its gradient multiply nu, adelta and tau:
  # beyond 1e100 either way (nu = 1e200, adelta / bdelta = 1e600) they
  # overflow in double precision, which the fit would report as a log
  # posterior that is not finite.  Such a prior is a point mass, or none.
  hyper <- function(v, name, example) {
    v <- chk(v, name, example)
    if (v > 1e100 || v < 1e-100)
      stop(sprintf(paste0("ptcure_prior(): '%s' = %g is too extreme: the prior density of the penalty ",
                          "precisions overflows in double precision beyond 1e-100 .. 1e100; use a value in ",
                          "that range, e.g. %s = %s"), name, v, name, example), call. = FALSE)
    v
  }
  structure(list(sdprior = sdprior, nu = hyper(nu, "nu", "2"),
                 adelta = hyper(adelta, "adelta", "1"), bdelta = hyper(bdelta, "bdelta", "1")),
            class = "ptcure_prior")
}

print.ptcure_control <- function(x, ...) {
  cat(sprintf("baseline: %d B-spline coefficients (nseg = %d), last %d fixed at 10, penalty order %d on %s\n",
              x$nseg + 3L, x$nseg, x$nfix, x$order,
              if (isFALSE(x$pentail)) "the free ones" else "all of them"))
  to <- if (is.null(x$tailorder)) x$order else x$tailorder
  if (!isFALSE(x$pentail) && x$nfix > 0L && (!isTRUE(x$pentail) || to != x$order))
    cat(sprintf("  rows that involve the fixed ones: difference order %d, weight %g\n", to,
                if (isTRUE(x$pentail)) 1 else x$pentail))
  cat(sprintf("time grid: %d bins from 0 to %s, rescaled to [0, %g]\n", x$nbins,
              if (is.null(x$tmax)) paste0("the mean of the last event time x nseg / (nseg - nfix) and the largest observed time ",
                                          "(at most the latter)")
              else format(x$tmax), x$tend))
  cat(sprintf("s() terms: %d coefficients each (smooth_nseg = %d), penalty order %d\n",
              x$smooth_nseg + 3L, x$smooth_nseg, x$smooth_order))
  cat(sprintf("start: %s; mode search up to %d iterations\n",
              if (x$init == "laplace") "each chain drawn from the Laplace approximation" else "every chain at the mode",
              x$maxit))
  how <- c(if (x$centre) "cure covariates centred",
           switch(x$rescale, sd = "regression coefficients of standardised covariates",
                  laplace = "regression coefficients scaled by their approximate posterior sds"))
  cat(sprintf("sampling coordinates: %s\n", if (length(how)) paste(how, collapse = ", ") else "as given"))
  cat(sprintf("density floor: %s; penalty draws: %s\n",
              if (x$floor == "underflow") "the smallest normal double" else "1e-7 (as fptrc_)",
              if (x$penalty == "standard") "rate (nu delta + q)/2" else "rate (nu + delta + q)/2 (as fptrc_)"))
  cat(sprintf("NUTS moves the penalty precisions: %s\n",
              if (identical(x$nuts_tau, "gibbs")) "Gibbs draws between transitions"
              else "log tau in the trajectory, delta integrated out"))
  if (!is.null(x$reference))
    cat(sprintf("reference subject: %s (the other variables by the default rule)\n",
                paste(sprintf("%s = %s", names(x$reference), vapply(x$reference, function(v) format(v), "")),
                      collapse = ", ")))
  cat(sprintf("run length when iter is not given: until R-hat <= %g and bulk- and tail-ESS >= %g, at most %d iterations or %g s\n",
              x$rhat, x$ess, x$max_iter, x$max_time))
  invisible(x)
}

print.ptcure_prior <- function(x, ...) {
  cat(sprintf("beta, gamma ~ N(0, %g^2) in the sampling coordinates (see ptcure_control(): centre, rescale)\n",
              x$sdprior))
  cat(sprintf("penalty precisions: tau | delta ~ Gamma(%g/2, rate %g delta/2), delta ~ Gamma(%g, rate %g)\n",
              x$nu, x$nu, x$adelta, x$bdelta))
  invisible(x)
}

# The value of the held-fixed baseline coefficients, and the density floor
# that control asks for, from the library's constants.
qv_fixed_phi <- function() qv_model_constants()$phitail
qv_density_floor <- function(control) {
  k <- qv_model_constants()
  if (identical(control$floor, "fptrc")) k$densfloor else k$densfloornormal
}
# 1: tau drawn with the rate (nu delta + q)/2; 0: with (nu + delta + q)/2, as fptrc_.
qv_penalty_rule <- function(control) if (identical(control$penalty, "fptrc")) 0L else 1L
# The counts r in the shapes (r + nu)/2 of the tau draws: the penalties'
# orders as fptrc_ has them, or their ranks (coefficients less difference order).
# Without s() terms (kadd = 0) there is no additive penalty and its count is 0.
# The baseline coefficients that the difference penalty covers: the free
# ones (the held-fixed tail's steep rise then costs the penalty nothing), or
# all of them, as the library's fptrc_ users and the peer program have it.
qv_penalised <- function(control) {
  k <- control$nseg + 3L
  if (identical(control$pentail, FALSE)) k - control$nfix else k
}
# The baseline penalty over the coefficients that qv_penalised() names.  With
# pentail TRUE and tailorder = order: D'D, D the difference matrix of that
# order over all nseg + 3 coefficients.  Otherwise the rows of D are split by
# whether they involve a held-fixed coefficient: the rows over the free
# coefficients alone are those of the difference matrix over them, and give
# the free-only penalty P_f(order) in the leading block; the rows that
# involve the tail are those of the difference matrix of order tailorder over
# all coefficients less those over the free ones, so their part is
# P(tailorder) - P_f(tailorder), weighted by w (pentail = TRUE: 1).  The
# entries are whole numbers, so the differences are exact.
qv_baseline_penalty <- function(control) {
  k <- control$nseg + 3L
  w <- control$pentail
  to <- control$tailorder
  if (is.null(to)) to <- control$order
  if ((isTRUE(w) && to == control$order) || isFALSE(w) || control$nfix == 0L)
    return(qv_penalty(qv_penalised(control), control$order))
  if (isTRUE(w)) w <- 1
  nf <- k - control$nfix
  free <- function(o) {
    m <- matrix(0, k, k)
    if (nf > o) m[seq_len(nf), seq_len(nf)] <- qv_penalty(nf, o)
    m
  }
  free(control$order) + w * (qv_penalty(k, to) - free(to))
}
# Its rank: the rows over the free coefficients (nfree - order of them) and
# those that involve the tail (nfix, or fewer when tailorder leaves fewer
# rows), independent as the last nonzero column of each row is its own.
qv_baseline_rank <- function(control) {
  k <- control$nseg + 3L
  if (isFALSE(control$pentail) || control$nfix == 0L) return(qv_penalised(control) - control$order)
  to <- control$tailorder
  if (is.null(to)) to <- control$order
  max(k - control$nfix - control$order, 0L) + min(k - to, control$nfix)
}
qv_penalty_shape <- function(control, nphi, kadd) {
  if (identical(control$penalty, "fptrc")) return(c(phi = nphi, add = kadd))
  c(phi = qv_baseline_rank(control), add = if (kadd > 0L) kadd - control$smooth_order else 0L)
}
