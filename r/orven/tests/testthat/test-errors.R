# Bad input gives an R error with a clear message, and the session goes on.

test_that("bad input is refused with a clear message", {
    d <- orven_example_data()
    fit_with <- function(data, ..., na.action = na.fail) orven(y ~ x1 + x2, data, id = "id", time = "time", quiet = TRUE,
                                                             na.action = na.action, ...)
    na_in <- function(column, rows) { x <- d; x[[column]][rows] <- NA; x }
    expect_error(fit_with(na_in("x1", c(3, 9))), "column 'x1' has 2 missing values \\(NA\\)")
    expect_error(fit_with(na_in("y", 5)), "column 'y' has 1 missing value \\(NA\\)")
    expect_error(fit_with(na_in("id", 1:4)), "column 'id' has 4 missing values \\(NA\\)")
    expect_error(fit_with(na_in("time", 7)), "column 'time' has 1 missing value")
    expect_error(orven(y ~ x1 + dose, d, id = "id", time = "time"), "not a column of data: 'dose'")
    expect_error(orven(y ~ x1, d, id = "patient", time = "time"), "not a column of data: 'patient'")
    expect_error(fit_with(d, max_terms = 0), "max_terms must be a whole number of at least 1")
    expect_error(fit_with(d, max_interactions = 1.5), "max_interactions must be a whole number")
    expect_error(orven(y ~ x1 + time, d, id = "id", time = "time"), "always the last predictor")
    expect_error(orven(y ~ x1 * x2, d, id = "id", time = "time"), "main effects only; ORVEN finds interactions itself: x1:x2")
    expect_error(orven(y ~ x1 + x1:x2, d, id = "id", time = "time"), "main effects only")
    expect_error(fit_with(d, force = "x9"), "force must name predictors")
    expect_error(fit_with(d, covariance = c(TRUE, FALSE)), "covariance must be three")
    expect_error(fit_with(d, bogus = 1), "unknown argument: bogus")
    expect_error(fit_with(d, weights = rep(1, nrow(d))), "weights are not supported")
    expect_error(fit_with(d, offset = rep(1, nrow(d))), "offset is not supported")
    expect_error(orven(y ~ x1 + offset(x2), d, id = "id", time = "time"), "offset is not supported")
    expect_error(orven(y ~ x1 - 1, d, id = "id", time = "time"), "always has the constant term")
    x <- d
    x$x1[3] <- 1e39
    expect_error(fit_with(x, precision = "single"), "column 'x1' has values out of range for single precision")
    # An error raised by the core: the square root of a negative time.
    x <- d
    x$time[1] <- -1
    expect_error(fit_with(x, covariance = c(intercept = TRUE, sqrt_time = TRUE, time = FALSE)), "negative|time")
    # The session goes on: a fit after all of that.
    expect_s3_class(fit_with(d, max_terms = 5), "orven")
})

test_that("na.action = \"omit\" drops incomplete rows", {
    d <- orven_example_data()
    x <- d
    x$x1[c(2, 40)] <- NA
    fit <- orven(y ~ x1 + x2, x, id = "id", time = "time", quiet = TRUE, max_terms = 7, na.action = "omit")
    expect_equal(nobs(fit), nrow(d) - 2)
    expect_false(any(c("2", "40") %in% names(fitted(fit))))
})

test_that("progress goes to message() unless quiet", {
    d <- orven_example_data()
    messages <- capture_messages(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5))
    expect_identical(messages[1], "*********** Iteration 1 ***********\n")
    expect_true(any(grepl("largest h ", messages)))
    expect_silent(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5, quiet = TRUE))
    # A handler that turns a message into an error ends the fit cleanly.
    expect_error(withCallingHandlers(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5),
                                     message = function(m) stop("stopped from a handler")),
                 "stopped from a handler")
    expect_s3_class(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5, quiet = TRUE), "orven")
})

test_that("the core's text becomes messages line by line and its warnings R warnings", {
    # Warnings are told by their kind, not by their words: a progress line that starts like a
    # warning stays a message.
    pieces <- c("*********** Iteration 1 ***********\n    2 terms in: ", "largest h 3.5 with 1 2 0.4\n",
                "Warning: reached 30 iterations in svdcmp", "Too many iterations in BRENT",
                "Warning: a progress line\n", "no line end")
    warning <- c(FALSE, FALSE, TRUE, TRUE, FALSE, FALSE)
    messages <- capture_messages(out <- orven:::call_core(orven:::orven_sink_c, pieces, warning, FALSE))
    expect_identical(out$log, c("*********** Iteration 1 ***********", "    2 terms in: largest h 3.5 with 1 2 0.4",
                                "Warning: reached 30 iterations in svdcmp", "Too many iterations in BRENT",
                                "Warning: a progress line", "no line end"))
    expect_identical(out$warnings, out$log[3:4])
    expect_identical(messages, paste0(out$log[c(1, 2, 5, 6)], "\n"))
    expect_silent(orven:::call_core(orven:::orven_sink_c, pieces, warning, TRUE))
})

test_that("an interrupt (Ctrl-C) ends the fit between passes and the session goes on", {
    skip_on_os("windows")
    d <- orven_example_data()
    seen <- 0
    # The interrupt arrives while the first pass's line is shown; the fit notices it at the next line.
    interrupt_at_first_pass <- function(m) {
        seen <<- seen + 1
        if (grepl("largest h", conditionMessage(m))) tools::pskill(Sys.getpid(), tools::SIGINT)
        invokeRestart("muffleMessage")
    }
    outcome <- tryCatch(withCallingHandlers(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15),
                                            message = interrupt_at_first_pass),
                        interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
    expect_true(outcome %in% c("the fit was interrupted", "interrupt"))
    expect_lt(seen, 10)
    expect_s3_class(orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5, quiet = TRUE), "orven")
})
