#include "events/EvEvent.h"

EvEvent::EvEvent() : EvDebug(nullptr) {}

EvEvent::~EvEvent() = default;

void EvEvent::MajorEvent(int messageId, long long jobId, int flags)
{
    // Without a connection to the event manager there is nothing to send the event to.
    debugLvl(10, static_cast<unsigned long long>(jobId), "EvEvent message id - [%x], job id - [%lld], flags - [%x]",
             static_cast<unsigned int>(messageId), jobId, static_cast<unsigned int>(flags));
}

void EvEvent::MinorEvent(int messageId, long long jobId, int flags)
{
    debugLvl(10, static_cast<unsigned long long>(jobId), "EvEvent message id - [%x], job id - [%lld], flags - [%x]",
             static_cast<unsigned int>(messageId), jobId, static_cast<unsigned int>(flags));
}

bool EvEvent::getReady() const
{
    return false;
}

void EvEvent::addArgument(const void*, int)
{
    // The event library is not initialized: arguments are ignored until it is.
}

void EvEvent::reconnectAfterFork()
{
    // No connection is ever made, so no fork can have dropped one.
}
