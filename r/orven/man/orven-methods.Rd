\name{summary.orven}
\alias{summary.orven}
\alias{print.summary.orven}
\alias{print.orven}
\alias{coef.orven}
\alias{fixef.orven}
\alias{fitted.orven}
\alias{residuals.orven}
\alias{ranef.orven}
\alias{VarCorr.orven}
\alias{print.VarCorr.orven}
\alias{logLik.orven}
\alias{nobs.orven}
\alias{format.orven}
\alias{toTeX}
\alias{toTeX.orven}
\alias{toLatex.orven}
\title{Methods for ORVEN fits}
\description{
The chosen model's coefficients and standard errors, the model as a formula and in TeX, the
covariance estimates, the random effects and the likelihood of an \code{\link{orven}} fit (or of
a model read by \code{\link{read_orven_model}}, where the methods that need the data are not
available).
}
\usage{
\method{summary}{orven}(object, \dots)
\method{print}{summary.orven}(x, digits = 6, \dots)
\method{print}{orven}(x, \dots)
\method{coef}{orven}(object, \dots)
\method{fixef}{orven}(object, \dots)
\method{fitted}{orven}(object, level = c("population", "subject"), \dots)
\method{residuals}{orven}(object, type = c("response", "error"), \dots)
\method{ranef}{orven}(object, \dots)
\method{VarCorr}{orven}(x, sigma = 1, \dots)
\method{print}{VarCorr.orven}(x, digits = 6, \dots)
\method{logLik}{orven}(object, \dots)
\method{nobs}{orven}(object, \dots)
\method{format}{orven}(x, style = c("formula", "tex"), \dots)
toTeX(object, \dots)
\method{toTeX}{orven}(object, names = FALSE, \dots)
\method{toLatex}{orven}(object, \dots)
}
\arguments{
  \item{object, x}{an \code{"orven"} object (for the print methods, their summaries).}
  \item{digits}{significant digits shown.}
  \item{level}{\code{"population"}: \eqn{X\beta}; \code{"subject"}: \eqn{X\beta + Z_i b_i}.}
  \item{type}{\code{"response"}: the response minus the population fit (the chosen model's
    residuals); \code{"error"}: the within-subject errors, the response minus the subject-level
    fit.}
  \item{sigma}{not used (for the generic).}
  \item{style}{\code{"formula"}: \code{y ~ 0.86 + 3.8*h(x1 - 0.39) + ...};
    \code{"tex"}: as \code{toTeX}.}
  \item{names}{\code{FALSE}: variables as \code{x_{k}} with \code{k} the predictor number
    (time last), exactly the console program's lines after \dQuote{Final model in TeX format:};
    \code{TRUE}: by column name.}
  \item{\dots}{not used.}
}
\details{
\code{summary} shows the coefficients with their standard errors (terms labelled \code{x1},
\code{h(x1 - 0.4)} for the hinge \eqn{\max(0, x_1 - 0.4)}{max(0, x1 - 0.4)}, products joined by
\code{*}), the model as a formula, why the forward step stopped, the backward step's path
(RSS and GCV of each size, the chosen one starred), the covariance estimates by likelihood and
by moments, the -2 log likelihood, N and the number of subjects, all of the final iteration.

\code{ranef} gives a data frame keyed by the identifier with one column per random effect
switched on (\code{intercept}, \code{sqrt_time}, \code{time}), as predicted by
\eqn{b_i = D Z_i' \Sigma_i^{-1} (y_i - X_i\beta)}{b_i = D Z_i' Sigma_i^-1 (y_i - X_i beta)}.
\code{VarCorr} gives the variance components by maximum likelihood (with standard deviations)
and by moments. \code{logLik} counts as degrees of freedom the coefficients and the covariance
parameters.
}
\value{
\code{summary}: an object of class \code{"summary.orven"}; \code{coef}, \code{fixef}: named
coefficients; \code{fitted}, \code{residuals}: vectors in the rows of the data; \code{ranef}: a
data frame; \code{VarCorr}: a data frame of class \code{"VarCorr.orven"}; \code{logLik}: a
\code{"logLik"} object; \code{nobs}: N; \code{format}, \code{toTeX}: character.
}
\examples{
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, quiet = TRUE)
summary(fit)
coef(fit)
format(fit)
toTeX(fit)
VarCorr(fit)
logLik(fit)
head(residuals(fit, type = "error"))
}
\keyword{models}
