#include "util/OpenParts.hpp"

namespace quorvane {

/// Counts its part as open while it lives.
struct OpenParts::Token {
    explicit Token(std::shared_ptr<OpenParts> parts) : parts(std::move(parts)) { ++this->parts->open_; }
    ~Token() { --parts->open_; }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    const std::shared_ptr<OpenParts> parts;
};

std::shared_ptr<const void> OpenParts::open() { return std::make_shared<const Token>(shared_from_this()); }

}  // namespace quorvane
