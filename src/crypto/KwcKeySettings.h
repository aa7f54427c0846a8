#pragma once
// The fixed keys of the crypto layer, kept as settings of the instance so that an installation
// may choose its own, with the values every installation shares as defaults.
//
// Registry values (section "Crypto" of the focused instance, that is the key
// Orvanta/<instance>/Crypto of the registry store):
//   sScramblerKey         32 hexadecimal digits (either case), the 16 key bytes high half first:
//                         the Blowfish key of KwcScrambler, which scrambles XML payloads, wrapped
//                         keys (method 0) and key files. Every peer that exchanges scrambled data
//                         must hold the same value.
//   sKeyWrapKey           the same form: the AES-128 key of Kwc::wrapKey and Kwc::unWrapKey
//                         (method 1). Every program that reads the other's wrapped keys must hold
//                         the same value.
//   sTunnelResponseKey    the same form: the constant that the firewall client mixes into its
//                         answer to the tunnel daemon's authentication challenge. The client and
//                         the tunnel daemon of an installation must hold the same value.
//   sLaunchdProofKey      32 hexadecimal digits: the constant that the process layer mixes into
//                         its proof to the launcher daemon. The library and the launcher daemon
//                         of an installation must hold the same value.
//   sStorePassPhrase      64 hexadecimal digits (either case), 32 bytes: the bytes whose
//                         lower-case hexadecimal form is the built-in pass phrase of the
//                         certificate store's private keys, and from which the key protecting an
//                         exported instance pass phrase is derived. Every component that reads the
//                         store's keys must hold the same value.
//   sStoreKeyEncryptionKey the same form: the AES-256 key that turns the instance pass phrase of
//                         the certificate store into its eight registry numbers and back. Every
//                         component that reads those numbers must hold the same value.
//   sBuiltinCACert, sBuiltinCert, sBuiltinKey
//                         the certificate store's built-in set: the PEM texts of its CA
//                         certificate (commonName "Tarnwell Systems Built-in CA"), of the client
//                         certificate it issued ("Tarnwell Systems Built-in Certificate") and of
//                         that certificate's private key, each as the hexadecimal digits (either
//                         case) of its bytes, since a registry value holds no line feed. A text
//                         holds no NUL and at most 65,536 bytes. Every peer that authenticates
//                         with the built-in set must hold the same values. The defaults are kept
//                         scrambled inside the program.
//   sPasswordKeyString    a text of 1 to 2048 characters: the default key string of version-3
//                         stored passwords (KWPassword). Every program that reads the other's
//                         version-3 texts must hold the same value.
//   sPasswordLegacyTable  488 hexadecimal digits: the 61 entries of 32 bits of the legacy
//                         password table, each most significant byte first. Each entry's low
//                         byte is a character of the legacy password texts; the 61 characters
//                         must be distinct printable characters other than blank and '-', so
//                         that every character written leads back to one digit. Every program
//                         that reads the other's legacy texts must hold the same table.
//   sRSADefaultPassPhrase 116 lower-case hexadecimal characters: the pass phrase that protects
//                         RSA private keys (Kwc::encryptRSAPriKey) when the caller gives none. The
//                         text itself is the pass phrase. Every program that shares such keys must
//                         hold the same value.
//   sEventLoginRows       3072 hexadecimal digits: the 16 substitution rows of the event manager
//                         login, 96 bytes each, every row holding each character code from 32 to
//                         127 once. The event manager and its clients must hold the same rows.
//   sPreInstallPassword   32 printable characters, each an upper-case letter, a digit or
//                         punctuation: the password that stands in for the network password when
//                         two processes of the suite authenticate each other before the
//                         installation has one. Both sides of the exchange must hold the same
//                         value.
//
// A value is read once per process, at its first use, and kept. When there is no instance focus,
// or the value (or its section) is missing, the built-in default is used. A value that is
// present is used only when nobody but root can have written it: the values file of the section
// and every directory from the registry root down to it must be owned by root and writable by
// neither their group nor others; otherwise the setting is refused with an exception rather
// than quietly replaced by the default, so that no data is protected under a key that its
// installation did not choose. A value that is not 32 hexadecimal digits is refused the same
// way (and one of the 32-byte keys that is not 64 hexadecimal digits). A refusal is not kept: the next use reads the setting again.
//
// The key bytes are never written to a log, an error text or standard output.
#include <cstdint>
#include <vector>

#include "crypto/KwcBucket.h"

// A text in its stored form: byte i is the text's byte i XOR s(i), where s(0) is seed and
// s(i + 1) = (s(i) * multiplier + addend) mod 256. A text read from the registry has all three
// at 0, which leaves its bytes as they are.
struct KwcScrambledText {
    KwcBucket bytes;
    unsigned char seed;
    unsigned char multiplier;
    unsigned char addend;
};

class KwcKeySettings {
public:
    KwcKeySettings() = delete;

    static constexpr const char* sectionName = "Crypto";
    static constexpr const char* scramblerKeyName = "sScramblerKey";
    static constexpr const char* keyWrapKeyName = "sKeyWrapKey";
    static constexpr const char* tunnelResponseKeyName = "sTunnelResponseKey";
    static constexpr const char* launchdProofKeyName = "sLaunchdProofKey";
    static constexpr const char* storePassPhraseName = "sStorePassPhrase";
    static constexpr const char* storeKeyEncryptionKeyName = "sStoreKeyEncryptionKey";
    static constexpr const char* builtinCACertName = "sBuiltinCACert";
    static constexpr const char* builtinCertName = "sBuiltinCert";
    static constexpr const char* builtinKeyName = "sBuiltinKey";
    static constexpr const char* passwordKeyStringName = "sPasswordKeyString";
    static constexpr const char* passwordLegacyTableName = "sPasswordLegacyTable";
    static constexpr const char* rsaDefaultPassPhraseName = "sRSADefaultPassPhrase";
    static constexpr const char* eventLoginRowsName = "sEventLoginRows";
    static constexpr const char* preInstallPasswordName = "sPreInstallPassword";
    static constexpr int preInstallPasswordLength = 32;
    static constexpr int legacyTableSize = 61;
    static constexpr int eventLoginRowCount = 16;
    static constexpr int eventLoginRowLength = 96;
    static constexpr int rsaDefaultPassPhraseLength = 116;

    // The 16-byte keys. Throw KwException (function "KwcKeySettings") when the setting is
    // present but refused or cannot be read.
    static KwcBucket scramblerKey();
    static KwcBucket keyWrapKey();
    static KwcBucket tunnelResponseKey();
    static KwcBucket launchdProofKey();
    // The 32-byte keys of the certificate store. Throw as above.
    static KwcBucket storePassPhrase();
    static KwcBucket storeKeyEncryptionKey();
    // The texts of the certificate store's built-in set, in their stored form. Throw as above.
    static KwcScrambledText builtinCACert();
    static KwcScrambledText builtinCert();
    static KwcScrambledText builtinKey();
    // The default key string of version-3 passwords (its characters, without a NUL). Throws as
    // above.
    static KwcBucket passwordKeyString();
    // The legacy password table: legacyTableSize entries. Throws as above.
    static std::vector<uint32_t> passwordLegacyTable();

    // The default pass phrase of RSA private keys: its 116 characters, without a NUL. Throws as
    // above.
    static KwcBucket rsaDefaultPassPhrase();

    // The event manager login's substitution rows: eventLoginRowCount rows of
    // eventLoginRowLength bytes. Throws as above.
    static KwcBucket eventLoginRows();

    // The pre-install password: its preInstallPasswordLength characters, without a NUL. Throws as
    // above.
    static KwcBucket preInstallPassword();

    // Test-only: forgets the values read, so that the next use reads the settings again.
    static void resetForTest();
};
