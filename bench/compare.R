# Two runs of the benchmarks side by side: every figure of the first run
# (A) next to the same figure (script, case and measure) of the second (B),
# with the ratio B / A where both are numbers, and the runs' commit, date,
# cores and settings above each script's table.
#   Rscript bench/compare.R A B [PATTERN]
# A and B are results files (bench/results.R, bench/results.h: build/bench/*.csv)
# or folders of them, whose files of the same name are compared.  PATTERN, a
# regular expression, keeps the rows whose case or measure matches it.
# Figures in one run only are listed with the other side empty.
# Keep a run to compare against later, e.g.:
#   make bench BENCH_DIR=build/bench-before      (or copy build/bench/*.csv)
#   ... change the code ...
#   make bench && Rscript bench/compare.R build/bench-before build/bench
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/compare.R A B [PATTERN]  (files or folders of results)")
pattern <- if (length(args) >= 3L) args[3L] else ""
options(width = 200)

cols <- c("script", "case", "measure", "value", "settings", "commit", "date", "cores")
read_run <- function(file) {
  d <- tryCatch(utils::read.csv(file, colClasses = "character", check.names = FALSE), error = function(e) NULL)
  if (is.null(d) || !all(cols %in% names(d))) return(NULL)  # not a results file (e.g. Google Benchmark's own)
  d
}
files <- function(path) {
  if (dir.exists(path)) {
    f <- list.files(path, pattern = "\\.csv$", full.names = TRUE)
    f <- f[!grepl("\\.gbench\\.csv$", f)]  # Google Benchmark's own output
    stats::setNames(f, basename(f))
  } else stats::setNames(path, basename(path))
}
fa <- files(args[1L]); fb <- files(args[2L])
if (dir.exists(args[1L]) && dir.exists(args[2L])) {
  both <- intersect(names(fa), names(fb))
  for (f in setdiff(union(names(fa), names(fb)), both)) cat(sprintf("(%s: in one run only)\n", f))
  pairs <- lapply(both, function(f) c(fa[[f]], fb[[f]]))
} else {
  if (length(fa) != 1L || length(fb) != 1L) stop("compare: give two files or two folders")
  pairs <- list(c(fa[[1L]], fb[[1L]]))
}

num <- function(x) suppressWarnings(as.numeric(x))
run_line <- function(d) {
  first <- d[1L, ]
  sprintf("commit %s, %s, %s cores; %s", first$commit, first$date, first$cores,
          if (nzchar(first$settings)) first$settings else "no settings recorded")
}
for (p in pairs) {
  a <- read_run(p[1L]); b <- read_run(p[2L])
  if (is.null(a) || is.null(b)) next
  key <- function(d) paste(d$script, d$case, d$measure, sep = "\r")
  ka <- key(a); kb <- key(b)
  keys <- c(ka, setdiff(kb, ka))
  va <- a$value[match(keys, ka)]; vb <- b$value[match(keys, kb)]
  parts <- do.call(rbind, strsplit(keys, "\r", fixed = TRUE))
  ratio <- num(vb) / num(va)
  tab <- data.frame(case = parts[, 2L], measure = parts[, 3L], A = ifelse(is.na(va), "", va),
                    B = ifelse(is.na(vb), "", vb),
                    `B / A` = ifelse(is.finite(ratio), sprintf("%.3f", ratio),
                                     ifelse(!is.na(va) & !is.na(vb) & is.na(num(va)),
                                            ifelse(va == vb, "same", "differs"), "")),
                    check.names = FALSE)
  if (nzchar(pattern)) tab <- tab[grepl(pattern, tab$case) | grepl(pattern, tab$measure), , drop = FALSE]
  cat(sprintf("=== %s ===\nA: %s (%s)\nB: %s (%s)\n", a$script[1L], run_line(a), p[1L], run_line(b), p[2L]))
  if (!identical(a$settings[1L], b$settings[1L])) cat("(the two runs' settings differ)\n")
  print(tab, row.names = FALSE, right = FALSE)
  cat("\n")
}
