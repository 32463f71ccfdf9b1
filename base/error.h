// One error type for the whole program: a kind and a finished text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tess {

// Pairs a kind that callers can branch on with a message, and carries both through std::expected.
// A function returning Result or Status hands back fail(...), which converts to either.
struct Error {
    enum class Kind { Failed, Cancelled, TimedOut, Cut };
    Kind kind = Kind::Failed;
    std::string text;

    static Error failed(std::string t) { return {Kind::Failed, std::move(t)}; }
    static Error cancelled() { return {Kind::Cancelled, "stopped before it finished"}; }
    static Error timedOut(std::string t = "the time limit ran out") { return {Kind::TimedOut, std::move(t)}; }
    static Error cut(std::string t) { return {Kind::Cut, std::move(t)}; }

    bool isCancelled() const { return kind == Kind::Cancelled; }
    bool isTimedOut() const { return kind == Kind::TimedOut; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::failed(std::move(text))); }
// Keeps the kind, so a cancellation or timeout passed up through several callers stays
// recognisable; the text overload gives Failed.
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tess
