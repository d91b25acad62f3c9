# A model written by the console program (stem.model) as an "orven" object without data:
# coef, summary, format, toTeX and predict work on it. The console program numbers the
# predictors; they are named x1 .. x(p-1) and time (as orven summary names them) unless names
# are given.

read_orven_model <- function(path, predictors = NULL, id = "id", response = "y") {
    if (!is.character(path) || length(path) != 1L) stop("path must name one file", call. = FALSE)
    model <- call_core(orven_read_model_c, path.expand(path))
    p <- model$data$predictor_count
    if (is.null(predictors)) predictors <- c(if (p > 1L) paste0("x", seq_len(p - 1L)), "time")
    if (length(predictors) != p)
        stop(sprintf("the model has %d predictors (the time last); %d names were given", p, length(predictors)),
             call. = FALSE)
    structure(list(call = NULL, formula = NULL, model = model, predictors = predictors, response = response,
                   id = id, time = predictors[p], precision = "single", data = NULL, path = path),
              class = "orven")
}
