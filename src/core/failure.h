// Failures as values: every step that can fail returns its failure, with
// the exact text the user is shown, and one place per road prints it.
#pragma once

#include <optional>
#include <string>
#include <utility>

// What kind of failure it is, for the callers that act on more than its text.
enum class failure_kind {
    reported,      // the message says all there is to say
    timed_out,     // a program reached its time limit; the message says so
    interrupted,   // a signal stopped the run; whoever reports it adds the signal
    missing_file,  // a file to be read was not there; the caller names it
    unexplained,   // a library failed without a word; the caller says what failed
};

// A failed step: the exact text for standard error, line feeds included
// (empty for the kinds whose text the caller supplies).
struct failure {
    std::string message;
    failure_kind kind = failure_kind::reported;
};

// The value of a step that can fail, or its failure.
template <typename T>
struct result {
    std::optional<T> value;
    failure error;

    result(T v) : value(std::move(v)) {}
    result(failure f) : error(std::move(f)) {}
    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

// A step with no value: none on success.
using step_failure = std::optional<failure>;
