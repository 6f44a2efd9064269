// SPDX-License-Identifier: Apache-2.0
// A host thread's own default library context, as OSSL_LIB_CTX_set0_default makes one: here one
// that holds only the null provider, from which nothing can be fetched.
#ifndef QX_TEST_THREAD_CONTEXT_H
#define QX_TEST_THREAD_CONTEXT_H

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace QxTest {

// A library context of the null provider alone: with a provider loaded, OpenSSL falls back to
// no other.
class EmptyContext {
public:
    EmptyContext()
        : context_(OSSL_LIB_CTX_new()),
          provider_(context_ != nullptr ? OSSL_PROVIDER_load(context_, "null") : nullptr) {}
    ~EmptyContext() {
        OSSL_PROVIDER_unload(provider_);
        OSSL_LIB_CTX_free(context_);
    }
    EmptyContext(const EmptyContext&) = delete;
    EmptyContext& operator=(const EmptyContext&) = delete;

    bool made() const { return provider_ != nullptr; }
    OSSL_LIB_CTX* get() const { return context_; }

private:
    OSSL_LIB_CTX* context_;
    OSSL_PROVIDER* provider_;
};

// The calling thread's default context, as OSSL_LIB_CTX_set0_default reports it.
inline OSSL_LIB_CTX* threadDefault() {
    return OSSL_LIB_CTX_set0_default(nullptr);
}

// Makes `context` the calling thread's default while it lives, then puts the thread's own back.
class ThreadDefault {
public:
    explicit ThreadDefault(OSSL_LIB_CTX* context) : previous_(OSSL_LIB_CTX_set0_default(context)) {}
    ~ThreadDefault() { OSSL_LIB_CTX_set0_default(previous_); }
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

private:
    OSSL_LIB_CTX* previous_;
};

} // namespace QxTest

#endif
