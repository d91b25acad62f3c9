# Orthodont (nlme) in 20 random splits by subject: how often Sex survives into the final model
# and the population prediction error on the held-out subjects, with the size chosen by GCV
# and by 5-fold cross-validation by subject.
#
#   R_LIBS=build/r-lib Rscript bench/orthodont-cv.R [splits] [held-out subjects]
suppressPackageStartupMessages({
    library(orven)
    library(nlme)
})
args <- commandArgs(trailingOnly = TRUE)
splits <- if (length(args) >= 1) as.integer(args[1]) else 20L
held <- if (length(args) >= 2) as.integer(args[2]) else 9L

d <- as.data.frame(Orthodont)
d$Subject <- as.character(d$Subject)
d$female <- as.numeric(d$Sex == "Female")
subjects <- unique(d$Subject)
covariance <- c(intercept = TRUE, sqrt_time = FALSE, time = TRUE)

fit_one <- function(train, cv_folds, cv_rule = "min") {
    orven(distance ~ female, train, id = "Subject", time = "age", max_terms = 21, covariance = covariance,
          cv_folds = cv_folds, cv_rule = cv_rule, seed = 1, quiet = TRUE, threads = 2)
}
has_sex <- function(fit) {
    it <- fit$model$iterations[[length(fit$model$iterations)]]
    any(it$factors$predictor == 1L)
}

rows <- list()
set.seed(2027)
for (s in seq_len(splits)) {
    test_ids <- sample(subjects, held)
    train <- d[!d$Subject %in% test_ids, ]
    test <- d[d$Subject %in% test_ids, ]
    for (rule in c("GCV", "CV5", "CV5-1se")) {
        fit <- fit_one(train, if (rule == "GCV") 0 else 5, if (rule == "CV5-1se") "1se" else "min")
        err <- test$distance - predict(fit, test)
        rows[[length(rows) + 1L]] <- data.frame(split = s, rule = rule, sex = has_sex(fit),
                                                terms = length(coef(fit)), rmse = sqrt(mean(err^2)))
    }
    # lme's population prediction for reference.
    m <- tryCatch(lme(distance ~ age + Sex, random = ~ age | Subject, data = train, method = "ML"),
                  error = function(e) lme(distance ~ age + Sex, random = ~ 1 | Subject, data = train, method = "ML"))
    err <- test$distance - predict(m, test, level = 0)
    rows[[length(rows) + 1L]] <- data.frame(split = s, rule = "lme", sex = TRUE, terms = 3L, rmse = sqrt(mean(err^2)))
}
r <- do.call(rbind, rows)
cat(sprintf("Orthodont, %d splits, %d of %d subjects held out each\n", splits, held, length(subjects)))
for (rule in c("GCV", "CV5", "CV5-1se", "lme")) {
    x <- r[r$rule == rule, ]
    cat(sprintf("%-7s Sex in the final model %2d of %d; terms %.2f on average; population RMSE mean %.4f (sd %.4f)\n",
                rule, sum(x$sex), nrow(x), mean(x$terms), mean(x$rmse), sd(x$rmse)))
}
