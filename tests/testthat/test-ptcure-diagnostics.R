test_that("chains that disagree are reported by name, agreeing chains are not", {
  set.seed(3)
  agree <- array(rnorm(400 * 3 * 2), c(400, 3, 2),
                 dimnames = list(NULL, NULL, c("beta[x]", "gamma[z]")))
  apart <- agree
  apart[, 2, "gamma[z]"] <- apart[, 2, "gamma[z]"] + 5
  check <- Quorvane:::qv_check_mixing
  expect_no_warning(rh <- check(posterior::as_draws_array(agree), c("beta[x]", "gamma[z]")))
  expect_true(all(rh < 1.05))
  expect_warning(check(posterior::as_draws_array(apart), c("beta[x]", "gamma[z]")),
                 "chains disagree \\(R-hat [0-9.]+ for gamma\\[z\\]\\).*raise iter")
  # one chain gives no verdict
  expect_no_warning(check(posterior::as_draws_array(apart[, 1, , drop = FALSE]), "gamma[z]"))
})
