/*
 * Tells whether a frame is a late copy of a finished multi-frame message: the chunk count must
 * match, then the stored digest, or the channel where no digest is known.
 */
#include "transport/FinishedChunkedMessage.hpp"

#include "transport/ChunkDigest.hpp"

namespace quorvane {

FinishedChunkedMessage::FinishedChunkedMessage(std::uint16_t totalChunks, std::vector<std::uint64_t> chunkDigests,
                                               std::uint64_t channel)
    : ChunkHelper(retentionTimeout), totalChunks_(totalChunks), chunkDigests_(std::move(chunkDigests)), channel_(channel) {}

bool FinishedChunkedMessage::matches(const ChunkedMessageDataView& chunk, std::uint64_t channel) const {
    if (chunk.length != totalChunks_) return false;
    // A position past the stored digests, or a digest of 0, means the bytes are unknown, so only
    // the channel decides.
    if (chunk.position >= chunkDigests_.size() || chunkDigests_[chunk.position] == 0) return channel == channel_;
    return chunkDigest(chunk.data) == chunkDigests_[chunk.position];
}

}  // namespace quorvane
