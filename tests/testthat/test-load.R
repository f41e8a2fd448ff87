test_that("every exported routine is registered under its plain name", {
  routines <- c("fptrc_", "mhstep_", "logpost_", "logpostout_", "cubicbsplines_", "penmat_",
                "coefbin_", "cholesky_", "inverse_", "rndstart_", "rndend_", "normrnd_",
                "poisrnd_", "betarnd_", "gammarnd_", "normcdf_", "gammadens_", "gammacdf_",
                "gammaquant_", "rnorm_", "rgamma_")
  for (r in routines) expect_true(is.loaded(r, PACKAGE = "Quorvane"), info = r)
})

# The routines of the library's own that take the model: their registered
# argument counts are those of the tables whose names the library reports,
# every one takes the whole model table in the library's order, and each
# pack's names fit the 16 bytes a name has.
test_that("the model's routines take the model table, as registered, and their packs have names", {
  ns <- asNamespace("Quorvane")
  reg <- getDLLRegisteredRoutines("Quorvane")$.C
  model <- ns$qv_table_args("fptrcseg_")[seq_len(12L)]
  expect_identical(model[1:4], c("msizes", "mreals", "obsint", "obsreal"))
  for (r in c("fptrcseg_", "nutsrun_", "logpostgrad_", "laplacecond_", "pointwise_", "loomodel_",
              "predictdraws_", "fptrc_")) {
    nm <- ns$qv_table_args(r)
    expect_identical(reg[[r]]$numParameters, length(nm), info = r)
    expect_false(anyDuplicated(nm) > 0, info = r)
    at <- match("msizes", nm)
    if (r == "fptrc_") expect_true(is.na(at), info = r)
    else expect_identical(nm[at - 1L + seq_along(model)], model, info = r)
  }
  for (p in c("msizes", "mreals", "obsint", "fptrcseg_opts", "nutsrun_opts", "nutsrun_nutsset")) {
    nm <- ns$qv_table_args(p)
    expect_true(length(nm) > 0 && all(nchar(nm) <= 15L), info = p)
  }
  expect_identical(ns$qv_table_args("obsint"), c("event", "binidx", "entrybin"))
  expect_identical(ns$qv_table_args("nosuchtable"), character(0))
})
