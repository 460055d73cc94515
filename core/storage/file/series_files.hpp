#pragma once

// Files that hold a list of rows and grow by appends (metric and histogram series, texts), and
// the selection of such files by key and context. A file name is only a pre-filter: keys that
// sanitize alike share a file, so rows are always matched on their stored members.

#include "core/storage/file/file_names.hpp"
#include "core/storage/file/list_walk.hpp"
#include "core/storage/file/record_files.hpp"
#include "core/storage/file/written_files.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vondrik::file_store {

// Ascending by step; equal steps keep their order.
template <typename Row>
void sort_by_step(std::vector<Row>& rows) {
    std::ranges::stable_sort(rows, {}, &Row::step);
}

// Indices of the rows per group, groups in order of first appearance, rows in input order.
template <typename Row, typename GroupOf>
std::vector<std::vector<std::size_t>> group_in_order(std::span<const Row> rows, GroupOf group_of) {
    std::map<decltype(group_of(rows[0])), std::size_t> index;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto [it, added] = index.try_emplace(group_of(rows[i]), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    return groups;
}

// A list file's new content: the first `kept` bytes of the stored file, still open in source,
// then tail. Copying the kept part inside the kernel spares reading a long series. A source let
// go (a group keeps only so many files open) leaves the version it had, to be opened again.
struct ListContent {
    std::optional<OpenFile> source;
    std::size_t kept = 0;
    std::string tail;
    std::optional<FileStamp> let_go;
    std::size_t size() const { return kept + tail.size(); }
};

// A list file made ready to take more rows: what is stored, or "[]" when the file does not
// exist yet. A file that still stands as this store wrote it is kept as it is, all but its
// closing bracket; any other is read back whole first, so a damaged file refuses the append.
template <JsonRecordType Row>
StorageResult<ListContent> list_for_append(const fs::path& file, const WrittenFiles& written) {
    auto opened = open_file(file);
    if (!opened) return storage_failure(opened.error());
    if (!*opened) return ListContent{std::nullopt, 0, "[]", std::nullopt};
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>((*opened)->stamp().size, 0));
    if (written.wrote(file, (*opened)->stamp()) && size >= 2) {
        auto last = read_open(**opened, size - 1);
        if (!last) return storage_failure(last.error());
        if (*last == "]") return ListContent{std::move(*opened), size - 1, "]", std::nullopt};
    }
    auto bytes = read_open(**opened);
    if (!bytes) return storage_failure(bytes.error());
    auto rows = parse_list<Row>(*bytes);
    if (!rows) return storage_failure(rows.error());
    ListContent content{std::nullopt, 0, {}, std::nullopt};
    content.tail.reserve(bytes->size());
    write_json_list(content.tail, *rows);
    // Written as this store writes lists (by an earlier process): kept like a file it wrote.
    if (content.tail == *bytes && size >= 2) return ListContent{std::move(*opened), size - 1, "]", std::nullopt};
    return content;
}

// Puts the group's rows at the end of the list. A row that would not read back is left out;
// the first such row's failure is returned. added tells whether any row went in.
template <JsonRecordType Row>
std::optional<StorageError> append_to_list(ListContent& list, std::span<const Row> rows,
                                           const std::vector<std::size_t>& group, bool& added) {
    std::optional<StorageError> refused;
    list.tail.pop_back();  // the closing ']'
    for (const std::size_t i : group) {
        if (auto bad = unwritable(rows[i])) {
            if (!refused) refused = std::move(bad);
            continue;
        }
        if (list.size() > 1) list.tail.push_back(',');  // more than the opening '['
        write_json(list.tail, rows[i]);
        added = true;
    }
    list.tail.push_back(']');
    return refused;
}

// Closes the stored file, remembering its version; prepare_list opens it again.
inline void let_go(ListContent& list) {
    if (!list.source) return;
    list.let_go = list.source->stamp();
    list.source.reset();
}

// A list whose source was let go copies its kept part only from the very version it saw: a file
// changed since then fails the write.
inline StorageResult<PreparedFile> prepare_list(const fs::path& file, const ListContent& list) {
    const OpenFile* source = list.source ? &*list.source : nullptr;
    std::optional<OpenFile> reopened;
    if (list.let_go) {
        auto opened = open_file(file);
        if (!opened) return storage_failure(opened.error());
        if (!*opened || (*opened)->stamp() != *list.let_go)
            return storage_failure(StorageError::io(file.string() + " changed while rows were being added to it"));
        reopened = std::move(*opened);
        source = &*reopened;
    }
    return prepare_atomic(file, list.tail, FileMode::Shared, source, list.kept);
}

// Appends each group of rows to its file, groups in order of first appearance. Every group is
// tried; the first failure is reported after the last. require_run(run_id) looks a run up (once
// per run and call), file_of(run, first row of the group) names the group's file or refuses it,
// append(file, group) stores the group's rows there.
template <JsonRecordType Row, typename GroupOf, typename RequireRun, typename FileOf, typename Append>
StorageResult<void> append_groups(std::span<const Row> rows, GroupOf group_of, RequireRun&& require_run,
                                  FileOf&& file_of, Append&& append) {
    std::optional<StorageError> first;
    std::map<std::string, StorageResult<RunMeta>> runs;
    for (const auto& group : group_in_order(rows, group_of)) {
        const Row& head = rows[group.front()];
        auto found = runs.find(head.run_id);
        if (found == runs.end()) found = runs.emplace(head.run_id, require_run(head.run_id)).first;
        if (!found->second) {
            keep_first(first, storage_failure(found->second.error()));
            continue;
        }
        StorageResult<fs::path> file = file_of(*found->second, head);
        if (!file) {
            keep_first(first, storage_failure(file.error()));
            continue;
        }
        keep_first(first, append(*file, group));
    }
    if (first) return storage_failure(std::move(*first));
    return {};
}

// Whether a K@C.json name can hold rows of the key and context: every such file begins "K@"
// and ends "@C.json", whatever "@" the sanitized texts carry themselves.
inline bool may_hold(std::string_view file_name, const std::optional<std::string>& key,
                     const std::optional<std::string>& context) {
    if (key && !file_name.starts_with(sanitize(*key) + "@")) return false;
    if (context && !file_name.ends_with("@" + sanitize(*context) + ".json")) return false;
    return true;
}

// The names of the files of a series directory that can hold series of the key and context, in
// listing order. With both given, the one file named after them (which may not exist).
inline StorageResult<std::vector<std::string>> series_files(const fs::path& dir, const std::optional<std::string>& key,
                                                            const std::optional<std::string>& context) {
    std::vector<std::string> files;
    // No stored key or context holds a NUL, and no path may carry one.
    if ((key && check_name("key", *key)) || (context && check_name("context", *context))) return files;
    if (key && context) {
        files.push_back(series_file_name(*key, *context));
        return files;
    }
    auto listed = list_json_files(dir);
    if (!listed) return storage_failure(listed.error());
    if (*listed) {
        for (auto& name : **listed) {
            if (may_hold(name, key, context)) files.push_back(std::move(name));
        }
    }
    return files;
}

// Walks the series files of a series directory that can hold rows of the key and context, one
// at a time and a piece at a time, handing visit(row) every row whose stored key and context
// equal the filters, in file order. A file gone meanwhile holds nothing.
template <JsonRecordType Row, class Visit>
StorageResult<void> walk_series_rows(const fs::path& dir, const std::optional<std::string>& key,
                                     const std::optional<std::string>& context, Visit&& visit) {
    auto files = series_files(dir, key, context);
    if (!files) return storage_failure(files.error());
    for (const auto& name : *files) {
        auto opened = open_file(dir / name);
        if (!opened) return storage_failure(opened.error());
        if (!*opened) continue;
        auto done = walk_list<Row>(**opened, [&](Row& row) {
            if ((key && row.key != *key) || (context && row.context != *context)) return;
            visit(row);
        });
        if (!done) return done;
    }
    return {};
}

// The rows of every series of the selection, holding only those: the rows of each file grouped
// by series (in order of first appearance), files in listing order, then ordered by step, equal
// steps keeping that order.
template <JsonRecordType Row>
StorageResult<std::vector<Row>> read_series_rows(const fs::path& dir, const std::optional<std::string>& key,
                                                 const std::optional<std::string>& context) {
    auto files = series_files(dir, key, context);
    if (!files) return storage_failure(files.error());
    std::vector<Row> result;
    for (const auto& name : *files) {
        auto opened = open_file(dir / name);
        if (!opened) return storage_failure(opened.error());
        if (!*opened) continue;
        // Mostly a file holds one series: its rows go straight into the result.
        std::vector<std::vector<Row>> others;
        std::vector<std::pair<std::string, std::string>> names;
        auto done = walk_list<Row>(**opened, [&](Row& row) {
            if ((key && row.key != *key) || (context && row.context != *context)) return;
            if (names.empty()) names.emplace_back(row.key, row.context);
            if (row.key == names.front().first && row.context == names.front().second) {
                result.push_back(row);
                return;
            }
            const auto found = std::ranges::find_if(
                names.begin() + 1, names.end(), [&](const auto& n) { return n.first == row.key && n.second == row.context; });
            if (found == names.end()) {
                names.emplace_back(row.key, row.context);
                others.emplace_back();
                others.back().push_back(row);
            } else {
                others[static_cast<std::size_t>(found - names.begin()) - 1].push_back(row);
            }
        });
        if (!done) return storage_failure(done.error());
        for (auto& rows : others) {
            std::ranges::move(rows, std::back_inserter(result));
            std::vector<Row>().swap(rows);
        }
    }
    sort_by_step(result);
    return result;
}

}  // namespace vondrik::file_store
