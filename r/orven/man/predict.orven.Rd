\name{predict.orven}
\alias{predict.orven}
\title{Predictions from an ORVEN model}
\description{
The population mean \eqn{X\beta} of the final model on new rows, or the subject-level
prediction \eqn{X\beta + Z_i b_i} with each subject's random effects predicted from its own
responses in \code{newdata} under the final covariance estimates.
}
\usage{
\method{predict}{orven}(object, newdata, level = c("population", "subject"),
        interval = c("none", "bootstrap"), \dots)
}
\arguments{
  \item{object}{an \code{\link{orven}} fit or a model from \code{\link{read_orven_model}}.}
  \item{newdata}{a data frame with the model's predictors and time (for \code{"subject"} also
    the identifier and the response); missing: the fitted values.}
  \item{level}{\code{"population"} or \code{"subject"}; with \code{interval = "bootstrap"}
    the interval's level (default 0.95).}
  \item{interval}{\code{"bootstrap"}: a matrix of the population prediction (\code{fit}) and
    the bootstrap's percentile interval (\code{lwr}, \code{upr}; type-7 quantiles of the
    replicates' predictions, so the choice of knots and terms is part of the interval); needs a
    fit with \code{bootstrap = B}.}
  \item{\dots}{not used.}
}
\value{A numeric vector in the rows of \code{newdata}.}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE)
all.equal(predict(fit, d), fitted(fit))
head(predict(fit, d, level = "subject"))
predict(fit, data.frame(x1 = c(0.2, 0.8), x2 = 0.5, time = 5))
}
\keyword{models}
