/* Loaded at run time by the library-object tests. The counter shows whether two loads share one
   copy of the library's data. */
int kw_test_counter = 0;

int kw_test_increment(void)
{
    return ++kw_test_counter;
}
