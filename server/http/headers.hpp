#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrik::http {

// ASCII case-insensitive comparison, as header names are compared.
bool iequals(std::string_view a, std::string_view b);

// Header fields in the order they were received or added; names match without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    // Appends a field (a name may repeat).
    void add(std::string name, std::string value);
    // Replaces every field of `name` with one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace vondrik::http
