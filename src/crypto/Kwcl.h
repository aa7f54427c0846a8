#pragma once
// The loader of the outside crypto library libkwcl.so.
//
// No primitive lives in this library: every cipher, hash, RSA and random-number call goes to
// libkwcl.so, which is loaded on first use (never linked) and whose 119 entry points are bound to
// the static function pointers below. Each pointer is named after its entry point without the
// "kwcl_" prefix, except kwcl_init and kwcl_destroy (kept whole), the 3DES family (des3_...) and
// kwcl_frand_reseed (frand_seed). A pointer is valid only while the library is loaded.
#include "kwcl.h"

// The pointers and their entry points, in the order they are bound: X(member, entry point).
#define KWC_KWCL_ENTRY_POINTS(X)                                                                  \
    X(kwcl_init, kwcl_init) X(kwcl_destroy, kwcl_destroy) X(get_last_error, kwcl_get_last_error)  \
    X(get_last_errno, kwcl_get_last_errno) X(get_status, kwcl_get_status)                         \
    X(get_version, kwcl_get_version) X(free_mem, kwcl_free_mem)                                   \
    X(cleanup_thread_ctx, kwcl_cleanup_thread_ctx) X(blowfish_init, kwcl_blowfish_init)           \
    X(blowfish_destroy, kwcl_blowfish_destroy) X(blowfish_set_key, kwcl_blowfish_set_key)         \
    X(blowfish_ecb_encrypt, kwcl_blowfish_ecb_encrypt)                                            \
    X(blowfish_ecb_decrypt, kwcl_blowfish_ecb_decrypt)                                            \
    X(blowfish_cbc_encrypt, kwcl_blowfish_cbc_encrypt)                                            \
    X(blowfish_cbc_decrypt, kwcl_blowfish_cbc_decrypt) X(twofish_init, kwcl_twofish_init)         \
    X(twofish_destroy, kwcl_twofish_destroy) X(twofish_set_key, kwcl_twofish_set_key)             \
    X(twofish_ecb_encrypt, kwcl_twofish_ecb_encrypt)                                              \
    X(twofish_ecb_decrypt, kwcl_twofish_ecb_decrypt)                                              \
    X(twofish_cbc_encrypt, kwcl_twofish_cbc_encrypt)                                              \
    X(twofish_cbc_decrypt, kwcl_twofish_cbc_decrypt) X(serpent_init, kwcl_serpent_init)           \
    X(serpent_destroy, kwcl_serpent_destroy) X(serpent_set_key, kwcl_serpent_set_key)             \
    X(serpent_ecb_encrypt, kwcl_serpent_ecb_encrypt)                                              \
    X(serpent_ecb_decrypt, kwcl_serpent_ecb_decrypt)                                              \
    X(serpent_cbc_encrypt, kwcl_serpent_cbc_encrypt)                                              \
    X(serpent_cbc_decrypt, kwcl_serpent_cbc_decrypt) X(aes_init, kwcl_aes_init)                   \
    X(aes_destroy, kwcl_aes_destroy) X(aes_set_key, kwcl_aes_set_key)                             \
    X(aes_ecb_encrypt, kwcl_aes_ecb_encrypt) X(aes_ecb_decrypt, kwcl_aes_ecb_decrypt)             \
    X(aes_cbc_encrypt, kwcl_aes_cbc_encrypt) X(aes_cbc_decrypt, kwcl_aes_cbc_decrypt)             \
    X(des_init, kwcl_des_init) X(des_destroy, kwcl_des_destroy)                                   \
    X(des_is_key_weak, kwcl_des_is_key_weak) X(des_set_key, kwcl_des_set_key)                     \
    X(des_ecb_encrypt, kwcl_des_ecb_encrypt) X(des_ecb_decrypt, kwcl_des_ecb_decrypt)             \
    X(des_cbc_encrypt, kwcl_des_cbc_encrypt) X(des_cbc_decrypt, kwcl_des_cbc_decrypt)             \
    X(des3_init, kwcl_3des_init) X(des3_destroy, kwcl_3des_destroy)                               \
    X(des3_set_key, kwcl_3des_set_key) X(des3_ecb_encrypt, kwcl_3des_ecb_encrypt)                 \
    X(des3_ecb_decrypt, kwcl_3des_ecb_decrypt) X(des3_cbc_encrypt, kwcl_3des_cbc_encrypt)         \
    X(des3_cbc_decrypt, kwcl_3des_cbc_decrypt) X(gost_init, kwcl_gost_init)                       \
    X(gost_destroy, kwcl_gost_destroy) X(gost_set_key, kwcl_gost_set_key)                         \
    X(gost_ecb_encrypt, kwcl_gost_ecb_encrypt) X(gost_ecb_decrypt, kwcl_gost_ecb_decrypt)         \
    X(gost_cbc_encrypt, kwcl_gost_cbc_encrypt) X(gost_cbc_decrypt, kwcl_gost_cbc_decrypt)         \
    X(md5_init, kwcl_md5_init) X(md5_destroy, kwcl_md5_destroy) X(md5_update, kwcl_md5_update)    \
    X(md5_final, kwcl_md5_final) X(md5_reset, kwcl_md5_reset)                                     \
    X(md5_hmac_init, kwcl_md5_hmac_init) X(md5_hmac_update, kwcl_md5_hmac_update)                 \
    X(md5_hmac_final, kwcl_md5_hmac_final) X(sha1_init, kwcl_sha1_init)                           \
    X(sha1_destroy, kwcl_sha1_destroy) X(sha1_update, kwcl_sha1_update)                           \
    X(sha1_final, kwcl_sha1_final) X(sha1_reset, kwcl_sha1_reset)                                 \
    X(sha1_hmac_init, kwcl_sha1_hmac_init) X(sha1_hmac_update, kwcl_sha1_hmac_update)             \
    X(sha1_hmac_final, kwcl_sha1_hmac_final) X(sha256_init, kwcl_sha256_init)                     \
    X(sha256_destroy, kwcl_sha256_destroy) X(sha256_update, kwcl_sha256_update)                   \
    X(sha256_final, kwcl_sha256_final) X(sha256_reset, kwcl_sha256_reset)                         \
    X(sha256_hmac_init, kwcl_sha256_hmac_init) X(sha256_hmac_update, kwcl_sha256_hmac_update)     \
    X(sha256_hmac_final, kwcl_sha256_hmac_final) X(sha512_init, kwcl_sha512_init)                 \
    X(sha512_destroy, kwcl_sha512_destroy) X(sha512_update, kwcl_sha512_update)                   \
    X(sha512_final, kwcl_sha512_final) X(sha512_reset, kwcl_sha512_reset)                         \
    X(sha512_hmac_init, kwcl_sha512_hmac_init) X(sha512_hmac_update, kwcl_sha512_hmac_update)     \
    X(sha512_hmac_final, kwcl_sha512_hmac_final) X(rsa_init, kwcl_rsa_init)                       \
    X(rsa_destroy, kwcl_rsa_destroy) X(rsa_set_pri_key, kwcl_rsa_set_pri_key)                     \
    X(rsa_set_pri_key_pem, kwcl_rsa_set_pri_key_pem)                                              \
    X(rsa_set_pri_key_der, kwcl_rsa_set_pri_key_der) X(rsa_set_pub_key, kwcl_rsa_set_pub_key)     \
    X(rsa_set_pub_key_pem, kwcl_rsa_set_pub_key_pem)                                              \
    X(rsa_set_pub_key_der, kwcl_rsa_set_pub_key_der) X(rsa_gen_key_pair, kwcl_rsa_gen_key_pair)   \
    X(rsa_get_pri_key, kwcl_rsa_get_pri_key) X(rsa_get_pri_key_der, kwcl_rsa_get_pri_key_der)     \
    X(rsa_get_pub_key, kwcl_rsa_get_pub_key) X(rsa_get_pub_key_der, kwcl_rsa_get_pub_key_der)     \
    X(rsa_get_mod_size, kwcl_rsa_get_mod_size) X(rsa_enable_padding, kwcl_rsa_enable_padding)     \
    X(rsa_encrypt, kwcl_rsa_encrypt) X(rsa_decrypt, kwcl_rsa_decrypt) X(rsa_sign, kwcl_rsa_sign)  \
    X(rsa_verify, kwcl_rsa_verify) X(twister_init, kwcl_twister_init)                             \
    X(twister_destroy, kwcl_twister_destroy) X(twister_seed, kwcl_twister_seed)                   \
    X(twister_get, kwcl_twister_get) X(frand_init, kwcl_frand_init)                               \
    X(frand_destroy, kwcl_frand_destroy) X(frand_seed, kwcl_frand_reseed)                         \
    X(frand_get, kwcl_frand_get) X(scramble, kwcl_scramble) X(descramble, kwcl_descramble)

class Kwcl {
public:
    Kwcl() = delete;

    // Makes sure the library is loaded, bound and initialised; returns at once when it is. The
    // library is searched in the working directory first, then, with an instance focus, in the
    // instance's base home directory H (H/libkwcl.so, then H64/libkwcl.so, then H32/libkwcl.so).
    // A candidate file that is not owned by root or by the process owner, or that its group or
    // others may write, is refused: it is passed over in the search and never loaded. Throws
    // KwException when the library cannot be found, loaded, bound or initialised; the state is
    // then unloaded again and the next call searches anew. Serialised by a process-wide lock.
    static void init();
    // Finalises and closes the library when it is loaded; otherwise does nothing. Meant for the
    // unloading of the system: takes no lock.
    static void destroy();
    // Releases the calling thread's state in the library when it is loaded; otherwise does
    // nothing. Registered as a thread-end callback of KwThread; takes no lock.
    static void cleanupThreadCtx(void* arg);
    // True while the library is loaded and bound.
    static bool isLoaded();
    // How many times the library has been loaded in this process (0 before the first load). A
    // handle the library made belongs to the load that made it: once Kwcl::destroy has run it
    // must not be passed to the library again, not even after a new load.
    static unsigned loadCount();
    // True while the library is loaded and the load is still the one counted as load (the
    // loadCount() taken when a handle was made): only then may that handle go to the library.
    static bool isCurrentLoad(unsigned load);

#define KWC_KWCL_DECLARE_POINTER(member, entry) static decltype(&::entry) member;
    KWC_KWCL_ENTRY_POINTS(KWC_KWCL_DECLARE_POINTER)
#undef KWC_KWCL_DECLARE_POINTER
};
