#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vondrik {

// The failure of every storage operation and of every ingestion tap.
class StorageError {
public:
    enum class Kind { Database, Migration, Serialization, Io, Json, NotFound, InvalidOperation };

    StorageError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static StorageError database(std::string m) { return {Kind::Database, std::move(m)}; }
    static StorageError migration(std::string m) { return {Kind::Migration, std::move(m)}; }
    static StorageError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    static StorageError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static StorageError json(std::string m) { return {Kind::Json, std::move(m)}; }
    static StorageError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static StorageError invalid_operation(std::string m) { return {Kind::InvalidOperation, std::move(m)}; }

    // The same failure, marked as another connection's lock that outlasted the busy wait
    // (SQLITE_BUSY, SQLITE_LOCKED): it may pass if the call is tried again later.
    StorageError busy() && {
        busy_ = true;
        return std::move(*this);
    }
    bool is_busy() const { return busy_; }
    // The same failure, marked as the storage's state rather than the call's: the database or
    // its disk cannot write now (full or failing, a file or directory turned read-only, a file
    // that cannot be opened). It may pass once that is mended.
    StorageError unwritable() && {
        unwritable_ = true;
        return std::move(*this);
    }
    bool is_unwritable() const { return unwritable_; }
    // Unwritable for want of space (a full disk, a quota, a file-size limit): a smaller write may
    // still pass now, so one write refused so need not hold the others.
    StorageError no_space() && {
        unwritable_ = true;
        no_space_ = true;
        return std::move(*this);
    }
    bool is_no_space() const { return no_space_; }
    // Busy or unwritable: not the fault of what the call was given, so the call may pass if it
    // is tried again later.
    bool passes_later() const { return busy_ || unwritable_; }

    // A run id that a deletion still holds, its rows not all gone (see Storage::create_run): the
    // write may pass once that deletion has finished.
    static StorageError id_reserved(const std::string& run_id) {
        StorageError e(Kind::Database, "run id is being deleted: " + run_id);
        e.reserved_ = true;
        return e;
    }
    bool is_id_reserved() const { return reserved_; }

    Kind kind() const { return kind_; }
    // The inner text, without the kind's prefix.
    const std::string& message() const { return message_; }

    // "not found: run_1": what handlers log and the Python module raises.
    std::string display() const;
    // NotFound("run_1"): what the ingestion writer logs.
    std::string diagnostic() const;

    bool operator==(const StorageError&) const = default;

private:
    Kind kind_;
    std::string message_;
    bool busy_ = false;  // not part of the texts
    bool unwritable_ = false;  // nor this
    bool no_space_ = false;  // nor this
    bool reserved_ = false;  // nor this
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

inline std::unexpected<StorageError> storage_failure(StorageError e) {
    return std::unexpected<StorageError>(std::move(e));
}

}  // namespace vondrik
