#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vondrik::log {

// A value already rendered by the caller (an error's diagnostic form, an address): written as is,
// without quotes; control characters are still escaped.
struct Display {
    std::string_view text;
};

inline Display display(std::string_view text) { return Display{text}; }

// One named field. Fields only view their text: the call that logs them must not outlive the
// values, which holds for the usual `log::info(target, "msg", {{"run_id", id}})`.
class Field {
public:
    using Value = std::variant<std::string_view, Display, std::int64_t, std::uint64_t, double, bool>;

    Field(std::string_view name, std::string_view text) : name_(name), value_(text) {}
    Field(std::string_view name, const std::string& text) : name_(name), value_(std::string_view(text)) {}
    Field(std::string_view name, const char* text) : name_(name), value_(std::string_view(text)) {}
    Field(std::string_view name, Display shown) : name_(name), value_(shown) {}
    Field(std::string_view name, bool flag) : name_(name), value_(flag) {}
    template <std::signed_integral T>
    Field(std::string_view name, T number) : name_(name), value_(static_cast<std::int64_t>(number)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view name, T number) : name_(name), value_(static_cast<std::uint64_t>(number)) {}
    template <std::floating_point T>
    Field(std::string_view name, T number) : name_(name), value_(static_cast<double>(number)) {}

    std::string_view name() const { return name_; }
    const Value& value() const { return value_; }

private:
    std::string_view name_;
    Value value_;
};

using Fields = std::initializer_list<Field>;

// A named context around events (the request span), rendered once when it is opened:
// "name{a=1 b=2}" or "name" without fields.
class Span {
public:
    Span(std::string_view name, Fields fields = {});
    const std::string& rendered() const { return rendered_; }
    const std::string& rendered_coloured() const { return coloured_; }

private:
    std::string rendered_;
    std::string coloured_;
};

}  // namespace vondrik::log
