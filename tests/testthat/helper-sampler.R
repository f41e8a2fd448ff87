# Fixtures and a .C() driver for the sampler.

fptrc_inputs <- c("nphi", "nphifree", "nphipen", "nacure", "nalat", "kadd", "jcure", "jlat",
                  "bobs", "bbin", "bcure", "blat", "penphi", "penadd", "covcure", "covlat",
                  "nobs", "event", "nbins", "width", "binidx", "xcure", "zlat", "nbeta",
                  "ngamma", "nu", "adelta", "bdelta", "sdprior", "phiinit", "tauphiinit",
                  "deltaphiinit", "betainit", "acureinit", "taucureinit", "deltacureinit",
                  "gammainit", "alatinit", "taulatinit", "deltalatinit", "scalecure",
                  "scalelat", "scalereg", "niter", "nadapt")
fptrc_outputs <- c("phichain", "tauphichain", "deltaphichain", "betachain", "acurechain",
                   "taucurechain", "deltacurechain", "gammachain", "alatchain", "taulatchain",
                   "deltalatchain", "acceptchain")
fptrc_ints <- c("nphi", "nphifree", "nphipen", "nacure", "nalat", "kadd", "jcure", "jlat",
                "nobs", "event", "nbins", "binidx", "nbeta", "ngamma", "niter", "nadapt")

# A small, well-behaved model: random designs with a sensible scale.
sampler_fixture <- function(nobs = 30L, nphi = 6L, nphifree = 4L, nphipen = nphi, jcure = 1L,
                            jlat = 1L, kadd = 3L, nbeta = 2L, ngamma = 2L, niter = 20L,
                            nadapt = 10L, nbins = 8L, seed = 11) {
  set.seed(seed)
  nacure <- jcure * kadd; nalat <- jlat * kadd
  mat <- function(r, c, s = 1) matrix(runif(r * c) * s, r, c)
  spd <- function(n) {
    if (n == 0) return(numeric(0))
    m <- matrix(rnorm(n * n), n, n)
    as.vector(crossprod(m) / n + diag(n)) * 0.05
  }
  pen <- function(k) {
    if (k == 0) return(numeric(0))
    if (k == 1) return(1)
    as.vector(crossprod(diff(diag(k), differences = min(2, k - 1))))
  }
  bobs <- mat(nobs, nphi, 0.3); bbin <- mat(nbins, nphi, 0.3)
  if (nphi > nphifree) {  # the fixed tail barely weighs, so 10.0 there stays sensible
    bobs[, (nphifree + 1):nphi] <- bobs[, (nphifree + 1):nphi] * 0.01
    bbin[, (nphifree + 1):nphi] <- bbin[, (nphifree + 1):nphi] * 0.01
  }
  list(nphi = nphi, nphifree = nphifree, nphipen = nphipen, nacure = nacure, nalat = nalat,
       kadd = kadd, jcure = jcure, jlat = jlat,
       bobs = as.vector(bobs), bbin = as.vector(bbin),
       bcure = as.vector(mat(nobs, nacure)), blat = as.vector(mat(nobs, nalat)),
       penphi = pen(nphipen), penadd = pen(kadd), covcure = spd(nacure + 1),
       covlat = spd(nphifree + nalat), nobs = nobs, event = rbinom(nobs, 1, 0.6),
       nbins = nbins, width = 0.25, binidx = sample.int(nbins, nobs, replace = TRUE),
       xcure = as.vector(cbind(1, matrix(rnorm(nobs * (nbeta - 1)), nobs))[, seq_len(nbeta)]),
       zlat = as.vector(matrix(rnorm(nobs * ngamma), nobs)), nbeta = nbeta, ngamma = ngamma,
       nu = 2, adelta = 1e-3, bdelta = 1e-3, sdprior = 10,
       phiinit = c(rnorm(nphifree, 0, 0.3), rep(10, nphi - nphifree)),
       tauphiinit = 1.5, deltaphiinit = 0.7, betainit = rnorm(nbeta, 0, 0.2),
       acureinit = rnorm(nacure), taucureinit = rep(2, jcure), deltacureinit = rep(0.5, jcure),
       gammainit = rnorm(ngamma, 0, 0.2), alatinit = rnorm(nalat),
       taulatinit = rep(3, jlat), deltalatinit = rep(0.25, jlat),
       scalecure = 0.8, scalelat = 0.6, scalereg = 0.3, niter = niter, nadapt = nadapt)
}

# Output arrays of the documented extents, pre-filled with NA.
fptrc_blank_outputs <- function(a) {
  n <- max(a$niter, 0L)
  list(phichain = rep(NA_real_, a$nphi * n), tauphichain = rep(NA_real_, n + 1),
       deltaphichain = rep(NA_real_, n + 1), betachain = rep(NA_real_, a$nbeta * n),
       acurechain = rep(NA_real_, a$nacure * n), taucurechain = rep(NA_real_, a$jcure * (n + 1)),
       deltacurechain = rep(NA_real_, a$jcure * (n + 1)), gammachain = rep(NA_real_, a$ngamma * n),
       alatchain = rep(NA_real_, a$nalat * n), taulatchain = rep(NA_real_, a$jlat * (n + 1)),
       deltalatchain = rep(NA_real_, a$jlat * (n + 1)), acceptchain = rep(NA_integer_, 3 * n))
}

# routine: "fptrc_", or "fptrcplain_" for the same run with the plain log posterior.
run_fptrc <- function(a, outputs = fptrc_blank_outputs(a), routine = "fptrc_") {
  args <- a[fptrc_inputs]
  for (nm in fptrc_ints) args[[nm]] <- as.integer(args[[nm]])
  for (nm in setdiff(fptrc_inputs, fptrc_ints)) args[[nm]] <- as.double(args[[nm]])
  res <- do.call(.C, c(list(routine), args, outputs, list(NAOK = TRUE, PACKAGE = "Quorvane")))
  res[fptrc_outputs]
}

# The log posterior through the library's by-reference twin, at the sampler's
# fixed data.
fixture_logpost <- function(a) {
  function(phi, tauphi, beta, gamma, acure, alat, taucure, taulat) {
    .C("logpostout_", as.integer(a$nobs), as.integer(a$event), as.integer(a$nphi),
       as.integer(a$nphipen), as.double(phi), as.double(a$bobs), as.double(a$bbin),
       as.integer(a$nbins), as.double(a$width), as.integer(a$binidx), as.double(a$penphi),
       as.double(tauphi), as.double(a$xcure), as.double(beta), as.integer(a$nbeta),
       as.double(a$zlat), as.double(gamma), as.integer(a$ngamma), as.double(a$sdprior),
       as.integer(a$nacure), as.integer(a$nalat), as.integer(a$kadd), as.integer(a$jcure),
       as.integer(a$jlat), as.double(acure), as.double(alat), as.double(a$bcure),
       as.double(a$blat), as.double(a$penadd), as.double(taucure), as.double(taulat),
       out = double(1), NAOK = TRUE, PACKAGE = "Quorvane")$out
  }
}

fixture_chol <- function(m, n) {
  if (n < 1) return(numeric(0))
  .C("cholesky_", fac = double(n * n), as.integer(n), as.double(m), PACKAGE = "Quorvane")$fac
}

# The first lines of a child R script: the parent's library paths, Quorvane
# and these helpers.
child_preamble <- function() {
  helpers <- normalizePath(list.files(".", "^helper-.*\\.R$", full.names = TRUE))
  c(sprintf(".libPaths(%s)", deparse1(.libPaths())),
    "suppressPackageStartupMessages(library(Quorvane))",
    sprintf("invisible(lapply(%s, source))", deparse1(helpers)))
}

# Runs `setup` and then `code` (R lines) in a child R that writes its
# process id between the two, sends it SIGINT `wait` seconds after that and watches its output for
# up to `within` seconds for a line that matches `marker`.  Returns whether
# it came, after how many seconds, and the output; a child that is still
# running then is ended.
interrupt_child <- function(code, objects = list(), setup = character(0), wait = 3, marker = "^ptcure: interrupted",
                            within = 20) {
  dir <- tempfile("qvint"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pidfile <- file.path(dir, "pid")
  saveRDS(objects, file.path(dir, "in.rds"))
  writeLines(c(child_preamble(),
               sprintf("invisible(list2env(readRDS(%s), globalenv()))", deparse1(file.path(dir, "in.rds"))), setup,
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse1(pidfile)),
               code), file.path(dir, "run.R"))
  out <- file.path(dir, "out.txt")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file.path(dir, "run.R")),
          stdout = out, stderr = out, wait = FALSE)
  for (i in 1:1200) if (!file.exists(pidfile)) Sys.sleep(0.1)
  Sys.sleep(wait)
  pid <- as.integer(readLines(pidfile))
  t0 <- proc.time()[["elapsed"]]
  tools::pskill(pid, tools::SIGINT)
  seen <- FALSE
  while (!seen && proc.time()[["elapsed"]] - t0 < within) {
    Sys.sleep(0.05)
    seen <- any(grepl(marker, readLines(out, warn = FALSE)))
  }
  secs <- proc.time()[["elapsed"]] - t0
  Sys.sleep(0.5)
  lines <- readLines(out, warn = FALSE)
  # (only the child itself: the process of that id whose command names its script)
  cmd <- sprintf("/proc/%d/cmdline", pid)
  if (file.exists(cmd)) {
    b <- readBin(cmd, "raw", 4096L)
    b[b == as.raw(0L)] <- as.raw(32L)
    if (grepl(dir, rawToChar(b), fixed = TRUE)) tools::pskill(pid, tools::SIGTERM)
  }
  list(seen = seen, seconds = secs, output = lines)
}

# Runs `code` (a character vector of R lines) in a fresh R process that has
# loaded Quorvane, so that the library's uniform generator starts from its
# fixed words; returns the value of the last expression.
run_fresh <- function(code, objects = list()) {
  dir <- tempfile("qvfresh"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(objects, file.path(dir, "in.rds"))
  script <- c(child_preamble(),
              sprintf("list2env(readRDS(%s), globalenv())", deparse1(file.path(dir, "in.rds"))),
              sprintf("saveRDS(local({%s}), %s)", paste(code, collapse = "\n"),
                      deparse1(file.path(dir, "out.rds"))))
  writeLines(script, file.path(dir, "run.R"))
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", file.path(dir, "run.R")), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("child R failed:\n", paste(out, collapse = "\n"))
  res <- readRDS(file.path(dir, "out.rds"))
  attr(res, "stdout") <- out
  res
}
