# Work storage is sized by what it describes: a size argument that describes
# no array of the call (kadd with no additive term, smooth_nseg on a model
# without s() terms) asks for nothing, and coefbin_ needs no table of
# ord x (ord + 1) entries.  Each case runs in a child R process whose address
# space is limited to 2 GB; each of them asked for 3 GB or more at once before.

vmem_limit_kb <- 2e6

# Runs `code` like run_fresh(), in a child under `ulimit -v`.  Under
# AddressSanitizer (preloaded, see tools/sanitize-r.sh), which reserves
# terabytes of address space for its shadow memory, the child's single
# allocations are limited instead.
run_limited <- function(code, objects = list(), kb = vmem_limit_kb) {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "the limits are set as on Linux")
  dir <- tempfile("qvlimit"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(objects, file.path(dir, "in.rds"))
  writeLines(c(child_preamble(),
               sprintf("list2env(readRDS(%s), globalenv())", deparse1(file.path(dir, "in.rds"))),
               sprintf("saveRDS(local({%s}), %s)", paste(code, collapse = "\n"),
                       deparse1(file.path(dir, "out.rds")))),
             file.path(dir, "run.R"))
  limit <- if (grepl("libasan", Sys.getenv("LD_PRELOAD")))
    sprintf("ASAN_OPTIONS=%s", shQuote(paste0(Sys.getenv("ASAN_OPTIONS"), ":max_allocation_size_mb=",
                                              as.integer(kb / 1024))))
  else
    sprintf("ulimit -v %d &&", as.integer(kb))
  cmd <- sprintf("%s exec %s --vanilla %s", limit, shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(file.path(dir, "run.R")))
  out <- system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("child R failed:\n", paste(out, collapse = "\n"))
  readRDS(file.path(dir, "out.rds"))
}

# Pascal's rule, one row from the row before: C(r, j) = C(r-1, j-1) + C(r-1, j).
pascal_row <- function(ord) {
  row <- 1
  for (r in seq_len(ord)) row <- c(row, 0) + c(0, row)
  row
}

test_that("kadd without an additive term asks for no storage: runs and values as with kadd = 3", {
  big <- .Machine$integer.max
  cases <- list(
    fptrc_      = list(routine = "fptrc_"),
    fptrcplain_ = list(routine = "fptrcplain_"),
    logpostout_ = list(routine = "logpostout_"),
    logpostgrad_ = list(routine = "logpostgrad_")
  )
  a <- sampler_fixture(jcure = 0L, jlat = 0L, niter = 25L)
  words <- c(12345, 678, 4242, 99, 31337, 7, 2718, 1414)
  for (nm in names(cases)) {
    res <- run_limited(c(
      "lapply(c(3L, 0L, big), function(k) {",
      "  a$kadd <- k",
      "  if (routine == 'logpostout_')",
      "    return(fixture_logpost(a)(a$phiinit, a$tauphiinit, a$betainit, a$gammainit,",
      "                              double(0), double(0), double(0), double(0)))",
      "  if (routine == 'logpostgrad_') {",
      "    npar <- a$nphi + a$nbeta + a$ngamma",
      "    m <- c(a, list(kadd = k, nacure = 0L, nalat = 0L, jcure = 0L, jlat = 0L))",
      "    r <- call_by_name('logpostgrad_', c(fixture_model(m, 2.2250738585072014e-308), list(",
      "      phi = as.double(a$phiinit), beta = as.double(a$betainit), gamma = as.double(a$gammainit),",
      "      acure = double(0), alat = double(0), tauphi = as.double(a$tauphiinit), taucure = double(0),",
      "      taulat = double(0), wanthess = 1L, value = NA_real_, grad = rep(NA_real_, npar),",
      "      hess = rep(NA_real_, npar^2))))",
      "    return(r[c('value', 'grad', 'hess')])",
      "  }",
      "  set.seed(5); .C('unifseed_', words, ok = 0L, PACKAGE = 'Quorvane')",
      "  run_fptrc(a, routine = routine)",
      "})"), list(a = a, big = big, words = words, routine = cases[[nm]]$routine))
    expect_false(anyNA(unlist(res[[1]])), info = nm)
    expect_identical(res[[2]], res[[1]], info = paste(nm, "kadd = 0"))
    expect_identical(res[[3]], res[[1]], info = paste(nm, "kadd = integer max"))
  }
})

test_that("binomial coefficients of a large order need no table", {
  ords <- c(1100L, 20000L)  # C(1100, 550) and beyond overflow to Inf
  res <- run_limited("lapply(ords, function(o) .C('coefbin_', o, coef = double(o + 1), PACKAGE = 'Quorvane')$coef)",
                     list(ords = ords))
  for (i in seq_along(ords)) {
    expect_identical(res[[i]], pascal_row(ords[i]), info = paste("ord", ords[i]))
  }
  expect_true(any(is.infinite(res[[1]])))
})

test_that("smooth_nseg on a model without s() terms builds no penalty and changes nothing", {
  dat <- small_data()
  f <- survival::Surv(time, status) ~ x1
  fit <- function(nseg)
    ptcure(f, cure = ~ x1 + x2, data = dat, chains = 1, iter = 60, warmup = 20, seed = 9,
           control = ptcure_control(nseg = 6, smooth_nseg = nseg))
  ref <- suppressMessages(suppressWarnings(fit(7L)))
  res <- run_limited(c(
    "options(Quorvane.check_mixing = FALSE)",
    "ns <- asNamespace('Quorvane')",
    "fr <- ns$qv_model_frame(f, ~ x1 + x2, dat, NULL, NULL, environment())",
    "d <- ns$qv_design(fr, ptcure_control(nseg = 6, smooth_nseg = 20000L), ptcure_prior())",
    "fit <- suppressWarnings(ptcure(f, cure = ~ x1 + x2, data = dat, chains = 1, iter = 60, warmup = 20,",
    "                               seed = 9, control = ptcure_control(nseg = 6, smooth_nseg = 20000L)))",
    "list(d = d[c('kadd', 'nacure', 'nalat', 'penadd')], draws = fit$draws, start = fit$start)"),
    list(f = f, dat = dat))
  expect_identical(res$d, list(kadd = 0L, nacure = 0L, nalat = 0L, penadd = matrix(0, 0L, 0L)))
  expect_identical(res$draws, ref$draws)
  expect_identical(res$start, ref$start)
})
