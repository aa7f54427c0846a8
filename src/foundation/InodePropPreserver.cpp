/*
 * Implements a preserver that owns an inner preserver and forwards each query to it, answering -1,
 * an empty name or zero when there is none. AMTimePreserver adds a reset that first resets the
 * inner preserver and then writes the recorded access and modification times back onto the file by
 * name. Its destructor calls that reset, so the times are restored when it goes out of scope.
 */
#include "foundation/InodePropPreserver.h"

#include <utime.h>

#include "foundation/TempFsUTF.h"

InodePropPreserver::InodePropPreserver(InodePropPreserverImpl* inner) : m_inner(inner) {}

InodePropPreserver::~InodePropPreserver()
{
    // Deleting a null inner preserver does nothing, so a preserver built without one is destroyed
    // without harm.
    delete m_inner;
}

int InodePropPreserver::reset()
{
    return m_inner != nullptr ? m_inner->reset() : -1;
}

std::string InodePropPreserver::getname()
{
    return m_inner != nullptr ? m_inner->getname() : std::string();
}

int InodePropPreserver::getstatresult()
{
    return m_inner != nullptr ? m_inner->getstatresult() : -1;
}

time_t InodePropPreserver::getatime()
{
    return m_inner != nullptr ? m_inner->getatime() : 0;
}

time_t InodePropPreserver::getmtime()
{
    return m_inner != nullptr ? m_inner->getmtime() : 0;
}

uid_t InodePropPreserver::getinodeuid()
{
    return m_inner != nullptr ? m_inner->getinodeuid() : 0;
}

mode_t InodePropPreserver::getmode()
{
    return m_inner != nullptr ? m_inner->getmode() : 0;
}

AMTimePreserver::AMTimePreserver(InodePropPreserverImpl* inner) : InodePropPreserver(inner) {}

AMTimePreserver::~AMTimePreserver()
{
    // Runs before the base destructor deletes the inner preserver, so reset can still read the
    // recorded name and times through it.
    reset();
}

int AMTimePreserver::reset()
{
    InodePropPreserver::reset();
    const int statResult = getstatresult();
    // A nonzero result means the status was never read, so there are no recorded times to write
    // back.
    if (statResult != 0)
        return statResult;
    // The times are set once; a repeat as the file's owner would have to switch the effective
    // user of the whole process.
    struct utimbuf times;
    times.actime = getatime();
    times.modtime = getmtime();
    return TempFsUTF::utime_utf(getname().c_str(), &times);
}
