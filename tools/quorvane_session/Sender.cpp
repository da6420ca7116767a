/*
 * Sends chats, notifications, commands, queries, generated bytes and files to the peer through the
 * client. Each send prints a console line, and reportResult adds a result line with the elapsed
 * time once the returned promise settles. Each send first checks whether it must wait for the peer
 * to connect, but the send goes ahead in either case. Queries share an Answer with the client's
 * part callback. The Answer keeps the count and the shortened first and last parts under its own
 * mutex, so the caller can read them while parts still arrive. file() sends its bytes as a query
 * and judges them intact when the last answer part is "sha256 " followed by the checksum taken
 * before sending.
 */
#include "Sender.hpp"

#include <chrono>
#include <cstdio>

#include "Payloads.hpp"
#include "Text.hpp"
#include "quorvane/QVCategory.hpp"
#include "quorvane/WellKnownTags.hpp"

namespace quorvane::session {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds as a fraction, measured on the steady clock, so a change of the wall clock
// cannot make it jump or go negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two decimals and a unit: 0.5 gives "0.50 s"; snprintf writes at most the 32 bytes of the buffer.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

// The text shortened and made printable by shown(), between double quotes, for naming a message in
// console lines.
std::string quoted(const std::string& text) { return "\"" + shown(text) + "\""; }

}  // namespace

// The part is shortened before the lock is taken, so the lock covers only the counter and the
// copies. After parts "a", "b" and "c", count is 3, first is "a" and last is "c"; after one part,
// first and last are the same.
void Answer::add(const std::string& part) {
    auto kept = shortened(part);
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = kept;
    last_ = std::move(kept);
}

int Answer::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::string Answer::first() const {
    std::lock_guard lock(mutex_);
    return first_;
}

std::string Answer::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// Timing starts once the send has been handed to the client. The handlers copy the texts they
// print and reach the console by address.
void Sender::reportResult(const Promise<void>& promise, const std::string& what, const std::string& success) {
    const auto start = Clock::now();
    promise.done([console = &console_, what, success, start] {
        console->line("result: " + what + " " + success + " after " + seconds(secondsSince(start)));
    });
    (void)promise.catchError([console = &console_, what, start](std::exception_ptr error) {
        console->line("result: " + what + " failed after " + seconds(secondsSince(start)) + ": " +
                      describeError(error));
    });
}

// Returns true, after one line, when the client is not connected; callers still hand the message
// to the client either way.
bool Sender::sayIfQueued(const std::string& what) {
    if (client_->isConnected()) return false;
    console_.line(what + " queued until the peer connects");
    return true;
}

Promise<void> Sender::chat(const std::string& text) {
    // Only chat prints a send line of its own, and only when it is not queued, so a queued chat is
    // announced once.
    if (!sayIfQueued("chat " + quoted(text))) console_.line("chat to the peer: " + shown(text));
    auto sent = client_->sendChat(text, textTag(), static_cast<std::uint16_t>(QVCategory::Chat));
    reportResult(sent, "chat " + quoted(text), "handed to the transport");
    return sent;
}

Promise<void> Sender::notify(const std::string& text) {
    sayIfQueued("notification " + quoted(text));
    auto sent =
        client_->sendNotification(QVNotification(static_cast<std::uint16_t>(QVCategory::Default), textData(text)));
    reportResult(sent, "notification " + quoted(text), "handed to the transport");
    return sent;
}

Promise<void> Sender::command(const std::string& text, QVAcknowledgeOn acknowledgeOn, double timeout) {
    sayIfQueued("command " + quoted(text));
    auto sent = client_->sendCommand(
        QVCommand(static_cast<std::uint16_t>(QVCategory::Default), textData(text), acknowledgeOn), timeout);
    reportResult(sent, "command " + quoted(text), "acknowledged");
    return sent;
}

SentQuery Sender::sendQuery(QVQuery query, const std::string& what, double timeout) {
    sayIfQueued(what);
    // Shared by the part callback and the returned SentQuery, so it lives as long as either of
    // them.
    auto answer = std::make_shared<Answer>();
    auto receipt = client_->sendQuery(
        std::move(query), timeout, [console = &console_, what, answer](const QVTaggedData& data, bool isLast) {
            // Each part's bytes taken as text; Answer::add shortens them before keeping them.
            const std::string part(data.data().begin(), data.data().end());
            answer->add(part);
            console->line("answer to " + what + ": " + describeData(data) + (isLast ? " (last part)" : ""));
        });
    reportResult(receipt.complete(), what, "answered");
    return {receipt, answer};
}

SentQuery Sender::query(const std::string& text, double timeout) {
    return sendQuery(QVQuery(static_cast<std::uint16_t>(QVCategory::Default), textData(text)), "query " + quoted(text),
                     timeout);
}

Promise<void> Sender::bytes(std::size_t size) {
    auto data = generatedBytes(size, static_cast<std::uint32_t>(size));
    // The checksum is taken here, before data is moved into sendBytes below.
    console_.line("sending " + std::to_string(size) + " bytes, sha256 " + sha256Hex(data));
    sayIfQueued(std::to_string(size) + " bytes");
    auto sent = client_->sendBytes(std::move(data), std::string(rawValue(WellKnownTags::bytes)),
                                   static_cast<std::uint16_t>(QVCategory::Default));
    reportResult(sent, std::to_string(size) + " bytes", "handed to the transport");
    return sent;
}

SentQuery Sender::file(const std::string& name, std::vector<std::uint8_t> bytes, double timeout) {
    // Hashed before the bytes are moved into fileData below.
    const std::string checksum = sha256Hex(bytes);
    console_.line("sending file " + quoted(name) + ": " + std::to_string(bytes.size()) + " bytes, sha256 " + checksum);
    auto sent = sendQuery(QVQuery(fileCategory, fileData(name, std::move(bytes))), "file " + quoted(name), timeout);
    // Only success is judged here; a failed query already gets its "failed" line from
    // reportResult.
    sent.receipt.complete().done([console = &console_, name, checksum, answer = sent.answer] {
        // A part longer than shortened() keeps is never kept whole, so it cannot match.
        const bool intact = answer->last() == "sha256 " + checksum;
        console->line("result: file " + quoted(name) +
                      (intact ? " arrived intact (the peer's checksum matches)" : " arrived damaged"));
    });
    return sent;
}

}  // namespace quorvane::session
