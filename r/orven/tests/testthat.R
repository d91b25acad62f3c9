library(testthat)
library(orven)

test_check("orven")
