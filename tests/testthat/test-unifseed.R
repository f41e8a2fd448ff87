# Setting and reading the words of the internal uniform generator.

kiss_init <- c(123456789, 362436069, 521288629, 316191069, 987654321, 458629013, 582859209,
               438195021)
unif_state <- function() .C("unifstate_", words = double(8), PACKAGE = "Quorvane")$words
unif_seed <- function(w) .C("unifseed_", as.double(w), ok = 0L, NAOK = TRUE, PACKAGE = "Quorvane")$ok
# one accept/reject decision at probability p: accepted exactly when u <= p
mh_decide <- function(p) {
  .C("mhstep_", 0L, double(0), lpost = 0, double(0), log(p), 1L, 0L, 1, 1,
     0.23, accept = -1L, PACKAGE = "Quorvane")$accept
}

test_that("words set from R restart the sequence they stand for", {
  saved <- unif_state()
  on.exit(unif_seed(saved))
  expect_identical(unif_seed(kiss_init), 1L)
  expect_identical(unif_state(), kiss_init)
  # the first draw from the initial words is 0.9975595900926172
  expect_identical(mh_decide(0.99), 0L)
  after_one <- unif_state()
  expect_identical(unif_seed(kiss_init), 1L)
  expect_identical(mh_decide(0.999), 1L)
  expect_identical(unif_state(), after_one)
  # the extreme words are taken as they are
  top <- rep(4294967295, 8)
  expect_identical(unif_seed(top), 1L)
  expect_identical(unif_state(), top)
})

test_that("unusable words are refused and leave the state as it was", {
  saved <- unif_state()
  on.exit(unif_seed(saved))
  expect_identical(unif_seed(kiss_init), 1L)
  bad <- list(xs1 = replace(kiss_init, 2, 0), mwc1_1 = replace(kiss_init, 3, 0),
              mwc2_2 = replace(kiss_init, 8, 0), negative = replace(kiss_init, 1, -1),
              too_big = replace(kiss_init, 5, 2^32), fraction = replace(kiss_init, 4, 0.5),
              missing = replace(kiss_init, 6, NA), infinite = replace(kiss_init, 7, Inf))
  for (nm in names(bad)) {
    expect_identical(unif_seed(bad[[nm]]), 0L, info = nm)
    expect_identical(unif_state(), kiss_init, info = nm)
  }
  # a zero congruential word is a valid state
  expect_identical(unif_seed(replace(kiss_init, 1, 0)), 1L)
})
