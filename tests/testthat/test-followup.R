# The follow-up figures of a fit: Kaplan-Meier at the last event, the
# follow-up after it, the sufficient follow-up test, and the warnings.

qv_fu <- function(...) asNamespace("Quorvane")$qv_followup(...)
qv_warn_fu <- function(...) asNamespace("Quorvane")$qv_warn_followup(...)

fu_cases <- local({
  mel <- MASS::Melanoma
  co <- survival::colon[survival::colon$etype == 1, ]
  nw <- survival::nwtco
  vet <- survival::veteran
  # Sufficient follow-up: a steep baseline, every susceptible has failed well
  # before the end.  Short: a flat baseline, the low-risk susceptibles are
  # still failing at the end (the Kaplan-Meier curve still falls), yet many
  # are censored after the last event.
  long <- sim_cure(2000, seed = 1, ga = -3, gb = 0.5)
  short <- sim_cure(500, seed = 1, ga = -2.5, gb = 0.05)
  list(
    list(name = "veteran", time = vet$time, event = vet$status, plateau = FALSE, warn = "no plateau"),
    list(name = "Melanoma", time = mel$time / 365.25, event = as.integer(mel$status == 1), plateau = TRUE,
         warn = NA),
    list(name = "colon", time = co$time, event = co$status, plateau = TRUE, warn = NA),
    list(name = "nwtco", time = nw$edrel, event = nw$rel, plateau = TRUE, warn = NA),
    list(name = "simulated, long follow-up", time = long$time, event = long$status, plateau = TRUE, warn = NA),
    list(name = "simulated, short follow-up", time = short$time, event = short$status, plateau = TRUE,
         warn = "follow-up may be too short"))
})

test_that("the follow-up figures match survfit and the data, and the warnings fall where they should", {
  for (cs in fu_cases) {
    fu <- qv_fu(cs$time, cs$event)
    sf <- survival::survfit(survival::Surv(cs$time, cs$event) ~ 1)
    tl <- max(cs$time[cs$event == 1])
    # the same products in the same order: equal to the last bit
    expect_identical(fu$km, sf$surv[sf$time == tl], label = paste(cs$name, "KM"))
    expect_identical(fu$tlast, as.double(tl))
    expect_identical(fu$ncens_after, sum(cs$time > tl))
    expect_equal(fu$after, max(cs$time) - tl)
    expect_equal(fu$after_frac, (max(cs$time) - tl) / max(cs$time))
    expect_identical(fu$plateau, cs$plateau, label = paste(cs$name, "plateau"))
    expect_length(format(fu), 2L)
    if (is.na(cs$warn)) {
      expect_no_warning(msg <- qv_warn_fu(fu), message = cs$name)
      expect_null(msg)
    } else {
      expect_warning(msg <- qv_warn_fu(fu), cs$warn, label = cs$name)
      # both warnings say what the cure fraction then rests on, in the same words
      expect_match(msg, "rests on the model and the prior, not on the data", fixed = TRUE)
    }
  }
})

test_that("the Maller-Zhou statistic counts the events of the stretch before the last event", {
  # Events at 1..6, censored at 6.5 and 9: t_last = 6, t_max = 9, stretch (3, 6]
  # holds the events at 4, 5, 6 (3 of them); an event tied at the lower end is
  # outside, an event at 3 is excluded (left-open).
  time <- c(1, 2, 3, 4, 5, 6, 6.5, 9)
  event <- c(1, 1, 1, 1, 1, 1, 0, 0)
  fu <- qv_fu(time, event)
  expect_identical(fu$test$lower, 3)
  expect_identical(fu$test$nevents, 3L)
  expect_equal(fu$test$q, 3 / 8)
  expect_equal(fu$test$p.value, (1 - 3 / 8)^8)
  expect_true(fu$test$sufficient)  # (5/8)^8 = 0.023
  expect_identical(qv_fu(time, event, level = 0.01)$test$sufficient, FALSE)
  # censored observations inside the stretch do not count
  fu2 <- qv_fu(c(time, 4.5, 5.5), c(event, 0, 0))
  expect_identical(fu2$test$nevents, 3L)
  # a censored observation tied with the last event is at risk there, not after it
  fu3 <- qv_fu(c(1, 2, 2, 2), c(1, 1, 0, 1))
  expect_false(fu3$plateau)
  expect_identical(fu3$ncens_after, 0L)
  expect_identical(fu3$test$p.value, 1)
  expect_identical(fu3$km, 0.75 * (1 / 3))
})

test_that("a fit carries the follow-up figures, shows them and warns without a plateau", {
  vet <- survival::veteran
  expect_warning(fit <- suppressMessages(ptcure(Surv(time, status) ~ karno, data = vet, iter = 200,
                                                warmup = 100, chains = 1, seed = 1)),
                 "no plateau")
  expect_s3_class(fit$followup, "ptcure_followup")
  expect_false(fit$followup$plateau)
  out <- capture.output(print(fit))
  expect_true(any(grepl("Kaplan-Meier at the last event (t = 999): 0.000; nothing censored", out, fixed = TRUE)))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("no plateau", out, fixed = TRUE)))
  # subset and na.action act before the figures are taken
  vet$karno[1:5] <- NA
  fit2 <- suppressWarnings(suppressMessages(ptcure(Surv(time, status) ~ karno, data = vet, subset = time < 500,
                                                   iter = 200, warmup = 100, chains = 1, seed = 1)))
  keep <- vet$time < 500 & !is.na(vet$karno)
  expect_identical(fit2$followup$n, sum(keep))
  expect_identical(fit2$followup, asNamespace("Quorvane")$qv_followup(vet$time[keep], vet$status[keep]))
})

test_that("the peers' simulator: sufficient follow-up is shown on its design, not on a truncated one", {
  # the repository's tree: the peers sit in ../shared/peers (or two levels up from a worktree)
  up <- file.path(testthat::test_path(), "..", "..")
  f <- file.path(c(Sys.getenv("QV_PEERS"), file.path(up, "..", "shared", "peers"),
                   file.path(up, "..", "..", "shared", "peers")), "simulate.R")
  f <- f[file.exists(f)][1]
  skip_if(is.na(f), "the peers' simulator is not at hand (set QV_PEERS)")
  env <- new.env()
  sys.source(f, env)
  ok <- vapply(1:20, function(s) {
    d <- env$sim_ptcm(2000, seed = s)
    qv_fu(d$time, d$status)$test$sufficient
  }, TRUE)
  # the test has power, not certainty: most data sets of the design pass
  expect_gt(mean(ok), 0.7)
  # the same design cut at t = 4, when many susceptibles are still failing
  cut <- vapply(1:20, function(s) {
    d <- env$sim_ptcm(2000, seed = s, tmax = 4)
    qv_fu(d$time, d$status)$test$sufficient
  }, TRUE)
  expect_lt(mean(cut), 0.2)
  # the verdict: the same as the test's on the full design; on the cut one
  # (a plateau of under 0.5% after a curve falling at full rate) never
  # sufficient
  full <- vapply(1:20, function(s) {
    d <- env$sim_ptcm(2000, seed = s)
    fu <- qv_fu(d$time, d$status)
    fu$sufficient == fu$test$sufficient
  }, TRUE)
  expect_true(all(full))
  cutv <- vapply(1:20, function(s) {
    d <- env$sim_ptcm(2000, seed = s, tmax = 4)
    qv_fu(d$time, d$status)$sufficient
  }, TRUE)
  expect_false(any(cutv))
})

test_that("the verdicts on real data: a large cohort whose curve still falls is not called sufficient", {
  skip_if_not_installed("KMsurv")
  # survival::flchain (deaths of 7874 people followed 14 years): the curve
  # falls about 2.4% a year to the last event and 4% of the follow-up lies
  # after it; the test alone finds 17 events before it and p < 0.001.
  rot <- survival::rotterdam
  fl <- survival::flchain
  co <- survival::colon
  nw <- survival::nwtco
  mel <- MASS::Melanoma
  bmt <- local({ e <- new.env(); utils::data("bmt", package = "KMsurv", envir = e); e$bmt })
  big <- local({
    set.seed(1)
    n <- 50000
    x <- rnorm(n)
    t <- rweibull(n, 1.5, 1 / exp(0.3 * x))
    t[runif(n) < exp(-exp(0.5 + 0.4 * x))] <- Inf
    cens <- runif(n, 0, 4)
    data.frame(time = pmin(t, cens), status = as.integer(t <= cens))
  })
  cases <- list(
    # data, time, event, Maller-Zhou alone, the verdict
    list("Melanoma", mel$time, as.integer(mel$status == 1), TRUE, TRUE),
    list("colon, recurrence", co$time[co$etype == 1], co$status[co$etype == 1], TRUE, TRUE),
    list("colon, death", co$time[co$etype == 2], co$status[co$etype == 2], TRUE, TRUE),
    list("nwtco", nw$edrel, nw$rel, TRUE, TRUE),
    list("rotterdam, recurrence", rot$rtime, rot$recur, TRUE, TRUE),
    list("rotterdam, death", rot$dtime, rot$death, TRUE, TRUE),
    list("bmt", bmt$t2, bmt$d3, FALSE, FALSE),
    list("flchain", fl$futime, fl$death, TRUE, FALSE),
    # a cure model whose susceptibles have all failed well before the end of
    # follow-up (Weibull, shape 1.5, censoring uniform on (0, 4)): in 50 000
    # the last event, a straggler, lands at 3.78 of 4.00, after a flat curve
    list("simulated, 50 000, levelled off", big$time, big$status, TRUE, TRUE))
  for (cs in cases) {
    fu <- qv_fu(cs[[2]], cs[[3]])
    expect_identical(fu$test$sufficient, cs[[4]], label = paste(cs[[1]], "Maller-Zhou"))
    expect_identical(fu$sufficient, cs[[5]], label = paste(cs[[1]], "verdict"))
    out <- format(fu)[2L]
    if (cs[[5]]) {
      expect_match(out, ": sufficient$", label = cs[[1]])
      expect_no_warning(qv_warn_fu(fu), message = cs[[1]])
    } else {
      expect_match(out, ": not shown", label = cs[[1]])
      expect_warning(qv_warn_fu(fu), "follow-up may be too short", label = cs[[1]])
    }
  }
  fu <- qv_fu(fl$futime, fl$death)
  expect_match(format(fu)[2L], "under 10% of the largest time after the last event, and the curve still falling",
               fixed = TRUE)
  expect_warning(msg <- qv_warn_fu(fu), "only 4% of the follow-up lies after it", fixed = TRUE)
  expect_match(msg, "rests on the model and the prior, not on the data", fixed = TRUE)
  expect_gt(fu$fall, 0.9)
  expect_lt(qv_fu(big$time, big$status)$fall, 0.1)
})

test_that("a plateau after a curve falling at a constant rate is judged at the bound of its length", {
  # events at 0.1, 0.2, ..., 9 (a constant rate: fall 1; the test's p far
  # below 0.05), one censored at t_max: 10% of t_max after the last event
  # passes, just under it fails
  time <- c(seq(0.1, 9, by = 0.1), 10)
  event <- c(rep(1, 90), 0)
  fu <- qv_fu(time, event)
  expect_equal(fu$fall, 1)
  expect_true(fu$sufficient)
  expect_false(qv_fu(c(time[-91], 9.99), event)$sufficient)
  expect_true(qv_fu(c(time[-91], 9.99), event)$test$sufficient)
})
