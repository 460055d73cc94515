#pragma once

#include "core/log/field.hpp"
#include "core/log/level.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vondrik::log {

// A text value, a span's value or the message is written with at most this many bytes of its
// escaped form; a longer one is cut between characters and followed by "…(N bytes)", N being its
// whole length, so a line grows with what the server logs, not with what a client sends.
inline constexpr std::size_t kMaxValueBytes = 512;

// No line is longer, its newline included; a longer one is cut and marked the same way.
inline constexpr std::size_t kMaxLineBytes = 4096;

// What one log line says; the outputs differ only in colour and whether the target is shown.
struct Event {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    Fields fields;
    const Span* span = nullptr;
};

struct LineStyle {
    bool colour = false;
    bool show_target = false;
};

// One line, ending in '\n'.
std::string format_line(const Event& event, LineStyle style);

// UTC, RFC 3339 with six fractional digits: 2025-01-31T12:34:56.123456Z
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends a value as a quoted text with escapes: "a\"b\n" (cut as above, the mark inside the quotes).
void append_quoted(std::string& out, std::string_view text);

// Appends text as is but with control characters (and bytes that are not UTF-8) escaped,
// so a logged value can neither break a line nor drive the terminal (cut as above).
void append_escaped(std::string& out, std::string_view text);

// Appends a field's value as it appears after "name=".
void append_value(std::string& out, const Field::Value& value);

}  // namespace vondrik::log
