# R can jump out of a routine: an interrupt taken inside one of R's own
# functions that the sampler calls (the generator's state is saved into an R
# vector), or an R error raised there (options(warn = 2) turns the generator's
# warning about a damaged .Random.seed into one).  No jump may leave the
# sampler's work storage behind.
#
# The sampler loads and saves R's generator state once per run, outside its
# C++ objects, so that no R call that can jump runs while they own memory.
# These tests hold it to that.  QV_UNWIND_TESTS=0 skips them.  Run alone:
#   R_LIBS=$PWD/build/rlib Rscript -e \
#     'testthat::test_file("tests/testthat/test-unwind.R", package = "Quorvane", load_package = "installed")'
# (from the repository's root, after make install).  The R-error case starts
# its own child under valgrind; under tools/valgrind.sh and tools/sanitize-r.sh
# it runs in the traced process itself.

skip_unless_unwind <- function() {
  skip_on_cran()  # child processes, signals and valgrind
  skip_if(identical(Sys.getenv("QV_UNWIND_TESTS"), "0"), "QV_UNWIND_TESTS=0")
}

sanitized <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"))

# The resident set of a process, in kB, from /proc.
vmrss_kb <- function(pid = Sys.getpid()) {
  s <- readLines(sprintf("/proc/%d/status", pid))
  as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+).*$", "\\1", s[startsWith(s, "VmRSS:")]))
}

test_that("ten interrupts of a fitting child R leave its resident memory where it was", {
  skip_unless_unwind()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(nzchar(Sys.getenv("QV_VALGRIND")), "a fit at n = 20000 is not run under valgrind")
  dir <- tempfile("qvint"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  status <- file.path(dir, "status")
  # The child notes every step in `status`, one line each.  R takes a pending
  # interrupt at its next garbage collection; a small heap that does not grow
  # (R_VSIZE, R_GC_MEM_GROW) makes the generator's state vectors, which the
  # bridge allocates around every batch of draws, collect every tenth of a
  # second or so, so that nearly every interrupt is taken inside a call.
  # Either way it ends up in the handler of the loop around the calls.
  writeLines(c(child_preamble(),
    sprintf("status <- %s", deparse1(status)),
    "note <- function(...) cat(paste(...), '\\n', sep = '', file = status, append = TRUE)",
    sprintf("vmrss_kb <- %s", paste(deparse(vmrss_kb), collapse = "\n")),
    "note('pid', Sys.getpid())",
    "a <- sampler_fixture(nobs = 20000L, nbins = 50L, niter = 2000L)",
    "t0 <- proc.time()[[3]]",
    "for (k in 1:2) invisible(run_fptrc(a))",  # the allocator grows in the first two
    "note('seconds', (proc.time()[[3]] - t0) / 2)",
    "invisible(gc()); invisible(gc())",
    "note('rss0', vmrss_kb())",
    "nint <- 0L",
    "repeat {",
    "  tryCatch(repeat { note('start'); invisible(run_fptrc(a)) },",
    "           interrupt = function(e) NULL)",
    "  nint <- nint + 1L",
    "  note('interrupted', nint)",
    "  if (nint == 10L) break",
    "}",
    "invisible(gc()); invisible(gc())",
    "note('rss1', vmrss_kb())"), file.path(dir, "child.R"))
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(file.path(dir, "child.R"))),
          stdout = file.path(dir, "out"), stderr = file.path(dir, "out"), wait = FALSE,
          env = c("R_VSIZE=8M", "R_GC_MEM_GROW=0"))
  lines <- function() if (file.exists(status)) readLines(status, warn = FALSE) else character(0)
  value <- function(key) {
    l <- grep(paste0("^", key, " "), lines(), value = TRUE)
    if (length(l)) as.numeric(sub("^[^ ]+ ", "", l[length(l)])) else NA_real_
  }
  # waits until cond() holds, for at most `secs` seconds
  await <- function(cond, what, secs = 120) {
    t0 <- Sys.time()
    while (!cond()) {
      if (as.numeric(Sys.time() - t0, units = "secs") > secs) {
        out <- if (file.exists(file.path(dir, "out"))) readLines(file.path(dir, "out")) else ""
        stop(sprintf("the child did not reach %s; its notes:\n%s\nits output:\n%s", what,
                     paste(lines(), collapse = "\n"), paste(utils::tail(out, 20), collapse = "\n")))
      }
      Sys.sleep(0.02)
    }
  }
  await(function() !is.na(value("pid")), "its start")
  pid <- value("pid")
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  await(function() !is.na(value("rss0")), "the first measurement")
  secs <- value("seconds")
  set.seed(2)
  for (k in 1:10) {
    # a new call has begun since the last interrupt was taken
    await(function() {
      l <- lines()
      last_int <- max(c(0L, grep("^interrupted ", l)))
      any(grep("^start", l) > last_int)
    }, sprintf("a call after interrupt %d", k - 1L))
    Sys.sleep(runif(1, 0.1, 0.9) * secs)
    tools::pskill(pid, tools::SIGINT)
    await(function() isTRUE(value("interrupted") == k), sprintf("interrupt %d", k))
  }
  await(function() !is.na(value("rss1")), "the last measurement")
  # Under AddressSanitizer (tools/sanitize-r.sh) the child is sanitized too and
  # any fault of the unwinding is a report there; its allocator keeps freed
  # blocks in quarantine, so the resident set says nothing.
  if (sanitized()) {
    expect_identical(value("interrupted"), 10)
    return(invisible())
  }
  rss0 <- value("rss0"); rss1 <- value("rss1")
  # A run's work storage at n = 20000 is 6 to 8 MB; ten of them lost add 60 MB
  # or more.  Without interrupts the resident set stays flat after the first
  # two calls.
  expect_lt(rss1 - rss0, 16 * 1024,
            label = sprintf("resident memory growth %.1f MB (from %.1f MB)", (rss1 - rss0) / 1024,
                            rss0 / 1024))
})

# The records of a memcheck log (blank-line separated, "==pid== " stripped)
# whose stack passes through the library: its shared object or one of its
# source files (the package is built with -g).
memcheck_records <- function(log) {
  l <- sub("^==[0-9]+== ?", "", readLines(log, warn = FALSE))
  recs <- split(l, cumsum(!nzchar(l)))
  recs <- vapply(recs, function(r) paste(r[nzchar(r)], collapse = "\n"), "")
  ours <- grepl("(at|by) 0x", recs) &
    grepl("Quorvane\\.so|\\((fptrc|mhstep|progress|evaluator|logpost|batchmath|dense|bridge|host_r|uniform|bsplines|penalty|init)\\.(cpp|h):[0-9]+\\)", recs)
  unname(recs[ours])
}

# A .Random.seed of type double is ignored with a warning when the first draw
# loads the generator's state; under options(warn = 2) that warning is an R
# error, raised after the run has set up its work storage.  Three runs, each
# with an additive term in both parts, then one that runs through.
error_runs <- c(
  "a <- sampler_fixture(nobs = 200L, niter = 50L)",
  "msgs <- vapply(1:3, function(k) {",
  "  suppressWarnings(set.seed(k))",
  "  assign('.Random.seed', as.double(.Random.seed), envir = globalenv())",
  "  op <- options(warn = 2); on.exit(options(op))",
  "  tryCatch({ run_fptrc(a); 'no error' }, error = function(e) conditionMessage(e))",
  "}, '')",
  "suppressWarnings(set.seed(1))",
  "list(msgs = msgs, ok = run_fptrc(a))")

test_that("an R error raised inside a run leaves no block behind under valgrind", {
  skip_unless_unwind()
  check <- function(res) {
    expect_match(res$msgs, "Random.seed", all = TRUE)
    expect_false(anyNA(unlist(res$ok)))
  }
  if (nzchar(Sys.getenv("QV_VALGRIND")) || sanitized()) {
    # tools/valgrind.sh or tools/sanitize-r.sh: this process is traced, and
    # the memcheck log or the sanitizer's reports tell
    check(eval(parse(text = error_runs), new.env()))
    return(invisible())
  }
  skip_if(!nzchar(Sys.which("valgrind")), "valgrind is not installed (tools/setup.sh valgrind)")
  dir <- tempfile("qvvg"); dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "memcheck.log")
  writeLines(c(child_preamble(),
               sprintf("saveRDS(local({%s}), %s)", paste(error_runs, collapse = "\n"),
                       deparse1(file.path(dir, "out.rds")))),
             file.path(dir, "run.R"))
  vg <- sprintf(paste("valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite",
                      "--errors-for-leak-kinds=definite --num-callers=12 --log-file=%s"), log)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("-d", shQuote(vg), "--vanilla", "--no-echo", "-f", shQuote(file.path(dir, "run.R"))),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(file.path(dir, "out.rds")))
    stop("the child R under valgrind failed:\n", paste(utils::tail(out, 20), collapse = "\n"))
  check(readRDS(file.path(dir, "out.rds")))
  expect_match(paste(readLines(log), collapse = "\n"), "ERROR SUMMARY")
  recs <- memcheck_records(log)
  expect_identical(length(recs), 0L,
                   label = paste(c("memcheck records through the library:",
                                   substr(recs, 1, 600)), collapse = "\n\n"))
})
