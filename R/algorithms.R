# The algorithms a fit can use, chosen in one place.

# The algorithm of a fit, from ptcure()'s argument: its entry of
# qv_algorithms() (the first, NUTS, by default).
qv_algorithm <- function(algorithm) {
  algs <- qv_algorithms()
  choices <- names(algs)
  if (identical(algorithm, choices)) return(algs[[1L]])
  if (!(is.character(algorithm) && length(algorithm) == 1L && !is.na(algorithm) && algorithm %in% choices))
    qv_stop("algorithm", "must be one of %s or %s (got %s)",
            paste(sprintf("\"%s\"", choices[-length(choices)]), collapse = ", "),
            sprintf("\"%s\"", choices[length(choices)]), paste(format(algorithm), collapse = " "))
  algs[[algorithm]]
}


# The algorithms a fit can use, by the names ptcure()'s argument takes, the
# default first.  Each is a list:
# - name; mcmc: whether it runs chains in rounds (qv_run_chains), with the
#   run until the chains agree and the check of their mixing;
# - warmup: NULL, or its default warmup as a function of iter;
# - partial_tail_penalty: whether it offers ptcure_control(pentail = FALSE);
# - weights: whether it fits weighted rows (frequency weights, and the cells
#   of qv_aggregate);
# - check: NULL, or a check of the design before the start, quick_start: the
#   start's quick mode;
# - run(alg, d, st, control, iter, warmup, thin, seed, chains, check,
#   progress, ndraws): the draws, as qv_run_chains returns them, with the
#   run's chains and warmup;
# - chain_accept(runs, c): NULL, or the acceptance counts of chain c for
#   qv_check_chain;
# - summary(runs, control, chains): the fit's accept and nuts entries (the
#   sampler's table, its warnings);
# - line(control): the line that names it; print_summary(x): NULL (the line),
#   or what the printed summary shows of its sampler;
# - for the MCMC algorithms, the round of one chain (qv_chain_job):
#   min_sampled, the iterations after warmup before the stopping rule is
#   first checked; prepare(d, st, control), what every round of a chain
#   needs; start(d, st, control, ctx, warmup, c), the state (and the
#   sampler's start) of chain c; segment(d, ctx, state, n, offset, adapt,
#   thin, start, c, from), n iterations after the run's iteration offset;
#   values(seg), what a round returns besides its draws (seg NULL: a round
#   of warmup only); stuck(counts, sampler, ns, chains, control), the
#   sampler's own signs of chains that cannot move (qv_stuck).
qv_algorithms <- function() {
  list(nuts = qv_nuts_algorithm(), metropolis = qv_metropolis_algorithm(), laplace = qv_laplace_algorithm())
}

