# The results of a benchmark script as data: one CSV file per script,
# build/bench/<script>.csv (or $QV_BENCH_DIR/<script>.csv), one row per
# figure, rewritten by every run.  Columns:
#   script    the script's name (fit, model, agree, ...)
#   case      what was measured (a data set, a size, a parameter, ...)
#   measure   which figure of it (seconds, ess_per_s, z, ...)
#   value     the figure (numbers to 7 significant digits; a few are words: TRUE, a message)
#   settings  the run's settings that change the figures (iterations, seeds, ...)
#   commit    git rev-parse --short HEAD of the tree, when there is one
#   date      the end of the run, UTC
#   cores     the machine's cores (parallel::detectCores())
# bench/compare.R prints two runs side by side.
#
# Sourced by the scripts of bench/; the script itself is the one Rscript runs.
qv_bench_script <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) sub("\\.R$", "", basename(sub("^--file=", "", f[1L]))) else "interactive"
})
qv_bench_root <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(file.path(if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench", ".."), mustWork = FALSE)
})

# A wide table as rows of the results: every column of `measures` a measure,
# the columns of `case` (pasted with " ") the case, `prefix` before each case.
qv_bench_rows <- function(tab, case, measures = setdiff(names(tab), case), prefix = NULL) {
  tab <- as.data.frame(tab, check.names = FALSE, stringsAsFactors = FALSE)
  label <- do.call(paste, unname(as.list(tab[case])))
  if (length(prefix)) label <- paste(prefix, label)
  do.call(rbind, lapply(measures, function(m)
    data.frame(case = label, measure = m, value = qv_bench_value(tab[[m]]), stringsAsFactors = FALSE)))
}

# Named figures of one case as rows: qv_bench_figures("n = 2000", seconds = 1.2, iterations = 750).
qv_bench_figures <- function(case, ...) {
  v <- list(...)
  data.frame(case = case, measure = names(v), value = vapply(v, qv_bench_value, ""), stringsAsFactors = FALSE,
             row.names = NULL)
}

qv_bench_value <- function(x) {
  x <- unname(unlist(x))
  if (is.numeric(x)) ifelse(is.na(x), "NA", trimws(formatC(x, digits = 7, format = "g")))
  else ifelse(is.na(x), "NA", as.character(x))
}

# Writes the rows (a data frame of case, measure, value, or a list of such)
# with the run's commit, date and cores; returns the file's path.
qv_bench_csv <- function(rows, settings = "", script = qv_bench_script) {
  if (!is.data.frame(rows)) rows <- do.call(rbind, rows)
  dir <- Sys.getenv("QV_BENCH_DIR", file.path(qv_bench_root, "build", "bench"))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  commit <- tryCatch(suppressWarnings(system2("git", c("-C", shQuote(qv_bench_root), "rev-parse", "--short", "HEAD"),
                                              stdout = TRUE, stderr = FALSE)), error = function(e) character(0))
  if (!length(commit) || !is.null(attr(commit, "status"))) commit <- NA_character_
  out <- data.frame(script = script, case = rows$case, measure = rows$measure, value = rows$value,
                    settings = settings, commit = commit[1L],
                    date = format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"),
                    cores = parallel::detectCores(), stringsAsFactors = FALSE)
  file <- file.path(dir, paste0(script, ".csv"))
  utils::write.csv(out, file, row.names = FALSE)
  cat(sprintf("results: %s (%d figures)\n", file, nrow(out)))
  invisible(file)
}
