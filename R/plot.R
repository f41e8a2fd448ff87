# Plots in base graphics: the page of a fit (baseline survival of the
# susceptibles, smooth terms, traces) and the curves of a prediction,
# optionally over Kaplan-Meier curves.

qv_colours <- function(n) {
  if (n <= 8L) grDevices::palette.colors(n + 1L, "Okabe-Ito")[-1L]
  else grDevices::hcl.colors(n, "Dark 3")
}

# A posterior band and the posterior mean as a line.
qv_band <- function(x, tab, col, band = TRUE) {
  if (band)
    graphics::polygon(c(x, rev(x)), c(tab[, "lower"], rev(tab[, "upper"])),
                      col = grDevices::adjustcolor(col, alpha.f = 0.25), border = NA)
  graphics::lines(x, tab[, "mean"], col = col, lwd = 2)
}

# Posterior mean, median and equal-tailed interval of every column.
qv_summarise_draws <- function(M, level) {
  probs <- c(0.5, (1 - level) / 2, (1 + level) / 2)
  q <- apply(M, 2L, stats::quantile, probs = probs, names = FALSE)
  if (is.null(dim(q))) q <- matrix(q, 3L)
  cbind(mean = colMeans(M), median = q[1L, ], lower = q[2L, ], upper = q[3L, ])
}

# The panels of plot.ptcure, each a function that draws one.
qv_fit_panels <- function(x, which, variables, level) {
  panels <- list()
  b <- x$baseline
  if ("baseline" %in% which) {
    panels[["baseline"]] <- function() {
      # the susceptibles' survival of a subject with both predictors at 0:
      # the reference subject, relative to whom the latency designs are taken
      p <- qv_draw_parts(x)
      times <- qv_default_times(b)
      zero <- function(k) matrix(0, 1L, k)
      des <- list(xcure = zero(ncol(p$beta)), zlat = zero(ncol(p$gamma)), bcure = zero(ncol(p$acure)),
                  blat = zero(ncol(p$alat)), n = 1L)
      tab <- qv_predict_native(x, des, p, "susceptible", times - qv_origin(b), 1L, 1L, TRUE, level)
      graphics::plot(NA, xlim = c(qv_origin(b), max(times)), ylim = c(0, 1), xlab = "time", ylab = "survival",
                     main = "Baseline survival of susceptibles")
      qv_band(times, tab, "grey20")
    }
  }
  if ("smooth" %in% which) {
    for (part in c("cure", "lat")) {
      for (s in x$smooth[[part]]) {
        panels[[paste(part, s$label)]] <- local({
          s <- s
          part <- part
          function() {
            dm <- unclass(posterior::as_draws_matrix(x$draws))
            prefix <- if (part == "cure") "acure" else "alat"
            a <- dm[, sprintf("%s[%s,%d]", prefix, s$label, seq_len(x$smooth$kadd)), drop = FALSE]
            grid <- seq(s$lower, s$upper, length.out = 101L)
            B <- qv_bspline(grid, s$lower, s$upper, s$nseg)
            # a latency term relative to its reference value, as the fit takes it
            if (part == "lat" && !is.null(x$reference$blat))
              B <- B - rep(qv_bspline(s$ref, s$lower, s$upper, s$nseg), each = nrow(B))
            tab <- qv_summarise_draws(a %*% t(B), level)
            graphics::plot(NA, xlim = range(grid), ylim = range(tab[, c("lower", "upper")]),
                           xlab = deparse(s$expr),
                           ylab = if (part == "cure") "effect on log theta" else "effect on latency predictor",
                           main = sprintf("%s, %s part", s$label, if (part == "cure") "cure" else "latency"))
            graphics::abline(h = 0, col = "grey70", lty = 3)
            qv_band(grid, tab, "grey20")
            if (!is.null(x$model)) graphics::rug(x$model[[s$label]], col = "grey40")
          }
        })
      }
    }
  }
  if ("trace" %in% which) {
    arr <- unclass(posterior::as_draws_array(x$draws))
    cols <- qv_colours(dim(arr)[2L])
    for (v in variables) {
      panels[[paste("trace", v)]] <- local({
        v <- v
        function() {
          graphics::matplot(x$warmup + x$thin * seq_len(dim(arr)[1L]), arr[, , v], type = "l",
                            lty = 1, col = cols, xlab = "iteration", ylab = v, main = v)
        }
      })
    }
  }
  panels
}

plot.ptcure <- function(x, which = c("baseline", "smooth", "trace"), variables = NULL,
                        level = 0.95, ask = NULL, page = NULL, ...) {
  qv_check_fit(x, "x")
  which <- match.arg(which, several.ok = TRUE)
  if (!(qv_is_number(level) && level > 0 && level < 1))
    qv_stop("level", "must be one number between 0 and 1, e.g. level = 0.95")
  variables <- qv_select_variables(x, variables)
  panels <- qv_fit_panels(x, which, variables, level)
  if (!length(panels)) return(invisible(x))
  per_page <- min(length(panels), 12L)
  npages <- ceiling(length(panels) / per_page)
  # One page unless asked for more: a file device such as png("f.png")
  # would keep only the last.  An interactive device asks before each page.
  if (is.null(ask)) ask <- is.null(page) && npages > 1L && grDevices::dev.interactive()
  if (is.null(page)) {
    page <- if (ask) seq_len(npages) else 1L
  } else if (identical(page, "all")) {
    page <- seq_len(npages)
  } else if (!(is.numeric(page) && length(page) && all(page %in% seq_len(npages)))) {
    qv_stop("page", "must be \"all\" or page numbers from 1 to %d (%d panels, %d a page)", npages,
            length(panels), per_page)
  }
  if (length(page) < npages)
    message(sprintf(paste0("plot(): %d panels on %d pages, page %s drawn; draw another with plot(fit, page = k) ",
                           "or all with plot(fit, page = \"all\") on a device that keeps every page, ",
                           "e.g. pdf(\"fit.pdf\") or png(\"fit-%%d.png\")"),
                    length(panels), npages, paste(page, collapse = ", ")))
  op <- graphics::par(mfrow = grDevices::n2mfrow(per_page), mar = c(4, 4, 2.5, 1) + 0.1)
  on.exit(graphics::par(op), add = TRUE)
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (k in page) {
    idx <- seq.int((k - 1L) * per_page + 1L, min(length(panels), k * per_page))
    for (f in panels[idx]) f()
    # a page that is not full: move on to the next page
    if (k != page[length(page)] && length(idx) < per_page) graphics::plot.new()
  }
  invisible(x)
}

qv_type_ylab <- c(survival = "population survival", susceptible = "survival of susceptibles",
                  hazard = "hazard of susceptibles", cumhaz = "cumulative hazard of susceptibles",
                  excess_hazard = "excess hazard", uncured_survival = "survival of the uncured",
                  allcause_survival = "all-cause survival", crude_disease = "probability of death from the disease",
                  crude_other = "probability of death from other causes",
                  cured_given_alive = "P(cured | alive)")
# (types whose values are probabilities)
qv_type_probability <- c("survival", "susceptible", "uncured_survival", "allcause_survival", "crude_disease",
                         "crude_other", "cured_given_alive")

plot.ptcure_prediction <- function(x, km = FALSE, col = NULL, band = TRUE, legend = "topright",
                                   xlab = NULL, ylab = NULL, main = NULL, xlim = NULL, ...) {
  type <- attr(x, "type")
  if (is.null(type))
    qv_stop("x", "has lost the attributes of a prediction (subset it after plotting, or plot predict()'s result)")
  labels <- attr(x, "labels")
  units <- unique(x$subject)
  lab <- if (!is.null(labels)) unname(labels[units]) else units
  if (is.null(col)) col <- qv_colours(length(units))
  col <- rep_len(col, length(units))
  net <- isTRUE(attr(x, "relsurv"))
  if (!isFALSE(km) && type != "survival")
    qv_stop("km", "a %s estimates %s survival; use it with type = \"survival\" (got \"%s\")",
            if (net) "Pohar-Perme curve" else "Kaplan-Meier curve", if (net) "net" else "population", type)
  if (type %in% names(qv_type_ylab)) {
    # The hazard rises steeply after the last event, where the baseline's
    # tail coefficients are held: by default it is drawn up to that time.
    if (is.null(xlim))
      xlim <- c(if (is.null(attr(x, "origin"))) 0 else attr(x, "origin"),
                if (type == "hazard" && !is.null(attr(x, "lastevent"))) attr(x, "lastevent") else max(x$time))
    shown <- x$time >= xlim[1L] & x$time <= xlim[2L]
    if (!any(shown)) shown <- rep(TRUE, nrow(x))
    yr <- c(x$lower[shown], x$upper[shown])
    ylim <- if (type %in% qv_type_probability) c(0, 1) else range(yr[is.finite(yr)])
    graphics::plot(NA, xlim = xlim, ylim = ylim,
                   xlab = if (is.null(xlab)) "time" else xlab,
                   ylab = if (!is.null(ylab)) ylab else if (net && type == "survival") "net survival" else qv_type_ylab[[type]],
                   main = if (is.null(main)) "" else main, ...)
    for (k in seq_along(units)) {
      r <- x[x$subject == units[k] & (type != "hazard" | shown), , drop = FALSE]
      qv_band(r$time, as.matrix(r[, c("mean", "lower", "upper")]), col[k], band)
    }
    leg <- list(legend = lab, col = col, lwd = rep(2, length(lab)))
    if (!isFALSE(km) && net) {
      # net survival: the Pohar-Perme estimate of the fitted data
      qv_plot_pohar_perme(x, km)
      leg$legend <- c(leg$legend, "Pohar-Perme (95%)")
      leg$col <- c(leg$col, "grey20")
      leg$lwd <- c(leg$lwd, 1)
    } else if (!isFALSE(km)) {
      if (isTRUE(km)) {
        resp <- attr(x, "response")
        if (is.null(resp))
          qv_stop("km", "the fit holds no data (model = FALSE); pass a survfit() object instead")
        kmfit <- survival::survfit(resp ~ 1)
        kmcol <- "grey20"
      } else if (inherits(km, "survfit")) {
        kmfit <- km
        ns <- if (is.null(kmfit$strata)) 1L else length(kmfit$strata)
        kmcol <- if (ns == 1L && length(units) != 1L) "grey20" else rep_len(col, ns)
      } else {
        qv_stop("km", "must be FALSE, TRUE (the fitted data's Kaplan-Meier curve) or a survfit() object, e.g. survfit(Surv(time, status) ~ group, data)")
      }
      graphics::lines(kmfit, col = kmcol, lwd = 1, conf.int = FALSE, mark.time = FALSE)
      leg$legend <- c(leg$legend, "Kaplan-Meier")
      leg$col <- c(leg$col, "grey20")
      leg$lwd <- c(leg$lwd, 1)
    }
    if (!is.null(legend) && !isFALSE(legend) && length(units) <= 12L)
      do.call(graphics::legend, c(list(legend), leg, list(bty = "n", cex = 0.85)))
  } else {
    # a point and its interval per subject (and predictor)
    y <- rev(seq_len(nrow(x)))
    rl <- lab[match(x$subject, units)]
    if (type == "lp") rl <- paste0(rl, ": ", x$predictor)
    rc <- col[match(x$subject, units)]
    op <- graphics::par(mar = c(4, min(25, 1.5 + 0.55 * max(nchar(rl))), 2.5, 1) + 0.1)
    on.exit(graphics::par(op), add = TRUE)
    graphics::plot(x$mean, y, xlim = range(c(x$lower, x$upper)), ylim = c(0.5, nrow(x) + 0.5),
                   yaxt = "n", pch = 19, col = rc, ylab = "",
                   xlab = if (is.null(xlab)) (if (type == "cure") "cured fraction" else "linear predictor") else xlab,
                   main = if (is.null(main)) "" else main, ...)
    graphics::segments(x$lower, y, x$upper, y, col = rc, lwd = 2)
    graphics::axis(2, at = y, labels = rl, las = 1, cex.axis = 0.8, tick = FALSE)
  }
  invisible(x)
}

# The Pohar-Perme estimate of net survival of a relative-survival fit's data
# (km = TRUE) or a data frame of time, surv, lower and upper (km = such a
# table, e.g. of another group), drawn as steps with its 95% interval.
qv_plot_pohar_perme <- function(x, km) {
  if (is.data.frame(km)) {
    pp <- km
  } else {
    resp <- attr(x, "response")
    pm <- attr(x, "popmort")
    if (!isTRUE(km) || is.null(resp) || is.null(pm))
      qv_stop("km", paste0("the Pohar-Perme estimate needs the fit's data and each patient's expected survival ",
                           "(a fit with ratetable = and rmap =, model = TRUE), or a data frame of time, surv, ",
                           "lower and upper"))
    pp <- qv_pohar_perme(as.double(resp[, 1L]), as.integer(resp[, 2L]), pm)
    pp <- rbind(data.frame(time = 0, surv = 1, std.err = 0, lower = 1, upper = 1, n.risk = nrow(resp)), pp)
    pp <- pp[is.finite(pp$surv), , drop = FALSE]
  }
  graphics::lines(pp$time, pp$surv, type = "s", col = "grey20", lwd = 1)
  graphics::lines(pp$time, pp$lower, type = "s", col = "grey20", lwd = 1, lty = 3)
  graphics::lines(pp$time, pp$upper, type = "s", col = "grey20", lwd = 1, lty = 3)
}
