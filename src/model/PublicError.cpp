/*
 * Passes the library's own error types through unchanged; any other exception becomes a QVError
 * carrying its description text.
 */
#include "model/PublicError.hpp"

#include "quorvane/Errors.hpp"
#include "quorvane/QVError.hpp"
#include "util/ErrorDescription.hpp"

namespace quorvane {

std::exception_ptr publicError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuorvaneError&) {
        return error;
    } catch (const WebRTCError&) {
        return error;
    } catch (const QVError&) {
        return error;
    } catch (...) {
        // errorDescription builds the text from the original exception.
        return std::make_exception_ptr(QVError(errorDescription(error)));
    }
}

}  // namespace quorvane
