#pragma once

#include "quorvane/Promise.hpp"

namespace quorvane {

/// How one outgoing message fares: `written` settles once every frame of it is written,
/// `acknowledged` once the peer has acknowledged it. A message refused or given up rejects both
/// with the same error.
struct Delivery {
    Promise<void> written;
    Promise<void> acknowledged;
};

}  // namespace quorvane
