# fptrcseg_: a run in resumable segments, with the density floor, the penalty
# rule and thinning as settings.  Its arguments, its model's packs and its
# options are taken by name from the library's own tables (samplerargs_).

# The state vector of a fixture's initial values (gains = initial scales).
seg_state <- function(a) {
  sc <- c(a$scalecure, a$scalelat, a$scalereg)
  c(a$phiinit, a$betainit, a$acureinit, a$gammainit, a$alatinit, a$tauphiinit, a$deltaphiinit,
    a$taucureinit, a$deltacureinit, a$taulatinit, a$deltalatinit, sc, sc)
}

# One fptrcseg_ call on fixture a; opts as in the library's table.
run_seg <- function(a, state, niter, offset = 0L, nadapt = a$nadapt, thin = 1L, rule = 0L,
                    shapephi = a$nphipen, shapeadd = a$kadd, floor = 1.0000000116860974e-07,
                    plain = 0L, rows = list()) {
  nk <- if (thin > 0) (as.numeric(offset) + niter) %/% thin - offset %/% thin else 0
  if (nk > 1e6) nk <- 0
  args <- c(fixture_model(a, floor, rows), list(
    covcure = as.double(a$covcure), covlat = as.double(a$covlat),
    statein = as.double(state), niter = as.integer(niter), nadapt = as.integer(nadapt),
    opts = asNamespace("Quorvane")$qv_pack("fptrcseg_opts", list(thin = thin, offset = offset, penrule = rule,
                                                          report = 0L, plain = plain, shapephi = shapephi,
                                                          shapeadd = shapeadd)),
    phichain = rep(NA_real_, a$nphi * nk), tauphichain = rep(NA_real_, nk),
    deltaphichain = rep(NA_real_, nk), betachain = rep(NA_real_, a$nbeta * nk),
    acurechain = rep(NA_real_, a$nacure * nk), taucurechain = rep(NA_real_, a$jcure * nk),
    deltacurechain = rep(NA_real_, a$jcure * nk), gammachain = rep(NA_real_, a$ngamma * nk),
    alatchain = rep(NA_real_, a$nalat * nk), taulatchain = rep(NA_real_, a$jlat * nk),
    deltalatchain = rep(NA_real_, a$jlat * nk), acceptcount = rep(NA_integer_, 3L),
    stateout = rep(NA_real_, length(state))))
  call_by_name("fptrcseg_", args)
}

seg_chains <- c("phichain", "tauphichain", "deltaphichain", "betachain", "acurechain",
                "taucurechain", "deltacurechain", "gammachain", "alatchain", "taulatchain",
                "deltalatchain")

# Columns `cols` of a chain stored with `rows` entries per column.
take_cols <- function(x, rows, cols) {
  if (rows == 0L) return(numeric(0))
  as.vector(matrix(x, rows)[, cols, drop = FALSE])
}
chain_rows <- function(a) c(phichain = a$nphi, tauphichain = 1L, deltaphichain = 1L,
                            betachain = a$nbeta, acurechain = a$nacure, taucurechain = a$jcure,
                            deltacurechain = a$jcure, gammachain = a$ngamma, alatchain = a$nalat,
                            taulatchain = a$jlat, deltalatchain = a$jlat)

words <- c(11, 22, 33, 44, 55, 66, 77, 88)
unif_seed <- function() invisible(.C("unifseed_", words, ok = 0L, PACKAGE = "Quorvane"))

test_that("with fptrc_'s settings a segment writes fptrc_'s chains, and its final state", {
  for (a in list(sampler_fixture(niter = 30L, nadapt = 12L), spline_fixture(nphifree = 8L))) {
    unif_seed(); set.seed(5)
    ref <- run_fptrc(a)
    seed_ref <- .Random.seed
    unif_seed(); set.seed(5)
    seg <- run_seg(a, seg_state(a), a$niter)
    expect_identical(.Random.seed, seed_ref)
    rows <- chain_rows(a)
    n <- a$niter
    for (ch in seg_chains) {
      pen <- grepl("^(tau|delta)", ch)
      want <- if (pen) take_cols(ref[[ch]], rows[[ch]], 1L + seq_len(n)) else ref[[ch]]
      expect_identical(seg[[ch]], want, info = ch)
    }
    expect_identical(seg$acceptcount, as.integer(rowSums(matrix(ref$acceptchain, 3))))
    last <- function(ch) take_cols(ref[[ch]], rows[[ch]], if (grepl("^(tau|delta)", ch)) n + 1L else n)
    st <- seg$stateout
    k <- length(st)
    expect_identical(st[seq_len(k - 6L)],
                     c(last("phichain"), last("betachain"), last("acurechain"), last("gammachain"),
                       last("alatchain"), last("tauphichain"), last("deltaphichain"), last("taucurechain"),
                       last("deltacurechain"), last("taulatchain"), last("deltalatchain")))
    # the gains stay the initial scales; the scales moved during adaptation
    expect_identical(st[k - 2:0], c(a$scalecure, a$scalelat, a$scalereg))
    expect_false(identical(st[k - 5:3], c(a$scalecure, a$scalelat, a$scalereg)))
  }
})

test_that("a run split into segments anywhere, warmup included, is the same chain", {
  a <- spline_fixture(nphifree = 8L)
  a$niter <- 45L; a$nadapt <- 20L
  settings <- list(
    fptrc = list(rule = 0L, floor = 1.0000000116860974e-07),
    sound = list(rule = 1L, shapephi = a$nphi - 2L, shapeadd = a$kadd - 2L, floor = 2.2250738585072014e-308))
  for (nm in names(settings)) for (thin in c(1L, 4L)) {
    s <- settings[[nm]]
    one <- function(...) do.call(run_seg, c(list(a, ...), s, list(thin = thin)))
    unif_seed(); set.seed(9)
    whole <- one(seg_state(a), a$niter)
    unif_seed(); set.seed(9)
    state <- seg_state(a)
    parts <- list()
    from <- 0L
    for (to in c(7L, 26L, 45L)) {
      # the generators' states travel with the chain, whatever runs between
      rs <- .Random.seed
      us <- .C("unifstate_", w = double(8), PACKAGE = "Quorvane")$w
      runif(3); .C("unifseed_", words + 1, ok = 0L, PACKAGE = "Quorvane")
      assign(".Random.seed", rs, envir = globalenv())
      .C("unifseed_", us, ok = 0L, PACKAGE = "Quorvane")
      p <- one(state, to - from, offset = from)
      parts[[length(parts) + 1L]] <- p
      state <- p$stateout
      from <- to
    }
    for (ch in seg_chains)
      expect_identical(unlist(lapply(parts, `[[`, ch)), whole[[ch]], info = paste(nm, thin, ch))
    expect_identical(state, whole$stateout, info = paste(nm, thin))
    expect_identical(Reduce(`+`, lapply(parts, `[[`, "acceptcount")), whole$acceptcount)
    expect_length(whole$tauphichain, a$niter %/% thin)
  }
  # thin 0 keeps nothing and still moves the state on
  unif_seed(); set.seed(9)
  none <- run_seg(a, seg_state(a), 10L, thin = 0L)
  expect_length(none$phichain, 0L)
  expect_false(anyNA(none$stateout))
})

test_that("the usual penalty hierarchy's draws follow a plain-R run of the algorithm", {
  for (a in list(sampler_fixture(niter = 25L), sampler_fixture(jcure = 2L, jlat = 2L, kadd = 4L))) {
    sp <- a$nphipen - 2L
    sa <- a$kadd - 2L
    kiss <- ref_kiss_new()
    words_now <- unlist(kiss$g)
    .C("unifseed_", words_now, ok = 0L, PACKAGE = "Quorvane")
    set.seed(3)
    lib <- run_seg(a, seg_state(a), a$niter, rule = 1L, shapephi = sp, shapeadd = sa)
    set.seed(3)
    ref <- ref_fptrc(a, fixture_logpost(a), fixture_chol(a$covcure, a$nacure + 1L),
                     fixture_chol(a$covlat, a$nphifree + a$nalat), kiss, rate = "standard",
                     shapephi = sp, shapeadd = sa)
    rows <- chain_rows(a)
    for (ch in seg_chains) {
      want <- if (grepl("^(tau|delta)", ch)) take_cols(ref[[ch]], rows[[ch]], 1L + seq_len(a$niter)) else ref[[ch]]
      expect_identical(lib[[ch]], want, info = ch)
    }
  }
})

test_that("both evaluators agree under both floors and both penalty rules", {
  cases <- evaluator_cases()[c("spline_designs", "large_values", "many_blocks", "no_additive")]
  settings <- list(c(0, 1e-7), c(1, 1e-7), c(0, 2.2250738585072014e-308), c(1, 2.2250738585072014e-308))
  res <- lapply(cases, function(a) lapply(settings, function(s) lapply(0:1, function(plain) {
    unif_seed(); set.seed(1)
    r <- run_seg(a, seg_state(a), a$niter, rule = as.integer(s[1]), floor = s[2], plain = plain,
                 shapephi = if (s[1] == 1) a$nphi - 1L else a$nphipen,
                 shapeadd = if (s[1] == 1) a$kadd - 1L else a$kadd)
    r[c(seg_chains, "acceptcount", "stateout")]
  })))
  for (nm in names(res)) for (k in seq_along(settings)) {
    fast <- res[[nm]][[k]][[1L]]
    plain <- res[[nm]][[k]][[2L]]
    for (ch in names(fast))  # bitwise: -0.0 and +0.0 differ
      expect_true(identical(fast[[ch]], plain[[ch]], num.eq = FALSE), info = paste(nm, k, ch))
  }
  # where densities underflow, the two floors give different chains
  expect_false(identical(res$many_blocks[[1L]][[1L]]$betachain, res$many_blocks[[3L]][[1L]]$betachain))
})

test_that("settings outside their ranges write nothing", {
  a <- sampler_fixture(niter = 5L)
  bad <- list(list(thin = -1L), list(offset = -1L), list(rule = 2L), list(floor = 0),
              list(floor = NaN), list(floor = Inf), list(shapephi = a$nphipen + 1L), list(shapeadd = -1L),
              list(offset = .Machine$integer.max - 2L))
  for (b in bad) {
    r <- do.call(run_seg, c(list(a, seg_state(a), a$niter), b))
    expect_true(all(is.na(r$acceptcount)), info = deparse(b))
    expect_true(all(is.na(r$stateout)), info = deparse(b))
  }
  # data outside the model (event codes, widths) and states that are not finite
  for (b in list(list(event = 2L), list(event = -1L), list(width = 0), list(width = -1), list(width = NaN),
                 list(state = NaN), list(state = -Inf))) {
    a2 <- a
    st <- seg_state(a)
    if (!is.null(b$event)) a2$event[2] <- b$event
    if (!is.null(b$width)) a2$width <- b$width
    if (!is.null(b$state)) st[a$nphi + 1L] <- b$state
    r <- run_seg(a2, st, a$niter)
    expect_true(all(is.na(r$acceptcount)) && all(is.na(r$stateout)), info = deparse(b))
  }
})

# The Metropolis blocks take right-censored rows without a background
# hazard or weights: any of the columns (with neutral values too) gives
# counts of -1 and no chain, which the algorithm's segment turns into an
# error that names the algorithms that take them.
test_that("fptrcseg_ refuses late entry, a background hazard and weights, and the Metropolis algorithm says so", {
  a <- sampler_fixture(niter = 5L)
  n <- a$nobs
  for (rows in list(list(entrybin = integer(n)), list(bhaz = rep(0.1, n)), list(weight = rep(1, n)),
                    list(entrybin = pmin(1L, a$binidx), bhaz = double(n), weight = rep(2, n)))) {
    r <- run_seg(a, seg_state(a), a$niter, rows = rows)
    expect_identical(r$acceptcount, rep(-1L, 3L), info = names(rows))
    expect_true(all(is.na(r$stateout)) && all(is.na(r$phichain)), info = names(rows))
  }
  expect_identical(run_seg(a, seg_state(a), a$niter)$acceptcount >= 0L, rep(TRUE, 3L))
  ns <- asNamespace("Quorvane")
  control <- ptcure_control(nseg = 6, nbins = 50)
  fr <- ns$qv_model_frame(survival::Surv(time, status) ~ x1, ~ x2, small_data(), NULL, NULL, environment())
  rs <- ns$qv_transform_start(ns$qv_transform_centre(ns$qv_design(fr, control, ptcure_prior()), control), control)
  st <- rs$st
  state <- ns$qv_state_vector(st$par, st$tau, st$scales)
  d <- rs$d
  expect_length(ns$qv_run_segment(d, st$laplace, state, 5L, 0L, 0L, 1L)$accept, 3L)
  d$weight <- rep(2, d$nobs)
  expect_error(ns$qv_run_segment(d, st$laplace, state, 5L, 0L, 0L, 1L),
               paste("ptcure: the Metropolis algorithm takes right-censored data without a background hazard or",
                     "weights; use algorithm = \"nuts\" or \"laplace\""), fixed = TRUE)
})

test_that("logpostfloor_ is logpost_ at the defined floor and differs only where a density is below it", {
  a <- sampler_fixture(nobs = 12L)
  lp <- function(floor, phi = a$phiinit) {
    .C("logpostfloor_", as.integer(a$nobs), as.integer(a$event), as.integer(a$nphi),
       as.integer(a$nphipen), as.double(phi), as.double(a$bobs), as.double(a$bbin),
       as.integer(a$nbins), as.double(a$width), as.integer(a$binidx), as.double(a$penphi),
       as.double(a$tauphiinit), as.double(a$xcure), as.double(a$betainit), as.integer(a$nbeta),
       as.double(a$zlat), as.double(a$gammainit), as.integer(a$ngamma), as.double(a$sdprior),
       as.integer(a$nacure), as.integer(a$nalat), as.integer(a$kadd), as.integer(a$jcure),
       as.integer(a$jlat), as.double(a$acureinit), as.double(a$alatinit), as.double(a$bcure),
       as.double(a$blat), as.double(a$penadd), as.double(a$taucureinit), as.double(a$taulatinit),
       as.double(floor), out = double(1), NAOK = TRUE, PACKAGE = "Quorvane")$out
  }
  defined <- fixture_logpost(a)
  ref <- defined(a$phiinit, a$tauphiinit, a$betainit, a$gammainit, a$acureinit, a$alatinit,
                 a$taucureinit, a$taulatinit)
  expect_identical(lp(1.0000000116860974e-07), ref)
  expect_identical(lp(2.2250738585072014e-308), ref)  # no density below either floor here
  # a tiny baseline hazard: every event's density below 1e-7
  low <- a$phiinit - 40
  ref_low <- defined(low, a$tauphiinit, a$betainit, a$gammainit, a$acureinit, a$alatinit,
                     a$taucureinit, a$taulatinit)
  expect_identical(lp(1.0000000116860974e-07, low), ref_low)
  expect_lt(lp(2.2250738585072014e-308, low), ref_low - 10)
  for (f in c(0, -1, NaN, Inf)) expect_true(is.nan(lp(f)), info = f)
  # the constants reach R from the library
  k <- .C("modelconst_", double(1), double(1), double(1), PACKAGE = "Quorvane")
  expect_identical(unlist(k), c(10, 1.0000000116860974e-07, 2.2250738585072014e-308))
})
