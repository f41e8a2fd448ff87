# Long runs of the sampler through R: fptrc_ on a small model for 10^4 and 10^6
# iterations, each in a fresh R process (so the library's uniform generator
# starts from its load-time words) with the same R seed, and the 10^6 run
# twice.  Reports, per run, the process's peak resident memory (VmHWM), how
# much the peak rose during the .C() call beyond the two copies of its
# arguments that .C() makes (one handed to the routine, one returned; R's own
# heap also takes the .Random.seed vector
# that every save of the generator state allocates, until its garbage
# collector runs), the time and a digest of every chain, and checks that the
# two 10^6 runs wrote identical chains.  The sampler's own memory is measured
# without R's noise by tools/longrun.cpp.  Not a timed test: a measurement.
#   Rscript tools/longrun.R [NITER...]        default 10000 1000000
# (with the package installed in build/rlib, as `make longrun` does).
args <- commandArgs(TRUE)

# ---- the model: 120 observations, B-spline baseline (nseg 5, 8 coefficients,
# 2 held at 10), 40 bins, one additive term in each part (kadd 6), an
# intercept and a covariate in the cure part, one latency covariate.
longrun_model <- function() {
  set.seed(20240601)
  n <- 120L
  x <- rnorm(n); z <- rnorm(n); u <- runif(n)
  time <- rexp(n, exp(0.3 * z)) * 2
  cured <- runif(n) < plogis(-0.5 + 0.5 * x)
  time[cured] <- 10
  cens <- runif(n, 0, 8)
  event <- as.integer(time <= cens)
  time <- pmin(time, cens)
  tmax <- max(time) * 1.0001
  nbins <- 40L; width <- tmax / nbins
  bs <- function(pts, lo, hi, nseg)
    matrix(.C("cubicbsplines_", as.double(pts), length(pts), as.double(lo), as.double(hi),
              as.integer(nseg), basis = double(length(pts) * (nseg + 3)),
              PACKAGE = "Quorvane")$basis, length(pts))
  pen <- function(k, ord) .C("penmat_", as.integer(k), 0L, as.integer(ord),
                             pen = double(k * k), PACKAGE = "Quorvane")$pen
  nseg <- 5L; nphi <- nseg + 3L; nphifree <- nphi - 2L
  mids <- (seq_len(nbins) - 0.5) * width
  bobs <- bs(time, 0, tmax, nseg); bbin <- bs(mids, 0, tmax, nseg)
  kadd <- 6L
  badd <- function(v) { b <- bs(v, min(v), max(v), kadd - 3L); sweep(b, 2L, colMeans(b)) }
  list(nphi = nphi, nphifree = nphifree, nphipen = nphi, nacure = kadd, nalat = kadd,
       kadd = kadd, jcure = 1L, jlat = 1L, bobs = as.vector(bobs), bbin = as.vector(bbin),
       bcure = as.vector(badd(u)), blat = as.vector(badd(u)), penphi = pen(nphi, 3L),
       penadd = pen(kadd, 2L), covcure = as.vector(diag(kadd + 1L) * 0.05),
       covlat = as.vector(diag(nphifree + kadd) * 0.02), nobs = n, event = event,
       nbins = nbins, width = width, binidx = pmin(nbins, as.integer(ceiling(time / width))),
       xcure = c(rep(1, n), x), zlat = z, nbeta = 2L, ngamma = 1L, nu = 2, adelta = 1e-3,
       bdelta = 1e-3, sdprior = 10, phiinit = c(rep(-1, nphifree), 10, 10), tauphiinit = 1,
       deltaphiinit = 1, betainit = c(0, 0), acureinit = double(kadd), taucureinit = 1,
       deltacureinit = 1, gammainit = 0, alatinit = double(kadd), taulatinit = 1,
       deltalatinit = 1, scalecure = 0.5, scalelat = 0.5, scalereg = 0.3)
}

status_kb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", l))
}

child <- function(niter, seed) {
  suppressPackageStartupMessages(library(Quorvane))
  m <- longrun_model()
  ints <- c("nphi", "nphifree", "nphipen", "nacure", "nalat", "kadd", "jcure", "jlat", "nobs",
            "event", "nbins", "binidx", "nbeta", "ngamma")
  for (nm in names(m)) m[[nm]] <- if (nm %in% ints) as.integer(m[[nm]]) else as.double(m[[nm]])
  n <- as.integer(niter)
  out <- list(phichain = double(m$nphi * n), tauphichain = double(n + 1),
              deltaphichain = double(n + 1), betachain = double(m$nbeta * n),
              acurechain = double(m$nacure * n), taucurechain = double(n + 1),
              deltacurechain = double(n + 1), gammachain = double(m$ngamma * n),
              alatchain = double(m$nalat * n), taulatchain = double(n + 1),
              deltalatchain = double(n + 1), acceptchain = rep(NA_integer_, 3 * n))
  cargs <- c(list("fptrc_"), m[1:43], list(niter = n, nadapt = as.integer(min(n, 5000L))),
             out, list(NAOK = TRUE, PACKAGE = "Quorvane"))
  argbytes <- sum(vapply(cargs[-c(1, length(cargs) - 1, length(cargs))], function(a)
    length(a) * if (is.integer(a)) 4 else 8, 0)) / 1024
  set.seed(seed)
  invisible(gc())
  rss0 <- status_kb("VmRSS"); hwm0 <- status_kb("VmHWM")
  t0 <- proc.time()[["elapsed"]]
  sink("/dev/null")  # the progress report goes to descriptor 1 anyway; keep R quiet
  r <- do.call(.C, cargs)
  sink()
  secs <- proc.time()[["elapsed"]] - t0
  hwm1 <- status_kb("VmHWM")
  chains <- r[names(out)]
  f <- tempfile(); con <- file(f, "wb")
  for (ch in chains) writeBin(ch, con)
  close(con)
  digest <- unname(tools::md5sum(f)); unlink(f)
  finite <- all(vapply(chains, function(v) all(is.finite(v)), TRUE))
  acc <- rowMeans(matrix(r$acceptchain, 3))
  cat(sprintf("RESULT niter=%d seconds=%.1f peak_kb=%.0f growth_kb=%.0f args_kb=%.0f digest=%s finite=%s accept=%s\n",
              n, secs, hwm1, hwm1 - max(hwm0, rss0 + 2 * argbytes), argbytes, digest, finite,
              paste(sprintf("%.3f", acc), collapse = ",")))
}

if (length(args) >= 1 && args[1] == "--child") {
  child(as.numeric(args[2]), as.integer(args[3]))
  quit(status = 0)
}

niters <- if (length(args)) as.numeric(args) else c(1e4, 1e6)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
run <- function(niter) {
  o <- system2(file.path(R.home("bin"), "Rscript"),
               c(shQuote(script), "--child", format(niter, scientific = FALSE), "42"),
               stdout = TRUE, stderr = TRUE)
  l <- grep("^RESULT ", o, value = TRUE)
  if (!length(l)) { cat(o, sep = "\n"); stop("the child run failed") }
  kv <- strsplit(strsplit(sub("^RESULT ", "", l), " ")[[1]], "=")
  setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
}
res <- list()
for (n in niters) {
  res[[length(res) + 1]] <- run(n)
  cat(sprintf("R       niter %8s: %6s s, peak RSS %7.1f MB, rise during the call beyond .C()'s two copies of the arguments %6.1f MB (arguments %7.1f MB), finite %s, acceptance %s\n",
              res[[length(res)]][["niter"]], res[[length(res)]][["seconds"]],
              as.numeric(res[[length(res)]][["peak_kb"]]) / 1024,
              as.numeric(res[[length(res)]][["growth_kb"]]) / 1024,
              as.numeric(res[[length(res)]][["args_kb"]]) / 1024,
              res[[length(res)]][["finite"]], res[[length(res)]][["accept"]]))
}
big <- max(niters)
again <- run(big)
same <- identical(again[["digest"]], res[[which(niters == big)[1]]][["digest"]])
cat(sprintf("R       niter %8s again in a fresh process: chains %s (md5 %s)\n", again[["niter"]],
            if (same) "identical" else "DIFFERENT", again[["digest"]]))
finite <- all(vapply(c(res, list(again)), function(r) r[["finite"]] == "TRUE", TRUE))
quit(status = if (same && finite) 0 else 1)
