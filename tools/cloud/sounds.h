// The focus sounds under /Sounds/: regular files inside the sounds folder and nothing else.
#pragma once

#include <filesystem>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvane_cloud {

// Answers a GET or HEAD of "/Sounds/<path>" from `dir`. Every segment of the path is opened
// without following a link and a dot-file is never served, so nothing outside the folder can be
// reached; a NUL anywhere in the path, also percent-encoded, and a bad encoding are 400.
void serve_sound(const std::filesystem::path& dir, const httplib::Request& req, httplib::Response& res);

// Answers with the regular file open at `fd` (taken over), which the front sends as the client
// reads it (Front::reply_with_file), never whole in memory; 404 when it is no regular file.
void send_file(httplib::Response& res, int fd, const char* content_type);

}  // namespace kelvane_cloud
