# The consistency of a fit object.  A fit is data of its user: it is saved,
# shared and edited, and the methods that call the library (predictions,
# fitted values, the pointwise log likelihood, loo, waic, the plots) hand it
# sizes taken from the object: the baseline's coefficients, segments,
# held-fixed count and bins, the additive terms' coefficients, the variable
# lists that pick the draws' columns, the knots of every basis and the data
# the designs are built from.  Each size must agree with the arrays it
# describes, which come from other parts of the object, or a routine reads
# past them.  qv_check_fit() checks every one of them against the draws and
# the others, and refuses an inconsistent fit with an error that names what
# disagrees.  It is cheap next to the methods' work (one pass over the draws
# the library reads, one row of the designs).

qv_check_fit <- function(fit, arg = "object") {
  if (!inherits(fit, "ptcure"))
    qv_stop(arg, "must be a fit from ptcure() (got an object of class '%s')", class(fit)[1L])
  bad <- function(fmt, ...)
    qv_stop(arg, paste0("the fit is inconsistent: ", fmt, "; it was changed or damaged after fitting: ",
                        "refit it with ptcure()"), ...)
  show <- function(x) {
    if (is.null(x)) return("NULL")
    if (!is.atomic(x)) return(sprintf("an object of class '%s'", class(x)[1L]))
    if (length(x) != 1L) return(sprintf("of length %d", length(x)))
    format(x)
  }
  is_size <- function(x, min) qv_is_count(x, min) && x <= .Machine$integer.max
  is_names <- function(x) is.null(x) || (is.character(x) && !anyNA(x))

  # the draws and the variable lists that pick their columns
  dr <- fit$draws
  if (!posterior::is_draws(dr)) bad("its draws are %s, not draws of the posterior package", show(dr))
  nd <- posterior::ndraws(dr)
  if (nd < 1L) bad("it holds no draws")
  have <- posterior::variables(dr)
  v <- fit$variables
  if (!is.list(v)) bad("its variable lists (variables) are %s", show(v))
  groups <- c("beta", "gamma", "phi", "acure", "alat")
  for (g in groups) {
    if (!is_names(v[[g]])) bad("variables$%s is %s, not the names of draws", g, show(v[[g]]))
    miss <- setdiff(v[[g]], have)
    if (length(miss))
      bad("variables$%s names %s, which the draws do not hold", g, paste(utils::head(miss, 3L), collapse = ", "))
  }
  if (!length(v$beta)) bad("variables$beta is empty (the cure part has at least its intercept)")

  # the designs' column names, one per regression coefficient
  nm <- fit$names
  for (g in c("beta", "gamma")) {
    if (!is_names(nm[[g]]) || length(nm[[g]]) != length(v[[g]]))
      bad("names$%s holds %d design column%s, variables$%s %d coefficient%s", g, length(nm[[g]]),
          if (length(nm[[g]]) == 1L) "" else "s", g, length(v[[g]]), if (length(v[[g]]) == 1L) "" else "s")
  }

  # the baseline: its coefficients, held-fixed tail and time grid
  b <- fit$baseline
  if (!is.list(b)) bad("its baseline is %s", show(b))
  for (s in c("nseg", "nphi", "nphifree", "nbins"))
    if (!is_size(b[[s]], 1)) bad("baseline$%s is %s, not a whole number from 1 to %d", s, show(b[[s]]),
                                 .Machine$integer.max)
  if (!is_size(b$nfix, 0)) bad("baseline$nfix is %s, not a whole number >= 0", show(b$nfix))
  if (b$nphi != b$nseg + 3L)
    bad("baseline$nphi = %d, but nseg = %d segments give %d coefficients", b$nphi, b$nseg, b$nseg + 3L)
  if (b$nphifree + b$nfix != b$nphi)
    bad("baseline$nphifree + nfix = %d + %d, but nphi = %d", b$nphifree, b$nfix, b$nphi)
  if (length(v$phi) != b$nphifree)
    bad("variables$phi names %d baseline coefficients, baseline$nphifree = %d", length(v$phi), b$nphifree)
  if (!qv_is_number(b$fixvalue)) bad("baseline$fixvalue is %s, not one finite number", show(b$fixvalue))
  for (s in c("tend", "tscale", "tmax", "width"))
    if (!(qv_is_number(b[[s]]) && b[[s]] > 0)) bad("baseline$%s is %s, not one positive number", s, show(b[[s]]))
  if (!is.null(b$tobs) && !(qv_is_number(b$tobs) && b$tobs > 0))
    bad("baseline$tobs is %s, not one positive number", show(b$tobs))
  near <- function(a, e) abs(a - e) <= 1e-8 * abs(e)
  if (!near(b$tscale * b$tmax, b$tend))
    bad("baseline$tscale x tmax = %g, but tend = %g", b$tscale * b$tmax, b$tend)
  if (!near(b$width * b$nbins, b$tend))
    bad("baseline$nbins x width = %d x %g = %g, but tend = %g", b$nbins, b$width, b$width * b$nbins, b$tend)
  if (!(is.numeric(b$mids) && length(b$mids) == b$nbins && all(is.finite(b$mids))))
    bad("baseline$mids holds %d finite bin midpoints, baseline$nbins = %d",
        if (is.numeric(b$mids)) sum(is.finite(b$mids)) else 0L, b$nbins)
  if (!is.null(fit$densfloor) && !(qv_is_number(fit$densfloor) && fit$densfloor > 0))
    bad("densfloor is %s, not one positive number", show(fit$densfloor))

  # the additive terms: kadd coefficients each, on the basis of their knots
  sm <- fit$smooth
  if (!is.list(sm)) bad("its smooth terms (smooth) are %s", show(sm))
  nterm <- length(sm$cure) + length(sm$lat)
  if (!is_size(sm$kadd, 0) || (nterm > 0L && sm$kadd < 4L))
    bad("smooth$kadd is %s, not the coefficients of an s() term (a whole number >= 4)", show(sm$kadd))
  for (part in c("cure", "lat")) {
    g <- if (part == "cure") "acure" else "alat"
    terms <- sm[[part]]
    if (!is.null(terms) && !is.list(terms)) bad("smooth$%s is %s, not a list of s() terms", part, show(terms))
    if (length(v[[g]]) != length(terms) * sm$kadd)
      bad("variables$%s names %d coefficients, but %d s() term%s of kadd = %d coefficients hold %d", g,
          length(v[[g]]), length(terms), if (length(terms) == 1L) "" else "s", sm$kadd, length(terms) * sm$kadd)
    for (t in terms) {
      lab <- t$label
      if (!(is.character(lab) && length(lab) == 1L && !is.na(lab)))
        bad("an s() term of smooth$%s has the label %s", part, show(lab))
      if (!is_size(t$nseg, 1) || t$nseg + 3L != sm$kadd)
        bad("%s has nseg = %s segments, which do not give kadd = %d coefficients", lab, show(t$nseg), sm$kadd)
      if (!(qv_is_number(t$lower) && qv_is_number(t$upper) && t$lower < t$upper))
        bad("%s has the range [%s, %s], not two finite numbers in increasing order", lab, show(t$lower),
            show(t$upper))
      if (!is.language(t$expr)) bad("%s has no variable (expr is %s)", lab, show(t$expr))
      want <- sprintf("%s[%s,%d]", g, lab, seq_len(sm$kadd))
      if (!all(want %in% v[[g]])) bad("variables$%s lacks the coefficients of %s", g, lab)
    }
  }

  # the reference subject's latency rows, subtracted from the latency
  # designs (NULL in fits made before the designs were taken relative to it)
  ref <- fit$reference
  for (r in list(list("zlat", v$gamma, "latency coefficient"), list("blat", v$alat, "latency s() coefficient"))) {
    x <- ref[[r[[1L]]]]
    if (!is.null(x) && !(is.numeric(x) && length(x) == length(r[[2L]]) && all(is.finite(x))))
      bad("reference$%s holds %d values, not one finite value per %s (%d)", r[[1L]], length(x), r[[3L]],
          length(r[[2L]]))
  }

  # the draws the library reads: finite
  cols <- unlist(v[groups], use.names = FALSE)
  dm <- unclass(posterior::as_draws_matrix(posterior::subset_draws(dr, variable = cols)))
  if (!is.numeric(dm) || !all(is.finite(dm))) {
    j <- which(colSums(!is.finite(dm)) > 0L)[1L]
    bad("the draws of %s are not all finite numbers", colnames(dm)[j])
  }

  for (part in c("cure", "lat"))
    if (!inherits(fit$terms[[part]], "terms"))
      bad("terms$%s is %s, not the terms of a model", part, show(fit$terms[[part]]))

  # the offset() terms of both parts (NULL in fits made before they were
  # offered): labels offset(expr), evaluated in the data of every prediction
  offs <- fit$offsets
  if (!is.null(offs) && !is.list(offs)) bad("its offsets are %s, not a list of the parts' offset() terms", show(offs))
  for (part in c("cure", "lat")) {
    labs <- offs[[part]]
    ok <- is.null(labs) || is.character(labs) && !anyNA(labs) &&
      all(vapply(labs, function(l) {
        e <- tryCatch(str2lang(l), error = function(err) NULL)
        is.call(e) && identical(e[[1L]], as.name("offset")) && length(e) == 2L
      }, TRUE))
    if (!ok) bad("offsets$%s is %s, not labels of offset() terms", part, show(labs))
  }
  lref <- offs$latref
  if (!is.null(lref) && !(is.numeric(lref) && length(lref) == 1L && is.finite(lref)))
    bad("offsets$latref is %s, not the one finite reference of the latency offsets", show(lref))
  if (is.null(lref) && length(offs$lat) && !is.null(fit$model))
    bad("its latency offsets lack their reference (offsets$latref)")

  # the fitted data, when the fit holds them
  mf <- fit$model
  if (!is.null(mf)) {
    if (!is.data.frame(mf)) bad("its data (model) are %s, not a model frame", show(mf))
    y <- tryCatch(stats::model.response(mf), error = function(e) NULL)
    if (!inherits(y, "Surv") || NCOL(y) < 2L || NROW(y) != nrow(mf))
      bad("its data (model) hold no survival response")
    if (!is_size(fit$nobs, 1) || nrow(mf) != fit$nobs)
      bad("its data (model) hold %d rows, but nobs = %s", nrow(mf), show(fit$nobs))
    time <- y[, NCOL(y) - 1L]  # (the exit time)
    event <- y[, NCOL(y)]
    if (!all(is.finite(time) & time > 0)) bad("its data (model) hold survival times that are not positive")
    if (!all(event %in% c(0, 1))) bad("its data (model) hold event codes other than 0 and 1")
    for (part in c("cure", "lat")) {
      for (t in sm[[part]]) {
        x <- mf[[t$label]]
        if (!(is.numeric(x) && length(x) == nrow(mf) && all(is.finite(x))))
          bad("its data (model) lack the finite values of %s", t$label)
      }
      for (lab in offs[[part]]) {
        x <- mf[[lab]]
        if (!(is.numeric(x) && NCOL(x) == 1L && length(x) == nrow(mf) && all(is.finite(x))))
          bad("its data (model) lack the finite values of %s", lab)
      }
      tt <- fit$terms[[part]]
      X <- tryCatch(model.matrix(tt, mf[1L, , drop = FALSE], contrasts.arg = fit$contrasts[[part]]),
                    error = function(e) NULL)
      g <- if (part == "cure") "beta" else "gamma"
      if (is.null(X) || !all(nm[[g]] %in% colnames(X)))
        bad("names$%s names design columns that terms$%s does not build from its data", g, part)
    }
  }
  invisible(fit)
}
