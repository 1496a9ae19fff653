#pragma once

#include "errors/Error.h"

#include <utility>
#include <variant>

namespace vendaro {

// A value or the Error that prevented it. Failures travel as values, never as exceptions.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}
    Result(SystemError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

struct Success {};

// For operations that yield nothing but success or failure.
using Status = Result<Success>;
inline Status success() {
    return Success{};
}

} // namespace vendaro
