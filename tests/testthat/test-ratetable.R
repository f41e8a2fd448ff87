# Expected mortality read from rate tables: survival's expected survival, cell
# lookups worked out by hand, and the checks of the inputs.

test_that("expected survival agrees with survexp on slopop", {
  rd <- relsurv_rdata()
  rdata <- rd$rdata
  pm <- Quorvane:::qv_popmort(rd$slopop, quote(list(age = ad, sex = sex, year = year)), rdata)
  ref <- survival::survexp(time ~ 1, rmap = list(age = ad, sex = sex, year = year),
                           ratetable = rd$slopop, data = rdata, method = "individual.s")
  expect_equal(exp(-Quorvane:::qv_popmort_cumhaz(pm, rdata$time)), unname(ref), tolerance = 1e-12)
  # year as a Date and as days since 1970-01-01 give the same; the 'date'
  # class counts from 1960-01-01
  rdata$yd <- as.Date(rdata$year)
  rdata$yn <- as.numeric(rdata$yd)
  for (y in c("yd", "yn")) {
    pmy <- Quorvane:::qv_popmort(rd$slopop, list(age = rdata$ad, year = rdata[[y]]), rdata)
    expect_identical(pmy$x, pm$x)
  }
})

test_that("expected survival agrees with survexp on survexp.us and survexp.usr", {
  # both date their years from the birthday (survexp.usr by race too); ages
  # 45-85, years 1985-99, follow-up up to 30 years (past the tables' last year)
  set.seed(3)
  n <- 400
  d <- data.frame(age = runif(n, 45, 85) * 365.25, sex = sample(c("male", "female"), n, TRUE),
                  race = sample(c("white", "black"), n, TRUE),
                  year = as.Date("1985-01-01") + runif(n, 0, 15 * 365.25))
  times <- c(0, 100, 365.25, 5 * 365.25, 10 * 365.25, 30 * 365.25)
  for (rt in list(survival::survexp.usr, survival::survexp.us)) {
    pmu <- Quorvane:::qv_popmort(rt, NULL, d)
    got <- Quorvane:::qv_popmort_survival(pmu, times)
    for (j in seq_along(times)) {
      ref <- survival::survexp(rep(times[j], n) ~ 1, ratetable = rt, data = d, method = "individual.s")
      expect_equal(got[, j], unname(ref), tolerance = 1e-12)
    }
  }
  # in years: the same survival, hazards per year
  pmy <- Quorvane:::qv_popmort(survival::survexp.us, NULL, d, scale = "years")
  expect_equal(Quorvane:::qv_popmort_survival(pmy, times / 365.25), got, tolerance = 1e-12)
  expect_equal(Quorvane:::qv_popmort_hazard(pmy, 2), 365.25 * Quorvane:::qv_popmort_hazard(pmu, 2 * 365.25))
})

test_that("hazards and cumulative hazards follow attained age and year across cells", {
  rt <- hand_ratetable()
  r <- function(a, s, y) 1e-5 * (a + 10 * s + 100 * y)
  # a woman of 58 diagnosed on 1998-07-01: she enters the year 2000 cell on
  # day 549 and the age-60 cell on day 730.5
  # a man of 45 diagnosed on 1985-01-01 (before the first year): the first
  # year's rates, the age-50 cell from day 1826.25, the year 2000 from day 5478
  # and the age-60 cell 0.75 days later, past the last cutpoints
  d <- data.frame(age = c(58, 45) * 365.25, sex = c("female", "male"),
                  year = as.Date(c("1998-07-01", "1985-01-01")))
  pm <- Quorvane:::qv_popmort(rt, NULL, d, scale = "years")
  cases <- list(
    list(t = 1, h = c(r(2, 2, 1), r(1, 1, 1)), H = 365.25 * c(r(2, 2, 1), r(1, 1, 1))),
    list(t = 5, h = c(r(3, 2, 2), r(2, 1, 1)),
         H = c(549 * r(2, 2, 1) + (730.5 - 549) * r(2, 2, 2) + (5 * 365.25 - 730.5) * r(3, 2, 2),
               1826.25 * r(1, 1, 1))),
    list(t = 20, h = c(r(3, 2, 2), r(3, 1, 2)),
         H = c(549 * r(2, 2, 1) + (730.5 - 549) * r(2, 2, 2) + (20 * 365.25 - 730.5) * r(3, 2, 2),
               1826.25 * r(1, 1, 1) + (5478 - 1826.25) * r(2, 1, 1) +
                 0.75 * r(2, 1, 2) + (20 - 15) * 365.25 * r(3, 1, 2))))
  for (cs in cases) {
    expect_equal(Quorvane:::qv_popmort_hazard(pm, cs$t), cs$h * 365.25, tolerance = 1e-14)
    expect_equal(Quorvane:::qv_popmort_cumhaz(pm, cs$t), cs$H, tolerance = 1e-13)
  }
  # on a cutpoint the new cell's rate applies
  expect_equal(Quorvane:::qv_popmort_hazard(pm, c(549, 5478) / 365.25), c(r(2, 2, 2), r(2, 1, 2)) * 365.25)
  # survexp reads the hand-made table the same way
  ref <- survival::survexp(rep(20 * 365.25, 2) ~ 1, rmap = list(age = age, sex = sex, year = year),
                           ratetable = rt, data = d, method = "individual.s")
  expect_equal(Quorvane:::qv_popmort_survival(pm, 20)[, 1], unname(ref), tolerance = 1e-13)
  # one time per row, several rows
  expect_equal(Quorvane:::qv_popmort_cumhaz(pm, c(1, 5)), c(cases[[1]]$H[1], cases[[2]]$H[2]))
  # factors by level name, factor or index
  for (s in list(factor(c("Female", "male")), c(2, 1), c("f", "m")))
    expect_identical(Quorvane:::qv_popmort(rt, list(sex = s), d)$x, pm$x)
})

test_that("rate-table inputs that cannot be read are refused with their reason", {
  rt <- hand_ratetable()
  d <- data.frame(age = c(58, 45) * 365.25, sex = c("female", "male"),
                  year = as.Date(c("1998-07-01", "1985-01-01")))
  pop <- function(...) Quorvane:::qv_popmort(rt, ...)
  expect_error(pop(NULL, d[, -3]), "'year' is neither in 'rmap' nor a column")
  expect_error(pop(list(sex = c("female", "x")), d), "\"x\" of 'sex' \\(row 2\\) matches none")
  expect_error(pop(list(sex = c(1, 3)), d), "row 2 is 3")
  expect_error(pop(list(age = c(NA, 1e4)), d), "'age' must be finite; row 1")
  expect_error(pop(list(race = 1), d), "'race'")
  expect_error(pop(list(age = d$year), d), "is a date")
  expect_error(pop(NULL, d, scale = "fortnights"), "'scale'")
  expect_warning(pop(list(age = c(58, 45)), d), "below 150 days")
  expect_warning(pop(list(year = c(1998, 1985)), d), "look like calendar years")
  expect_error(Quorvane:::qv_popmort(array(1, 2), NULL, d), "must be a rate table")
})

test_that("a background hazard must be finite and positive where there is an event", {
  chk <- Quorvane:::qv_check_bhazard
  ev <- c(0, 1, 1, 0)
  expect_identical(chk(c(NA, 0.1, 0.2, -1), ev), c(0, 0.1, 0.2, 0))
  expect_identical(chk(0.5, ev), c(0, 0.5, 0.5, 0))
  for (b in list(c(1, NA, 1, 1), c(1, 0, 1, 1), c(1, -2, 1, 1), c(1, Inf, 1, 1), c(1, NaN, 1, 1)))
    expect_error(chk(b, ev), "on rows with an event; row 2 has")
  expect_error(chk(c(1, 1, 0, 1), ev, rows = c(11, 12, 13, 14)), "row 13 has 0")
  expect_error(chk(1:3 / 10, ev), "3 values for 4 rows")
  expect_error(chk("a", ev), "must be numeric")
})

test_that("a fit's background hazard comes from bhazard or from the rate table alike", {
  rt <- hand_ratetable()
  d <- data.frame(age = c(58, 45, 70) * 365.25, sex = c("female", "male", "male"),
                  year = as.Date(c("1998-07-01", "1985-01-01", "1992-02-29")),
                  time = c(1.5, 20, 3), status = c(1, 0, 1))
  d$h <- Quorvane:::qv_popmort_hazard(Quorvane:::qv_popmort(rt, NULL, d, scale = "years"), d$time)
  bg <- function(...) Quorvane:::qv_background(..., data = d, time = d$time, event = d$status)
  from_rt <- bg(ratetable = rt, scale = 365.25)
  expect_identical(from_rt$bhazard, c(d$h[1], 0, d$h[3]))
  expect_identical(bg(bhazard = quote(h))$bhazard, from_rt$bhazard)
  expect_identical(bg(bhazard = d$h)$bhazard, from_rt$bhazard)
  expect_equal(Quorvane:::qv_popmort_survival(from_rt$popmort, 2)[, 1],
               exp(-Quorvane:::qv_popmort_cumhaz(from_rt$popmort, 2)))
  expect_null(bg())
  expect_error(bg(bhazard = quote(h), ratetable = rt), "not both")
  expect_error(bg(bhazard = quote(h * c(1, 1, NA))), "row 3 has NA")
  expect_warning(bg(ratetable = rt), "scale = 365.25")
  expect_error(bg(ratetable = hand_ratetable(rates = 0), scale = "years"), "hazard is 0 at the exit of row 1")
})

test_that("a national life table in long form becomes a rate table", {
  skip_if_not_installed("popEpi")
  lt <- as.data.frame(popEpi::popmort)
  rt <- Quorvane:::qv_lifetable_ratetable(lt, age = "agegroup", hazard = "haz")
  expect_true(survival::is.ratetable(rt))
  # a woman (sex 1) of 70.2 diagnosed on 2000-10-01: the rows of her attained
  # age and year (a new year before her birthday, then both); survexp reads
  # the table as qv_popmort does
  d <- data.frame(age = rep(70.2 * 365.25, 4), sex = "1", year = as.Date("2000-10-01"))
  pm <- Quorvane:::qv_popmort(rt, NULL, d, scale = "years")
  row <- function(a, y) lt$haz[lt$sex == 1 & lt$agegroup == a & lt$year == y]
  expect_equal(Quorvane:::qv_popmort_hazard(pm, c(0, 0.4, 0.9, 2.9)),
               c(row(70, 2000), row(70, 2001), row(71, 2001), row(73, 2003)))
  ref <- survival::survexp(rep(10 * 365.25, 4) ~ 1, ratetable = rt, data = d, method = "individual.s")
  expect_equal(Quorvane:::qv_popmort_survival(pm, 10)[, 1], unname(ref), tolerance = 1e-12)
  # from probabilities of death
  lq <- transform(lt, q = -expm1(-haz))
  expect_equal(unclass(Quorvane:::qv_lifetable_ratetable(lq, age = "agegroup", prob = "q")), unclass(rt))
  expect_error(Quorvane:::qv_lifetable_ratetable(lt[-5, ], age = "agegroup", hazard = "haz"), "once")
  expect_error(Quorvane:::qv_lifetable_ratetable(lt, age = "agegroup"), "one of them")
})
