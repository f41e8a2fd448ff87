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

# An MCMC algorithm, as qv_algorithms() lists it: run in rounds by
# qv_run_chains, with the fields every MCMC algorithm shares and those given
# in ... (see qv_algorithms()).
qv_mcmc_algorithm <- function(name, ...) {
  alg <- list(name = name, mcmc = TRUE, warmup = NULL, partial_tail_penalty = FALSE, weights = TRUE, check = NULL,
              quick_start = FALSE, stuck = NULL, chain_accept = NULL, print_summary = NULL,
              run = function(alg, d, st, control, iter, warmup, thin, seed, chains, check, progress, ndraws)
                qv_run_chains(d, st, control, iter, warmup, thin, seed, chains, check, progress, alg))
  own <- list(...)
  alg[names(own)] <- own
  alg
}

# One round of one chain of an MCMC algorithm (its name: an entry of
# qv_algorithms()), as a future evaluates it: n more iterations from where
# the chain stopped (its sampler state, R's generator state and the uniform
# generator's words travel with it, so a chain run in rounds is one chain,
# whichever process runs each round).  The first round starts the chain: R's
# generator then holds the chain's stream (future.seed), from which the
# uniform generator's words and the algorithm's start are drawn.  The
# iterations up to `warmup` adapt the sampler; of those after it,
# iterations warmup + 1, warmup + 1 + thin, ... are kept.  Returns the
# chain's new state, the kept draws (on the covariates' own scale), the
# algorithm's values of the round (acceptance counts, per-draw sampler
# values, counts over its iterations) and the time of the round's warmup and
# sampling iterations.
qv_chain_job <- function(c, jobs, d, st, control, warmup, thin, algorithm) {
  alg <- qv_algorithms()[[algorithm]]
  cs <- jobs[[c]]$cs
  assign(".Random.seed", jobs[[c]]$rng, envir = globalenv())
  ctx <- alg$prepare(d, st, control)
  start <- NULL
  if (is.null(cs)) {
    qv_seed_uniform(qv_uniform_words())
    s0 <- alg$start(d, st, control, ctx, warmup, c)
    start <- s0$start
    cs <- list(state = s0$state, done = 0L)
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
    cs$state <- alg$segment(d, ctx, cs$state, nw, from, warmup, 0L, start, c, from)$state
    start <- NULL
    time[["warmup"]] <- proc.time()[["elapsed"]] - t0
  }
  draws <- NULL
  seg <- NULL
  if (ns > 0L) {
    t0 <- proc.time()[["elapsed"]]
    # the sampler keeps the multiples of thin of its iteration count, and
    # adapts below its adaptation bound: shifted so that warmup + 1 is kept,
    # without adaptation
    seg <- alg$segment(d, ctx, cs$state, ns, from + nw - warmup - 1L + thin, 0L, thin, start, c, from)
    cs$state <- seg$state
    draws <- qv_chain_draws(d, qv_untransform_chain(seg, d$transform))
    time[["sampling"]] <- proc.time()[["elapsed"]] - t0
  }
  cs$done <- from + n
  cs$rng <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  cs$unif <- qv_uniform_state()
  c(list(cs = cs, draws = draws, nsampled = ns, time = time), alg$values(seg))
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

# A chain as a worker starts it: one round (qv_chain_job).  The worker may
# not have the library this session loaded Quorvane from on its path (a
# cluster started without R_LIBS): that library goes first on the path
# before the namespace is loaded.  The function's environment is the base
# environment, and the algorithm travels by its name, not as its functions
# (whose environment is the namespace), so that neither this function nor
# the future that carries it asks for Quorvane before then.
qv_worker_chain <- function(c, lib, ...) {
  if (!is.na(lib) && dir.exists(lib)) .libPaths(unique(c(lib, .libPaths())))
  ns <- tryCatch(loadNamespace("Quorvane"), error = function(e)
    stop(sprintf(paste0("ptcure: a future worker could not load Quorvane (%s). This session loaded it from %s; ",
                        "install the package where the workers find it, or start them with that library, ",
                        "e.g. plan(cluster, workers = ..., rscript_libs = c(\"%s\", \"*\")) or R_LIBS=%s"),
                 conditionMessage(e), lib, lib, lib), call. = FALSE))
  get("qv_worker_job", envir = ns)(c, ...)
}
environment(qv_worker_chain) <- baseenv()

# A round of a chain in a worker, which keeps the fit's design between
# rounds: it comes with the first round and is then named by its key dkey,
# so that a large design crosses to each worker once and not every round.
# A worker without it (a chain that moved to another worker) says so, and
# the round sends it again.
qv_worker_job <- function(c, dkey, d, ...) {
  if (!is.null(d)) {
    qv_env$design <- list(key = dkey, d = d)
  } else if (is.null(qv_env$design) || !identical(qv_env$design$key, dkey)) {
    return(list(need_design = TRUE))
  } else {
    d <- qv_env$design$d
  }
  qv_chain_job(c, d = d, ...)
}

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
# (the futures, the diagnostics) stays small.  The first round is a couple
# of iterations, whatever the data: its time sizes the next (at most eight
# times longer each), so that a large data set, where one iteration takes a
# fraction of a second, is not held in one long call before R regains
# control.
qv_round_seconds <- 0.8
qv_round_overhead <- 4
qv_first_round <- 2L

# Every chain of a fit, in rounds: each round runs every chain for a number
# of iterations chosen so that a round takes about qv_round_seconds, so
# that R regains control often (Ctrl-C stops the fit between rounds) and can
# report progress.  With iter given, the chains run iter iterations.  Without
# it they run until every variable in `check` has R-hat <= control$rhat and
# bulk- and tail-ESS >= control$ess, or until control$max_iter iterations or
# control$max_time seconds; the kept draws are then thinned as they come (the
# thinning doubles whenever a chain holds more than 2000), so that memory
# stays bounded however long the run; the rule is first checked after
# alg$min_sampled iterations after warmup.  `alg` is the algorithm (an
# entry of qv_algorithms()), whose rounds qv_chain_job runs; a round may
# return per-draw sampler values (`sampler`, thinned with the draws) and
# counts over its iterations (`counts`, summed).
qv_run_chains <- function(d, st, control, iter, warmup, thin, seed, chains, check, progress, alg) {
  min_sampled <- alg$min_sampled
  streams <- qv_chain_streams(seed, chains)
  # the terms carry the formula's environment, which the chains do not need
  # and which would travel to every worker
  d$cureterms <- NULL
  d$latterms <- NULL
  auto <- is.null(iter)
  total <- if (auto) control$max_iter else iter
  sequential <- inherits(future::plan("next"), "sequential")
  # (the key of this fit's design in the workers, qv_worker_job)
  qv_env$ndesign <- if (is.null(qv_env$ndesign)) 1 else qv_env$ndesign + 1
  dkey <- sprintf("%d.%.0f", Sys.getpid(), qv_env$ndesign)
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
  n <- min(qv_first_round, total)
  t0 <- proc.time()[["elapsed"]]
  last_report <- t0
  dg <- NULL
  status <- "iter"
  stuck <- NULL        # why the chains were given up (qv_stuck), when they were
  first_dg <- NULL     # the diagnostics and the sample at the first check where R-hat is large
  first_ns <- 0
  samp <- c(time = 0, iter = 0)  # wall time and iterations after warmup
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
      lapply(seq_len(chains), qv_chain_job, jobs = jobs, d = d, st = st, control = control,
             warmup = warmup, thin = thin, algorithm = alg$name)
    } else {
      on_workers <- function(cs_idx, dd)
        future.apply::future_lapply(cs_idx, qv_worker_chain, lib = lib, jobs = jobs, d = dd, dkey = dkey,
                                    st = st, control = control, warmup = warmup, thin = thin, algorithm = alg$name,
                                    future.seed = seeds[cs_idx], future.chunk.size = 1L,
                                    future.label = "ptcure-chain-%d")
      r <- on_workers(seq_len(chains), if (done == 0L) d)
      again <- which(vapply(r, function(x) isTRUE(x$need_design), TRUE))
      if (length(again)) r[again] <- on_workers(again, d)
      r
    }
    round_time <- proc.time()[["elapsed"]] - tr
    if (res[[1L]]$nsampled > 0)
      samp <- samp + c(round_time * res[[1L]]$nsampled / n, res[[1L]]$nsampled)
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
      # the reference of the rule on the ESS's growth: the first check at
      # which the chains disagree (an earlier check where R-hat happened to
      # be small would leave the rule unused for the rest of the run)
      if (is.null(first_dg) || !isTRUE(max(first_dg[, "rhat"], na.rm = TRUE) > qv_stuck_rhat)) {
        first_dg <- dg
        first_ns <- nsampled
      }
      stuck <- qv_stuck(dg, first_dg, nsampled, first_ns, counts, sampler, control, chains, alg$stuck)
      if (!is.null(stuck)) {
        status <- "stuck"
        stuck$message <- qv_stuck_message(stuck, done, elapsed, warmup)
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
      qv_report_progress(done, total, warmup, chains, dg, control, auto, elapsed,
                         if (samp[["iter"]] > 0) samp[["time"]] / samp[["iter"]] else round_time / n, nsampled)
      last_report <- proc.time()[["elapsed"]]
    }
    # the next round: about `qv_round_seconds`, or qv_round_overhead times
    # what the round spent outside the chains (the design sent to every
    # worker, a large one in every round), at most eight times this one
    work <- max(vapply(res, function(r) sum(r$time), 0))
    target <- max(qv_round_seconds, qv_round_overhead * (round_time - work))
    n <- as.integer(max(1, min(8 * n, n * target / max(round_time, 1e-3), 1e7)))
  }
  if (progress)
    message(sprintf("ptcure: %d chain%s of %d iterations (warmup %d) in %.1f s", chains,
                    if (chains > 1L) "s" else "", done, warmup, proc.time()[["elapsed"]] - t0))
  if (!length(kept)) {
    # the time limit came during warmup: nothing was drawn from the posterior
    per <- (proc.time()[["elapsed"]] - t0) / max(done, 1L)
    stop(sprintf(paste0("ptcure: the time limit (max_time = %g s) was reached during warmup, at iteration %d of ",
                        "%d (about %s s per iteration for %d chain%s), before any draw was kept: the chains were ",
                        "not returned. Raise control = ptcure_control(max_time = ) to at least about %.0f s (the ",
                        "warmup and the first %d draws at this pace), or give a shorter warmup"),
                 control$max_time, done, warmup, format(signif(per, 2)), chains, if (chains > 1L) "s" else "",
                 ceiling(per * (warmup + min_sampled)), as.integer(min_sampled)), call. = FALSE)
  }
  list(draws = draws, accept = accept / max(nsampled, 1), nsampled = nsampled, time = time, iter = done,
       thin = thin, kept = kept, diagnostics = dg, status = status, sampler = sampler, counts = counts,
       stuck = stuck, chains = chains, warmup = warmup)
}

# The R-hat above which chains that also show one of qv_stuck's signs are
# given up: far from agreement, not merely short of the rule's 1.01.
qv_stuck_rhat <- 1.1

# Whether a run until the chains agree should be given up at a check of the
# stopping rule (dg: its diagnostics; first: those of the first check, after
# first_ns iterations per chain after warmup, ns now): the chains disagree
# (R-hat above qv_stuck_rhat) and the sampler shows one of its own signs of
# a chain that cannot move (`signs`, the algorithm's: a function of the
# round loop's counts and sampler values, NULL for none), or the effective
# sample size does not grow with the draws (chains held on a ridge or in
# separate regions).  Each of these stays as it is however long the chains
# run.  Returns NULL, or the reasons and the worst variable.
qv_stuck <- function(dg, first, ns, first_ns, counts, sampler, control, chains, signs = NULL) {
  rh <- dg[, "rhat"]
  if (all(is.na(rh)) || max(rh, na.rm = TRUE) <= qv_stuck_rhat) return(NULL)
  why <- if (is.null(signs)) character(0) else signs(counts, sampler, ns, chains, control)
  ess <- function(g) suppressWarnings(min(g[, c("ess_bulk", "ess_tail")], na.rm = TRUE))
  if (ns >= 4 * first_ns && is.finite(ess(first)) && ess(dg) < 1.5 * ess(first) &&
      isTRUE(max(first[, "rhat"], na.rm = TRUE) > qv_stuck_rhat))
    why <- c(why, sprintf("the smallest effective sample size went only from %.0f to %.0f while the draws grew %.0f-fold",
                          ess(first), ess(dg), ns / first_ns))
  if (!length(why)) return(NULL)
  list(why = why, rhat = max(rh, na.rm = TRUE), variable = rownames(dg)[which.max(rh)])
}

# The message of a run given up by qv_stuck, after `done` iterations and
# `elapsed` seconds.
qv_stuck_message <- function(stuck, done, elapsed, warmup) {
  sprintf(paste0("ptcure: the chains were stopped after %d iterations (warmup %d, %.1f s): they cannot agree ",
                 "on this model and data (R-hat %.2f for %s) and would not within the time limits, since %s. ",
                 "Such chains are held on a ridge of the posterior: check that the follow-up reaches a ",
                 "plateau (fit$followup, plot of the Kaplan-Meier curve; without one the cured fraction is not ",
                 "identified) and that each group of a factor has the events for a cured fraction of its own ",
                 "(merge small levels, or enter the covariate in one part only), use fewer smooth terms, or ",
                 "compare algorithm = \"laplace\" (its check says whether it can be trusted). A fixed iter runs the chains to ",
                 "their end regardless; the draws so far are the condition's fit (tryCatch(ptcure(...), ",
                 "ptcure_stopped = function(e) e$fit))"),
          as.integer(done), as.integer(warmup), elapsed, stuck$rhat, stuck$variable,
          paste(stuck$why, collapse = "; "))
}

# One line of progress, through R (message), so that a console, a notebook
# and a log file show it in order with the rest of the output.  The time
# left comes from the measured time per iteration (per_iter): of a fixed
# run, its remaining iterations; of a run until the chains agree, the
# iterations that the smallest ESS, growing in proportion to the draws,
# needs to reach control$ess, capped by max_time and max_iter and said to
# be unknown where no ESS is at hand.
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
  tl <- if (auto && done < warmup) {
    sprintf("; warmup about %s left", qv_seconds((warmup - done) * per_iter))
  } else if (!is.finite(left)) {
    if (auto) paste0("; time left not known yet",
                     if (is.finite(control$max_time))
                       sprintf(" (%s at most: max_time)", qv_seconds(control$max_time - elapsed)))
    else ""
  } else if (auto && left > min(control$max_time - elapsed, (total - done) * per_iter)) {
    cap <- control$max_time - elapsed <= (total - done) * per_iter
    sprintf(paste0("; at %s s per iteration the chains would need about %s more: they will stop at the %s ",
                   "(%s) first unless they mix faster"),
            format(signif(per_iter, 2)), qv_seconds(left), if (cap) "time limit" else "iteration limit",
            if (cap) sprintf("max_time = %g s, in %s", control$max_time, qv_seconds(control$max_time - elapsed))
            else sprintf("max_iter = %d", control$max_iter))
  } else sprintf("; about %s left", qv_seconds(left))
  message(what, diag, tl)
}

# A duration for the progress lines.
qv_seconds <- function(s) {
  s <- max(0, s)
  if (s < 120) sprintf("%.0f s", s) else if (s < 7200) sprintf("%.0f min", s / 60) else sprintf("%.1f h", s / 3600)
}
