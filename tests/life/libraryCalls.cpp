// SPDX-License-Identifier: Apache-2.0
// The host's copies of the libcrypto functions that the library imports (nm -D --undefined-only
// on it; countedImportsTest.sh checks that none is missing). Each has the declaration of
// OpenSSL's headers, so that a copy that differs does not build.
#include "life/libraryCalls.h"

#include "life/lifeKey.h"

#include <dlfcn.h>
#include <link.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace {

// The observed library's mapped span, start included and end excluded. Both are 0 until
// observeLibraryCalls stores them; no address is below an end of 0, so until then every forwarder
// passes its call straight on.
std::atomic<std::uintptr_t> libraryStart{0}, libraryEnd{0};
// Null until observeLibraryCalls sets it, which tell takes as leave to make the call.
std::atomic<QxTest::LibraryCallObserver> observer{nullptr};

// What goes into and comes out of one dl_iterate_phdr walk: the caller sets the address alone, and
// findObject fills in the rest only for the object that holds it. Without a match, found stays
// false and the span stays empty.
struct Search {
    std::uintptr_t address;
    bool found = false, isProgram = false;
    std::uintptr_t start = UINTPTR_MAX, end = 0;
};

// Called by dl_iterate_phdr for one loaded object at a time. It takes the span from the lowest
// loaded byte to the highest, gaps between segments included. With a load address of 0x7000 and
// segments at 0 (size 0x1000) and 0x2000 (size 0x800), the first gives 0x7000 to 0x8000 and the
// second moves the end to 0x9800.
int findObject(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Other headers describe parts of loaded segments or, like PT_GNU_STACK, no mapped bytes
        // at all; their addresses could stretch the span.
        if (segment.p_type != PT_LOAD)
            continue;
        // p_vaddr is relative to where the object was loaded, so the load address has to be added
        // before it compares with a real pointer.
        const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
        start = from < start ? from : start;
        // The size in memory, not in the file, so that zero-filled data at a segment's end counts
        // as the object's too.
        end = from + segment.p_memsz > end ? from + segment.p_memsz : end;
    }
    // An object without a loadable segment still has start at its maximum and end at 0, so it
    // fails this test for any address. Returning 0 lets the walk go on to the next object.
    if (search.address < start || search.address >= end)
        return 0;
    search.found = true;
    // The dynamic linker gives the main program an empty name, where a shared library has its
    // path.
    search.isProgram = info->dlpi_name == nullptr || *info->dlpi_name == '\0';
    search.start = start;
    search.end = end;
    // A value other than 0 ends the walk, so no later object overwrites the result.
    return 1;
}

// Whether the call is to be made.
bool tell(const char* name, const void* returnAddress) {
    // Calls from the host or from within OpenSSL are let through unseen. An observer in the host
    // may therefore call libcrypto itself without being told of its own calls and recursing.
    if (!QxTest::returnsIntoLibrary(returnAddress))
        return true;
    // Loaded once, so that the null test and the call below use the same pointer.
    const QxTest::LibraryCallObserver told = observer.load();
    return told == nullptr || told(name);
}

template <typename Result> Result failed() {
    // For void the branch is discarded at compile time, and a void function may return a void
    // expression, so QX_FORWARD needs no second form.
    if constexpr (!std::is_void_v<Result>)
        return Result{};
}

// RTLD_NEXT starts the search after the object this code is in, and so skips the host's own copy.
// A plain lookup by name could find the forwarder again, which would then call itself without end.
template <typename Function> Function next(const char* name) {
    void* const found = dlsym(RTLD_NEXT, name);
    // The forwarder keeps this pointer for good, so a missing function ends the host here, before
    // a null pointer could be called.
    if (found == nullptr)
        QxTest::fail("libcrypto's own function is found");
    return reinterpret_cast<Function>(found);
}

} // namespace

namespace QxTest {

// `inLibrary` may be the address of any function or object in the library, since only the span
// around it matters.
void observeLibraryCalls(const void* inLibrary, LibraryCallObserver told) {
    Search search{reinterpret_cast<std::uintptr_t>(inLibrary)};
    // The walk's return value is not needed, as search.found says the same.
    dl_iterate_phdr(findObject, &search);
    // A program built without PIE has its own address for a function of a library.
    if (!search.found || search.isProgram)
        fail("the library's calls are told apart from the host's");
    // On a first call the range matches nothing until libraryEnd is stored, so the observer goes
    // in ahead of it.
    observer.store(told);
    libraryEnd.store(search.end);
    libraryStart.store(search.start);
}

// The address is where the call will return to, just after the call instruction, and so shows
// which object made it. For a span of 0x7000 to 0x9800, 0x97ff is inside and 0x9800 is not.
bool returnsIntoLibrary(const void* returnAddress) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(returnAddress);
    return at >= libraryStart.load(std::memory_order_relaxed) &&
           at < libraryEnd.load(std::memory_order_relaxed);
}

} // namespace QxTest

// Declared as OpenSSL's headers declare it: the library's deprecated imports among them.
#define QX_FORWARD(result, name, parameters, arguments)                                            \
    extern "C" result name parameters {                                                            \
        if (!tell(#name, __builtin_return_address(0)))                                             \
            return failed<result>();                                                               \
        static const auto real = next<decltype(&name)>(#name);                                     \
        return real arguments;                                                                     \
    }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

// Parameters and arguments stand in parentheses so that their commas do not split the macro's own
// arguments. The return address is taken in the forwarder itself, because inside tell it would
// point back into the host. OpenSSL's function is looked up at the first call that is let through
// and then kept; the static's initialisation is thread-safe. If the observer returns false for
// "BIO_free", the library gets 0 and the BIO is not freed.
QX_FORWARD(int, BIO_free, (BIO * a), (a))
QX_FORWARD(BIO*, BIO_new_mem_buf, (const void* buffer, int length), (buffer, length))
QX_FORWARD(void, BN_CTX_free, (BN_CTX * context), (context))
QX_FORWARD(BN_CTX*, BN_CTX_new, (void), ())
QX_FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* bytes, int length, BIGNUM* into),
           (bytes, length, into))
QX_FORWARD(int, BN_bn2nativepad, (const BIGNUM* a, unsigned char* to, int length), (a, to, length))
QX_FORWARD(int, BN_bn2bin, (const BIGNUM* a, unsigned char* to), (a, to))
QX_FORWARD(void, BN_clear_free, (BIGNUM * a), (a))
QX_FORWARD(int, BN_cmp, (const BIGNUM* a, const BIGNUM* b), (a, b))
QX_FORWARD(BIGNUM*, BN_dup, (const BIGNUM* a), (a))
QX_FORWARD(int, BN_mod_mul,
           (BIGNUM * r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* context),
           (r, a, b, m, context))
QX_FORWARD(int, BN_mul, (BIGNUM * r, const BIGNUM* a, const BIGNUM* b, BN_CTX* context),
           (r, a, b, context))
QX_FORWARD(BIGNUM*, BN_new, (void), ())
QX_FORWARD(int, BN_num_bits, (const BIGNUM* a), (a))
QX_FORWARD(int, BN_sub_word, (BIGNUM * a, BN_ULONG word), (a, word))
QX_FORWARD(const BIGNUM*, BN_value_one, (void), ())
QX_FORWARD(void, CRYPTO_clear_free, (void* memory, size_t size, const char* file, int line),
           (memory, size, file, line))
QX_FORWARD(void, CRYPTO_free, (void* memory, const char* file, int line), (memory, file, line))
QX_FORWARD(void, ERR_clear_error, (void), ())
QX_FORWARD(int, ERR_clear_last_mark, (void), ())
QX_FORWARD(ERR_STATE*, ERR_get_state, (void), ())
QX_FORWARD(unsigned long, ERR_peek_last_error_all,
           (const char** file, int* line, const char** function, const char** data, int* flags),
           (file, line, function, data, flags))
QX_FORWARD(int, ERR_set_mark, (void), ())
QX_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * key), (key))
QX_FORWARD(const char*, EVP_PKEY_get0_type_name, (const EVP_PKEY* key), (key))
QX_FORWARD(int, EVP_PKEY_get_bn_param, (const EVP_PKEY* key, const char* name, BIGNUM** value),
           (key, name, value))
QX_FORWARD(int, EVP_PKEY_is_a, (const EVP_PKEY* key, const char* name), (key, name))
QX_FORWARD(void, EVP_MD_free, (EVP_MD * md), (md))
QX_FORWARD(EVP_MD*, EVP_MD_fetch,
           (OSSL_LIB_CTX * context, const char* algorithm, const char* properties),
           (context, algorithm, properties))
QX_FORWARD(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * context), (context))
QX_FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
           (OSSL_LIB_CTX * context, const char* name, const char* properties),
           (context, name, properties))
QX_FORWARD(int, EVP_PKEY_fromdata,
           (EVP_PKEY_CTX * context, EVP_PKEY** key, int selection, OSSL_PARAM parameters[]),
           (context, key, selection, parameters))
QX_FORWARD(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * context), (context))
QX_FORWARD(RSA*, EVP_PKEY_get1_RSA, (EVP_PKEY * key), (key))
QX_FORWARD(void, OPENSSL_cleanse, (void* memory, size_t size), (memory, size))
QX_FORWARD(int, OPENSSL_init_crypto, (uint64_t options, const OPENSSL_INIT_SETTINGS* settings),
           (options, settings))
QX_FORWARD(void, OSSL_DECODER_CTX_free, (OSSL_DECODER_CTX * context), (context))
QX_FORWARD(OSSL_LIB_CTX*, OSSL_LIB_CTX_get0_global_default, (void), ())
QX_FORWARD(OSSL_LIB_CTX*, OSSL_LIB_CTX_set0_default, (OSSL_LIB_CTX * context), (context))
QX_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_BN,
           (const char* key, unsigned char* buffer, size_t size), (key, buffer, size))
QX_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
QX_FORWARD(OSSL_DECODER_CTX*, OSSL_DECODER_CTX_new_for_pkey,
           (EVP_PKEY * *key, const char* inputType, const char* inputStructure, const char* keyType,
            int selection, OSSL_LIB_CTX* library, const char* properties),
           (key, inputType, inputStructure, keyType, selection, library, properties))
QX_FORWARD(int, OSSL_DECODER_CTX_set_passphrase_cb,
           (OSSL_DECODER_CTX * context, OSSL_PASSPHRASE_CALLBACK* callback, void* argument),
           (context, callback, argument))
QX_FORWARD(int, OSSL_DECODER_from_data,
           (OSSL_DECODER_CTX * context, const unsigned char** data, size_t* length),
           (context, data, length))
QX_FORWARD(const char*, OpenSSL_version, (int type), (type))
QX_FORWARD(unsigned long, OpenSSL_version_num, (void), ())
QX_FORWARD(int, PEM_read_bio,
           (BIO * bio, char** name, char** header, unsigned char** data, long* length),
           (bio, name, header, data, length))
QX_FORWARD(void, RAND_seed, (const void* buffer, int length), (buffer, length))
QX_FORWARD(void, RSA_free, (RSA * rsa), (rsa))
QX_FORWARD(void, RSA_get0_crt_params,
           (const RSA* rsa, const BIGNUM** dmp1, const BIGNUM** dmq1, const BIGNUM** iqmp),
           (rsa, dmp1, dmq1, iqmp))
QX_FORWARD(void, RSA_get0_factors, (const RSA* rsa, const BIGNUM** p, const BIGNUM** q),
           (rsa, p, q))
QX_FORWARD(void, RSA_get0_key,
           (const RSA* rsa, const BIGNUM** n, const BIGNUM** e, const BIGNUM** d), (rsa, n, e, d))
QX_FORWARD(RSA*, RSA_new, (void), ())
QX_FORWARD(int, RSA_private_decrypt,
           (int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding),
           (length, from, to, rsa, padding))
QX_FORWARD(int, RSA_padding_check_PKCS1_OAEP_mgf1,
           (unsigned char* to, int toLength, const unsigned char* from, int fromLength,
            int modulusLength, const unsigned char* label, int labelLength, const EVP_MD* md,
            const EVP_MD* mgf1),
           (to, toLength, from, fromLength, modulusLength, label, labelLength, md, mgf1))
QX_FORWARD(int, RSA_set0_crt_params, (RSA * rsa, BIGNUM* dmp1, BIGNUM* dmq1, BIGNUM* iqmp),
           (rsa, dmp1, dmq1, iqmp))
QX_FORWARD(int, RSA_set0_factors, (RSA * rsa, BIGNUM* p, BIGNUM* q), (rsa, p, q))
QX_FORWARD(int, RSA_set0_key, (RSA * rsa, BIGNUM* n, BIGNUM* e, BIGNUM* d), (rsa, n, e, d))
QX_FORWARD(int, RSA_size, (const RSA* rsa), (rsa))

// The error queue's own calls, which the library makes where its headers have them.
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
QX_FORWARD(int, ERR_count_to_mark, (void), ())
QX_FORWARD(ERR_STATE*, OSSL_ERR_STATE_new, (void), ())
QX_FORWARD(void, OSSL_ERR_STATE_save, (ERR_STATE * state), (state))
QX_FORWARD(void, OSSL_ERR_STATE_save_to_mark, (ERR_STATE * state), (state))
QX_FORWARD(void, OSSL_ERR_STATE_restore, (const ERR_STATE* state), (state))
QX_FORWARD(void, OSSL_ERR_STATE_free, (ERR_STATE * state), (state))
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
