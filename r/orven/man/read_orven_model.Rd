\name{read_orven_model}
\alias{read_orven_model}
\title{Read a model written by the ORVEN console program}
\description{
Reads the model file (\file{stem.model}) that the console program writes next to its output
file: every iteration's terms, coefficients, standard errors, backward path and covariance
estimates at full precision. \code{predict}, \code{coef}, \code{summary}, \code{format},
\code{toTeX}, \code{VarCorr} and \code{logLik} work on the result.
}
\usage{
read_orven_model(path, predictors = NULL, id = "id", response = "y")
}
\arguments{
  \item{path}{the model file.}
  \item{predictors}{names for the predictors in the console program's order (the time last);
    \code{NULL}: \code{x1}, \dots, \code{x(p-1)} and \code{time}, as \command{orven summary} names them.}
  \item{id, response}{the names of the identifier and response columns that
    \code{predict(level = "subject")} reads from \code{newdata}.}
}
\value{An object of class \code{"orven"} without data.}
\examples{
\dontrun{
m <- read_orven_model("ex.model")
summary(m)
predict(m, orven_example_data())
}
}
\keyword{models}
