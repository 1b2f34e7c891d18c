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

// Streams the regular file open at `fd` (taken over, closed when the reply is done) as the reply,
// 64 KiB at a time, never whole in memory; a Range the front let through is answered 206.
void send_file(httplib::Response& res, int fd, const char* content_type);

}  // namespace kelvane_cloud
