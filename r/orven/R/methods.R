# The methods of an "orven" object: the chosen model's terms as text and TeX, its coefficients
# and covariance estimates, and the accessors R users expect.

g6 <- function(x) sprintf("%.6g", x)

final_iteration <- function(object) {
    its <- object$model$iterations
    its[[length(its)]]
}

# The factors of term k of an iteration, as a data frame (none for the constant).
term_factors <- function(iteration, k) {
    f <- iteration$factors
    f[f$term == k, , drop = FALSE]
}

factor_label <- function(name, hinge, knot) {
    if (!hinge) return(name)
    if (knot > 0) sprintf("h(%s - %s)", name, g6(knot)) else sprintf("h(%s + %s)", name, g6(abs(knot)))
}

# The term labels of an iteration: "(Intercept)", "x1", "h(x1 - 0.4)", "x2*time".
term_labels <- function(object, iteration = final_iteration(object)) {
    vapply(seq_along(iteration$coefficients), function(k) {
        f <- term_factors(iteration, k)
        if (nrow(f) == 0L) return("(Intercept)")
        paste(mapply(factor_label, object$predictors[f$predictor], f$hinge, f$knot), collapse = "*")
    }, character(1))
}

coef.orven <- function(object, ...) {
    it <- final_iteration(object)
    setNames(it$coefficients, term_labels(object, it))
}

fixef.orven <- function(object, ...) coef.orven(object, ...)

# The model as text: "y ~ 1.2 + 3.9 * h(x1 - 0.4) - 0.1 * x2 * time".
format.orven <- function(x, style = c("formula", "tex"), ...) {
    style <- match.arg(style)
    if (style == "tex") return(toTeX.orven(x, ...))
    it <- final_iteration(x)
    labels <- term_labels(x, it)
    beta <- it$coefficients
    text <- g6(beta[1L])
    for (k in seq_along(beta)[-1L])
        text <- paste0(text, if (beta[k] < 0) " - " else " + ", g6(abs(beta[k])), " * ", gsub("*", " * ", labels[k], fixed = TRUE))
    paste(x$response, "~", text)
}

toTeX <- function(object, ...) UseMethod("toTeX")

# TeX's special characters in a name, escaped for \mathrm{}.
tex_escape <- function(x) {
    out <- character(length(x))
    map <- c("\\" = "\\textbackslash{}", "#" = "\\#", "$" = "\\$", "%" = "\\%", "&" = "\\&", "_" = "\\_",
             "{" = "\\{", "}" = "\\}", "~" = "\\textasciitilde{}", "^" = "\\textasciicircum{}")
    for (k in seq_along(x)) {
        chars <- strsplit(x[k], "", fixed = TRUE)[[1L]]
        hit <- chars %in% names(map)
        chars[hit] <- map[chars[hit]]
        out[k] <- paste(chars, collapse = "")
    }
    out
}

# A name in math mode: upright (\mathrm), or as text (\text, amsmath) where it holds a space
# or a character whose escape is a text command (^, ~, \), which math mode refuses.
tex_name <- function(x) sprintf(if (grepl("[ ^~\\\\]", x)) "\\text{%s}" else "\\mathrm{%s}", tex_escape(x))

# The chosen model in TeX as the console program writes it after "Final model in TeX format:":
# variables as x_{k} (k the predictor number, time last), or by name with names = TRUE.
toTeX.orven <- function(object, names = FALSE, ...) {
    check_extra_arguments(list(...))
    it <- final_iteration(object)
    beta <- it$coefficients
    variable <- function(v) if (names) tex_name(object$predictors[v]) else sprintf("x_{%s}", g6(v))
    lines <- character(0)
    text <- g6(beta[1L])
    if (length(beta) == 1L) return(text)
    for (k in seq_along(beta)[-1L]) {
        piece <- paste0(if (beta[k] > 0) " + " else " ", g6(beta[k]))
        f <- term_factors(it, k)
        for (r in seq_len(nrow(f))) {
            # Names side by side read as one word: a thin space between the factors.
            if (names && r > 1L) piece <- paste0(piece, "\\,")
            if (f$hinge[r]) {
                knot <- f$knot[r]
                piece <- paste0(piece, "(", variable(f$predictor[r]),
                                if (knot > 0) paste0("-", g6(knot)) else paste0("+", g6(abs(knot))), ")^+")
            } else {
                piece <- paste0(piece, variable(f$predictor[r]))
            }
        }
        if (k == 2L) piece <- paste0(text, piece)
        lines <- c(lines, piece)
    }
    lines
}

# The model with the variable names, in display math, ready to paste into a LaTeX document
# (amsmath's aligned environment, one term per line).
toLatex.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    lines <- toTeX.orven(object, names = TRUE)
    lhs <- tex_name(object$response_label %||% object$response)
    body <- paste0(c(paste0(lhs, " &= ", lines[1L]), if (length(lines) > 1L) paste0("&\\quad", lines[-1L])),
                   c(rep(" \\\\", length(lines) - 1L), ""))
    structure(c("\\[", "\\begin{aligned}", body, "\\end{aligned}", "\\]"), class = "Latex")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

covariance_table <- function(object) {
    it <- final_iteration(object)
    on <- object$model$options$covariance
    rows <- c(TRUE, on)
    labels <- c("error (sigma2)", "intercept (const1)", "sqrt(time) (const2)", "time (const3)")
    data.frame(term = labels[rows], likelihood = unname(it$likelihood[rows]), moments = unname(it$moments[rows]),
               row.names = c("sigma2", names(on))[rows], stringsAsFactors = FALSE)
}

# The variance components by maximum likelihood (and by moments), as a table with standard
# deviations, in the manner of nlme's and lme4's VarCorr.
VarCorr.orven <- function(x, sigma = 1, ...) {
    tab <- covariance_table(x)
    tab$std_dev <- sqrt(pmax(tab$likelihood, 0))
    order <- c(setdiff(seq_len(nrow(tab)), 1L), 1L)  # the random effects first, the error last
    structure(tab[order, c("term", "likelihood", "std_dev", "moments")], class = c("VarCorr.orven", "data.frame"))
}

print.VarCorr.orven <- function(x, digits = 6, ...) {
    y <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
    names(y) <- c("Term", "Variance (ML)", "Std.Dev. (ML)", "Variance (moments)")
    print(y, digits = digits, row.names = FALSE)
    invisible(x)
}

print.orven <- function(x, ...) {
    d <- x$model$data
    cat("ORVEN model:", format(x), "\n")
    cat(sprintf("  %d observations, %d subjects; time '%s'%s, subjects '%s'\n", d$total_obs, d$subject_count, x$time,
                if (!is.null(x$time_info) && !is.null(time_description(x$time_info))) sprintf(" (%s)", time_description(x$time_info)) else "",
                x$id))
    if (length(x$na.action)) cat(sprintf("  %d row%s with missing values left out (%s)\n", length(x$na.action),
                                     if (length(x$na.action) == 1) "" else "s", class(x$na.action)[1L]))
    cat("  -2 log likelihood", g6(final_iteration(x)$minus_two_log_likelihood), "\n")
    invisible(x)
}

summary.orven <- function(object, ...) {
    check_extra_arguments(list(...))
    it <- final_iteration(object)
    t_value <- it$coefficients / it$standard_errors
    df <- nobs(object) - length(it$coefficients)
    coefficients <- cbind(Estimate = it$coefficients, `Std. Error` = it$standard_errors, `t value` = t_value,
                          `Pr(>|t|)` = 2 * stats::pt(abs(t_value), df, lower.tail = FALSE))
    rownames(coefficients) <- term_labels(object, it)
    path <- it$path
    path$chosen <- ifelse(path$size == length(it$coefficients), "*", "")
    structure(list(call = object$call, formula_text = format(object), coefficients = coefficients,
                   path = path, covariance = covariance_table(object),
                   minus_two_log_likelihood = it$minus_two_log_likelihood,
                   observations = object$model$data$total_obs, subjects = object$model$data$subject_count,
                   iterations = length(object$model$iterations), grown = it$grown_count,
                   forward_stop = it$forward_stop, max_terms = object$model$options$max_terms,
                   covariance_terms = names(which(object$model$options$covariance)),
                   time = if (!is.null(object$time_info)) time_description(object$time_info), time_name = object$time),
              class = "summary.orven")
}

print.summary.orven <- function(x, digits = 6, ...) {
    if (!is.null(x$call)) { cat("Call:\n"); print(x$call); cat("\n") }
    cat("Model:\n  ", x$formula_text, "\n", sep = "")
    if (!is.null(x$time)) cat(sprintf("  time '%s' in %s\n", x$time_name, x$time))
    cat("\nCoefficients (t tests conditional on the chosen basis):\n")
    stats::printCoefmat(x$coefficients, digits = digits)
    cat(sprintf("\nForward step (iteration %d of %d): %d terms grown of at most %d; stopped: %s\n",
                x$iterations, x$iterations, x$grown, x$max_terms, x$forward_stop))
    cat("Backward step: RSS (whitened) and GCV of each model size (* chosen)\n")
    print(x$path, digits = digits, row.names = FALSE)
    cat("\nCovariance estimates (random effects: ",
        if (length(x$covariance_terms)) paste(x$covariance_terms, collapse = ", ") else "none", ")\n", sep = "")
    print(x$covariance, digits = digits, row.names = FALSE)
    cat(sprintf("\n-2 log likelihood: %s   N: %d   subjects: %d\n", g6(x$minus_two_log_likelihood),
                x$observations, x$subjects))
    invisible(x)
}
