// The WebSocket client against the scripted loopback server: plain and TLS, well-behaved and hostile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "corvid/net/ws_client.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/testing/env_var.hpp"
#include "corvid/testing/test_cert.hpp"
#include "corvid/testing/ws_frames.hpp"
#include "corvid/testing/ws_server.hpp"

namespace {

using namespace corvid::net;
using corvid::testing::EnvVar;
using corvid::testing::TestCertificate;
using corvid::testing::ws_frame_header;
using corvid::testing::WsMessage;
using corvid::testing::WsServer;
using corvid::testing::WsServerOptions;
using corvid::testing::WsSession;
using ::testing::HasSubstr;

// Shorter time limits than the client's defaults keep a failing test brief. The size limits stay
// at their 4 MiB defaults, which the shared-response test relies on for its refusal.
ConnectOptions options_for(const WsServer& server, std::string host = "127.0.0.1") {
  ConnectOptions o;
  o.host = std::move(host);
  o.port = server.port();
  o.target = "/kiwi/1700000000000/SND";
  o.connect_timeout = 2s;
  o.io_timeout = 3s;
  return o;
}

// Reads until something other than a time-out comes back, within `limit`.
std::expected<Message, std::string> next_message(WsClient& c, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The limit is checked only between reads, so a call can overrun it by about one 100 ms slice.
  while (std::chrono::steady_clock::now() < end) {
    auto r = c.read(100ms);
    if (!r) return std::unexpected(r.error());
    // The outer expected says that the read worked, the inner optional that a message came; both
    // are unwrapped here.
    if (*r) return std::move(**r);
  }
  return std::unexpected(std::string("nothing arrived"));
}

// Answers every text and binary message with the same, until the client goes away.
void echo(WsSession& s) {
  while (s.open()) {
    auto m = s.read(100ms);
    // An empty read goes back to open(), so a quiet client keeps the loop alive and a vanished one
    // ends it.
    if (!m) continue;
    if (m->kind == WsMessage::Kind::Text) s.send_text(m->data);
    if (m->kind == WsMessage::Kind::Binary) s.send_binary(m->data);
    if (m->kind == WsMessage::Kind::Close) return;
  }
}

// The 101 answer to an upgrade request, written by hand so that frames can share its TCP write.
std::string upgrade_response(const std::string& request) {
  // The search is case-sensitive and needs the header spelled just like this. The callers wait for
  // the blank line first, so the key's closing line break is already in the request.
  static const std::string kField = "Sec-WebSocket-Key: ";
  auto at = request.find(kField);
  if (at == std::string::npos) return "HTTP/1.1 400 Bad Request\r\n\r\n";
  at += kField.size();
  auto key = request.substr(at, request.find("\r\n", at) - at);
  // RFC 6455 derives the accept value from the key followed by this fixed GUID: SHA-1 over both,
  // then base64 of the raw digest. A client rejects the upgrade when the value differs.
  auto text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         corvid::receiver::b64(digest) + "\r\n\r\n";
}

TEST(WsClientRead, TimeOutKeepsPartialMessage) {
  // The first fragment goes out at once, the second at about 600 ms and "late" at about 1600 ms.
  // The 300 ms read therefore ends inside the first gap and the 2 s read spans the rest of it.
  WsServer server([](WsSession& s) {
    s.send_fragment("first ", false);
    s.wait(600ms);
    s.send_fragment("half", true);
    s.wait(1000ms);
    s.send_text("late");
    s.wait(3s);
  });
  auto c = WsClient::connect(options_for(server));
  ASSERT_TRUE(c) << c.error();

  // A time-out is a successful read with an empty optional. Were the fragment dropped at that
  // point, the next read could not return "first half".
  auto r = c->read(300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value()) << "the message is not complete yet";
  r = c->read(2s);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->kind, MessageKind::Text);
  EXPECT_EQ((*r)->data, "first half");

  int timeouts = 0;
  std::optional<Message> late;
  // The pause before "late" lasts about a second, so 150 ms reads should time out some six times;
  // asking for three leaves room for a slow machine. The cap of 50 ends the loop after about 7.5 s
  // if nothing comes.
  while (!late && timeouts < 50) {
    r = c->read(150ms);
    ASSERT_TRUE(r) << r.error();
    if (r->has_value()) {
      late = std::move(**r);
    } else {
      ++timeouts;
    }
  }
  EXPECT_GE(timeouts, 3);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "late");
}

TEST(WsClientRead, TextAndBinaryRoundTripWithPlainUpgradeRequest) {
  // The promise carries the request from the server's script to the test, and get() blocks until
  // it is there. A promise can be set only once, so this script serves a single connection.
  std::promise<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> request;
  WsServer server([&](WsSession& s) {
    request.set_value({s.target(), s.headers()});
    echo(s);
  });
  auto c = WsClient::connect(options_for(server));
  ASSERT_TRUE(c) << c.error();

  ASSERT_TRUE(c->send_text("SET auth t=kiwi p="));
  auto m = next_message(*c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, MessageKind::Text);
  EXPECT_EQ(m->data, "SET auth t=kiwi p=");

  std::vector<uint8_t> bytes(300000);
  // i * 7 alone repeats every 256 bytes; adding i >> 9 changes the pattern every 512. Byte 0 is 0
  // and byte 512 is 3585 mod 256 = 1, so a lost or shifted block shows up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ASSERT_TRUE(c->send_binary(bytes));
  m = next_message(*c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, MessageKind::Binary);
  EXPECT_EQ(m->data, std::string(bytes.begin(), bytes.end()));

  auto [target, headers] = request.get_future().get();
  EXPECT_EQ(target, "/kiwi/1700000000000/SND");
  std::set<std::string> names;
  for (auto& [name, value] : headers) {
    std::string lower;
    // HTTP field names ignore case, so they are compared in lower case. The cast to unsigned char
    // matters because std::tolower is undefined for negative values.
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(lower);
    if (lower == "host") {
      EXPECT_EQ(value, fmt::format("127.0.0.1:{}", server.port()));
    }
  }
  // Comparing the whole set also catches additions: a User-Agent, an Origin or an offered
  // extension would fail here. Order and repetition of headers are not checked.
  EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key",
                                          "sec-websocket-version", "upgrade"}));
}

TEST(WsClientRead, FragmentsAreJoinedAndPingsAnswered) {
  WsServer server([](WsSession& s) {
    // Only the first fragment is marked binary, because continuation frames have no type of their
    // own and take that of the message they continue.
    s.send_fragment("CQ ", false, true);
    // Control frames may stand between the fragments of a message. The ping's payload must come
    // back in a pong and must not leak into the joined text.
    s.ping("between fragments");
    s.send_fragment("DE ", false);
    s.send_fragment("K1ABC", true);
    // The client is driven by its caller, so its pongs leave while the test is inside
    // next_message. Waiting for the first pong before the second ping keeps the two apart.
    auto first = s.read(3s);
    s.ping("are you there");
    auto second = s.read(3s);
    // A pong has to repeat the payload of its ping. The script sends its verdict as a message,
    // which leaves the assertion to the test's own thread.
    bool both = first && first->kind == WsMessage::Kind::Pong && first->data == "between fragments" &&
                second && second->kind == WsMessage::Kind::Pong && second->data == "are you there";
    s.send_text(both ? "pongs ok" : "pongs missing");
    s.wait(3s);
  });
  auto c = WsClient::connect(options_for(server));
  ASSERT_TRUE(c) << c.error();
  auto m = next_message(*c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, MessageKind::Binary);
  EXPECT_EQ(m->data, "CQ DE K1ABC");
  m = next_message(*c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "pongs ok");
}

TEST(WsClientClose, CloseFromServerEndsTheClient) {
  struct Case {
    std::optional<CloseFrame> sent;
  };
  // A Close frame may carry a status and a reason or be empty; the second case checks that an
  // empty one is reported as absent and not as code 0.
  for (const Case& tc : {Case{CloseFrame{1001, "going away"}}, Case{std::nullopt}}) {
    SCOPED_TRACE(tc.sent ? "with status" : "without status");
    std::promise<bool> answered;
    WsServer server([&](WsSession& s) {
      // Data sent just before the Close must still be delivered first, as a message of its own.
      s.send_text("73");
      answered.set_value(tc.sent ? s.close(tc.sent->code, tc.sent->reason) : s.close());
    });
    auto c = WsClient::connect(options_for(server));
    ASSERT_TRUE(c) << c.error();
    auto m = next_message(*c);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "73");
    m = next_message(*c);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->kind, MessageKind::Close);
    // This has to be an ASSERT, since the lines below dereference the optional.
    ASSERT_EQ(m->close.has_value(), tc.sent.has_value());
    if (tc.sent) {
      EXPECT_EQ(m->close->code, tc.sent->code);
      EXPECT_EQ(m->close->reason, tc.sent->reason);
    }
    EXPECT_TRUE(answered.get_future().get()) << "the client answers the Close";
    // The Close itself was a successful read; from the next one on, read and send both report an
    // error.
    EXPECT_FALSE(c->read(10ms)) << "a closed client stays closed";
    EXPECT_FALSE(c->send_text("again"));
  }
}

TEST(WsClientClose, OurCloseCarriesNoStatus) {
  std::promise<std::optional<WsMessage>> seen;
  WsServer server([&](WsSession& s) {
    // Taking "hello" off first makes the next read the one that sees the Close.
    s.read(3s);  // "hello"
    seen.set_value(s.read(3s));
  });
  auto c = WsClient::connect(options_for(server));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send_text("hello"));
  c->close();
  // get() waits for the script, whose second read gives up after 3 s, so a Close that never came
  // shows as an empty optional and not as a hang.
  auto m = seen.get_future().get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsMessage::Kind::Close);
  EXPECT_FALSE(m->close_code);
  EXPECT_FALSE(c->read(10ms));
}

// A peer that takes the Close and never answers it must not hold the caller up: close() sends its
// frame and hangs up. (It used to wait a second for an answer nothing asks it to wait for.)
TEST(WsClientClose, OurCloseDoesNotWaitForAnAnswer) {
  WsServerOptions so;
  so.handshake = false;  // the script answers the upgrade itself and nothing after it
  std::promise<std::string> after_upgrade;
  WsServer server(
      [&](WsSession& s) {
        std::string got;
        // The request may arrive in pieces, so bytes are gathered until the blank line that ends
        // its headers.
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto m = s.read(3s);
          // Leaving here never sets the promise, but without a 101 answer connect fails and its
          // assertion ends the test before get() could block.
          if (!m) return;
          got += m->data;
        }
        s.send_raw(upgrade_response(got));
        // From here on only bytes sent after the upgrade count.
        got.clear();
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
          // Reading before asking open() keeps bytes that arrive together with the hang-up.
          if (auto m = s.read(100ms)) got += m->data;
          if (!s.open()) break;
        }
        after_upgrade.set_value(got);
      },
      so);
  auto c = WsClient::connect(options_for(server));
  ASSERT_TRUE(c) << c.error();
  const auto started = std::chrono::steady_clock::now();
  c->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  const std::string bytes = after_upgrade.get_future().get();
  // Two header bytes and a four-byte mask key make six. 0x88 is the final-frame bit with opcode 8,
  // Close, and 0x80 is the mask bit with a payload length of 0. An exact size also rules out a
  // second frame after the Close.
  ASSERT_EQ(bytes.size(), 6u) << "one masked Close frame without a status";
  EXPECT_EQ(uint8_t(bytes[0]), 0x88);
  EXPECT_EQ(uint8_t(bytes[1]), 0x80);
}

TEST(WsClientLimits, OversizeFramesAndMessagesFail) {
  struct Case {
    const char* name;
    std::function<void(WsSession&)> send;
    std::size_t max_frame;
    std::size_t max_message;
    const char* error;  // nullptr: the message arrives
  };
  auto fragments = [](std::vector<std::size_t> sizes) {
    // The sizes are captured by value because the returned script runs after the vector passed in
    // is gone.
    return [sizes](WsSession& s) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        s.send_fragment(std::string(sizes[i], 'x'), i + 1 == sizes.size(), true);
      }
    };
  };
  auto gigabyte_header = [](WsSession& s) { s.send_raw(ws_frame_header(0x82, 1ull << 30)); };
  // In the first row the second 500 equals the 1000 - 500 left, and a limit that is just reached
  // is allowed. In the second row nothing is left, so a single further byte fails. The 1 GiB
  // header breaks both limits of its row, but the frame limit is checked first and names the
  // error; with SIZE_MAX there, the message limit catches it instead.
  const Case cases[] = {
      {"frames up to the message limit", fragments({500, 500}), 600, 1000, nullptr},
      {"frames beyond the message limit", fragments({500, 500, 1}), 600, 1000, "message too large"},
      {"one frame beyond the frame limit", fragments({601}), 600, 1000, "frame too large"},
      {"1 GiB frame header", gigabyte_header, 16u << 20, 64u << 20, "frame too large"},
      {"1 GiB frame header, frame limit off", gigabyte_header, SIZE_MAX, 64u << 20,
       "message too large"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsServer server([&](WsSession& s) {
      tc.send(s);
      // Staying connected and silent means that the error cannot come from a server that hung up.
      s.wait(5s);
    });
    auto o = options_for(server);
    o.max_frame = tc.max_frame;
    o.max_message = tc.max_message;
    auto c = WsClient::connect(o);
    ASSERT_TRUE(c) << c.error();
    // A fast failure: the reader must not wait for the gigabyte that was announced.
    auto r = c->read(2s);
    if (!tc.error) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->data.size(), 1000u);
      continue;
    }
    // A read that only ran out of time would return an empty optional, which counts as success.
    // Failing here shows that the header alone was enough for the refusal.
    ASSERT_FALSE(r) << "expected " << tc.error;
    EXPECT_THAT(r.error(), HasSubstr(tc.error));
    EXPECT_FALSE(c->read(10ms));
  }
}

TEST(WsClientLimits, FramesSharingTheUpgradeResponseAreCheckedToo) {
  struct Case {
    const char* name;
    std::string frames;
    const char* error;  // nullptr: "hello" arrives
  };
  const Case cases[] = {
      {"a text frame", ws_frame_header(0x81, 5) + "hello", nullptr},
      {"a 1 GiB frame header", ws_frame_header(0x82, 1ull << 30), "frame too large"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsServerOptions so;
    so.handshake = false;
    WsServer server(
        [&](WsSession& s) {
          std::string request;
          while (request.find("\r\n\r\n") == std::string::npos) {
            auto m = s.read(3s);
            if (!m) return;
            request += m->data;
          }
          // One write lets the frame arrive in the same read as the end of the response.
          // FrameGuard then holds those bytes back and scans them when the next read hands them
          // out, so connect succeeds in both cases and the refusal appears in the read after it.
          s.send_raw(upgrade_response(request) + tc.frames);
          s.wait(5s);
        },
        so);
    auto c = WsClient::connect(options_for(server));
    ASSERT_TRUE(c) << c.error();
    auto r = c->read(2s);
    if (!tc.error) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->data, "hello");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(tc.error));
  }
}

TEST(WsClientSend, StalledPeerTimesOutTheWrite) {
  // The 20 s are an upper bound: a server that is destroyed wakes its waiting scripts, as
  // WsServerStop checks.
  WsServer server([](WsSession& s) { s.wait(20s); });  // never reads
  auto o = options_for(server);
  o.io_timeout = 300ms;
  auto c = WsClient::connect(o);
  ASSERT_TRUE(c) << c.error();
  std::vector<uint8_t> block(4u << 20, 0x55);
  std::expected<void, std::string> sent;
  // sent starts out as a success, so the loop is entered, and it stops at the first failure. Forty
  // blocks of 4 MiB are 160 MiB, meant to be far more than the socket buffers on both sides can
  // take.
  for (int i = 0; i < 40 && sent; ++i) sent = c->send_binary(block);
  ASSERT_FALSE(sent) << "the socket buffers never filled";
  EXPECT_EQ(sent.error(), "timed out");
  EXPECT_FALSE(c->read(10ms)) << "a timed-out write finishes the client";
}

TEST(WsClientConnect, FailuresAreReportedAsText) {
  uint16_t closed_port = 0;
  {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // nothing listens there when the client connects.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = closed_port;
  auto c = WsClient::connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Connection refused");

  // The .invalid domain is reserved and never resolves. The resolver's wording differs between
  // systems, so the test asks only for some text of its own other than "no address".
  o.host = "no-such-receiver.invalid";
  o.port = 8073;
  c = WsClient::connect(o);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
  EXPECT_NE(c.error(), "no address");
}

TEST(WsClientConnect, SilentServerTimesOutInHandshake) {
  WsServerOptions so;
  so.handshake = false;
  // The TCP connection is accepted and only the upgrade goes unanswered, so io_timeout has to end
  // the attempt and not connect_timeout.
  WsServer server([](WsSession& s) { s.wait(10s); }, so);
  auto o = options_for(server);
  o.io_timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto c = WsClient::connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "timed out");
  // The bound lies well below the script's 10 s, so a client that waited for the server to give up
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(WsClientConnect, FallsBackToTheNextAddress) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve("localhost", "80", ec);
  // Only when ::1 comes first does the client meet an address without a listener before the one
  // that works; in any other order the test would pass without trying the fallback.
  if (ec || results.empty() || !results.begin()->endpoint().address().is_v6()) {
    GTEST_SKIP() << "localhost does not resolve to ::1 first here";
  }
  std::promise<std::optional<std::string>> host;
  WsServer server([&](WsSession& s) {
    host.set_value(s.header("Host"));
    echo(s);
  });  // listens on 127.0.0.1 only
  auto c = WsClient::connect(options_for(server, "localhost"));
  ASSERT_TRUE(c) << c.error();
  // The Host header keeps the name as it was given, not the address that finally answered.
  EXPECT_EQ(host.get_future().get(), fmt::format("localhost:{}", server.port()));
}

TEST(WsClientTls, CertificateMustBeTrustedAndMatchTheHost) {
  TestCertificate localhost_cert({"localhost"}, {"127.0.0.1"});
  TestCertificate other_cert({"receiver.example.org"}, {});
  EnvVar no_dir("SSL_CERT_DIR", nullptr);

  struct Case {
    const char* name;
    const TestCertificate& served;
    bool trusted;
    std::string host;
    bool accepted;
  };
  // Each refusal has a single cause: the first row has the right name but no trust, the last is
  // trusted but names another host. Both surface as the same verification error.
  const Case cases[] = {
      {"self-signed, not trusted", localhost_cert, false, "localhost", false},
      {"trusted, by name", localhost_cert, true, "localhost", true},
      {"trusted, by address", localhost_cert, true, "127.0.0.1", true},
      {"trusted, for another name", other_cert, true, "localhost", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // OpenSSL takes its default root file from this variable, so naming the served certificate
    // makes it its own root. It has to be set before connect loads the roots.
    EnvVar file("SSL_CERT_FILE", tc.trusted ? tc.served.cert_file().c_str() : nullptr);
    WsServerOptions so;
    so.tls = true;
    so.cert_pem = tc.served.cert_pem();
    so.key_pem = tc.served.key_pem();
    WsServer server(echo, so);
    auto o = options_for(server, tc.host);
    o.tls = true;
    auto c = WsClient::connect(o);
    if (!tc.accepted) {
      ASSERT_FALSE(c);
      EXPECT_THAT(c.error(), HasSubstr("certificate verify failed"));
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send_text("over TLS"));
    auto m = next_message(*c);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "over TLS");
    c->close();
  }
}

TEST(WsServerStop, RunningSessionsEndWithTheServer) {
  // The promises are declared before the server and so outlive it, even when a failed assertion
  // leaves the test early while scripts still refer to them.
  std::promise<bool> reader_saw_end;
  std::promise<bool> sleeper_woke;
  std::optional<WsServer> server;
  server.emplace([&](WsSession& s) {
    if (s.target() == "/reader") {
      s.send_text("ready");
      auto m = s.read(30s);
      // The interrupted read must come back empty, the session must be closed, and a send must
      // fail; && checks them in that order.
      reader_saw_end.set_value(!m && !s.open() && !s.send_text("late"));
    } else {
      s.send_text("ready");
      // wait() returning false means that it was cut short before its 30 s were over.
      sleeper_woke.set_value(!s.wait(30s));
    }
  });
  auto o = options_for(*server);
  o.target = "/reader";
  auto reader = WsClient::connect(o);
  o.target = "/sleeper";
  auto sleeper = WsClient::connect(o);
  ASSERT_TRUE(reader && sleeper);
  // Receiving "ready" from both proves that the two scripts are running before the server is taken
  // down.
  ASSERT_TRUE(next_message(*reader));
  ASSERT_TRUE(next_message(*sleeper));

  auto started = std::chrono::steady_clock::now();
  server.reset();
  // Both scripts would block for 30 s if left alone, so finishing within 10 s shows that
  // destruction interrupts them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(reader_saw_end.get_future().get());
  EXPECT_TRUE(sleeper_woke.get_future().get());
  // A time-out would be a success with nothing in it, so the lost connection has to show as an
  // error.
  auto r = reader->read(2s);
  EXPECT_FALSE(r) << "the client sees its connection gone";
}

}  // namespace
