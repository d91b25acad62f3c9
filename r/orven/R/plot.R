# Plots of a fit: the decomposed residuals (each subject's predicted random effects, the
# within-subject errors against the fitted values, their histogram and normal QQ plot), and with
# type = "effects" the fitted mean against each predictor of the model with the others at their
# medians, and a contour plot for each pair of predictors that share a term.

plot.orven <- function(x, type = c("residuals", "effects"), ask = FALSE, ...) {
    type <- match.arg(type)
    if (is.null(x$data)) stop("a model read from a file has no data to plot", call. = FALSE)
    if (type == "residuals") plot_residuals(x, ...) else plot_effects(x, ...)
    invisible(x)
}

plot_residuals <- function(x, ...) {
    effects <- x$ranef[, -1L, drop = FALSE]
    titles <- c(intercept = "Random intercepts", sqrt_time = "Random sqrt(time) coefficients",
                time = "Random time slopes")
    panels <- ncol(effects) + 3L
    old <- par(mfrow = n2mfrow(panels))
    on.exit(par(old))
    for (name in names(effects))
        plot(effects[[name]], main = titles[[name]], xlab = "Subject", ylab = "Predicted effect", ...)
    fitted <- x$fitted_subject
    errors <- x$error_residuals
    plot(fitted, errors, main = "Error residuals against fitted values", xlab = "Fitted value (subject level)",
         ylab = "Error residual", ...)
    abline(h = 0, lty = 2)
    hist(errors, main = "Histogram of error residuals", xlab = "Error residual")
    qqnorm(errors, main = "Normal QQ plot of error residuals")
    qqline(errors)
}

# The predictors that appear in the model, and the pairs that share a term.
model_predictors <- function(x) {
    it <- final_iteration(x)
    f <- it$factors
    used <- sort(unique(f$predictor))
    pairs <- list()
    for (k in unique(f$term)) {
        v <- sort(unique(f$predictor[f$term == k]))
        if (length(v) >= 2L) for (a in 1:(length(v) - 1L)) for (b in (a + 1L):length(v))
            pairs[[paste(v[a], v[b])]] <- c(v[a], v[b])
    }
    list(used = used, pairs = unname(pairs))
}

effect_grid <- function(x, varying, n) {
    base <- lapply(x$predictors, function(v) median(x$data[[v]]))
    names(base) <- x$predictors
    grid <- data.frame(base, check.names = FALSE)[rep(1L, n), , drop = FALSE]
    grid
}

plot_effects <- function(x, n = 50, ...) {
    mp <- model_predictors(x)
    if (!length(mp$used)) {
        message("the model is the constant alone: nothing to plot")
        return(invisible())
    }
    panels <- length(mp$used) + length(mp$pairs)
    old <- par(mfrow = n2mfrow(panels))
    on.exit(par(old))
    for (v in mp$used) {
        name <- x$predictors[v]
        values <- x$data[[name]]
        grid <- effect_grid(x, name, n)
        grid[[name]] <- seq(min(values), max(values), length.out = n)
        mean <- predict.orven(x, grid)
        plot(grid[[name]], mean, type = "l", main = sprintf("Fitted mean against %s", name), xlab = name,
             ylab = sprintf("Fitted %s (others at medians)", x$response), ...)
    }
    for (pair in mp$pairs) {
        a <- x$predictors[pair[1L]]
        b <- x$predictors[pair[2L]]
        ga <- seq(min(x$data[[a]]), max(x$data[[a]]), length.out = 25L)
        gb <- seq(min(x$data[[b]]), max(x$data[[b]]), length.out = 25L)
        grid <- effect_grid(x, a, length(ga) * length(gb))
        grid[[a]] <- rep(ga, times = length(gb))
        grid[[b]] <- rep(gb, each = length(ga))
        z <- matrix(predict.orven(x, grid), nrow = length(ga))
        contour(ga, gb, z, main = sprintf("Fitted mean over %s and %s", a, b), xlab = a, ylab = b)
    }
}
