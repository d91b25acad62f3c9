# Prediction (population, subject level with forecasting, standard errors and intervals) and the
# inference generics of a fit: vcov, confint, sigma, df.residual, deviance, logLik, anova,
# terms, formula, model.frame, model.matrix, nobs, update; fitted and residuals with na.exclude.

needs_data <- function(object, what) {
    if (is.null(object$data)) stop(sprintf("a model read from a file has no data: %s needs a fit made by orven()", what), call. = FALSE)
}

# The chosen model's basis columns on a matrix of predictor values (columns as the predictors,
# the time last): each term the product of its factors, x or max(0, x - knot).
basis_columns <- function(object, values) {
    it <- final_iteration(object)
    out <- vapply(seq_along(it$coefficients), function(k) {
        f <- term_factors(it, k)
        column <- rep(1, nrow(values))
        for (r in seq_len(nrow(f))) {
            x <- values[, f$predictor[r]]
            column <- column * if (f$hinge[r]) pmax(x - f$knot[r], 0) else x
        }
        column
    }, numeric(nrow(values)))
    if (!is.matrix(out)) out <- matrix(out, nrow = nrow(values))
    colnames(out) <- term_labels(object, it)
    out
}

# x rounded to single precision (the nearest float, as the core's reading of the values).
as_single <- function(x) readBin(writeBin(as.double(x), raw(), size = 4L), "double", size = 4L, n = length(x))

# Sigma_i = sigma2 I + const1 1 1' + const2 sqrt(t) sqrt(t)' + const3 t t' over the times t.
subject_covariance <- function(t, params, on) {
    s <- diag(params[["sigma2"]], length(t))
    if (on[["intercept"]]) s <- s + params[["const1"]]
    if (on[["sqrt_time"]]) s <- s + params[["const2"]] * tcrossprod(sqrt(t))
    if (on[["time"]]) s <- s + params[["const3"]] * tcrossprod(t)
    s
}

# The whitened basis and response: each subject's rows multiplied by the inverse of the
# Cholesky factor of Sigma_i under params.
whitened <- function(object, params) {
    # A single-precision fit saw every value rounded to single precision.
    as_fitted <- if (identical(object$precision, "single")) as_single else identity
    values <- as.matrix(object$data[, object$predictors, drop = FALSE])
    values[] <- as_fitted(values)
    X <- basis_columns(object, values)
    y <- as_fitted(object$data$.response)
    on <- object$model$options$covariance
    t <- as_fitted(object$time_value)
    groups <- split(seq_along(y), factor(object$ids, levels = unique(object$ids)))
    Xw <- X
    yw <- y
    for (rows in groups) {
        R <- chol(subject_covariance(t[rows], params, on))
        Xw[rows, ] <- backsolve(R, X[rows, , drop = FALSE], transpose = TRUE)
        yw[rows] <- backsolve(R, y[rows], transpose = TRUE)
    }
    list(X = Xw, y = yw)
}

vcov.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    needs_data(object, "vcov")
    it <- final_iteration(object)
    w <- whitened(object, it$covariance_used)
    beta <- it$coefficients
    rss <- sum((w$y - w$X %*% beta)^2)
    scale <- rss / (nobs(object) - length(beta))
    v <- solve(crossprod(w$X)) * scale
    dimnames(v) <- list(names(coef(object)), names(coef(object)))
    v
}

confint.orven <- function(object, parm, level = 0.95, ...) {
    check_extra_arguments(list(...))
    if (!missing(parm) && identical(parm, "variance")) return(variance_confint(object, level))
    beta <- coef(object)
    se <- final_iteration(object)$standard_errors
    names(se) <- names(beta)
    if (missing(parm)) parm <- names(beta) else if (is.numeric(parm)) parm <- names(beta)[parm]
    bad <- setdiff(parm, names(beta))
    if (length(bad)) stop(sprintf("not a coefficient of the model: %s", paste(bad, collapse = ", ")), call. = FALSE)
    a <- (1 - level) / 2
    q <- stats::qt(1 - a, df.residual(object))
    ci <- cbind(beta[parm] - q * se[parm], beta[parm] + q * se[parm])
    dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
    ci
}

sigma.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    sqrt(unname(final_iteration(object)$likelihood[["sigma2"]]))
}

df.residual.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    nobs(object) - length(final_iteration(object)$coefficients)
}

deviance.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    final_iteration(object)$minus_two_log_likelihood
}

# The knots the fit estimated: the distinct (predictor, knot) pairs among the final model's
# hinge factors (the two hinges of a pair share one knot).
knot_count <- function(object) {
    f <- final_iteration(object)$factors
    f <- f[f$hinge, , drop = FALSE]
    nrow(unique(f[, c("predictor", "knot"), drop = FALSE]))
}

logLik.orven <- function(object, REML = FALSE, ...) {
    check_extra_arguments(list(...))
    if (!identical(REML, FALSE))
        stop("the covariance is estimated by maximum likelihood: logLik is the ML log likelihood (REML = TRUE is not available)", call. = FALSE)
    it <- final_iteration(object)
    df <- length(it$coefficients) + 1L + sum(object$model$options$covariance) + knot_count(object)
    structure(-it$minus_two_log_likelihood / 2, df = df, nobs = nobs(object), class = "logLik")
}

nobs.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    object$model$data$total_obs
}

terms.orven <- function(x, ...) {
    needs_data(x, "terms")
    x$terms
}

formula.orven <- function(x, ...) {
    if (is.null(x$formula)) stop("a model read from a file has no formula", call. = FALSE)
    x$formula
}

model.frame.orven <- function(formula, ...) {
    check_extra_arguments(list(...))
    needs_data(formula, "model.frame")
    formula$model_frame
}

# The basis columns of the final model on the fitted rows (the design matrix of the GLS fit).
model.matrix.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    needs_data(object, "model.matrix")
    X <- basis_columns(object, as.matrix(object$data[, object$predictors, drop = FALSE]))
    rownames(X) <- rownames(object$data)
    X
}

fitted.orven <- function(object, level = c("population", "subject"), ...) {
    check_extra_arguments(list(...))
    level <- match.arg(level)
    needs_data(object, "fitted")
    stats::naresid(object$na.action, if (level == "population") object$fitted else object$fitted_subject)
}

# type "response": y minus the fit at the level asked; "error": the within-subject errors of the
# decomposition that the console program writes to stem.uve.
residuals.orven <- function(object, type = c("response", "error"), level = c("population", "subject"), ...) {
    check_extra_arguments(list(...))
    type <- match.arg(type)
    level <- match.arg(level)
    needs_data(object, "residuals")
    v <- if (type == "error") object$error_residuals
         else if (level == "population") object$residuals else object$y - object$fitted_subject
    stats::naresid(object$na.action, v)
}

ranef.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    needs_data(object, "ranef (predict(level = \"subject\") gives effects)")
    object$ranef
}

# ---- prediction --------------------------------------------------------------------------

# The predictors of newdata as the fit built them: model.frame with the fit's terms and factor
# levels (rows with a missing value kept, as NA), model.matrix with its contrasts; for a model
# read from a file, the columns by name. A matrix (predictors, time last) with one row per row
# of newdata.
new_predictor_values <- function(object, newdata) {
    time <- object$time
    if (!(time %in% names(newdata))) stop(sprintf("newdata needs the time column '%s'", time), call. = FALSE)
    if (is.null(object$terms)) {
        missing <- setdiff(object$predictors, names(newdata))
        if (length(missing))
            stop(sprintf("not a column of newdata: %s (a model read from a file names its predictors %s; give your names with read_orven_model(path, predictors = ..., response = ...))",
                         paste(sQuote(missing, FALSE), collapse = ", "), paste(object$predictors, collapse = ", ")),
                 call. = FALSE)
        for (column in object$predictors) {
            x <- newdata[[column]]
            if (!(is.numeric(x) || is.logical(x)))
                stop(sprintf("column '%s' is not numeric (class %s)", column, class(x)[1L]), call. = FALSE)
        }
        return(vapply(object$predictors, function(column) as.double(newdata[[column]]), numeric(nrow(newdata))))
    }
    tt <- stats::delete.response(object$terms)
    missing <- setdiff(all.vars(tt), names(newdata))
    missing <- missing[!vapply(missing, exists, logical(1), envir = environment(object$formula))]
    if (length(missing)) stop(sprintf("not a column of newdata: %s", paste(sQuote(missing, FALSE), collapse = ", ")), call. = FALSE)
    for (name in names(object$xlevels)) {
        if (!(name %in% names(newdata))) next
        seen <- as.character(newdata[[name]])
        unseen <- setdiff(unique(seen[!is.na(seen)]), object$xlevels[[name]])
        if (length(unseen))
            stop(sprintf("'%s' has the level%s %s, not seen in the fit (its levels: %s)", name,
                         if (length(unseen) > 1) "s" else "", paste(sQuote(unseen, FALSE), collapse = ", "),
                         paste(object$xlevels[[name]], collapse = ", ")), call. = FALSE)
    }
    check_new_classes(tt, newdata)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
    x <- predictor_matrix(tt, mf, contrasts = object$contrasts)
    t <- time_as_number(newdata[[time]], time, object$time_info)$value
    values <- cbind(x, t)
    colnames(values) <- object$predictors
    values
}

# A variable of newdata of another kind than in the fit (a number where the fit had a factor or
# the other way round) would give other columns: refused by name. A character column and a
# factor stand for each other, as do a logical and a number.
check_new_classes <- function(tt, newdata) {
    classes <- attr(tt, "dataClasses")
    if (is.null(classes)) return(invisible())
    kind <- function(class) if (class %in% c("factor", "ordered", "character")) "a factor" else if (class %in% c("numeric", "logical")) "numeric" else class
    for (name in intersect(names(classes), names(newdata))) {
        old <- kind(classes[[name]])
        new <- kind(stats::.MFclass(newdata[[name]]))
        if (old != new)
            stop(sprintf("'%s' was %s in the fit; newdata gives %s", name, old, if (new %in% c("numeric", "a factor")) new else paste("class", new)),
                 call. = FALSE)
    }
}

predict.orven <- function(object, newdata, level = c("population", "subject"), re.form, se.fit = FALSE,
                          interval = c("none", "confidence", "prediction", "bootstrap"), conf.level = 0.95, ...) {
    check_extra_arguments(list(...))
    # interval = "bootstrap" takes the interval's level as level = 0.95 (or conf.level).
    if (is.numeric(level)) {
        conf.level <- level
        level <- "population"
    }
    if (identical(interval, "bootstrap")) return(predict_bootstrap(object, newdata, conf.level))
    level <- match.arg(level)
    if (!missing(re.form)) {
        if (is.null(re.form)) level <- "subject"
        else if (length(re.form) == 1L && is.na(re.form)) level <- "population"
        else stop("re.form must be NULL (the subject level) or NA (the population level): the random effects are those of the fitted covariance",
                  call. = FALSE)
    }
    interval <- match.arg(interval)
    if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit)) stop("se.fit must be TRUE or FALSE", call. = FALSE)
    if (level == "subject" && (se.fit || interval != "none"))
        stop("standard errors and intervals are given for population predictions only (level = \"population\")", call. = FALSE)
    if (!is.numeric(conf.level) || length(conf.level) != 1L || !(conf.level > 0 && conf.level < 1))
        stop("conf.level must be a number between 0 and 1", call. = FALSE)
    # Without newdata the fitted rows are predicted, padded with NA where na.exclude left rows out.
    padding <- NULL
    if (missing(newdata) || is.null(newdata)) {
        needs_data(object, "predict without newdata")
        newdata <- NULL
        padding <- object$na.action
        values <- as.matrix(object$data[, object$predictors, drop = FALSE])
        ids <- object$ids
        response <- object$y
        row_names <- rownames(object$data)
    } else {
        if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
        row_names <- rownames(newdata)
        if (nrow(newdata) == 0L) {
            empty <- setNames(numeric(0), character(0))
            return(if (se.fit) list(fit = empty, se.fit = empty) else empty)
        }
        values <- new_predictor_values(object, newdata)
        ids <- NULL
        if (object$id %in% names(newdata)) ids <- newdata[[object$id]]
        else if (level == "subject") stop(sprintf("subject-level prediction needs the identifier column '%s' in newdata", object$id), call. = FALSE)
        response <- NULL
        if (level == "subject") {
            response <- new_response(object, newdata)
            if (object$id %in% names(newdata))
                check_sqrt_time(values[, ncol(values)], row_names, object$time, object$time_info, object$model$options$covariance)
        }
    }
    done <- function(v) if (is.null(padding)) v else pad_prediction(padding, v)
    n <- nrow(values)
    usable <- stats::complete.cases(values) & apply(is.finite(values) | is.na(values), 1L, all)
    if (any(is.infinite(values))) {
        k <- which(colSums(is.infinite(values)) > 0)[1L]
        stop(sprintf("column '%s' of newdata has infinite values", object$predictors[k]), call. = FALSE)
    }
    if (!is.null(ids)) usable <- usable & !is.na(ids)
    if (is.null(ids)) ids <- seq_len(n)
    if (is.null(response)) response <- rep(0, n)
    response[!is.finite(response)] <- NA_real_
    out <- rep(NA_real_, n)
    if (any(usable)) {
        rows <- core_rows(ids[usable], cbind(values[usable, , drop = FALSE], response[usable]))
        single <- identical(object$precision, "single")
        on <- object$model$options$covariance
        core <- with_time_hint(call_core(.Call(orven_predict_c, object$model, rows$ids, rows$values, level == "subject", single)),
                               object$time, on)
        for (w in core$warnings) warning(w, call. = FALSE)
        v <- if (level == "subject") core$subject else core$population
        part <- numeric(length(v))
        part[rows$order] <- v
        out[usable] <- part
    }
    names(out) <- row_names
    if (!se.fit && interval == "none") return(done(out))

    needs_data(object, "standard errors of predictions")
    B <- basis_columns(object, values)
    V <- vcov(object)
    se <- rep(NA_real_, n)
    se[usable] <- sqrt(rowSums((B[usable, , drop = FALSE] %*% V) * B[usable, , drop = FALSE]))
    names(se) <- row_names
    df <- df.residual(object)
    if (interval != "none") {
        spread <- se
        if (interval == "prediction") {
            ml <- final_iteration(object)$likelihood
            on <- object$model$options$covariance
            t <- values[, ncol(values)]
            check_sqrt_time(t, row_names, object$time, object$time_info, on)
            marginal <- ml[["sigma2"]] + (if (on[["intercept"]]) ml[["const1"]] else 0) +
                (if (on[["sqrt_time"]]) ml[["const2"]] * t else 0) + (if (on[["time"]]) ml[["const3"]] * t^2 else 0)
            spread <- sqrt(se^2 + marginal)
        }
        q <- stats::qt(1 - (1 - conf.level) / 2, df)
        fit <- cbind(fit = out, lwr = out - q * spread, upr = out + q * spread)
        rownames(fit) <- row_names
        if (!se.fit) return(done(fit))
        return(done(list(fit = fit, se.fit = se, df = df, residual.scale = sigma(object))))
    }
    done(list(fit = out, se.fit = se, df = df, residual.scale = sigma(object)))
}

# Predictions of the fitted rows padded with NA at the rows na.exclude left out (a vector, a
# matrix of intervals, or the list of fit and se.fit).
pad_prediction <- function(omitted, v) {
    if (!is.list(v)) return(stats::napredict(omitted, v))
    v$fit <- stats::napredict(omitted, v$fit)
    v$se.fit <- stats::napredict(omitted, v$se.fit)
    v
}

# The response of newdata (the left side of the formula evaluated there; NA on the rows to
# forecast).
new_response <- function(object, newdata) {
    if (is.null(object$formula)) {
        if (!(object$response %in% names(newdata)))
            stop(sprintf("subject-level prediction needs the response column '%s' in newdata (NA on the rows to forecast)", object$response),
                 call. = FALSE)
        return(as.double(newdata[[object$response]]))
    }
    lhs <- object$formula[[2L]]
    if (!all(all.vars(lhs) %in% names(newdata)))
        stop(sprintf("subject-level prediction needs the response column '%s' in newdata (NA on the rows to forecast)", object$response),
             call. = FALSE)
    as.double(eval(lhs, newdata, environment(object$formula)))
}

# ---- comparison of fits ------------------------------------------------------------------

anova.orven <- function(object, ...) {
    fits <- c(list(object), list(...))
    if (length(fits) < 2L) stop("anova compares two or more fits: anova(fit1, fit2)", call. = FALSE)
    named <- names(fits)
    if (!is.null(named) && any(nzchar(named[-1L])))
        stop(sprintf("anova takes fits only, not the argument %s", paste(named[nzchar(named)], collapse = ", ")), call. = FALSE)
    if (!all(vapply(fits, inherits, logical(1), "orven"))) stop("anova compares fits of orven()", call. = FALSE)
    for (f in fits) needs_data(f, "anova")
    # Each fit by the name it was given; a fit given as a value (do.call) as MODEL1, MODEL2, ...
    given <- as.list(match.call())[-1L]
    labels <- vapply(seq_along(fits), function(k) {
        e <- if (k <= length(given)) given[[k]] else NULL
        if (is.name(e) || (is.call(e) && nchar(paste(deparse(e), collapse = "")) <= 40L)) paste(deparse(e), collapse = "")
        else sprintf("MODEL%d", k)
    }, character(1))
    labels <- make.unique(labels)
    y <- fits[[1L]]$y
    for (k in seq_along(fits)[-1L])
        if (length(fits[[k]]$y) != length(y) || !isTRUE(all(fits[[k]]$y == y)) ||
            !identical(subject_codes(fits[[k]]$ids), subject_codes(fits[[1L]]$ids)))
            stop(sprintf("fits %s and %s are not fits to the same rows (the responses or subjects differ)", labels[1L], labels[k]),
                 call. = FALSE)
    ll <- lapply(fits, logLik)
    df <- vapply(ll, attr, numeric(1), "df")
    logl <- vapply(ll, as.numeric, numeric(1))
    order <- order(df)
    df <- df[order]
    logl <- logl[order]
    n <- nobs(object)
    tab <- data.frame(npar = df, AIC = -2 * logl + 2 * df, BIC = -2 * logl + log(n) * df, logLik = logl,
                      deviance = -2 * logl, Chisq = NA_real_, Df = NA_real_, `Pr(>Chisq)` = NA_real_,
                      check.names = FALSE, row.names = labels[order])
    for (k in seq_along(df)[-1L]) {
        tab$Chisq[k] <- 2 * (logl[k] - logl[k - 1L])
        tab$Df[k] <- df[k] - df[k - 1L]
        tab$`Pr(>Chisq)`[k] <- if (tab$Df[k] > 0) stats::pchisq(tab$Chisq[k], tab$Df[k], lower.tail = FALSE) else NA_real_
    }
    bases <- vapply(fits, function(f) paste(names(coef(f)), collapse = "|"), character(1))
    heading <- "Likelihood-ratio tests of fits to the same rows (maximum likelihood)"
    if (length(unique(bases)) > 1L)
        heading <- c(heading, "Note: the fits' mean models differ (another basis was chosen): each test compares the mean model and the covariance together")
    structure(tab, heading = c(heading, paste0(labels[order], ": ", vapply(fits[order], format, character(1)))),
              class = c("anova", "data.frame"))
}

# The rows' subjects as a grouping (1, 2, ... in order of first appearance), whatever their labels.
subject_codes <- function(ids) {
    ids <- as.character(ids)
    match(ids, unique(ids))
}

update.orven <- function(object, formula., ..., evaluate = TRUE) {
    call <- object$call
    if (is.null(call)) stop("a model read from a file cannot be updated: it has no call", call. = FALSE)
    extras <- match.call(expand.dots = FALSE)$...
    if (!missing(formula.)) call$formula <- stats::update.formula(formula(object), formula.)
    for (name in names(extras)) call[[name]] <- extras[[name]]
    if (evaluate) eval(call, parent.frame()) else call
}
