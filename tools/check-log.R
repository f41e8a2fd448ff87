# Reads R CMD check's log and fails on every ERROR, WARNING and NOTE except
# the one NOTE that the library's required behaviour brings: the progress
# report flushes the C library's stdout stream before it writes to descriptor
# 1 (so that output printed earlier through the stream comes first), which
# the compiled-code check reports as a use of 'stdout' in sampler/progress.o.
args <- commandArgs(TRUE)
log <- readLines(args[1], warn = FALSE)
heads <- grep("^\\* ", log)
bad <- character(0)
for (k in seq_along(heads)) {
  h <- log[heads[k]]
  if (!grepl("\\.\\.\\. (\\[[^]]*\\] )?(NOTE|WARNING|ERROR)$", h)) next
  end <- if (k < length(heads)) heads[k + 1L] - 1L else length(log)
  body <- log[seq.int(heads[k] + 1L, length.out = max(0L, end - heads[k]))]
  if (grepl("checking compiled code \\.\\.\\. NOTE$", h)) {
    found <- grep("^\\s*Found ", body, value = TRUE)
    objects <- grep("^\\s*Objects?: ", body, value = TRUE)
    if (length(found) && all(grepl("Found .stdout., possibly from .stdout. \\(C\\)", found)) &&
        all(grepl("Object: .sampler/progress\\.o.$", objects))) {
      cat("check: allowed NOTE:", h, "(the progress report's flush of stdout)\n")
      next
    }
  }
  bad <- c(bad, h, body)
}
if (!any(grepl("^Status: ", log))) bad <- c(bad, "R CMD check did not finish")
if (length(bad)) {
  cat("check: R CMD check reported problems:\n", paste(bad, collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("check: R CMD check --as-cran clean (no ERROR, WARNING or NOTE but the allowed one)\n")
