/*
 * Builds the two texts of a StorageError. display() joins a lowercase kind prefix to the message,
 * and diagnostic() wraps the message, passed through debug_quoted, in the kind's name. Neither
 * text shows the busy, unwritable, no-space or reserved flags, so two errors that differ only in
 * those flags print alike.
 */
#include "core/storage/storage_error.hpp"

#include "core/util/debug_quote.hpp"

#include <fmt/format.h>

namespace vondrik {

namespace {

const char* display_prefix(StorageError::Kind kind) {
    switch (kind) {
        case StorageError::Kind::Database: return "database error: ";
        case StorageError::Kind::Migration: return "migration error: ";
        case StorageError::Kind::Serialization: return "serialization error: ";
        case StorageError::Kind::Io: return "io error: ";
        case StorageError::Kind::Json: return "json error: ";
        case StorageError::Kind::NotFound: return "not found: ";
        case StorageError::Kind::InvalidOperation: return "invalid operation: ";
    }
    // Reached only if the kind holds a value outside the enumerators; display() then yields the
    // bare message.
    return "";
}

const char* kind_name(StorageError::Kind kind) {
    switch (kind) {
        case StorageError::Kind::Database: return "Database";
        case StorageError::Kind::Migration: return "Migration";
        case StorageError::Kind::Serialization: return "Serialization";
        case StorageError::Kind::Io: return "Io";
        case StorageError::Kind::Json: return "Json";
        case StorageError::Kind::NotFound: return "NotFound";
        case StorageError::Kind::InvalidOperation: return "InvalidOperation";
    }
    return "";
}


}  // namespace

// For example, io("disk full") reads "io error: disk full".
std::string StorageError::display() const { return display_prefix(kind_) + message_; }

std::string StorageError::diagnostic() const {
    // For example, a Json error becomes "Json(" followed by the quoted message and ")".
    return fmt::format("{}({})", kind_name(kind_), debug_quoted(message_));
}

}  // namespace vondrik
