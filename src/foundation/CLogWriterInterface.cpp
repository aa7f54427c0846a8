#include "foundation/CLogWriterInterface.h"

#include <boost/make_shared.hpp>

boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter(new CLogWriterNull);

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
    boost::shared_ptr<CLogWriterInterface> writer = boost::atomic_load(&g_ptrLogWriter);
    if (writer)
        return writer;
    // Code that runs before this file's static initializer, or after its destructor.
    static CLogWriterNull s_null;
    return boost::shared_ptr<CLogWriterInterface>(boost::shared_ptr<void>(), &s_null);
}

void FXSetLogWriter(boost::shared_ptr<CLogWriterInterface> writer)
{
    if (!writer)
        writer.reset(new CLogWriterNull);
    boost::atomic_store(&g_ptrLogWriter, writer);
}
