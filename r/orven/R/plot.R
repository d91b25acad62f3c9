# Plots of a fit. type = "residuals": each subject's predicted random effects, the
# within-subject errors against the fitted values (the most outlying subjects named), their
# histogram and normal QQ plot. type = "effects": the fitted population trajectory over time
# with the data behind it (one curve per level of the factor `by`), and the fitted mean against
# each other predictor of the model: a factor as one point per level, a numeric predictor as a
# curve with a rug of its values; others at their medians, factors at their reference level.

plot.orven <- function(x, type = c("residuals", "effects"), which = NULL, by = NULL, ask = FALSE, ...) {
    type <- match.arg(type)
    needs_data(x, "plot")
    if (!is.null(by) && type != "effects")
        stop("by draws one curve per level of a factor in the effects plot: give it with type = \"effects\"", call. = FALSE)
    panels <- if (type == "residuals") residual_panels(x) else effect_panels(x, by)
    if (!length(panels)) {
        message("the model is the constant alone: nothing to plot")
        return(invisible(x))
    }
    if (is.null(which)) which <- seq_along(panels)
    if (!is.numeric(which) || anyNA(which) || any(which != round(which)) || any(which < 1 | which > length(panels)))
        stop(sprintf("which must be panel numbers from 1 to %d (%s)", length(panels),
                     paste(sprintf("%d: %s", seq_along(panels), names(panels)), collapse = "; ")), call. = FALSE)
    old <- par(mfrow = if (length(which) > 1L) n2mfrow(length(which)) else c(1L, 1L), mar = c(4.1, 4.6, 2.6, 1.1),
               las = 1, ask = ask && length(which) > 1L)
    on.exit(par(old))
    for (k in which) panels[[k]](...)
    invisible(x)
}

# ---- residuals

residual_panels <- function(x) {
    effects <- x$ranef[, -1L, drop = FALSE]
    titles <- c(intercept = "Random intercepts", sqrt_time = "Random sqrt(time) coefficients", time = "Random time slopes")
    panels <- list()
    for (name in names(effects)) {
        panels[[titles[[name]]]] <- local({
            n <- name
            function(...) {
                e <- effects[[n]]
                plot(e, main = titles[[n]], xlab = "Subject (order of first appearance)", ylab = "Predicted effect", ...)
                abline(h = 0, lty = 2)
                label_outliers(seq_along(e), e, as.character(x$ranef[[1L]]))
            }
        })
    }
    errors <- x$error_residuals
    fitted <- x$fitted_subject
    panels[["Error residuals against fitted values"]] <- function(...) {
        plot(fitted, errors, main = "Error residuals against fitted values", xlab = "Fitted value (subject level)",
             ylab = "Error residual", ...)
        abline(h = 0, lty = 2)
        label_outliers(fitted, errors, as.character(x$ids))
    }
    panels[["Histogram of error residuals"]] <- function(..., col = "grey85")
        hist(errors, main = "Histogram of error residuals", xlab = "Error residual", col = col, ...)
    panels[["Normal QQ plot of error residuals"]] <- function(...) {
        qqnorm(errors, main = "Normal QQ plot of error residuals", ...)
        qqline(errors)
    }
    panels
}

# The three points farthest from 0 (at least 2.5 standard deviations out) named by their subject.
label_outliers <- function(px, py, ids, most = 3L) {
    s <- stats::sd(py)
    if (!is.finite(s) || s == 0) return(invisible())
    far <- order(abs(py), decreasing = TRUE)[seq_len(min(most, length(py)))]
    far <- far[abs(py[far]) > 2.5 * s]
    if (length(far)) graphics::text(px[far], py[far], labels = ids[far], pos = 4, cex = 0.8, xpd = TRUE)
}

# ---- effects

# A row of typical values: numeric predictors at their medians, a factor's indicator columns at
# the reference level (all 0).
typical_values <- function(x) {
    indicator <- factor_columns(x)
    base <- vapply(x$predictors, function(v) median(x$data[[v]]), numeric(1))
    base[unlist(indicator)] <- 0
    base
}

# The indicator columns of each factor of the formula (by term label), as predictor numbers.
factor_columns <- function(x) {
    if (is.null(x$xlevels)) return(list())
    labels <- intersect(names(x$term_columns), names(x$xlevels))
    x$term_columns[labels]
}

mean_at <- function(x, grid) {
    values <- as.matrix(grid)
    drop(basis_columns(x, values) %*% final_iteration(x)$coefficients)
}

effect_panels <- function(x, by) {
    it <- final_iteration(x)
    used <- sort(unique(it$factors$predictor))
    if (!length(used)) return(list())
    p <- length(x$predictors)
    factors <- factor_columns(x)
    if (!is.null(by)) {
        if (!is.character(by) || length(by) != 1L || !(by %in% names(factors)))
            stop(sprintf("by must name a factor of the formula (%s)",
                         if (length(factors)) paste(names(factors), collapse = ", ") else "the formula has none"), call. = FALSE)
    }
    base <- typical_values(x)
    panels <- list()
    panels[[sprintf("Fitted trajectory over %s", x$time)]] <- function(...) trajectory_panel(x, base, by, factors, ...)
    for (name in names(factors)) {
        columns <- factors[[name]]
        if (!any(columns %in% used)) next
        panels[[sprintf("Fitted mean by %s", name)]] <- local({
            cols <- columns
            n <- name
            function(...) factor_panel(x, base, n, cols, ...)
        })
    }
    numeric_used <- setdiff(used, c(p, unlist(factors)))
    for (v in numeric_used) {
        panels[[sprintf("Fitted mean against %s", x$predictors[v])]] <- local({
            column <- v
            function(...) numeric_panel(x, base, column, ...)
        })
    }
    panels
}

trajectory_panel <- function(x, base, by, factors, n = 100, ...) {
    p <- length(x$predictors)
    t <- x$time_value
    grid_t <- seq(min(t), max(t), length.out = n)
    levels <- if (is.null(by)) "all" else x$xlevels[[by]]
    curves <- lapply(seq_along(levels), function(k) {
        grid <- matrix(base, nrow = n, ncol = p, byrow = TRUE)
        if (!is.null(by) && k > 1L) grid[, factors[[by]][k - 1L]] <- 1
        grid[, p] <- grid_t
        mean_at(x, grid)
    })
    colours <- if (length(levels) > 1L) grDevices::hcl.colors(length(levels), "Dark 3") else "black"
    group <- if (is.null(by)) rep(1L, length(t)) else {
        ind <- as.matrix(x$data[, x$predictors[factors[[by]]], drop = FALSE])
        1L + as.vector(ind %*% seq_len(ncol(ind)))
    }
    y <- x$data$.response
    plot(t, y, col = grDevices::adjustcolor(colours[group], alpha.f = 0.35), pch = 16, cex = 0.7,
         xlab = x$time, ylab = x$response_label %||% x$response, ...)
    panel_title(sprintf("Fitted population trajectory%s", if (is.null(by)) "" else sprintf(" by %s", by)), ...)
    for (k in seq_along(levels)) lines(grid_t, curves[[k]], col = colours[k], lwd = 2.5)
    if (!is.null(by)) by_legend(by, levels, colours)
}

# The legend of the curves, on a light ground so that the names stay readable over the data: the
# first of the sizes and column counts that fits the panel's width and 45% of its height; with
# too many levels for any, a line above the panel says how many there are.
by_legend <- function(by, levels, colours) {
    key <- function(cex, ncol, plot) graphics::legend("topleft", legend = levels, title = by, col = colours, lwd = 2.5,
                                                      cex = cex, ncol = ncol, plot = plot, box.col = NA, inset = 0.01,
                                                      bg = grDevices::adjustcolor("white", alpha.f = 0.8))
    usr <- par("usr")
    for (cex in c(0.85, 0.75, 0.65)) for (ncol in 1:4) {
        if (ncol > length(levels)) next
        box <- key(cex, ncol, FALSE)$rect
        if (box$w <= 0.97 * (usr[2L] - usr[1L]) && box$h <= 0.45 * (usr[4L] - usr[3L])) return(invisible(key(cex, ncol, TRUE)))
    }
    graphics::mtext(sprintf("one curve for each of the %d levels of %s (too many to name here)", length(levels), by),
                    side = 3, line = 0.1, cex = 0.7)
}

# A panel's title, made smaller where it would be wider than the panel (it is centred over the
# plot region and must stay within the figure); none where the caller gave main.
panel_title <- function(text, ...) {
    if (!is.null(list(...)$main)) return(invisible())
    cex <- par("cex.main")
    width <- graphics::strwidth(text, units = "figure", cex = cex, font = par("font.main"))
    centre <- mean(par("plt")[1:2])
    room <- 0.96 * 2 * min(centre, 1 - centre)
    graphics::title(main = text, cex.main = if (width > room) cex * room / width else cex)
}

factor_panel <- function(x, base, name, columns, ...) {
    levels <- x$xlevels[[name]]
    grid <- matrix(base, nrow = length(levels), ncol = length(base), byrow = TRUE)
    for (k in seq_along(columns)) grid[k + 1L, columns[k]] <- 1
    means <- mean_at(x, grid)
    # One row per level with its name beside it (a dot chart): names of any length stay readable.
    # The left margin takes the longest name, up to 40% of the panel, the names shrunk beyond.
    inch_per_line <- par("mai")[2L] / par("mar")[2L]
    widest <- max(graphics::strwidth(levels, units = "inches", cex = par("cex.axis")))
    room <- 0.4 * par("fin")[1L]
    shrink <- min(1, room / widest)
    old <- par(mar = replace(par("mar"), 2L, min(widest, room) / inch_per_line + 1.2))
    on.exit(par(old))
    k <- seq_along(levels)
    plot(means, k, type = "n", yaxt = "n", ylim = c(0.5, length(levels) + 0.5), ylab = "",
         xlab = sprintf("Fitted %s", x$response_label %||% x$response), ...)
    panel_title(sprintf("Fitted mean by %s (others typical)", name), ...)
    graphics::axis(2, at = k, labels = levels, las = 1, cex.axis = par("cex.axis") * shrink, tick = FALSE)
    graphics::abline(h = k, col = "grey85", lty = 3)
    graphics::segments(min(means), k, means, k, col = "grey60")
    points(means, k, pch = 19)
}

numeric_panel <- function(x, base, column, n = 100, ...) {
    name <- x$predictors[column]
    values <- x$data[[name]]
    grid <- matrix(base, nrow = n, ncol = length(base), byrow = TRUE)
    grid[, column] <- seq(min(values), max(values), length.out = n)
    plot(grid[, column], mean_at(x, grid), type = "l", lwd = 2, xlab = name,
         ylab = sprintf("Fitted %s", x$response_label %||% x$response), ...)
    panel_title(sprintf("Fitted mean against %s (others typical)", name), ...)
    graphics::rug(values, col = "grey40")
}
