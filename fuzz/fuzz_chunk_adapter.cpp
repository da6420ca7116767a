// Feeds arbitrary buffers to the receive path of a chunk adapter, as a peer could, through the
// channel it is attached to. The adapter lives across inputs, so that assemblers, records and
// limits carry state from one to the next.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "support/InMemoryDataChannel.hpp"
#include "transport/WebRtcChunkAdapter.hpp"

namespace {

using quorvane::testing::InMemoryDataChannel;

struct Receiver {
    Receiver() {
        std::tie(channel, farEnd) = InMemoryDataChannel::makePair();
        adapter->set(channel);
        channel->open();
    }

    // A small byte limit keeps the fuzzer's memory bounded while it exercises the limits.
    std::shared_ptr<quorvane::WebRtcChunkAdapter> adapter = std::make_shared<quorvane::WebRtcChunkAdapter>(
        nullptr, quorvane::WebRtcChunkAdapter::Settings{.maxReassemblingMessages = 64, .maxReassemblingBytes = 64u << 20});
    // The adapter's end, and the far end, which takes what the adapter writes back unheard.
    InMemoryDataChannel::Pointer channel, farEnd;
};

Receiver& receiver() {
    static auto* instance = new Receiver;
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& target = receiver();
    // As the channel hands a buffer over: to its observer, the adapter's wrapper, on its own thread.
    target.channel->callbackQueue()->sync(
        [&] { target.channel->observer()->dataChannelDidReceive(std::vector<std::uint8_t>(data, data + size), true); });
    target.adapter->dispatchQueue()->sync([] {});
    return 0;
}
