# Prediction against the fit: the population level is the fitted values, the subject level adds
# each subject's predicted effects (intercept, sqrt(time) and time coefficients).

test_that("population predictions on the training data are the fitted values", {
    fit <- example_fit()
    d <- orven_example_data()
    expect_equal(predict(fit, d, level = "population"), fitted(fit), tolerance = 0)
    shuffled <- d[sample(nrow(d)), ]
    expect_equal(unname(predict(fit, shuffled)), unname(fitted(fit)[rownames(shuffled)]), tolerance = 0)
    expect_equal(unname(fitted(fit) + residuals(fit)), d$y, tolerance = 1e-6)
})

test_that("subject-level predictions are the population fit plus the subject's random effects", {
    for (covariance in list(c(intercept = TRUE, sqrt_time = FALSE, time = TRUE),
                            c(intercept = TRUE, sqrt_time = TRUE, time = TRUE),
                            c(intercept = FALSE, sqrt_time = TRUE, time = FALSE))) {
        d <- orven_example_data()
        fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 9, covariance = covariance, quiet = TRUE)
        re <- ranef(fit)
        expect_identical(names(re), c("id", names(which(covariance))))
        k <- match(d$id, re$id)
        effect <- function(name) if (name %in% names(re)) re[[name]][k] else 0
        expected <- fitted(fit) + effect("intercept") + sqrt(d$time) * effect("sqrt_time") + d$time * effect("time")
        expect_equal(predict(fit, d, level = "subject"), expected, tolerance = 1e-10)
        expect_equal(fitted(fit, level = "subject"), expected, tolerance = 1e-10)
        # The within-subject errors are what the subject-level fit leaves.
        expect_equal(unname(residuals(fit, type = "error")), unname(d$y - expected), tolerance = 1e-8)
    }
})

test_that("rows are grouped by identifier and sorted by time whatever their order", {
    d <- orven_example_data()
    fit <- example_fit()
    refit_on <- function(rows) orven(y ~ x1 + x2, d[rows, ], id = "id", time = "time", max_terms = 15,
                                     covariance = c(intercept = TRUE, sqrt_time = FALSE, time = TRUE),
                                     precision = "single", quiet = TRUE)
    set.seed(3)
    # Rows shuffled, subjects met in the same order (the first row of each subject first): the
    # same sums in the same order, the same fit bit for bit.
    firsts <- which(!duplicated(d$id))
    rest <- setdiff(seq_len(nrow(d)), firsts)
    refit <- refit_on(c(firsts, rest[sample(length(rest))]))
    expect_identical(coef(refit), coef(fit))
    expect_identical(fitted(refit)[rownames(d)], fitted(fit))
    expect_identical(ranef(refit), ranef(fit))
    # Rows shuffled anyhow: subjects in the order of first appearance, the same fit up to the
    # order of the sums over subjects.
    shuffled <- sample(nrow(d))
    refit <- refit_on(shuffled)
    expect_identical(ranef(refit)$id, unique(d$id[shuffled]))
    expect_equal(coef(refit), coef(fit), tolerance = 1e-8)
    expect_equal(fitted(refit)[rownames(d)], fitted(fit), tolerance = 1e-8)
})

test_that("the model survives the trip to the core and back", {
    fit <- example_fit()
    back <- orven:::call_core(orven:::orven_model_roundtrip_c, fit$model)
    expect_identical(back, fit$model)
})
