\docType{import}
\name{reexports}
\alias{reexports}
\alias{ranef}
\alias{fixef}
\alias{VarCorr}
\title{Objects exported from other packages}
\description{
These generics are imported from \pkg{nlme} (the ones \pkg{lme4} uses too) and exported, so
that \code{ranef}, \code{fixef} and \code{VarCorr} work on ORVEN fits with or without those
packages attached.
\describe{
  \item{nlme}{\code{\link[nlme]{ranef}}, \code{\link[nlme]{fixef}}, \code{\link[nlme]{VarCorr}}}
}
}
\keyword{internal}
