# The adaptive Metropolis-Hastings step, through .C().  Its decisions depend
# on the internal generator's position, which in this process depends on
# every test that ran before; so the table below uses acceptance probabilities
# of 1 and 0 (and NaN) where the outcome matters, and the first uniforms
# after a load are checked in fresh R processes.

mhstep <- function(lpost, lpostprop, iter = 16L, nadapt = 100L, gain = 2, scale = 1,
                   target = 0.25, npar = 2L, par = c(1, 2, 3), parprop = c(10, 20, 30)) {
  r <- .C("mhstep_", as.integer(npar), as.double(par), lpost = as.double(lpost),
          as.double(parprop), as.double(lpostprop), as.integer(iter), as.integer(nadapt),
          as.double(gain), scale = as.double(scale), as.double(target), accept = -1L,
          NAOK = TRUE, PACKAGE = "Quorvane")
  list(par = r[[2]], lpost = r$lpost, scale = r$scale, accept = r$accept)
}

test_that("accept/reject and adaptation rules", {
  # Defaults: iter 16 inside the window (sqrt = 4), gain 2, target 0.25, scale 1,
  # so prob 1 moves the scale to 1 + 0.75 * 2 / 4 = 1.375 and prob 0 to 0.875.
  below10 <- 10 + 2^-49                    # the double just above 10
  cases <- list(
    list("d > 0",                 lpost = -3, lpostprop = -1, accept = 1L, want = 1.375),
    list("d = +Inf",              lpost = 0, lpostprop = Inf, accept = 1L, want = 1.375),
    list("d = 0",                 lpost = 5, lpostprop = 5, accept = 1L, want = 1.375),
    list("d = -10 exactly: exp branch", lpost = 10, lpostprop = 0, accept = NA,
         want = ((exp(-10) - 0.25) * 2) / 4 + 1),
    list("d just below -10: prob 0", lpost = below10, lpostprop = 0, accept = 0L,
         want = 0.875),
    list("d = -Inf",              lpost = 0, lpostprop = -Inf, accept = 0L, want = 0.875),
    list("NaN current",           lpost = NaN, lpostprop = 0, accept = 0L, want = 1),
    list("NaN proposal",          lpost = 0, lpostprop = NaN, accept = 0L, want = 1),
    list("NA proposal",           lpost = 0, lpostprop = NA, accept = 0L, want = 1),
    list("both +Inf",             lpost = Inf, lpostprop = Inf, accept = 0L, want = 1),
    list("both -Inf",             lpost = -Inf, lpostprop = -Inf, accept = 0L, want = 1),
    list("iter 5: no adaptation", lpost = 0, lpostprop = 1, iter = 5L, accept = 1L, want = 1),
    list("iter = nadapt: none",   lpost = 0, lpostprop = 1, nadapt = 16L, accept = 1L,
         want = 1),
    list("iter 6, nadapt 7: adapts", lpost = 0, lpostprop = 1, iter = 6L, nadapt = 7L,
         accept = 1L, want = (0.75 * 2) / sqrt(6) + 1),
    list("iter 6, nadapt 6: none", lpost = 0, lpostprop = 1, iter = 6L, nadapt = 6L,
         accept = 1L, want = 1),
    list("negative iter, nadapt", lpost = 0, lpostprop = 1, iter = -20L, nadapt = -1L,
         accept = 1L, want = 1),
    list("would go negative: 0.9 x old", lpost = 0, lpostprop = -Inf, scale = 0.1,
         accept = 0L, want = 0.9 * 0.1),
    list("lands on exactly 0",    lpost = 0, lpostprop = -Inf, scale = 0.125, accept = 0L,
         want = 0),
    list("negative old scale, finite step", lpost = 0, lpostprop = 1, scale = -1, accept = 1L,
         want = -0.9),
    list("NaN step keeps the old scale, then the sign rule", lpost = NaN, lpostprop = 0,
         scale = -1, accept = 0L, want = -0.9),
    list("target and gain order", lpost = 0, lpostprop = 1, iter = 9L,
         target = 0.23000000417232513, gain = 0.7, accept = 1L,
         want = ((1 - 0.23000000417232513) * 0.7) / 3 + 1),
    list("npar 0 copies nothing", lpost = 0, lpostprop = 1, npar = 0L, accept = 1L,
         want = 1.375),
    list("npar -1 copies nothing", lpost = 0, lpostprop = 1, npar = -1L, accept = 1L,
         want = 1.375),
    list("npar 3 copies all",     lpost = 0, lpostprop = 1, npar = 3L, accept = 1L,
         want = 1.375))

  for (cs in cases) {
    what <- cs[[1]]
    res <- do.call(mhstep, cs[setdiff(names(cs), c("", "accept", "want"))])
    npar <- if (is.null(cs$npar)) 2L else cs$npar
    k <- seq_len(max(npar, 0L))
    accepted <- if (is.na(cs$accept)) res$accept else cs$accept
    expect_true(res$accept %in% 0:1, info = what)
    expect_identical(res$accept, accepted, info = what)
    expect_identical(res$scale, cs$want, info = what)
    if (accepted == 1L) {
      expect_identical(res$par, replace(c(1, 2, 3), k, c(10, 20, 30)[k]), info = what)
      expect_identical(res$lpost, as.double(cs$lpostprop), info = what)
    } else {
      expect_identical(res$par, c(1, 2, 3), info = what)
      expect_identical(res$lpost, as.double(cs$lpost), info = what)
    }
  }
})

# Runs R code in a fresh R process that has loaded the package; returns the
# last line the code prints.
run_fresh <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Quorvane))",
               "step <- function(d) .C('mhstep_', 0L, double(0), 0, double(0), as.double(d),",
               "  1L, 0L, 0, 1, 0.25, accept = -1L, NAOK = TRUE, PACKAGE = 'Quorvane')$accept",
               code), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", shQuote(libs)))
  tail(out, 1)
}

test_that("the first uniforms after a load are the generator's fixed sequence", {
  # u1 = 0.99755959..., u2 = 0.56682470..., u3 = 0.96591537...
  expect_identical(run_fresh("cat(step(log(0.99)), step(log(0.57)), step(log(0.96)))"),
                   "0 1 0")
  expect_identical(run_fresh("cat(step(log(0.999)))"), "1")
})

test_that("u <= prob accepts, every call draws once, and a reload starts the sequence over", {
  code <- c(
    # The first draw exactly: its kernel outputs a = 4284485815, b = 1112209642.
    "u1 <- (4284485815 * 2^21 + floor(1112209642 / 2^11)) / 2^53",
    "logof <- function(p) { d <- log(p); ds <- d * (1 + (-64:64) * 2^-52)",
    "  ds[which(exp(ds) == p)[1]] }",
    "reload <- function() { path <- getLoadedDLLs()[['Quorvane']][['path']]",
    "  dyn.unload(path); dyn.load(path) }",
    "r <- step(logof(u1))",                       # prob == u1: accepted
    "reload(); r <- c(r, step(logof(u1 - 2^-53)))",  # prob one double below u1: rejected
    "reload(); r <- c(r, step(Inf), step(log(0.9)))",   # prob 1 draws u1; u2 accepts
    "reload(); r <- c(r, step(-Inf), step(log(0.9)))",  # prob 0 draws too
    "reload(); r <- c(r, step(NaN), step(log(0.9)))",   # so does a NaN prob
    "cat(r)")
  expect_identical(run_fresh(code), "1 0 1 1 0 1 0 1")
})
