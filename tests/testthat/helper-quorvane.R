# Shared helpers of the tests: the .C() calls as a host makes them.

# The fits of the tests are far too short for their chains to agree; the
# check that says so has a test of its own.
options(Quorvane.check_mixing = FALSE)
qv_c <- function(name, ...) .C(name, ..., PACKAGE = "Quorvane")

# Data simulated from the promotion-time cure model itself: x1 binary and x2
# normal in both parts, a Gompertz baseline (log-linear hazard), N ~ Poisson(theta)
# latent times per subject (cured when N = 0), uniform censoring and
# administrative censoring at tmax.  With u = TRUE a covariate u ~ U(0, 1)
# (no effect) is added for smooth terms.
sim_cure <- function(n, seed = 1, beta = c(0.3, -0.7, 0.4), gamma = c(0.5, -0.4),
                     ga = -2, gb = 0.4, tmax = 10, censmax = 25, u = FALSE) {
  set.seed(seed)
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  theta <- exp(beta[1] + beta[2] * x1 + beta[3] * x2)
  elat <- exp(gamma[1] * x1 + gamma[2] * x2)
  N <- rpois(n, theta)
  tl <- rep(Inf, n)
  s <- N > 0
  h <- -log(runif(sum(s))) / (N[s] * elat[s])
  tl[s] <- log(1 + gb * h / exp(ga)) / gb
  cens <- runif(n, 0, censmax)
  time <- pmin(tl, cens, tmax)
  dat <- data.frame(time = time, status = as.integer(tl <= pmin(cens, tmax)), x1 = x1, x2 = x2)
  if (u) dat$u <- runif(n)
  attr(dat, "truth") <- list(beta = beta, gamma = gamma, cure = exp(-exp(beta[1])))
  dat
}

# A small data set for the checks of the front end.
small_data <- function(n = 120, seed = 7) {
  dat <- sim_cure(n, seed = seed, u = TRUE)
  dat$grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  dat$age <- round(runif(n, 30, 80))
  dat
}


# The demo's fit of MASS::Melanoma (times in years, death from melanoma),
# with further arguments of ptcure(); returns the fit and the data.
melanoma_fit <- function(...) {
  mel <- MASS::Melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  fit <- suppressWarnings(ptcure(survival::Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
                                 data = mel, seed = 1, ...))
  list(fit = fit, data = mel)
}

# The library's model table (QV_MODEL_ARGS) of a fixture whose entries are
# named as the model's sizes, real constants, observation columns and designs
# (the library's names, samplerargs_), with the density floor `floor`; the
# entries the fixture lacks are left out (0 or empty), as for a routine that
# does not read them.  rows: the rows' extensions (qv_model_table's).
fixture_model <- function(m, floor, rows = list()) {
  ns <- asNamespace("Quorvane")
  pick <- function(nm) m[intersect(nm, names(m))]
  designs <- lapply(pick(c("bobs", "bbin", "xcure", "zlat", "bcure", "blat", "penphi", "penadd")),
                    function(x) { storage.mode(x) <- "double"; x })
  ns$qv_model_table(sizes = pick(ns$qv_table_args("msizes")),
                    reals = c(pick(setdiff(ns$qv_table_args("mreals"), "densfloor")), list(densfloor = floor)),
                    obs = pick(ns$qv_table_args("obsint")), designs = designs, rows = rows)
}

# A .C() call of a routine of the library's own, its arguments taken by name
# from args in the order of the library's table of them.
call_by_name <- function(routine, args) {
  asNamespace("Quorvane")$qv_call(routine, args, function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Quorvane"))
}

# The design d with its observations replaced by rows idx of d (their
# covariates, designs and baseline basis) with the given events, exit and
# entry bins, background hazards and weights (NULL: none); a row given
# another exit bin than its own exits in the middle of that bin.
rows_design <- function(d, idx, event = d$event[idx], binidx = d$base$binidx[idx], entrybin = NULL,
                        bhaz = NULL, weight = NULL) {
  take <- function(M) M[idx, , drop = FALSE]
  b <- d$base
  moved <- binidx != b$binidx[idx]
  d$nobs <- length(idx)
  d$event <- as.integer(event)
  d$base$stime <- b$stime[idx]
  d$base$stime[moved] <- (binidx[moved] - 0.5) * b$width
  d$time <- d$time[idx]
  d$time[moved] <- d$base$stime[moved] / b$tscale
  d$base$binidx <- as.integer(binidx)
  d$base$bobs <- take(d$base$bobs)
  for (m in c("xcure", "zlat", "bcure", "blat")) d[[m]] <- take(d[[m]])
  d$entrybin <- if (!is.null(entrybin)) as.integer(entrybin)
  d$bhaz <- if (!is.null(bhaz)) as.double(bhaz)
  d$weight <- if (!is.null(weight)) as.double(weight)
  d
}

# Late entry (half the rows, in any bin up to the exit's), background
# hazards and integer weights 1 to 3 on the rows of design d ($ext), and a
# design of the same posterior ($same): every row as many times as its
# weight, each copy split in two at a bin between its entry and its exit
# (the first piece censored, exiting in the bin where the second enters).
rows_cases <- function(d, seed) {
  set.seed(seed)
  n <- d$nobs
  b <- d$base$binidx
  a <- ifelse(runif(n) < 0.5, ceiling(runif(n) * b), 0L)
  bh <- 0.1 * rexp(n)
  w <- sample(1:3, n, replace = TRUE)
  ext <- rows_design(d, seq_len(n), entrybin = a, bhaz = bh, weight = w)
  i <- rep(seq_len(n), w)
  lo <- pmax(a[i], 1L)
  cut <- lo + floor(runif(length(i)) * (b[i] - lo + 1))
  same <- rows_design(d, rep(i, each = 2L), event = as.vector(rbind(0L, d$event[i])),
                      binidx = as.vector(rbind(cut, b[i])), entrybin = as.vector(rbind(a[i], cut)),
                      bhaz = rep(bh[i], each = 2L))
  list(ext = ext, same = same)
}
