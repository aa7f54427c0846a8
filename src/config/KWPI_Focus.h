#pragma once
// The instance focus: which installed instance of the suite this process works for, the registry
// root prefix and the product group.
//
// This is the early form that the registry store and the file locks need: the focus is set only
// through setFocus (not yet from the environment), and the product group comes from the
// environment variable ORVANTA_GROUP or the instance's registry value "sOrvantaGroup" (not yet
// from the package information file). The configuration subsystem completes it.

class KWPI_Focus {
public:
    typedef void (*FocusChangedCB)(const char* newFocus, void* data);

    KWPI_Focus();
    virtual ~KWPI_Focus();

    // The focused instance name; empty when no instance is focused.
    static const char* getFocus();
    // Makes the instance the focus. Text after a first backslash names a remote cell and is not
    // part of the instance name. Null or empty changes nothing; an unchanged name runs no
    // callback; a change runs every registered callback in registration order.
    static void setFocus(const char* instance);
    // Appends a callback run at every change of the focus (the same pair may be added twice).
    static void addFocusChangedCB(FocusChangedCB callback, void* data);

    // The registry root prefix; empty unless setRegRoot stored one. Never null.
    static const char* getRegRoot();
    // Stores the prefix without one trailing '/'; null changes nothing.
    static void setRegRoot(const char* prefix);

    // The product group name, never null, empty when there is none. The first call determines
    // it (joinOrvantaGroup); later calls return what was found. While the determination runs
    // (it reads the registry store, whose file locks ask for the group again) callers get the
    // empty name.
    static const char* getOrvantaGroup();
    // Determines the product group while it is unknown: ORVANTA_GROUP when set and not empty,
    // else the value "sOrvantaGroup" of the focused instance's Base key (registry failures end
    // the search quietly). When a group is found, the process runs as root and the group exists,
    // the process switches its group id to it.
    static void joinOrvantaGroup();

    // Test-only: forgets focus, callbacks, prefix and group.
    static void resetForTest();
};
