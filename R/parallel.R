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

# The uniform generator's eight words, as unifseed_ takes them back.
qv_uniform_state <- function() qv_c("unifstate_", words = double(8))$words

# One round of one chain, as a future evaluates it: n more iterations from
# where the chain stopped (its sampler state, R's generator state and the
# uniform generator's words travel with it, so a chain run in rounds is one
# chain, whichever process runs each round).  The first round starts the
# chain: R's generator then holds the chain's stream (future.seed), from
# which the uniform generator's words and the starting point are drawn.  The
# iterations up to `warmup` adapt the proposal scales; of those after it,
# iterations warmup + 1, warmup + 1 + thin, ... are kept.  Returns the chain's new state, the kept
# draws (on the covariates' own scale), the acceptance counts and the time
# of the round's warmup and sampling iterations.
qv_chain_job <- function(c, jobs, d, st, control, warmup, thin) {
  cs <- jobs[[c]]$cs
  assign(".Random.seed", jobs[[c]]$rng, envir = globalenv())
  if (is.null(cs)) {
    qv_seed_uniform(qv_uniform_words())
    init <- qv_chain_init(d, st, control)
    qv_check_start(d, init, c)
    cs <- list(state = qv_state_vector(init$par, init$tau, st$scales), done = 0L)
  } else {
    qv_seed_uniform(cs$unif)
  }
  n <- jobs[[c]]$n
  from <- cs$done
  nw <- max(0L, min(n, warmup - from))
  ns <- n - nw
  time <- c(warmup = 0, sampling = 0)
  if (nw > 0L) {
    t0 <- proc.time()[["elapsed"]]
    cs$state <- qv_run_segment(d, st$laplace, cs$state, nw, from, warmup, 0L)$state
    time[["warmup"]] <- proc.time()[["elapsed"]] - t0
  }
  draws <- NULL
  accept <- c(0, 0, 0)
  if (ns > 0L) {
    t0 <- proc.time()[["elapsed"]]
    # the sampler keeps the multiples of thin of its iteration count, and
    # adapts below nadapt: shifted so that warmup + 1 is kept, without
    # adaptation
    seg <- qv_run_segment(d, st$laplace, cs$state, ns, from + nw - warmup - 1L + thin, 0L, thin)
    cs$state <- seg$state
    accept <- seg$accept
    draws <- qv_chain_draws(d, qv_untransform_chain(seg, d$transform))
    time[["sampling"]] <- proc.time()[["elapsed"]] - t0
  }
  cs$done <- from + n
  cs$rng <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  cs$unif <- qv_uniform_state()
  list(cs = cs, draws = draws, accept = accept, nsampled = ns, time = time)
}

# R-hat and the bulk- and tail-ESS of the named variables over every chain
# (draws: one iterations x variables matrix per chain).
qv_diagnostics <- function(draws, variables) {
  out <- matrix(NA_real_, length(variables), 3L, dimnames = list(variables, c("rhat", "ess_bulk", "ess_tail")))
  if (!length(draws) || nrow(draws[[1L]]) < 4L) return(out)
  for (v in variables) {
    x <- vapply(draws, function(m) m[, v], double(nrow(draws[[1L]])))
    if (!is.matrix(x)) x <- matrix(x, ncol = length(draws))
    if (!all(is.finite(x))) next
    # posterior caps an ESS above draws x log10(draws) (antithetic NUTS
    # draws of a short run reach it) and says so: the capped value is the
    # one the stopping rule wants, the note is not for the user
    out[v, ] <- withCallingHandlers(c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x)),
                                    warning = function(w) {
                                      if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE))
                                        invokeRestart("muffleWarning")
                                    })
  }
  out
}

# A chain as a worker starts it.  The worker may not have the library this
# session loaded Quorvane from on its path (a cluster started without
# R_LIBS): that library goes first on the path before the namespace is
# loaded.  The function's environment is the base environment, so that
# neither it nor the future that carries it asks for Quorvane before then.
qv_worker_chain <- function(c, lib, job = "qv_chain_job", ...) {
  if (!is.na(lib) && dir.exists(lib)) .libPaths(unique(c(lib, .libPaths())))
  ns <- tryCatch(loadNamespace("Quorvane"), error = function(e)
    stop(sprintf(paste0("ptcure: a future worker could not load Quorvane (%s). This session loaded it from %s; ",
                        "install the package where the workers find it, or start them with that library, ",
                        "e.g. plan(cluster, workers = ..., rscript_libs = c(\"%s\", \"*\")) or R_LIBS=%s"),
                 conditionMessage(e), lib, lib, lib), call. = FALSE))
  get(job, envir = ns)(c, ...)
}
environment(qv_worker_chain) <- baseenv()

# What falls short of the stopping rule, as text (empty when nothing does).
qv_shortfall <- function(dg, rhat, ess) {
  out <- character(0)
  worst <- function(col, dir) {
    v <- dg[, col]
    if (all(is.na(v))) return(NULL)
    i <- if (dir > 0) which.max(v) else which.min(v)
    list(name = rownames(dg)[i], value = v[[i]])
  }
  if (anyNA(dg[, "rhat"])) {
    out <- c(out, sprintf("non-finite draws in %s", paste(rownames(dg)[is.na(dg[, "rhat"])], collapse = ", ")))
  }
  r <- worst("rhat", 1)
  if (!is.null(r) && r$value > rhat) out <- c(out, sprintf("R-hat %.3f for %s (at most %g)", r$value, r$name, rhat))
  for (col in c("ess_bulk", "ess_tail")) {
    e <- worst(col, -1)
    if (!is.null(e) && e$value < ess)
      out <- c(out, sprintf("%s-ESS %.0f for %s (at least %g)", sub("ess_", "", col), e$value, e$name, ess))
  }
  out
}

# The length of a round in seconds: short enough that Ctrl-C, taken between
# two chains' segments, acts at once, long enough that the rounds' overhead
# (the futures, the diagnostics) stays small.
qv_round_seconds <- 0.8

# Every chain of a fit, in rounds: each round runs every chain for a number
# of iterations chosen so that a round takes about qv_round_seconds, so
# that R regains control often (Ctrl-C stops the fit between rounds) and can
# report progress.  With iter given, the chains run iter iterations.  Without
# it they run until every variable in `check` has R-hat <= control$rhat and
# bulk- and tail-ESS >= control$ess, or until control$max_iter iterations or
# control$max_time seconds; the kept draws are then thinned as they come (the
# thinning doubles whenever a chain holds more than 2000), so that memory
# stays bounded however long the run; the rule is first checked after
# min_sampled iterations after warmup.  `job` names the function that runs
# one round of one chain: qv_chain_job (Metropolis) or qv_chain_job_nuts; a
# job may return per-draw sampler values (`sampler`, thinned with the draws)
# and counts over its iterations (`counts`, summed).
qv_run_chains <- function(d, st, control, iter, warmup, thin, seed, chains, check, progress,
                          job = "qv_chain_job", min_sampled = 1000) {
  streams <- qv_chain_streams(seed, chains)
  # the terms carry the formula's environment, which the chains do not need
  # and which would travel to every worker
  d$cureterms <- NULL
  d$latterms <- NULL
  auto <- is.null(iter)
  total <- if (auto) control$max_iter else iter
  sequential <- inherits(future::plan("next"), "sequential")
  lib <- dirname(getNamespaceInfo("Quorvane", "path"))
  cs <- vector("list", chains)
  draws <- vector("list", chains)
  sampler <- vector("list", chains)
  counts <- NULL
  kept <- integer(0)   # run iteration of every kept draw
  accept <- matrix(0, chains, 3L)
  nsampled <- 0
  time <- matrix(0, chains, 2L)
  done <- 0L
  n <- min(200L, total)
  t0 <- proc.time()[["elapsed"]]
  last_report <- t0
  dg <- NULL
  status <- "iter"
  # Where the stopping rule is checked: at run iterations that follow from
  # the warmup alone (min_sampled iterations after it, then 25% more each
  # time, at least min_sampled), never at a point that the rounds' timing chose, so that
  # a run that stops because its chains agree stops at the same iteration
  # whatever the machine: the same seed gives the same draws.
  next_check <- warmup + as.integer(min_sampled)
  repeat {
    n <- as.integer(min(n, total - done, if (auto) next_check - done else Inf))
    seeds <- if (done == 0L) streams else lapply(cs, `[[`, "rng")
    jobs <- lapply(seq_len(chains), function(c) list(cs = cs[[c]], n = n, rng = seeds[[c]]))
    tr <- proc.time()[["elapsed"]]
    res <- if (sequential) {
      # in this process, chain after chain: an interrupt acts between two of them
      lapply(seq_len(chains), get(job), jobs = jobs, d = d, st = st, control = control,
             warmup = warmup, thin = thin)
    } else {
      future.apply::future_lapply(seq_len(chains), qv_worker_chain, lib = lib, job = job, jobs = jobs, d = d,
                                  st = st, control = control, warmup = warmup, thin = thin,
                                  future.seed = seeds, future.chunk.size = 1L,
                                  future.label = "ptcure-chain-%d")
    }
    round_time <- proc.time()[["elapsed"]] - tr
    for (c in seq_len(chains)) {
      r <- res[[c]]
      cs[[c]] <- r$cs
      if (!is.null(r$draws)) draws[[c]] <- rbind(draws[[c]], r$draws)
      if (!is.null(r$sampler)) sampler[[c]] <- rbind(sampler[[c]], r$sampler)
      if (!is.null(r$counts)) {
        if (is.null(counts)) counts <- matrix(0, chains, length(r$counts), dimnames = list(NULL, names(r$counts)))
        counts[c, ] <- counts[c, ] + r$counts
      }
      accept[c, ] <- accept[c, ] + r$accept
      time[c, ] <- time[c, ] + r$time
    }
    from <- max(done, warmup)
    done <- done + n
    nsampled <- nsampled + res[[1L]]$nsampled
    if (done > from) {
      first <- warmup + 1L + thin * ((from - warmup + thin - 1L) %/% thin)
      if (first <= done) kept <- c(kept, seq.int(first, done, by = thin))
    }
    while (auto && length(kept) > 2000L) {
      thin <- 2L * thin
      keep <- (kept - warmup - 1L) %% thin == 0L
      kept <- kept[keep]
      draws <- lapply(draws, function(m) m[keep, , drop = FALSE])
      sampler <- lapply(sampler, function(m) if (is.null(m)) m else m[keep, , drop = FALSE])
    }
    elapsed <- proc.time()[["elapsed"]] - t0
    at_check <- auto && done == next_check
    if (done > warmup && length(kept) >= 4L && (at_check || (!auto && done >= total)))
      dg <- qv_diagnostics(draws, check)
    if (at_check) {
      if (!length(qv_shortfall(dg, control$rhat, control$ess))) {
        status <- "converged"
        break
      }
      next_check <- min(.Machine$integer.max,
                        done + max(as.integer(min_sampled), as.integer(ceiling(0.25 * (done - warmup)))))
    }
    if (done >= total) {
      status <- if (auto) "max_iter" else "iter"
      break
    }
    if (auto && elapsed >= control$max_time) {
      status <- "max_time"
      break
    }
    if (progress && proc.time()[["elapsed"]] - last_report >= 5) {
      qv_report_progress(done, total, warmup, chains, dg, control, auto, elapsed, round_time / n, nsampled)
      last_report <- proc.time()[["elapsed"]]
    }
    # the next round: about `qv_round_seconds`, at most eight times this one
    n <- as.integer(max(50, min(8 * n, n * qv_round_seconds / max(round_time, 1e-3), 1e7)))
  }
  if (progress)
    message(sprintf("ptcure: %d chain%s of %d iterations (warmup %d) in %.1f s", chains,
                    if (chains > 1L) "s" else "", done, warmup, proc.time()[["elapsed"]] - t0))
  list(draws = draws, accept = accept / max(nsampled, 1), nsampled = nsampled, time = time, iter = done,
       thin = thin, kept = kept, diagnostics = dg, status = status, sampler = sampler, counts = counts)
}

# One line of progress, through R (message), so that a console, a notebook
# and a log file show it in order with the rest of the output.
qv_report_progress <- function(done, total, warmup, chains, dg, control, auto, elapsed, per_iter, nsampled) {
  what <- sprintf("ptcure: %d chain%s at iteration %d%s", chains, if (chains > 1L) "s" else "", done,
                  if (auto) "" else sprintf(" of %d", total))
  if (done <= warmup) what <- paste0(what, sprintf(" (warmup: %d)", warmup))
  diag <- ""
  left <- NA_real_
  if (!is.null(dg) && !all(is.na(dg))) {
    diag <- sprintf("; largest R-hat %.3f, smallest bulk-ESS %.0f, tail-ESS %.0f",
                    max(dg[, "rhat"], na.rm = TRUE), min(dg[, "ess_bulk"], na.rm = TRUE),
                    min(dg[, "ess_tail"], na.rm = TRUE))
    if (auto) {
      e <- min(dg[, c("ess_bulk", "ess_tail")], na.rm = TRUE)
      if (e > 0) left <- max(0, nsampled * (control$ess / e - 1)) * per_iter
    }
  }
  if (!auto) left <- (total - done) * per_iter
  tl <- if (is.finite(left)) sprintf("; about %.0f s left", left) else ""
  message(what, diag, tl)
}
