# The inference methods and the forecast against computations made here from their definitions:
# vcov as (X' V^-1 X)^-1 times the SE line's scale, anova's statistic as twice the difference of
# the log likelihoods, the forecast as b = D Z' Sigma^-1 (y - mu) from VarCorr.

orthodont <- function() {
    skip_if_not_installed("nlme")
    data("Orthodont", package = "nlme", envir = environment())
    o <- as.data.frame(Orthodont)
    o$Subject <- as.character(o$Subject)
    o
}

covariance_of <- function(t, v, on) {
    s <- diag(v[["sigma2"]], length(t))
    if (on[["intercept"]]) s <- s + v[["const1"]]
    if (on[["sqrt_time"]]) s <- s + v[["const2"]] * outer(sqrt(t), sqrt(t))
    if (on[["time"]]) s <- s + v[["const3"]] * outer(t, t)
    s
}

test_that("vcov is (X' V^-1 X)^-1 under the fitting covariance times the SE line's scale", {
    o <- orthodont()
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE)
    it <- fit$model$iterations[[length(fit$model$iterations)]]
    X <- model.matrix(fit)
    y <- o$distance
    on <- fit$model$options$covariance
    # V block-diagonal over subjects, V^-1 by a direct solve of the whole matrix.
    V <- matrix(0, nrow(o), nrow(o))
    for (s in unique(o$Subject)) {
        k <- which(o$Subject == s)
        V[k, k] <- covariance_of(o$age[k], it$covariance_used, on)
    }
    Vi <- solve(V)
    r <- y - X %*% it$coefficients
    scale <- drop(t(r) %*% Vi %*% r) / (nrow(o) - ncol(X))
    expected <- solve(t(X) %*% Vi %*% X) * scale
    expect_equal(unname(vcov(fit)), unname(expected), tolerance = 1e-8)
    expect_equal(unname(sqrt(diag(vcov(fit)))), it$standard_errors, tolerance = 1e-8)
    expect_identical(dimnames(vcov(fit))[[1L]], names(coef(fit)))
    # A single-precision fit: its values rounded as the core rounded them.
    single <- example_fit()
    expect_equal(unname(sqrt(diag(vcov(single)))), single$model$iterations[[2]]$standard_errors, tolerance = 1e-9)
    # confint: Wald intervals on df.residual degrees of freedom.
    ci <- confint(fit)
    q <- qt(0.975, nrow(o) - ncol(X))
    expect_equal(unname(ci[, 2L] - ci[, 1L]), 2 * q * it$standard_errors, tolerance = 1e-12)
    expect_identical(df.residual(fit), nrow(o) - ncol(X))
    expect_equal(sigma(fit), sqrt(unname(it$likelihood[["sigma2"]])))
    expect_equal(deviance(fit), it$minus_two_log_likelihood)
    s <- summary(fit)$coefficients
    expect_equal(unname(s[, "t value"]), it$coefficients / it$standard_errors)
    # predict's standard errors: sqrt(x0' vcov x0).
    p <- predict(fit, o, se.fit = TRUE)
    expect_equal(unname(p$se.fit), unname(sqrt(rowSums((X %*% vcov(fit)) * X))), tolerance = 1e-10)
    ci <- predict(fit, o, interval = "confidence")
    expect_equal(unname(ci[, "upr"] - ci[, "fit"]), unname(q * p$se.fit), tolerance = 1e-10)
})

test_that("logLik counts coefficients, covariance parameters and knots; anova is twice the difference", {
    o <- orthodont()
    full <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE)
    small <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE,
                   covariance = c(intercept = TRUE, sqrt_time = FALSE, time = FALSE))
    f <- full$model$iterations[[2]]$factors
    knots <- nrow(unique(f[f$hinge, c("predictor", "knot")]))
    expect_identical(attr(logLik(full), "df"), length(coef(full)) + 1L + 2L + knots)
    expect_equal(AIC(full), -2 * as.numeric(logLik(full)) + 2 * attr(logLik(full), "df"))
    a <- anova(small, full)
    expect_s3_class(a, "anova")
    ll <- c(as.numeric(logLik(small)), as.numeric(logLik(full)))
    df <- c(attr(logLik(small), "df"), attr(logLik(full), "df"))
    k <- order(df)
    expect_equal(a$Chisq[2L], 2 * (ll[k][2L] - ll[k][1L]))
    expect_equal(a$Df[2L], diff(df[k]))
    expect_equal(a$`Pr(>Chisq)`[2L], pchisq(a$Chisq[2L], a$Df[2L], lower.tail = FALSE))
    expect_error(anova(full, orven(distance ~ Sex, o[o$age < 14, ], id = "Subject", time = "age", quiet = TRUE)),
                 "not fits to the same rows")
    expect_identical(formula(full), distance ~ Sex)
    expect_s3_class(terms(full), "terms")
    expect_identical(nrow(model.frame(full)), nrow(o))
    expect_identical(nobs(full), nrow(o))
    refit <- update(full, max_terms = 5)
    expect_lte(length(coef(refit)), 5L)
})

test_that("a forecast is the best linear unbiased predictor from the rows with a response", {
    o <- orthodont()
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE,
                 covariance = c(intercept = TRUE, sqrt_time = TRUE, time = TRUE))
    vc <- VarCorr(fit)
    v <- setNames(vc$likelihood, rownames(vc))
    v <- c(sigma2 = v[["sigma2"]], const1 = v[["intercept"]], const2 = v[["sqrt_time"]], const3 = v[["time"]])
    on <- fit$model$options$covariance
    future <- o
    subjects <- unique(o$Subject)
    # Known responses: none for the first subject; one, two and three (many) for the next ones,
    # all at one time (the first visit twice) for another; every visit for the rest.
    known <- rep(TRUE, nrow(o))
    plan <- list(integer(0), 1L, 1:2, 1:3)
    for (k in seq_along(plan)) {
        rows <- which(o$Subject == subjects[k])
        known[rows[-plan[[k]]]] <- FALSE
        if (!length(plan[[k]])) known[rows] <- FALSE
    }
    future$distance[!known] <- NA
    same_time <- o[o$Subject == subjects[5], ]
    same_time$age <- same_time$age[1]
    future <- rbind(future[o$Subject != subjects[5], ], same_time)
    got <- predict(fit, future, level = "subject")
    expect_false(anyNA(got))
    mu <- predict(fit, future)
    for (s in subjects[1:6]) {
        rows <- which(future$Subject == s)
        t <- future$age[rows]
        Z <- cbind(1, sqrt(t), t)[, on, drop = FALSE]
        D <- diag(c(v[["const1"]], v[["const2"]], v[["const3"]])[on], sum(on))
        k <- which(!is.na(future$distance[rows]))
        b <- if (length(k)) {
            S <- Z[k, , drop = FALSE] %*% D %*% t(Z[k, , drop = FALSE]) + diag(v[["sigma2"]], length(k))
            D %*% t(Z[k, , drop = FALSE]) %*% solve(S, future$distance[rows][k] - mu[rows][k])
        } else rep(0, sum(on))
        expect_equal(unname(got[rows]), unname(mu[rows] + drop(Z %*% b)), tolerance = 1e-10, info = s)
    }
    # No response: the population prediction; one observation: shrunk, not its own response.
    first <- which(future$Subject == subjects[1])
    expect_identical(unname(got[first]), unname(mu[first]))
    one <- which(future$Subject == subjects[2])[1]
    expect_false(isTRUE(all.equal(unname(got[one]), future$distance[one])))
    # re.form as in lme4.
    expect_identical(predict(fit, future, re.form = NULL), got)
    expect_identical(predict(fit, future, re.form = NA), mu)
    # The fit's ranef is the same predictor on the training rows.
    re <- ranef(fit)
    full <- predict(fit, o, level = "subject")
    expect_equal(unname(full), unname(fitted(fit, level = "subject")), tolerance = 1e-12)
    expect_identical(names(re), c("Subject", "intercept", "sqrt_time", "time"))
})

test_that("plots draw every panel and toLatex names the variables in math mode", {
    o <- orthodont()
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE)
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file)
    for (k in seq_len(5L)) plot(fit, which = k)
    plot(fit)
    plot(fit, type = "effects", by = "Sex")
    plot(fit, type = "effects", which = 1)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    expect_error(plot(fit, type = "effects", by = "age"), "by must name a factor of the formula \\(Sex\\)")
    tex <- toLatex(fit)
    expect_s3_class(tex, "Latex")
    expect_identical(tex[1:2], c("\\[", "\\begin{aligned}"))
    expect_identical(tail(tex, 2L), c("\\end{aligned}", "\\]"))
    expect_true(any(grepl("\\mathrm{distance} &=", tex, fixed = TRUE)))
    expect_true(any(grepl("\\mathrm{age}", tex, fixed = TRUE)))
    expect_false(any(grepl("x_{", tex, fixed = TRUE)))
    d <- orven_example_data()
    names(d)[2] <- "dose_mg"
    f2 <- orven(y ~ dose_mg + x2, d, id = "id", time = "time", max_terms = 7, quiet = TRUE)
    expect_true(any(grepl("\\mathrm{dose\\_mg}", toLatex(f2), fixed = TRUE)))
})

test_that("predict without newdata pads with NA where na.exclude left rows out, as lm does", {
    o <- orthodont()
    o$distance[c(3L, 50L)] <- NA
    o$Sex[7L] <- NA
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE, na.action = na.exclude)
    left_out <- c(3L, 7L, 50L)
    for (level in c("population", "subject")) {
        p <- predict(fit, level = level)
        expect_length(p, nrow(o))
        expect_identical(unname(which(is.na(p))), left_out)
        expect_identical(p, fitted(fit, level = level))
    }
    p <- predict(fit, se.fit = TRUE)
    expect_identical(unname(which(is.na(p$se.fit))), left_out)
    expect_identical(p$fit, fitted(fit))
    ci <- predict(fit, interval = "prediction")
    expect_identical(dim(ci), c(nrow(o), 3L))
    expect_identical(unname(which(is.na(ci[, "lwr"]))), left_out)
    omit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE, na.action = na.omit)
    expect_length(predict(omit), nrow(o) - 3L)
})

test_that("anova names each fit once, and takes subjects labelled another way as the same rows", {
    o <- orthodont()
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE)
    intercept_only <- update(fit, covariance = c(intercept = TRUE, sqrt_time = FALSE, time = FALSE))
    expect_identical(rownames(anova(fit, fit)), c("fit", "fit.1"))
    # Fits given as values (do.call) are MODEL1, MODEL2 in the order given.
    a <- do.call(anova, list(fit, intercept_only))
    expect_identical(sort(rownames(a)), c("MODEL1", "MODEL2"))
    expect_equal(abs(a$Chisq[2L]), 2 * abs(as.numeric(logLik(fit)) - as.numeric(logLik(intercept_only))), tolerance = 1e-12)
    relabelled <- o
    relabelled$Subject <- factor(paste0("s", o$Subject))
    other <- orven(distance ~ Sex, relabelled, id = "Subject", time = "age", quiet = TRUE)
    expect_identical(anova(fit, other)$Chisq[2L], 0)
    moved <- o[o$age > 8, ]
    expect_error(anova(fit, orven(distance ~ Sex, moved, id = "Subject", time = "age", quiet = TRUE)),
                 "are not fits to the same rows")
})

test_that("names that math mode cannot set are set as text in toLatex; by belongs to the effects plot", {
    o <- orthodont()
    levels_of <- c(Female = "girls", Male = "boys aged 8^+")
    o$Group <- factor(levels_of[as.character(o$Sex)], levels = levels_of)
    fit <- orven(distance ~ Group, o, id = "Subject", time = "age", quiet = TRUE)
    tex <- paste(toLatex(fit), collapse = "\n")
    expect_match(tex, "\\text{Groupboys aged 8\\textasciicircum{}+}", fixed = TRUE)
    expect_match(tex, "\\mathrm{age}", fixed = TRUE)
    expect_false(grepl("\\\\mathrm\\{[^}]*(\\\\text| )", tex))
    expect_error(plot(fit, by = "Group"), "by draws one curve per level of a factor in the effects plot")
})

test_that("the accessors refuse arguments they would otherwise ignore", {
    o <- orthodont()
    fit <- orven(distance ~ Sex, o, id = "Subject", time = "age", quiet = TRUE)
    expect_error(logLik(fit, REML = TRUE), "REML = TRUE is not available")
    expect_identical(logLik(fit, REML = FALSE), logLik(fit))
    cases <- list(quote(model.matrix(fit, data = o[1:3, ])), quote(model.frame(fit, data = o)), quote(sigma(fit, scale = 2)),
                  quote(nobs(fit, use.fallback = TRUE)), quote(deviance(fit, REML = TRUE)), quote(df.residual(fit, k = 1)))
    for (case in cases) expect_error(eval(case), "unknown argument", info = deparse(case))
    expect_equal(AIC(fit), deviance(fit) + 2 * attr(logLik(fit), "df"))
    expect_equal(BIC(fit), deviance(fit) + log(nobs(fit)) * attr(logLik(fit), "df"))
})

test_that("the effects plot draws a factor of many long level names at the default device size", {
    data("ChickWeight", package = "datasets", envir = environment())
    d <- as.data.frame(ChickWeight)
    d$Chick <- as.character(d$Chick)
    sites <- c("Aberdeen Royal", "Birmingham City", "Cardiff Central", "Dundee North", "Edinburgh West", "Falkirk",
               "Glasgow Southern", "Hull")
    d$site <- factor(sites[1L + as.integer(d$Chick) %% 8L], levels = sites)
    d$weight <- d$weight + 20 * as.integer(d$site)
    fit <- orven(weight ~ Diet + site, d, id = "Chick", time = "Time", quiet = TRUE)
    expect_true(any(startsWith(fit$predictors[unique(fit$model$iterations[[2]]$factors$predictor)], "site")))
    file <- tempfile(fileext = ".png")
    grDevices::png(file)
    plot(fit, type = "effects", by = "site")
    plot(fit, type = "effects", which = 2)
    # Thirty levels: no legend fits; a line says so.
    d$batch <- factor(sprintf("batch-%02d", 1L + as.integer(d$Chick) %% 30L))
    many <- orven(weight ~ batch, d, id = "Chick", time = "Time", quiet = TRUE, max_terms = 5)
    plot(many, type = "effects", by = "batch", which = 1)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
})
