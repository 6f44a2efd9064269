// SPDX-License-Identifier: Apache-2.0
// What a request raised on the thread that served it, raised again on its owner's. The two a
// call may raise are carried by kind (an exception_ptr rethrown in another thread is not sound
// under every runtime, Wine's msvcp140 among them), anything else as it is.
#ifndef QX_PLEMVAR_API_CARRIED_EXCEPTION_H
#define QX_PLEMVAR_API_CARRIED_EXCEPTION_H

#include <boost/archive/iterators/dataflow_exception.hpp>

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
        } catch (const boost::archive::iterators::dataflow_exception& error) {
            kind_ = Kind::notBase64;
            notBase64_ = error.code;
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
        case Kind::notBase64:
            throw boost::archive::iterators::dataflow_exception(notBase64_);
        case Kind::outOfMemory:
            throw std::bad_alloc();
        case Kind::other:
            std::rethrow_exception(other_);
        }
    }

private:
    enum class Kind { nothing, notBase64, outOfMemory, other } kind_ = Kind::nothing;
    boost::archive::iterators::dataflow_exception::exception_code notBase64_{};
    std::exception_ptr other_;
};

} // namespace PlemvarDecrypt
} // namespace Qx

#endif
