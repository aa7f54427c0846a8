#include "base/SPEnabled.h"

#include <map>
#include <utility>

#include "base/KwSync.h"
#include "foundation/KwException.h"

namespace {

typedef std::pair<void (*)(void*), void*> Trigger;
typedef std::map<SPEnabled*, Trigger> TriggerMap;

struct RefState {
    KwCriticalSectionH lock;
    TriggerMap triggers;
};

// Created at load (or by the first object built before that) and never destroyed, so objects
// released by static destructors still find it.
RefState& State()
{
    static RefState* s_state = new RefState;
    return *s_state;
}

struct SPEnabledStaticInit {
    SPEnabledStaticInit() { State(); }
} s_spEnabledStaticInit;

// Holds the global lock until released by hand or by the end of the scope.
class GlobalHold {
public:
    GlobalHold() : m_held(State().lock.enter(true)) {}
    ~GlobalHold() { leave(); }
    GlobalHold(const GlobalHold&) = delete;
    GlobalHold& operator=(const GlobalHold&) = delete;

    void leave()
    {
        if (m_held)
            State().lock.leave();
        m_held = false;
    }
    // Leaving is now the job of the code the lock was handed to.
    void handOver() { m_held = false; }

private:
    bool m_held;
};

}  // namespace

SPEnabled::SPEnabled() : count(0) {}

SPEnabled::SPEnabled(const SPEnabled&) : count(0) {}

SPEnabled::~SPEnabled()
{
    GlobalHold hold;
    State().triggers.erase(this);
}

void SPEnabled::incCount()
{
    GlobalHold hold;
    if (count < 0)
        KW_THROW("SPEnabled::incCount", "Can't resurrect dead objects.");
    ++count;
}

void SPEnabled::decCount()
{
    GlobalHold hold;
    if (count <= 0)
        KW_THROW("SPEnabled::decCount", "SPEnabled object is corrupt (count<=0).");
    hold.handOver();
    releaseLocked(this);
}

int SPEnabled::getCount() const
{
    GlobalHold hold;
    return count;
}

void SPEnabled::destroy()
{
    delete this;
}

void SPEnabled::addLastRefTrigger(void (*callback)(void*), void* argument)
{
    GlobalHold hold;
    State().triggers[this] = Trigger(callback, argument);
}

void SPEnabled::releaseLocked(SPEnabled* object)
{
    RefState& state = State();
    const int before = object->count--;
    if (before == 1) {
        object->count = -1;
        state.lock.leave();
        object->destroy();
        return;
    }
    if (before == 2) {
        TriggerMap::const_iterator it = state.triggers.find(object);
        if (it != state.triggers.end()) {
            Trigger trigger = it->second;
            state.lock.leave();
            if (trigger.first != nullptr)
                trigger.first(trigger.second);
            return;
        }
    }
    state.lock.leave();
}

SPBase::SPBase() : held(nullptr) {}

SPBase::SPBase(SPEnabled* object) : held(nullptr)
{
    assign(object);
}

SPBase::SPBase(const SPBase& other) : held(nullptr)
{
    assign(other.held);
}

SPBase& SPBase::operator=(const SPBase& other)
{
    assign(other);
    return *this;
}

SPBase::~SPBase()
{
    SPEnabled* object = held;
    held = nullptr;
    if (object == nullptr)
        return;
    State().lock.enter(true);
    SPEnabled::releaseLocked(object);
}

void SPBase::assign(SPEnabled* object)
{
    GlobalHold hold;
    if (object != nullptr) {
        if (object->count < 0)
            KW_THROW("SPBase::assign", "Can't resurrect dead objects.");
        ++object->count;
    }
    SPEnabled* previous = held;
    held = object;
    if (previous == nullptr)
        return;
    // The new object is held (and counted) either way; a previous object without a reference
    // is dropped without a release.
    if (previous->count <= 0)
        KW_THROW("SPBase::assign", "SPEnabled object is corrupt (count<=0).");
    hold.handOver();
    SPEnabled::releaseLocked(previous);
}

void SPBase::assign(const SPBase& other)
{
    if (&other == this)
        return;
    assign(other.held);
}
