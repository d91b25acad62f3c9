# Shared by the tests: the bundled example fitted as the console program fits it with the
# answers of examples/answers.txt, and the console program itself when the test run is given it.

example_answers <- function() {
    path <- system.file("extdata", "answers.txt", package = "orven", mustWork = TRUE)
    a <- scan(path, quiet = TRUE)
    # max_terms, max_interactions, columns, const1, const2, const3, forcing
    list(max_terms = a[1], max_interactions = a[2], covariance = c(intercept = a[4] == 1, sqrt_time = a[5] == 1,
                                                                  time = a[6] == 1))
}

example_fit <- function(...) {
    a <- example_answers()
    orven(y ~ x1 + x2, orven_example_data(), id = "id", time = "time", max_terms = a$max_terms,
          max_interactions = a$max_interactions, covariance = a$covariance, precision = "single", quiet = TRUE, ...)
}

# The console program named by ORVEN_BINARY, run on the example in a scratch folder; the folder
# (holding ex.out and, where the program writes it, ex.model) or NULL without a program.
console_example_run <- function() {
    binary <- Sys.getenv("ORVEN_BINARY", "")
    if (!nzchar(binary) || !file.exists(binary)) return(NULL)
    dir <- tempfile("orven-console-")
    dir.create(dir)
    data <- system.file("extdata", "longitudinal.txt", package = "orven", mustWork = TRUE)
    answers <- system.file("extdata", "answers.txt", package = "orven", mustWork = TRUE)
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(binary, c(shQuote(data), "ex.out"), stdin = answers, stdout = "console.txt", stderr = "console.txt")
    if (status != 0) stop("the console program failed: ", paste(readLines("console.txt"), collapse = "\n"))
    dir
}
