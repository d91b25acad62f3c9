# The analysis of docs/r.md on nlme::BodyWeight, run with the installed orven package:
#   Rscript scripts/r-analysis.R [docs/r-trajectories.png]
# prints every result the page shows and draws the trajectory plot into the PNG.
library(orven)
args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[1] else "docs/r-trajectories.png"

data("BodyWeight", package = "nlme")
bw <- as.data.frame(BodyWeight)
bw$Rat <- as.character(bw$Rat)
bw$Diet <- factor(as.character(bw$Diet))

# The factor Diet: indicator columns Diet2 and Diet3; the time: days.
fit <- orven(weight ~ Diet, bw, id = "Rat", time = "Time", quiet = TRUE, threads = 2)
print(fit)
print(summary(fit)$coefficients)
print(VarCorr(fit))

# Two covariance structures, compared by likelihood.
intercept_only <- update(fit, covariance = c(intercept = TRUE, sqrt_time = FALSE, time = FALSE))
print(anova(intercept_only, fit))

# A forecast of the held-out visits: fitted to the visits up to day 36, each rat's later
# weights predicted from its own earlier ones.
train <- subset(bw, Time <= 36)
held <- bw$Time > 36
early <- orven(weight ~ Diet, train, id = "Rat", time = "Time", quiet = TRUE, threads = 2)
future <- bw
future$weight[held] <- NA
forecast <- predict(early, future, level = "subject")
population <- predict(early, future)
cat(sprintf("held-out visits: %d; root mean squared error: subject-level forecast %.2f g, population %.2f g\n",
            sum(held), sqrt(mean((forecast[held] - bw$weight[held])^2)),
            sqrt(mean((population[held] - bw$weight[held])^2))))
print(head(data.frame(Rat = bw$Rat, Time = bw$Time, weight = bw$weight, forecast = round(forecast, 1))[held, ], 6))

grDevices::png(png_file, width = 800, height = 560, res = 110)
plot(fit, type = "effects", by = "Diet", which = 1)
invisible(grDevices::dev.off())
cat("wrote", png_file, "\n")
