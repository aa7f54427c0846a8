// The test stand-in of the pipeline library: its leak check writes the number of days it was
// given to the file that KW_TEST_PIPELINE_RECORD names, since the library is unloaded again
// before the caller returns.
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void checkForLeakedIPC(unsigned long days)
{
    const char* record = getenv("KW_TEST_PIPELINE_RECORD");
    if (record == nullptr)
        return;
    if (FILE* out = fopen(record, "a")) {
        fprintf(out, "%lu\n", days);
        fclose(out);
    }
}
