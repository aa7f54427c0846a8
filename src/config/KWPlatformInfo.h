#pragma once
// The configuration accessor: typed access to the settings of an installed instance in the
// registry store.
//
// An accessor is built on the caller's stack, used for a few calls and dropped. It copies the
// process focus (KWPI_Focus) when it is built; later focus changes do not reach it. Every call
// opens its own registry key, so it holds no key and no lock between calls; one accessor belongs
// to one thread at a time.
//
// Key names: a name that begins with "~" is a section of the accessor's instance ("~Base" is
// Orvanta/<focus>/Base); any other name is a path below the registry root. "\" is read as "/".
// With a remote NexCell focus the sections ~NexServe and ~__Cache (any case) are those of that
// cell (Orvanta/<focus>/RemoteNexServes/<cell>/...). A key with a "." or ".." component, or a
// focus that is not a single key name, is refused.
//
// Nothing throws. Every operation reports through its result and lastError: 0 success, -1
// invalid arguments, unknown focus, a value that is not a number or a failure of the store, -2
// key missing, -3 value missing, -4 value too long for the caller's buffer. Texts of failures
// go to lastErrorText, to the default debug log (logErrors) and to standard output
// (printErrors), under the failing operation's signature.
//
// Values are text. Multi-strings (a run of NUL-terminated strings closed by one more NUL) are
// kept as one text: "REG_MULTI_SZ:" followed by every string and the two characters "\0" after
// each, with "\" written as "\\" and control characters as "\xHH". Any byte other than NUL
// survives the round trip, so every set of locale names does.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/FXTypes.h"

class EvDebug;
class KwRegKey;
class KWPassword;

// The laptop backup mode of the storage host role ("LaptopBackupMode" of "Stowhand").
enum KWPI_LaptopBackupMode {
    KWPI_LAPTOP_BACKUP_OFF = 0,
    KWPI_LAPTOP_BACKUP_CLASSIC = 1,
    KWPI_LAPTOP_BACKUP_CLOUD = 2,
};

class KWPlatformInfo {
public:
    // Value types of setRegValue and getRegValue.
    static constexpr DWORD REG_TYPE_STRING = 0;
    static constexpr DWORD REG_TYPE_DIRECTORY = 1;
    static constexpr DWORD REG_TYPE_MULTI_STRING = 2;

    // printErrors 0, logErrors 1, the process focus of this moment.
    KWPlatformInfo();
    KWPlatformInfo(int printErrors, int logErrors);
    // Keeps the owner's debug log; the accessor's own error lines still go to the default log.
    explicit KWPlatformInfo(EvDebug* debug);
    // The given instance as focus; an empty one leaves the focus empty.
    explicit KWPlatformInfo(const std::string& focus);
    ~KWPlatformInfo();
    KWPlatformInfo(const KWPlatformInfo&) = delete;
    KWPlatformInfo& operator=(const KWPlatformInfo&) = delete;

    // The accessor's focus becomes name (the process focus is not touched). False for null or
    // empty; false with -1 and a report for a name that is not a single key name.
    bool setFocus(const char* name);
    void setToDefaultFocus();
    // "Orvanta" for product types 1 and 2, else null.
    const char* getProductName() const;
    // Always the empty text.
    const char* getVMName(const char* name);
    // True without changing the store: a top-level key is neither created nor deleted.
    bool createPlatformInfo();
    bool deletePlatformInfo();

    // The store path of a key name; empty (with -1 and a report) for a "~" name without a focus
    // or with an invalid one, and for a key with a "." or ".." component.
    std::string expandKeyName(const char* name);
    // Reports message under function (nothing for a null function or a null or empty message):
    // the default debug log when logErrors, standard output ("%s(): %s" and a newline unless the
    // message ends with one) when printErrors, and lastErrorText always. lastError is untouched.
    void logError(const char* function, const char* message);
    void logError(const char* function, const std::string& message);

    // Raw access; every key may be a section ("~...") or an absolute path unless said otherwise.

    // True for any non-empty name; keys appear when a value is first written.
    bool createRegKey(const char* key);
    // len: room of data on entry, bytes written (with the NUL) on success. A text fits when it is
    // shorter than len; type 0 comes back. A multi-string fits with its closing NUL; type 2 comes
    // back and len counts the closing NUL. len and data change only on success.
    bool getRegValue(const char* key, const char* name, DWORD* type, void* data, int& len);
    bool getRegStringImpl(const char* key, const char* name, char* buf, int len);
    // Any length: the buffer grows from 2,048 bytes by doubling. out changes only on success.
    bool getRegStringImpl(const char* key, const char* name, std::string* out);
    // Absolute paths only: a "~" key is refused with a report, lastError unchanged.
    bool getRegStringFromAbsPath(const char* key, const char* name, char* buf, int len);
    bool getRegStringFromAbsPath(const char* key, const char* name, std::string* out);
    // strtol base 0 (0x hexadecimal, leading 0 octal), saturated to 32 bits; the number is stored
    // in *out also when text follows it, which fails with -1 unless it starts with white space.
    // Values of 128 characters or more fail with -4.
    bool getRegInt(const char* key, const char* name, int* out);
    // data: a NUL-terminated text (types 0 and 1; len unused) or, for type 2, a multi-string of
    // len bytes. A zero len is refused for types above 2.
    bool setRegValue(const char* key, const char* name, DWORD type, const void* data, int len);
    bool setRegString(const char* key, const char* name, const char* value);
    // Decimal ("%d").
    bool setRegInt(const char* key, const char* name, int value);
    bool delRegField(const char* key, const char* name);
    // The subkey names in the order the store lists them.
    bool getRegSubKeysImpl(const char* key, std::list<std::string>* out);
    bool getRegSubKeysFromAbsPath(const char* key, std::list<std::string>* out);
    // The subkeys of "Orvanta" whose names begin with "Instance", in listing order; true when
    // there is one.
    bool GetAllInInstances(std::vector<std::string>& out);
    // Deletes the key with its whole tree; a top-level key is not deleted (true).
    bool delRegKey(const char* key);
    // Every value of the key by name; names that begin with "." (the store's own) are left out.
    bool getRegValues(const char* key, std::map<std::string, std::string>* out);
    // Moves the key's directory tree under the store's exclusive global lock, copying it when the
    // new place is on another file system.
    bool renameRegKey(const char* oldKey, const char* newKey);
    bool renameRegKey(std::string& oldKey, std::string& newKey);

    // Section-and-name forms ("Base" and "~Base" are the same section).
    bool getValue(const std::string& section, const std::string& name, unsigned long long& out);
    bool getValue(const std::string& section, const std::string& name, unsigned long& out);
    // A missing (or unreadable) value is written with defaultValue, which is then the result.
    bool getValue(const std::string& section, const std::string& name, std::string& out, const char* defaultValue);
    // The same into a buffer of len bytes; the default is copied cut to the buffer and len becomes
    // the length of what was copied plus one.
    bool getValue(const std::string& section, const std::string& name, char* buf, int& len, const char* defaultValue);
    // The value names of the key (a section when key has no leading "~"), in byte order,
    // replacing the container's content; one trailing "\" of key is dropped.
    bool getValue(const std::string& key, std::vector<std::string>& out);
    bool getValue(const std::string& key, std::list<std::string>& out);
    bool setValue(const std::string& section, const std::string& name, const char* value, int len);
    bool setValue(const std::string& section, const std::string& name, const std::string& value);
    bool setValue(const std::string& section, const std::string& name, unsigned long long value);
    bool setValue(const std::string& section, const std::string& name, unsigned long value);
    // getPassword / setPassword.
    bool getValue(const std::string& section, const std::string& name, KWPassword& out);
    bool setValue(const std::string& section, const std::string& name, KWPassword& in);

    // Stored passwords: values whose text is a protected KWPassword text. Failures are reported
    // under the operation's name with the KWPassword error code in decimal; a stored text is never
    // reported, only its version character and length.
    // The stored text into out (versions 1, 2, 3 and 8, after proving that it decrypts).
    bool getPassword(const char* section, const char* name, KWPassword* out);
    // The text that in holds, as it is held.
    bool setPassword(const char* section, const char* name, KWPassword* in);
    // The stored password as a version-3 text (an empty value gives true and an empty out).
    bool getPasswordAsV3(const char* section, const char* name, std::string& out);
    // Protects clear with KWPassword::encryptV8 and stores it.
    bool setPasswordAsV8(const char* section, const char* name, const char* clear);
    // Converts text with KWPassword::ConvertToV8 and stores it; an empty text is stored as it is.
    bool setEncryptedPasswordAsV8(const char* section, const char* name, const char* text);
    // Rewrites every known stored password whose form disagrees with the version-8 switch.
    void UpdateSavedPasswordsToLatestVersion();
    // The network password of a role: section "pNSNETPWD", else "Session" "pCntInfo". 0 for a
    // null out ("Invalid buffer passed as input."), a machine without role bits, or without any
    // of roles ("Invalid platform type."), all reported under function.
    int getNetworkPassword(const char* function, unsigned long roles, const char* section, KWPassword* out);
    bool getVarIzuzodNetworkPassword(KWPassword* out);
    bool getStowhandNetworkPassword(KWPassword* out);
    bool getNexClientNetworkPassword(KWPassword* out);
    // Writes "Session" "pCntInfo" for the NexServe role; else section "pNSNETPWD" when it can be
    // read now, otherwise "Session" "pCntInfo".
    int setNetworkPassword(const char* function, unsigned long roles, const char* section, KWPassword* in);
    bool setVarIzuzodNetworkPassword(KWPassword* in);
    bool setStowhandNetworkPassword(KWPassword* in);
    bool setNexClientNetworkPassword(KWPassword* in);
    // The network password of the machine's own role.
    bool findNetworkPassword(KWPassword* out);

    // Multi-strings. FromSetToMultiSZString: len is the room of out on entry; the strings in set
    // order, each with its NUL, then a closing NUL; len becomes the bytes used plus one. Fails
    // with -4 (out and len untouched) when they do not fit, -1 for a null out.
    bool FromSetToMultiSZString(const std::set<std::string>& in, char* out, int& len);
    // Inserts every string within the first len bytes of in (an empty one too); never reads past
    // len. Nothing for len 0; -1 for a null in with len above 0 or a negative len.
    bool FromMultiSZStringToSet(const char* in, int len, std::set<std::string>& out);

    // Typed values of sections.

    // "~" for null, the section when it begins with "~", else "~" + section.
    std::string sectionNameToKey(const char* section);
    // *len: room of buf; on success the text's length + 1, unchanged on failure. A text that does
    // not fit fails with -4 and leaves buf as it was.
    bool getString(const char* section, const char* name, char* buf, int* len);
    bool getString(const char* section, const char* name, char* buf, int len);
    bool getString(const char* section, const char* name, std::string* out);
    // As getString, then blanks and tabs are removed from both ends.
    bool getStringTrim(const char* section, const char* name, std::string* out);
    // len is not used.
    bool setString(const char* section, const char* name, const char* value, int len);
    // *out (the 32-bit number) changes only on success.
    bool getNumber(const char* section, const char* name, unsigned long* out);
    // Stored as the signed 32-bit decimal text of value.
    bool setNumber(const char* section, const char* name, unsigned long value);
    bool getBoolean(const char* section, const char* name, bool* out);
    bool setBoolean(const char* section, const char* name, bool value);
    // Leading blanks and a sign are accepted, the number ends at the first non-digit and
    // saturates at the signed 64-bit limits; a text without digits is 0. True whenever the text
    // was read.
    bool getLongLong(const char* section, const char* name, unsigned long long* out);
    bool setLongLong(const char* section, const char* name, unsigned long long value);
    // *len: room of buf; not changed.
    bool getDirectory(const char* section, const char* name, char* buf, int* len);
    // Through a 1,025-byte buffer: 1,025 characters or more fail with -4. out may be null.
    bool getDirectory(const char* section, const char* name, std::string* out);
    bool setDirectory(const char* section, const char* name, const char* value, int len);
    // Fills buf with the run of strings and its closing NUL; *len (room of buf on entry) becomes
    // the bytes of the strings with their NULs, without the closing one, which is the length
    // FromMultiSZStringToSet takes to give back the stored strings. A value that is not a
    // multi-string fails with -1.
    bool getMultiString(const char* section, const char* name, char* buf, int* len);
    // value: a run of len bytes, strings each ended by a NUL; an empty string that closes the run
    // at its end is its terminator, not a string.
    bool setMultiString(const char* section, const char* name, const char* value, int len);
    // The value split at every separator in turn (null: defaultDelimiters), each pass with
    // FXString::SplitArguments (double quotes keep pieces together).
    bool getStringList(const char* section, const char* name, std::vector<std::string>& out,
                       const std::vector<std::string>* delimiters);
    bool getSubKeys(const char* section, std::list<std::string>* out);
    bool deleteField(const char* section, const char* name);
    // Deletes the section's key with all its subkeys.
    bool deleteSection(const char* section);
    // section, or section + "/" + subsection. Touches nothing.
    std::string getSectionName(const char* section, const char* subsection);

    // Clients and host names of the instance. Failures with a text named below go through
    // logError under the short function name given; the instance searches only set
    // lastErrorText. Nothing throws.

    // The subkeys of section "Machines" in the order the store lists them.
    bool getClientList(std::list<std::string>& out);
    // Value "sHOSTNAME" of section Machines/<client> (with product type 2: "sJYNETHOSTNAME" of
    // "NexNet", whatever the client). 1 when it was copied with its NUL (its length is below
    // size); 0 with "Invalid buffer passed as input." for a null client or buffer, with "Too
    // small buffer passed as input." and -4 when it does not fit (buf untouched), and without a
    // report of its own when the value cannot be read.
    int getClientHostName(const char* client, char* buf, int size);
    // Through a 1,024-byte buffer; out changes only on success.
    int getClientHostName(const char* client, std::string& out);
    // Writes "sHOSTNAME" of section Machines/<client>; false for an empty or null client.
    bool setClientHostName(const char* client, const char* host);
    // The first client (list order) whose host name equals host in any letter case; clients
    // whose host name cannot be read are skipped. False and out unchanged without a match.
    bool getClientNameFromHostName(const char* host, std::string& out);
    // host*client*<"nKWDPORT" of "Session">*8402 for the client. 1 when it was copied; 0 with
    // "Invalid buffer passed as input." for a null client or buffer, 0 with "Error while
    // retrieving hostname for client : [<client>]" when the host name cannot be had. When the
    // port cannot be read (no report of its own) or the mangled name does not fit ("Too small
    // buffer passed as input."), the result is 0 and buf holds the plain host name, which
    // callers that ignore the result use as it is.
    int getClientHostNameMangled(const char* client, char* buf, int size);
    // Through a 1,024-byte buffer; out changes only on success.
    int getClientHostNameMangled(const char* client, std::string& out);
    // Value "sGUID" of section Machines/<client>.
    bool getClientGUID(const char* client, std::string& out);
    // True when the client is not the physical node ("sPhysicalNodeName" of the instance key,
    // compared in any letter case; an unreadable value counts as empty).
    bool isClusterGroupClient(const char* client);
    // True for the physical node itself, and for a client whose host name resolves (in the
    // process's preferred family) to an address of this machine: a TCP socket can be bound to it.
    bool isClusterGroupClientActive(const char* client);
    // The client list without the clients that isClusterGroupClientActive rejects, in order.
    void getActiveClientList(std::list<std::string>& out);
    // The physical machine name, read on the first call that finds it and then kept for the life
    // of the accessor (setFocus does not clear it): "sNSCLIENTNAME" of "NexServe" on a NexServe
    // machine, else "sJYNETNAME" of "NexNet" on a NexNet machine, else "sPhysicalNodeName" of the
    // instance key. Empty while unknown.
    char* getPhysicalMachine();
    // The platform type bits of "nPLATTYPE" in "Base", with 8 added to 1; 0 when missing, not a
    // number, or holding a bit outside 0x1BF ("Invalid platform type."). Read on every call.
    uint32_t getKWPlatformType();
    // The instance one of whose clients has host (its host name or its client name, any letter
    // case). 1 with the name (empty when no instance matched); 0 with lastErrorText "Invalid
    // argument.", "Failed to retrieve instance list.", "Instance list empty.", "More than one
    // instance contain the same host name." (buf then holds the first instance) or "Instance
    // buffer size insufficient." (the name and its NUL must fit size). Instances without clients
    // and clients without a readable host name leave their text and the search goes on.
    int GetInstanceNameFromHostName(const char* host, char* buf, int size);
    // As GetInstanceNameFromHostName over the absolute keys
    // SOFTWARE/Tarnwell_Systems/Orvanta/<instance>/Machines, comparing host names only; no match
    // is 0 with "Instance match not found.".
    int GetInstanceNameFromHostNameForOrvanta(const char* host, char* buf, int size);
    // The instance whose Gleaner role names nsHost as its NexServe host and that has the client.
    // 1 with the name (empty when none matched, or when an instance's role has no NexServe host:
    // "NSHostName is empty for instance: <instance>" ends the search); the argument, list and
    // buffer failures of GetInstanceNameFromHostName.
    int GetInstanceNameFromClinetAndNSHostNameForOrvanta(const char* client, const char* nsHost, char* buf,
                                                         int size);
    // Renames ~Machines/<old> and ~Installer/Machines/<old> (each a move of the key's tree; a
    // failed second move leaves the first done) and, when the physical node was oldName, writes
    // newName into "sPhysicalNodeName". False on the first failure.
    bool renameClientName(const char* oldName, const char* newName);
    // <"CacheDBRootFolder" of "Gleaner">/KW_CLDB, else <the client's job results directory>/KW_CLDB;
    // 0 on success, -1 (with "Error getJobResultsDirectory Failed." and the client reported) when
    // neither is known. out is emptied first.
    int GetCLDBRootFolder(const char* client, std::string& out);

    // Installed packages, patches and features. A missing key or value gives the result named;
    // lastError keeps the access layer's code.

    // The numbers of the subkeys of section Installer/Subsystems in store order; a name that does
    // not start with a number gives 0 and is kept. ids is emptied first; false when the section
    // cannot be listed.
    bool GetListOfInstalledPackages(std::vector<int>& ids);
    // The same for Installer/Machines/<machine>/Subsystems, without the zeros.
    bool GetListOfInstalledPackagesOnVM(const char* machine, std::vector<int>& ids);
    // "nINSTALL" of section Installer/Subsystems/<id> reads 1.
    bool IsThisPackageInstalled(int id);
    // Packages 1301 (full storage host) and 1305 (core storage host).
    bool IsFullSHInstalled();
    bool IsCoreSHInstalled();
    // The patch list text of the package of an application type (an empty list, read from
    // nothing, for a type that has no package) or of a named package: "ServicePack:<n>", then
    // ";AdditionalUpdates:<a>,<b>" and ";MissingUpdates:<003>,<017>"; without service packs the
    // plain list of present updates. Points into patchList, valid until the next patch call.
    const char* getPatchList(int applicationType);
    const char* getPatchList(char* packageName);
    // The steps of the patch list; key is an update key (~Updates/<package>) and spName and
    // spValue are buffers of 1,024 bytes.
    bool GetPatchSPFromReg(char* key);
    // The service pack of key (its ServicePacks subkey) with the highest number after "_SP": 1
    // (spName empty when there is none), 0 when the key cannot be read.
    int GetHighestSPAndItsPatches(char* key, char* spName, char* spValue);
    bool UpdatePatchList(char* key, char* spValue);
    bool GetPatchesOnly(char* key);

    // Writes the mode (its result is not used) and sets the cloud-client cache from it; mode 0
    // also forgets that a non-zero mode was logged.
    void setLaptopBackupMode(KWPI_LaptopBackupMode mode);
    // "LaptopBackupMode" of "Stowhand"; missing, or 3 and above, is 0.
    KWPI_LaptopBackupMode getLaptopBackupMode();
    // The mode is classic (cloud) and "LaptopBackupSuspend" of "Stowhand" is not set.
    bool IsClassicLaptopJobAllowed();
    bool IsCloudLaptopJobAllowed();
    // The mode is cloud; read once per process unless refreshed or set.
    bool IsCloudLaptopClient();
    bool RefreshIsCloudLaptopClient();

    // A non-zero number of section "Features"; false for null.
    bool IsFeatureEnabled(const char* feature);
    // "nLanguageID" of "Base"; -1 when missing.
    int GetLanguageID();
    // "<application>_DEBUGLEVEL" of "EventManager" with white space turned into "_"; -1 when
    // missing, zero or no name is given.
    int getAppDebugLevel(const char* application);
    // "sBinarySetID" of the instance key as a decimal number; 0 when missing.
    int getBinarySetId();

    // Process-wide: -1 unknown, 0 not a cloud laptop client, 1 a cloud laptop client.
    static int m_iCloudLaptopClient;
    // A non-zero laptop backup mode was logged.
    static bool m_bScheduleLoaded;
    // Both back to their state at load.
    static void resetLaptopCachesForTest();

    // The NexServe's identity. Names are read through a 256-byte buffer: one of 256 characters
    // or more is not found. A cell names a remote NexCell whose sections lie below
    // RemoteNexServes/<cell>/; empty is the local NexCell.

    bool findVarIzuzodGUID(std::string& out);
    // The NexServe host name for the machine's own role: a NexServe machine reads "NexServe"
    // only; a Stowhand (else Gleaner) machine reads its role section, then "NexServe". 0 with
    // "Invalid buffer passed as input." for a null buffer or one the name does not fit, with
    // "Invalid platform type." for a machine of none of the three roles, silently when the bits
    // are 0 or the name is missing.
    int findVarIzuzodHostName(char* buf, int size);
    // The same for value "sNSCLIENTNAME"; a null buffer, a zero size or a buffer the name does not
    // fit gives "Invalid buffer passed as input.".
    int findVarIzuzodClientName(char* buf, int size);
    int findVarIzuzodClientName(char* buf, int size, std::string cell);
    // <host>*<client>*8400*8402 of the two find functions; 0 (out unchanged) when either fails.
    int findVarIzuzodHostNameMangled(std::string& out);
    // The same cut to size - 1 characters, always NUL-terminated; 1 on success.
    int findVarIzuzodHostNameMangled(char* buf, int size);
    // Value name of section (else name2 of section2) when the machine has one of the role bits
    // roles; reports go under function. 0 with "Invalid buffer passed as input." for a null buffer
    // or a size below 256, "Invalid platform type." when the machine lacks the roles, silently
    // when the bits are 0 or both values are missing.
    int getIdentifiedSystemName(const char* function, unsigned long roles, char* buf, int size, const char* section,
                                const char* name, const char* section2, const char* name2, std::string cell);
    int getIdentifiedSystemName(const char* function, unsigned long roles, char* buf, int size, const char* section,
                                const char* name, const char* section2, const char* name2);
    // getIdentifiedSystemName for one role and value each (second section "NexServe").
    int getVarIzuzodHostName(char* buf, int size);
    int getVarIzuzodHostName(char* buf, int size, std::string cell);
    int getNexClientNSHostName(char* buf, int size);
    int getNexClientNSHostName(char* buf, int size, std::string cell);
    int getStowhandNSHostName(char* buf, int size);
    int getStowhandNSHostName(char* buf, int size, std::string cell);
    int getVarIzuzodClientName(char* buf, int size);
    int getVarIzuzodClientName(char* buf, int size, std::string cell);
    int getVarIzuzodDisplayName(char* buf, int size);
    int getVarIzuzodDisplayName(char* buf, int size, std::string cell);
    int getNexClientNSClientName(char* buf, int size);
    int getNexClientNSClientName(char* buf, int size, std::string cell);
    int getStowhandNSClientName(char* buf, int size);
    int getStowhandNSClientName(char* buf, int size, std::string cell);

    // ",", ";", " ", ":", "|". Made on first use, so that a value split while the program is
    // still being loaded finds them.
    static const std::vector<std::string>& defaultDelimiters();

    int printErrors;
    int logErrors;
    int lastError;
    std::string lastErrorText;
    std::string productRoot;
    std::string physicalMachine;
    std::string focusName;
    std::string patchList;
    EvDebug* debug;

private:
    // Reports "Invalid arguments." under function with -1; false.
    bool invalidArguments(const char* function);
    // Checks and expands the key of a value operation; reports "Invalid arguments." with -1.
    bool expandForValue(const char* key, const char* name, const char* function, std::string& path);
    // Reads the stored text of a value into text: false with -2, -3 or (a store failure) -1.
    bool readStoredText(const std::string& path, const char* name, const char* function, std::string& text);
    // Sets lastError 0, opens the existing key path and runs body on it, whose result is the
    // call's. A missing key gives -2; a failure of the store is reported as failure followed by
    // the exception's message, with -1.
    bool onExistingKey(const std::string& path, const char* function, const std::string& failure,
                       const std::function<bool(KwRegKey&)>& body);
    bool getValueNames(const std::string& key, std::vector<std::string>& out);
};
