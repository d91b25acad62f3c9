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
\alias{vcov.orven}
\alias{confint.orven}
\alias{sigma.orven}
\alias{df.residual.orven}
\alias{deviance.orven}
\alias{anova.orven}
\alias{terms.orven}
\alias{formula.orven}
\alias{model.frame.orven}
\alias{model.matrix.orven}
\alias{update.orven}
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
\method{residuals}{orven}(object, type = c("response", "error"),
          level = c("population", "subject"), \dots)
\method{ranef}{orven}(object, \dots)
\method{VarCorr}{orven}(x, sigma = 1, \dots)
\method{print}{VarCorr.orven}(x, digits = 6, \dots)
\method{logLik}{orven}(object, REML = FALSE, \dots)
\method{nobs}{orven}(object, \dots)
\method{vcov}{orven}(object, \dots)
\method{confint}{orven}(object, parm, level = 0.95, \dots)
\method{sigma}{orven}(object, \dots)
\method{df.residual}{orven}(object, \dots)
\method{deviance}{orven}(object, \dots)
\method{anova}{orven}(object, \dots)
\method{terms}{orven}(x, \dots)
\method{formula}{orven}(x, \dots)
\method{model.frame}{orven}(formula, \dots)
\method{model.matrix}{orven}(object, \dots)
\method{update}{orven}(object, formula., \dots, evaluate = TRUE)
\method{format}{orven}(x, style = c("formula", "tex"), \dots)
toTeX(object, \dots)
\method{toTeX}{orven}(object, names = FALSE, \dots)
\method{toLatex}{orven}(object, \dots)
}
\arguments{
  \item{object, x, formula}{an \code{"orven"} object (for the print methods, their summaries).}
  \item{digits}{significant digits shown.}
  \item{REML}{\code{FALSE} only: the covariance is estimated by maximum likelihood.}
  \item{level}{for \code{fitted} and \code{residuals}: \code{"population"}, \eqn{X\beta}, or
    \code{"subject"}, \eqn{X\beta + Z_i b_i}; for \code{confint}: the coverage.}
  \item{type}{\code{"response"}: the response minus the fit at \code{level}; \code{"error"}:
    the within-subject errors of the decomposition the console program writes to stem.uve.}
  \item{parm}{coefficients (names or numbers); all when missing. \code{"variance"}: the subject
    bootstrap's percentile intervals of the variance components in force, for a fit with
    \code{bootstrap = B} (\code{\link{importance}}).}
  \item{formula.}{changes to the formula, as in \code{\link{update.formula}}.}
  \item{evaluate}{\code{FALSE}: the updated call, not evaluated.}
  \item{sigma}{not used (for the generic).}
  \item{style}{\code{"formula"}: \code{y ~ 0.86 + 3.8*h(x1 - 0.39) + ...};
    \code{"tex"}: as \code{toTeX}.}
  \item{names}{\code{FALSE}: variables as \code{x_{k}} with \code{k} the predictor number
    (time last), exactly the console program's lines after \dQuote{Final model in TeX format:};
    \code{TRUE}: by column name.}
  \item{\dots}{for \code{anova}: further fits; for \code{update}: arguments of \code{orven} to change; otherwise no further arguments are taken (an unknown one is an error).}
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
and by moments (rows \code{sigma2}, \code{intercept}, \code{sqrt_time}, \code{time} for the terms
in force; column \code{likelihood}).

\code{vcov} is the covariance matrix whose diagonal's square roots are the standard errors of
\code{summary} and of the console program's SE line: \eqn{s^2 (X' V^{-1} X)^{-1}}{s2 (X' V^-1 X)^-1}
for the basis \eqn{X}{X} of the chosen model and the covariance \eqn{V}{V} its coefficients
were fitted under, with \eqn{s^2}{s2} the whitened residual sum of squares over \eqn{N - M}{N -
M} (\eqn{M}{M} coefficients). \code{confint} gives Wald intervals from it with Student's t
quantiles on \code{df.residual} = \eqn{N - M}{N - M} degrees of freedom; like the t values of
\code{summary} they are conditional on the selected basis (the search that chose the terms
and knots is not accounted for). \code{sigma} is the residual standard deviation, the square
root of the likelihood estimate of \eqn{\sigma^2}{sigma2}; \code{deviance} is -2 log
likelihood.

\code{logLik} is the maximum of the likelihood over the covariance parameters for the chosen
model's residuals (N ln 2 pi included). Its \code{df} counts the coefficients, the covariance
parameters (\eqn{\sigma^2}{sigma2} and each switched-on term) and one per knot: each distinct
(predictor, knot) pair among the model's hinges counts once, as a knot is estimated. AIC and
BIC follow from it. \code{anova(fit1, fit2, ...)} gives likelihood-ratio tests of fits to the
same rows, in order of \code{df}: the statistic is twice the difference of the log
likelihoods, referred to the chi-squared distribution on the difference of the \code{df}; a
note says when the fits' mean models differ.

\code{terms}, \code{formula}, \code{model.frame} give the fit's, \code{model.matrix} the basis
columns of the final model on the fitted rows, \code{update} refits with changed arguments.
With \code{na.action = na.exclude}, \code{fitted} and \code{residuals} (and \code{predict}
without \code{newdata}) are padded with \code{NA} at the rows left out.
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
