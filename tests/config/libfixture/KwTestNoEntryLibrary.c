/* Loaded by the registry-named library tests: it lacks the entry they resolve. */
int kw_test_other(void)
{
    return 7;
}
