# From formulas and a data frame to a checked model frame: the survival
# response, the linear terms of both predictors and the s() terms.

s <- function(x) x

qv_rhs <- function(f) if (length(f) == 3L) f[[3L]] else f[[2L]]

# Special terms of the Cox model's formulas that this model does not honour:
# fitted as they stand they would be ordinary covariate columns (cluster(),
# frailty()) or an unpenalised basis (pspline()), so each is refused with what
# to use instead (%1$s: the term, %2$s: its arguments).
qv_special_terms <- local({
  frail <- paste0("random effects (frailties) are not part of this model; drop %1$s, or enter %2$s as a ",
                  "factor covariate when there are few groups")
  c(cluster = paste0("robust variances for clustered observations are not part of this model (the posterior ",
                     "treats the observations as independent); drop %1$s, or enter %2$s as a factor ",
                     "covariate when there are few clusters"),
    frailty = frail, frailty.gamma = frail, frailty.gaussian = frail, frailty.t = frail,
    pspline = paste0("use s() for a smooth term, e.g. s(%2$s): a penalised B-spline whose segments and ",
                     "penalty order are set with control = ptcure_control(smooth_nseg, smooth_order)"),
    ridge = paste0("ridge-penalised terms are not offered; enter %2$s as linear terms: their coefficients ",
                   "have normal priors, whose scale ptcure_prior(sdprior) sets"),
    tt = paste0("time-transformed covariates (effects that change with time) are not part of this model; ",
                "enter %2$s as a linear term or s() term of formula (latency) and/or cure"))
})

# The terms of one predictor, split into linear and s() terms.
qv_split_terms <- function(rhs, env, data, arg, lhs) {
  # With the response on the left, a "." stands for every other column.
  f <- eval(call("~", lhs, rhs))
  environment(f) <- env
  tt <- if (is.null(data)) terms(f, specials = "s") else terms(f, specials = "s", data = data)
  vars <- as.list(attr(tt, "variables"))[-1L]
  # offset() terms: known values added to the predictor, kept by their labels
  offsets <- vapply(vars[attr(tt, "offset")], deparse, "", width.cutoff = 500L)
  for (k in attr(tt, "offset")) {
    v <- vars[[k]]
    if (length(v) != 2L || !is.null(names(v)) && any(names(v)[-1L] != ""))
      qv_stop(arg, "%s: offset() takes exactly one expression, the known part of the predictor",
              deparse(v, width.cutoff = 500L))
  }
  for (v in vars) {
    if (!is.call(v)) next
    fun <- sub("^survival:::?", "", deparse(v[[1L]])[1L])
    if (fun == "strata")
      qv_stop(arg, paste0("%s: stratified baseline hazards are not part of this model (one baseline for all ",
                          "subjects); enter %s as a covariate of formula (latency) and/or cure instead, or fit ",
                          "each stratum on its own"),
              deparse(v, width.cutoff = 500L), paste(vapply(as.list(v)[-1L], deparse, ""), collapse = ", "))
    why <- qv_special_terms[fun]
    if (!is.na(why)) {
      lab <- deparse(v, width.cutoff = 500L)
      args <- paste(vapply(as.list(v)[-1L], deparse, "", width.cutoff = 500L), collapse = ", ")
      qv_stop(arg, "%s: %s", lab, gsub("%2$s", args, gsub("%1$s", lab, why, fixed = TRUE), fixed = TRUE))
    }
  }
  sidx <- attr(tt, "specials")$s
  fac <- attr(tt, "factors")
  labels <- attr(tt, "term.labels")
  smooth <- character(0)
  svars <- list()
  if (length(sidx)) {
    for (v in sidx) {
      cl <- vars[[v]]
      if (length(cl) != 2L || !is.null(names(cl)) && any(names(cl)[-1L] != ""))
        qv_stop(arg, paste0("%s: s() takes exactly one variable; the segments and the penalty order of ",
                            "every s() term are set with control = ptcure_control(smooth_nseg, smooth_order)"),
                deparse(cl))
      lab <- deparse(cl, width.cutoff = 500L)
      used <- which(fac[lab, ] > 0)
      if (any(attr(tt, "order")[used] > 1L))
        qv_stop(arg, "%s appears in an interaction; s() terms must stand alone", lab)
      smooth <- c(smooth, lab)
      svars[[lab]] <- cl[[2L]]
    }
  }
  linear <- setdiff(labels, smooth)
  list(linear = linear, smooth = smooth, svars = svars, offsets = unname(offsets),
       intercept = attr(tt, "intercept") == 1L, vars = vars)
}

# The right-hand side that adds up term labels, each parsed on its own.
qv_sum_terms <- function(labels) {
  if (!length(labels)) return(1)
  Reduce(function(a, b) call("+", a, b), lapply(labels, str2lang))
}

# The model frame of both parts, with the response and the raw event indicator
# checked, then the user's na.action applied.
qv_model_frame <- function(formula, cure, data, subset, na.action, caller, contrasts = NULL, id = NULL,
                           weights = NULL) {
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    qv_stop("formula", paste0("must be a two-sided formula Surv(time, event) ~ latency terms, e.g. ",
                              "Surv(time, status) ~ age, or Surv(start, stop, event) ~ ... for delayed entry"))
  if (!is.null(data) && !is.data.frame(data))
    qv_stop("data", "must be a data frame (got an object of class '%s')", class(data)[1L])
  if (!is.null(data) && nrow(data) == 0L)
    qv_stop("data", "no complete observations: the data frame has no rows")
  if (is.null(cure)) {
    cure <- formula
    cure[[2L]] <- NULL
  } else if (!inherits(cure, "formula") || length(cure) != 2L) {
    qv_stop("cure", "must be a one-sided formula of the cure predictor, e.g. cure = ~ ulcer + s(thickness)")
  }
  # s() and Surv() are found whether or not the packages are attached.
  env <- new.env(parent = environment(formula))
  env$s <- s
  env$Surv <- survival::Surv
  lhs <- formula[[2L]]
  lat <- qv_split_terms(qv_rhs(formula), env, data, "formula", lhs)
  cur <- qv_split_terms(qv_rhs(cure), env, data, "cure", lhs)
  for (part in list(list(lat, "formula"), list(cur, "cure"))) {
    p <- part[[1L]]
    for (lab in p$smooth) {
      inner <- deparse(p$svars[[lab]], width.cutoff = 500L)
      if (inner %in% p$linear)
        qv_stop(part[[2L]], paste0("%s enters both linearly and as %s; an s() term already holds the linear trend, ",
                                   "so drop the linear term"), inner, lab)
    }
  }
  labs <- unique(c(lat$linear, lat$smooth, cur$linear, cur$smooth, lat$offsets, cur$offsets))
  # (each label parsed on its own: pasted together, "x1 + x1 > 0" would
  # parse as (x1 + x1) > 0)
  rhs <- qv_sum_terms(labs)
  # Raw event indicator, before survival's own recoding (which maps 1/2 to 0/1).
  # With Surv(start, stop, event), the raw start and stop times too: Surv()
  # itself turns a stop <= start into NA, which na.action would then drop.
  evexpr <- NULL
  startexpr <- stopexpr <- NULL
  if (is.call(lhs) && deparse(lhs[[1L]]) %in% c("Surv", "survival::Surv")) {
    mc <- tryCatch(match.call(survival::Surv, lhs), error = function(e) NULL)
    if (!is.null(mc) && (is.null(mc$type) || identical(mc$type, "right") || identical(mc$type, "counting"))) {
      if (!is.null(mc$event) && is.null(mc$time2)) evexpr <- mc$event
      else if (is.null(mc$event) && !is.null(mc$time2)) evexpr <- mc$time2
      else if (!is.null(mc$event) && !is.null(mc$time2) && !is.null(mc$time)) {
        evexpr <- mc$event
        startexpr <- mc$time
        stopexpr <- mc$time2
      }
    }
  }
  fall <- eval(call("~", lhs, rhs))
  environment(fall) <- env
  mfcall <- call("model.frame", formula = fall, data = quote(data), na.action = quote(stats::na.pass),
                 drop.unused.levels = TRUE)
  if (!is.null(subset)) mfcall$subset <- subset
  if (!is.null(evexpr)) mfcall$`qv.event` <- evexpr
  if (!is.null(weights)) mfcall$weights <- weights
  if (!is.null(startexpr)) {
    mfcall$`qv.start` <- startexpr
    mfcall$`qv.stop` <- stopexpr
  }
  if (!is.null(id)) mfcall$`qv.id` <- id
  evalenv <- new.env(parent = caller)
  evalenv$data <- data
  mf <- withCallingHandlers(
    tryCatch(eval(mfcall, evalenv),
             error = function(e) qv_stop("formula", "could not build the model frame: %s", conditionMessage(e))),
    warning = function(w) if (grepl("status value|Stop time must be > start time", conditionMessage(w)))
      invokeRestart("muffleWarning"))
  y <- model.response(mf)
  if (!inherits(y, "Surv"))
    qv_stop("formula", paste0("the response must be a survival object, Surv(time, event) from package survival, ",
                              "e.g. Surv(time, status) ~ age (got an object of class '%s')"), class(y)[1L])
  # The event indicator, as coxph() reads it: 0/1 (1 = event), 1/2 (2 = event;
  # Surv() has already recoded it to 0/1) or logical.
  if (!is.null(evexpr)) {
    ev <- mf[["(qv.event)"]]
    evname <- deparse(evexpr, width.cutoff = 500L)
    if (is.factor(ev))
      qv_stop("formula", paste0("the event indicator %s is a factor (levels %s), which Surv() reads as the states ",
                                "of a multi-state model; give a 0/1 or logical indicator instead, ",
                                "e.g. Surv(time, %s == \"%s\") when \"%s\" marks the event"),
              evname, paste(utils::head(levels(ev), 5L), collapse = ", "),
              evname, utils::tail(levels(ev), 1L), utils::tail(levels(ev), 1L))
    seen <- if (is.numeric(ev)) sort(unique(ev[!is.na(ev)])) else NULL
    ok <- is.logical(ev) || is.numeric(ev) && (all(seen %in% c(0, 1)) || all(seen %in% c(1, 2)))
    if (!ok) {
      bad <- if (is.numeric(ev)) setdiff(seen, c(0, 1)) else sprintf("values of class '%s'", class(ev)[1L])
      qv_stop("formula", paste0("the event indicator %s must be 0/1 (0 censored, 1 event), 1/2 (1 censored, ",
                                "2 event) or logical; found %s. Recode it, e.g. Surv(time, %s == k) with k ",
                                "the value that marks an event"),
              evname, paste(utils::head(bad, 5L), collapse = ", "), evname)
    }
    mf[["(qv.event)"]] <- NULL
  }
  if (!attr(y, "type") %in% c("right", "counting"))
    qv_stop("formula", paste0("the response must be right-censored, Surv(time, event), or in counting-process ",
                              "form, Surv(start, stop, event) (delayed entry, time-varying covariates); ",
                              "not of type '%s'"), attr(y, "type"))
  counting <- identical(attr(y, "type"), "counting")
  if (counting) {
    # (the raw times: Surv() has turned a stop <= start into NA)
    t0 <- if (is.null(startexpr)) as.double(y[, 1L]) else as.double(mf[["(qv.start)"]])
    t1 <- if (is.null(stopexpr)) as.double(y[, 2L]) else as.double(mf[["(qv.stop)"]])
    neg <- which(!is.na(t0) & t0 < 0)
    if (length(neg))
      qv_stop("formula", paste0("start times must not be negative; %d %s (first in row %s: start %g). ",
                                "Measure time from an origin at or before every entry"),
              length(neg), if (length(neg) == 1L) "is" else "are", rownames(mf)[neg[1L]], t0[neg[1L]])
    bad <- which(!is.na(t0) & !is.na(t1) & t1 <= t0)
    if (length(bad))
      qv_stop("formula", paste0("every row must end after it starts (stop > start); %d row%s %s not (first: ",
                                "row %s, start %g, stop %g). Drop rows of no length, e.g. subset = stop > start"),
              length(bad), if (length(bad) == 1L) "" else "s", if (length(bad) == 1L) "does" else "do",
              rownames(mf)[bad[1L]], t0[bad[1L]], t1[bad[1L]])
  }
  mf[["(qv.start)"]] <- NULL
  mf[["(qv.stop)"]] <- NULL
  # na.action as the user gave it (default: the option, usually na.omit).
  naf <- if (is.null(na.action)) getOption("na.action", "na.omit") else na.action
  if (is.character(naf)) naf <- get(naf, mode = "function", envir = caller)
  if (!is.function(naf)) qv_stop("na.action", "must be a function such as na.omit or na.fail")
  n0 <- nrow(mf)
  mf <- tryCatch(naf(mf), error = function(e)
    qv_stop("na.action", "%s; drop the incomplete rows or use na.action = na.omit", conditionMessage(e)))
  nas <- attr(mf, "na.action")
  if (nrow(mf) < n0)
    message(sprintf("ptcure: %d observation%s with missing values dropped (na.action); %d left",
                    n0 - nrow(mf), if (n0 - nrow(mf) == 1L) "" else "s", nrow(mf)))
  if (nrow(mf) == 0L) qv_stop("data", "no complete observations are left after subset and na.action")
  for (nm in names(mf)) if (is.factor(mf[[nm]])) mf[[nm]] <- droplevels(mf[[nm]])
  y <- qv_surv_parts(model.response(mf))
  time <- y$time
  event <- y$event
  start <- y$start
  id <- mf[["(qv.id)"]]
  bad <- which(!is.finite(time) | time <= 0 | !is.finite(start))
  if (length(bad))
    qv_stop("formula", paste0("survival times must be positive and finite; %d time%s %s not (first in row %s). ",
                              "Remove these rows or correct the times"),
            length(bad), if (length(bad) == 1L) "" else "s", if (length(bad) == 1L) "is" else "are",
            rownames(mf)[bad[1L]])
  tiny <- which(time < .Machine$double.xmin)
  if (length(tiny))
    qv_stop("formula", paste0("%d survival time%s below the smallest normal double (%g; smallest %g), where ",
                              "arithmetic loses its precision; express the times in a larger unit, ",
                              "e.g. Surv(time * 1e300, status)"),
            length(tiny), if (length(tiny) == 1L) " lies" else "s lie", .Machine$double.xmin, min(time))
  if (!any(event == 1L))
    qv_stop("formula", "there are no events (every observation is censored); the model needs observed events")
  weight <- qv_frame_weights(mf)
  mf[["(weights)"]] <- NULL
  lat$contrasts <- qv_part_contrasts(contrasts, lat, mf)
  cur$contrasts <- qv_part_contrasts(contrasts, cur, mf)
  if (!is.null(id)) qv_check_subjects(id, start, time, event, rownames(mf))
  # When every row enters late, the time axis starts at the latest entry
  # before the first event (qv_time_origin): rows that end before it are
  # dropped, those that enter before it are taken from it.
  origin <- qv_time_origin(start, time, event)
  gone <- which(time <= origin)
  if (length(gone)) {
    message(sprintf(paste0("ptcure: %d row%s end%s before the time origin %g (every row enters late: the time axis ",
                           "starts at the latest entry before the first event); dropped, %d left"),
                    length(gone), if (length(gone) == 1L) "" else "s", if (length(gone) == 1L) "s" else "",
                    origin, nrow(mf) - length(gone)))
    mf <- mf[-gone, , drop = FALSE]
    time <- time[-gone]; event <- event[-gone]; start <- start[-gone]
    if (!is.null(weight)) weight <- weight[-gone]
    if (!is.null(id)) id <- id[-gone]
  }
  start <- pmax(start, origin)
  list(mf = mf, time = time, event = event, weight = weight, start = start, id = id, counting = counting, origin = origin,
       lat = lat, cure = cur, env = env, na.action = nas, formula = formula, cureformula = cure)
}

# The entry, exit and event of every row of a survival response: right-
# censored rows enter at 0.
qv_surv_parts <- function(y) {
  if (identical(attr(y, "type"), "counting"))
    list(start = as.double(y[, 1L]), time = as.double(y[, 2L]), event = as.integer(y[, 3L]))
  else list(start = double(nrow(y)), time = as.double(y[, 1L]), event = as.integer(y[, 2L]))
}

# The rows of one subject (id) cover intervals (start, stop] that must not
# overlap (a subject is at risk once at a time; gaps, where it is not at
# risk, are allowed), and an event ends its follow-up: no row of the subject
# may come after one with an event.
qv_check_subjects <- function(id, start, stop, event, rows) {
  if (NCOL(id) != 1L || length(id) != length(stop))
    qv_stop("id", "must give one subject label per row of the data (got %d for %d rows)", length(id), length(stop))
  key <- as.character(id)
  ord <- order(key, start, stop)
  k <- key[ord]
  same <- k[-1L] == k[-length(k)]
  i <- ord[-length(ord)][same]
  j <- ord[-1L][same]
  over <- which(start[j] < stop[i])
  if (length(over)) {
    a <- i[over[1L]]; b <- j[over[1L]]
    qv_stop("id", paste0("the rows of a subject must not overlap: subject %s has rows %s (%g, %g] and %s ",
                         "(%g, %g]%s. Correct the times, or give each subject its own id"),
            key[a], rows[a], start[a], stop[a], rows[b], start[b], stop[b],
            if (length(over) > 1L) sprintf("; %d overlaps in all", length(over)) else "")
  }
  after <- which(event[i] == 1L)
  if (length(after)) {
    a <- i[after[1L]]; b <- j[after[1L]]
    qv_stop("id", paste0("subject %s has an event in row %s (at %g) and a later row %s (%g, %g]; an event ends ",
                         "a subject's follow-up in this model"),
            key[a], rows[a], stop[a], rows[b], start[b], stop[b])
  }
  invisible(NULL)
}

# The contrasts of the factors of one part's linear terms, from the contrasts
# argument as lm() takes it: a named list, one entry per factor (the name of a
# contrasts function such as "contr.sum", a function, or a matrix), each
# applied in every part that holds the factor.
qv_part_contrasts <- function(contrasts, p, mf) {
  if (is.null(contrasts)) return(NULL)
  isfac <- vapply(names(mf), function(nm) is.factor(mf[[nm]]) || is.character(mf[[nm]]) || is.logical(mf[[nm]]),
                  TRUE)
  factors <- names(mf)[isfac]
  if (!is.list(contrasts) || is.null(names(contrasts)) || any(names(contrasts) == ""))
    qv_stop("contrasts", "must be NULL or a named list, one entry per factor, e.g. contrasts = list(%s = \"contr.sum\")",
            if (length(factors)) factors[1L] else "grp")
  bad <- setdiff(names(contrasts), factors)
  if (length(bad))
    qv_stop("contrasts", "%s %s not a factor of the model (its factors: %s)", paste(bad, collapse = ", "),
            if (length(bad) > 1L) "are" else "is", if (length(factors)) paste(factors, collapse = ", ") else "none")
  for (nm in names(contrasts)) {
    cv <- contrasts[[nm]]
    if (!(is.function(cv) || is.matrix(cv) && is.numeric(cv) ||
          is.character(cv) && length(cv) == 1L && exists(cv, mode = "function")))
      qv_stop("contrasts", paste0("%s: each entry must name a contrasts function (e.g. \"contr.sum\", ",
                                  "\"contr.treatment\"), be one, or be a numeric matrix"), nm)
  }
  mine <- intersect(names(contrasts), vapply(p$vars, deparse, "", width.cutoff = 500L))
  if (length(mine)) contrasts[mine] else NULL
}

# The design matrix of the linear terms of one part.  The latency part loses
# its intercept column (the baseline absorbs it); the cure part always has one.
qv_linear_design <- function(p, mf, env, arg, intercept) {
  f <- eval(call("~", qv_sum_terms(p$linear)))
  environment(f) <- env
  tt <- delete.response(terms(f))
  attr(tt, "intercept") <- 1L
  # The variables as the model frame evaluated them (poly(), scale(), ... keep
  # the coefficients they computed), so that new data get the same columns.
  full <- terms(mf)
  fv <- vapply(as.list(attr(full, "variables"))[-1L], deparse, "", width.cutoff = 500L)
  pv <- as.list(attr(full, "predvars"))[-1L]
  mine <- as.list(attr(tt, "variables"))[-1L]
  attr(tt, "predvars") <- as.call(c(quote(list), lapply(mine, function(v) {
    i <- match(deparse(v, width.cutoff = 500L), fv)
    if (is.na(i) || i > length(pv)) v else pv[[i]]
  })))
  # and their classes, against which new data are checked
  dc <- attr(full, "dataClasses")
  attr(tt, "dataClasses") <- dc[intersect(vapply(mine, deparse, "", width.cutoff = 500L), names(dc))]
  # Variables of the linear terms must be numbers, logicals, factors or strings.
  tvars <- as.list(attr(tt, "variables"))[-1L]
  for (cl in tvars) {
    lab <- deparse(cl, width.cutoff = 500L)
    x <- mf[[lab]]
    if (is.null(x)) next
    if (is.factor(x) || is.character(x) || is.logical(x)) {
      if (length(unique(x)) < 2L)
        qv_stop(arg, "the covariate %s takes only one value in the data used; drop it (a slope cannot be estimated)", lab)
    } else if (!is.numeric(x) || inherits(x, c("Date", "POSIXt", "difftime"))) {
      qv_stop(arg, "the covariate %s is of class '%s', not numeric; convert it, e.g. with as.numeric() or factor()",
              lab, class(x)[1L])
    }
  }
  X <- model.matrix(tt, mf, contrasts.arg = p$contrasts)
  contr <- attr(X, "contrasts")
  assign <- attr(X, "assign")
  if (!intercept) {
    keep <- colnames(X) != "(Intercept)"
    X <- X[, keep, drop = FALSE]
    assign <- assign[keep]
  }
  slopes <- setdiff(colnames(X), "(Intercept)")
  for (nm in slopes) {
    v <- X[, nm]
    if (!all(is.finite(v))) qv_stop(arg, "the covariate column %s holds infinite values; correct them", nm)
    if (max(v) == min(v))
      qv_stop(arg, "the covariate column %s is constant in the data used; drop it (a slope cannot be estimated)", nm)
  }
  # Without an intercept column the baseline hazard holds the constant, so a
  # covariate column is aliased as soon as the constant and the others span it.
  Xc <- if (intercept) X else cbind(`(baseline)` = 1, X)
  if (ncol(Xc) > 1L) {
    q <- qr(Xc)
    if (q$rank < ncol(Xc)) {
      alias <- colnames(Xc)[q$pivot[(q$rank + 1L):ncol(Xc)]]
      qv_stop(arg, "the covariate column%s %s %s collinear with the others%s; drop %s",
              if (length(alias) > 1L) "s" else "", paste(alias, collapse = ", "),
              if (length(alias) > 1L) "are" else "is",
              if (intercept) "" else " and the constant that the baseline hazard holds",
              if (length(alias) > 1L) "them" else "it")
    }
  }
  storage.mode(X) <- "double"
  # (the data's row names, a string per row, are not the design's)
  rownames(X) <- NULL
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, terms = tt, xlevels = .getXlevels(tt, mf), contrasts = contr)
}

# The raw values of the s() variables of one part, checked.
qv_smooth_values <- function(p, mf, arg, min_distinct = 5L) {
  out <- list()
  for (lab in p$smooth) {
    x <- mf[[lab]]
    if (!is.numeric(x) || is.factor(x) || inherits(x, c("Date", "POSIXt", "difftime")))
      qv_stop(arg, "%s needs a numeric variable (got class '%s'); use a factor or a linear term instead",
              lab, class(x)[1L])
    x <- as.double(x)
    if (!all(is.finite(x))) qv_stop(arg, "%s: the variable holds infinite values; correct them", lab)
    nd <- length(unique(x))
    if (nd < min_distinct)
      qv_stop(arg, paste0("%s: the variable has only %d distinct value%s, too few for a smooth term (at least %d); ",
                          "use it as a linear term or as a factor instead"),
              lab, nd, if (nd == 1L) "" else "s", min_distinct)
    out[[lab]] <- x
  }
  out
}

# The offset of one part: the sum of its offset() terms (labels
# "offset(expr)"), each the model frame's column of that label where data
# have one (the fitted data), else expr evaluated in data (new data); NULL
# when the part has none.  An offset is a known value: numeric, one finite
# value per row.
qv_offset_values <- function(labels, data, env, arg) {
  if (!length(labels)) return(NULL)
  n <- nrow(data)
  o <- double(n)
  for (lab in labels) {
    x <- data[[lab]]
    if (is.null(x)) {
      e <- str2lang(lab)[[2L]]
      absent <- setdiff(all.vars(e), names(data))
      absent <- absent[!vapply(absent, exists, TRUE, envir = env)]
      if (length(absent))
        qv_stop(arg, "%s: lacks the column%s %s, which the model uses", lab, if (length(absent) > 1L) "s" else "",
                paste(absent, collapse = ", "))
      x <- tryCatch(eval(e, data, env), error = function(err)
        qv_stop(arg, "%s could not be evaluated (%s)", lab, conditionMessage(err)))
    }
    if (!is.numeric(x) || is.factor(x) || NCOL(x) != 1L || length(x) != n)
      qv_stop(arg, "%s must be numeric with one value per row (got %s of length %d)", lab, qv_class_text(x),
              length(x))
    miss <- which(is.na(x))
    if (length(miss)) qv_stop(arg, "%s has %s", lab, qv_rows_text(rownames(data), miss))
    inf <- which(!is.finite(x))
    if (length(inf))
      qv_stop(arg, "%s holds infinite values (first: row %s); an offset is a known finite value", lab,
              rownames(data)[inf[1L]])
    o <- o + as.double(x)
  }
  o
}
