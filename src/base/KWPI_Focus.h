#pragma once
// The instance focus: which installed instance of the suite this process works for, with the
// identity that goes with it (client name, pseudo client name, remote NexCell, product group,
// product type, service mark) and the prefix of the registry root.
//
// Everything is process-wide static state; objects have no data of their own and exist as
// temporaries (every static member builds one first) and as a base class. Building one runs the
// one-time set-up: the callback lock and list are made once (thread-safe), and while no focus is
// known the focus, the product group and the client name are taken from the environment
// (ORVANTA_INST, or ORVANTA_VM when ORVANTA_INST is unset; ORVANTA_GROUP; ORVANTA_CNAME).
//
// The focus becomes a directory of the registry store, so names that would leave or alias the
// instance's key ("." and "..", or a name holding "/") are refused with an error line in the
// default debug log. Every text keeps at most 255 characters.
//
// Threads read the texts while another changes them (recalls of several host threads set the
// focus each): a text getter returns one whole value, the old one or the new one, never a mix,
// and the pointer it returns stays valid for the life of the process. Changing the focus, with
// its comparison and its callbacks, runs under the callback lock, so one change runs the
// callbacks once. Lock order: the callback lock comes before every lock a callback takes (the
// lock directory's, src/base/README.md); nothing that holds such a lock registers or removes a
// callback or changes the focus.
#include <atomic>
#include <list>
#include <string>

#include "foundation/KwExport.h"

// Sets the service mark (IsAServer) to 1.
extern "C" KW_EXPORT void markAsService();

// One text of the focus, read by any thread while another may change it. Every value lives in a
// buffer of its own that is never written again or freed, and the text is a pointer to the
// current one. A process sees few distinct names, and a value seen before reuses its buffer.
class KwFocusText {
public:
    // The current value, never null; valid for the life of the process.
    const char* get() const { return m_value.load(std::memory_order_acquire); }
    bool empty() const { return get()[0] == '\0'; }
    // Makes value the text; false when it was the text already.
    bool set(const std::string& value);
    // Makes value the text only while the text is empty; false when it was not.
    bool setIfEmpty(const std::string& value);

private:
    std::atomic<const char*> m_value{""};
};

class KWPI_Focus {
public:
    typedef void (*FocusChangedCB)(const char* newFocus, void* data);

    KWPI_Focus();
    virtual ~KWPI_Focus();

    // The instance name; empty when none. Results of the text getters point into the static
    // state and stay valid until the value changes.
    static const char* getFocus();
    // Makes the instance the focus. Text after a first backslash names the remote NexCell (an
    // empty one clears it; without a backslash it is kept). Null or empty changes nothing; a name
    // that is "." or ".." or holds "/" is refused with an error line. An unchanged instance name
    // runs no callback; a change runs every registered callback in registration order under the
    // callback lock.
    static void setFocus(const char* name);
    // The remote NexCell whose NexServe settings this process reads; empty when none.
    static const char* getRemoteNexCellFocus();

    // The client name. With mustExist and no name an error line "ERROR: Uninitialized client
    // name" is written and the empty name returned.
    static const char* getFocusClientName(bool mustExist);
    // Null or empty is ignored; "." or ".." or a name holding "/" or "\" is refused with an error
    // line (it would become a key of the store).
    static void setFocusClientName(const char* name);
    static const char* getFocusPseudoClientName();
    // Null or empty is ignored.
    static void setFocusPseudoClientName(const char* name);
    // Takes the client name from "-cn <name>" and the focus from "-vm <name>" anywhere in the
    // command line (the program name included); an option without a following argument is
    // ignored. True when a "-cn" value was taken.
    static bool setFocusClientNameFromArgs(int argc, const char* const* argv);
    // Fills an empty focus with the first instance the store lists ("Instance..." below the
    // product root) and an empty client name with the instance's first client.
    static void setToAnyFocusAndClientName();

    // The instances installed on this machine (subkeys of "Orvanta" whose names begin with
    // "Instance"), in ascending byte order. Failures of the registry store are thrown
    // (KwException).
    static std::list<std::string> getFocusList();
    // The names in the focused instance's value "sIFLIST", split at white space; empty when the
    // value is missing, there is no focus or the store fails.
    static std::list<std::string> getFocusIfList();
    // The value "sHOSTNAME" of this client in the focused instance; empty when unknown. The
    // argument is accepted and ignored: the current focus is always read.
    static std::string getFocusHostName(const char* instance);
    // The host name resolved to an IPv4 address in network byte order; 0 when the name is
    // unknown or does not resolve (a failed resolution raises the resolver's event).
    static unsigned int getFocusHostAddr();
    // Always 1.
    static int getProductType();
    // The value of section "Base" that holds the instance's temporary directory: "dTEMP" for
    // product type 2, else "dORVANTATEMPDIR".
    static const char* getTempDirectoryValueName();
    // The focused instance's temporary directory as its settings give it; empty when it is not
    // set or cannot be read.
    static std::string getTempDirectory();

    // The registry root prefix; empty unless setRegRoot stored one. Never null.
    static const char* getRegRoot();
    // Stores the prefix without one trailing '/'; null changes nothing.
    static void setRegRoot(const char* prefix);

    // The product group name, never null, empty when there is none. The first call determines it
    // (joinOrvantaGroup); later calls return what was found. While a determination runs (it reads
    // the registry store, whose file locks ask for the group again) callers get the empty name.
    static const char* getOrvantaGroup();
    // Determines the product group while it is unknown: ORVANTA_GROUP when set and not empty,
    // else the focused instance's Base value "sOrvantaGroup", else the ORVANTA_GROUP= line of the
    // file pkginfo in the Base value "dBASEHOME" (registry failures end the search quietly). When
    // a name is found it is kept (also when no such group exists); when the group exists and the
    // process runs as the real user root with another group id, the process switches its group id
    // to it (a failing switch is logged).
    static void joinOrvantaGroup();

    static void addFocusChangedCB(FocusChangedCB callback, void* data);
    // Removes the first entry whose callback and data both match; none matching changes nothing.
    // Must not be called from a callback while setFocus runs the list.
    static void delFocusChangedCB(FocusChangedCB callback, void* data);

    // Called by the configuration accessor when a "~" key is used without a focus. Does nothing:
    // the accessor has already reported the failure.
    static void doCrashThisProcess(bool flag, const char* message);

    // Test-only: forgets every value, the callbacks, the prefix, the group and the plain interface
    // list text.
    static void resetForTest();
    // Test-only: runs what loading the library runs (the group switch from ORVANTA_GROUP).
    static void runLoadTimeInitForTest();

protected:
    // Read by the debug log (which derives from this class) and the session core.
    static KwFocusText focus;
    static KwFocusText clientName;
    static KwFocusText pseudoClientName;
    static KwFocusText remoteNexCellFocus;
    static char orvantaGroup[256];
    static int productType;
    static std::atomic<int> IsAServer;
    // The registry root prefix, made on first use: every registry key handle reads it, also one
    // that a set-up of another file opens while the program is still being loaded.
    static std::string& regRootPath();

    friend void ::markAsService();

private:
    // The bodies of joinOrvantaGroup and setFocusClientName without the temporary that the
    // public functions build, for the construction itself. determineGroup is false when the
    // group was known already or its determination is running.
    static bool determineGroup();
    static void storeClientName(const char* name, const char* function);
};

// Plain functions for callers that do not use the class.
extern "C" {
KW_EXPORT const char* getFocus();
KW_EXPORT const char* getRemoteNexCellFocus();
KW_EXPORT int getProductType();
// The interface names joined by single blanks; built on the first call and kept for the life of
// the process, so later changes are not seen through it.
KW_EXPORT const char* getFocusIfList();
KW_EXPORT unsigned int getFocusHostAddr();
// Copy at most len bytes of the name into buf and end the buffer (index len - 1) with a NUL.
// A null buffer or a length below 1 copies nothing. A failure leaves the buffer empty.
KW_EXPORT void getFocusHostName(char* buf, int len);
KW_EXPORT void getFocusClientName(char* buf, int len);
// 1 when the file "use_orvanta_group" exists in the product temporary directory, else 0.
KW_EXPORT int isOrvantaGroupConfigured();
}
