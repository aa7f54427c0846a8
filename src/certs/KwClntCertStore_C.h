#pragma once
// The reader of the certificate store on disk: plain functions over NUL-terminated texts and
// heap memory that report failure by NULL, 0 or an error text, never by exception.
//
// The store is the directory "certificates" under the configuration directory handed in:
//   cacert.pem, nexcell_cert.pem, nexcell_key.pem   the installation-domain authority and pair
//   <first level>/crl.txt                           revocation list of every authority below
//   <first level>/<second level>/cacert.pem         one authority's CA certificate
//   <first level>/<second level>/<n>_cert.pem       its client certificates, each with the
//   <first level>/<second level>/<n>_key.pem        private key of the same name
//   timestamp, export.txt                           the change stamp (their modification times)
// Every subdirectory and file name is taken as found.
#include <cstdint>
#include <ctime>

#include "certs/KwClntCert.h"

// The authorities of the store: the built-in authority (kept only when its texts parse and
// neither certificate has reached its end of validity), then, for a non-empty directory, the
// installation-domain authority at the head and every second-level authority that is neither
// expired nor revoked by its first-level crl.txt, inserted in ascending CA serial. An authority
// holds its unexpired, unrevoked pairs whose key parses, ascending by serial; with
// only_with_pairs an authority without a pair is left out. Nothing fails as a whole: what cannot
// be read is left out. The caller frees the list with ccc_free_certs; NULL when it is empty.
_CCC_CA* ccc_load_certs(const char* configDir, int only_with_pairs);
// Reads an export file (one CA certificate, one client certificate and its key as PEM blocks)
// into a new authority with one pair, or NULL with the reason in err (cut to size - 1 bytes;
// err and size may describe no buffer when size is 0).
_CCC_CA* ccc_import_certs(const char* path, char* err, int size);
// The later modification time of the store's "timestamp" and "export.txt" in seconds since
// 1970; 0 for a NULL or empty directory or when neither exists.
int32_t ccc_get_certs_timestamp(const char* configDir);
// Rewrites the store's "timestamp" with the current time in ctime_r form; a file that cannot be
// opened is skipped without a report.
void ccc_update_certs_timestamp(const char* configDir);
// The full paths ("%s/%s") of the directory's entries other than "." and "..", following links,
// directories when wantDirs and anything else when wantFiles, in the order the system lists
// them; a heap array ended by NULL, or NULL when the directory cannot be opened. Entries whose
// status cannot be read are skipped.
char** ccc_scan_dir(const char* dir, int wantFiles, int wantDirs);
// Frees a listing; NULL is ignored.
void ccc_free_lst(char** list);
// The whole file as a heap text with a NUL after the bytes read; NULL when it cannot be opened,
// is no regular file (a directory in its place), is empty or memory runs out.
char* read_file(const char* path);
// read_file of "<dir>/<name>".
char* read_file1(const char* dir, const char* name);
// A new heap text of count bytes plus NUL: byte i is data[i] XOR s(i), s(0) = seed and
// s(i + 1) = (s(i) * multiplier + addend) mod 256. NULL when memory runs out.
char* unpack(const unsigned char* data, int count, unsigned char seed, unsigned char multiplier,
             unsigned char addend);

extern "C" {

// Appends "\n<serial>\n" to <configDir>/certificates/<caName>/crl.txt (created when missing, its
// directory never) and rewrites the store's stamp whether or not the append succeeded. Nothing
// when either text is NULL, or when caName is "." or ".." or holds '/' (it names a directory).
KW_EXPORT void ccc_add_to_crl(const char* configDir, const char* caName, int serial);

}

// Whether a name taken from a certificate may be used as one path component of the store: not
// "." or "..", and no '/'. The empty name is allowed (it gives two slashes in a row, which stay
// inside the store).
bool cccIsSafeStoreName(const char* name);

// Seams of the reader, for tests.
struct KwClntCertStoreSeam {
    // The clock of the validity tests (time()).
    static time_t (*now)(time_t*);
};
