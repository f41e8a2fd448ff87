# The measures of a relative-survival fit (R/relsurv.R) computed from per-draw
# curves, against the oracles of helper-relsurv-truth.R: the truth's own
# curves handed in as draws (the library's predictions give such curves for
# every draw), and the whole path through predict() on fits.

# The truth's curves on a grid, as one draw of one patient (or of two draws:
# two truths side by side), accumulated into a unit.
truth_unit <- function(trs, pm, grid, w = 1) {
  acc <- Quorvane:::qv_rs_acc(length(trs), length(grid))
  net <- t(vapply(trs, function(tr) tr$net(grid), grid))
  ehaz <- t(vapply(trs, function(tr) tr$excess_hazard(grid), grid))
  cure <- vapply(trs, function(tr) tr$cure, 0)
  Quorvane:::qv_rs_add(acc, w, grid, net, cure, ehaz, Quorvane:::qv_popmort_survival(pm, grid)[1L, ],
                       Quorvane:::qv_rs_life_tail(pm, max(grid)))
}

test_that("every measure of a patient from its curves is the truth's, integrated independently", {
  cases <- list(
    list(row = data.frame(age = 62 * 365.25, sex = "female", year = as.Date("1991-03-15")), table = survival::survexp.us,
         truth = list(theta = 0.7, shape = 1.5, scale = 1.8)),
    list(row = data.frame(age = 78 * 365.25, sex = "male", year = as.Date("1986-07-01")), table = survival::survexp.us,
         truth = list(theta = 2, shape = 0.9, scale = 4, elat = 1.5)))
  grid <- sort(unique(c(seq(0, 60, length.out = 4001), c(0.5, 2, 5, 10, 20))))
  at <- c(0.5, 2, 5, 10, 20)
  for (cs in cases) {
    pm <- Quorvane:::qv_popmort(cs$table, NULL, cs$row, scale = "years")
    lt <- truth_life_table(pm, tmax = 200)
    tr <- do.call(relsurv_truth, c(cs$truth, list(breaks = lt$breaks, rates = lt$rates)))
    acc <- truth_unit(list(tr), pm, grid)
    k <- match(at, grid)
    m <- function(type, q = 0.05) drop(Quorvane:::qv_rs_measure(acc, type, grid, if (type %in% c("lle", "uncured_median", "cure_time")) 1L else k, q))
    expect_equal(m("survival"), tr$net(at), tolerance = 1e-12)
    expect_equal(m("excess_hazard"), tr$excess_hazard(at), tolerance = 1e-12)
    expect_equal(m("uncured_survival"), tr$uncured_survival(at), tolerance = 1e-12)
    expect_equal(m("cured_given_alive"), tr$cured_given_alive(at), tolerance = 1e-12)
    expect_equal(m("allcause_survival"), tr$allcause(at), tolerance = 1e-10)
    expect_equal(m("crude_disease"), tr$crude_disease(at), tolerance = 1e-4)
    expect_equal(m("crude_other"), tr$crude_other(at), tolerance = 1e-4)
    expect_equal(m("allcause_survival") + m("crude_disease") + m("crude_other"), rep(1, length(at)), tolerance = 1e-12)
    expect_equal(m("lle"), tr$lle, tolerance = 1e-4)
    expect_equal(m("uncured_median"), tr$uncured_median, tolerance = 1e-4)
    expect_equal(m("cure_time"), tr$cure_time(0.05), tolerance = 1e-4)
    expect_equal(m("cure_time", 0.2), tr$cure_time(0.2), tolerance = 1e-4)
  }
  # a cured fraction above 1 - q: cured from the start
  tr <- relsurv_truth(0.02, rates = 0.01)
  pm <- Quorvane:::qv_popmort(survival::survexp.us, NULL, cases[[1]]$row, scale = "years")
  expect_equal(drop(Quorvane:::qv_rs_measure(truth_unit(list(tr), pm, grid), "cure_time", grid, 1L)), 0)
})

test_that("averages and standardised averages weight the patients' curves as documented", {
  rows <- data.frame(age = c(50, 80) * 365.25, sex = c("female", "male"), year = as.Date(c("1990-01-01", "1995-06-01")))
  pm <- Quorvane:::qv_popmort(survival::survexp.us, NULL, rows, scale = "years")
  one <- function(i) { p <- pm; p$x <- pm$x[i, , drop = FALSE]; p }
  trs <- lapply(1:2, function(i) {
    lt <- truth_life_table(one(i), tmax = 200)
    relsurv_truth(c(0.5, 1.5)[i], shape = 1.2, scale = c(2, 3)[i], breaks = lt$breaks, rates = lt$rates)
  })
  grid <- sort(unique(c(seq(0, 60, length.out = 2001), 2, 10)))
  k <- match(c(2, 10), grid)
  # the group labels and standard weights of qv_rs_units: 1:3 standardisation
  un <- Quorvane:::qv_rs_units(c("young", "old"), c(young = 1, old = 3), 2L, c("1", "2"))
  expect_equal(un$w, c(0.25, 0.75))
  acc <- Quorvane:::qv_rs_acc(1L, length(grid))
  for (i in 1:2) acc <- Quorvane:::qv_rs_add(acc, un$w[i], grid, matrix(trs[[i]]$net(grid), 1L), trs[[i]]$cure,
                                             matrix(trs[[i]]$excess_hazard(grid), 1L),
                                             Quorvane:::qv_popmort_survival(one(i), grid)[1L, ],
                                             Quorvane:::qv_rs_life_tail(one(i), 60))
  w <- un$w
  net <- w[1] * trs[[1]]$net(c(2, 10)) + w[2] * trs[[2]]$net(c(2, 10))
  cure <- w[1] * trs[[1]]$cure + w[2] * trs[[2]]$cure
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "survival", grid, k)), net)
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "cure", grid, 1L)), cure)
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "excess_hazard", grid, k)),
               (w[1] * trs[[1]]$net(c(2, 10)) * trs[[1]]$excess_hazard(c(2, 10)) +
                w[2] * trs[[2]]$net(c(2, 10)) * trs[[2]]$excess_hazard(c(2, 10))) / net)
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "uncured_survival", grid, k)), (net - cure) / (1 - cure))
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "lle", grid, 1L)), w[1] * trs[[1]]$lle + w[2] * trs[[2]]$lle,
               tolerance = 1e-4)
  expect_equal(drop(Quorvane:::qv_rs_measure(acc, "crude_disease", grid, k)),
               w[1] * trs[[1]]$crude_disease(c(2, 10)) + w[2] * trs[[2]]$crude_disease(c(2, 10)), tolerance = 1e-5)
  # bad weights are refused by name
  expect_error(Quorvane:::qv_rs_units(c("young", "old"), c(young = 1), 2L, c("1", "2")), "standardise: has no weight")
  expect_error(Quorvane:::qv_rs_units(FALSE, c(young = 1), 2L, c("1", "2")), "standardise")
})
