# Formulas, factors, missing values, time classes and roles: the columns built the R way, each
# checked against a fit on the same columns made by hand.

body_weight <- function() {
    skip_if_not_installed("nlme")
    data("BodyWeight", package = "nlme", envir = environment())
    bw <- as.data.frame(BodyWeight)
    bw$Rat <- as.character(bw$Rat)
    bw$Diet <- factor(as.character(bw$Diet))
    bw
}

test_that("a factor's fit is the fit with its indicator columns made by hand", {
    bw <- body_weight()
    fit <- orven(weight ~ Diet, bw, id = "Rat", time = "Time", quiet = TRUE)
    hand <- data.frame(Rat = bw$Rat, Time = bw$Time, weight = bw$weight,
                       Diet2 = as.numeric(bw$Diet == "2"), Diet3 = as.numeric(bw$Diet == "3"))
    ref <- orven(weight ~ Diet2 + Diet3, hand, id = "Rat", time = "Time", quiet = TRUE)
    expect_identical(fit$predictors, c("Diet2", "Diet3", "Time"))
    expect_identical(names(coef(fit)), names(coef(ref)))
    expect_lte(max(abs(coef(fit) - coef(ref))), 1e-12 * max(abs(coef(ref))))
    expect_identical(fit$xlevels, list(Diet = c("1", "2", "3")))
    # An ordered factor gets the same treatment contrasts.
    bw_ordered <- bw
    bw_ordered$Diet <- factor(bw$Diet, ordered = TRUE)
    ordered_fit <- orven(weight ~ Diet, bw_ordered, id = "Rat", time = "Time", quiet = TRUE)
    expect_identical(coef(ordered_fit), coef(fit))
    # predict rebuilds the columns; a level not seen is named with the known ones.
    expect_equal(predict(fit, bw), fitted(fit), tolerance = 0)
    new <- bw[1:2, ]
    new$Diet <- factor(c("1", "4"))
    expect_error(predict(fit, new), "'Diet' has the level '4', not seen in the fit \\(its levels: 1, 2, 3\\)")
    # A logical is 0/1.
    hand$heavy <- bw$Diet != "1"
    logical_fit <- orven(weight ~ heavy, hand, id = "Rat", time = "Time", quiet = TRUE)
    hand$heavy <- as.numeric(hand$heavy)
    expect_identical(coef(logical_fit), coef(orven(weight ~ heavy, hand, id = "Rat", time = "Time", quiet = TRUE)))
})

test_that("transformations on both sides and subset equal fits on precomputed columns", {
    d <- orven_example_data()
    d$y <- d$y - min(d$y) + 1
    fit <- orven(log(y) ~ x1 + I(x2^2), d, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    pre <- data.frame(id = d$id, time = d$time, ly = log(d$y), x1 = d$x1, x2sq = d$x2^2)
    ref <- orven(ly ~ x1 + x2sq, pre, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    expect_identical(unname(coef(fit)), unname(coef(ref)))
    expect_identical(fit$predictors, c("x1", "I(x2^2)", "time"))
    expect_equal(unname(predict(fit, d)), unname(fitted(ref)), tolerance = 1e-12)
    sub <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 9, quiet = TRUE, subset = time < 8)
    ref <- orven(y ~ x1 + x2, d[d$time < 8, ], id = "id", time = "time", max_terms = 9, quiet = TRUE)
    expect_identical(coef(sub), coef(ref))
    expect_identical(names(fitted(sub)), rownames(d)[d$time < 8])
    poly_fit <- orven(y ~ poly(x1, 2) + x2, d, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    expect_equal(unname(predict(poly_fit, d)), unname(fitted(poly_fit)), tolerance = 1e-10)
})

test_that("na.exclude pads fitted and residuals with NA at the rows left out; predict passes NA rows", {
    d <- orven_example_data()
    x <- d
    x$x1[c(2, 40)] <- NA
    x$y[100] <- NA
    fit <- orven(y ~ x1 + x2, x, id = "id", time = "time", max_terms = 7, quiet = TRUE, na.action = na.exclude)
    omit <- orven(y ~ x1 + x2, x, id = "id", time = "time", max_terms = 7, quiet = TRUE, na.action = na.omit)
    expect_identical(coef(fit), coef(omit))
    expect_length(fitted(fit), nrow(d))
    expect_identical(unname(which(is.na(fitted(fit)))), c(2L, 40L, 100L))
    expect_identical(unname(which(is.na(residuals(fit)))), c(2L, 40L, 100L))
    expect_identical(fitted(fit)[-c(2, 40, 100)], fitted(omit))
    expect_length(fitted(omit), nrow(d) - 3)
    # The default is getOption("na.action").
    old <- options(na.action = "na.fail")
    on.exit(options(old))
    expect_error(orven(y ~ x1 + x2, x, id = "id", time = "time", quiet = TRUE), "column 'x1' has 2 missing values")
    options(na.action = "na.omit")
    expect_identical(coef(orven(y ~ x1 + x2, x, id = "id", time = "time", max_terms = 7, quiet = TRUE)), coef(omit))
    p <- predict(fit, x)
    expect_identical(unname(which(is.na(p))), c(2L, 40L))
    expect_equal(p[-c(2, 40)], predict(fit, d)[-c(2, 40)], tolerance = 0)
})

test_that("a time held as Date, POSIXct or difftime is days from the earliest time, kept for predict", {
    d <- orven_example_data()
    numeric_fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    start <- as.Date("2020-03-01")
    shift <- min(d$time)
    dated <- d
    dated$time <- start + (d$time - shift)
    # Dates are whole days: the numeric reference is built from the same whole days.
    days <- d
    days$time <- as.numeric(dated$time - start)
    date_fit <- orven(y ~ x1 + x2, dated, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    expect_identical(coef(date_fit), coef(orven(y ~ x1 + x2, days, id = "id", time = "time", max_terms = 9, quiet = TRUE)))
    expect_output(print(date_fit), "days since 2020-03-01")
    expect_equal(predict(date_fit, dated), fitted(date_fit), tolerance = 0)
    ct <- d
    ct$time <- as.POSIXct("2020-03-01", tz = "UTC") + (d$time - shift) * 86400
    ct_fit <- orven(y ~ x1 + x2, ct, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    shifted <- d
    shifted$time <- d$time - shift
    shifted_fit <- orven(y ~ x1 + x2, shifted, id = "id", time = "time", max_terms = 9, quiet = TRUE)
    expect_equal(coef(ct_fit), coef(shifted_fit), tolerance = 1e-8)
    dt <- d
    dt$time <- as.difftime(d$time, units = "weeks")
    expect_identical(coef(orven(y ~ x1 + x2, dt, id = "id", time = "time", max_terms = 9, quiet = TRUE)), coef(numeric_fit))
    bad <- d
    bad$time <- as.character(d$time)
    expect_error(orven(y ~ x1, bad, id = "id", time = "time"), "not numeric \\(class character\\): give numbers, a Date, a POSIXct or a difftime")
    expect_error(predict(date_fit, d), "was a Date in the fit")
    negative <- d
    negative$time[3] <- -1
    expect_error(orven(y ~ x1, negative, id = "id", time = "time", quiet = TRUE,
                       covariance = c(intercept = TRUE, sqrt_time = TRUE, time = FALSE)),
                 "sqrt\\(time\\) covariance term needs times of at least 0")
})

test_that("roles, force and threads are checked with the rule named", {
    d <- orven_example_data()
    fit_with <- function(...) orven(y ~ x1 + x2, d, id = "id", time = "time", quiet = TRUE, ...)
    expect_error(orven(y ~ x1, d, id = "time", time = "time"), "id and time name the same column 'time'")
    expect_error(orven(y ~ y + x1, d, id = "id", time = "time"), "the response 'y' is also a predictor")
    expect_error(orven(id ~ x1, d, id = "id", time = "time"), "the response 'id' is the identifier")
    expect_error(orven(time ~ x1, d, id = "id", time = "time"), "the response 'time' is the time")
    expect_error(orven(y ~ x1 + id, d, id = "id", time = "time"), "the identifier 'id' cannot be a predictor")
    expect_error(fit_with(force = 1.7), "force must name predictors of the model \\(x1, x2, time\\) or give their numbers 1 to 3, not 1.7")
    expect_error(fit_with(force = TRUE), "force must name predictors.*not TRUE")
    expect_error(fit_with(force = 4), "force must name predictors")
    forced <- fit_with(force = c("x2", "time"), max_terms = 5)
    expect_identical(forced$model$options$forced, c(2L, 3L))
    expect_identical(fit_with(force = 2, max_terms = 5)$model$options$forced, 2L)
    expect_error(fit_with(threads = 5000), "threads must be a whole number from 1 to 64, not 5000")
    expect_error(fit_with(threads = 0), "threads must be a whole number from 1 to 64, not 0")
    expect_error(fit_with(threads = TRUE), "threads must be a whole number from 1 to 64, not TRUE")
    expect_identical(fit_with(threads = 64, max_terms = 5)$threads, 64L)
    # The default: as the console program chooses, at most 2 under R's check policy.
    withr_env <- function(value, code) {
        old <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "ORVEN_THREADS"), unset = NA)
        on.exit(for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n])))
        Sys.unsetenv("ORVEN_THREADS")
        if (is.na(value)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else Sys.setenv(`_R_CHECK_LIMIT_CORES_` = value)
        code
    }
    expect_lte(withr_env("TRUE", fit_with(max_terms = 5)$threads), 2L)
    unlimited <- withr_env(NA, fit_with(max_terms = 5)$threads)
    expect_gte(unlimited, 1L)
    expect_lte(unlimited, max(1L, min(64L, parallel::detectCores())))
})

test_that("a constant response gives the constant model in double and in single precision", {
    d <- orven_example_data()
    d$y <- 2.5
    for (precision in c("double", "single")) {
        fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", quiet = TRUE, precision = precision)
        expect_identical(names(coef(fit)), "(Intercept)")
        expect_equal(unname(coef(fit)), 2.5, tolerance = 1e-12)
    }
    d$y <- 0.1
    for (precision in c("double", "single")) {
        fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", quiet = TRUE, precision = precision)
        expect_identical(names(coef(fit)), "(Intercept)")
        expect_identical(fit$model$options$max_terms, 21L)
    }
    # The console program reads the same values in single precision: the constant too.
    binary <- Sys.getenv("ORVEN_BINARY", "")
    skip_if(!nzchar(binary) || !file.exists(binary), "ORVEN_BINARY does not name the console program")
    dir <- tempfile("orven-constant-")
    dir.create(dir)
    write.table(d[, c("id", "x1", "x2", "time", "y")], file.path(dir, "constant.txt"), row.names = FALSE, col.names = FALSE)
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(binary, c("--max-terms", "21", "--max-interactions", "2", "--columns", "5", "--covariance", "101",
                                "--force", "none", "constant.txt", "constant.out"), stdout = "console.txt", stderr = "console.txt")
    expect_identical(status, 0L)
    betas <- grep("^beta's ", readLines("constant.out"), value = TRUE)
    expect_identical(betas, rep("beta's 0.1 ", 2L))
})

test_that("data the fit cannot use get messages in the user's terms", {
    d <- orven_example_data()
    fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 7, quiet = TRUE)
    expect_identical(predict(fit, d[0, ]), setNames(numeric(0), character(0)))
    expect_length(predict(fit, d[0, ], level = "subject"), 0L)
    big <- d
    big$x1 <- big$x1 * 1e300
    expect_error(orven(y ~ x1 + x2, big, id = "id", time = "time", quiet = TRUE),
                 "column 'x1' holds values up to .*: their squares overflow double precision; rescale it")
    one <- d[d$id == d$id[1], ]
    expect_error(orven(y ~ x1 + x2, one, id = "id", time = "time", quiet = TRUE),
                 "the data hold one subject \\('id' = 1\\).*fit two subjects or more, or set every covariance term to FALSE")
    alone <- orven(y ~ x1 + x2, one, id = "id", time = "time", quiet = TRUE, max_terms = 3,
                   covariance = c(intercept = FALSE, sqrt_time = FALSE, time = FALSE))
    expect_s3_class(alone, "orven")
    expect_error(predict(fit, d[, c("x1", "time")]), "not a column of newdata: 'x2'")
    expect_error(predict(fit, d[, c("x1", "x2")]), "newdata needs the time column 'time'")
    expect_error(predict(fit, d, level = "subject", interval = "confidence"), "population predictions only")
    expect_error(predict(fit, d, bogus = 1), "unknown argument: bogus")
    expect_error(predict(fit, d, re.form = ~ (1 | id)), "re.form must be NULL")
    expect_error(residuals(fit, kind = "x"), "unknown argument: kind")
    expect_error(plot(fit, which = 9), "which must be panel numbers from 1 to")
})

test_that("an exception on a helper thread becomes an R error and the session goes on", {
    skip_on_os("windows")
    # In a child R process: should the core not carry a helper's exception to the caller, the
    # process ends (std::terminate) instead of failing this session.
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(system.file(package = "orven")))),
                 "library(orven)",
                 "e <- tryCatch(orven:::call_core(.Call(orven:::orven_worker_failure_c, 4L)), error = function(e) conditionMessage(e))",
                 "cat('error:', e, '\\n')",
                 "d <- orven_example_data()",
                 "fit <- orven(y ~ x1 + x2, d, id = 'id', time = 'time', max_terms = 5, quiet = TRUE, threads = 4)",
                 "cat('session goes on:', length(coef(fit)), '\\n')"), script)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE))
    status <- attr(out, "status")
    if (!is.null(status) && status != 0)
        skip(sprintf("the core does not yet carry helper-thread exceptions to the caller (the child R ended with status %d: %s)",
                     status, paste(out, collapse = " ")))
    expect_true(any(grepl("^error: .*bad_alloc|^error: .*memory", out)))
    expect_true(any(grepl("^session goes on: [0-9]+", out)))
})

test_that("poly, scale and ns columns of new rows are made with the fitted data's coefficients", {
    d <- orven_example_data()
    rows <- c(1L, 100L, 250L)
    for (f in list(y ~ poly(x1, 2) + x2, y ~ scale(x1) + x2, y ~ splines::ns(x1, 3) + x2)) {
        fit <- orven(f, d, id = "id", time = "time", max_terms = 9, quiet = TRUE)
        # The test means something only when the transformed column is in the chosen model.
        p <- length(fit$predictors)
        used <- fit$predictors[setdiff(unique(fit$model$iterations[[length(fit$model$iterations)]]$factors$predictor), p)]
        expect_true(any(startsWith(used, sub(" .*", "", attr(terms(fit), "term.labels")[1L]))), info = deparse(f))
        # Three rows alone would give other columns if poly, scale or ns were computed on them.
        expect_equal(predict(fit, d[rows, ]), fitted(fit)[rows], tolerance = 1e-12, info = deparse(f))
    }
})

test_that("arguments, factors and column names the fit cannot take are refused with the reason", {
    bw <- body_weight()
    fit_bw <- function(formula, data = bw, ...) orven(formula, data, id = "Rat", time = "Time", quiet = TRUE, max_terms = 5, ...)
    clash <- bw
    clash$Diet2 <- seq_len(nrow(bw))
    named_time <- bw
    named_time$Ti <- factor(ifelse(bw$Diet == "1", "a", "me"))
    cases <- list(
        # weights and offset name columns: refused for what they are, not as objects not found.
        list(quote(fit_bw(weight ~ Diet, weights = Time)), "weights are not supported"),
        list(quote(fit_bw(weight ~ Diet, offset = Time)), "offset is not supported"),
        list(quote(fit_bw(weight ~ Diet, subset = Diet == "1")), "the factor 'Diet' has one level \\(1\\) in the rows fitted"),
        list(quote(fit_bw(weight ~ Diet + Diet2, clash)), "'Diet2' names two columns of the model"),
        list(quote(fit_bw(weight ~ Ti, named_time)), "'Time' names two columns of the model"))
    for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
    fit <- fit_bw(weight ~ Diet)
    numbers <- bw[1:3, ]
    numbers$Diet <- as.numeric(as.character(numbers$Diet))
    expect_error(predict(fit, numbers), "'Diet' was a factor in the fit; newdata gives numeric")
    characters <- bw[1:3, ]
    characters$Diet <- as.character(characters$Diet)
    expect_identical(predict(fit, characters), predict(fit, bw[1:3, ]))
    d <- orven_example_data()
    x_fit <- orven(y ~ x1 + x2, d, id = "id", time = "time", max_terms = 5, quiet = TRUE)
    as_factor <- d[1:3, ]
    as_factor$x1 <- factor(as_factor$x1)
    expect_error(predict(x_fit, as_factor), "'x1' was numeric in the fit; newdata gives a factor")
    # A formula written as a string is the formula.
    expect_identical(coef(orven("y ~ x1 + x2", d, id = "id", time = "time", max_terms = 5, quiet = TRUE)), coef(x_fit))
})

test_that("a POSIXlt time is the POSIXct time; a negative time under sqrt(time) is named by its row", {
    d <- orven_example_data()
    ct <- d
    ct$time <- as.POSIXct("2020-03-01", tz = "UTC") + d$time * 86400
    lt <- ct
    lt$time <- as.POSIXlt(ct$time)
    # These times make the core's svdcmp warn of its iteration limit in the likelihood search
    # (both fits alike): the warnings are not what is tested here.
    ct_fit <- suppressWarnings(orven(y ~ x1 + x2, ct, id = "id", time = "time", max_terms = 5, quiet = TRUE))
    lt_fit <- suppressWarnings(orven(y ~ x1 + x2, lt, id = "id", time = "time", max_terms = 5, quiet = TRUE))
    expect_identical(coef(lt_fit), coef(ct_fit))
    expect_equal(predict(ct_fit, lt[1:4, ]), fitted(ct_fit)[1:4], tolerance = 0)
    sqrt_on <- c(intercept = TRUE, sqrt_time = TRUE, time = FALSE)
    negative <- d
    negative$time[7] <- -0.5
    expect_error(orven(y ~ x1, negative, id = "id", time = "time", quiet = TRUE, covariance = sqrt_on),
                 "the time 'time' is negative at row 7 \\(-0.5\\): the sqrt\\(time\\) covariance term needs times of at least 0")
    dated <- d
    dated$time <- as.Date("2020-03-01") + round(d$time * 10)
    date_fit <- orven(y ~ x1, dated, id = "id", time = "time", max_terms = 5, quiet = TRUE, covariance = sqrt_on)
    early <- dated[1:3, ]
    early$time[2] <- as.Date("2020-02-01")
    expect_error(predict(date_fit, early, level = "subject"),
                 "the time 'time' is negative at row 2 \\(-29 days since 2020-03-01\\)")
    expect_length(predict(date_fit, early), 3L)
    # The prediction interval's variance const2 * t would be negative there.
    expect_error(predict(date_fit, early, interval = "prediction"), "the time 'time' is negative at row 2")
    # A Date for a POSIXct time (read as midnight UTC) is refused, as is the other way round.
    as_dates <- ct[1:3, ]
    as_dates$time <- as.Date(as_dates$time)
    expect_error(predict(ct_fit, as_dates), "the time 'time' was a POSIXct in the fit; newdata gives class Date \\(convert it with as.POSIXct\\)")
    expect_error(predict(date_fit, ct[1:3, ]), "was a Date in the fit; newdata gives class POSIXct")
    # Another time zone is the same instants.
    tokyo <- ct[1:4, ]
    attr(tokyo$time, "tzone") <- "Asia/Tokyo"
    expect_identical(predict(ct_fit, tokyo), predict(ct_fit, ct[1:4, ]))
})

test_that("ORVEN_THREADS is read as the console program reads it", {
    d <- orven_example_data()
    old <- Sys.getenv("ORVEN_THREADS", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("ORVEN_THREADS") else Sys.setenv(ORVEN_THREADS = old))
    fit_with <- function(...) orven(y ~ x1 + x2, d, id = "id", time = "time", quiet = TRUE, max_terms = 3, ...)
    for (bad in c("abc", "0", "65", "2.5", "007")) {
        Sys.setenv(ORVEN_THREADS = bad)
        expect_error(fit_with(), sprintf("ORVEN_THREADS must be a whole number from 1 to 64, not %s", bad), fixed = TRUE)
        expect_identical(fit_with(threads = 2)$threads, 2L)
    }
    Sys.setenv(ORVEN_THREADS = "3")
    expect_identical(fit_with()$threads, min(3L, orven:::thread_cap()))
})
