# The bundled example fitted in R with single-precision values is the console program's fit:
# every coefficient, standard error and covariance estimate.

test_that("the example's fit is the console program's model file to 1e-12", {
    dir <- console_example_run()
    skip_if(is.null(dir), "ORVEN_BINARY does not name the console program (scripts/test sets it)")
    model_path <- file.path(dir, "ex.model")
    skip_if_not(file.exists(model_path), "the console program writes no model file")
    fit <- example_fit()
    file_model <- read_orven_model(model_path)
    ours <- fit$model$iterations
    theirs <- file_model$model$iterations
    expect_equal(length(ours), length(theirs))
    rel <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))
    for (k in seq_along(ours)) {
        expect_equal(ours[[k]]$term_numbers, theirs[[k]]$term_numbers)
        expect_lte(rel(ours[[k]]$coefficients, theirs[[k]]$coefficients), 1e-12)
        expect_lte(rel(ours[[k]]$standard_errors, theirs[[k]]$standard_errors), 1e-12)
        expect_lte(rel(ours[[k]]$likelihood[ours[[k]]$likelihood != 0], theirs[[k]]$likelihood[theirs[[k]]$likelihood != 0]), 1e-12)
        expect_lte(rel(ours[[k]]$moments[ours[[k]]$moments != 0], theirs[[k]]$moments[theirs[[k]]$moments != 0]), 1e-12)
        expect_lte(rel(ours[[k]]$minus_two_log_likelihood, theirs[[k]]$minus_two_log_likelihood), 1e-12)
    }
    # The model read from the file predicts what the fit predicts.
    d <- orven_example_data()
    expect_lte(max(abs(predict(file_model, d) - fitted(fit))), 1e-12 * max(abs(fitted(fit))))
    expect_lte(max(abs(predict(file_model, d, level = "subject") - fitted(fit, level = "subject"))),
               1e-12 * max(abs(fitted(fit))))
})

test_that("the example's fit prints the console program's numbers to the digit", {
    dir <- console_example_run()
    skip_if(is.null(dir), "ORVEN_BINARY does not name the console program (scripts/test sets it)")
    out <- readLines(file.path(dir, "ex.out"))
    console <- readLines(file.path(dir, "console.txt"))
    words <- function(lines, prefix) lapply(strsplit(substring(lines[startsWith(lines, prefix)], nchar(prefix) + 1L), " +"),
                                            function(w) w[nzchar(w)])
    betas <- words(out, "beta's ")
    ses <- words(out, "SE: ")
    ends <- words(console, "    ends with ")
    moments <- words(console[which(console == "moment estimates of the variances") + 1L], "")
    fit <- example_fit()
    g6 <- function(x) sprintf("%.6g", x)
    its <- fit$model$iterations
    expect_equal(length(betas), length(its))
    on <- fit$model$options$covariance
    for (k in seq_along(its)) {
        expect_identical(g6(its[[k]]$coefficients), betas[[k]])
        expect_identical(g6(its[[k]]$standard_errors), ses[[k]])
        expect_identical(g6(its[[k]]$likelihood[c(TRUE, on)]), ends[[k]])
        expect_identical(g6(its[[k]]$moments[c(TRUE, on)]), moments[[k]])
    }
    # The TeX model is the console program's, line for line.
    tex_at <- which(out == "Final model in TeX format:")
    last <- tex_at[length(tex_at)]
    tex <- toTeX(fit)
    expect_identical(out[last + seq_along(tex)], tex)
})

test_that("the fit's log holds the console program's progress lines", {
    dir <- console_example_run()
    skip_if(is.null(dir), "ORVEN_BINARY does not name the console program (scripts/test sets it)")
    console <- readLines(file.path(dir, "console.txt"))
    fit <- example_fit()
    # The first progress line follows the last prompt on its line.
    first <- grep("*********** Iteration 1 ", console, fixed = TRUE)
    last <- which(console == "moment estimates of the variances")
    expect_length(first, 1L)
    expected <- console[first:(last[length(last)] + 1L)]
    # The console program's own line between the steps is not the core's.
    expected <- expected[expected != "..............backward step began ..............."]
    expected[1L] <- sub("^.*(\\*{11} Iteration 1)", "\\1", expected[1L])
    expect_identical(fit$log, expected)
})

test_that("knot_bins above the example's distinct values fits the exact search's model", {
    exact <- example_fit()
    binned <- example_fit(knot_bins = 1000)
    a <- exact$model$iterations
    b <- binned$model$iterations
    expect_equal(length(a), length(b))
    for (k in seq_along(a)) {
        expect_equal(a[[k]]$term_numbers, b[[k]]$term_numbers)
        expect_lte(max(abs(a[[k]]$coefficients - b[[k]]$coefficients) / pmax(abs(a[[k]]$coefficients), 1e-300)), 1e-6)
    }
    coarse <- example_fit(knot_bins = 8)
    expect_true(is.finite(sum(fitted(coarse))))
    expect_error(example_fit(knot_bins = 1), "knot_bins must be 0 or a whole number from 2 to 65536")
})
