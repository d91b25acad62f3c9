# One timed earth fit for bench/compare-earth: reads the 12-column data file (subject,
# predictors 1..9, time, response), fits earth(x, y, degree = 2, nk = 41, thresh = 0) and
# prints the term counts and the time of the fit alone.
#   Rscript earth_fit.R DATA FAST_K      (FAST_K: "default" or a number)
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(earth))
values <- scan(args[1], what = double(), quiet = TRUE)
data <- matrix(values, ncol = 12, byrow = TRUE)
x <- data[, 2:11, drop = FALSE]
colnames(x) <- paste0("x", 1:10)
y <- data[, 12]
fit_time <- system.time(
  fit <- if (args[2] == "default") {
    earth(x, y, degree = 2, nk = 41, thresh = 0)
  } else {
    earth(x, y, degree = 2, nk = 41, thresh = 0, fast.k = as.numeric(args[2]))
  }
)[["elapsed"]]
cat("earth_selected", length(fit$selected.terms), "\n")
cat("earth_forward", nrow(fit$dirs), "\n")
cat("earth_fit_seconds", fit_time, "\n")
cat("earth_rss", fit$rss, "\n")
