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

# Without iter the chains run until every beta, gamma and cure quantity has
# R-hat <= 1.01 and bulk- and tail-ESS >= 400; the progress lines are messages
# (progress = FALSE silences them).
fit <- ptcure(Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness),
              data = mel, chains = 4, seed = 2024)
print(summary(fit))

# Posterior cure fraction of the ulcerated and the non-ulcerated patients:
# for every draw, the average over the group's patients of exp(-theta).
group <- factor(ifelse(mel$ulcer == 1, "ulcerated", "not ulcerated"),
                levels = c("ulcerated", "not ulcerated"))
cure <- predict(fit, mel, type = "cure", average = group)
cat("\nPosterior cure fraction (mean and 95% interval):\n")
for (k in seq_len(nrow(cure)))
  cat(sprintf("  %-16s (n = %3d): %.3f  [%.3f, %.3f]\n", cure$subject[k], sum(group == cure$subject[k]),
              cure$mean[k], cure$lower[k], cure$upper[k]))

# Population survival of the two groups (each the average over its patients)
# with 95% bands, over the Kaplan-Meier curves of the same groups, at 201
# times from 0 to the end of the fitted time grid.
surv <- predict(fit, mel, type = "survival", average = group,
                times = seq(0, fit$baseline$tmax, length.out = 201))
png_file <- file.path(Sys.getenv("QV_DEMO_DIR", tempdir()), "melanoma-survival.png")
grDevices::png(png_file, width = 1600, height = 1100, res = 200)
plot(surv, km = survfit(Surv(years, death) ~ group, data = mel), legend = "bottomleft",
     xlab = "years since operation", ylab = "survival (death from melanoma)",
     main = "Melanoma: population survival by ulceration")
invisible(grDevices::dev.off())
cat(sprintf("\nPopulation survival curves written to %s\n", png_file))
