# Posterior predictive checks of the survival curve: replicated data sets of
# the fitted observations, drawn from the model at the posterior draws under
# the observed censoring, and their Kaplan-Meier curves over the observed one.

# Censoring times for the fitted observations: an observation censored at t
# keeps t; for one that failed at t (whose censoring time lies after t) a
# time is drawn from the censoring distribution (the reverse Kaplan-Meier
# estimate) given that it exceeds t, the mass past its last time placed at
# the end of the follow-up; nobody is followed past the largest observed
# time.  A draws x observations matrix.
qv_censoring_times <- function(time, event, ndraws) {
  n <- length(time)
  tau <- max(time)
  C <- matrix(time, ndraws, n, byrow = TRUE)
  fail <- which(event == 1L)
  cens <- event == 0L
  if (!length(fail)) return(C)
  if (!any(cens)) {
    C[, fail] <- tau
    return(C)
  }
  km <- survival::survfit(survival::Surv(time, as.integer(cens)) ~ 1)
  jump <- km$n.event > 0
  ct <- km$time[jump]
  G <- km$surv[jump]
  # G(t-), the censoring survival just before each failure time
  Gm <- c(1, G)[findInterval(time[fail], ct, left.open = TRUE) + 1L]
  target <- stats::runif(ndraws * length(fail)) * rep(Gm, each = ndraws)
  j <- findInterval(-target, -G, left.open = TRUE) + 1L
  C[, fail] <- ifelse(j > length(ct), tau, c(ct, tau)[j])
  C
}

posterior_predict.ptcure <- function(object, ndraws = NULL, censoring = c("observed", "none"), seed = NULL, ...) {
  qv_check_dots(list(...), "posterior_predict", c("ndraws", "censoring", "seed"))
  censoring <- tryCatch(match.arg(censoring), error = function(e)
    qv_stop("censoring", "must be \"observed\" or \"none\" (got %s)", paste(format(censoring), collapse = " ")))
  qv_check_fit(object)
  if (isTRUE(object$entry))
    qv_stop("object", paste0("posterior_predict() and pp_check() replicate data followed from the time origin; a fit ",
                             "with rows that enter later (Surv(start, stop, event)) is not replicated: check it with ",
                             "residuals(fit, type = \"coxsnell\") or type = \"quantile\" (from each row's survival ",
                             "since its entry, or each subject's over its rows)"))
  des <- qv_fit_data(object, "posterior_predict()")
  p <- qv_subset_parts(qv_draw_parts(object), ndraws)
  b <- object$baseline
  n <- des$n
  nd <- p$ndraws
  one <- des
  for (m in c("xcure", "zlat", "bcure", "blat")) one[[m]] <- des[[m]][1L, , drop = FALSE]
  one$n <- 1L
  w <- b$tmax / b$nbins
  out <- matrix(Inf, nd, n)
  status <- matrix(0L, nd, n)
  # blocks of draws of about 4 million values each, whatever the size of the data
  size <- max(1L, floor(4e6 / n))
  qv_with_seed(seed, for (rows in split(seq_len(nd), ceiling(seq_len(nd) / size))) {
    pb <- qv_parts_rows(p, rows)
    m <- length(rows)
    # The linear predictors (log theta and the latency predictor) of every
    # observation, and the cumulative hazard of the first up to each bin's
    # end (its value anywhere in the bin: taken at the middles): observation
    # i's is that one's times exp(latency_i - latency_1).  Within a bin the
    # hazard is constant, the cumulative hazard linear.
    lp <- qv_predict_native(object, des, pb, "lp", double(0), seq_len(n), n, FALSE, 0.95)
    theta <- exp(lp[, 2L * seq_len(n) - 1L, drop = FALSE])
    lat <- lp[, 2L * seq_len(n), drop = FALSE]
    H1 <- qv_predict_native(object, one, pb, "cumhaz", (seq_len(b$nbins) - 0.5) * w, 1L, 1L, FALSE, 0.95)
    # the population cumulative hazard theta F(t) reaches a unit exponential
    # E at the failure time; E >= theta F(tmax): no failure (cured, or past
    # the grid's end, where the hazard is 0)
    E <- matrix(stats::rexp(m * n), m, n)
    need <- -log1p(-pmin(E / theta, 1)) * exp(lat[, 1L] - lat)
    Tm <- matrix(Inf, m, n)
    for (s in seq_len(m)) {
      G <- c(0, H1[s, ])
      j <- findInterval(need[s, ], G, left.open = TRUE)
      ok <- j >= 1L & j <= b$nbins & is.finite(need[s, ])
      jj <- j[ok]
      Tm[s, ok] <- (jj - 1) * w + (need[s, ok] - G[jj]) / (G[jj + 1L] - G[jj]) * w
    }
    if (censoring == "none") {
      out[rows, ] <- Tm
      status[rows, ] <- is.finite(Tm)
    } else {
      C <- qv_censoring_times(des$time, des$event, m)
      out[rows, ] <- pmin(Tm, C)
      status[rows, ] <- Tm <= C
    }
  })
  dimnames(out) <- dimnames(status) <- list(NULL, des$rows)
  attr(out, "status") <- status
  out
}

# Replicated Kaplan-Meier curves (thin) over the observed one (thick).
pp_check.ptcure <- function(object, type = "km", ndraws = 50, seed = NULL, ...) {
  qv_check_dots(list(...), "pp_check", c("type", "ndraws", "seed"))
  if (!identical(type, "km"))
    qv_stop("type", "must be \"km\" (replicated Kaplan-Meier curves over the observed one)")
  if (!requireNamespace("ggplot2", quietly = TRUE))
    qv_stop("object", "pp_check() draws with the ggplot2 package, which is not installed")
  n <- posterior::ndraws(object$draws)
  if (qv_is_count(ndraws, 1)) ndraws <- min(ndraws, n)
  yrep <- posterior_predict.ptcure(object, ndraws = ndraws, seed = seed)
  des <- qv_fit_data(object, "pp_check()")
  steps <- function(t, d, id) {
    km <- survival::survfit(survival::Surv(t, d) ~ 1)
    data.frame(time = c(0, km$time), surv = c(1, km$surv), id = id)
  }
  st <- attr(yrep, "status")
  rep <- do.call(rbind, lapply(seq_len(nrow(yrep)), function(s) steps(yrep[s, ], st[s, ], s)))
  obs <- steps(des$time, des$event, 0L)
  aes <- do.call(ggplot2::aes, list(x = quote(time), y = quote(surv), group = quote(id)))
  ggplot2::ggplot(mapping = aes) +
    ggplot2::geom_step(data = rep, colour = "#9ecae1", linewidth = 0.25, alpha = 0.7) +
    ggplot2::geom_step(data = obs, colour = "#08306b", linewidth = 0.9) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = "time", y = "survival",
                  title = sprintf("Kaplan-Meier curves: observed (dark) and %d replicated data sets", nrow(yrep)))
}
