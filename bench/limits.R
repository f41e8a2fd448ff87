# Time and peak memory at the size limits of a fit:
#  - the Laplace fit by its number of s() terms (each term adds one penalty
#    precision to the grid's dimension), up to the 10 terms it takes;
#  - fits of 200 Metropolis iterations by nbins and nseg, up to their limits.
# Each case runs in an R process of its own, whose peak resident memory
# (/usr/bin/time's maximum resident set) is the case's.
#   Rscript bench/limits.R [N]     N observations (default 1000)
# Run from the repository root after `make install` (R_LIBS=build/rlib).

options(width = 150)
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1L]) else 1000L
rscript <- file.path(R.home("bin"), "Rscript")
stopifnot(file.exists("/usr/bin/time"))

case <- function(code) {
  f <- tempfile(fileext = ".R")
  out <- tempfile()
  writeLines(c(
    "suppressPackageStartupMessages(library(Quorvane)); library(survival)",
    "source('tests/testthat/helper-quorvane.R')",
    sprintf("dat <- sim_cure(%d, seed = 5, u = TRUE)", n),
    "set.seed(5); for (k in 1:12) dat[[paste0('v', k)]] <- runif(nrow(dat))",
    sprintf("t <- system.time(r <- tryCatch({%s; 'ok'}, error = function(e) conditionMessage(e)))", code),
    "cat(sprintf('%.2f\\t%s\\n', t[['elapsed']], substr(r, 1, 48)))"), f)
  res <- system2("/usr/bin/time", c("-f", "%M", rscript, "--vanilla", f), stdout = TRUE, stderr = out)
  mem <- suppressWarnings(as.numeric(utils::tail(readLines(out), 1L)))
  parts <- strsplit(utils::tail(res, 1L), "\t")[[1L]]
  data.frame(seconds = as.numeric(parts[1L]), peak_MB = round(mem / 1024), result = parts[2L])
}

cat(sprintf("Laplace fit, %d observations, s() terms in the latency part:\n", n))
lap <- do.call(rbind, lapply(c(1L, 2L, 4L, 6L, 8L, 10L, 11L, 20L), function(J) {
  rhs <- paste0("s(v", seq_len(min(J, 12L)), ")", collapse = " + ")
  if (J == 20L) rhs <- paste(rhs, "+", paste0("s(I(v", 1:8, "^2))", collapse = " + "))
  code <- sprintf(paste0("suppressWarnings(ptcure(Surv(time, status) ~ x1 + %s, cure = ~ x1, data = dat, ",
                         "algorithm = 'laplace', seed = 1, progress = FALSE))"), rhs)
  cbind(terms = J, case(code))
}))
print(lap, row.names = FALSE)

cat(sprintf("\n200 Metropolis iterations (warmup 100), %d observations, by the baseline's sizes:\n", n))
grid <- do.call(rbind, lapply(list(c(1e3, 17), c(1e4, 17), c(1e5, 17), c(1e6, 17), c(1e3, 200), c(1e3, 500), c(1e3, 1000),
                                  c(1e5, 100)), function(s) {
  code <- sprintf(paste0("suppressWarnings(ptcure(Surv(time, status) ~ x1, data = dat, chains = 1, iter = 200, ",
                         "warmup = 100, seed = 1, progress = FALSE, algorithm = 'metropolis', ",
                         "control = ptcure_control(nbins = %.0f, nseg = %d)))"), s[1L], as.integer(s[2L]))
  cbind(nbins = format(s[1L], scientific = FALSE), nseg = s[2L], case(code))
}))
print(grid, row.names = FALSE)
