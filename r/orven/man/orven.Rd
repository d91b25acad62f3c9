\name{orven}
\alias{orven}
\alias{orven-package}
\title{Adaptive spline models for longitudinal data}
\description{
Grows an adaptive regression spline model for repeated measurements on subjects:
linear terms, hinges \eqn{h(x - k) = \max(0, x - k)}{h(x - k) = max(0, x - k)} and their
products, chosen by a forward search and pruned by generalised cross-validation, fitted by
generalised least squares under the per-subject covariance
\deqn{\Sigma_i = \sigma^2 I + c_1 1 1' + c_2 \sqrt{t}\sqrt{t}' + c_3 t t'}{Sigma_i = sigma2 I + const1 1 1' + const2 sqrt(t) sqrt(t)' + const3 t t'}
(independent errors, a random intercept, random coefficients of the square root of time and of
time, each switched on or off). The covariance is estimated by maximum likelihood and by
moments; a second outer iteration grows the model again under the estimated covariance. The
fit runs in process, in the same C++ core as the ORVEN console program.
}
\usage{
orven(formula, data, id, time, max_terms = 21, max_interactions = 2,
      covariance = c(intercept = TRUE, sqrt_time = FALSE, time = TRUE),
      force = NULL, threads = NULL, quiet = FALSE,
      precision = c("double", "single"), na.action, subset,
      cv_folds = 0, cv_rule = c("min", "1se"), bootstrap = 0, seed = 1, \dots)
}
\arguments{
  \item{formula}{\code{response ~ x1 + x2}: the response and the predictors other than the
    time, built by \code{\link{model.frame}} and \code{\link{model.matrix}} as in \code{lm}:
    transformations on both sides (\code{log(y)}, \code{I(x^2)}, \code{poly(x, 2)},
    \code{splines::ns(x, 3)}) are columns; a factor becomes indicator columns, one per level but
    the first (treatment contrasts, ordered factors too), named as \code{model.matrix} names
    them (\code{Diet2}); a logical becomes 0/1. \code{response ~ .} takes every column but the
    response, \code{id} and \code{time}; \code{response ~ 1} the time alone. The formula names
    main effects only: ORVEN finds hinges and interactions itself, so \code{a:b} and
    \code{a*b} are refused, as are \code{offset()} and \code{- 1} (the constant is always in).}
  \item{data}{a data frame.}
  \item{id}{the name of the column that identifies the subjects (any type).}
  \item{time}{the name of the time column; the time is always a predictor, the last one (as in
    the console program, where the columns are identifier, predictors, time, response). It may
    be numeric, a \code{Date} or \code{POSIXct} (taken as days since the earliest time of the
    data, an origin kept for \code{predict}) or a \code{difftime} (in its unit). With the
    \code{sqrt_time} covariance term every time must be at least 0. The identifier, the time and
    the response are three different columns, and none of them is a predictor.}
  \item{max_terms}{the largest number of terms, the constant included (at least 1).}
  \item{max_interactions}{the largest number of factors in one term (at least 1).}
  \item{covariance}{three logicals naming the random effects: \code{intercept} (const1),
    \code{sqrt_time} (const2), \code{time} (const3). All are off when every subject has one
    observation.}
  \item{force}{predictors forced into the model as linear terms: names (columns of the model
    matrix such as \code{"Diet2"}, a factor's name for all its columns, or the time) or
    whole numbers from 1 to the number of predictors (time last). Anything else (\code{TRUE},
    \code{1.7}) is an error.}
  \item{threads}{worker threads of the search passes and the likelihood, a whole number from 1
    to 64; \code{NULL}: the environment variable \env{ORVEN_THREADS} when it is set (another
    value than 1 to 64 is an error, as in the console program), else what the console program chooses: the processors, fewer when the fit's
    estimated memory would exceed half of the physical memory, and at most 2 when
    \env{_R_CHECK_LIMIT_CORES_} is set (R's check policy). The model is the same for any
    number.}
  \item{quiet}{\code{FALSE}: the core's progress lines go to \code{\link{message}} as they are
    written.}
  \item{precision}{\code{"single"} rounds every value to single precision first, as the console
    program reads its data file, so that a fit matches the console program's to the last bit;
    \code{"double"} uses the values as they are.}
  \item{na.action}{a function: \code{\link{na.omit}} (rows with a missing value in a column used
    are dropped), \code{\link{na.exclude}} (dropped, and \code{fitted} and \code{residuals}
    padded with \code{NA} at their rows), \code{\link{na.fail}} (an error naming the column and
    the count); default \code{getOption("na.action")}. The names \code{"omit"},
    \code{"exclude"} and \code{"fail"} are taken too.}
  \item{cv_folds}{0: the final model's size by GCV; \eqn{K \ge 2}: by \eqn{K}-fold
    cross-validation by subject (each fold refits the whole procedure on the other folds'
    subjects and predicts its own at the population level); see \code{\link{cv_table}}.}
  \item{cv_rule}{\code{"min"}: the size with the least CV error; \code{"1se"}: the smallest
    size within one standard error of it.}
  \item{bootstrap}{\eqn{B} subject-bootstrap replicates of the whole procedure, for
    \code{predict(..., interval = "bootstrap")}, \code{confint(fit, "variance")} and the
    inclusion shares of \code{\link{importance}}.}
  \item{seed}{the seed of the folds and the replicates (a whole number, or a string of digits
    up to 18446744073709551615); the results do not depend on \code{threads}.}
  \item{subset}{an expression in the columns of \code{data} choosing the rows to fit, as in
    \code{lm}.}
  \item{\dots}{no further arguments are taken: an unknown one is an error, and \code{weights}
    and \code{offset} are refused as not supported.}
}
\details{
Rows are grouped by \code{id}, subjects in the order of their first appearance, and sorted by
time within each subject (ties keep the order of the console program's sort); the rows of a
subject need not be consecutive. The progress lines are those of the console program
(\code{"largest h"} per pass, the backward step's RSS and GCV, the estimates); warnings of the
numerics become R warnings; an error of the core becomes an R error with its message. The fit
can be interrupted with Ctrl-C between passes. Fitted values, residuals and other per-row
results are in the rows of \code{data} (named by its row names). A constant response is fitted
by the constant alone. The fit keeps the terms, the factor levels (\code{xlevels}), the
contrasts and the time's origin, so that \code{\link{predict.orven}} builds the same columns
from new data.
}
\value{
An object of class \code{"orven"}: a list with the call, the terms, the chosen model
(\code{model}: every iteration's terms, coefficients, standard errors, backward path and
covariance estimates, as \code{\link{read_orven_model}} also gives it), the predictor names
(time last), the data used, the fitted values, residuals, the subjects' random effects and the
progress log (\code{log}). See \code{\link{summary.orven}}, \code{\link{predict.orven}},
\code{\link{plot.orven}}.
}
\seealso{\code{\link{summary.orven}}, \code{\link{predict.orven}}, \code{\link{plot.orven}},
  \code{\link{read_orven_model}}, \code{\link{orven_example_data}}.}
\examples{
## The bundled example, fitted as the console program fits it
d <- orven_example_data()
fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15,
             precision = "single", quiet = TRUE)
fit
summary(fit)
head(ranef(fit))

## Growth of children's jaws (nlme's Orthodont): distance over age, by sex
data(Orthodont, package = "nlme")
ofit <- orven(distance ~ Sex, as.data.frame(Orthodont), id = "Subject", time = "age",
              max_terms = 9, quiet = TRUE)
coef(ofit)
VarCorr(ofit)
}
\keyword{models}
\keyword{regression}
\keyword{nonparametric}
