\name{plot.orven}
\alias{plot.orven}
\title{Plots of an ORVEN fit}
\description{
\code{type = "residuals"}: the decomposed residuals, one panel per switched-on random effect
(each subject's prediction), the within-subject error residuals against the subject-level
fitted values, their histogram and their normal QQ plot. \code{type = "effects"}: the fitted
mean against each predictor in the model with the other predictors at their medians, and a
contour plot of the fitted mean over each pair of predictors that share a term.
}
\usage{
\method{plot}{orven}(x, type = c("residuals", "effects"), ask = FALSE, \dots)
}
\arguments{
  \item{x}{an \code{\link{orven}} fit.}
  \item{type}{\code{"residuals"} or \code{"effects"}.}
  \item{ask}{not used.}
  \item{\dots}{passed to the scatter plots (residuals) or, for \code{n} (grid size), to the
    effect plots.}
}
\value{\code{x}, invisibly.}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE)
plot(fit)
plot(fit, type = "effects")
}
\keyword{hplot}
