/* Loaded by the production-mount cleanup tests: one cleanup entry that reports success and one
   that reports failure. */
#include <stdbool.h>

bool kw_test_cleanup_true(void)
{
    return true;
}

bool kw_test_cleanup_false(void)
{
    return false;
}
