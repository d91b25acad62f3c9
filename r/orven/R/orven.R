# The fit: the data frame and the formula turned into the core's rows (grouped by subject, time
# last, the response after it), the core called in process, and the result kept as an "orven"
# object.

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

whole_number <- function(x, name, lowest) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || x < lowest || x > .Machine$integer.max)
        stop(sprintf("%s must be a whole number of at least %d, not %s", name, lowest,
                     paste(format(x), collapse = " ")), call. = FALSE)
    as.integer(x)
}

# The predictors the formula names (a '.' stands for every column but the response, the
# identifier and the time); only plain column names.
formula_columns <- function(formula, data, id, time) {
    if (!inherits(formula, "formula") || length(formula) != 3L)
        stop("formula must be of the form response ~ predictors", call. = FALSE)
    response <- all.vars(formula[[2L]])
    if (length(response) != 1L || !is.name(formula[[2L]]))
        stop("the left side of the formula must be one column of data", call. = FALSE)
    labels <- attr(terms(formula, data = data[, setdiff(names(data), c(id, time)), drop = FALSE]), "term.labels")
    bad <- labels[!vapply(labels, function(l) is.name(str2lang(l)), logical(1))]
    if (length(bad))
        stop(sprintf("the formula may name columns only (ORVEN finds hinges and interactions itself): %s",
                     paste(bad, collapse = ", ")), call. = FALSE)
    if (time %in% labels)
        stop(sprintf("the time '%s' is always the last predictor; leave it out of the formula", time), call. = FALSE)
    if (id %in% labels)
        stop(sprintf("the identifier '%s' cannot be a predictor", id), call. = FALSE)
    list(response = response, predictors = labels)
}

check_columns <- function(data, columns) {
    missing <- setdiff(columns, names(data))
    if (length(missing))
        stop(sprintf("not a column of data: %s", paste(sQuote(missing, FALSE), collapse = ", ")), call. = FALSE)
    for (column in columns) {
        x <- data[[column]]
        if (is.factor(x) || is.character(x))
            stop(sprintf("column '%s' is a %s; ORVEN takes numeric columns only (code it as numbers, e.g. as.numeric(%s == \"level\"))",
                         column, if (is.factor(x)) "factor" else "character vector", column), call. = FALSE)
        if (!is.numeric(x) && !is.logical(x))
            stop(sprintf("column '%s' is not numeric (class %s)", column, class(x)[1L]), call. = FALSE)
    }
}

# The core's view of some rows: subject codes (1.. in order of first appearance, rows of one
# subject consecutive) and the value matrix (predictors, time, response), with the order that
# took the given rows there.
core_rows <- function(data, id_column, columns) {
    ids <- data[[id_column]]
    subjects <- unique(ids)
    code <- match(ids, subjects)
    order <- order(code, seq_along(code))
    values <- vapply(columns, function(column) as.double(data[[column]]), numeric(nrow(data)))
    if (!is.matrix(values)) values <- matrix(values, nrow = nrow(data))
    list(ids = code[order], values = values[order, , drop = FALSE], order = order, subjects = subjects)
}

# The rows to use: every NA in the columns used is an error naming the column and the count, or
# (na.action "omit") drops its row.
complete_rows <- function(data, columns, na.action) {
    missing <- vapply(columns, function(column) sum(is.na(data[[column]])), numeric(1))
    if (na.action == "fail" && any(missing > 0)) {
        k <- which(missing > 0)
        stop(paste(sprintf("column '%s' has %d missing value%s (NA)", columns[k], missing[k],
                           ifelse(missing[k] == 1, "", "s")), collapse = "; "),
             "; remove those rows or use na.action = \"omit\"", call. = FALSE)
    }
    keep <- stats::complete.cases(data[, columns, drop = FALSE])
    infinite <- vapply(columns[columns != columns[1L]], function(column) sum(is.infinite(data[[column]][keep])), numeric(1))
    if (any(infinite > 0)) {
        k <- which(infinite > 0)
        stop(paste(sprintf("column '%s' has %d infinite value%s", names(infinite)[k], infinite[k],
                           ifelse(infinite[k] == 1, "", "s")), collapse = "; "), call. = FALSE)
    }
    if (!any(keep)) stop("no complete rows to fit", call. = FALSE)
    data[keep, , drop = FALSE]
}

call_core <- function(fun, ...) {
    tryCatch(.Call(fun, ...), error = function(e) stop(conditionMessage(e), call. = FALSE))
}

default_threads <- function() {
    cores <- parallel_cores()
    max(1L, min(2L, cores))
}

parallel_cores <- function() {
    n <- suppressWarnings(as.integer(Sys.getenv("ORVEN_THREADS", "")))
    if (!is.na(n) && n >= 1L) return(n)
    n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
    if (is.na(n)) 1L else as.integer(n)
}

# The fit (man/orven.Rd).
orven <- function(formula, data, id, time, max_terms = 21, max_interactions = 2,
                  covariance = c(intercept = TRUE, sqrt_time = FALSE, time = TRUE),
                  force = NULL, threads = NULL, quiet = FALSE,
                  precision = c("double", "single"), na.action = c("fail", "omit"), knot_bins = 0, ...) {
    call <- match.call()
    extra <- list(...)
    if (length(extra))
        stop(sprintf("unknown argument%s: %s", if (length(extra) > 1) "s" else "",
                     paste(names(extra), collapse = ", ")), call. = FALSE)
    precision <- match.arg(precision)
    na.action <- match.arg(na.action)
    if (!is.data.frame(data)) data <- as.data.frame(data)
    if (!is.character(id) || length(id) != 1L) stop("id must name one column of data", call. = FALSE)
    if (!is.character(time) || length(time) != 1L) stop("time must name one column of data", call. = FALSE)
    if (!(id %in% names(data))) stop(sprintf("not a column of data: '%s'", id), call. = FALSE)
    check_columns(data, time)
    parts <- formula_columns(formula, data, id, time)
    predictors <- c(parts$predictors, time)
    columns <- c(predictors, parts$response)
    check_columns(data, columns)
    max_terms <- whole_number(max_terms, "max_terms", 1L)
    max_interactions <- whole_number(max_interactions, "max_interactions", 1L)
    covariance <- covariance_flags(covariance)
    forced <- integer(0)
    if (!is.null(force)) {
        forced <- if (is.character(force)) match(force, predictors) else suppressWarnings(as.integer(force))
        if (anyNA(forced) || any(forced < 1L | forced > length(predictors)))
            stop(sprintf("force must name predictors of the model (%s)", paste(predictors, collapse = ", ")),
                 call. = FALSE)
    }
    threads <- if (is.null(threads)) default_threads() else whole_number(threads, "threads", 1L)
    knot_bins <- whole_number(knot_bins, "knot_bins", 0L)
    if (knot_bins == 1L || knot_bins > 65536L)
        stop("knot_bins must be 0 or a whole number from 2 to 65536", call. = FALSE)
    if (!is.logical(quiet) || length(quiet) != 1L || is.na(quiet)) stop("quiet must be TRUE or FALSE", call. = FALSE)

    data <- complete_rows(data, c(id, columns), na.action)
    if (precision == "single") {
        float_max <- 3.4028234663852886e38
        large <- vapply(columns, function(column) sum(abs(data[[column]]) > float_max), numeric(1))
        if (any(large > 0))
            stop(sprintf("column '%s' has values out of range for single precision (precision = \"single\")",
                         columns[large > 0][1L]), call. = FALSE)
    }
    rows <- core_rows(data, id, columns)
    options <- list(max_terms = max_terms, max_interactions = max_interactions, forced = forced,
                    covariance = covariance, threads = threads, knot_bins = knot_bins)
    result <- call_core(orven_fit_c, rows$ids, rows$values, options, quiet, precision == "single")
    for (w in result$warnings) warning(w, call. = FALSE)

    undo <- function(v) { out <- numeric(length(v)); out[rows$order] <- v; out }
    row_names <- rownames(data)
    named <- function(v) setNames(undo(v), row_names)
    effects <- as.data.frame(result$effects)
    names(effects) <- covariance_names
    ranef <- data.frame(id = rows$subjects, effects[, result$model$options$covariance, drop = FALSE],
                        stringsAsFactors = FALSE)
    names(ranef)[1L] <- id
    rownames(ranef) <- NULL
    structure(list(call = call, formula = formula, model = result$model, predictors = predictors,
                   response = parts$response, id = id, time = time, precision = precision,
                   data = data[, c(id, columns), drop = FALSE],
                   fitted = named(result$prediction$population),
                   fitted_subject = named(result$prediction$subject),
                   residuals = named(result$residuals),
                   error_residuals = named(result$error_residuals),
                   ranef = ranef, log = result$log),
              class = "orven")
}

# The columns of newdata in the core's layout for the model's predictors; the response is
# needed for subject-level predictions only (zeros otherwise).
newdata_rows <- function(object, newdata, need_response) {
    if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
    id <- object$id
    columns <- object$predictors
    if (!(id %in% names(newdata))) {
        if (need_response) stop(sprintf("newdata needs the identifier column '%s'", id), call. = FALSE)
        newdata[[id]] <- seq_len(nrow(newdata))
    }
    if (need_response) {
        if (!(object$response %in% names(newdata)))
            stop(sprintf("subject-level prediction needs the response column '%s' in newdata", object$response),
                 call. = FALSE)
        columns <- c(columns, object$response)
    }
    missing <- setdiff(columns, names(newdata))
    if (length(missing) && !is.null(object$path))
        stop(sprintf("not a column of newdata: %s (a model read from a file names its predictors %s; give your names with read_orven_model(path, predictors = ..., response = ...))",
                     paste(sQuote(missing, FALSE), collapse = ", "), paste(object$predictors, collapse = ", ")),
             call. = FALSE)
    check_columns(newdata, columns)
    complete <- stats::complete.cases(newdata[, c(id, columns), drop = FALSE])
    if (!all(complete)) {
        counts <- vapply(c(id, columns), function(column) sum(is.na(newdata[[column]])), numeric(1))
        k <- which(counts > 0)
        stop(paste(sprintf("column '%s' has %d missing value%s (NA)", c(id, columns)[k], counts[k],
                           ifelse(counts[k] == 1, "", "s")), collapse = "; "), call. = FALSE)
    }
    if (!need_response) {
        newdata[[".orven_response"]] <- 0
        columns <- c(columns, ".orven_response")
    }
    core_rows(newdata, id, columns)
}

predict.orven <- function(object, newdata, level = c("population", "subject"), ...) {
    level <- match.arg(level)
    if (missing(newdata) || is.null(newdata)) {
        if (is.null(object$data)) stop("a model read from a file has no data: give newdata", call. = FALSE)
        return(if (level == "population") object$fitted else object$fitted_subject)
    }
    subject <- level == "subject"
    rows <- newdata_rows(object, newdata, subject)
    single <- identical(object$precision, "single")
    out <- call_core(orven_predict_c, object$model, rows$ids, rows$values, subject, single)
    for (w in out$warnings) warning(w, call. = FALSE)
    v <- if (subject) out$subject else out$population
    result <- numeric(length(v))
    result[rows$order] <- v
    names(result) <- rownames(as.data.frame(newdata))
    result
}

# The bundled example data (man/orven_example_data.Rd).
orven_example_data <- function() {
    path <- system.file("extdata", "longitudinal.txt", package = "orven", mustWork = TRUE)
    read.table(path, col.names = c("id", "x1", "x2", "time", "y"))
}
