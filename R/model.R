# The model's quantities, all from the library: its constants, the log
# posterior with its gradient and Hessian, the pointwise log likelihood and
# the per-draw predictions.  R builds the designs and shapes the results; the
# model itself is written once, in the library.

# The library's model constants: the value of the held-fixed baseline
# coefficients, the defined density floor and the smallest normal double.
qv_model_constants <- function() {
  r <- qv_c("modelconst_", phitail = double(1), densfloor = double(1), densfloornormal = double(1))
  list(phitail = r$phitail, densfloor = r$densfloor, densfloornormal = r$densfloornormal)
}

# The density floor of a design: d$densfloor when set, else the smallest
# normal double (densities below it enter the likelihood as it).
qv_densfloor <- function(d) {
  f <- d$densfloor
  if (is.null(f)) qv_model_constants()$densfloornormal else as.double(f)
}

# A call of a routine with its arguments taken by name from args, in the
# order of the library's table of them.
qv_call <- function(routine, args, call = qv_c) {
  nm <- qv_table_args(routine)
  miss <- setdiff(nm, names(args))
  if (length(miss))
    stop("ptcure: internal error: no ", paste(miss, collapse = ", "), " for ", routine, call. = FALSE)
  do.call(call, c(list(routine), args[nm]))
}

# A pack of scalars: the entries of x in the order of the library's table
# (absent ones 0: the routines that take the pack without them do not read
# them), as storage mode `mode`.
qv_pack <- function(pack, x, mode = "integer") {
  nm <- qv_table_args(pack)
  extra <- setdiff(names(x), nm)
  if (length(extra))
    stop("ptcure: internal error: the library's ", pack, " has no ", paste(extra, collapse = ", "), call. = FALSE)
  v <- vapply(nm, function(k) if (is.null(x[[k]])) 0 else as.double(x[[k]])[1L], 0, USE.NAMES = FALSE)
  storage.mode(v) <- mode
  v
}

# A pack of per-observation columns: the columns of x (each n long) in the
# order of the library's table, one after the other; empty when x has none
# of them (a routine that reads none).
qv_obs_pack <- function(pack, x, n, mode) {
  nm <- qv_table_args(pack)
  have <- intersect(nm, names(x))
  v <- if (!length(have)) vector(mode, 0L) else {
    if (length(have) < length(nm))
      stop("ptcure: internal error: no ", paste(setdiff(nm, have), collapse = ", "), " for the library's ", pack,
           call. = FALSE)
    if (any(lengths(x[nm]) != n)) stop("ptcure: internal error: ", pack, " columns of another length", call. = FALSE)
    unlist(x[nm], use.names = FALSE)
  }
  storage.mode(v) <- mode
  v
}

# The model's arguments of the library's routines (QV_MODEL_ARGS): sizes and
# real constants by name, the observations' columns by name, the designs
# (absent ones empty: not read by the routine); offsets: the offsets offcure
# and offlat of the observations (NULL where a part has none); rows: the
# rows' extensions, each NULL where absent: entrybin (late entry: the bin of
# every row's entry, 0 for rows at risk from time 0), bhaz (the background
# hazard at every row's exit) and weight (every row's frequency).  With no
# offset, background hazard or weight the library reads no real column.
qv_model_table <- function(sizes, reals, obs = list(), designs = list(), offsets = list(), rows = list()) {
  n <- as.integer(sizes$nobs)
  real <- c(offsets[c("offcure", "offlat")], rows[c("bhaz", "weight")])
  names(real) <- c("offcure", "offlat", "bhaz", "weight")
  has <- !vapply(real, is.null, TRUE)
  sizes[c("hasoffcure", "hasofflat", "hasbhaz", "hasweight")] <- as.list(as.integer(has))
  if (any(has)) {
    fill <- c(offcure = 0, offlat = 0, bhaz = 0, weight = 1)
    for (k in names(real)) obs[[k]] <- if (is.null(real[[k]])) rep(fill[[k]], n) else as.double(real[[k]])
  }
  sizes$hasentry <- as.integer(!is.null(rows$entrybin))
  # (a routine that reads no integer column is given none)
  if (!is.null(rows$entrybin) || !is.null(obs$event))
    obs$entrybin <- if (is.null(rows$entrybin)) integer(n) else as.integer(rows$entrybin)
  dn <- c("bobs", "bbin", "xcure", "zlat", "bcure", "blat", "penphi", "penadd")
  des <- lapply(stats::setNames(dn, dn), function(k) if (is.null(designs[[k]])) double(0) else designs[[k]])
  c(list(msizes = qv_pack("msizes", sizes, "integer"), mreals = qv_pack("mreals", reals, "double"),
         obsint = qv_obs_pack("obsint", obs, n, "integer"), obsreal = qv_obs_pack("obsreal", obs, n, "double")),
    des)
}

# The model of a design d (sizes, data, designs, penalties, prior, floor).
qv_model_args <- function(d) {
  b <- d$base
  pr <- d$prior
  qv_model_table(
    sizes = list(nobs = d$nobs, nphi = b$nphi, nphifree = b$nphifree, nphipen = b$nphipen, nbins = b$nbins,
                 nbeta = d$nbeta, ngamma = d$ngamma, nacure = d$nacure, nalat = d$nalat, kadd = d$kadd,
                 jcure = d$jcure, jlat = d$jlat),
    reals = list(width = b$width, sdprior = pr$sdprior, nu = pr$nu, adelta = pr$adelta, bdelta = pr$bdelta,
                 densfloor = qv_densfloor(d)),
    obs = list(event = d$event, binidx = b$binidx),
    designs = list(bobs = b$bobs, bbin = b$bbin, xcure = d$xcure, zlat = d$zlat, bcure = d$bcure, blat = d$blat,
                   penphi = b$penphi, penadd = d$penadd),
    offsets = list(offcure = d$offcure, offlat = d$offlat),
    rows = list(entrybin = d$entrybin, bhaz = d$bhaz, weight = d$weight))
}

# The log posterior at par (phi, beta, gamma, acure, alat) and tau (tauphi,
# taucure, taulat) with the design's floor; with grad, its gradient with
# respect to phi | beta | gamma | acure | alat, with hess its Hessian too.
qv_logpost_derivs <- function(d, par, tau, hess = FALSE, margs = qv_model_args(d)) {
  b <- d$base
  np <- b$nphi + d$nbeta + d$ngamma + d$nacure + d$nalat
  r <- qv_call("logpostgrad_", c(margs, list(
    phi = as.double(par$phi), beta = as.double(par$beta), gamma = as.double(par$gamma),
    acure = as.double(par$acure), alat = as.double(par$alat), tauphi = as.double(tau$tauphi),
    taucure = as.double(tau$taucure), taulat = as.double(tau$taulat), wanthess = as.integer(hess),
    value = double(1), grad = double(np), hess = double(if (hess) np * np else 1L))))
  list(value = r$value, grad = r$grad, hess = if (hess) matrix(r$hess, np, np) else NULL)
}

# The prior of the penalty precisions with delta integrated out (the
# library's tauprior_) at x, log tau (log = TRUE) or tau: the log prior
# density of log tau (up to a constant) and delta's conditional mean given
# tau, each in the shape of x.
qv_tau_prior <- function(x, pr, log = TRUE) {
  n <- length(x)
  r <- qv_c("tauprior_", n, as.double(x), as.integer(log), as.double(pr$nu), as.double(pr$adelta),
            as.double(pr$bdelta), lprior = double(n), deltamean = double(n))
  lprior <- deltamean <- x
  lprior[] <- r$lprior
  deltamean[] <- r$deltamean
  list(lprior = lprior, deltamean = deltamean)
}

# The log posterior alone.
qv_logpost <- function(d, par, tau) qv_logpost_derivs(d, par, tau)$value

# The log prior alone: the log posterior of the design without its
# observations (the penalties and the coefficients' normal priors, the
# likelihood's sums empty).
qv_logprior <- function(d, par, tau, margs = qv_prior_model(d)) {
  qv_logpost_derivs(d, par, tau, margs = margs)$value
}

# The model table of d without its observations (qv_logprior), built once
# for many points.
qv_prior_model <- function(d) {
  none <- function(M) M[0L, , drop = FALSE]
  d$nobs <- 0L
  d$event <- integer(0)
  d$base$bobs <- none(d$base$bobs)
  d$base$bbin <- d$base$bbin[1L, , drop = FALSE]
  d$base$nbins <- 1L
  d$base$binidx <- integer(0)
  d$offcure <- d$offlat <- d$entrybin <- d$bhaz <- d$weight <- NULL
  for (m in c("xcure", "zlat", "bcure", "blat")) d[[m]] <- none(d[[m]])
  qv_model_args(d)
}

# The coefficients at every draw (draws x coefficients), the baseline's
# held-fixed tail appended to the free baseline coefficients.
qv_draw_parts <- function(fit) {
  dm <- unclass(posterior::as_draws_matrix(fit$draws))
  v <- fit$variables
  b <- fit$baseline
  # plain double matrices: .C() copies every argument, names included
  take <- function(nm) {
    m <- dm[, nm, drop = FALSE]
    storage.mode(m) <- "double"
    dimnames(m) <- NULL
    m
  }
  list(beta = take(v$beta), gamma = take(v$gamma), acure = take(v$acure), alat = take(v$alat),
       phi = cbind(take(v$phi), matrix(b$fixvalue, nrow(dm), b$nfix)), ndraws = nrow(dm))
}

# The log likelihood of the observations (rows of the designs des) at every
# draw of p: a draws x observations matrix, on the fit's rescaled time axis.
# Rows with late entry or a background hazard (des$entrybin, des$bhaz) give
# their terms of the extended likelihood; a weighted row (des$weight) the
# value of one of the identical rows it stands for.  unit (one label per
# row of rows, e.g. a subject's id over its counting-process rows): a draws
# x units matrix instead, each unit's column the sum of its rows' (units in
# the order of their first row, columns named by them).  Designs of cells
# (qv_aggregate) give their bins and basis rows (binidx, bobs) in place of
# times (an event cell's basis row the mean of its events').
qv_pointwise <- function(fit, des, p, rows = seq_len(des$n), unit = NULL) {
  b <- fit$baseline
  st <- des$time[rows] * b$tscale
  bbin <- qv_bspline(b$mids, 0, b$tend, b$nseg)
  model <- if (!is.null(des$bobs))
    qv_fit_model(fit, des, rows, des$binidx[rows], unname(des$bobs[rows, , drop = FALSE]), bbin)
  else qv_fit_model(fit, des, rows, qv_binidx(st, b$width, b$nbins), qv_bspline(st, 0, b$tend, b$nseg), bbin)
  u <- qv_unit_codes(unit, length(rows))
  ncolumn <- if (is.null(u)) length(rows) else length(u$labels)
  r <- qv_call("pointwise_", c(model, qv_draws_args(p), list(
    nunits = if (is.null(u)) 0L else length(u$labels), unit = if (is.null(u)) integer(0) else u$code,
    out = double(p$ndraws * ncolumn), info = -1L)))
  if (r$info != 0L)
    stop("ptcure: the library could not compute the pointwise log likelihood (",
         if (r$info == 2L) "out of memory" else "inconsistent designs", ")", call. = FALSE)
  out <- matrix(r$out, p$ndraws, ncolumn)
  if (!is.null(u)) colnames(out) <- u$labels
  out
}

# The library's units of n rows from one label per row (NULL: none): the
# labels in the order of their first row, and each row's code 1..units.
qv_unit_codes <- function(unit, n) {
  if (is.null(unit)) return(NULL)
  if (length(unit) != n || anyNA(unit))
    stop("ptcure: internal error: one unit label per row (", n, ") without missing values", call. = FALSE)
  labels <- unique(unit)
  list(labels = labels, code = match(unit, labels))
}

# The model of the observations idx of the fitted designs des, the
# likelihood alone: their bins bin and baseline basis bobs at their rescaled
# times, the grid's basis bbin; the rows' extensions from des as for the
# fit's design (entrybin: the bin of each row's entry on the fit's grid, 0
# at risk from time 0; bhaz: the background hazard at each exit on the
# rescaled time axis; weight: each row's frequency), where des has them.
qv_fit_model <- function(fit, des, idx, bin, bobs, bbin) {
  b <- fit$baseline
  take <- function(M) unname(M[idx, , drop = FALSE])
  qv_model_table(
    sizes = list(nobs = length(idx), nphi = b$nphi, nbins = b$nbins, nbeta = ncol(des$xcure),
                 ngamma = ncol(des$zlat), nacure = ncol(des$bcure), nalat = ncol(des$blat)),
    reals = list(width = b$width, densfloor = qv_densfloor(fit)),
    obs = list(event = des$event[idx], binidx = bin),
    designs = list(bobs = bobs, bbin = bbin, xcure = take(des$xcure), zlat = take(des$zlat),
                   bcure = take(des$bcure), blat = take(des$blat)),
    offsets = list(offcure = des$offcure[idx], offlat = des$offlat[idx]),
    rows = list(entrybin = qv_des_entrybin(des, idx, b), bhaz = des$bhaz[idx], weight = des$weight[idx]))
}

# The entry bins of the rows idx of the designs des: des$entrybin where the
# designs hold it, else from their entry times from the fit's origin
# (des$start); NULL when all of them are at risk from the origin (the
# right-censored model, bit for bit).
qv_des_entrybin <- function(des, idx, b) {
  if (!is.null(des$entrybin)) return(des$entrybin[idx])
  s <- des$start[idx]
  if (is.null(s) || !any(s > 0)) return(NULL)
  qv_entrybin(pmin(s * b$tscale, b$tend), b$width, b$nbins)
}

# The draws of qv_draw_parts() as the library's draws arguments.
qv_draws_args <- function(p) {
  list(ndraws = as.integer(p$ndraws), phi = p$phi, beta = p$beta, gamma = p$gamma, acure = p$acure, alat = p$alat)
}

# Codes of the prediction types in the library.
# pophazard: the population (excess) hazard theta f(t), the hazard of the
# cure model's part of the population survival (relative survival).
qv_predict_codes <- c(cure = 1L, survival = 2L, susceptible = 3L, hazard = 4L, cumhaz = 5L, lp = 6L,
                      pophazard = 7L)

# Per-draw predictions of type for the rows of des at times (data's unit),
# averaged per unit (one integer per row, 1..nunits): summarised (cells x
# mean, median, lower, upper) or the draws (draws x cells), cells unit after
# unit.
# One key per row of the designs, equal exactly when the rows' entries are
# (numerically) equal: each column's values coded by their first match.
qv_design_keys <- function(des) {
  cols <- list()
  for (m in c("xcure", "zlat", "bcure", "blat")) {
    X <- des[[m]]
    for (j in seq_len(ncol(X))) cols[[length(cols) + 1L]] <- match(X[, j], X[, j])
  }
  for (m in c("offcure", "offlat")) if (!is.null(des[[m]])) cols[[length(cols) + 1L]] <- match(des[[m]], des[[m]])
  if (!length(cols)) return(rep("", des$n))
  do.call(paste, c(cols, sep = "\r"))
}

# The rows idx (indices or logical) of the designs des, offsets included.
qv_design_rows <- function(des, idx) {
  for (m in c("xcure", "zlat", "bcure", "blat")) des[[m]] <- des[[m]][idx, , drop = FALSE]
  for (m in c("offcure", "offlat")) if (!is.null(des[[m]])) des[[m]] <- des[[m]][idx]
  des$n <- nrow(des$xcure)
  des
}

# given: a time t0 (data's unit) survived, or NULL: the survivals become
# S(t) / S(t0) of each unit (1 at times up to t0's bin), the cured fraction
# that of the survivors at t0 (type "cure", "survival", "susceptible"; the
# path's "survival").  mode "average": a unit's quantity is the average over
# its rows at every draw; "path": a unit's rows, in their order, are the
# pieces (entry, exit] of one covariate path (type "survival" and
# "pophazard"), entry and exit the pieces' times (data's unit, one per row
# of des; entry NULL: 0, exit NULL: open to the end of the grid).
qv_predict_native <- function(fit, des, p, type, times, unit, nunits, summarise, level, pieces = TRUE,
                              given = NULL, mode = c("average", "path"), entry = NULL, exit = NULL) {
  mode <- match.arg(mode)
  b <- fit$baseline
  ncell <- switch(type, cure = 1L, lp = 2L, length(times))
  # Rows with the same designs have the same predictions: when every row is a
  # unit of its own, each distinct row is computed once and copied to its
  # repeats (the fitted data of MASS::Melanoma hold 83 distinct rows in 205).
  # (pieces = FALSE: a piece of qv_predict_pieces, of distinct rows, in one call)
  if (pieces && mode == "average" && nunits == des$n && des$n > 1L && identical(as.integer(unit), seq_len(des$n))) {
    key <- qv_design_keys(des)
    first <- !duplicated(key)
    if (!all(first)) {
      sub <- qv_design_rows(des, first)
      r <- qv_predict_native(fit, sub, p, type, times, seq_len(sub$n), sub$n, summarise, level, given = given)
      map <- match(key, key[first])
      idx <- rep((map - 1L) * ncell, each = ncell) + rep(seq_len(ncell), des$n)
      return(if (summarise) r[idx, , drop = FALSE] else r[, idx, drop = FALSE])
    }
  }
  # Averages over many rows: each distinct row of a unit once, with its count.
  if (pieces && nunits < des$n) {
    r <- qv_predict_average(fit, des, p, type, times, unit, nunits, summarise, level)
    if (!is.null(r)) return(r)
  }
  if (pieces && as.double(p$ndraws) * des$n * ncell > qv_piece_values)
    return(qv_predict_pieces(fit, des, p, type, times, unit, nunits, summarise, level, given, mode, entry, exit))
  st <- times * b$tscale
  bins <- qv_time_bins(times, b)
  nout <- if (summarise) nunits * ncell * 4L else p$ndraws * nunits * ncell
  # the path's pieces: their entry and exit bins as the rows' entrybin and binidx
  path <- mode == "path"
  piece_bins <- function(x, open) if (is.null(x)) rep(open, des$n) else qv_time_bins(as.double(x), b)
  model <- qv_model_table(
    sizes = list(nobs = des$n, nphi = b$nphi, nbins = b$nbins, nbeta = ncol(des$xcure), ngamma = ncol(des$zlat),
                 nacure = ncol(des$bcure), nalat = ncol(des$blat)),
    reals = list(width = b$width),
    obs = if (path) list(event = integer(des$n), binidx = piece_bins(exit, b$nbins + 1L)) else list(),
    designs = list(bbin = qv_bspline(b$mids, 0, b$tend, b$nseg), xcure = unname(des$xcure),
                   zlat = unname(des$zlat), bcure = unname(des$bcure), blat = unname(des$blat)),
    offsets = list(offcure = des$offcure, offlat = des$offlat),
    rows = if (path && !is.null(entry)) list(entrybin = piece_bins(entry, 0L)) else list())
  r <- qv_call("predictdraws_", c(model, qv_draws_args(p), list(
    what = qv_predict_codes[[type]], nunits = as.integer(nunits), unit = as.integer(unit),
    ntimes = length(times), timebin = bins, btime = qv_bspline(pmin(st, b$tend), 0, b$tend, b$nseg),
    hscale = as.double(b$tscale), mode = as.integer(path),
    givenbin = if (is.null(given)) 0L else qv_time_bins(as.double(given), b),
    summarise = as.integer(summarise), level = as.double(level),
    out = double(nout), info = -1L)))
  if (r$info != 0L)
    stop("ptcure: the library could not compute the predictions (",
         if (r$info == 2L) "out of memory" else "inconsistent designs", ")", call. = FALSE)
  if (summarise) {
    m <- matrix(r$out, nunits * ncell, 4L)
    colnames(m) <- c("mean", "median", "lower", "upper")
    m
  } else {
    matrix(r$out, p$ndraws, nunits * ncell)
  }
}

# Long predictions run in pieces, so that R regains control (Ctrl-C, progress
# lines) about every qv_piece_seconds: groups of whole units (a unit's
# predictions depend on its own rows only, taken in their order), and for a
# unit too large for one piece (an average over many rows) groups of its
# times.  Each value is computed as in one call, so the result is the same
# bit for bit.  The first piece holds qv_piece_values values (draws x rows x
# cells); its time sizes the next, at most eight times larger each.  Every
# piece of times evaluates the unit's predictors at every draw again, which
# costs about as much as five cells: those pieces count the predictors as
# five cells more, take about a second each and hold at least 20 times, so
# that the predictors' repeats add at most about a quarter to the time
# (where one time over all rows takes long, such a piece takes longer than a
# second: the exact average runs over the rows in their order, in one call).
qv_piece_values <- 2^22
qv_piece_seconds <- 0.25
qv_piece_predictors <- 5

qv_predict_pieces <- function(fit, des, p, type, times, unit, nunits, summarise, level, given = NULL,
                              mode = "average", entry = NULL, exit = NULL) {
  ncell <- switch(type, cure = 1L, lp = 2L, length(times))
  timed <- !type %in% c("cure", "lp")
  unit <- as.integer(unit)
  rows <- split(seq_len(des$n), factor(unit, levels = seq_len(nunits)))
  nrow_unit <- lengths(rows, use.names = FALSE)
  out <- if (summarise) matrix(NA_real_, nunits * ncell, 4L, dimnames = list(NULL, c("mean", "median", "lower", "upper")))
         else matrix(NA_real_, p$ndraws, nunits * ncell)
  total <- as.double(p$ndraws) * des$n * ncell
  budget <- qv_piece_values
  t0 <- proc.time()[["elapsed"]]
  last <- t0
  done <- 0
  u <- 1L
  cell <- 1L  # the first cell of unit u not yet computed
  while (u <= nunits) {
    per_unit <- as.double(p$ndraws) * nrow_unit * ncell
    if (cell == 1L && (per_unit[u] <= budget || !timed || ncell == 1L)) {
      # whole units u .. u1
      cum <- cumsum(per_unit[u:nunits])
      u1 <- u - 1L + max(1L, sum(cum <= budget))
      us <- u:u1
      cells <- seq_len(ncell)
    } else {
      # the times of unit u, a group at a time
      nc <- min(ncell - cell + 1L, max(4L * qv_piece_predictors,
                                       floor(4 * budget / (as.double(p$ndraws) * nrow_unit[u])) - qv_piece_predictors))
      us <- u
      cells <- cell - 1L + seq_len(nc)
    }
    idx <- unlist(rows[us], use.names = FALSE)
    sub <- qv_design_rows(des, idx)
    tp <- proc.time()[["elapsed"]]
    r <- qv_predict_native(fit, sub, p, type, if (timed) times[cells] else times, unit[idx] - us[1L] + 1L,
                           length(us), summarise, level, pieces = FALSE, given = given, mode = mode,
                           entry = entry[idx], exit = exit[idx])
    tp <- proc.time()[["elapsed"]] - tp
    pos <- rep((us - 1L) * ncell, each = length(cells)) + rep(cells, length(us))
    if (summarise) out[pos, ] <- r else out[, pos] <- r
    work <- as.double(p$ndraws) * length(idx) * length(cells)
    done <- done + work
    # (a piece of times: its predictors' work too)
    if (length(cells) < ncell) work <- work + as.double(p$ndraws) * length(idx) * qv_piece_predictors
    if (length(cells) == ncell || max(cells) == ncell) {
      u <- max(us) + 1L
      cell <- 1L
    } else {
      cell <- max(cells) + 1L
    }
    budget <- max(budget / 8, min(8 * budget, work * qv_piece_seconds / max(tp, 1e-3)))
    now <- proc.time()[["elapsed"]]
    if (now - last >= 5 && done < total) {
      message(sprintf("ptcure: predictions %.0f%% done (%d draws x %d rows x %d cells), about %s left",
                      100 * done / total, as.integer(p$ndraws), des$n, ncell,
                      qv_seconds((now - t0) * (total - done) / done)))
      last <- now
    }
  }
  out
}
