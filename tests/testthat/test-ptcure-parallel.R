# Chains through the future framework: the same seed gives the same draws
# under every plan and whatever generator kind the session uses, also when a
# chain runs in several rounds (here 200 iterations, then the rest); a
# closing message.

parallel_fit <- function(dat, seed = 4, chains = 3, iter = 1500) {
  ptcure(survival::Surv(time, status) ~ x1 + s(u), cure = ~ x2, data = dat, iter = iter,
         warmup = 30, chains = chains, seed = seed,
         control = ptcure_control(nseg = 6, smooth_nseg = 4))
}

collect_messages <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = msgs)
}

test_that("sequential and multisession runs give bit-identical draws, and one closing message", {
  skip_on_cran()
  dat <- small_data()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  seq_run <- collect_messages(parallel_fit(dat))
  # three chains on two workers: one worker runs a second chain after its first
  future::plan(future::multisession, workers = 2)
  par_run <- collect_messages(parallel_fit(dat))
  future::plan(future::sequential)
  a <- seq_run$value
  b <- par_run$value
  expect_identical(a$draws, b$draws)
  expect_identical(a$accept, b$accept)
  arr <- unclass(a$draws)
  expect_false(identical(arr[, 1, ], arr[, 2, ]))
  expect_false(identical(arr[, 2, ], arr[, 3, ]))
  for (run in list(seq_run, par_run))
    expect_match(run$messages, "^ptcure: 3 chains of 1500 iterations \\(warmup 30\\) in [0-9.]+ s\n$", all = FALSE)
})

test_that("the draws do not depend on the session's generator kinds, which are put back", {
  dat <- small_data()
  ref <- suppressMessages(parallel_fit(dat, chains = 2))
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("Knuth-TAOCP-2002", "Box-Muller", "Rejection")
  set.seed(3)
  before <- .Random.seed
  other <- suppressMessages(parallel_fit(dat, chains = 2))
  expect_identical(other$draws, ref$draws)
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("Knuth-TAOCP-2002", "Box-Muller", "Rejection"))
  # a session without any generator state yet keeps its kinds and gets no state
  RNGkind("Super-Duper", "Kinderman-Ramage", "Rejection")
  rm(".Random.seed", envir = globalenv())
  none <- suppressMessages(parallel_fit(dat, chains = 2))
  expect_identical(none$draws, ref$draws)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  expect_identical(RNGkind(), c("Super-Duper", "Kinderman-Ramage", "Rejection"))
})

test_that("a chain's draws depend on seed and its number only, not on how many chains run", {
  dat <- small_data()
  one <- suppressMessages(parallel_fit(dat, chains = 1))
  three <- suppressMessages(parallel_fit(dat, chains = 3))
  expect_identical(unclass(one$draws)[, 1, ], unclass(three$draws)[, 1, ])
  expect_identical(one$accept[1, ], three$accept[1, ])
})

test_that("cluster workers that lack the package's library get it from the session", {
  skip_on_cran()
  skip_if_not_installed("parallelly")
  skip_if(!nzchar(Sys.which("env")), "no env command to start a worker without R_LIBS")
  dat <- small_data()
  ref <- suppressMessages(parallel_fit(dat, chains = 2))
  # a worker started without R_LIBS: its library path misses this package's
  rscript <- file.path(R.home("bin"), "Rscript")
  cl <- parallelly::makeClusterPSOCK(1L, rscript = c("env", "-u", "R_LIBS", "-u", "R_LIBS_USER", rscript))
  on.exit(parallel::stopCluster(cl), add = TRUE)
  skip_if(parallel::clusterEvalQ(cl, requireNamespace("Quorvane", quietly = TRUE))[[1L]],
          "the package is installed in the workers' default library")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::cluster, workers = cl)
  got <- suppressMessages(parallel_fit(dat, chains = 2))
  expect_identical(got$draws, ref$draws)
})
