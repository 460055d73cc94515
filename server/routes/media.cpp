// Media files attached to a run at a step: uploaded as Base64 inside JSON, kept as plain files
// below the artifacts directory, listed from storage and streamed back by id.

#include "core/domain/record_json.hpp"
#include "core/log/logger.hpp"
#include "core/util/base64.hpp"
#include "core/util/clock.hpp"
#include "server/auth/request_access.hpp"
#include "server/error/internal_error.hpp"
#include "server/http/extract.hpp"
#include "server/http/json.hpp"
#include "server/http/write_budget.hpp"
#include "server/log_targets.hpp"
#include "server/media/content_type.hpp"
#include "server/media/media_files.hpp"
#include "server/media/media_path.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"

#include <fmt/format.h>

#include <memory>

namespace vondrik {

namespace {

// The upload body, decoded by read_json_body through the JsonRecord specialization below. `data`
// stays Base64 text until upload_media decodes it.
struct CreateMediaRequest {
    std::string name;
    std::string kind;
    std::string ext;
    std::string data;  // the file's bytes in Base64
    std::int64_t step = 0;
};

}  // namespace

// Ties each JSON key to the member of the same name; `name` is the record's label for this
// decoder.
template <>
struct JsonRecord<CreateMediaRequest> {
    static constexpr std::string_view name = "CreateMediaRequest";
    static constexpr auto fields = std::to_array({
        json_field<&CreateMediaRequest::name>("name"),
        json_field<&CreateMediaRequest::kind>("kind"),
        json_field<&CreateMediaRequest::ext>("ext"),
        json_field<&CreateMediaRequest::data>("data"),
        json_field<&CreateMediaRequest::step>("step"),
    });
};

namespace routes {

namespace {

// Each read asks for 64 * 1024 = 65536 bytes. A 1 MiB file goes out in 16 chunks, followed by one
// empty read that ends the loop.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Used for every failure that makes a stored file unservable: a bad path, a failed open, or a
// failed read mid-stream.
void log_unreadable(std::string_view e, std::int64_t media_id, const std::filesystem::path& path) {
    log::warn(kRoutesLog, "media file not readable",
              {{"e", log::display(e)}, {"media_id", media_id}, {"path", log::display(path.native())}});
}

// Sends the file chunk by chunk, each read on the blocking pool, so a large file never sits
// in memory whole.
boost::asio::awaitable<void> send_file(std::shared_ptr<const ReadOnlyFile> file,
                                       std::shared_ptr<http::BlockingPool> pool, std::int64_t media_id,
                                       std::filesystem::path path, http::EventStream& out) {
    // Advanced by each chunk's actual size, so a short read continues where it stopped. An empty
    // chunk marks end of file.
    std::uint64_t offset = 0;
    for (;;) {
        auto chunk = co_await http::run_blocking(*pool, [&] { return file->read_at(offset, kChunkBytes); });
        if (!chunk) {
            log_unreadable(io_error_diagnostic(chunk.error()), media_id, path);
            out.abort();  // no final chunk: a cut-off file must not look complete
            co_return;
        }
        if (chunk->empty()) co_return;
        offset += chunk->size();
        // A false send means the response can no longer be written, so reading stops.
        if (!co_await out.send(std::move(*chunk))) co_return;
    }
}

}  // namespace

// Steps run in order: the run id, the parsed body, a write check on the blocking pool, a strict
// Base64 decode, path validation, then one blocking call that makes the directory, writes the file
// and inserts the row. Bad Base64 or a bad path answers 400; a directory or write failure answers
// 500.
HandlerResult upload_media(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto body = http::read_json_body<CreateMediaRequest>(req);
    if (!body) co_return body.error();
    // The JSON text is released once parsed; the Base64 payload now lives in body->data.
    req.body = std::string();  // decoded below; no need to hold the text twice

    auto allowed = co_await run_blocking(state, [&] { return require_run_write(*state.auth, authorization, *run_id); });
    if (!allowed) co_return refusal(allowed.error());

    auto bytes = decode_base64_strict(body->data);
    // The Base64 text is dropped right after decoding, before its result is checked, so at most
    // the decoded bytes remain.
    body->data = std::string();
    if (!bytes) {
        const std::string e = bytes.error().diagnostic();
        log::warn(kRoutesLog, "invalid base64 media data", {{"e", log::display(e)}, {"run_id", log::display(*run_id)}});
        co_return http::Response::empty(400);
    }

    // Yields both the full path to write and the relative path stored in the row, which is later
    // resolved against artifacts_dir on download.
    auto target = media_upload_target(state.artifacts_dir, *run_id, body->name, body->step, body->ext);
    if (!target) {
        log::warn(kRoutesLog, "invalid media path",
                  {{"e", log::display(describe(target.error()))}, {"run_id", *run_id}, {"name", body->name},
                   {"ext", body->ext}});
        co_return http::Response::empty(400);
    }

    co_return co_await run_blocking(state, [&]() -> http::Response {
        const std::string path = target->full.native();
        if (auto made = create_media_dir(target->full.parent_path()); !made) {
            const std::string e = io_error_diagnostic(made.error());
            log::error(kRoutesLog, "create media dir failed", {{"e", log::display(e)}, {"path", log::display(path)}});
            return http::Response::empty(500);
        }
        // Kept only once its record is stored: an upload that storage refuses (a retry after a
        // lock included) leaves no file of its own, and puts back what an earlier upload left
        // under the same path.
        auto written = TentativeFile::write(target->full, *bytes);
        if (!written) {
            const std::string e = io_error_diagnostic(written.error());
            log::error(kRoutesLog, "write media file failed", {{"e", log::display(e)}, {"path", log::display(path)}});
            return http::Response::empty(500);
        }
        MediaRow row;
        row.run_id = *run_id;
        row.step = body->step;
        row.name = std::move(body->name);
        row.kind = std::move(body->kind);
        row.ext = std::move(body->ext);
        row.file_path = std::move(target->relative);
        // The decoded length, not the Base64 length: 8 Base64 characters record a size of 6.
        row.size = static_cast<std::int64_t>(bytes->size());
        row.created_at = now_ts();
        auto id = state.storage->insert_media(row);
        if (!id) return storage_failure_response(id.error(), "upload_media");
        // keep() runs only after insert_media succeeds; every earlier return leaves the write
        // unkept.
        written->keep();
        // The body is built by hand; an id of 42 gives {"id":42}.
        return http::Response::json(201, fmt::format("{{\"id\":{}}}", *id));
    });
}

// Reads the optional `kind` filter and `token` from the query, checks read access with the token,
// then answers the run's media rows as JSON.
HandlerResult list_media(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    std::optional<std::string> kind;
    std::optional<std::string> token;
    if (auto bad = http::QueryReader().field("kind", kind).field("token", token).decode(req)) co_return *bad;

    // Held until the answer is handed to the transport, which then counts it as unsent.
    std::optional<http::WriteBudget::Hold> room;
    co_return co_await run_blocking(state, [&]() -> http::Response {
        if (auto run = require_run_read(*state.auth, authorization, *run_id, token); !run) {
            return refusal(run.error());
        }
        // Sized first, so the room taken is for what is read and answered, before any of it is.
        auto size = state.storage->size_run_records(RunRecords::Media, *run_id, kind, std::nullopt);
        if (!size) return internal_error(size.error(), "list_media");
        // The room is sized from the counted records and stored in `room`, outside the lambda, so
        // it outlives building the answer. When none is free, the client is told to retry later.
        room = http::room_to_build(req, records_room(RunRecords::Media, *size).total());
        if (!room) return http::Response::retry_later();
        auto rows = state.storage->query_media(*run_id, kind);
        if (!rows) return internal_error(rows.error(), "list_media");
        return http::json_response(200, *rows);
    });
}

// Access, lookup and open all happen on the blocking pool before any header is set. A missing
// record, a record of another run, an unsafe path or an unopenable file all answer 404. The body
// is then streamed by send_file.
HandlerResult stream_media_file(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return run_id.error();
    auto media_id = http::path_i64(req, "media_id");
    if (!media_id) co_return media_id.error();
    std::optional<std::string> token;
    if (auto bad = http::QueryReader().field("token", token).decode(req)) co_return *bad;

    struct Opened {
        ReadOnlyFile file;
        std::filesystem::path path;
        std::string ext;
    };
    // Returns either the opened file or the finished response to send, so a single blocking call
    // covers storage and disk.
    auto opened = co_await run_blocking(state, [&]() -> std::expected<Opened, http::Response> {
        if (auto run = require_run_read(*state.auth, authorization, *run_id, token); !run) {
            return std::unexpected(refusal(run.error()));
        }
        auto media = state.storage->get_media_by_id(*media_id);
        if (!media) return std::unexpected(internal_error(media.error(), "stream_media_file"));
        // A record of another run is answered like a missing one.
        if (!*media || (*media)->run_id != *run_id) return std::unexpected(http::Response::empty(404));
        const MediaRow& row = **media;
        // A stored path that does not resolve inside the artifacts directory is logged and
        // answered 404, never opened.
        auto path = media_download_path(state.artifacts_dir, row.file_path);
        if (!path) {
            log_unreadable("path leaves the artifacts directory", *media_id, row.file_path);
            return std::unexpected(http::Response::empty(404));
        }
        auto file = ReadOnlyFile::open(*path);
        if (!file) {
            log_unreadable(io_error_diagnostic(file.error()), *media_id, *path);
            return std::unexpected(http::Response::empty(404));
        }
        return Opened{std::move(*file), std::move(*path), row.ext};
    });
    if (!opened) co_return std::move(opened.error());

    http::Response res;
    res.status = 200;
    // The content type comes from the extension stored with the record, not from the file's bytes.
    res.headers.set("content-type", std::string(media_content_type(opened->ext)));
    // The stream callback runs after this handler returns. The file is therefore owned through a
    // shared_ptr held by the lambda and by each send_file it starts.
    auto file = std::make_shared<const ReadOnlyFile>(std::move(opened->file));
    res.stream = [file, pool = state.blocking, id = *media_id, path = std::move(opened->path)](http::EventStream& out) {
        return send_file(file, pool, id, path, out);
    };
    co_return res;
}

}  // namespace routes
}  // namespace vondrik
