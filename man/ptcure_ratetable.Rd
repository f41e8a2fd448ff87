\name{ptcure_ratetable}
\alias{ptcure_ratetable}
\title{A rate table from a national life table}
\description{
Turns a life table in long form (one row per age, calendar year and sex,
as the Human Mortality Database's tables or \code{popEpi::popmort} give
it) into a rate table for \code{ptcure(ratetable = , rmap = )}: daily
hazards by age (days), sex and calendar year (dates), as
\code{survival::survexp} and \code{relsurv} read rate tables.
}
\usage{
ptcure_ratetable(data, age = "age", year = "year", sex = "sex", hazard = NULL,
                 prob = NULL, days = 365.25)
}
\arguments{
  \item{data}{the life table, a data frame.}
  \item{age, year, sex}{the names of its columns: age in whole years (the
    left end of each age band), calendar year (a number; the band starts on
    1 January) and sex (any labels; they become the table's levels).}
  \item{hazard}{the name of the column of yearly hazards (deaths per
    person-year), or}
  \item{prob}{the name of the column of probabilities \eqn{q} of death
    within the year of age: the hazard is then \eqn{-\log(1 - q)}{-log(1 - q)},
    constant over the year.  Give one of the two.}
  \item{days}{days in the life table's year (yearly hazards become daily).}
}
\details{
Every combination of age, sex and year must appear once.  Before the first
and after the last age and year the first and last cells' rates apply,
without end, as in every rate table.  In \code{rmap} the table's dimensions
are \code{age} (in days: \code{age * 365.25} from ages in years), \code{sex}
(matched to the labels, case-insensitive) and \code{year} (a date).
}
\value{A \code{"ratetable"} with dimensions \code{age}, \code{sex} and
\code{year}.}
\seealso{\code{\link{ptcure}} (Relative survival)}
\examples{
if (requireNamespace("popEpi", quietly = TRUE)) {
  data("popmort", package = "popEpi")
  rt <- ptcure_ratetable(popmort, age = "agegroup", hazard = "haz")
  dim(rt)
}
}
