# Runs the testthat suite against the installed package and closes with one
# plain summary line ("N passed, N failed").  Exit status 1 on any failure.
args <- commandArgs(TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
suppressPackageStartupMessages(library(testthat))
# The full suite, including the tests that start child R processes.
Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir(dir, package = "Quorvane", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
