# The real data sets of make check-real, bench/agree.R and
# bench/default-choice.R, with their models.  Four with a Kaplan-Meier
# plateau:
#   Melanoma  MASS::Melanoma, death from melanoma (the demo's model and data
#             preparation): Surv(years, death) ~ ulcer + thickness,
#             cure = ~ ulcer + s(thickness)
#   colon     survival::colon, recurrence (etype == 1), years since
#             randomisation: rx + sex + age + node4 in both parts (node4:
#             more than 4 positive lymph nodes; nodes itself has missing
#             values and a long tail)
#   nwtco     survival::nwtco, relapse (rel), years since diagnosis (edrel):
#             histology (central reading) + stage + age in years, both parts
#   bmt       KMsurv::bmt, disease-free survival (t2, d3), years since
#             transplant: group (ALL, AML low risk, AML high risk), both parts
# and five more whose covariates come as an analyst finds them (raw ages,
# a treatment coded 1/2, a 0/1 covariate beside smooth terms), or without a
# plateau:
#   larynx    KMsurv::larynx, death, years since treatment: stage (a
#             factor) + age in years, both parts
#   ovarian   survival::ovarian, death, years: rx as given (1/2), both parts
#   flchain   survival::flchain, death, years since the blood sample (the 3
#             rows with futime 0 left out): age in years + sex + flc (kappa +
#             lambda, mg/l), both parts
#   gbsg      survival::gbsg, recurrence-free survival (rfstime, status),
#             years: hormon + s(age) + s(size) + s(nodes) in both parts
#   veteran   survival::veteran, death, days: karno + trt, both parts; no
#             plateau (nothing censored after the last death)
# qv_real_cases() returns a named list of list(formula, cure, data, by):
# by names the variable whose groups check-real compares with their own
# Kaplan-Meier curves (NULL: the whole sample only).
qv_real_cases <- function() {
  mel <- MASS::Melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  colon1 <- survival::colon[survival::colon$etype == 1, ]
  colon1$years <- colon1$time / 365.25
  nw <- survival::nwtco
  nw$years <- nw$edrel / 365.25
  nw$histol <- factor(nw$histol, 1:2, c("FH", "UH"))
  nw$stage <- factor(nw$stage)
  nw$age <- nw$age / 12
  if (!requireNamespace("KMsurv", quietly = TRUE))
    stop("package KMsurv is missing; install the Debian package r-cran-kmsurv (make check-real does)")
  bmt <- local({ e <- new.env(); utils::data("bmt", package = "KMsurv", envir = e); e$bmt })
  bmt$years <- bmt$t2 / 365.25
  bmt$group <- factor(bmt$group, 1:3, c("ALL", "AML low", "AML high"))
  lar <- local({ e <- new.env(); utils::data("larynx", package = "KMsurv", envir = e); e$larynx })
  lar$stage <- factor(lar$stage)
  ova <- survival::ovarian
  ova$years <- ova$futime / 365.25
  flc <- survival::flchain[survival::flchain$futime > 0, ]  # 3 deaths on the day of the sample
  flc$years <- flc$futime / 365.25
  flc$flc <- flc$kappa + flc$lambda
  gb <- survival::gbsg
  gb$years <- gb$rfstime / 365.25
  list(
    Melanoma = list(formula = Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness), data = mel,
                    by = "ulcer"),
    colon = list(formula = Surv(years, status) ~ rx + sex + age + node4, cure = ~ rx + sex + age + node4,
                 data = colon1, by = "rx"),
    nwtco = list(formula = Surv(years, rel) ~ histol + stage + age, cure = ~ histol + stage + age, data = nw,
                 by = "histol"),
    bmt = list(formula = Surv(years, d3) ~ group, cure = ~ group, data = bmt, by = "group"),
    larynx = list(formula = Surv(time, delta) ~ stage + age, cure = ~ stage + age, data = lar, by = "stage"),
    ovarian = list(formula = Surv(years, fustat) ~ rx, cure = ~ rx, data = ova, by = "rx"),
    flchain = list(formula = Surv(years, death) ~ age + sex + flc, cure = ~ age + sex + flc, data = flc,
                   by = "sex"),
    gbsg = list(formula = Surv(years, status) ~ hormon + s(age) + s(size) + s(nodes),
                cure = ~ hormon + s(age) + s(size) + s(nodes), data = gb, by = "hormon"),
    veteran = list(formula = Surv(time, status) ~ karno + trt, cure = ~ karno + trt, data = survival::veteran))
}
