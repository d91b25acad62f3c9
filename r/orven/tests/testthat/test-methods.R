# The methods' texts and values.

test_that("summary, format, coef, logLik and the plots", {
    fit <- example_fit()
    it <- fit$model$iterations[[2]]
    expect_identical(names(coef(fit))[1], "(Intercept)")
    expect_true(any(grepl("^h\\(x1 - 0\\.38", names(coef(fit)))))
    expect_match(format(fit), "^y ~ ")
    s <- summary(fit)
    expect_equal(unname(s$coefficients[, 2]), it$standard_errors)
    text <- capture.output(print(s))
    expect_true(any(grepl("stopped: ", text)))
    expect_true(any(grepl("-2 log likelihood", text)))
    ll <- logLik(fit)
    expect_equal(as.numeric(ll), -it$minus_two_log_likelihood / 2)
    expect_equal(nobs(fit), 334)
    vc <- VarCorr(fit)
    expect_equal(vc$likelihood[vc$term == "error (sigma2)"], unname(it$likelihood["sigma2"]))
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    plot(fit)
    plot(fit, type = "effects")
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
})

test_that("the model is the same for any number of worker threads", {
    d <- orven_example_data()
    one <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, threads = 1, quiet = TRUE)
    three <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 15, threads = 3, quiet = TRUE)
    expect_identical(one$model, three$model)
    expect_identical(ranef(one), ranef(three))
})
