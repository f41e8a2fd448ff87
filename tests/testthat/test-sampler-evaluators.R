# fptrc_ evaluates the log posterior by reusing what a proposal leaves
# unchanged; fptrcplain_ is the same run with the plain definition at every
# evaluation.  From the same generator states both must write the same chains,
# bit for bit.

test_that("fptrc_ and fptrcplain_ write the same chains bit for bit", {
  cases <- evaluator_cases()
  # each routine in a fresh process, so that both start from the same words
  # of the internal uniform generator; R's seed is set before every case
  code <- function(routine) c(
    "lapply(cases, function(a) {",
    sprintf("  set.seed(42); out <- run_fptrc(a, routine = '%s')", routine),
    "  c(out, list(seed = .Random.seed))",
    "})")
  fast <- run_fresh(code("fptrc_"), list(cases = cases))
  plain <- run_fresh(code("fptrcplain_"), list(cases = cases))
  for (nm in names(cases)) {
    for (ch in c(fptrc_outputs, "seed"))
      expect_true(identical(fast[[nm]][[ch]], plain[[nm]][[ch]], num.eq = FALSE),
                  info = paste(nm, ch))  # bitwise: -0.0 and +0.0 differ
    expect_false(anyNA(fast[[nm]]$acceptchain), info = nm)
  }
  # the spline cases accept and reject in every block
  acc <- matrix(fast$spline_designs$acceptchain, 3)
  expect_true(all(rowSums(acc) > 0 & rowSums(acc) < ncol(acc)))
})
