// SPDX-License-Identifier: Apache-2.0
// What a request raised on the thread that served it, raised again on its owner's. A text that
// does not decode fails on its caller's thread before it is handed over; running out of memory
// is carried by kind (an exception_ptr rethrown in another thread is not sound under every
// runtime, Wine's msvcp140 among them), anything else as it is.
#ifndef QX_PLEMVAR_API_CARRIED_EXCEPTION_H
#define QX_PLEMVAR_API_CARRIED_EXCEPTION_H

#include <exception>
#include <new>

namespace Qx {
namespace PlemvarDecrypt {

class CarriedException {
public:
    // In a catch block, on the serving thread.
    void catchCurrent() noexcept {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            kind_ = Kind::outOfMemory;
        } catch (...) {
            kind_ = Kind::other;
            other_ = std::current_exception();
        }
    }

    // On the owner's thread: raises what was caught, if anything.
    void raiseAgain() const {
        switch (kind_) {
        case Kind::nothing:
            return;
        case Kind::outOfMemory:
            throw std::bad_alloc();
        case Kind::other:
            std::rethrow_exception(other_);
        }
    }

private:
    enum class Kind { nothing, outOfMemory, other } kind_ = Kind::nothing;
    std::exception_ptr other_;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
