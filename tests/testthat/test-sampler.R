# The sampler against an independent plain-R run of the same algorithm, its
# chain layout, its input checks and its progress report.

sampler_shapes <- list(
  default         = list(),
  no_additive     = list(jcure = 0L, jlat = 0L),
  tail_fixed      = list(nphi = 7L, nphifree = 4L, nphipen = 6L),
  phi_all_free    = list(nphi = 5L, nphifree = 5L),
  phi_none_free   = list(nphi = 4L, nphifree = 0L, nphipen = 4L),
  empty_reg_block = list(nbeta = 1L, ngamma = 0L),
  kadd_one        = list(kadd = 1L, jcure = 2L, jlat = 2L),
  two_terms       = list(jcure = 2L, jlat = 2L, kadd = 4L, niter = 30L),
  no_phi_penalty  = list(nphipen = 0L),
  one_iteration   = list(niter = 1L)
)

test_that("chains equal a plain-R run of the same algorithm, draw for draw", {
  cases <- lapply(sampler_shapes, function(s) do.call(sampler_fixture, s))
  res <- run_fresh(c(
    "kiss <- ref_kiss_new()",
    "lapply(cases, function(a) {",
    "  set.seed(42); lib <- run_fptrc(a); seed_lib <- .Random.seed",
    "  set.seed(42)",
    "  ref <- ref_fptrc(a, fixture_logpost(a), fixture_chol(a$covcure, a$nacure + 1L),",
    "                   fixture_chol(a$covlat, a$nphifree + a$nalat), kiss)",
    "  list(lib = lib, ref = ref, seed_lib = seed_lib, seed_ref = .Random.seed)",
    "})"), list(cases = cases))
  for (nm in names(res)) {
    r <- res[[nm]]
    for (ch in fptrc_outputs) expect_identical(r$lib[[ch]], r$ref[[ch]], info = paste(nm, ch))
    # the same numbers of normals and gammas were drawn, in the same order
    expect_identical(r$seed_lib, r$seed_ref, info = nm)
    expect_false(anyNA(unlist(r$lib)), info = nm)
  }
  # the fixtures do exercise both outcomes of every block
  acc <- matrix(res$two_terms$lib$acceptchain, 3)
  expect_true(all(rowSums(acc) > 0 & rowSums(acc) < ncol(acc)))
})

test_that("rejections keep the state and additive chains are centred from iteration 1", {
  a <- sampler_fixture(niter = 15L)
  # an absurd proposal scale makes every latency and cure proposal fail
  a$scalelat <- 1e6; a$scalecure <- 1e6; a$nadapt <- 0L
  out <- run_fptrc(a)
  acc <- matrix(out$acceptchain, 3)
  expect_true(all(acc[1:2, ] == 0L))
  phi <- matrix(out$phichain, a$nphi)
  expect_identical(phi[, 1], a$phiinit)
  expect_identical(phi[, ncol(phi)], a$phiinit)
  centred <- function(x) x - Reduce(`+`, x / length(x), accumulate = FALSE)
  expect_identical(matrix(out$alatchain, a$nalat)[, 1], centred(a$alatinit))
  expect_identical(matrix(out$acurechain, a$nacure)[, 15], centred(a$acureinit))
  expect_identical(matrix(out$betachain, a$nbeta)[1, ], rep(a$betainit[1], 15))
})

test_that("no iterations write only the first column of the penalty chains", {
  for (n in c(0L, -3L)) {
    a <- sampler_fixture(niter = n)
    out <- run_fptrc(a, fptrc_blank_outputs(sampler_fixture(niter = 2L)))
    expect_identical(out$tauphichain, c(a$tauphiinit, NA, NA))
    expect_identical(out$deltaphichain, c(a$deltaphiinit, NA, NA))
    expect_identical(out$taucurechain, c(a$taucureinit, NA, NA))
    expect_identical(out$deltalatchain, c(a$deltalatinit, NA, NA))
    for (ch in c("phichain", "betachain", "gammachain", "acurechain", "alatchain", "acceptchain"))
      expect_true(all(is.na(out[[ch]])), info = paste(n, ch))
  }
})

test_that("inputs that would leave the arrays write nothing at all", {
  broken <- list(
    negative_count  = list(ngamma = -1L),
    no_bins         = list(nbins = 0L),
    bin_too_high    = list(binidx = function(a) replace(a$binidx, 3, a$nbins + 1L)),
    bin_zero        = list(binidx = function(a) replace(a$binidx, 1, 0L)),
    nacure_mismatch = list(nacure = function(a) a$nacure - 1L),
    nalat_mismatch  = list(nalat = function(a) a$nalat + 1L),
    nphifree_large  = list(nphifree = function(a) a$nphi + 1L),
    nphipen_large   = list(nphipen = function(a) a$nphi + 1L),
    no_intercept    = list(nbeta = 0L)
  )
  good <- sampler_fixture(niter = 3L)
  blank <- fptrc_blank_outputs(good)
  for (nm in names(broken)) {
    a <- good
    for (f in names(broken[[nm]])) {
      v <- broken[[nm]][[f]]
      a[[f]] <- if (is.function(v)) v(a) else v
    }
    out <- run_fptrc(a, blank)
    expect_identical(out, blank[fptrc_outputs], info = nm)
  }
})

report_bytes <- function(values) {
  unlist(lapply(values, function(v)
    c(charToRaw(sprintf(" %11d iterations remaining", v)), as.raw(c(13, 10)),
      charToRaw("  "), as.raw(c(13, 10)))))
}

test_that("the progress report reaches a pipe and a regular file byte for byte", {
  skip_on_cran()
  dir <- tempfile("qvreport"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  cases <- list(c(0L), c(20000L, 10000L, 0L), c(25000L, 15000L, 5000L), c(-7L),
                c(-.Machine$integer.max))
  for (vals in cases) {
    niter <- vals[1]
    script <- file.path(dir, "run.R")
    out_file <- file.path(dir, "out.bin")
    writeLines(c(
      child_preamble(),
      sprintf("a <- sampler_fixture(nobs = 3L, nphi = 2L, nphifree = 1L, jcure = 0L, jlat = 0L, nbins = 2L, niter = %dL)",
              niter),
      "cat('before\\n')",
      "out <- run_fptrc(a)",
      "cat(file.size(Sys.getenv('QV_OUT')), '\\n', file = Sys.getenv('QV_SIZE'))",
      "cat('after\\n')"), script)
    size_file <- file.path(dir, "size.txt")
    env <- c(sprintf("QV_OUT=%s", out_file), sprintf("QV_SIZE=%s", size_file))
    expected <- report_bytes(vals)
    # standard output on a pipe: every line at once, in order with R's output
    system2("sh", c("-c", shQuote(sprintf("%s --vanilla %s | cat > %s", rscript, script, out_file))),
            env = env)
    got <- readBin(out_file, "raw", 1e5)
    expect_identical(got, c(charToRaw("before\n"), expected, charToRaw("after\n")), info = niter)
    # standard output on a regular file: held back until the process ends
    system2(rscript, c("--vanilla", script), stdout = out_file, env = env)
    got <- readBin(out_file, "raw", 1e5)
    expect_identical(as.numeric(readLines(size_file)), 7)  # only "before\n" when the run ended
    pos <- grepRaw(expected, got, fixed = TRUE)
    expect_true(length(pos) == 1, info = niter)
    expect_identical(got[-(pos:(pos + length(expected) - 1))], charToRaw("before\nafter\n"))
  }
})
