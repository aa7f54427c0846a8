/* Loaded by the production-mount cleanup tests: one cleanup entry that reports success and one
   that reports failure. */
#include <stdbool.h>

int kw_test_cleanup_calls = 0;

bool kw_test_cleanup_true(void)
{
    ++kw_test_cleanup_calls;
    return true;
}

bool kw_test_cleanup_false(void)
{
    ++kw_test_cleanup_calls;
    return false;
}
