/*
 * Checks the wire format between client and daemon at its two levels. The Frame tests send
 * length-prefixed bodies over a connected socket pair and look at size limits, cut-off streams and
 * what is left unread. The Envelope tests need no socket: they compare encoded requests and
 * responses byte for byte, and decode accepted and malformed JSON. Two helpers turn a thrown error
 * into a value, so that its kind or exact text can be compared.
 */
#include "vimo/runtime/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "vimo/error.hpp"

namespace vimo::runtime::protocol {
namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
  // -1 marks an end as closed, so the destructor leaves it alone.
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_a();
    if (b >= 0) ::close(b);
  }
  // Resetting the number makes a second call harmless, so a test may close this end early and the
  // destructor can still run it.
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void send_raw(const std::string& bytes) const { ASSERT_EQ(::send(a, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // What is waiting unread on b, without blocking.
  std::string pending_on_b() const {
    char buf[64];
    // Returns at most 64 bytes. Nothing waiting, a closed peer and an error all give an empty
    // string.
    const ssize_t n = ::recv(b, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

// Without an exception the placeholder is returned, and its text "no error" fails the caller's
// comparison.
IoError io_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e;
  }
  return IoError(IoKind::Os, "no error");
}

std::string parse_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::ParseError& e) {
    return e.text();
  }
  return "no error";
}

TEST(Frame, LargestBodyRoundTripsAndOneMoreIsRefusedBeforeWriting) {
  SocketPair s;
  const std::string body(kMaxFrameLen, 'x');
  std::string got;
  // A body of 16 MiB does not fit in the socket buffers, so write_frame would block for good if
  // nobody read at the same time.
  std::thread reader([&] { got = read_frame(s.b); });
  write_frame(s.a, body);
  reader.join();
  EXPECT_EQ(got.size(), kMaxFrameLen);
  EXPECT_EQ(got, body);

  const auto e = io_error_of([&] { write_frame(s.a, std::string(kMaxFrameLen + 1, 'x')); });
  EXPECT_EQ(e.kind(), IoKind::InvalidInput);
  EXPECT_EQ(e.message(), "frame too large: 16777217");
  // Not even the header was sent, so the stream stays usable for another frame.
  EXPECT_EQ(s.pending_on_b(), "");
}

TEST(Frame, BadLengthsAreRefusedWithoutReadingTheBody) {
  // The strings are built with explicit lengths because they contain NUL bytes. 01 00 00 01 is
  // 16777217, one above the limit; four ff bytes give 4294967295, so the length must be read as
  // unsigned.
  for (const auto& [header, text] : std::vector<std::pair<std::string, std::string>>{
           {std::string("\0\0\0\0", 4), "frame length out of bounds: 0"},
           {std::string("\x01\0\0\x01", 4), "frame length out of bounds: 16777217"},
           {std::string("\xff\xff\xff\xff", 4), "frame length out of bounds: 4294967295"},
       }) {
    SocketPair s;
    // The extra bytes stand where the body would begin; finding them unread later proves that
    // reading stopped after the header.
    s.send_raw(header + "rest");
    const auto e = io_error_of([&] { read_frame(s.b); });
    EXPECT_EQ(e.kind(), IoKind::InvalidData);
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(s.pending_on_b(), "rest");
  }
}

TEST(Frame, StreamEndingInsideAFrameIsUnexpectedEof) {
  // The first stream ends after two of the four header bytes, the second after two of five
  // announced body bytes. "ab" is a separate literal because a and b are hex digits and would
  // otherwise join the \x05 escape.
  for (const std::string& partial : {std::string("\0\0", 2), std::string("\0\0\0\x05" "ab", 6)}) {
    SocketPair s;
    s.send_raw(partial);
    // Without the close, the reader would wait for the missing bytes instead of seeing the end of
    // the stream.
    s.close_a();
    const auto e = io_error_of([&] { read_frame(s.b); });
    EXPECT_EQ(e.kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "failed to fill whole buffer");
  }
}

TEST(Frame, WritingToAClosedPeerIsAnErrorNotASignal) {
  SocketPair s;
  ::close(s.b);
  // Keeps the destructor from closing a number that may belong to another file by then.
  s.b = -1;
  // By default SIGPIPE would end the whole test program, so reaching the next line is part of the
  // check.
  const auto e = io_error_of([&] { write_frame(s.a, "{}"); });
  EXPECT_EQ(e.kind(), IoKind::Os);
  EXPECT_EQ(e.message(), Error::os_text(EPIPE));
}

TEST(Frame, HeaderIsBigEndian) {
  // The most significant byte goes first: 0x010203 becomes 0, 1, 2, 3.
  EXPECT_EQ(encode_header(0x010203), (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(decode_header({0, 1, 2, 3}), 0x010203u);
}

TEST(Envelope, RequestFieldsInTableOrderPayloadSorted) {
  // z is added before a, and y before b one level down; the output has both levels sorted, while
  // the envelope's own fields keep a fixed order.
  json::Value payload = json::Value::object();
  payload["z"] = 1;
  payload["a"] = {{"y", "q\"\\\n"}, {"b", nullptr}};
  const RuntimeRequest req{"id-1", 1, "session.send", payload};
  EXPECT_EQ(encode_request(req),
            R"({"request_id":"id-1","version":1,"kind":"session.send","payload":{"a":{"b":null,"y":"q\"\\\n"},"z":1}})");
}

TEST(Envelope, ResponseFieldsInTableOrder) {
  // An absent data or error is written as null, not left out.
  EXPECT_EQ(encode_response({"r", 1, true, json::Value{{"b", 1}, {"a", 2}}, std::nullopt}),
            R"({"request_id":"r","version":1,"ok":true,"data":{"a":2,"b":1},"error":null})");
  EXPECT_EQ(encode_response({"r", 1, false, std::nullopt, RuntimeError{"runtime_error", "boom"}}),
            R"({"request_id":"r","version":1,"ok":false,"data":null,"error":{"code":"runtime_error","message":"boom"}})");
}

TEST(Envelope, ResponseDecodingDefaultsAndForms) {
  // request_id and ok are enough, in either order; the version then defaults to 1.
  auto r = decode_response(R"({"ok":true,"request_id":"r"})");
  EXPECT_EQ(r.request_id, "r");
  EXPECT_EQ(r.version, 1u);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.data.has_value());
  EXPECT_FALSE(r.error.has_value());

  // null counts as absent for data and error, and an unknown field is skipped together with its
  // nested content.
  r = decode_response(R"({"request_id":"r","ok":false,"data":null,"error":null,"extra":[1,{"k":null}]})");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.has_value());

  // An envelope may also be an array, with values in field order: id, version, ok, data, error.
  // The nested error takes the same form.
  r = decode_response(R"(["r",7,false,{"x":1},["c","m"]])");
  EXPECT_EQ(r.version, 7u);
  EXPECT_EQ(r.data, (json::Value{{"x", 1}}));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "c");
  EXPECT_EQ(r.error->message, "m");

  // Trailing optional elements may be missing, and whitespace around the document is accepted.
  r = decode_response(" [\"r\",1,true] \n");
  EXPECT_TRUE(r.ok);
}

TEST(Envelope, ResponseDecodingErrors) {
  // The column is where decoding gave up. A missing field is noticed at the closing brace of its
  // own object, so "message" is reported at column 49, the inner brace. A duplicate is reported at
  // the end of the second key, column 32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"request_id":"r"})", "missing field `ok` at line 1 column 18"},
      {R"({"request_id":"r","ok":false,"error":{"code":"c"}})", "missing field `message` at line 1 column 49"},
      {R"({"request_id":"r","ok":true} {})", "trailing characters at line 1 column 30"},
      {"[]", "invalid length 0, expected struct RuntimeResponse with 5 elements at line 1 column 2"},
      {R"(["r",1])", "invalid length 2, expected struct RuntimeResponse with 5 elements at line 1 column 7"},
      {R"({"request_id":"r","ok":true,"ok":true})", "duplicate field `ok` at line 1 column 32"},
      {R"({"request_id":"r","ok":true,"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"request_id":"r","ok":true,"version":null})", "invalid type: null, expected u32 at line 1 column 42"},
      {R"({"request_id":null,"ok":true})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"request_id":"r","ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(parse_error_of([&] { decode_response(body); }), text) << body;
  // Only the start of the text is compared: rfind with position 0 finds nothing but a prefix.
  EXPECT_NE(parse_error_of([&] { decode_response(R"({"request_id":"r","ok":true,"version":1.0})"); })
                .rfind("invalid type: ", 0),
            std::string::npos);
}

TEST(Envelope, RequestDecoding) {
  auto req = decode_request(R"({"kind":"runtime.status","request_id":"id"})");
  EXPECT_EQ(req.version, 1u);
  EXPECT_TRUE(req.payload.is_null());
  // The payload may be left out of the array and becomes null; kind is required, so two elements
  // are too few below.
  req = decode_request(R"(["id",2,"k"])");
  EXPECT_EQ(req.version, 2u);
  EXPECT_EQ(req.kind, "k");
  EXPECT_TRUE(req.payload.is_null());
  req = decode_request(R"({"request_id":"id","kind":"k","payload":{"b":[1],"a":true}})");
  EXPECT_EQ(req.payload, (json::Value{{"a", true}, {"b", {1}}}));
  EXPECT_EQ(parse_error_of([] { decode_request(R"({"request_id":"id"})"); }),
            "missing field `kind` at line 1 column 19");
  EXPECT_EQ(parse_error_of([] { decode_request(R"(["id",1])"); }),
            "invalid length 2, expected struct RuntimeRequest with 4 elements at line 1 column 8");
}

TEST(Envelope, EncodedEnvelopesDecodeBack) {
  const RuntimeRequest req{"id", 1, "k", json::Value{{"x", {1, 2}}}};
  const auto back = decode_request(encode_request(req));
  EXPECT_EQ(back.request_id, "id");
  EXPECT_EQ(back.kind, "k");
  EXPECT_EQ(back.payload, req.payload);
  const auto resp = decode_response(encode_response({"id", 1, false, std::nullopt, RuntimeError{"c", "m"}}));
  ASSERT_TRUE(resp.error.has_value());
  EXPECT_EQ(resp.error->message, "m");
}

}  // namespace
}  // namespace vimo::runtime::protocol
