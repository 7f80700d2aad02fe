// Errors as values: a text and an optional cause. Fixed error values keep their identity when copied or wrapped,
// so `is` recognises them through any number of wrappers ("relay answered 401: ...").
#pragma once

#include <memory>
#include <string>
#include <utility>

class Error {
public:
    Error() = default;  // no error
    explicit Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

    // A new error with its own text that keeps `cause` recognisable through `is`.
    static Error wrap(std::string text, const Error& cause) {
        Error e;
        e.node_ = std::make_shared<const Node>(Node{std::move(text), cause.node_});
        return e;
    }

    explicit operator bool() const { return node_ != nullptr; }
    const std::string& text() const {
        static const std::string empty;
        return node_ ? node_->text : empty;
    }
    // True when this error is `target` or wraps it (identity, not text).
    bool is(const Error& target) const {
        for (auto n = node_; n; n = n->cause)
            if (n == target.node_) return true;
        return false;
    }

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
    };
    std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made.
template <class T>
struct Result {
    T value{};
    Error err;
};
