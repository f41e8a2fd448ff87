# The cubic B-spline basis and the difference penalties, through .C().

bsplines <- function(pts, lower, upper, nseg, out = NULL) {
  if (is.null(out)) out <- double(length(pts) * max(nseg + 3, 0))
  .C("cubicbsplines_", as.double(pts), as.integer(length(pts)), as.double(lower),
     as.double(upper), as.integer(nseg), basis = as.double(out), NAOK = TRUE,
     PACKAGE = "Quorvane")$basis
}
basis_matrix <- function(pts, lower, upper, nseg)
  matrix(bsplines(pts, lower, upper, nseg), length(pts), nseg + 3)

penmat <- function(ka, kb, ord, out = double(max(ka + kb, 0)^2))
  .C("penmat_", as.integer(ka), as.integer(kb), as.integer(ord), pen = as.double(out),
     PACKAGE = "Quorvane")$pen
coefbin <- function(ord, out = double(max(ord + 1, 0)))
  .C("coefbin_", as.integer(ord), coef = as.double(out), PACKAGE = "Quorvane")$coef

test_that("basis rows on exact knots and near the boundary are the stated values", {
  cases <- list(
    list(x = 0,      nseg = 4,  row = c(1/6, 2/3, 1/6, 0, 0, 0, 0)),
    list(x = 0.5,    nseg = 4,  row = c(0, 0, 1/6, 2/3, 1/6, 0, 0)),
    list(x = 1,      nseg = 4,  row = c(0, 0, 0, 0, 1/6, 2/3, 1/6)),
    # the fourth column, about 1.07e-11 there, falls below the threshold
    list(x = 0.0001, nseg = 4,
         row = c(0.16646674665600045, 0.6666665066986667, 0.1668667466346666, 0, 0, 0, 0)),
    # t_3 is -2.7755575615628914e-17, not 0; column 4 (about 3.6e-48) is zeroed
    list(x = 0,      nseg = 10,
         row = c(0.1666666666666669, 0.6666666666666663, 0.1666666666666668, rep(0, 10))))
  for (cs in cases)
    expect_identical(bsplines(cs$x, 0, 1, cs$nseg), cs$row,
                     info = sprintf("x = %g, nseg = %d", cs$x, cs$nseg))
  expect_identical(sum(bsplines(0.0001, 0, 1, 4)), 0.9999999999893338)
})

test_that("cancellation residue beyond the threshold survives as stated", {
  row <- bsplines(1, 0, 1, 100)
  expect_identical(which(row != 0), c(1L, 7L, 10L, 101L, 102L, 103L))
  expect_identical(row[c(1, 7, 10)],
                   c(1.665334536937735e-10, -1.665334536937735e-10, 1.4802973661668756e-10))
  expect_equal(row[101:103], c(1/6, 2/3, 1/6), tolerance = 1e-12)
  far <- bsplines(30, 0, 1, 10)
  # far beyond upper + 3h: residues of the order of 1e-8 instead of zeros
  expect_gt(sum(far != 0), 10)
  expect_true(max(abs(far)) > 1e-9 && max(abs(far)) < 1e-7)
  expect_identical(far, as.vector(ref_bsplines(30, 0, 1, 10)))
})

test_that("points outside the range follow the same formula", {
  # lower = 0, h = 0.25: t_0 = -0.75, upper + 3h = 1.75
  b <- basis_matrix(c(-0.75, -1, -0.5, 1.5, 1.75), 0, 1, 4)
  expect_identical(b[1, ], rep(0, 7))
  expect_identical(b[2, ], rep(0, 7))
  expect_true(b[3, 1] > 0 && all(b[3, -1] == 0))
  expect_true(b[4, 7] > 0 && all(b[4, -7] == 0))
  expect_lt(sum(b[3, ]), 1)
  expect_lt(sum(b[4, ]), 1)
  expect_identical(b[5, ], rep(0, 7))
})

test_that("non-finite points: NaN and -Inf give zeros, +Inf gives NaN", {
  b <- basis_matrix(c(NaN, -Inf, Inf), 0, 1, 4)
  expect_identical(b[1, ], rep(0, 7))
  expect_identical(b[2, ], rep(0, 7))
  expect_true(all(is.nan(b[3, ])))
})

test_that("the basis matches the reference implementation on random inputs", {
  set.seed(20240301)
  for (case in 1:60) {
    nseg <- sample(c(1:12, 25, 40), 1)
    lower <- round(rnorm(1, sd = 5), sample(0:3, 1))
    upper <- lower + rexp(1, 0.3) + 1e-3
    span <- upper - lower
    pts <- c(runif(sample(1:15, 1), lower - 0.5 * span, upper + 0.5 * span),
             lower, upper, sample(c(lower, upper), 1) + c(-1, 1) * 1e-12)
    got <- basis_matrix(pts, lower, upper, nseg)
    expect_identical(got, ref_bsplines(pts, lower, upper, nseg),
                     info = sprintf("case %d: [%g, %g], nseg = %d", case, lower, upper, nseg))
  }
})

test_that("rows inside the range sum to one up to rounding", {
  set.seed(7)
  pts <- runif(50)
  b <- basis_matrix(pts, 0, 1, 9)
  expect_equal(rowSums(b), rep(1, 50), tolerance = 1e-9)
})

test_that("exactly the npts x (nseg + 3) block is written", {
  out <- bsplines(c(0.2, 0.7), 0, 1, 2, out = rep(-99, 13))
  expect_identical(out[11:13], rep(-99, 3))
  expect_false(any(out[1:10] == -99))
  # no points: nothing written
  expect_identical(bsplines(numeric(0), 0, 1, 4, out = rep(-99, 5)), rep(-99, 5))
  expect_identical(.C("cubicbsplines_", 0.5, -3L, 0, 1, 4L, basis = rep(-99, 5),
                      PACKAGE = "Quorvane")$basis, rep(-99, 5))
})

test_that("a range without a basis marks the whole block NaN", {
  # (lower, upper, nseg): the block has npts x (nseg + 3) cells
  cases <- list(c(0, 1, 0), c(0, 1, -1), c(0, 1, -2), c(1, 1, 4), c(2, 1, 4),
                c(NaN, 1, 4), c(0, NaN, 4), c(-Inf, 1, 4), c(0, Inf, 4), c(-Inf, Inf, 4))
  for (cs in cases) {
    ncell <- 2 * (cs[3] + 3)
    out <- bsplines(c(0.1, 0.4), cs[1], cs[2], cs[3], out = rep(-99, ncell + 2))
    info <- paste(cs, collapse = ", ")
    expect_true(all(is.nan(out[seq_len(ncell)])), info = info)
    expect_identical(out[ncell + 1:2], rep(-99, 2), info = info)
  }
  # no cells at all: nothing written
  for (nseg in c(-3, -4, -1000))
    expect_identical(bsplines(c(0.1, 0.4), 0, 1, nseg, out = rep(-99, 4)), rep(-99, 4),
                     info = paste("nseg", nseg))
})

test_that("binomial coefficients follow Pascal's rule", {
  for (ord in c(0:6, 10, 30))
    expect_identical(coefbin(ord), choose(ord, 0:ord), info = paste("ord", ord))
  expect_identical(coefbin(4), c(1, 4, 6, 4, 1))
  expect_identical(coefbin(-1, out = rep(-99, 3)), rep(-99, 3))
})

test_that("difference penalties are the stated matrices", {
  rows <- function(...) matrix(c(...), ncol = length(list(...)[[1]]), byrow = TRUE)
  cases <- list(
    list(K = 4, ord = 1, pen = rbind(c(1, -1, 0, 0), c(-1, 2, -1, 0), c(0, -1, 2, -1),
                                     c(0, 0, -1, 1))),
    list(K = 5, ord = 2, pen = rbind(c(1, -2, 1, 0, 0), c(-2, 5, -4, 1, 0),
                                     c(1, -4, 6, -4, 1), c(0, 1, -4, 5, -2),
                                     c(0, 0, 1, -2, 1))),
    list(K = 6, ord = 3, pen = rbind(c(1, -3, 3, -1, 0, 0), c(-3, 10, -12, 6, -1, 0),
                                     c(3, -12, 19, -15, 6, -1), c(-1, 6, -15, 19, -12, 3),
                                     c(0, -1, 6, -12, 10, -3), c(0, 0, -1, 3, -3, 1))),
    list(K = 3, ord = 3, pen = matrix(0, 3, 3)),
    list(K = 3, ord = 5, pen = matrix(0, 3, 3)),
    list(K = 4, ord = 0, pen = diag(4)),
    list(K = 1, ord = 0, pen = matrix(1, 1, 1)),
    list(K = 1, ord = 1, pen = matrix(0, 1, 1)))
  for (cs in cases)
    expect_identical(penmat(cs$K, 0, cs$ord), as.vector(cs$pen),
                     info = sprintf("K = %d, ord = %d", cs$K, cs$ord))
})

test_that("only the sum ka + kb counts", {
  ref <- penmat(10, 0, 2)
  expect_identical(penmat(7, 3, 2), ref)
  expect_identical(penmat(3, 7, 2), ref)
  expect_identical(penmat(12, -2, 2), ref)
})

test_that("penalties match the reference and the sum of squared differences", {
  set.seed(11)
  for (case in 1:40) {
    K <- sample(1:25, 1)
    ord <- sample(0:5, 1)
    ka <- sample(0:K, 1)
    pen <- matrix(penmat(ka, K - ka, ord), K, K)
    info <- sprintf("K = %d, ord = %d", K, ord)
    expect_identical(pen, ref_penmat(K, ord), info = info)
    a <- sample(-20:20, K, replace = TRUE)
    dif <- if (ord == 0) a else if (ord < K) diff(a, differences = ord) else numeric(0)
    expect_identical(drop(t(a) %*% pen %*% a), as.double(sum(dif^2)), info = info)
  }
})

test_that("a negative order or no coefficients writes nothing", {
  for (cs in list(c(3, 2, -1), c(0, 0, 1), c(-2, 1, 0), c(-5, 2, 2)))
    expect_identical(penmat(cs[1], cs[2], cs[3], out = rep(-99, 9)), rep(-99, 9),
                     info = paste(cs, collapse = ", "))
  # ka + kb overflows 32 bits: no 2^31 x 2^31 matrix exists, nothing is written
  big <- .Machine$integer.max
  expect_identical(penmat(big, 1, 2, out = rep(-99, 4)), rep(-99, 4))
  expect_identical(penmat(big, big, 2, out = rep(-99, 4)), rep(-99, 4))
})
