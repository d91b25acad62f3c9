# The fit: the data frame and the formula turned into the core's rows by model.frame and
# model.matrix (subjects grouped, time last, the response after it), the core called in
# process, and the result kept as an "orven" object with what predict needs to build the same
# columns again (terms, factor levels, contrasts, the time's origin and unit).

covariance_names <- c("intercept", "sqrt_time", "time")

# The covariance switches as three logicals named intercept, sqrt_time, time.
covariance_flags <- function(covariance) {
    if (!is.logical(covariance) || length(covariance) != 3L || anyNA(covariance))
        stop("covariance must be three TRUE/FALSE values: c(intercept = , sqrt_time = , time = )", call. = FALSE)
    if (!is.null(names(covariance))) {
        if (!setequal(names(covariance), covariance_names))
            stop("covariance must be named intercept, sqrt_time and time", call. = FALSE)
        covariance <- covariance[covariance_names]
    }
    setNames(covariance, covariance_names)
}

whole_number <- function(x, name, lowest, highest = .Machine$integer.max) {
    ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x == round(x) && x >= lowest && x <= highest
    if (!ok) {
        shown <- if (is.null(x)) "NULL" else paste(format(x), collapse = " ")
        if (highest < .Machine$integer.max)
            stop(sprintf("%s must be a whole number from %d to %d, not %s", name, lowest, highest, shown), call. = FALSE)
        stop(sprintf("%s must be a whole number of at least %d, not %s", name, lowest, shown), call. = FALSE)
    }
    as.integer(x)
}

# The arguments a fit takes through `...`: none yet. Each later argument gets its entry here;
# weights and offset are named so that their refusal says why.
unsupported_arguments <- c(weights = "ORVEN fits unweighted generalised least squares: weights are not supported",
                           offset = "ORVEN's model has no offset term: offset is not supported (subtract it from the response)")

check_extra_arguments <- function(extra, known = character(0)) {
    if (!length(extra)) return(invisible())
    given <- names(extra)
    if (is.null(given) || any(!nzchar(given)))
        stop("every argument after data, id and time must be named", call. = FALSE)
    for (name in intersect(given, names(unsupported_arguments))) stop(unsupported_arguments[[name]], call. = FALSE)
    unknown <- setdiff(given, known)
    if (length(unknown))
        stop(sprintf("unknown argument%s: %s", if (length(unknown) > 1) "s" else "", paste(unknown, collapse = ", ")),
             call. = FALSE)
}

# na.action as a function: na.omit, na.exclude, na.fail (or their names "omit", "exclude",
# "fail"); NULL: getOption("na.action").
na_function <- function(na.action) {
    if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
    if (is.character(na.action) && length(na.action) == 1L) {
        name <- if (startsWith(na.action, "na.")) na.action else paste0("na.", na.action)
        if (!name %in% c("na.omit", "na.exclude", "na.fail", "na.pass"))
            stop(sprintf("na.action must be na.omit, na.exclude or na.fail, not \"%s\"", na.action), call. = FALSE)
        na.action <- get(name, envir = asNamespace("stats"))
    }
    if (!is.function(na.action)) stop("na.action must be a function such as na.omit, na.exclude or na.fail", call. = FALSE)
    if (identical(na.action, stats::na.pass)) stop("na.action = na.pass cannot be fitted: a fit needs complete rows", call. = FALSE)
    na.action
}

# The roles of the columns: the identifier, the time and the response are three different
# columns, and none of them is a predictor.
check_roles <- function(formula, id, time) {
    if (!inherits(formula, "formula") || length(formula) != 3L)
        stop("formula must be of the form response ~ predictors", call. = FALSE)
    if (id == time) stop(sprintf("id and time name the same column '%s': the identifier and the time must be different columns", id), call. = FALSE)
    response_vars <- all.vars(formula[[2L]])
    if (length(response_vars) != 1L)
        stop("the left side of the formula must be one column of data (or a transformation of one, such as log(y))", call. = FALSE)
    if (response_vars == id)
        stop(sprintf("the response '%s' is the identifier: the response and id must be different columns", id), call. = FALSE)
    if (response_vars == time)
        stop(sprintf("the response '%s' is the time: the response and time must be different columns", time), call. = FALSE)
    rhs <- setdiff(all.vars(formula[[3L]]), ".")
    if (response_vars %in% rhs)
        stop(sprintf("the response '%s' is also a predictor: leave it out of the right side of the formula", response_vars), call. = FALSE)
    if (time %in% rhs)
        stop(sprintf("the time '%s' is always the last predictor; leave it out of the formula", time), call. = FALSE)
    if (id %in% rhs)
        stop(sprintf("the identifier '%s' cannot be a predictor", id), call. = FALSE)
    response_vars
}

# The model's terms: main effects only, no offset, the constant always in.
model_terms <- function(formula, data, id, time) {
    others <- data[, setdiff(names(data), c(id, time)), drop = FALSE]
    tt <- terms(formula, data = others)
    if (any(attr(tt, "order") > 1L))
        stop(sprintf("the formula names main effects only; ORVEN finds interactions itself: %s",
                     paste(attr(tt, "term.labels")[attr(tt, "order") > 1L], collapse = ", ")), call. = FALSE)
    if (!is.null(attr(tt, "offset")))
        stop(unsupported_arguments[["offset"]], call. = FALSE)
    if (attr(tt, "intercept") == 0L)
        stop("ORVEN's model always has the constant term: leave out '- 1' and '+ 0'", call. = FALSE)
    tt
}

# The time as a number: numeric as it is; Date and POSIXct as days since origin (the earliest
# time of the data); difftime in its own unit. info (optional): the fit's record, to convert
# new data the same way.
time_as_number <- function(x, name, info = NULL) {
    if (is.null(info)) {
        if (inherits(x, "Date") || inherits(x, "POSIXt")) {
            origin <- min(x, na.rm = TRUE)
            info <- list(class = if (inherits(x, "Date")) "Date" else "POSIXct", origin = origin, unit = "days")
        } else if (inherits(x, "difftime")) {
            info <- list(class = "difftime", origin = NULL, unit = units(x))
        } else if (is.numeric(x) || is.logical(x)) {
            info <- list(class = "numeric", origin = NULL, unit = NULL)
        } else {
            stop(sprintf("the time '%s' is not numeric (class %s): give numbers, a Date, a POSIXct or a difftime",
                         name, class(x)[1L]), call. = FALSE)
        }
    }
    value <- switch(info$class,
        Date = , POSIXct = {
            # A Date against a POSIXct origin (or the other way round) would be read as midnight
            # UTC: hours off in most time zones, so the two are not mixed.
            given <- if (inherits(x, "Date")) "Date" else if (inherits(x, "POSIXt")) "POSIXct" else class(x)[1L]
            if (given != info$class)
                stop(sprintf("the time '%s' was a %s in the fit; newdata gives class %s%s", name, info$class, given,
                             if (given %in% c("Date", "POSIXct")) sprintf(" (convert it with as.%s)", info$class) else ""),
                     call. = FALSE)
            as.numeric(difftime(x, info$origin, units = "days"))
        },
        difftime = {
            if (!inherits(x, "difftime"))
                stop(sprintf("the time '%s' was a difftime in the fit; newdata gives class %s", name, class(x)[1L]), call. = FALSE)
            as.numeric(x, units = info$unit)
        },
        {
            if (!(is.numeric(x) || is.logical(x)) || inherits(x, c("Date", "POSIXt", "difftime")))
                stop(sprintf("the time '%s' was numeric in the fit; newdata gives class %s", name, class(x)[1L]), call. = FALSE)
            as.double(x)
        })
    list(value = value, info = info)
}

time_description <- function(info) {
    switch(info$class,
        Date = sprintf("days since %s", format(info$origin)),
        POSIXct = sprintf("days since %s", format(info$origin, usetz = TRUE)),
        difftime = info$unit,
        NULL)
}

# The predictor columns of a model frame: model.matrix with treatment contrasts for every
# factor (ordered ones too), logicals as 0/1, without the constant.
predictor_matrix <- function(tt, mf, contrasts = NULL) {
    for (name in names(mf)) if (is.logical(mf[[name]])) mf[[name]] <- as.numeric(mf[[name]])
    if (is.null(contrasts)) {
        factors <- names(mf)[vapply(mf, function(x) is.factor(x) || is.character(x), logical(1))]
        factors <- intersect(factors, attr(tt, "term.labels"))
        contrasts <- setNames(rep(list("contr.treatment"), length(factors)), factors)
    }
    x <- stats::model.matrix(tt, mf, contrasts.arg = if (length(contrasts)) contrasts)
    assign <- attr(x, "assign")
    keep <- assign != 0L
    out <- x[, keep, drop = FALSE]
    attr(out, "assign") <- assign[keep]
    attr(out, "contrasts") <- attr(x, "contrasts")
    out
}

# The core's view of some rows: subject codes (1.. in order of first appearance, rows of one
# subject consecutive) and the value matrix (predictors, time, response), with the order that
# took the given rows there.
core_rows <- function(ids, values) {
    subjects <- unique(ids)
    code <- match(ids, subjects)
    order <- order(code, seq_along(code))
    list(ids = code[order], values = values[order, , drop = FALSE], order = order, subjects = subjects)
}

# The core called: call_core(.Call(routine, ...)), its error as an R error with the core's
# message alone. call_core(routine, ...) is the same call.
call_core <- function(expr, ...) {
    tryCatch(if (inherits(expr, "NativeSymbolInfo")) do.call(.Call, list(expr, ...)) else expr,
             error = function(e) stop(conditionMessage(e), call. = FALSE))
}

max_threads <- 64L

# The most threads a fit takes by default: 2 under R's check policy (_R_CHECK_LIMIT_CORES_),
# else 64 (the core then chooses by processors and memory, as the console program does).
thread_cap <- function() {
    limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
    if (nzchar(limit) && !identical(tolower(limit), "false")) 2L else max_threads
}

# threads as given (1 to 64), else ORVEN_THREADS (1 to 64), else 0: chosen by the core.
fit_threads <- function(threads) {
    if (!is.null(threads)) {
        if (is.logical(threads)) threads <- paste(threads)
        return(whole_number(threads, "threads", 1L, max_threads))
    }
    text <- Sys.getenv("ORVEN_THREADS", "")
    if (!nzchar(text)) return(0L)
    # As the console program reads it: one or two digits, 1 to 64; anything else is an error.
    n <- if (grepl("^[0-9]{1,2}$", text)) as.integer(text) else NA_integer_
    if (is.na(n) || n < 1L || n > max_threads)
        stop(sprintf("ORVEN_THREADS must be a whole number from 1 to %d, not %s (or give threads = )", max_threads, text),
             call. = FALSE)
    min(n, thread_cap())
}

# force: names of predictors (model matrix columns, the formula's terms, which stand for all
# their columns, or the time) or their numbers 1..p, as predictor numbers.
forced_predictors <- function(force, predictors, term_columns) {
    if (is.null(force) || !length(force)) return(integer(0))
    p <- length(predictors)
    refuse <- function() stop(sprintf("force must name predictors of the model (%s) or give their numbers 1 to %d, not %s",
                                      paste(predictors, collapse = ", "), p, paste(format(force), collapse = " ")),
                              call. = FALSE)
    if (is.character(force)) {
        out <- unlist(lapply(force, function(name) {
            if (name %in% predictors) return(match(name, predictors))
            if (name %in% names(term_columns)) return(term_columns[[name]])
            refuse()
        }))
        return(unique(as.integer(out)))
    }
    if (!is.numeric(force) || anyNA(force) || any(force != round(force)) || any(force < 1 | force > p)) refuse()
    unique(as.integer(force))
}

# The fit (man/orven.Rd).
orven <- function(formula, data, id, time, max_terms = 21, max_interactions = 2,
                  covariance = c(intercept = TRUE, sqrt_time = FALSE, time = TRUE),
                  force = NULL, threads = NULL, quiet = FALSE,
                  precision = c("double", "single"), na.action, subset,
                  cv_folds = 0, cv_rule = c("min", "1se"), bootstrap = 0, seed = 1, ...) {
    call <- match.call()
    # The names alone: an argument such as weights = age names a column and is not evaluated.
    check_extra_arguments(as.list(substitute(list(...)))[-1L])
    precision <- match.arg(precision)
    cv_rule <- match.arg(cv_rule)
    resampling <- resampling_options(cv_folds, cv_rule, bootstrap, seed)
    if (missing(data)) stop("data must be given: a data frame with the identifier, the time and the formula's columns", call. = FALSE)
    if (!is.data.frame(data)) data <- as.data.frame(data)
    if (missing(id) || !is.character(id) || length(id) != 1L) stop("id must name one column of data", call. = FALSE)
    if (missing(time) || !is.character(time) || length(time) != 1L) stop("time must name one column of data", call. = FALSE)
    for (column in c(id, time))
        if (!(column %in% names(data))) stop(sprintf("not a column of data: '%s'", column), call. = FALSE)
    # A POSIXlt column is a list to model.frame: held as POSIXct (the same instants).
    if (inherits(data[[time]], "POSIXlt")) data[[time]] <- as.POSIXct(data[[time]])
    if (is.character(formula) && length(formula) == 1L) formula <- stats::as.formula(formula, env = parent.frame())
    response_var <- check_roles(formula, id, time)
    tt <- model_terms(formula, data, id, time)
    missing_vars <- setdiff(all.vars(tt), names(data))
    missing_vars <- missing_vars[!vapply(missing_vars, exists, logical(1), envir = environment(formula))]
    if (length(missing_vars))
        stop(sprintf("not a column of data: %s", paste(sQuote(missing_vars, FALSE), collapse = ", ")), call. = FALSE)
    max_terms <- whole_number(max_terms, "max_terms", 1L)
    max_interactions <- whole_number(max_interactions, "max_interactions", 1L)
    covariance <- covariance_flags(covariance)
    threads <- fit_threads(threads)
    if (!is.logical(quiet) || length(quiet) != 1L || is.na(quiet)) stop("quiet must be TRUE or FALSE", call. = FALSE)
    na_action <- na_function(if (missing(na.action)) NULL else na.action)

    # The model frame: the formula's variables with the identifier and the time beside them,
    # subset and na.action applied to all of them.
    mf_call <- call("model.frame", formula = tt, data = quote(data), drop.unused.levels = TRUE)
    mf_call$na.action <- if (identical(na_action, stats::na.fail)) stats::na.pass else na_action
    mf_call$`orven_id` <- as.name(id)
    mf_call$`orven_time` <- as.name(time)
    if (!missing(subset)) mf_call$subset <- substitute(subset)
    mf_call[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf_call, list(data = data), parent.frame())
    if (identical(na_action, stats::na.fail)) {
        counts <- vapply(mf, function(x) sum(if (is.matrix(x)) !stats::complete.cases(x) else is.na(x)), numeric(1))
        if (any(counts > 0)) {
            k <- which(counts > 0)
            names_shown <- sub("^\\(orven_id\\)$", id, sub("^\\(orven_time\\)$", time, names(mf)[k]))
            stop(paste(sprintf("column '%s' has %d missing value%s (NA)", names_shown, counts[k],
                               ifelse(counts[k] == 1, "", "s")), collapse = "; "),
                 "; remove those rows or use na.action = na.omit", call. = FALSE)
        }
    }
    omitted <- attr(mf, "na.action")
    if (nrow(mf) == 0L) stop("no complete rows to fit", call. = FALSE)
    ids <- mf[["(orven_id)"]]
    time_value <- time_as_number(mf[["(orven_time)"]], time)
    y <- stats::model.response(mf)
    if (is.matrix(y) || !(is.numeric(y) || is.logical(y)))
        stop(sprintf("the response '%s' must be one numeric column, not %s", deparse(formula[[2L]]), class(y)[1L]), call. = FALSE)
    y <- as.double(y)
    check_factor_levels(tt, mf)
    x <- predictor_matrix(tt, mf)
    predictors <- c(colnames(x), time)
    check_column_names(predictors, id)
    term_labels <- attr(tt, "term.labels")
    term_columns <- lapply(seq_along(term_labels), function(k) which(attr(x, "assign") == k))
    names(term_columns) <- term_labels
    forced <- forced_predictors(force, predictors, c(term_columns, setNames(list(length(predictors)), time)))
    values <- cbind(x, time_value$value, y)
    colnames(values) <- c(predictors, ".response")
    bad <- colSums(!is.finite(values))
    if (any(bad > 0)) {
        k <- which(bad > 0)
        stop(paste(sprintf("%s '%s' has %d infinite or undefined value%s", ifelse(k == ncol(values), "the response", "column"),
                           ifelse(k == ncol(values), deparse(formula[[2L]]), colnames(values)[k]), bad[k],
                           ifelse(bad[k] == 1, "", "s")), collapse = "; "), call. = FALSE)
    }
    if (precision == "single") {
        large <- colSums(abs(values) > 3.4028234663852886e38)
        if (any(large > 0))
            stop(sprintf("column '%s' has values out of range for single precision (precision = \"single\")",
                         c(predictors, deparse(formula[[2L]]))[which(large > 0)[1L]]), call. = FALSE)
    }
    check_data_scale(values, c(predictors, deparse(formula[[2L]])))
    check_sqrt_time(time_value$value, rownames(mf), time, time_value$info, covariance)
    rows <- core_rows(ids, values)
    if (length(rows$subjects) == 1L && any(covariance))
        stop(sprintf("the data hold one subject ('%s' = %s): the variances of random effects cannot be estimated from one subject; fit two subjects or more, or set every covariance term to FALSE",
                     id, format(rows$subjects)), call. = FALSE)
    options <- list(max_terms = max_terms, max_interactions = max_interactions, forced = forced,
                    covariance = covariance, threads = threads, thread_cap = thread_cap())
    options <- c(options, resampling)
    result <- with_time_hint(call_core(.Call(orven_fit_c, rows$ids, rows$values, options, quiet, precision == "single")),
                             time, covariance)
    for (w in result$warnings) warning(w, call. = FALSE)

    undo <- function(v) { out <- numeric(length(v)); out[rows$order] <- v; out }
    row_names <- rownames(mf)
    named <- function(v) setNames(undo(v), row_names)
    ranef <- effects_table(result$prediction$effects, rows$subjects, id, result$model$options$covariance)
    decomposed <- effects_table(result$effects, rows$subjects, id, result$model$options$covariance)
    structure(list(call = call, formula = formula, terms = attr(mf, "terms"), xlevels = stats::.getXlevels(tt, mf),
                   contrasts = attr(x, "contrasts"), term_columns = term_columns,
                   model = result$model, predictors = predictors,
                   response = response_var, response_label = deparse(formula[[2L]]), id = id, time = time,
                   time_info = time_value$info, precision = precision, threads = result$threads,
                   model_frame = mf, na.action = omitted,
                   data = data.frame(setNames(list(ids), id), as.data.frame(values[, predictors, drop = FALSE]),
                                     .response = y, check.names = FALSE, row.names = row_names),
                   x = x, y = setNames(y, row_names), ids = setNames(ids, row_names),
                   time_value = setNames(time_value$value, row_names),
                   fitted = named(result$prediction$population),
                   fitted_subject = named(result$prediction$subject),
                   residuals = named(result$residuals),
                   error_residuals = named(result$error_residuals),
                   ranef = ranef, decomposed_effects = decomposed, log = result$log, importance = result$importance),
              class = "orven")
}

effects_table <- function(effects, subjects, id, on) {
    effects <- as.data.frame(effects)
    names(effects) <- covariance_names
    out <- data.frame(id = subjects, effects[, on, drop = FALSE], stringsAsFactors = FALSE)
    names(out)[1L] <- id
    rownames(out) <- NULL
    out
}

# A factor (or character column) of the formula with fewer than two levels among the rows fitted
# has no indicator column to give.
check_factor_levels <- function(tt, mf) {
    for (name in intersect(attr(tt, "term.labels"), names(mf))) {
        x <- mf[[name]]
        if (!(is.factor(x) || is.character(x))) next
        seen <- unique(as.character(x[!is.na(x)]))
        if (length(seen) < 2L)
            stop(sprintf("the factor '%s' has one level (%s) in the rows fitted: it cannot be a predictor; leave it out of the formula",
                         name, paste(seen, collapse = "")), call. = FALSE)
    }
}

# The columns handed to the core are found by name afterwards: the predictors (a factor's
# columns named by the factor and the level, as model.matrix names them), the time and the
# identifier must have different names.
check_column_names <- function(predictors, id) {
    all <- c(id, predictors, ".response")
    twice <- unique(all[duplicated(all)])
    if (length(twice))
        stop(sprintf("'%s' names two columns of the model (the identifier, the time and the predictors as model.matrix names them, such as Diet2 for level 2 of Diet): rename a column of data or a level",
                     twice[1L]), call. = FALSE)
}

# Times below 0 under the sqrt(time) covariance term, said with the row they are on.
check_sqrt_time <- function(t, row_names, time, info, covariance) {
    if (!covariance[["sqrt_time"]]) return(invisible())
    bad <- which(!is.na(t) & t < 0)
    if (!length(bad)) return(invisible())
    k <- bad[1L]
    unit <- if (!is.null(info) && !is.null(time_description(info))) paste0(" ", time_description(info)) else ""
    stop(sprintf("the time '%s' is negative at row %s (%s%s): the sqrt(time) covariance term needs times of at least 0; shift the time or set covariance sqrt_time = FALSE",
                 time, row_names[k], format(t[k]), unit), call. = FALSE)
}

# Values so large that their squares overflow make every sum infinite: said in the data's terms
# before the core's arithmetic fails.
check_data_scale <- function(values, names) {
    big <- apply(abs(values), 2L, max) > 1e150
    if (any(big))
        stop(sprintf("column '%s' holds values up to %s: their squares overflow double precision; rescale it (divide by a power of 10)",
                     names[which(big)[1L]], format(max(abs(values[, which(big)[1L]])), digits = 3)), call. = FALSE)
}

# The core's error about a negative time under the sqrt(time) term, with the rule stated.
with_time_hint <- function(expr, time, covariance) {
    tryCatch(expr, error = function(e) {
        text <- conditionMessage(e)
        if (covariance[["sqrt_time"]] && grepl("negative|sqrt", text))
            text <- sprintf("%s (the sqrt(time) covariance term needs times of at least 0: '%s' has a negative value; shift the time or set covariance sqrt_time = FALSE)",
                            text, time)
        stop(text, call. = FALSE)
    })
}

# The bundled example data (man/orven_example_data.Rd).
orven_example_data <- function() {
    path <- system.file("extdata", "longitudinal.txt", package = "orven", mustWork = TRUE)
    read.table(path, col.names = c("id", "x1", "x2", "time", "y"))
}
