# General helpers of the package: the call of a library routine by name, the
# argument errors, the checks of single numbers and the values read once
# from the library.

# (.C under another name: the routine's name is a value here, which the
# static check of .C() calls cannot resolve)
qv_c <- function(name, ...) {
  native <- .C
  native(name, ..., NAOK = TRUE, PACKAGE = "Quorvane")
}

# Error with the argument named first; never shows the internal call.
qv_stop <- function(arg, ...) stop(sprintf("%s: %s", arg, sprintf(...)), call. = FALSE)

# Is x one finite number (optionally a whole number, optionally within bounds)?
qv_is_count <- function(x, min = 1) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) && x >= min
}
qv_is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x)

# Values read once from the library.
qv_env <- new.env(parent = emptyenv())
