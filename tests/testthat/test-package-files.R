# The package's build and check files, from the source tree (skipped where
# the tests run without it, as under R CMD check).

src_root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)

test_that(".Rbuildignore keeps the prebuilt vignette index and drops the build outputs", {
  ignore <- file.path(src_root, ".Rbuildignore")
  skip_if_not(file.exists(ignore), "not in the source tree")
  pats <- readLines(ignore)
  # (as R CMD build reads it: a path goes when it or a folder above it matches)
  dropped <- function(f) {
    parts <- strsplit(f, "/", fixed = TRUE)[[1]]
    paths <- vapply(seq_along(parts), function(k) paste(parts[seq_len(k)], collapse = "/"), "")
    any(vapply(pats[nzchar(pats)], function(p) any(grepl(p, paths, perl = TRUE, ignore.case = TRUE)), TRUE))
  }
  kept <- c("build/vignette.rds", "R/ptcure.R", "vignettes/quorvane.Rmd", "src/Makevars.in")
  gone <- c("build/rlib/Quorvane/DESCRIPTION", "build/check/Quorvane_0.1.0.tar.gz", "build/install.log",
            "tools/check.sh", "Makefile", ".ci/run")
  for (f in kept) expect_false(dropped(f), info = f)
  for (f in gone) expect_true(dropped(f), info = f)
})

test_that("the check's log reader fails on every NOTE but the progress report's stdout flush", {
  reader <- file.path(src_root, "tools", "check-log.R")
  skip_if_not(file.exists(reader), "not in the source tree")
  run <- function(lines) {
    f <- tempfile(fileext = ".log")
    writeLines(c("* using log directory", lines, "Status: 1 NOTE"), f)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(reader, f), stdout = TRUE, stderr = TRUE))
    list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
  }
  stdout_note <- c("* checking compiled code ... NOTE", "File 'Quorvane/libs/Quorvane.so':",
                   "  Found \u2018stdout\u2019, possibly from \u2018stdout\u2019 (C)",
                   "    Object: \u2018sampler/progress.o\u2019", "* checking examples ... OK")
  expect_identical(run(stdout_note)$status, 0L)
  other <- stdout_note
  other[4] <- "    Object: \u2018model/logpost.o\u2019"
  expect_identical(run(other)$status, 1L)
  expect_identical(run(c("* checking top-level files ... NOTE", "  'Rplots.pdf'"))$status, 1L)
  expect_identical(run(c("* checking examples ... [41s/41s] NOTE", "Examples with CPU time > 5s"))$status, 1L)
  expect_identical(run(c("* checking Rd files ... WARNING", "bad"))$status, 1L)
})
