# The model is kept as the model file's JSON text and read through the core's codec, in a fit as
# in a file: one reader, with one set of refusals.

test_that("a fit's model is a model file that the codec and the console program read", {
    fit <- example_fit()
    json <- attr(fit$model, "json")
    expect_true(is.character(json) && length(json) == 1L)
    expect_match(json, "^\\{\n  \"format\": \"orven-model\",\n  \"version\": 1,")
    # The view is the JSON text's: through the codec and back, the same list and text.
    back <- orven:::call_core(orven:::orven_model_roundtrip_c, json)
    expect_identical(back, fit$model)
    binary <- Sys.getenv("ORVEN_BINARY", "")
    skip_if(!nzchar(binary) || !file.exists(binary), "ORVEN_BINARY does not name the console program (scripts/test sets it)")
    path <- tempfile(fileext = ".model")
    writeBin(charToRaw(json), path)
    summary_text <- system2(binary, c("summary", shQuote(path)), stdout = TRUE, stderr = TRUE)
    expect_null(attr(summary_text, "status"))
    expect_true(any(grepl("the model that predictions use", summary_text, fixed = TRUE)))
    file_model <- read_orven_model(path)
    expect_identical(attr(file_model$model, "json"), json)
    expect_identical(unname(predict(file_model, orven_example_data())), unname(predict(fit, orven_example_data())))
})

test_that("a damaged model text is refused by the codec's rules in R too", {
    fit <- example_fit()
    d <- orven_example_data()
    damaged <- function(from, to) {
        m <- fit
        attr(m$model, "json") <- sub(from, to, attr(fit$model, "json"), fixed = TRUE)
        m
    }
    expect_error(predict(damaged("\"covariance_used\": {\"sigma2\": 1,", "\"covariance_used\": {\"sigma2\": -1,"), d),
                 "iterations[1].covariance_used.sigma2 is negative", fixed = TRUE)
    expect_error(predict(damaged("\"forced_predictors\": []", "\"forced_predictors\": [1, 1]"), d),
                 "settings.forced_predictors[2] names predictor 1 a second time", fixed = TRUE)
    expect_error(predict(damaged("\"outer_iterations\": 2", "\"outer_iterations\": 3"), d),
                 "iterations holds 2 iterations, not 3", fixed = TRUE)
    m <- fit
    attr(m$model, "json") <- NULL
    expect_error(predict(m, d), "the model holds no JSON text")
    # The session goes on.
    expect_length(predict(fit, d), nrow(d))
})
