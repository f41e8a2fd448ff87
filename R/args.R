# Arguments that methods take through "...": those they do not know are
# errors (an R user would otherwise believe they took effect), and the
# subset of draws that ndraws asks for.

# Stops at the first argument of dots that fun() does not take, with a hint
# for the usual ones (hints, by name) or the nearest known name.
qv_check_dots <- function(dots, fun, known, hints = character(0)) {
  if (!length(dots)) return(invisible())
  nms <- names(dots)
  if (is.null(nms) || any(nms == ""))
    qv_stop("...", "%s() takes its arguments by name (%s); got an unnamed extra argument", fun,
            paste(known, collapse = ", "))
  for (nm in nms) {
    hint <- if (nm %in% names(hints)) hints[[nm]] else {
      d <- utils::adist(nm, known, ignore.case = TRUE)[1L, ]
      if (length(d) && min(d) <= 2L) sprintf("did you mean %s?", known[which.min(d)])
      else sprintf("its arguments are %s", paste(known, collapse = ", "))
    }
    qv_stop(nm, "%s() has no such argument; %s", fun, hint)
  }
}

# The rows of ndraws draws out of n, evenly spaced over the chains one after
# the other (deterministic: the same subset at every call); all of them for
# ndraws = NULL.
qv_ndraws_index <- function(ndraws, n) {
  if (is.null(ndraws)) return(NULL)
  if (!qv_is_count(ndraws, 1) || ndraws > n)
    qv_stop("ndraws", "must be NULL (every draw) or a whole number from 1 to the fit's %d draws (got %s)", n,
            paste(format(ndraws), collapse = " "))
  if (ndraws == n) return(NULL)
  as.integer(round(seq(1, n, length.out = ndraws)))
}

# The coefficients of qv_draw_parts() at the draws that ndraws picks; the
# picked rows in $subset (NULL: every draw).
qv_subset_parts <- function(p, ndraws) {
  idx <- qv_ndraws_index(ndraws, p$ndraws)
  if (is.null(idx)) return(p)
  p <- qv_parts_rows(p, idx)
  p$subset <- idx
  p
}

# The coefficients of qv_draw_parts() at the draws idx.
qv_parts_rows <- function(p, idx) {
  for (m in c("beta", "gamma", "acure", "alat", "phi")) p[[m]] <- p[[m]][idx, , drop = FALSE]
  p$ndraws <- length(idx)
  p
}
