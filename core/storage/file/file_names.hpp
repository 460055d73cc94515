#pragma once

// How records are named on disk: the checks that keep project and run directories inside the
// data directory, and the file names of series, texts, figures, tables and media.

#include "core/storage/storage_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vondrik::file_store {

// Replaces each of / \ : * ? " < > | by "_"; everything else, "@" and non-ASCII included, stays.
std::string sanitize(std::string_view text);

// "loss@train.json" -> ("loss", "train"): split at the last "@" after dropping ".json".
std::pair<std::string, std::string> parse_key_context(std::string_view file_name);

// <sanitized key>@<sanitized context>.json
std::string series_file_name(std::string_view key, std::string_view context);
// <sanitized name>@<step>.json
std::string figure_file_name(std::string_view name, std::int64_t step);
// <sanitized name>_<id>.json
std::string record_file_name(std::string_view name, std::int64_t id);
// <sanitized name>.json
std::string text_file_name(std::string_view name);
// record_file_name with the name cut, at the start of a character, so that the file and its
// temporary twin fit a file system whatever the name's length: for records found by their id
// and read by their contents, never by the name in their file name.
std::string cut_record_file_name(std::string_view name, std::int64_t id);

bool has_json_extension(std::string_view file_name);

// Whether the text can name one directory right below its parent: not empty, ".", "..", no "/",
// no NUL, at most 255 bytes.
bool plain_component(std::string_view text);

// InvalidOperation unless a run with this project and id can be stored below the root.
std::optional<StorageError> check_run_location(std::string_view project, std::string_view run_id);
// InvalidOperation unless the project names a project directory below the root.
std::optional<StorageError> check_project(std::string_view project);
// InvalidOperation for a name, key or context holding a NUL, which no file name can carry.
std::optional<StorageError> check_name(std::string_view what, std::string_view text);
// InvalidOperation when the file name made for the text, or its temporary twin, is longer than
// a file system allows (255 bytes): what names the text, as "key" or "figure name".
std::optional<StorageError> check_file_name(std::string_view what, std::string_view text, std::string_view file_name);
// Both checks for the file of a series (metric, histogram, summary) of this key and context.
std::optional<StorageError> check_series_names(std::string_view key, std::string_view context);

}  // namespace vondrik::file_store
