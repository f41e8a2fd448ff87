# The chains of a fit through the future framework: one future per chain,
# evaluated under whatever future::plan() the session set (sequential by
# default; multisession, a cluster or a scheduler run them in parallel).
#
# Every random number of a chain follows from the fit's seed and the chain
# number alone, wherever the chain runs:
# - R's generator (the starting point, the uniform generator's words and
#   every normal and gamma draw of the sampler) starts chain c from the c-th
#   L'Ecuyer-CMRG stream derived from seed.  The streams carry their
#   generator kinds (L'Ecuyer-CMRG, inversion normals, rejection sampling),
#   so neither the session's RNGkind() nor a worker's defaults enter.
# - The library's internal uniform generator, which decides the
#   acceptances, is set at the start of the chain from eight words drawn from
#   that stream (qv_seed_uniform), so two chains in two fresh processes do
#   not share their acceptance uniforms.

# One stream per chain: the state after set.seed(seed) under L'Ecuyer-CMRG,
# advanced by parallel::nextRNGStream once per chain.  Changes the session's
# generator; ptcure() puts it back.
qv_chain_streams <- function(seed, chains) {
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  out <- vector("list", chains)
  for (c in seq_len(chains)) {
    s <- parallel::nextRNGStream(s)
    out[[c]] <- s
  }
  out
}

# A message that the future framework relays as soon as it is signalled
# (sequential runs: at once; workers: when the main process next polls them),
# not only once every chain is done.
qv_progress_message <- function(text) {
  cond <- structure(class = c("immediateCondition", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL))
  message(cond)
}

# One chain, as a future evaluates it: R's generator already holds the
# chain's stream (future.seed).  Returns the kept draws (on the covariates'
# own scale), the acceptance rates after warmup and the sampler's time split
# into warmup and sampling.
qv_chain_job <- function(c, d, st, control, iter, warmup, keep, chains) {
  qv_seed_uniform(qv_uniform_words())
  init <- qv_chain_init(d, st, control)
  qv_check_start(d, init, c)
  t0 <- proc.time()[["elapsed"]]
  ch <- qv_untransform_chain(qv_run_chain(d, st, init, iter, warmup), d$transform)
  qv_check_chain(ch, c, warmup, iter)
  # every iteration costs the same (four log-posterior evaluations)
  time <- (proc.time()[["elapsed"]] - t0) * c(warmup, iter - warmup) / iter
  accept <- rowMeans(ch$accept[, seq.int(warmup + 1L, iter), drop = FALSE])
  qv_progress_message(sprintf("ptcure: chain %d of %d finished (acceptance: latency %.2f, cure %.2f, regression %.2f)",
                              c, chains, accept[1L], accept[2L], accept[3L]))
  list(draws = qv_chain_draws(d, ch, keep), accept = accept, time = time)
}

# A chain as a worker starts it.  The worker may not have the library this
# session loaded Quorvane from on its path (a cluster started without
# R_LIBS): that library goes first on the path before the namespace is
# loaded.  The function's environment is the base environment, so that
# neither it nor the future that carries it asks for Quorvane before then.
qv_worker_chain <- function(c, lib, ...) {
  if (!is.na(lib) && dir.exists(lib)) .libPaths(unique(c(lib, .libPaths())))
  ns <- tryCatch(loadNamespace("Quorvane"), error = function(e)
    stop(sprintf(paste0("ptcure: a future worker could not load Quorvane (%s). This session loaded it from %s; ",
                        "install the package where the workers find it, or start them with that library, ",
                        "e.g. plan(cluster, workers = ..., rscript_libs = c(\"%s\", \"*\")) or R_LIBS=%s"),
                 conditionMessage(e), lib, lib, lib), call. = FALSE))
  get("qv_chain_job", envir = ns)(c, ...)
}
environment(qv_worker_chain) <- baseenv()

# Every chain of a fit, in chain order.
qv_run_chains <- function(d, st, control, iter, warmup, keep, seed, chains) {
  streams <- qv_chain_streams(seed, chains)
  # the terms carry the formula's environment, which the chains do not need
  # and which would travel to every worker
  d$cureterms <- NULL
  d$latterms <- NULL
  lib <- dirname(getNamespaceInfo("Quorvane", "path"))
  future.apply::future_lapply(seq_len(chains), qv_worker_chain, lib = lib, d = d, st = st,
                              control = control, iter = iter, warmup = warmup, keep = keep, chains = chains,
                              future.seed = streams, future.chunk.size = 1L,
                              future.label = "ptcure-chain-%d")
}
