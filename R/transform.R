# The coordinates in which the chains run.  Two linear changes of the
# regression coefficients that leave the likelihood as it is and let the
# sampler's random-walk blocks move further per iteration; every chain is
# mapped back before its draws are stored, so a fit reports each coefficient
# on the scale of its own covariate.
#
# Centring.  The cure part's covariate columns (never its intercept) are
# shifted to mean zero, x_j - m_j.  The sampler moves the cure intercept in a
# block of its own; with uncentred columns the intercept is strongly
# correlated with the slopes, which the other block moves, and both crawl.
# The coefficient sampled in the intercept's place is beta0 + sum_j m_j beta_j;
# back: beta0 = (sampled intercept) - sum_j m_j beta_j.  The latency columns
# are not shifted here: a shift moves the whole log baseline hazard by
# -m'gamma, but its trailing coefficients are held at 10, so it changes the
# model.  They come from the design already relative to the reference subject
# (qv_relative_latency), which fixes where the held-fixed tail applies.
#
# Rescaling.  The regression block (the cure slopes and gamma) proposes with
# the identity times one scale, which suits coefficients with equal
# posterior spread.  Column j of that block is multiplied by c_j and the
# coefficient sampled is beta_j / c_j; back: beta_j = c_j times it.
#  - "sd" (the default): c_j = 1 / sd(x_j), the covariates standardised.
#    A coefficient's posterior sd is roughly inversely proportional to its
#    covariate's spread, so the sampled ones are of comparable spread.
#  - "laplace": c_j = s_j / g, with s_j the coefficient's posterior sd under
#    the Laplace approximation and g the geometric mean of the s_j; every
#    sampled coefficient has an approximate posterior sd of g.
#
# Both change only what the N(0, sdprior^2) prior applies to: the centred
# intercept, and beta_j / c_j (so beta_j ~ N(0, (sdprior c_j)^2); with "sd",
# beta_j ~ N(0, (sdprior / sd(x_j))^2), sdprior being the prior sd of the
# effect of one standard deviation of the covariate).

# Centres the cure covariates of the design (when control$centre).
qv_transform_centre <- function(d, control) {
  nb <- d$nbeta
  shift <- double(nb - 1L)
  if (isTRUE(control$centre) && nb > 1L) {
    shift <- qv_wmeans(d$xcure[, -1L, drop = FALSE], d$weight)
    d$xcure[, -1L] <- sweep(d$xcure[, -1L, drop = FALSE], 2L, shift)
  }
  names(shift) <- colnames(d$xcure)[-1L]
  scale <- rep(1, nb - 1L + d$ngamma)
  names(scale) <- c(colnames(d$xcure)[-1L], colnames(d$zlat))
  d$transform <- list(shift = shift, scale = scale)
  d
}

# The factors c_j of the regression block's columns (cure slopes, then
# gamma), or NULL for none.  A column without a finite positive sd keeps
# c_j = 1; "laplace" needs the approximation to be positive definite.
qv_rescale_factors <- function(d, st, control) {
  nreg <- d$nbeta - 1L + d$ngamma
  if (control$rescale == "none" || nreg == 0L) return(NULL)
  if (control$rescale == "sd") {
    s <- c(qv_wsd(d$xcure[, -1L, drop = FALSE], d$weight), qv_wsd(d$zlat, d$weight))
    return(ifelse(is.finite(s) & s > 0, 1 / s, 1))
  }
  sdv <- st$laplace$regsd
  if (!st$laplace$pd || !all(is.finite(sdv) & sdv > 0)) return(NULL)
  sdv / exp(mean(log(sdv)))
}

# Rescales the regression block's columns, and maps the mode, the Laplace
# approximation and the proposal scales into the new coordinates (the
# covariances of the latency and cure blocks do not involve these
# coefficients and stay as they are).
qv_transform_rescale <- function(d, st, control) {
  cj <- qv_rescale_factors(d, st, control)
  if (is.null(cj)) return(list(d = d, st = st))
  qv_transform_apply(d, st, cj)
}

# Multiplies column j of the regression block by cj[j] (on top of any factor
# applied before) and, when st is given, maps the start with it.
qv_transform_apply <- function(d, st, cj) {
  nb1 <- d$nbeta - 1L
  cb <- cj[seq_len(nb1)]
  cg <- cj[nb1 + seq_len(d$ngamma)]
  if (nb1) d$xcure[, -1L] <- sweep(d$xcure[, -1L, drop = FALSE], 2L, cb, "*")
  d$zlat <- sweep(d$zlat, 2L, cg, "*")
  d$transform$scale[] <- d$transform$scale * cj
  if (is.null(st)) return(list(d = d, st = NULL))
  lay <- st$lay
  regidx <- c(lay$beta[-1L], lay$gamma)
  lap <- st$laplace
  dv <- rep(1, lay$n)
  dv[regidx] <- cj
  lap$V <- lap$V / outer(dv, dv)
  lap$regsd <- lap$regsd / cj
  st$theta <- st$theta / dv
  if (!is.null(st$cond)) st$cond$L <- st$cond$L * dv  # the precision's factor, diag(dv) L
  st$par <- qv_unpack(st$theta, d, lay)
  st$lpost <- qv_logpost(d, st$par, st$tau)
  st$laplace <- lap
  st$scales <- qv_scales(d, lap)
  list(d = d, st = st)
}

# The sampling coordinates and the start in them.  The mode search and the
# Laplace approximation run on standardised covariates, where every
# coefficient's scale is that of one sd of its covariate, so that a
# covariate's unit (a column multiplied by 1e-10) changes neither the search
# nor its curvature.  With rescale = "laplace" the columns are then scaled
# once more, so that the Laplace sds of the regression block become equal.
qv_transform_start <- function(d, control, quick = FALSE) {
  nreg <- d$nbeta - 1L + d$ngamma
  if (control$rescale == "none" || nreg == 0L) return(list(d = d, st = qv_start(d, control, quick)))
  csd <- qv_rescale_factors(d, NULL, list(rescale = "sd"))
  d <- qv_transform_apply(d, NULL, csd)$d
  st <- qv_start(d, control, quick)
  if (control$rescale == "laplace") {
    sdv <- st$laplace$regsd
    # the factor of each column relative to the covariate's own scale is
    # s_j / g, s_j the Laplace sd there (csd_j times the one here) and g
    # their geometric mean
    if (st$laplace$pd && all(is.finite(sdv) & sdv > 0))
      return(qv_transform_apply(d, st, sdv / exp(mean(log(csd * sdv)))))
  }
  list(d = d, st = st)
}

# Regression coefficients from the sampler's coordinates back to the
# covariates' own: beta and gamma as vectors (one draw) or as
# coefficients x draws matrices.
qv_untransform <- function(beta, gamma, tr) {
  beta <- as.matrix(beta)
  gamma <- as.matrix(gamma)
  nb1 <- nrow(beta) - 1L
  if (nb1) {
    beta[-1L, ] <- beta[-1L, , drop = FALSE] * tr$scale[seq_len(nb1)]
    beta[1L, ] <- beta[1L, ] - drop(crossprod(tr$shift, beta[-1L, , drop = FALSE]))
  }
  if (nrow(gamma)) gamma <- gamma * tr$scale[nb1 + seq_len(nrow(gamma))]
  list(beta = beta, gamma = gamma)
}

qv_untransform_chain <- function(ch, tr) {
  b <- qv_untransform(ch$beta, ch$gamma, tr)
  ch$beta <- b$beta
  ch$gamma <- b$gamma
  ch
}

qv_untransform_par <- function(par, tr) {
  b <- qv_untransform(par$beta, par$gamma, tr)
  par$beta <- drop(b$beta)
  par$gamma <- drop(b$gamma)
  par
}
