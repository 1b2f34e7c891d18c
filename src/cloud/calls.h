// The page's other calls to the cloud service: the feedback board, the onboarding answers, the
// onboarding funnel and the end of a focus session. Each is a stateless forwarder that reads the
// session token anew, sends one request (the session end: up to three), and turns the answer into
// the command's reply or error text.
//
// Contract for callers:
// - The feedback commands fail with "not_authenticated" without a token and send nothing; their
//   failures go through map_api_err (a 401 ends the session, 403 "EMAIL_NOT_VERIFIED" tells the
//   page). An id is always one encoded path segment, dots included.
// - `onboarding_submit` answers an `OnboardingOutcome` for every refusal and for an unreachable
//   service; it fails only when an accepted answer is not JSON. Its 401 and gone-account answers
//   end the session only while the token it sent is still the stored one.
// - `funnel_track` never fails and carries no token.
// - `focus_session_end` gives up quietly (null) when the token disappears or changes under it.
// - All block on the network: run them as runtime tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace cloud {

// "new" exactly selects the newest first; anything else the most voted.
std::string feedback_list_path(std::string_view sort);
// The reason as sent: white space trimmed, then the first 500 scalar values.
std::string feedback_reason(std::string_view reason);
// "desk-" + nanoseconds since 1970 at `now` (0 before 1970).
std::string client_request_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::expected<json::Value, std::string> feedback_list(const shell::AppHandle& app, std::string_view sort);
std::expected<json::Value, std::string> feedback_vote(const shell::AppHandle& app, std::string_view id);
std::expected<void, std::string> feedback_unvote(const shell::AppHandle& app, std::string_view id);
std::expected<void, std::string> feedback_report(const shell::AppHandle& app, std::string_view id,
                                                 std::string_view reason);
std::expected<void, std::string> feedback_submit(const shell::AppHandle& app, std::string_view title,
                                                 std::string_view body);

// {kind, ...}: "ok" {record}, "ageBelowMinimum" {minAge}, "offline", "error" {message, permanent}.
std::expected<json::Ordered, std::string> onboarding_submit(const shell::AppHandle& app, json::Value body);

bool funnel_track(const shell::AppHandle& app, json::Value body);

// The bounds of the session end; the program uses the defaults, tests run them in milliseconds.
struct SessionEndTimings {
  int attempts = 3;
  std::chrono::milliseconds bound{4000};  // one attempt at most
  std::chrono::milliseconds pause{1000};  // between two attempts
  std::function<void(std::chrono::milliseconds)> sleep;  // nothing: the calling thread sleeps
};
std::expected<void, std::string> focus_session_end(const shell::AppHandle& app, std::string_view session_id,
                                                   const SessionEndTimings& timings = {});

}  // namespace cloud
