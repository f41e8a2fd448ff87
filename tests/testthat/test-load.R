test_that("every exported routine is registered under its plain name", {
  routines <- c("fptrc_", "mhstep_", "logpost_", "logpostout_", "cubicbsplines_", "penmat_",
                "coefbin_", "cholesky_", "inverse_", "rndstart_", "rndend_", "normrnd_",
                "poisrnd_", "betarnd_", "gammarnd_", "normcdf_", "gammadens_", "gammacdf_",
                "gammaquant_", "rnorm_", "rgamma_")
  for (r in routines) expect_true(is.loaded(r, PACKAGE = "Quorvane"), info = r)
})
