/*
 * Writes runtime requests and responses as JSON objects and reads them back. Outgoing text is
 * assembled from fmt templates, with strings escaped by json_string. For a response,
 * response_envelope makes the text on either side of the data and append_response puts the data
 * between the two, which serves both the plain and the framed encoder. Decoding hands each field
 * to a callback that fills the struct, so an optional field that is left out keeps the struct's
 * initial value.
 */
#include <fmt/format.h>

#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::protocol {

namespace {

// The result includes its own quotation marks, which is why the templates put none around these
// values.
std::string json_string(const std::string& s) { return json::compact(json::Value(s)); }

RuntimeError read_error(json::Reader& r) {
  RuntimeError e;
  json::decode_record(r, "RuntimeError",
                      {
                          {"code", true, [&](json::Reader& f) { e.code = f.string(); }},
                          {"message", true, [&](json::Reader& f) { e.message = f.string(); }},
                      },
                      2);
  return e;
}

}  // namespace

// Doubled braces in the template are fmt's escape for a literal brace.
std::string encode_request(const RuntimeRequest& req) {
  return fmt::format(R"({{"request_id":{},"version":{},"kind":{},"payload":{}}})", json_string(req.request_id),
                     req.version, json_string(req.kind), json::compact(req.payload));
}

// Neither half is valid JSON alone: the first stops right after "data": and the second starts with
// the comma before "error". A missing error is written as null, so the second half is then
// ,"error":null} in full.
ResponseEnvelope response_envelope(const RuntimeResponse& resp) {
  const std::string error = resp.error ? fmt::format(R"({{"code":{},"message":{}}})", json_string(resp.error->code),
                                                     json_string(resp.error->message))
                                       : "null";
  return {fmt::format(R"({{"request_id":{},"version":{},"ok":{},"data":)", json_string(resp.request_id), resp.version,
                      resp.ok ? "true" : "false"),
          fmt::format(R"(,"error":{}}})", error)};
}

std::string encode_response(const RuntimeResponse& resp) {
  std::string body;
  append_response(body, resp);
  return body;
}

// The header bytes are zero placeholders. The body length must be written over them before the
// frame is sent, because decode_header refuses a length of 0.
std::string encode_response_frame(const RuntimeResponse& resp) {
  std::string frame(kFrameHeaderLen, '\0');
  append_response(frame, resp);
  return frame;
}

// Appends after whatever the buffer already holds, which is how the header space survives. The 4
// in the size below is the length of "null".
void append_response(std::string& out, const RuntimeResponse& resp) {
  const ResponseEnvelope envelope = response_envelope(resp);
  // A large reply is written once into a buffer of its final size.
  out.reserve(out.size() + envelope.before_data.size() + (resp.data ? json::compact_size(*resp.data) : 4) +
              envelope.after_data.size());
  out += envelope.before_data;
  if (resp.data) {
    json::append_compact(out, *resp.data);
  } else {
    out += "null";
  }
  out += envelope.after_data;
}

RuntimeRequest decode_request(std::string_view body) {
  RuntimeRequest req;
  json::decode(body, [&](json::Reader& r) {
    // The order of the entries is the order of the array form, whose first 3 elements must be
    // present; the payload may be left off the end.
    json::decode_record(r, "RuntimeRequest",
                        {
                            {"request_id", true, [&](json::Reader& f) { req.request_id = f.string(); }},
                            {"version", false, [&](json::Reader& f) { req.version = f.u32(); }},
                            {"kind", true, [&](json::Reader& f) { req.kind = f.string(); }},
                            {"payload", false, [&](json::Reader& f) { req.payload = f.value(); }},
                        },
                        3);
  });
  return req;
}

RuntimeResponse decode_response(std::string_view body) {
  RuntimeResponse resp;
  json::decode(body, [&](json::Reader& r) {
    json::decode_record(r, "RuntimeResponse",
                        {
                            {"request_id", true, [&](json::Reader& f) { resp.request_id = f.string(); }},
                            {"version", false, [&](json::Reader& f) { resp.version = f.u32(); }},
                            {"ok", true, [&](json::Reader& f) { resp.ok = f.boolean(); }},
                            {"data", false,
                             [&](json::Reader& f) {
                               // A null counts as absent, so data that was sent as a JSON null
                               // comes back as no data at all.
                               if (f.null()) return;
                               resp.data = f.value();
                             }},
                            {"error", false,
                             [&](json::Reader& f) {
                               if (f.null()) return;
                               resp.error = read_error(f);
                             }},
                        },
                        3);
  });
  return resp;
}

}  // namespace vimo::runtime::protocol
