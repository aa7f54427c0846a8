/* A session library stand-in: SendToKWD counts its calls and keeps the last message type and
 * size, which a test reads through dlsym. */
#include <stdbool.h>

__attribute__((visibility("default"))) int FakeSendToKWDCalls = 0;
__attribute__((visibility("default"))) unsigned long FakeSendToKWDLastType = 0;
__attribute__((visibility("default"))) unsigned int FakeSendToKWDLastSize = 0;

#ifndef FAKE_KWSESSION_WITHOUT_SEND
__attribute__((visibility("default"))) bool SendToKWD(unsigned long type, const void* data, unsigned int size)
{
    (void)data;
    ++FakeSendToKWDCalls;
    FakeSendToKWDLastType = type;
    FakeSendToKWDLastSize = size;
    return true;
}
#endif
