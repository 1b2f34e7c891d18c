// The devices of an account: registration, the slot limit, the list and removal, and that no
// account reaches another's devices.
#include "cloud_fixture.h"

namespace cloudtest {
namespace {

// Drives the /devices endpoints through the fixture's api helper and judges them by status code
// and JSON body. Each test seeds its own accounts, and the token sent with a request decides whose
// devices it touches. Changes made by POST or DELETE are mostly confirmed by a later GET of the
// list, whose entries are read by position in registration order. Time comes from the fixture's
// now_ms, so expected timestamps are exact and move only when a test advances it.
class DevicesTest : public CloudTest {};

TEST_F(DevicesTest, RegistrationListsTheDeviceWithItsFields) {
  Res login;
  seed("d@example.com");
  // Signs in over the API instead of using a seeded token, because the device header sent here is
  // what ties the session to mac-one. The later list request carries only the token, yet must
  // still mark that device as current.
  login = api("POST", "/auth/login", Json{{"email", "d@example.com"}, {"password", "password-123"}}, "",
              {{"X-Kelvane-Device-Id", "mac-one"}});
  std::string token = login.body["token"];
  Json body = device_body("mac-one");
  body["model"] = "MacBookPro18,3";
  body["osVersion"] = "14.5";
  ASSERT_EQ(api("POST", "/devices", body, token).status, 201);
  ASSERT_EQ(api("POST", "/devices", device_body("mac-two", "Other Mac"), token).status, 201);

  Res list = api("GET", "/devices", std::nullopt, token);
  ASSERT_EQ(list.status, 200);
  // No slot count was passed to seed, so 3 is the default; the next test passes 2 and reads 2
  // back.
  EXPECT_EQ(list.body["max"], 3);
  ASSERT_EQ(list.body["devices"].size(), 2u);
  const Json& one = list.body["devices"][0];
  EXPECT_EQ(one["deviceId"], "mac-one");
  EXPECT_EQ(one["name"], "Study Mac");
  EXPECT_EQ(one["platform"], "macos");
  EXPECT_EQ(one["kind"], "desktop");
  EXPECT_EQ(one["model"], "MacBookPro18,3");
  EXPECT_EQ(one["osVersion"], "14.5");
  EXPECT_EQ(one["lastSeenAt"], "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(one["id"].get<std::string>().size(), 24u);
  // The device that signed in with this token is the current one.
  EXPECT_EQ(one["isCurrent"], true);
  EXPECT_EQ(list.body["devices"][1]["isCurrent"], false);
  EXPECT_EQ(list.body["devices"][1]["model"], nullptr);
}

TEST_F(DevicesTest, SlotLimitRefusesNewDevicesButNotKnownOnes) {
  auto user = seed("full@example.com", true, 2);
  ASSERT_EQ(api("POST", "/devices", device_body("a"), user.token).status, 201);
  ASSERT_EQ(api("POST", "/devices", device_body("b"), user.token).status, 201);
  Res third = api("POST", "/devices", device_body("c"), user.token);
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(third.body["code"], "DEVICE_LIMIT_REACHED");
  // Registering a known device again refreshes it (its name and last seen time).
  now_ms += 60'000;
  // Both slots are taken, so this passes only if a known id skips the limit check. Status 200
  // instead of 201 tells a refresh from a new entry.
  ASSERT_EQ(api("POST", "/devices", device_body("a", "Renamed"), user.token).status, 200);
  Res list = api("GET", "/devices", std::nullopt, user.token);
  EXPECT_EQ(list.body["devices"][0]["name"], "Renamed");
  EXPECT_EQ(list.body["devices"][0]["lastSeenAt"], "2027-01-15T08:01:00.000Z");
  EXPECT_EQ(list.body["max"], 2);

  // A slot count of -1 means no limit, which the list reports as a null max.
  auto unlimited = seed("many@example.com", true, -1);
  EXPECT_EQ(api("GET", "/devices", std::nullopt, unlimited.token).body["max"], nullptr);
}

TEST_F(DevicesTest, ARequestNamingItsDeviceKeepsItsLastSeenTimeToTheSecond) {
  auto user = seed("seen@example.com");
  const std::map<std::string, std::string> as_mac{{"X-Kelvane-Device-Id", "mac"}};
  ASSERT_EQ(api("POST", "/devices", device_body("mac"), user.token).status, 201);
  // Sends no device header, so reading the time does not itself refresh it.
  auto last_seen = [&] {
    return api("GET", "/devices", std::nullopt, user.token).body["devices"][0]["lastSeenAt"].get<std::string>();
  };
  const std::string registered = last_seen();
  struct Step {
    std::int64_t advance_ms;
    const char* expected;  // nullptr: unchanged since registration
  };
  // The steps add up: 400 ms, then 999 ms, leave the stored time alone; 1000 ms reaches a full
  // second and is written. The last step lands at 62,500 ms, stored as 08:01:02.500, so the time
  // is kept to the millisecond and only the writes are spaced out.
  for (const Step& step : {Step{400, nullptr}, Step{599, nullptr}, Step{1, "2027-01-15T08:00:01.000Z"},
                           Step{61'500, "2027-01-15T08:01:02.500Z"}}) {
    now_ms += step.advance_ms;
    ASSERT_EQ(api("GET", "/me", std::nullopt, user.token, as_mac).status, 200);
    EXPECT_EQ(last_seen(), step.expected ? std::string(step.expected) : registered) << step.advance_ms;
  }
}

TEST_F(DevicesTest, RegistrationBodiesAreChecked) {
  auto user = seed("bad@example.com");
  Json missing_name = device_body("x");
  missing_name.erase("name");
  Json bad_id = device_body("mac/one");
  // One character past the longest id accepted; 200 characters pass below.
  Json long_id = device_body(std::string(201, 'a'));
  Json wrong_kind = device_body("x");
  wrong_kind["model"] = 5;
  for (const Json& body : {missing_name, bad_id, long_id, wrong_kind}) {
    Res r = api("POST", "/devices", body, user.token);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body["code"], "INVALID_REQUEST");
  }
  EXPECT_EQ(api("POST", "/devices", device_body(std::string(200, 'a')), user.token).status, 201);
  // The body is valid, so the missing token alone causes the 401.
  EXPECT_EQ(api("POST", "/devices", device_body("x")).status, 401);
}

TEST_F(DevicesTest, RemovalByDeviceIdOrEntryIdAndOnlyOwnDevices) {
  auto owner = seed("owner@example.com");
  auto stranger = seed("stranger@example.com");
  api("POST", "/devices", device_body("mac-1"), owner.token);
  api("POST", "/devices", device_body("mac-2"), owner.token);
  // Index 1 is mac-2, so the two removals below take different devices, one by each kind of id.
  std::string entry_id = api("GET", "/devices", std::nullopt, owner.token).body["devices"][1]["id"];

  Res foreign = api("DELETE", "/devices/mac-1", std::nullopt, stranger.token);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body["code"], "DEVICE_NOT_FOUND");  // never ACCOUNT_NOT_FOUND

  // Also shows that the stranger's request removed nothing.
  EXPECT_EQ(api("DELETE", "/devices/mac-1", std::nullopt, owner.token).status, 200);
  EXPECT_EQ(api("DELETE", "/devices/" + entry_id, std::nullopt, owner.token).status, 200);
  EXPECT_EQ(api("GET", "/devices", std::nullopt, owner.token).body["devices"], Json::array());
  EXPECT_EQ(api("DELETE", "/devices/mac-1", std::nullopt, owner.token).status, 404);
}

TEST_F(DevicesTest, EncodedSegmentsStayOneLiteralSegment) {
  auto user = seed("enc@example.com");
  // Dots are legal in an id, unlike the slash refused in the registration checks, so these ids
  // must stay removable through the path.
  ASSERT_EQ(api("POST", "/devices", device_body(".."), user.token).status, 201);
  ASSERT_EQ(api("POST", "/devices", device_body("."), user.token).status, 201);
  // "%2E%2E" names the device "..", not the parent path; "%2F" never splits a segment.
  EXPECT_EQ(api("DELETE", "/devices/%2E", std::nullopt, user.token).status, 200);
  EXPECT_EQ(api("DELETE", "/devices/a%2Fb", std::nullopt, user.token).status, 404);
  EXPECT_EQ(api("DELETE", "/devices/%2E%2E", std::nullopt, user.token).status, 200);
  EXPECT_EQ(api("GET", "/devices", std::nullopt, user.token).body["devices"], Json::array());
  // A malformed escape is a bad request, while a well-formed name that matches no device is a 404.
  EXPECT_EQ(api("DELETE", "/devices/%zz", std::nullopt, user.token).status, 400);
}

}  // namespace
}  // namespace cloudtest
