# Shared helpers of the tests: the .C() calls as a host makes them.
qv_c <- function(name, ...) .C(name, ..., PACKAGE = "Quorvane")
