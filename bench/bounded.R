# Bounded time (Rscript bench/bounded.R): how long the default fits of two
# data sets whose chains cannot agree take to end, and with what message; and
# the predictions in pieces against one library call.
#
# 1. survival::ovarian, Surv(futime, fustat) ~ rx (rx coded 1/2), and
#    survival::veteran, Surv(time, status) ~ trt + karno + age (no plateau),
#    fitted with the defaults (NUTS) and with algorithm = "metropolis": the
#    seconds to the end and the first words of the error or warning.
# 2. predict() of 10,000 distinct rows at the 103 default times over 4000
#    draws, per row and averaged over the rows, in pieces (as users get it)
#    and in one call (the pieces switched off), with identical() of the two.
suppressPackageStartupMessages(library(Quorvane))
options(width = 200)
ns <- asNamespace("Quorvane")

ending <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  what <- "converged"
  withCallingHandlers(tryCatch(suppressMessages(expr), error = function(e) what <<- conditionMessage(e)),
                      warning = function(w) {
                        if (!grepl("no plateau", conditionMessage(w))) what <<- conditionMessage(w)
                        invokeRestart("muffleWarning")
                      })
  c(seconds = sprintf("%.1f", proc.time()[["elapsed"]] - t0), ending = substr(what, 1, 160))
}
fits <- list(
  ovarian = function(alg) ptcure(survival::Surv(futime, fustat) ~ rx, data = survival::ovarian, seed = 1,
                                 algorithm = alg),
  veteran = function(alg) ptcure(survival::Surv(time, status) ~ trt + karno + age, data = survival::veteran,
                                 seed = 1, algorithm = alg))
cat("Default fits whose chains cannot agree\n\n| data | algorithm | seconds | ending |\n|---|---|---|---|\n")
for (nm in names(fits)) for (alg in c("nuts", "metropolis")) {
  r <- ending(fits[[nm]](alg))
  cat(sprintf("| %s | %s | %s | %s |\n", nm, alg, r[["seconds"]], r[["ending"]]))
}

set_pieces <- function(v) {
  unlockBinding("qv_piece_values", ns)
  assign("qv_piece_values", v, envir = ns)
  lockBinding("qv_piece_values", ns)
}
dat <- local({
  set.seed(7)
  n <- 120
  x1 <- rnorm(n); u <- runif(n); x2 <- rnorm(n)
  grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  t <- rexp(n, exp(0.4 * x1 + sin(2 * u)))
  t[runif(n) < plogis(0.3 + 0.5 * x2)] <- Inf
  cens <- runif(n, 0, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1, u = u, x2 = x2, grp = grp)
})
fit <- suppressWarnings(ptcure(survival::Surv(time, status) ~ x1 + s(u), cure = ~ grp + s(x2), data = dat,
                               iter = 2040, warmup = 40, chains = 2, seed = 5, progress = FALSE,
                               control = ptcure_control(nseg = 6, smooth_nseg = 4)))
set.seed(1)
n <- 1e4
nd <- data.frame(x1 = rnorm(n), u = runif(n, min(dat$u), max(dat$u)), grp = sample(levels(dat$grp), n, TRUE),
                 x2 = runif(n, min(dat$x2), max(dat$x2)))
cat(sprintf("\nPredictions: %d draws x %d rows x 103 times\n\n| average | pieces s | one call s | identical |\n|---|---|---|---|\n",
            posterior::ndraws(fit$draws), n))
old <- ns$qv_piece_values
for (avg in c(FALSE, TRUE)) {
  set_pieces(old)
  t1 <- system.time(a <- suppressMessages(predict(fit, nd, type = "survival", average = avg)))[["elapsed"]]
  set_pieces(Inf)
  t2 <- system.time(b <- predict(fit, nd, type = "survival", average = avg))[["elapsed"]]
  set_pieces(old)
  cat(sprintf("| %s | %.1f | %.1f | %s |\n", avg, t1, t2, identical(a, b)))
}
