#pragma once
// Registry values of the firewall client, the directories it works in, and its clocks.
#include <cstdint>

// Reads one value of the registry store. A key beginning with '~' names that key of the focused
// instance ("~Firewall", "~Base", "~" the instance's root). Copies the value with its NUL and
// returns 0 when it fits length bytes; returns the needed size (value length + 1) and leaves the
// buffer alone when it does not; returns -1 when there is no focus for a '~' key (nothing
// logged), when the key cannot be opened (logged as an error line) or when the value is absent.
int kwfw_get_reg_value(const char* key, const char* valueName, char* buffer, int length);

// Writes one value of the registry store; a '~' key as for kwfw_get_reg_value. A value of the
// instance is written only when the instance's folder exists under the registry root. Returns 0,
// or -1 when nothing was written (no focus, no instance folder, or a store failure, which is
// logged as an error line).
int kwfw_set_reg_value(const char* key, const char* valueName, const char* value);

// The firewall log directory: the override of kwfw_set_log_dir when set, else "~EventManager"
// dEVLOGDIR, else "/var/log".
const char* kwfw_get_log_dir();

// Sets the log-directory override to a copy of path (at most 1,023 characters); null or empty
// changes nothing.
void kwfw_set_log_dir(const char* path);

// The instance base directory ("~Base" dBASEHOME); null when not set.
const char* kwfw_get_base_dir();

// The firewall configuration directory: "~Base" sConfigDir, else "~Base" dBASEHOME; null when
// neither is set.
const char* kwfw_get_config_dir();

// The firewall temporary directory ("~Base" dORVANTATEMPDIR); null when not configured.
const char* kwfw_get_temp_dir();

// The directory getters keep a value once read and try again after a failed read; each pointer
// stays valid for the life of the process.

// Forgets every directory read so far and the log-directory override; for tests only.
void kwfw_reset_dirs_for_test();

// The monotonic clock in microseconds.
int64_t kwfw_uclock();

// kwfw_uclock() in whole seconds.
uint64_t kwfw_clock();
