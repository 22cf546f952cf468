/*
 * Runs a page host on a loopback port and plays the browser against it from a second thread. That
 * thread opens the websocket, finds the drop zone in the snapshot, uploads two files over HTTP,
 * announces a native path for one of them and then sends a drop event naming three files. The
 * uploads and the native path come before the event, because the event refers to them. Meanwhile
 * the main thread runs the UI loop until the page thread posts a stop, then checks the rendered
 * text and the upload folder.
 */
#include "pv/ui/app.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <regex>
#include <thread>

namespace pv::ui {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Shows the paths the drop event carries, each closed by a semicolon, after "got:", which is the
// text the test searches for.
Element DropZone(Scope& cx) {
  auto files = cx.use_signal(std::string());
  return div()
      .cls("zone")
      .on_drop([files](Event& e) {
        // Collected in a local and written once, so a drop replaces the earlier list with a single
        // write.
        std::string all;
        for (auto& f : e.files) all += f + ";";
        files.set(all);
      })
      .child(span().text("got:" + files.get()));
}

// Posts one file on a connection of its own and returns the id from the JSON reply, or an empty
// string if the reply has none. The name goes into the query as it is, so it must already be
// URL-encoded. Connection and read errors are thrown.
std::string upload(uint16_t port, const std::string& token, const std::string& name, const std::string& body) {
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, "/upload?t=" + token + "&name=" + name, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets the content length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  std::smatch m;
  // The match holds iterators into the searched string, so the body needs a named copy that lives
  // as long as m.
  std::string b = res.body();
  return std::regex_search(b, m, std::regex("\"id\":\"([^\"]+)\"")) ? m[1].str() : "";
}

TEST(UiPageHost, DropsPreferNativePathsAndFallBackToUploadedCopies) {
  // Declared before the host, so it is destroyed after it.
  UiLoop loop;
  auto started = PageHost::start(loop, component(DropZone));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto host = std::move(started).value();
  const uint16_t port = host->server().port();
  const std::string token = host->server().token();
  const auto uploads = host->server().upload_dir();

  // Written by the page thread and read here only after join(), which is why no lock is needed.
  std::string rendered, failure;
  // An exception leaving a thread function would end the whole program, so failures are kept as
  // text and checked on the main thread.
  std::thread page([&] {
    try {
      boost::asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      // Must be set before the handshake, since it edits the upgrade request the handshake sends.
      ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
        req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
      }));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?t=" + token);
      beast::flat_buffer buf;
      ws.read(buf);
      std::string snapshot = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      std::smatch m;
      // Looks for the listen edit: ["l",5,["drop"] would give 5 as the id to put in the event's
      // path.
      if (!std::regex_search(snapshot, m, std::regex("\\[\"l\",([0-9]+),\\[\"drop\"\\]")))
        throw std::runtime_error("no drop zone in " + snapshot);
      std::string zone = m[1];
      std::string a = upload(port, token, "a.txt", "copie a");
      std::string b = upload(port, token, "b.txt", "copie b");
      // Only a.txt gets a native path, so b.txt has to fall back on its upload.
      host->add_native_drop({"/vrai/dossier/a.txt"});
      ws.write(boost::asio::buffer("{\"t\":\"ev\",\"type\":\"drop\",\"seq\":1,\"path\":[" + zone +
                                   "],\"files\":[{\"name\":\"a.txt\",\"upload\":\"" + a +
                                   "\"},{\"name\":\"b.txt\",\"upload\":\"" + b +
                                   "\"},{\"name\":\"refusé.bin\",\"upload\":\"\"}]}"));
      // The runtime's first render may reach the page just before its
      // snapshot; the answer to the drop is the frame that acknowledges it.
      for (int frame = 0; frame < 8 && rendered.find("[\"k\",1]") == std::string::npos; ++frame) {
        // Each frame replaces the one before, so after the loop rendered holds just the
        // acknowledging frame, or the eighth if none came.
        ws.read(buf);
        rendered = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Outside the try block, so the loop ends after a failure too; otherwise run() would not
    // return.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  // Joined before the first assertion: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the program.
  page.join();
  ASSERT_EQ(failure, "");
  // a.txt: the native path; b.txt: its uploaded copy; the refused file: nothing.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rendered, m, std::regex("got:([^\"]*)"))) << rendered;
  std::string got = m[1];
  // Each upload sits in a numbered folder, and b.txt was the second one sent.
  std::string expected_b = (uploads / "2" / "b.txt").string();
  EXPECT_EQ(got, "/vrai/dossier/a.txt;" + expected_b + ";");
  EXPECT_FALSE(std::filesystem::exists(uploads / "1")) << "the unused copy of a.txt is removed";
  EXPECT_TRUE(std::filesystem::exists(expected_b));
  EXPECT_NE(rendered.find("[\"k\",1]"), std::string::npos) << "the render answers the page's event 1";
}

}  // namespace
}  // namespace pv::ui
