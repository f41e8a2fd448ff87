# Cholesky factor and inverse through LAPACK, through .C().

cholesky <- function(mat, dim = nrow(mat), out = double(length(mat)))
  .C("cholesky_", fac = as.double(out), as.integer(dim), as.double(mat), NAOK = TRUE,
     PACKAGE = "Quorvane")$fac
inverse <- function(mat, dim = nrow(mat), out = double(length(mat)))
  .C("inverse_", inv = as.double(out), as.integer(dim), as.double(mat), info = -99L,
     NAOK = TRUE, PACKAGE = "Quorvane")[c("inv", "info")]

test_that("Cholesky factors are the stated lower triangles", {
  expect_identical(cholesky(matrix(4)), 2)
  m <- rbind(c(4, 2), c(2, 3))
  expect_identical(cholesky(m), c(2, 1, 0, sqrt(2)))
  # only the lower triangle is read; the upper one of the result is cleared
  for (up in c(99, -5, 0, NaN, Inf)) {
    m[1, 2] <- up
    expect_identical(cholesky(m), c(2, 1, 0, sqrt(2)), info = paste("upper", up))
  }
})

test_that("Cholesky factors of random positive-definite matrices", {
  set.seed(3)
  for (n in c(1, 2, 3, 7, 20, 70)) {
    a <- matrix(rnorm(n * n), n)
    m <- crossprod(a) + diag(n)
    fac <- matrix(cholesky(m), n)
    expect_true(all(fac[upper.tri(fac)] == 0), info = paste("n", n))
    expect_true(all(diag(fac) > 0), info = paste("n", n))
    expect_equal(fac %*% t(fac), m, tolerance = 1e-12, info = paste("n", n))
    expect_equal(fac, t(chol(m)), tolerance = 1e-12, info = paste("n", n))
  }
})

test_that("a matrix that is not positive definite leaves a partial factor, upper cleared", {
  fac <- matrix(cholesky(rbind(c(1, 2, 0), c(2, 1, 0), c(0, 0, 5))), 3)
  expect_identical(fac[1, 1], 1)
  expect_identical(fac[2, 1], 2)
  expect_true(all(fac[upper.tri(fac)] == 0))
})

test_that("inverses of the stated matrices", {
  # LAPACK may leave a negative zero off the diagonal: compare numerically
  r <- inverse(rbind(c(2, 0), c(0, 4)))
  expect_identical(r$info, 0L)
  expect_true(all(r$inv == c(0.5, 0, 0, 0.25)))
  # singular: info names the zero pivot, inv holds the row-exchanged LU factors
  r <- inverse(rbind(c(1, 2), c(2, 4)))
  expect_identical(r$info, 2L)
  expect_true(all(r$inv == as.vector(rbind(c(2, 4), c(0.5, 0)))))
})

test_that("inverses of random matrices", {
  set.seed(5)
  for (n in c(1, 2, 3, 6, 25, 90)) {
    m <- matrix(rnorm(n * n), n) + diag(n)
    r <- inverse(m)
    expect_identical(r$info, 0L, info = paste("n", n))
    expect_equal(matrix(r$inv, n), solve(m), tolerance = 1e-9, info = paste("n", n))
  }
  # the third pivot is exactly zero
  m <- rbind(c(1, 0, 0), c(0, 1, 0), c(1, 1, 0))
  expect_identical(inverse(m)$info, 3L)
})

test_that("an order below 1 does not reach LAPACK", {
  # inverse_ reports the code of LAPACK's own argument check of dgetrf
  for (cs in list(c(0, -4), c(-1, -1), c(-1000, -1))) {
    r <- inverse(double(0), dim = cs[1], out = rep(7, 3))
    expect_identical(r$info, as.integer(cs[2]), info = paste("dim", cs[1]))
    expect_identical(r$inv, rep(7, 3), info = paste("dim", cs[1]))
    expect_identical(cholesky(double(0), dim = cs[1], out = rep(7, 3)), rep(7, 3),
                     info = paste("dim", cs[1]))
  }
})
