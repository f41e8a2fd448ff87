# Delayed entry and time-varying covariates against the Cox model.
#
#   R_LIBS=build/rlib Rscript bench/counting-cox.R [algorithms]
#
# With its covariates in the cure part only, the promotion-time model is a
# proportional-hazards model (hazard theta(x) f(t), f the baseline density),
# so the cure slopes are log hazard ratios and coxph() on the same rows,
# Surv(start, stop, event) ~ the same covariates, is their reference.  Two
# real data sets in counting-process form:
# - KMsurv::channing: residents of a retirement centre, age in months, each
#   at risk from the age at entry (ageentry) to the age at death or
#   censoring (age); the four rows of no length (entry = exit) dropped;
#   covariate male (gender 1).  Everybody enters after 61 years: the fit's
#   time axis starts at the earliest entry.
# - survival::heart: the Stanford heart transplant data, a patient's
#   follow-up split at the transplant (transplant a time-varying covariate),
#   several rows per patient (id); covariates transplant, age, surgery.
# - channing_split: channing with every row split at a random age inside it
#   (id = obs), which leaves the model as it is: the posterior the same
#   within Monte Carlo error (the line after the table: the differences of
#   the means in units of their Monte Carlo standard error).
# For every slope: the Cox estimate and se, the posterior mean and sd, the
# distance (mean - Cox) / se and the ratio sd / se, for each algorithm
# (default "nuts" and "laplace", both with the default settings: NUTS runs
# until its chains agree).  The aim: |distance| <= 0.3 and the ratio within
# 0.8 to 1.2.  Figures in build/bench/counting-cox.csv (QV_BENCH_DIR).
suppressMessages(library(Quorvane))
library(survival)
source(file.path("bench", "results.R"))   # (run from the repository)

args <- commandArgs(trailingOnly = TRUE)
algorithms <- if (length(args)) args else c("nuts", "laplace")
options(width = 140)

data(channing, package = "KMsurv")
ch <- subset(channing, age > ageentry)
ch$male <- as.integer(ch$gender == 1)

# every resident's row split at a random age inside it (id = obs): the same
# model, so the same posterior within Monte Carlo error
set.seed(24)
cut <- runif(nrow(ch), ch$ageentry, ch$age)
chs <- rbind(transform(ch, age = cut, death = 0L), transform(ch, ageentry = cut))
chs <- chs[order(chs$obs, chs$ageentry), ]

cases <- list(
  channing = list(data = ch, cox = Surv(ageentry, age, death) ~ male, formula = Surv(ageentry, age, death) ~ 1,
                  cure = ~ male, id = NULL),
  channing_split = list(data = chs, cox = Surv(ageentry, age, death) ~ male,
                        formula = Surv(ageentry, age, death) ~ 1, cure = ~ male, id = "obs"),
  heart = list(data = survival::heart, cox = Surv(start, stop, event) ~ transplant + age + surgery,
               formula = Surv(start, stop, event) ~ 1, cure = ~ transplant + age + surgery, id = "id"))

rows <- list()
tab <- NULL
for (nm in names(cases)) {
  cs <- cases[[nm]]
  cx <- coxph(cs$cox, data = cs$data)
  cf <- summary(cx)$coefficients
  for (alg in algorithms) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(ptcure(cs$formula, cure = cs$cure, data = cs$data, seed = 1, progress = FALSE,
                                   algorithm = alg, id = if (is.null(cs$id)) NULL else cs$data[[cs$id]]))
    secs <- proc.time()[["elapsed"]] - t0
    dm <- posterior::as_draws_matrix(fit$draws)
    for (v in rownames(cf)) {
      col <- paste0("beta[", v, "]")
      m <- mean(dm[, col]); s <- stats::sd(dm[, col])
      mcse <- posterior::mcse_mean(posterior::subset_draws(fit$draws, variable = col))
      r <- data.frame(data = nm, algorithm = alg, slope = v, cox = cf[v, "coef"], cox_se = cf[v, "se(coef)"],
                      post_mean = m, post_sd = s, mcse = mcse, distance = (m - cf[v, "coef"]) / cf[v, "se(coef)"],
                      sd_ratio = s / cf[v, "se(coef)"], seconds = secs, stringsAsFactors = FALSE)
      tab <- rbind(tab, r)
    }
  }
}
tab$within <- abs(tab$distance) <= 0.3 & tab$sd_ratio >= 0.8 & tab$sd_ratio <= 1.2
num <- vapply(tab, is.numeric, TRUE)
print(format(cbind(tab[!num], signif(tab[num], 3))), row.names = FALSE)
whole <- tab[tab$data == "channing", ]
split <- tab[tab$data == "channing_split", ]
split_z <- (split$post_mean - whole$post_mean) / sqrt(split$mcse^2 + whole$mcse^2)
cat(sprintf("rows split at random: %s\n", paste(sprintf("%s (mean - unsplit) / mcse = %.2f, sd ratio %.3f",
                                                     whole$algorithm, split_z, split$post_sd / whole$post_sd),
                                             collapse = "; ")))
file <- qv_bench_csv(qv_bench_rows(tab, c("data", "algorithm", "slope"),
                                   c("cox", "cox_se", "post_mean", "post_sd", "mcse", "distance", "sd_ratio",
                                     "within", "seconds")),
                     settings = sprintf("algorithms %s, seed 1, default control", paste(algorithms, collapse = " ")))
cat("figures:", file, "\n")
