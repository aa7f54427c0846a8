/* Loaded by the registry-named library tests: it exports the entry they resolve. */
int kw_test_entry(void)
{
    return 72;
}
