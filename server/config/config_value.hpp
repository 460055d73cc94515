#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vondrik::server {

// A list or table inside a configuration file: never a usable setting value.
struct CompoundValue {
    bool operator==(const CompoundValue&) const = default;
};

// One top-level value of a configuration file, whatever the format.
using ConfigValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, CompoundValue>;

// A configuration file's top-level table; a repeated key keeps its last value.
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

// A value as text: texts as they are, numbers and booleans written out; nullopt for null and
// for lists and tables.
std::optional<std::string> config_text(const ConfigValue& value);

// A value as a port: an integer, or a text of decimal digits, from 0 to 65535.
std::optional<std::uint16_t> config_port(const ConfigValue& value);

bool config_is_null(const ConfigValue& value);

}  // namespace vondrik::server
