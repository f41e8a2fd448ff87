# update(): the fit's call with formulas changed through update.formula()
# (formula. for the latency formula, cure = for the cure formula, where "."
# stands for the fitted terms) and other arguments replaced, run again.

update.ptcure <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call))
    qv_stop("object", "the fit holds no call to update; fit it with ptcure() again")
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    if (!inherits(formula., "formula"))
      qv_stop("formula.", "must be a formula such as . ~ . - x (got an object of class '%s')", class(formula.)[1L])
    call$formula <- stats::update.formula(object$formula, formula.)
  }
  if (!is.null(extras$cure)) {
    cu <- eval(extras$cure, parent.frame())
    if (!inherits(cu, "formula") || length(cu) != 2L)
      qv_stop("cure", "must be a one-sided formula such as ~ . - x (got %s)", deparse(extras$cure)[1L])
    extras$cure <- stats::update.formula(object$cureformula, cu)
  }
  for (nm in names(extras)) call[nm] <- list(extras[[nm]])
  if (evaluate) eval(call, parent.frame()) else call
}
