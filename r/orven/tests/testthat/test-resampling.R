# Resampling from R: the same folds, replicates and intervals as the console program for the
# same seed; intervals against the replicates' own predictions; importance and the CV table.

test_that("cross-validation chooses the final size from the CV table and keeps it", {
    fit <- example_fit(cv_folds = 5, seed = 3)
    cv <- cv_table(fit)
    expect_s3_class(cv, "data.frame")
    expect_equal(attr(cv, "rule"), "min")
    chosen <- attr(cv, "chosen_size")
    expect_equal(chosen, cv$size[which.min(cv$cv_error)])
    expect_equal(length(coef(fit)), chosen)
    one_se <- example_fit(cv_folds = 5, seed = 3, cv_rule = "1se")
    cv1 <- cv_table(one_se)
    best <- which.min(cv1$cv_error)
    expect_equal(attr(cv1, "chosen_size"), min(cv1$size[cv1$cv_error <= cv1$cv_error[best] + cv1$standard_error[best]]))
    expect_null(cv_table(example_fit()))
    expect_error(example_fit(cv_folds = 1), "cv_folds")
    expect_error(example_fit(cv_folds = 1000), "cross-validation needs from 2 to 60 folds")
    expect_error(example_fit(seed = -1), "seed")
})

test_that("the bootstrap's interval is the type-7 quantile of the replicates' predictions", {
    fit <- example_fit(bootstrap = 12, seed = 4)
    d <- orven_example_data()
    new <- d[c(1, 50, 200), ]
    p <- predict(fit, new, interval = "bootstrap", level = 0.8)
    expect_equal(colnames(p), c("fit", "lwr", "upr"))
    expect_equal(unname(p[, "fit"]), unname(predict(fit, new)))
    # Each replicate's X beta by hand, from its terms and coefficients.
    b <- fit$model$resampling$bootstrap
    # The fit reads its values in single precision, as the console program does.
    as_single <- function(v) readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
    x <- apply(as.matrix(new[, c("x1", "x2", "time")]), 2, as_single)
    by_replicate <- sapply(b$fitted, function(r) {
        co <- b$coefficients[b$coefficients$replicate == r, ]
        fa <- b$factors[b$factors$replicate == r, ]
        rowSums(sapply(seq_len(nrow(co)), function(k) {
            f <- fa[fa$term == k, , drop = FALSE]
            v <- rep(1, nrow(x))
            for (q in seq_len(nrow(f))) {
                xv <- x[, f$predictor[q]]
                v <- v * (if (f$hinge[q]) pmax(0, xv - f$knot[q]) else xv)
            }
            v * co$coefficient[k]
        }))
    })
    for (i in 1:3) {
        q <- quantile(by_replicate[i, ], c(0.1, 0.9), type = 7, names = FALSE)
        expect_equal(unname(p[i, c("lwr", "upr")]), q, tolerance = 1e-12)
    }
    ci <- confint(fit, "variance", level = 0.9)
    expect_equal(rownames(ci), c("sigma2", "const1", "const3"))
    expect_equal(unname(ci["const1", 2:3]), quantile(b$likelihood[, "const1"], c(0.05, 0.95), type = 7, names = FALSE))
    expect_error(predict(example_fit(), d, interval = "bootstrap"), "no bootstrap replicates")
    expect_error(confint(fit, "variance", level = 2), "level")
})

test_that("importance lists every predictor with its inclusion share under a bootstrap", {
    fit <- example_fit(bootstrap = 8)
    imp <- importance(fit)
    expect_setequal(imp$predictor, c("x1", "x2", "time"))
    expect_equal(max(imp$gcv), 100)
    expect_true(all(imp$bootstrap_inclusion >= 0 & imp$bootstrap_inclusion <= 1))
    plain <- importance(example_fit())
    expect_null(plain$bootstrap_inclusion)
    expect_equal(plain$subsets, imp$subsets)
})

test_that("the R fit's resampling is the console program's for the same seed", {
    binary <- Sys.getenv("ORVEN_BINARY", "")
    skip_if(!nzchar(binary) || !file.exists(binary), "no console program")
    dir <- tempfile("orven-resampling-")
    dir.create(dir)
    data <- system.file("extdata", "longitudinal.txt", package = "orven", mustWork = TRUE)
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(binary, c("--max-terms", "15", "--max-interactions", "2", "--columns", "5", "--covariance", "101",
                                "--force", "none", "--cv-folds", "4", "--bootstrap", "6", "--seed", "11",
                                shQuote(data), "ex.out"), stdout = FALSE, stderr = FALSE)
    expect_equal(status, 0)
    console <- read_orven_model("ex.model")
    fit <- example_fit(cv_folds = 4, bootstrap = 6, seed = 11)
    expect_equal(console$model$resampling$cv$table, fit$model$resampling$cv$table)
    expect_equal(console$model$resampling$bootstrap$coefficients, fit$model$resampling$bootstrap$coefficients)
})
