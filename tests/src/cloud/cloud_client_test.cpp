// The cloud client against HTTPS servers of the test's own on 127.0.0.1: what a reply means for
// each request function, the whole-request bound, trust, and what is refused before sending.
#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/https_test_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;
using testing::HasSubstr;
using testing::StartsWith;

// Runs the cloud request functions against a local HTTPS server and checks both what they return
// and what the server received. The request functions take no client argument, so the fixture
// installs one through cloud::configure before each test and clears it afterwards. A test scripts
// the server with reply or on, makes its calls, then reads the Outcome or server.seen(). Tests
// that need another root or time bound swap the installed client through use. Failures without a
// usable reply carry status 0, while refusals by the server keep their HTTP status.
class CloudClient : public testing::Test {
 protected:
  void SetUp() override { use(server.base_url(), testsupport::shared_certificates().ca_pem, 2000ms); }
  void TearDown() override { cloud::configure(nullptr); }

  // A fatal assertion here leaves only this helper, not the calling test. If make fails in the
  // middle of a test, the previously installed client stays in place and the test carries on with
  // it.
  void use(std::string base, std::optional<std::filesystem::path> root, std::chrono::milliseconds bound) {
    auto made = cloud::Client::make({std::move(base), std::move(root), bound});
    ASSERT_TRUE(made.has_value()) << made.error();
    client = *made;
    cloud::configure(client);
  }

  // The five request functions, each reduced to (succeeded, status, message).
  struct Outcome {
    bool ok;
    std::uint16_t status;
    std::string message;
  };
  template <class R>
  static Outcome outcome(const R& r) {
    // Success is also given status 0, so status separates a network failure from a server refusal
    // only when ok is false.
    if (r) return {true, 0, ""};
    return {false, r.error().status, r.error().message};
  }
  // Sends one request per function, in the order listed, all to whatever the server is scripted to
  // answer. The keys must match the names the tests look up: operator[] on an unknown name adds an
  // Outcome with ok false and status 0, which looks like a network failure.
  std::map<std::string, Outcome> all_five() {
    const json::Value body = {{"b", 1}, {"a", 2}};
    return {
        {"get_auth", outcome(cloud::get_auth("/x", "tok"))},
        {"post_auth", outcome(cloud::post_auth("/x", "tok", body))},
        {"post_auth_json", outcome(cloud::post_auth_json("/x", "tok", body))},
        {"post_auth_dev", outcome(cloud::post_auth_dev("/x", "tok", "mac-1", body))},
        {"delete_auth", outcome(cloud::delete_auth("/x", "tok"))},
    };
  }

  HttpsTestServer server{testsupport::shared_certificates()};
  std::shared_ptr<cloud::Client> client;
};

TEST(CloudErrorBody, ReadsErrorAndCodeOnlyWhenTheyAreStrings) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    std::optional<std::string> code;
  };
  // The two fields are judged separately: a numeric error falls back to "HTTP 422" while its code
  // "X" is still kept. An empty error string is still a string, so it gives an empty message and
  // not the fallback. A repeated key, a root that is not an object, and a body that is not JSON
  // all end in the fallback.
  const Case cases[] = {
      {422, R"({"error":"Title is too long","code":"TITLE_TOO_LONG"})", "Title is too long", "TITLE_TOO_LONG"},
      {422, R"({"error":42,"code":"X"})", "HTTP 422", "X"},
      {400, R"({"error":"","code":7})", "", std::nullopt},
      {500, "<html><body>Bad gateway</body></html>", "HTTP 500", std::nullopt},
      {503, "", "HTTP 503", std::nullopt},
      {404, R"(["error","code"])", "HTTP 404", std::nullopt},
      {409, R"({"error":"a","error":"b"})", "HTTP 409", std::nullopt},
  };
  for (const auto& c : cases) {
    auto err = cloud::error_body(c.status, c.body);
    EXPECT_EQ(err.message, c.message) << c.body;
    EXPECT_EQ(err.code, c.code) << c.body;
    EXPECT_EQ(err.status, c.status) << c.body;
  }
}

TEST(CloudPathSegment, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(cloud::path_segment("mac-AZ_az09~"), "mac-AZ_az09~");
  // The dot is escaped although URI syntax counts it as unreserved, because a bare ".." segment
  // can be resolved as a step up to the parent path.
  EXPECT_EQ(cloud::path_segment(".."), "%2E%2E");
  EXPECT_EQ(cloud::path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // Escaping works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
  // escapes.
  EXPECT_EQ(cloud::path_segment("\xC3\xA9"), "%C3%A9");
}

TEST_F(CloudClient, EmptyTwoHundredFailsWhereAValueIsExpectedAndSucceedsWhereNot) {
  server.reply(200, "");
  auto r = all_five();
  // These three decode the body, and empty text is not JSON. The error has status 0 even though
  // the server answered 200, so it reads as a network error and not as a refusal.
  for (const char* name : {"get_auth", "post_auth_json", "post_auth_dev"}) {
    EXPECT_FALSE(r[name].ok) << name;
    EXPECT_EQ(r[name].status, 0) << name;
    EXPECT_THAT(r[name].message, StartsWith("network error: ")) << name;
  }
  EXPECT_TRUE(r["post_auth"].ok);
  EXPECT_TRUE(r["delete_auth"].ok);
}

TEST_F(CloudClient, NullDecodesToNullAndRequestsCarryTokenBodyAndDeviceHeader) {
  server.reply(200, "null");
  // Keys are given out of order at both levels, so the body check below proves that sorting
  // reaches nested objects as well.
  auto got = cloud::post_auth_dev("/sync?x=1", "tok-1", "mac-abc", json::Value{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_null());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The request path is appended to the base URL's /api prefix, and its query string goes through
  // unescaped.
  EXPECT_EQ(seen[0].path, "/api/sync?x=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("X-Kelvane-Device-Id"), "mac-abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":{"b":3,"y":2},"z":1})");
}

TEST_F(CloudClient, ErrorRepliesCarryStatusCodeAndTheTokenTheyWereSentWith) {
  server.reply(422, R"({"error":"nope","code":"BAD"})");
  auto r = cloud::get_auth("/x", "tok-9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 422);
  EXPECT_EQ(r.error().message, "nope");
  EXPECT_EQ(r.error().code, "BAD");
  // The error keeps the token of its own request, here "tok-9", so a caller can tell which token
  // the reply was about.
  EXPECT_EQ(r.error().sent_token, "tok-9");
  // post_auth reads the body of a failure, though never of a success.
  auto p = cloud::post_auth("/x", "tok-9", json::Value::object());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "nope");
}

TEST_F(CloudClient, RedirectsAreNotFollowed) {
  server.on([&](const httplib::Request&, httplib::Response& res, HttpsTestServer&) {
    res.status = 302;
    res.set_header("Location", "https://example.invalid/steal");
  });
  auto r = cloud::get_auth("/x", "tok");
  ASSERT_FALSE(r.has_value());
  // Status 302 is the real proof here. The reserved .invalid host never resolves, so following the
  // redirect would end in a network error with status 0, and this server would still have seen one
  // request.
  EXPECT_EQ(r.error().status, 302);
  EXPECT_EQ(r.error().message, "HTTP 302");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(CloudClient, NoStatusWithinTheBoundFailsEveryFunction) {
  // The stall of 1500 ms is five times this bound, so each call has to give up before the handler
  // produces its otherwise valid reply.
  use(server.base_url(), testsupport::shared_certificates().ca_pem, 300ms);
  server.on([](const httplib::Request&, httplib::Response& res, HttpsTestServer& s) {
    s.stall(1500ms);
    res.set_content("{}", "application/json");
  });
  for (const auto& [name, o] : all_five()) {
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(o.status, 0) << name;
    EXPECT_THAT(o.message, StartsWith("network error: ")) << name;
  }
}

TEST_F(CloudClient, StalledBodyAfterATwoHundredStatus) {
  // Long enough for a handshake on a loaded machine; the body never comes before the server ends.
  use(server.base_url(), testsupport::shared_certificates().ca_pem, 1500ms);
  server.on([](const httplib::Request&, httplib::Response& res, HttpsTestServer& s) {
    res.status = 200;
    // A chunked provider runs after the handler has returned, once the status and headers are
    // ready to go out, which is how the status arrives without a body. It captures the server
    // object itself and no local of the handler, since those are gone by then.
    res.set_chunked_content_provider("application/json", [&s](std::size_t, httplib::DataSink&) {
      s.stall();
      return false;
    });
  });
  auto r = all_five();
  for (const char* name : {"get_auth", "post_auth_json", "post_auth_dev"}) {
    EXPECT_FALSE(r[name].ok) << name;
    EXPECT_EQ(r[name].status, 0) << name;
  }
  // Neither function needs the body of a success, so the 200 status settles the result even though
  // the body never finishes.
  EXPECT_TRUE(r["post_auth"].ok);
  EXPECT_TRUE(r["delete_auth"].ok);
}

TEST_F(CloudClient, TrustsTheExtraRootAndNothingElse) {
  server.reply(200, "{}");
  // The success comes first to show that the server and its certificate work, so the failures
  // below can be put down to the changed root.
  EXPECT_TRUE(cloud::get_auth("/x", "tok").has_value());

  use(server.base_url(), std::nullopt, 2000ms);
  auto untrusted = cloud::get_auth("/x", "tok");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().status, 0);
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate"));

  testsupport::TempDir other;
  // A valid root from an unrelated CA must not help: supplying some extra root is not enough, it
  // has to be the one that signed the server's certificate.
  const auto stranger = testsupport::make_certificates(other.path(), "Another CA");
  use(server.base_url(), stranger.ca_pem, 2000ms);
  EXPECT_FALSE(cloud::get_auth("/x", "tok").has_value());
  EXPECT_EQ(server.seen().size(), 1u);  // only the trusted request got through
}

TEST_F(CloudClient, RefusesPlainHttpBadHeadersAndUnreadableRoots) {
  auto http = cloud::Client::make({"http://127.0.0.1:" + std::to_string(server.port()) + "/api", std::nullopt, 1000ms});
  ASSERT_FALSE(http.has_value());
  EXPECT_THAT(http.error(), HasSubstr("invalid base URL"));
  // Unlike make, fallback hands back a client even for a plain HTTP URL. The refusal then comes
  // from send, as a network error.
  auto fallback = cloud::Client::fallback("http://127.0.0.1:" + std::to_string(server.port()) + "/api");
  auto sent = fallback->send("GET", "/x", {{"Authorization", "Bearer tok"}}, std::nullopt,
                             cloud::Client::BodyMode::read);
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().message, StartsWith("network error: "));

  testsupport::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // make reads the file.
  std::ofstream(dir.path() / "bad.pem") << "not a certificate";
  auto bad_root = cloud::Client::make({server.base_url(), dir.path() / "bad.pem", 1000ms});
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_THAT(bad_root.error(), HasSubstr("cannot read root certificate"));

  // With a good reply ready, a request that slipped past the header check would succeed and show
  // up in seen().
  server.reply(200, "{}");
  // The explicit length 7 keeps the NUL and the x after it. Built from the bare literal, the
  // string would stop at "mac-1" and be a valid header value.
  for (const std::string& id : std::vector<std::string>{"mac-1\r\nX-Injected: yes", std::string("mac-1\0x", 7), "mac-1\nx"}) {
    auto r = cloud::post_auth_dev("/x", "tok", id, json::Value::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "network error: invalid header value");
  }
  EXPECT_FALSE(cloud::get_auth("/x", "tok\r\nX: y").has_value());
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(CloudClient, DotSegmentsTravelEncoded) {
  server.reply(204, "");
  ASSERT_TRUE(cloud::delete_auth("/devices/" + cloud::path_segment(".."), "tok").has_value());
  ASSERT_TRUE(cloud::delete_auth("/devices/" + cloud::path_segment("."), "tok").has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Both the client and the server's record must leave the escapes undecoded for this to match.
  EXPECT_EQ(seen[0].path, "/api/devices/%2E%2E");
  EXPECT_EQ(seen[1].path, "/api/devices/%2E");
}

TEST_F(CloudClient, SequentialRequestsShareOneConnection) {
  server.reply(200, R"({"ok":true})");
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(cloud::get_auth("/x", "tok").has_value());
  // This has to stay last. Placed before the loop, it would end the connection and the next
  // request would open a second one.
  ASSERT_TRUE(cloud::delete_auth("/x", "tok").has_value());  // a 2xx with a body ends its connection
  EXPECT_EQ(client->connections_opened(), 1u);
}

TEST_F(CloudClient, CancelHookAbortsARequest) {
  server.on([](const httplib::Request&, httplib::Response& res, HttpsTestServer& s) {
    s.stall(3000ms);
    res.set_content("{}", "application/json");
  });
  // Written by the canceller thread and read through the hook while the request runs, hence
  // atomic.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  cloud::RequestOptions options;
  options.cancelled = [&] { return cancel.load(); };
  auto r = cloud::get_auth("/x", "tok", options);
  // Join before any ASSERT: a fatal assertion returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  // Cancelling at 100 ms comes well before the 2000 ms bound and the 3000 ms stall, and the exact
  // message tells it apart from a timeout.
  EXPECT_EQ(r.error().message, "network error: request cancelled");
  // The handle that was cancelled serves the next request.
  server.release();
  server.reply(200, "{}");
  // The flag is still true, but this call passes no options, so no hook is consulted.
  EXPECT_TRUE(cloud::get_auth("/x", "tok").has_value());
}

}  // namespace
