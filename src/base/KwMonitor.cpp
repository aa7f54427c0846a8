/*
 * Thin wrappers that forward every call of the critical section, monitor, semaphore and event to
 * an implementation object that each wrapper allocates on the heap, owns and deletes.
 */
#include "base/KwMonitor.h"

#include <new>

// Plain new here: a failed allocation throws std::bad_alloc, while the other wrappers use nothrow
// new and throw a string literal instead.
KwCriticalSection::KwCriticalSection() : impl(new KwCriticalSectionH) {}

KwCriticalSection::~KwCriticalSection()
{
    delete impl;
}

bool KwCriticalSection::enter(bool block)
{
    return impl->enter(block);
}

void KwCriticalSection::leave()
{
    impl->leave();
}

KwMonitor::KwMonitor() : impl(new (std::nothrow) KwMonitorH)
{
    // An allocation failure is thrown as a const char* message, not as a KwException or
    // std::exception.
    if (impl == nullptr)
        throw "Not enough memory to initialize KwMonitor";
}

KwMonitor::~KwMonitor()
{
    delete impl;
}

int KwMonitor::enter()
{
    return impl->enter();
}

void KwMonitor::leave()
{
    impl->leave();
}

void KwMonitor::wait()
{
    impl->wait();
}

void KwMonitor::signal()
{
    impl->signal();
}

KwSemaphore::KwSemaphore(int initial) : impl(new (std::nothrow) KwSemaphoreH(initial))
{
    if (impl == nullptr)
        throw "Not enough memory to initialize KwSemaphore";
}

KwSemaphore::~KwSemaphore()
{
    delete impl;
}

void KwSemaphore::wait()
{
    impl->wait();
}

bool KwSemaphore::wait(unsigned long ms)
{
    return impl->wait(ms);
}

void KwSemaphore::release(int n)
{
    impl->release(n);
}

KwEvent::KwEvent(bool manualReset) : impl(new (std::nothrow) KwEventH(manualReset))
{
    if (impl == nullptr)
        throw "Not enough memory to initialize KwEvent";
}

KwEvent::~KwEvent()
{
    delete impl;
}

void KwEvent::set()
{
    impl->set();
}

void KwEvent::reset()
{
    impl->reset();
}

void KwEvent::wait()
{
    impl->wait();
}

bool KwEvent::wait(unsigned long ms)
{
    return impl->wait(ms);
}
