\name{orven_example_data}
\alias{orven_example_data}
\title{The bundled example data}
\description{
The console program's bundled example (\file{examples/longitudinal.txt} of the ORVEN sources):
60 subjects with 3 to 8 observations at irregular times in (0, 10], generated with a hinge in
\code{x1} at 0.4, an interaction of \code{x2} with time, a random intercept (variance 1), a
random time slope (variance 0.0225) and independent errors (variance 0.09):
\deqn{y = 1 + 4 h(x_1 - 0.4) + 0.5 x_2 t + b_{0i} + b_{1i} t + e.}{y = 1 + 4 h(x1 - 0.4) + 0.5 x2 time + b0_i + b1_i time + e.}
}
\usage{orven_example_data()}
\value{A data frame with columns \code{id}, \code{x1}, \code{x2}, \code{time}, \code{y}.}
\examples{
d <- orven_example_data()
str(d)
}
\keyword{datasets}
