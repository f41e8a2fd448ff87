# The real data sets of make check-real, bench/agree.R and
# bench/default-choice.R, with their models:
# four data sets with a Kaplan-Meier plateau that ship with R packages.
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
# qv_real_cases() returns a named list of list(formula, cure, data).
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
  list(
    Melanoma = list(formula = Surv(years, death) ~ ulcer + thickness, cure = ~ ulcer + s(thickness), data = mel),
    colon = list(formula = Surv(years, status) ~ rx + sex + age + node4, cure = ~ rx + sex + age + node4,
                 data = colon1),
    nwtco = list(formula = Surv(years, rel) ~ histol + stage + age, cure = ~ histol + stage + age, data = nw),
    bmt = list(formula = Surv(years, d3) ~ group, cure = ~ group, data = bmt))
}
