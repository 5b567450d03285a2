library(testthat)
library(Quorvel)

test_check("Quorvel")
