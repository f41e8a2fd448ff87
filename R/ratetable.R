# Population (expected) mortality from a rate table.
#
# A rate table (class "ratetable", as survival::survexp.us or relsurv::slopop)
# is an array of daily hazards over a few dimensions: age in days, calendar
# year as a date, and factors such as sex.  Its attributes say how to read it:
#   dimnames (or dimid)  the dimension names;
#   type     1 a factor, 2 a continuous variable (age, days), 3 a date,
#            4 a date of a table built from decennial census data, in which a
#            person moves to the next year's rates on the birthday (the year
#            coordinate is shifted back to the birthday's day of its year);
#   cutpoints  for types 2-4 the left ends of the cells (days; dates as Date,
#            date or numeric days since 1970-01-01), NULL for factors.
# Cell j of a continuous dimension covers [cut_j, cut_{j+1}); before the first
# cutpoint the first cell's rate applies and after the last one the last
# cell's, without end.  Every continuous dimension (age and year) advances with
# follow-up time, so along a patient's follow-up the hazard is a step function
# that changes where attained age or attained year crosses a cutpoint, and the
# cumulative hazard is piecewise linear with knots at those crossings.  That is
# what survival's expected survival computes, and these functions compute it
# exactly in the same way, vectorised over rows.
#
# Times: the table works in days; a model's response has a unit of its own,
# given as `scale`, the number of days in one unit of the response time, as
# survival::survexp's `scale` (1: days; 365.25: years; 365.241 is the year of
# relsurv), or one of the words "days", "weeks" (7), "months" (365.25 / 12)
# and "years" (365.25).  Hazards are returned per unit of the response;
# cumulative hazards and survival probabilities do not depend on the unit.

# Days in one unit of the response time.
qv_days_per_unit <- function(scale) {
  if (is.numeric(scale) && length(scale) == 1L && is.finite(scale) && scale > 0)
    return(as.numeric(scale))
  units <- c(days = 1, weeks = 7, months = 365.25 / 12, years = 365.25)
  if (is.character(scale) && length(scale) == 1L && !is.na(scale)) {
    i <- pmatch(tolower(scale), names(units))
    if (!is.na(i)) return(units[[i]])
  }
  stop("'scale' must be the number of days in one unit of the response time ",
       "(365.25 for years) or one of \"days\", \"weeks\", \"months\", \"years\"",
       call. = FALSE)
}

# Dates (Date, POSIXt, the 'date' class counting days since 1960-01-01, chron)
# as days since 1970-01-01; plain numbers are taken as such already, as
# survival::survexp and relsurv take them.
qv_rt_days <- function(x) {
  if (inherits(x, "Date")) return(as.numeric(x))
  if (inherits(x, "POSIXt")) return(as.numeric(as.Date(x)))
  if (inherits(x, "date")) return(as.numeric(unclass(x)) - 3653)
  if (inherits(x, "chron")) return(as.numeric(unclass(x)))
  as.numeric(unclass(x))
}

qv_is_date <- function(x) inherits(x, c("Date", "POSIXt", "date", "chron"))

# The rate table's layout: rates, dimension names, types and cutpoints (days).
qv_rt_layout <- function(ratetable) {
  if (!inherits(ratetable, "ratetable") || !isTRUE(survival::is.ratetable(ratetable)))
    stop("'ratetable' must be a rate table (class \"ratetable\", as ",
         "survival::survexp.us)", call. = FALSE)
  dims <- names(dimnames(ratetable))
  if (is.null(dims)) dims <- attr(ratetable, "dimid")
  type <- attr(ratetable, "type")
  if (is.null(type)) {
    fac <- attr(ratetable, "factor")
    if (any(fac > 1))
      stop("rate tables with interpolated years ('factor' above 1) are not ",
           "supported; rebuild the table with a 'type' attribute", call. = FALSE)
    dated <- vapply(attr(ratetable, "cutpoints"), qv_is_date, logical(1))
    type <- ifelse(fac == 1, 1L, ifelse(dated, 3L, 2L))
  }
  cuts <- lapply(seq_along(dims), function(k)
    if (type[k] == 1) NULL else qv_rt_days(attr(ratetable, "cutpoints")[[k]]))
  list(rates = array(as.numeric(ratetable), dim = dim(ratetable)),
       dims = dims, type = as.integer(type), cuts = cuts,
       advance = type != 1)
}

# Reads the rate table's coordinates of each row of `data` at time 0.
#   ratetable  a rate table;
#   rmap       a list (or an unevaluated call to list(), as survexp's `rmap`
#              is written) naming, for each dimension, an expression in the
#              columns of `data`; dimensions that rmap leaves out are taken
#              from the column of `data` with the dimension's name;
#   data       a data frame, one row per observation;
#   scale      days per unit of the response time (see above);
#   enclos     where the expressions' other variables are looked up.
# Factor dimensions match factor or character values to the table's level
# names (case-insensitive, unique partial matches, as survexp) and take plain
# numbers as level indices; age is in days and year a date (see qv_rt_days).
# Returns the population object the other functions take: the layout, the
# coordinate matrix `x` (rows of data by dimensions; days, or level indices)
# and `days`, the days per unit of the response.
qv_popmort <- function(ratetable, rmap = NULL, data, scale = 1,
                       enclos = parent.frame()) {
  lay <- qv_rt_layout(ratetable)
  days <- qv_days_per_unit(scale)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  map <- if (is.null(rmap)) list()
         else if (is.call(rmap) || is.name(rmap)) eval(rmap, data, enclos)
         else rmap
  if (!is.list(map) || (length(map) && is.null(names(map))) || any(names(map) == ""))
    stop("'rmap' must be a named list, as list(age = age * 365.25, sex = sex, ",
         "year = diagnosis)", call. = FALSE)
  extra <- setdiff(names(map), lay$dims)
  if (length(extra))
    stop("'rmap' names ", paste(sQuote(extra), collapse = ", "),
         ", which the rate table does not have (its dimensions: ",
         paste(lay$dims, collapse = ", "), ")", call. = FALSE)
  n <- nrow(data)
  x <- matrix(0, n, length(lay$dims), dimnames = list(NULL, lay$dims))
  for (k in seq_along(lay$dims)) {
    d <- lay$dims[k]
    v <- if (!is.null(map[[d]])) map[[d]] else data[[d]]
    if (is.null(v))
      stop("the rate table's dimension ", sQuote(d), " is neither in 'rmap' ",
           "nor a column of 'data'", call. = FALSE)
    if (length(v) == 1L && n != 1L) v <- rep(v, n)
    if (length(v) != n)
      stop("the rate table's dimension ", sQuote(d), " has ", length(v),
           " values for ", n, " rows of data", call. = FALSE)
    if (lay$type[k] == 1) {
      lev <- dimnames(ratetable)[[k]]
      if (is.factor(v) || is.character(v)) {
        m <- charmatch(casefold(as.character(v)), casefold(lev))
        bad <- which(is.na(m) | m == 0L)
        if (length(bad))
          stop("the value ", dQuote(as.character(v)[bad[1]]), " of ", sQuote(d),
               " (row ", bad[1], ") matches ", if (isTRUE(m[bad[1]] == 0L))
               "more than one" else "none", " of the rate table's levels ",
               paste(dQuote(lev), collapse = ", "), call. = FALSE)
        v <- m
      } else {
        v <- as.numeric(v)
        bad <- which(!(is.finite(v) & v == round(v) & v >= 1 & v <= length(lev)))
        if (length(bad))
          stop(sQuote(d), " must be one of the levels ", paste(dQuote(lev),
               collapse = ", "), " or their index 1..", length(lev),
               "; row ", bad[1], " is ", v[bad[1]], call. = FALSE)
      }
    } else {
      if (lay$type[k] == 2 && qv_is_date(v))
        stop(sQuote(d), " is a date, but the rate table's dimension is not",
             call. = FALSE)
      if (lay$type[k] > 2 && !qv_is_date(v) && n && is.numeric(v) &&
          all(!is.na(v) & v == round(v) & v >= 1800 & v <= 2100))
        warning("the values of ", sQuote(d), " look like calendar years, but the ",
                "rate table's ", sQuote(d), " is a date: give dates (as.Date) or ",
                "days since 1970-01-01", call. = FALSE)
      v <- qv_rt_days(v)
      bad <- which(!is.finite(v))
      if (length(bad))
        stop(sQuote(d), " must be finite; row ", bad[1], " is ", v[bad[1]],
             call. = FALSE)
      if (lay$type[k] == 2 && d == "age" && n && max(v) < 150)
        warning("the ages given for the rate table are all below 150 days; ",
                "ages are in days (as age * 365.25 from years)", call. = FALSE)
    }
    x[, k] <- v
  }
  # Tables built from decennial data: a patient takes the next year's rates on
  # the birthday, so the year coordinate moves back to the birthday's place
  # within its year (survival's treatment of such tables).
  us <- which(lay$type == 4)
  if (length(us)) {
    ia <- match("age", lay$dims)
    if (is.na(ia))
      stop("a rate table with a census-year dimension needs an 'age' dimension",
           call. = FALSE)
    birth <- as.Date("1970-01-01") + (x[, us[1]] - x[, ia])
    offset <- as.numeric(birth - as.Date(paste0(format(birth, "%Y"), "-01-01")))
    x[, us] <- x[, us] - offset
  }
  structure(list(layout = lay, x = x, days = days), class = "qv_popmort")
}

# Cell indices (matrix of rows by dimensions) and, for each row, the days until
# the next cutpoint of an advancing dimension, at coordinates `x`.
qv_rt_cell <- function(lay, x) {
  idx <- matrix(1L, nrow(x), ncol(x))
  dist <- rep(Inf, nrow(x))
  for (k in seq_along(lay$dims)) {
    if (!lay$advance[k]) {
      idx[, k] <- as.integer(x[, k])
      next
    }
    cu <- lay$cuts[[k]]
    p <- findInterval(x[, k], cu)
    idx[, k] <- pmax(p, 1L)
    dist <- pmin(dist, c(cu, Inf)[p + 1L] - x[, k])
  }
  list(idx = idx, dist = dist)
}

# The expected hazard of each row at `time` after time 0 (in the response's
# unit; recycled), per unit of the response: the rate of the cell that holds
# the attained age and year (left-closed cells).
qv_popmort_hazard <- function(pm, time) {
  lay <- pm$layout
  time <- rep_len(as.numeric(time), nrow(pm$x)) * pm$days
  x <- pm$x
  x[, lay$advance] <- x[, lay$advance] + time
  lay$rates[qv_rt_cell(lay, x)$idx] * pm$days
}

# The knots of each row's cumulative expected hazard from time 0 to `tmax`
# days: matrices (rows by segments) of the segments' start times (days; Inf
# for segments a row does not have), the cumulative hazard at each start and
# the daily rate over the segment.  Every row has at least one segment.
qv_popmort_knots <- function(pm, tmax) {
  lay <- pm$layout
  n <- nrow(pm$x)
  tmax <- rep_len(as.numeric(tmax), n)
  x <- pm$x
  elapsed <- cum <- numeric(n)
  start <- hazard <- rate <- list()
  active <- rep(TRUE, n)
  repeat {
    cell <- qv_rt_cell(lay, x)
    r <- lay$rates[cell$idx]
    step <- ifelse(active, pmin(cell$dist, tmax - elapsed), 0)
    start[[length(start) + 1L]] <- ifelse(active, elapsed, Inf)
    hazard[[length(hazard) + 1L]] <- cum
    rate[[length(rate) + 1L]] <- r
    cum <- cum + ifelse(active, r * step, 0)
    elapsed <- elapsed + step
    x[, lay$advance] <- x[, lay$advance] + step
    active <- active & elapsed < tmax
    if (!any(active)) break
  }
  list(start = do.call(cbind, start), cum = do.call(cbind, hazard),
       rate = do.call(cbind, rate), tmax = tmax)
}

# The cumulative expected hazard of each row at `time` days (one value per
# row, at most the knots' tmax) from its knots.
qv_knots_cumhaz <- function(kn, time) {
  seg <- rowSums(kn$start <= time)
  i <- cbind(seq_along(seg), seg)
  kn$cum[i] + kn$rate[i] * (time - kn$start[i])
}

# The cumulative expected hazard of each row from time 0 to `time` (in the
# response's unit; recycled over rows).
qv_popmort_cumhaz <- function(pm, time) {
  time <- rep_len(as.numeric(time), nrow(pm$x)) * pm$days
  if (any(!is.finite(time) | time < 0))
    stop("times must be finite and not negative", call. = FALSE)
  qv_rt_advance(pm$layout, pm$x, time)$cum
}

# Moves coordinates `x` forward by `dt` days (per row) cell by cell, without
# keeping the knots: the coordinates at the end and the cumulative hazard
# gathered on the way (the same sums as qv_popmort_knots forms).
qv_rt_advance <- function(lay, x, dt) {
  cum <- numeric(nrow(x))
  left <- dt
  act <- which(left > 0)
  while (length(act)) {
    xa <- x[act, , drop = FALSE]
    cell <- qv_rt_cell(lay, xa)
    step <- pmin(cell$dist, left[act])
    cum[act] <- cum[act] + lay$rates[cell$idx] * step
    x[act, lay$advance] <- xa[, lay$advance, drop = FALSE] + step
    left[act] <- left[act] - step
    act <- act[left[act] > 0]
  }
  list(x = x, cum = cum)
}

# Each row's expected (population) survival at `times` (in the response's
# unit, the same for every row): a matrix of rows by times.  The rows move
# from one time to the next, so the storage is that of the result.
qv_popmort_survival <- function(pm, times) {
  times <- as.numeric(times)
  if (any(!is.finite(times) | times < 0))
    stop("times must be finite and not negative", call. = FALSE)
  n <- nrow(pm$x)
  out <- matrix(1, n, length(times))
  if (!length(times) || !n) return(out)
  ord <- order(times)
  d <- times[ord] * pm$days
  x <- pm$x
  cum <- numeric(n)
  prev <- 0
  for (j in seq_along(d)) {
    a <- qv_rt_advance(pm$layout, x, rep(d[j] - prev, n))
    x <- a$x
    cum <- cum + a$cum
    out[, ord[j]] <- exp(-cum)
    prev <- d[j]
  }
  out
}

# Checks a background hazard: numeric, one value per row (or one for all),
# finite and positive on every row with an event; on censored rows it does not
# enter the likelihood, so any value (NA included) is accepted there and
# returned as 0.  `rows` names the rows in the error (defaults 1..n).
qv_check_bhazard <- function(bhazard, event, rows = seq_along(event)) {
  n <- length(event)
  if (!is.numeric(bhazard) && !(is.logical(bhazard) && all(is.na(bhazard))))
    stop("'bhazard' must be numeric: the expected hazard at each row's exit, ",
         "in the time unit of the response", call. = FALSE)
  if (length(bhazard) == 1L) bhazard <- rep(bhazard, n)
  if (length(bhazard) != n)
    stop("'bhazard' has ", length(bhazard), " values for ", n, " rows",
         call. = FALSE)
  bhazard <- as.numeric(bhazard)
  ev <- !is.na(event) & event != 0
  bad <- which(ev & !(is.finite(bhazard) & bhazard > 0))
  if (length(bad))
    stop("'bhazard' must be finite and positive on rows with an event; row ",
         rows[bad[1]], " has ", format(bhazard[bad[1]]), call. = FALSE)
  bhazard[!ev] <- 0
  bhazard
}

# The background hazard of a fit from what the user gave: a `bhazard` (an
# expression in the columns of `data`, as lm's `weights`, captured unevaluated
# by the caller, or a vector) or a rate table with its `rmap`.
#   bhazard      NULL, a call or name to evaluate in `data`, or a vector;
#   ratetable, rmap, scale   as for qv_popmort;
#   data         the rows of the fit (after subset and missing values);
#   time, event  each row's exit time (the response's unit) and event flag;
#   rows         the rows' names in errors.
# Returns NULL when neither is given, else a list of the checked `bhazard`
# (qv_check_bhazard) and, from a rate table, the population object that
# predictions need (each patient's expected survival: qv_popmort_survival).
qv_background <- function(bhazard = NULL, ratetable = NULL, rmap = NULL, data,
                          time, event, scale = 1, rows = seq_along(event),
                          enclos = parent.frame()) {
  if (is.null(bhazard) && is.null(ratetable)) return(NULL)
  if (!is.null(bhazard) && !is.null(ratetable))
    stop("give either 'bhazard' or 'ratetable', not both", call. = FALSE)
  if (!is.null(bhazard)) {
    b <- if (is.call(bhazard) || is.name(bhazard)) eval(bhazard, data, enclos) else bhazard
    return(list(bhazard = qv_check_bhazard(b, event, rows), popmort = NULL))
  }
  pm <- qv_popmort(ratetable, rmap, data, scale, enclos)
  if (pm$days == 1 && length(time) && max(time) <= 50)
    warning("the exit times are all at most 50 days; if they are in years, ",
            "give the days per unit (scale = 365.25)", call. = FALSE)
  h <- qv_popmort_hazard(pm, time)
  ev <- !is.na(event) & event != 0
  bad <- which(ev & !(h > 0))
  if (length(bad))
    stop("the rate table's hazard is 0 at the exit of row ", rows[bad[1]],
         ", which has an event", call. = FALSE)
  list(bhazard = ifelse(ev, h, 0), popmort = pm)
}

# A rate table from a national life table in long form (one row per age,
# calendar year and sex, as the Human Mortality Database's tables or
# popEpi::popmort give them).
#   data     the life table;
#   age, year, sex   the names of its columns: age in whole years (the left
#            end of each age band), calendar year (a number, the band starting
#            on 1 January), sex (any labels; they become the table's levels,
#            as characters);
#   hazard   the column of yearly hazards (deaths per person-year), or
#   prob     the column of probabilities of death within the year of age (q;
#            the hazard is then -log(1 - q), constant over the year);
#   days     days in the life table's year (hazards per year become per day).
# Every (age, sex, year) combination must appear once.  The result is a
# "ratetable" with dimensions age (days), sex and year (Date), as survexp and
# qv_popmort read them; ages and years beyond the table's take the last ones'
# rates.
# (exported as ptcure_ratetable)
qv_lifetable_ratetable <- function(data, age = "age", year = "year", sex = "sex",
                                   hazard = NULL, prob = NULL, days = 365.25) {
  if (is.null(hazard) == is.null(prob))
    stop("give the column of yearly hazards ('hazard') or of probabilities of ",
         "death ('prob'), one of them", call. = FALSE)
  data <- as.data.frame(data)
  miss <- setdiff(c(age, year, sex, hazard, prob), names(data))
  if (length(miss))
    stop("the life table has no column ", paste(sQuote(miss), collapse = ", "), call. = FALSE)
  h <- if (is.null(hazard)) -log1p(-as.numeric(data[[prob]])) else as.numeric(data[[hazard]])
  if (any(!is.finite(h) | h < 0))
    stop("the life table's ", if (is.null(hazard)) "probabilities must lie in [0, 1)"
         else "hazards must be finite and not negative", call. = FALSE)
  a <- as.numeric(data[[age]])
  y <- as.numeric(data[[year]])
  s <- as.character(data[[sex]])
  ages <- sort(unique(a))
  years <- sort(unique(y))
  sexes <- unique(s)
  key <- cbind(match(a, ages), match(s, sexes), match(y, years))
  cells <- length(ages) * length(sexes) * length(years)
  dup <- duplicated(key)
  if (any(dup) || nrow(key) != cells)
    stop("the life table must hold each combination of age, sex and year once (",
         cells, " rows); it has ", nrow(key), if (any(dup)) ", with repeats", call. = FALSE)
  r <- array(NA_real_, c(length(ages), length(sexes), length(years)),
             dimnames = list(age = format(ages), sex = sexes, year = format(years)))
  r[key] <- h / days
  structure(r, type = c(2L, 1L, 3L),
            cutpoints = list(ages * days, NULL, as.Date(paste0(years, "-01-01"))),
            class = "ratetable")
}

ptcure_ratetable <- function(data, age = "age", year = "year", sex = "sex", hazard = NULL, prob = NULL,
                             days = 365.25) {
  qv_lifetable_ratetable(data, age, year, sex, hazard, prob, days)
}
