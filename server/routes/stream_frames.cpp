/*
 * Builds one metric frame of the live event stream as text. The context, key and points are
 * written into a JSON object, followed by the event name line and the blank line that ends the
 * frame.
 */
#include "server/routes/stream_frames.hpp"

#include "core/json/json_writer.hpp"

namespace vondrik::routes {

std::string metric_event_frame(const SseEventData& event) {
    std::string out;
    // The reserve is an estimate: 64 bytes of fixed text plus 24 per point. A longer frame only
    // makes the string grow.
    out.reserve(64 + event.key.size() + event.context.size() + 24 * event.points.size());
    out.append("data: {\"context\":");
    write_json_string(out, event.context);
    out.append(",\"key\":");
    write_json_string(out, event.key);
    out.append(",\"points\":[");
    for (std::size_t i = 0; i < event.points.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        write_json_float(out, event.points[i].first);
        out.push_back(',');
        write_json_float(out, event.points[i].second);
        out.push_back(']');
    }
    out.append("]}\nevent: metric\n\n");
    return out;
}

}  // namespace vondrik::routes
