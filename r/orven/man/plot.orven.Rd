\name{plot.orven}
\alias{plot.orven}
\title{Plots of an ORVEN fit}
\description{
\code{type = "residuals"}: the decomposed residuals, one panel per switched-on random effect
(each subject's prediction), the within-subject error residuals against the subject-level
fitted values, their histogram and their normal QQ plot; the most outlying points (beyond 2.5
standard deviations, at most three) are named by their subject's identifier.
\code{type = "effects"}: the fitted population trajectory over time with the observed data
behind it (one curve per level of the factor \code{by}), then the fitted mean by each factor of
the model (one point per level, named) and against each numeric predictor (a curve with a rug
of the values), the other predictors at their medians and factors at their first level.
}
\usage{
\method{plot}{orven}(x, type = c("residuals", "effects"), which = NULL, by = NULL,
     ask = FALSE, \dots)
}
\arguments{
  \item{x}{an \code{\link{orven}} fit.}
  \item{type}{\code{"residuals"} or \code{"effects"}.}
  \item{which}{the panels to draw, by number (all when \code{NULL}); a number out of range is
    an error listing the panels.}
  \item{by}{the name of a factor of the formula: the trajectory drawn for each of its levels.}
  \item{ask}{\code{TRUE}: ask before each panel (see \code{\link{par}}).}
  \item{\dots}{passed to the plotting of each panel.}
}
\value{\code{x}, invisibly.}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE)
plot(fit)
plot(fit, which = 2)
plot(fit, type = "effects")
data(ChickWeight, package = "datasets")
cw <- orven(weight ~ Diet, as.data.frame(ChickWeight), id = "Chick", time = "Time",
            max_terms = 9, quiet = TRUE)
plot(cw, type = "effects", by = "Diet", which = 1)
}
\keyword{hplot}
