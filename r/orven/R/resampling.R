# Resampling by subject: the arguments of orven() that ask for it, the bootstrap's percentile
# intervals for population predictions and for the variance components, and the predictors'
# importance. The core fits the folds and the replicates; R only reads what it kept.

# The resampling options of orven() checked and put in the core's form (the seed as text, so
# that every whole number up to 2^64 - 1 reaches the core exactly).
resampling_options <- function(cv_folds, cv_rule, bootstrap, seed) {
    cv_folds <- if (identical(cv_folds, 0) || identical(cv_folds, 0L)) 0L else whole_number(cv_folds, "cv_folds", 2L)
    bootstrap <- if (identical(bootstrap, 0) || identical(bootstrap, 0L)) 0L else whole_number(bootstrap, "bootstrap", 1L)
    if (is.numeric(seed)) {
        if (length(seed) != 1L || is.na(seed) || seed != round(seed) || seed < 0 || seed > 2^53)
            stop("seed must be a whole number from 0 to 2^53 (or a string of digits up to 18446744073709551615)",
                 call. = FALSE)
        seed <- format(seed, scientific = FALSE, trim = TRUE)
    }
    if (!is.character(seed) || length(seed) != 1L || !grepl("^[0-9]{1,20}$", seed) ||
        (nchar(seed) == 20L && seed > "18446744073709551615"))
        stop("seed must be a whole number from 0 to 18446744073709551615", call. = FALSE)
    list(cv_folds = cv_folds, cv_rule = cv_rule, bootstrap = bootstrap, seed = seed)
}

bootstrap_of <- function(object) {
    b <- object$model$resampling$bootstrap
    if (is.null(b) || length(b$fitted) == 0L)
        stop("the fit holds no bootstrap replicates: fit it with orven(..., bootstrap = B)", call. = FALSE)
    b
}

check_level <- function(level) {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
        stop("level must be a number between 0 and 1, such as 0.95", call. = FALSE)
    level
}

# predict(object, newdata, interval = "bootstrap", level = 0.95): the population prediction with
# the bootstrap's percentile interval (type-7 quantiles of the replicates' predictions, which
# include the choice of knots and terms), as a matrix of fit, lwr, upr; a row with a missing
# predictor gets NA.
predict_bootstrap <- function(object, newdata, level) {
    level <- check_level(level)
    bootstrap_of(object)
    if (missing(newdata) || is.null(newdata)) {
        needs_data(object, "predict without newdata")
        values <- as.matrix(object$data[, object$predictors, drop = FALSE])
        row_names <- rownames(object$data)
        fit <- predict.orven(object)
    } else {
        if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
        values <- new_predictor_values(object, newdata)
        row_names <- rownames(newdata)
        fit <- predict.orven(object, newdata)
    }
    n <- nrow(values)
    usable <- stats::complete.cases(values) & apply(is.finite(values), 1L, all)
    lwr <- rep(NA_real_, n)
    upr <- rep(NA_real_, n)
    if (any(usable)) {
        rows <- core_rows(seq_len(sum(usable)), cbind(values[usable, , drop = FALSE], 0))
        out <- call_core(.Call(orven_bootstrap_interval_c, object$model, rows$ids, rows$values, level,
                               identical(object$precision, "single")))
        part_lwr <- numeric(length(out$lower))
        part_upr <- numeric(length(out$upper))
        part_lwr[rows$order] <- out$lower
        part_upr[rows$order] <- out$upper
        lwr[usable] <- part_lwr
        upr[usable] <- part_upr
    }
    out <- cbind(fit = unname(fit), lwr = lwr, upr = upr)
    rownames(out) <- row_names
    out
}

# confint(fit, "variance", level = 0.95) (confint.orven): the bootstrap's percentile intervals of the variance
# components in force (the replicates' maximum-likelihood estimates), beside the full fit's.
variance_confint <- function(object, level = 0.95) {
    level <- check_level(level)
    b <- bootstrap_of(object)
    on <- c(TRUE, object$model$options$covariance)
    names <- c("sigma2", "const1", "const2", "const3")[on]
    est <- final_iteration(object)$likelihood[names]
    probs <- c((1 - level) / 2, (1 + level) / 2)
    bounds <- t(vapply(names, function(n) stats::quantile(b$likelihood[, n], probs, type = 7, names = FALSE),
                       numeric(2)))
    out <- cbind(estimate = unname(est), bounds)
    colnames(out) <- c("estimate", sprintf("%g %%", 100 * probs))
    rownames(out) <- names
    out
}

importance <- function(object, ...) UseMethod("importance")

# The predictors' importance from the last backward path: subsets (the path models holding the
# predictor), the GCV and RSS increases of the deletions of its terms summed and scaled to 100 for
# the largest, and with a bootstrap the share of replicates whose model holds it.
importance.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    imp <- object$importance
    if (is.null(imp)) imp <- object$model$resampling$importance
    if (is.null(imp) || length(imp$predictor) == 0L) stop("this fit holds no importance (a model read from a file of a run without resampling)", call. = FALSE)
    out <- data.frame(predictor = object$predictors[imp$predictor], subsets = imp$subsets, gcv = imp$gcv,
                      rss = imp$rss, stringsAsFactors = FALSE)
    if (!is.null(object$model$resampling$bootstrap)) out$bootstrap_inclusion <- imp$inclusion
    out[order(-out$subsets, -out$gcv), , drop = FALSE]
}

# The cross-validation table (size, CV error, its standard error, the full fit's GCV), with the
# rule and the chosen size as attributes; NULL without cross-validation.
cv_table <- function(object) {
    cv <- object$model$resampling$cv
    if (is.null(cv)) return(NULL)
    structure(cv$table, rule = cv$rule, chosen_size = cv$chosen_size, folds = cv$folds)
}
