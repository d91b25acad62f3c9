\name{predict.orven}
\alias{predict.orven}
\title{Predictions and forecasts from an ORVEN model}
\description{
The population mean \eqn{X\beta} of the final model on new rows, or the subject-level
prediction \eqn{X\beta + Z_i b_i}, each subject's random effects predicted from the rows of
\code{newdata} that have a response, so that the rows without one (\code{NA}) are forecast.
}
\usage{
\method{predict}{orven}(object, newdata, level = c("population", "subject"), re.form,
        se.fit = FALSE, interval = c("none", "confidence", "prediction", "bootstrap"),
        conf.level = 0.95, \dots)
}
\arguments{
  \item{object}{an \code{\link{orven}} fit or a model from \code{\link{read_orven_model}}.}
  \item{newdata}{a data frame with the formula's predictors and the time (for
    \code{"subject"} also the identifier and the response, \code{NA} on the rows to forecast);
    missing: the fitted rows. A row with a missing predictor, time or (at the subject level)
    identifier gets \code{NA}, the others their values; a factor level not seen in the fit is
    an error naming it and the known levels. A data frame of no rows gives a vector of none.}
  \item{level}{\code{"population"} or \code{"subject"}; a number (such as 0.95) is the
    interval's level, for the population (\code{conf.level}).}
  \item{re.form}{as in lme4: \code{NULL} is \code{level = "subject"}, \code{NA} is
    \code{level = "population"}.}
  \item{se.fit}{\code{TRUE}: also the standard errors of the population predictions,
    \eqn{\sqrt{x_0' V x_0}}{sqrt(x0' V x0)} with \eqn{V}{V} = \code{vcov(object)}.}
  \item{interval}{\code{"confidence"}: intervals for the population mean; \code{"prediction"}:
    for a new observation, adding the marginal variance of one observation under the
    likelihood estimates (\eqn{\sigma^2 + c_1 + c_2 t + c_3 t^2}{sigma2 + const1 + const2 t +
    const3 t^2}); both with Student's t quantiles on \code{df.residual(object)} degrees of
    freedom, conditional on the chosen basis. \code{"bootstrap"}: the subject bootstrap's
    percentile interval (type-7 quantiles of the replicates' population predictions, so the
    choice of knots and terms is part of the interval), as a matrix of \code{fit}, \code{lwr}
    and \code{upr}; needs a fit with \code{bootstrap = B} (see \code{\link{importance}}).}
  \item{conf.level}{the intervals' coverage.}
  \item{\dots}{no further arguments are taken (an unknown one is an error).}
}
\details{
The random effects of subject \eqn{i} are the best linear unbiased predictor
\eqn{b_i = D Z_i' \Sigma_i^{-1} (y_i - X_i\beta)}{b_i = D Z_i' Sigma_i^-1 (y_i - X_i beta)} over
the subject's rows with a response, under the final likelihood estimates of
\code{\link{VarCorr}} (\eqn{D}{D} the diagonal of the switched-on effects' variances). A
subject with no response gets the population prediction; one of a single observation, or of
observations all at one time, is shrunk toward the population like any other. Standard errors
and intervals are given at the population level only.
}
\value{A numeric vector in the rows of \code{newdata}; with \code{interval} a matrix of
  \code{fit}, \code{lwr}, \code{upr}; with \code{se.fit = TRUE} a list of \code{fit},
  \code{se.fit}, \code{df} and \code{residual.scale}, as \code{predict.lm} gives.}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE)
all.equal(predict(fit, d), fitted(fit))
head(predict(fit, d, level = "subject"))
predict(fit, data.frame(x1 = c(0.2, 0.8), x2 = 0.5, time = 5), interval = "prediction")

## Forecasting each subject's later visits from its earlier ones
later <- d$time > 6
train <- orven(y ~ x1 + x2, d[!later, ], id = "id", time = "time", max_terms = 15, quiet = TRUE)
future <- d
future$y[later] <- NA
head(cbind(d[later, ], forecast = predict(train, future, level = "subject")[later]))
}
\keyword{models}
