// The room transport against the real kelvane-cloud program over TLS: a room created, read and its
// first events page read, and a held room read cut short by a token change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud/client.h"
#include "friend_focus/records.h"
#include "friend_focus/transport.h"
#include "src/friend_focus/friend_focus_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real kelvane-cloud process for each test and talks to it through two clients: the
// configured one carries the room requests, while control_ seeds users, scripts routes and reads
// the request log. SetUp goes in a fixed order: spawn the service, wait for its facts file, build
// both clients from it, then seed a user and sign in. request() acts as that user, and received()
// tells a test when the service has seen a given GET, so that a test can act while the request is
// still open.
class StudyRoomCloud : public testsupport::RoomFixture {
 protected:
  void SetUp() override {
    RoomFixture::SetUp();
    const fs::path state = dir.path() / "cloud";
    const fs::path log = dir.path() / "cloud.log";
    service_ = testsupport::spawnWithHome(KELVANE_BINARY_DIR "/bin/kelvane-cloud",
                                          {"--state", state.string(), "--port", "0", "--test-control"}, dir.path(),
                                          log);
    ASSERT_GT(service_, 0);
    // The service is started with port 0, so its address is known only from this file. The wait is
    // at most 800 × 25 ms, about 20 s.
    const fs::path facts_file = state / "service.json";
    for (int i = 0; i < 800 && !fs::exists(facts_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(facts_file)) << "kelvane-cloud did not start";
    std::ifstream in(facts_file);
    const auto facts = json::Value::parse(in);
    const std::string base = facts["baseUrl"];
    const fs::path ca = facts["caCertificate"].get<std::string>();
    auto api = cloud::Client::make({base, ca, 20'000ms});
    ASSERT_TRUE(api.has_value()) << api.error();
    cloud::configure(*api);
    // The control paths lie beside /api and not under it, so the last four characters of the base
    // URL are cut off.
    auto control = cloud::Client::make({base.substr(0, base.size() - 4), ca, 20'000ms});
    ASSERT_TRUE(control.has_value()) << control.error();
    control_ = *control;
    fake.app.manage(std::make_shared<friend_focus::RoomRuntime>());

    auto seeded = control_->send("POST", "/__test/seed", {},
                                 R"({"users":[{"email":"ann@example.com","password":"pw-12345678"}]})",
                                 cloud::Client::BodyMode::read);
    ASSERT_TRUE(seeded.has_value());
    ASSERT_EQ(seeded->status, 200) << seeded->body;
    const auto user = json::Value::parse(seeded->body)["users"][0];
    user_ = user["id"];
    sign_in(user_, user["token"]);
  }
  void TearDown() override {
    // TearDown also runs after SetUp stopped at a failed assertion, so control_ may still be null
    // here and service_ may still be -1. Scripted routes are removed while the service can still
    // answer.
    if (control_) (void)control_->send("DELETE", "/__test/routes", {}, std::nullopt, cloud::Client::BodyMode::read);
    cloud::configure(nullptr);
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      int status = 0;
      ::waitpid(service_, &status, 0);
    }
    RoomFixture::TearDown();
  }

  // Without a body the request goes out as a GET, which is what received() looks for.
  cloud::RoomRequestResult request(const std::string& path, std::optional<json::Value> body = std::nullopt) {
    return cloud::friend_focus_request(fake.app, user_, path, body);
  }
  // Waits (bounded) until the service has received a GET of `path`; the last log otherwise.
  ::testing::AssertionResult received(const std::string& path) {
    std::string last;
    // The pauses add up to 250 × 20 ms, or 5 s, and the time of the log requests comes on top.
    for (int i = 0; i < 250; ++i) {
      auto log = control_->send("GET", "/__test/requests", {}, std::nullopt, cloud::Client::BodyMode::read);
      last = log ? std::to_string(log->status) + " " + log->body : log.error().message;
      if (log && log->status == 200) {
        // The parsed document has a name so that it outlives the loop over its requests.
        const json::Value doc = json::Value::parse(log->body);
        for (const auto& r : doc["requests"])
          if (r["method"] == "GET" && r["path"] == "/api" + path) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "not received; the log: " << last.substr(0, 2000);
  }

  pid_t service_ = -1;
  std::shared_ptr<cloud::Client> control_;
  std::string user_;
};

TEST_F(StudyRoomCloud, ARoomIsCreatedReadAndItsEventsPaged) {
  auto created = request("/friend-focus/rooms", json::Value{{"durationMinutes", 25}, {"hardLock", true},
                                                            {"name", "Revision"}, {"displayName", "Ann"}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  auto room = friend_focus::room_from(*created);
  ASSERT_TRUE(room.has_value()) << room.error();
  EXPECT_EQ(room->status, "waiting");
  EXPECT_EQ(room->name, "Revision");
  EXPECT_TRUE(room->me.is_host);
  ASSERT_TRUE(friend_focus::code(room->invite_code).has_value());

  auto read = request("/friend-focus/rooms/" + room->id);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The whole record is compared, so a field that differs between the answer to the creation and
  // the later read fails the test.
  EXPECT_EQ(friend_focus::room_from(*read), room);

  auto events = request("/friend-focus/rooms/" + room->id + "/events");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  auto page = friend_focus::read_room_events_page(*events);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_TRUE(page->events.empty());
  // Even an empty page carries a cursor. It is checked before it goes into the next query string,
  // which must again give a readable page.
  ASSERT_TRUE(friend_focus::valid_cursor(page->next_cursor)) << page->next_cursor;
  auto next = request("/friend-focus/rooms/" + room->id + "/events?after=" + page->next_cursor);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_TRUE(friend_focus::read_room_events_page(*next).has_value());
}

TEST_F(StudyRoomCloud, AHeldReadIsCutShortByATokenChange) {
  auto created = request("/friend-focus/rooms", json::Value{{"durationMinutes", 25}, {"hardLock", false}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const std::string path = "/friend-focus/rooms/" + friend_focus::room_from(*created)->id;
  // The route holds a single GET of this room. With times at 1 the hang is used up by the first
  // read, so the last read of the test gets a normal answer.
  auto scripted = control_->send("POST", "/__test/routes", {},
                                 json::dump_compact(json::Value{{"path", "/api" + path}, {"method", "GET"},
                                                                {"hang", true}, {"times", 1}}),
                                 cloud::Client::BodyMode::read);
  ASSERT_TRUE(scripted && scripted->status == 200);

  auto held = std::async(std::launch::async, [&] { return request(path); });
  // The change must come after the service has the request; otherwise it could precede the read
  // and interrupt nothing. If this assertion fails, the future's destructor still waits for the
  // request to end.
  ASSERT_TRUE(received(path));
  // A timeout here shows that the read is really being held, so its end further down comes from
  // the invalidation and not from a quick answer.
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  friend_focus::invalidate_transport(fake.app);
  ASSERT_EQ(held.wait_for(3s), std::future_status::ready) << "well inside the 4 s limit";
  EXPECT_EQ(held.get().error(), (cloud::RoomRequestError{0, "Room refresh interrupted."}));
  EXPECT_TRUE(request(path).has_value()) << "a read begun after the wake-up runs";
}

}  // namespace
