/*
 * Checks the page server through real HTTP requests on the loopback address, looking at status
 * codes, reply bodies and the upload folder on disk. The fixture starts a fresh server with a
 * small upload limit for each test, and request() sends one blocking request to it. The server
 * answers while the test thread is blocked, so no test has to run a loop. Uploads carry the
 * server's own origin, while the plain page requests send none.
 */
#include "pv/ui/page_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

namespace pv::ui {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Opens a new connection for each call. An empty origin leaves the header out altogether instead
// of sending it empty.
Reply request(uint16_t port, http::verb method, const std::string& target, const std::string& body = {},
              const std::string& origin = {}) {
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.body() = body;
  // Derives the content length from the body, so it follows the assignment.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  // With an error code the read does not throw; the reply holds whatever was parsed by then.
  http::read(sock, buf, res, ec);
  return Reply{res.result_int(), res.body()};
}

class UiPageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PageServerOptions o;
    // Small enough for the tests to send bodies just at and just over the limit.
    o.max_upload_bytes = 1000;
    auto s = PageServer::start(o);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server
    // without checking it.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(s).value();
    // The port is known only once the server has started.
    origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // The name is not encoded here; callers write it ready for a URL, as in "rapport%20final.txt".
  std::string upload_target(const std::string& name) { return "/upload?t=" + server->token() + "&name=" + name; }
  // Owned through a pointer so that a test can end the server early with reset() and look at what
  // remains.
  std::unique_ptr<PageServer> server;
  std::string origin;
};

// The same path gives 403 without the token and 200 with it. The DELETE carries a valid token, so
// its 405 comes from the method alone.
TEST_F(UiPageServerTest, ServesThePageWithTheTokenOnly) {
  EXPECT_EQ(request(server->port(), http::verb::get, "/").status, 403u);
  auto page = request(server->port(), http::verb::get, "/?t=" + server->token());
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/client.js?t=" + server->token()), std::string::npos);
  // regex_match has to cover the whole address, so anything after the 48 hexadecimal digits would
  // fail.
  EXPECT_TRUE(std::regex_match(server->url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{48}")));
  auto script = request(server->port(), http::verb::get, "/client.js?t=" + server->token());
  EXPECT_EQ(script.body, page_client_script());
  EXPECT_EQ(request(server->port(), http::verb::delete_, "/?t=" + server->token()).status, 405u);
}

TEST_F(UiPageServerTest, UploadsLandInAPrivateFolderAndAreTakenOnce) {
  auto dir = server->upload_dir();
  // The mask leaves only the nine permission bits, so a set-group bit inherited from the parent
  // folder does not upset the comparison.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto r = request(server->port(), http::verb::post, upload_target("rapport%20final.txt"), "contenu", origin);
  ASSERT_EQ(r.status, 200u) << r.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("\"id\":\"([^\"]+)\"")));
  // m points into r.body, so r must stay alive and unchanged while the id is used.
  auto path = server->take_upload(m[1]);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "rapport final.txt");
  // Two levels up, because every upload gets a folder of its own and the file can keep its name.
  EXPECT_EQ(path->parent_path().parent_path(), dir);
  std::ifstream in(*path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "contenu");
  EXPECT_FALSE(server->take_upload(m[1]).has_value()) << "an upload id is used once";
  EXPECT_FALSE(server->take_upload("u-unknown").has_value());
}

TEST_F(UiPageServerTest, UploadsOverTheLimitAreRefusedAndLeaveNothing) {
  // One byte over the fixture's limit of 1000.
  auto r = request(server->port(), http::verb::post, upload_target("gros.bin"), std::string(1001, 'x'), origin);
  EXPECT_EQ(r.status, 413u);
  // Only regular files are counted, so an empty folder left behind would not fail the test.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(server->upload_dir()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
  // Exactly at the limit is fine.
  EXPECT_EQ(
      request(server->port(), http::verb::post, upload_target("juste.bin"), std::string(1000, 'x'), origin).status,
      200u);
}

TEST_F(UiPageServerTest, TheUploadFolderGoesWithTheServer) {
  // Copied first, since the server cannot be asked once it is gone.
  auto dir = server->upload_dir();
  // Makes sure the folder holds a file, so the server has to remove more than an empty directory.
  ASSERT_EQ(request(server->port(), http::verb::post, upload_target("a.txt"), "a", origin).status, 200u);
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Messages still waiting to go out when the server ends go with it: the
// server closes its port and frees what it held.
TEST_F(UiPageServerTest, MessagesLeftUnsentGoWithTheServer) {
  const uint16_t port = server->port();
  // No page is connected, so nobody takes these messages and they are still held at the reset.
  for (int i = 0; i < 10000; ++i) server->send("message " + std::to_string(i));
  server.reset();
  boost::asio::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  // The error code form turns a refused connection into a value to check instead of an exception.
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "the ended server's port still takes connections";
}

}  // namespace
}  // namespace pv::ui
