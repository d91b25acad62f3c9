# The covariance estimates against lme4 and nlme: with the fixed effects ORVEN chose (its basis columns
# evaluated on the data), lmer's maximum-likelihood fit with an independent random intercept
# and time slope per subject estimates the same variance components and predicts the same
# random effects.

# The chosen model's basis columns on data, evaluated here from the terms (not by the core).
basis_matrix <- function(fit, data) {
    it <- fit$model$iterations[[length(fit$model$iterations)]]
    sapply(seq_along(it$coefficients), function(k) {
        f <- it$factors[it$factors$term == k, , drop = FALSE]
        column <- rep(1, nrow(data))
        for (r in seq_len(nrow(f))) {
            x <- data[[fit$predictors[f$predictor[r]]]]
            column <- column * if (f$hinge[r]) pmax(x - f$knot[r], 0) else x
        }
        column
    })
}

test_that("variance components and random effects agree with lmer (REML = FALSE) on sleepstudy", {
    skip_if_not_installed("lme4")
    data("sleepstudy", package = "lme4", envir = environment())
    fit <- orven(Reaction ~ 1, sleepstudy, id = "Subject", time = "Days",
                 covariance = c(intercept = TRUE, sqrt_time = FALSE, time = TRUE), quiet = TRUE)
    X <- basis_matrix(fit, sleepstudy)
    expect_equal(drop(X %*% coef(fit)), unname(fitted(fit)), tolerance = 1e-10)
    peer_data <- data.frame(Reaction = sleepstudy$Reaction, Days = sleepstudy$Days, Subject = sleepstudy$Subject,
                            X[, -1, drop = FALSE])
    names(peer_data)[-(1:3)] <- paste0("b", seq_len(ncol(X) - 1L))
    rhs <- paste(c(names(peer_data)[-(1:3)], "(1 | Subject)", "(0 + Days | Subject)"), collapse = " + ")
    peer <- lme4::lmer(stats::as.formula(paste("Reaction ~", rhs)), data = peer_data, REML = FALSE)
    vc <- as.data.frame(lme4::VarCorr(peer))
    peer_sigma2 <- vc$vcov[vc$grp == "Residual"]
    peer_const1 <- vc$vcov[vc$grp == "Subject" & vc$var1 == "(Intercept)"]
    peer_const3 <- vc$vcov[startsWith(vc$grp, "Subject") & vc$var1 == "Days" & is.na(vc$var2)]
    ours <- VarCorr(fit)
    ml <- setNames(ours$likelihood, rownames(ours))
    # Each component's share of the average variance of an observation.
    t2 <- mean(sleepstudy$Days^2)
    total <- peer_sigma2 + peer_const1 + peer_const3 * t2
    shares <- abs(c(ml[["sigma2"]] - peer_sigma2, ml[["intercept"]] - peer_const1,
                    (ml[["time"]] - peer_const3) * t2)) / total
    message(sprintf("sleepstudy: ORVEN ML sigma2 %.6g const1 %.6g const3 %.6g; lmer %.6g %.6g %.6g; largest difference %.3g%% of the total variance %.6g",
                    ml[["sigma2"]], ml[["intercept"]], ml[["time"]], peer_sigma2, peer_const1, peer_const3,
                    100 * max(shares), total))
    expect_lt(max(shares), 0.01)

    # Random effects: differences against the spread of lmer's effects.
    re <- lme4::ranef(peer)
    peer_intercepts <- re$Subject[as.character(ranef(fit)$Subject), "(Intercept)"]
    slopes <- if ("Days" %in% names(re$Subject)) re$Subject else re$Subject.1
    peer_slopes <- slopes[as.character(ranef(fit)$Subject), "Days"]
    d_int <- max(abs(ranef(fit)$intercept - peer_intercepts)) / stats::sd(peer_intercepts)
    d_slope <- max(abs(ranef(fit)$time - peer_slopes)) / stats::sd(peer_slopes)
    message(sprintf("sleepstudy: random effects, largest difference %.3g%% (intercepts) and %.3g%% (slopes) of lmer's standard deviation",
                    100 * d_int, 100 * d_slope))
    expect_lt(d_int, 0.01)
    expect_lt(d_slope, 0.01)
})

test_that("variance components and random effects agree with nlme's lme (method ML) on Orthodont", {
    skip_if_not_installed("nlme")
    data("Orthodont", package = "nlme", envir = environment())
    o <- data.frame(Subject = as.character(Orthodont$Subject), female = as.numeric(Orthodont$Sex == "Female"),
                    age = Orthodont$age, distance = Orthodont$distance)
    fit <- orven(distance ~ female, o, id = "Subject", time = "age", quiet = TRUE)
    X <- basis_matrix(fit, o)
    peer_data <- data.frame(distance = o$distance, age = o$age, Subject = o$Subject, X[, -1, drop = FALSE])
    names(peer_data)[-(1:3)] <- paste0("b", seq_len(ncol(X) - 1L))
    peer <- nlme::lme(stats::as.formula(paste("distance ~", paste(names(peer_data)[-(1:3)], collapse = " + "))),
                      random = list(Subject = nlme::pdDiag(~ age)), data = peer_data, method = "ML")
    vc <- nlme::VarCorr(peer)
    peer_v <- as.numeric(vc[, "Variance"])  # intercept, age, residual
    ml <- setNames(VarCorr(fit)$likelihood, rownames(VarCorr(fit)))
    t2 <- mean(o$age^2)
    total <- peer_v[3] + peer_v[1] + peer_v[2] * t2
    shares <- abs(c(ml[["sigma2"]] - peer_v[3], ml[["intercept"]] - peer_v[1], (ml[["time"]] - peer_v[2]) * t2)) / total
    message(sprintf("Orthodont: ORVEN ML sigma2 %.6g const1 %.6g const3 %.6g; lme %.6g %.6g %.6g; largest difference %.3g%% of the total variance %.6g",
                    ml[["sigma2"]], ml[["intercept"]], ml[["time"]], peer_v[3], peer_v[1], peer_v[2],
                    100 * max(shares), total))
    expect_lt(max(shares), 0.01)
    re <- nlme::ranef(peer)
    ours <- ranef(fit)
    d_int <- max(abs(ours$intercept - re[ours$Subject, "(Intercept)"])) / stats::sd(re[, "(Intercept)"])
    d_slope <- max(abs(ours$time - re[ours$Subject, "age"])) / stats::sd(re[, "age"])
    # The slope variance differs by 2% (0.5% of the total), which moves the shrunken slopes by
    # a few per cent of their spread; ORVEN's coefficients are fitted under the first
    # iteration's estimates, lme's jointly with the variances.
    message(sprintf("Orthodont: random effects, largest difference %.3g%% (intercepts) and %.3g%% (slopes) of lme's standard deviation",
                    100 * d_int, 100 * d_slope))
    expect_lt(d_int, 0.05)
    expect_lt(d_slope, 0.05)
})
