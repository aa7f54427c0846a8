#pragma once
// Intrusive reference counting. An object that derives from SPEnabled is held by SPBase holders;
// the release that drops its count from 1 to 0 deletes it, and from then on it is dead (count -1)
// and cannot be held again. An object may carry a last-reference trigger, called when its count
// drops from 2 to 1, which tells the last holder that every other holder has let go. One
// process-wide recursive lock guards every count and the trigger map; it is never held while a
// trigger or a destructor runs, so both may take and release references. Failures throw
// KwException without an error number.

class SPEnabled {
public:
    SPEnabled();
    // A copy starts with count 0; nothing else is copied.
    SPEnabled(const SPEnabled& other);
    SPEnabled& operator=(const SPEnabled&) { return *this; }
    // Removes the object's trigger.
    virtual ~SPEnabled();

    // Takes one reference; throws "Can't resurrect dead objects." for a dead object.
    void incCount();
    // Drops one reference (see the class comment); throws "SPEnabled object is corrupt
    // (count<=0)." when there is none.
    void decCount();
    int getCount() const;
    // Deletes the object.
    void destroy();
    // Sets or replaces the object's last-reference trigger.
    void addLastRefTrigger(void (*callback)(void*), void* argument);

private:
    friend class SPBase;
    // Entered with the global lock held, which it leaves: drops one reference and deletes the
    // object or calls its trigger as the count says.
    static void releaseLocked(SPEnabled* object);

    int count;
};

// An untyped holder of one SPEnabled object (or none).
class SPBase {
public:
    SPBase();
    explicit SPBase(SPEnabled* object);
    SPBase(const SPBase& other);
    SPBase& operator=(const SPBase& other);
    // Releases the held object, if any.
    ~SPBase();

    // Holds object (null: nothing), releasing the previous one. Throws "Can't resurrect dead
    // objects." for a dead object (nothing changes), and "SPEnabled object is corrupt
    // (count<=0)." when the previous object has no reference to release (object is held then).
    void assign(SPEnabled* object);
    // The same with other's object; nothing happens when other is this holder.
    void assign(const SPBase& other);
    SPEnabled* get() const { return held; }

private:
    SPEnabled* held;
};
