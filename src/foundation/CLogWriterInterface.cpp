/*
 * Holds the process-wide log writer in a heap-made shared pointer that is never deleted.
 * FXGetLogWriter and FXSetLogWriter copy it out and in with boost's atomic load and store. Wrapper
 * writers keep their mask in a shared private block.
 */
#include "foundation/CLogWriterInterface.h"

#include <boost/make_shared.hpp>

boost::shared_ptr<CLogWriterInterface>& g_ptrLogWriter()
{
    static boost::shared_ptr<CLogWriterInterface>* writer =
        new boost::shared_ptr<CLogWriterInterface>(new CLogWriterNull);
    return *writer;
}

boost::shared_ptr<CLogWriterInterfaceThreadWrapper> CLogWriterInterface::GetThreadAttachment()
{
    return boost::shared_ptr<CLogWriterInterfaceThreadWrapper>();
}

CLogWriterWrapperBase::CLogWriterWrapperBase() : m_private(boost::make_shared<CLogWriterWrapperPrivate>()) {}

unsigned int CLogWriterWrapperBase::GetDebugMask()
{
    return m_private->debugMask;
}

void CLogWriterWrapperBase::SetDebugMask(unsigned int mask)
{
    m_private->debugMask = mask;
}

boost::shared_ptr<CLogWriterInterface> FXGetLogWriter()
{
    return boost::atomic_load(&g_ptrLogWriter());
}

void FXSetLogWriter(boost::shared_ptr<CLogWriterInterface> writer)
{
    // Keeps FXGetLogWriter's result non-empty.
    if (!writer)
        writer.reset(new CLogWriterNull);
    boost::atomic_store(&g_ptrLogWriter(), writer);
}
