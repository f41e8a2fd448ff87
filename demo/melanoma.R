# A real fit: survival after surgery for malignant melanoma (MASS::Melanoma,
# 205 patients in Odense, Denmark).  The event is death from melanoma
# (status 1); deaths from other causes (3) and patients alive at the end of
# follow-up (2) are censored.  Ulceration and tumour thickness (mm) enter
# both parts; thickness enters the cure part as a smooth term.
library(Quorvane)
library(survival)
options(width = 100)

mel <- MASS::Melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)

fit <- ptcure(Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
              data = mel, iter = 20000, warmup = 5000, thin = 5, chains = 4, seed = 2024)
print(summary(fit))

# Posterior cure fraction of the ulcerated and the non-ulcerated patients:
# for every draw, the average over the group's patients of exp(-theta).
cat("\nPosterior cure fraction (mean and 95% interval):\n")
for (u in c(1, 0)) {
  grp <- mel[mel$ulcer == u, ]
  p <- Quorvane:::qv_cure_fraction(fit, grp, average = TRUE)
  q <- stats::quantile(p, c(0.025, 0.975))
  cat(sprintf("  %-16s (n = %3d): %.3f  [%.3f, %.3f]\n",
              if (u == 1) "ulcerated" else "not ulcerated", nrow(grp), mean(p), q[1], q[2]))
}
