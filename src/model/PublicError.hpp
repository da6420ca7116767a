#pragma once

#include <exception>

#include "quorvane/Promise.hpp"

namespace quorvane {

/// `error` (not null) as a host may receive it: a QuorvaneError, WebRTCError or QVError as it is; any other
/// failure (of signaling, of reading the REST service's answer, of a capturer) as a QVError of
/// status code 0 with the failure's text.
std::exception_ptr publicError(const std::exception_ptr& error);

/// `promise`, its error made publicError(); settled on the thread that settles `promise`.
template <class T>
Promise<T> withPublicError(const Promise<T>& promise) {
    auto next = Promise<T>::pending();
    detail::Access::state(promise)->subscribe(nullptr, [state = detail::Access::state(next.promise)](const auto& s) {
        state->settle(s.value(), s.error() ? publicError(s.error()) : nullptr);
    });
    return next.promise;
}

}  // namespace quorvane
