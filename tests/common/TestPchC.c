/* The C half of the program that compiles the headers the test programs share. */
int kw_test_pch_c(void) { return 0; }
