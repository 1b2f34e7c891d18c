// The front on its own, with handlers of the test's making.
#include <stdexcept>

#include "front.h"
#include "raw_client.h"
#include "test_support.h"
#include "tls.h"

#include <gtest/gtest.h>

namespace cloudtest {
namespace {

TEST(Front, WhatAHandlerThrowsNeverReachesTheReply) {
  testsupport::TempDir tmp;
  auto tls = kelvane_cloud::ensure_tls(tmp.path());
  ASSERT_TRUE(tls) << tls.error();
  kelvane_cloud::Front front({.workers = 2});
  ASSERT_TRUE(front.load_certificate(tls->server_certificate, tls->server_key));
  front.Get("/throws", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("secret detail of the failure");
  });
  front.Get("/fine", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  auto port = front.bind(0);
  ASSERT_TRUE(port) << port.error();
  front.start();

  auto t = open_tls(*port);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->send("GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto failed = t->reply();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.head.find("secret"), std::string::npos) << failed.head;
  EXPECT_EQ(failed.body.find("secret"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("INTERNAL"), std::string::npos) << failed.body;
  // The connection goes on with the next request.
  auto fine = t->reply();
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "ok");
}

}  // namespace
}  // namespace cloudtest
