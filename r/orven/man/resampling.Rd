\name{importance}
\alias{importance}
\alias{importance.orven}
\alias{cv_table}
\title{Cross-validation, bootstrap intervals and variable importance of an ORVEN fit}
\description{
\code{importance} gives each predictor's importance from the final backward path: the number
of path models that hold a term with it (\code{subsets}), and the increases of GCV and of RSS
summed over the deletions that removed its terms, scaled to 100 for the largest; with a
bootstrap also the share of replicates whose model holds it. \code{cv_table} gives the
cross-validation table of a fit with \code{cv_folds}. \code{confint(fit, "variance")} gives the
bootstrap's percentile intervals of the variance components in force.
}
\usage{
importance(object, ...)
\method{importance}{orven}(object, ...)
cv_table(object)
}
\arguments{
  \item{object}{an \code{\link{orven}} fit.}
  \item{\dots}{not used.}
}
\value{
\code{importance}: a data frame (predictor, subsets, gcv, rss and, with a bootstrap,
bootstrap_inclusion), most important first. \code{cv_table}: a data frame (size, cv_error,
standard_error, gcv) with attributes \code{rule}, \code{chosen_size} and \code{folds}, or
\code{NULL}. \code{confint(fit, "variance", level)} (see \code{\link{confint.orven}}): a
matrix of the estimate and the two bounds per component.
}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE,
             cv_folds = 5, bootstrap = 20, seed = 1)
cv_table(fit)
importance(fit)
confint(fit, "variance")
head(predict(fit, d, interval = "bootstrap", level = 0.9))
}
\keyword{models}
