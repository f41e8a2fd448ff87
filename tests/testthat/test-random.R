# The bridge to R's generator and distribution functions, through .C() as a
# host calls it: draws bit for bit equal to R's own, and R's generator state
# afterwards exactly where R's own draws leave it.

draws_and_seed <- function(seed, expr) {
  set.seed(seed)
  value <- force(expr)
  list(value = value, seed = .Random.seed)
}

test_that("rnorm_ and rgamma_ are R's rnorm and rgamma, and leave R's state where they do", {
  for (seed in c(1L, 42L, 2024L)) {
    for (n in c(1L, 3L, 250L)) {
      lib <- draws_and_seed(seed, qv_c("rnorm_", n, double(n))[[2]])
      ref <- draws_and_seed(seed, rnorm(n))
      expect_identical(lib, ref, info = sprintf("rnorm seed %d n %d", seed, n))
    }
    for (par in list(c(3, 2), c(0.5, 1), c(0.01, 1e-3), c(200, 7))) {
      lib <- draws_and_seed(seed, qv_c("rgamma_", 40L, double(40), par[1], par[2])[[2]])
      ref <- draws_and_seed(seed, rgamma(40, par[1], rate = par[2]))
      expect_identical(lib, ref, info = sprintf("rgamma seed %d shape %g rate %g",
                                                seed, par[1], par[2]))
    }
  }
})

test_that("rgamma_ with rate b draws what gammarnd_ draws with scale 1/b", {
  set.seed(5)
  batch <- qv_c("rgamma_", 4L, double(4), 3, 2)[[2]]
  set.seed(5)
  qv_c("rndstart_")
  single <- vapply(1:4, function(i) qv_c("gammarnd_", double(1), 3, 0.5)[[1]], 0)
  qv_c("rndend_")
  expect_identical(batch, single)
  expect_equal(mean(qv_c("rgamma_", 20000L, double(20000), 3, 2)[[2]]), 1.5, tolerance = 0.02)
})

test_that("empty batches write nothing but still load and save R's state", {
  for (call in list(function(n, out) qv_c("rnorm_", n, out)[[2]],
                    function(n, out) qv_c("rgamma_", n, out, 2, 1)[[2]])) {
    for (n in c(0L, -1L)) {
      out <- c(-7, 8.5)
      expect_identical(call(n, out), out)

      # Loaded: R's .Random.seed, changed behind the generator's back, is
      # read and written back unchanged (a save without a load would write
      # the generator's stale state instead).
      set.seed(1); wanted <- .Random.seed
      set.seed(2)
      assign(".Random.seed", wanted, envir = globalenv())
      call(n, out)
      expect_identical(.Random.seed, wanted)

      # Saved: without a .Random.seed the load seeds the generator afresh and
      # the save creates the variable.
      rm(".Random.seed", envir = globalenv())
      call(n, out)
      expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))

      # Nothing was drawn: R continues as if the call had not happened.
      set.seed(9); call(n, out); after <- rnorm(2)
      set.seed(9)
      expect_identical(after, rnorm(2))
    }
  }
})

test_that("normrnd_ draws one normal from the loaded state, bracketed by rndstart_/rndend_", {
  # normrnd_ returns its draw as a function value, which .C() cannot receive;
  # what is visible is that three calls advance R's state exactly as
  # rnorm(3) does, and rnorm_ does the same in one call.
  set.seed(17)
  qv_c("rndstart_")
  for (i in 1:3) qv_c("normrnd_")
  qv_c("rndend_")
  bracket <- list(.Random.seed, rnorm(2))
  set.seed(17)
  qv_c("rnorm_", 3L, double(3))
  batch <- list(.Random.seed, rnorm(2))
  set.seed(17)
  plain <- rnorm(5)
  expect_identical(bracket, batch)
  expect_identical(bracket[[2]], plain[4:5])
})

test_that("poisrnd_, betarnd_ and gammarnd_ draw as rpois, rbeta and rgamma(scale =)", {
  single <- function(name, ...) qv_c(name, double(1), ...)[[1]]
  cases <- list(
    list("poisrnd_", list(3.5), function(n) as.double(rpois(n, 3.5))),
    list("poisrnd_", list(250), function(n) as.double(rpois(n, 250))),
    list("betarnd_", list(2, 5), function(n) rbeta(n, 2, 5)),
    list("betarnd_", list(0.3, 0.4), function(n) rbeta(n, 0.3, 0.4)),
    list("gammarnd_", list(3, 0.5), function(n) rgamma(n, 3, scale = 0.5)),
    list("gammarnd_", list(0.2, 4), function(n) rgamma(n, 0.2, scale = 4)))
  for (cs in cases) {
    set.seed(123)
    qv_c("rndstart_")
    lib <- vapply(1:25, function(i) do.call(single, c(cs[[1]], cs[[2]])), 0)
    qv_c("rndend_")
    lib_seed <- .Random.seed
    set.seed(123)
    ref <- cs[[3]](25)
    expect_identical(lib, ref, info = cs[[1]])
    expect_identical(lib_seed, .Random.seed, info = cs[[1]])
  }
})

test_that("distribution functions agree with R's, with their flags and argument orders", {
  normcdf <- function(q, mu, sigma) qv_c("normcdf_", double(1), q, mu, sigma)[[1]]
  for (a in list(c(0.3, 0, 1), c(-2, 1, 3), c(5, 2, 0.5), c(-30, 0, 1)))
    expect_identical(normcdf(a[1], a[2], a[3]), exp(pnorm(a[1], a[2], a[3], log.p = TRUE)))
  expect_identical(normcdf(2, 2, 3), 0.5)
  expect_identical(normcdf(-40, 0, 1), 0)      # 40 sd below the mean
  expect_identical(normcdf(-118, 2, 3), 0)
  expect_gt(normcdf(-38, 0, 1), 0)

  dens <- function(x, a, s, lg) qv_c("gammadens_", x, a, s, as.integer(lg), double(1))[[5]]
  cdf <- function(q, a, s, lt, lg)
    qv_c("gammacdf_", q, a, s, as.integer(lt), as.integer(lg), double(1))[[6]]
  quant <- function(p, a, s, lt, lg)
    qv_c("gammaquant_", p, a, s, as.integer(lt), as.integer(lg), double(1))[[6]]
  for (a in list(c(1.3, 3, 2), c(0.2, 0.5, 1), c(40, 2, 7))) {
    x <- a[1]; shape <- a[2]; scale <- a[3]
    expect_identical(dens(x, shape, scale, 0), dgamma(x, shape, scale = scale))
    expect_identical(dens(x, shape, scale, 1), dgamma(x, shape, scale = scale, log = TRUE))
    for (lt in 0:1) for (lg in 0:1) {
      expect_identical(cdf(x, shape, scale, lt, lg),
                       pgamma(x, shape, scale = scale, lower.tail = lt == 1, log.p = lg == 1))
      p <- if (lg == 1) log(0.3) else 0.3
      expect_identical(quant(p, shape, scale, lt, lg),
                       qgamma(p, shape, scale = scale, lower.tail = lt == 1, log.p = lg == 1))
    }
  }
  # The flags mean what they say: the upper tail, a log probability read as such.
  expect_equal(cdf(1, 3, 2, 0, 0), 1 - pgamma(1, 3, scale = 2), tolerance = 1e-14)
  expect_equal(quant(log(0.25), 3, 2, 1, 1), qgamma(0.25, 3, scale = 2), tolerance = 1e-14)
  expect_equal(exp(dens(1.3, 3, 2, 1)), dens(1.3, 3, 2, 0), tolerance = 1e-14)
})
