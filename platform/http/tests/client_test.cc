/*
 * Tests the HTTP client against a fake service on this machine, together with the status texts,
 * error texts and charset decoding it relies on. A typical test sets replies on the service, sends
 * a Request through a Client, then checks both the result and the requests the service recorded.
 * Failures surface in two places: send reports what goes wrong up to the response head, while
 * text() and bytes() report what goes wrong in the body. Process-wide state is touched in one
 * test, which sets an extra CA and has to clear it again.
 */
#include "pv/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "fake_service/fake_service.h"
#include "send_here.h"

namespace pv::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using testing_support::run;
using testing_support::send;

// The limit covers the body as well as the head: tests below expect a timeout for a late head and
// for a late body.
Client client_with_timeout(std::chrono::milliseconds t) { return Client::with_timeout(t).value(); }

// 599 and 299 have no phrase of their own. They show that the number is kept and that no phrase is
// borrowed from the code's class.
TEST(Status, StandardReasonPhrases) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {413, "413 Payload Too Large"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {599, "599 <unknown status code>"},
               {299, "299 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_display(c.code), c.text) << c.code;
  EXPECT_FALSE(canonical_reason(599).has_value());
}

// The detail "x" must not appear in display, and an empty URL must drop the "for url" part. Only
// display_with_detail may add the cause.
TEST(ErrorText, PhraseAndUrl) {
  EXPECT_EQ(Error(ErrorKind::Builder, "", "x").display(), "builder error");
  EXPECT_EQ(Error(ErrorKind::Request, "http://h/", "x").display(), "error sending request for url (http://h/)");
  EXPECT_EQ(Error(ErrorKind::Redirect, "http://h/", "").display(), "error following redirect for url (http://h/)");
  EXPECT_EQ(Error(ErrorKind::Body, "http://h/a", "").display(), "request or response body error for url (http://h/a)");
  EXPECT_EQ(Error(ErrorKind::Decode, "http://h/a", "").display(), "error decoding response body for url (http://h/a)");
  EXPECT_EQ(Error(ErrorKind::Request, "http://h/", "refused").display_with_detail(),
            "error sending request for url (http://h/): refused");
}

// GoogleTest creates a new fixture object for each test, so each one starts with its own service,
// without replies or recorded requests from another.
class ClientTest : public ::testing::Test {
 protected:
  pvtest::FakeService fake;
};

TEST_F(ClientTest, PostsJsonWithHeadersAndReadsAnswer) {
  ClientOptions opts;
  opts.timeout = 5s;
  opts.user_agent = "Parlevox/1.0";
  Client client = Client::build(opts).value();
  // The accented letter is two bytes in UTF-8, so comparing the recorded body with this string
  // also shows that no bytes were changed on the way.
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"salut é"}]})";
  auto r =
      send(client, Request::post(fake.url("/v1/chat/completions")).header("Authorization", "Bearer k-1").json(body));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->status(), 200);
  EXPECT_TRUE(r->is_success());
  EXPECT_EQ(r->status_display(), "200 OK");
  EXPECT_THAT(r->text().value(), HasSubstr(R"("content":"salut é")"));
  EXPECT_EQ(r->header("content-type"), "application/json");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Parlevox/1.0");
  // An Expect header would ask the server for an interim answer before the body is sent, which
  // costs a wait with servers that do not give one.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

// Uses a default-constructed client, without Client::build, and checks that it adds nothing that
// would identify the program or the user.
TEST_F(ClientTest, DefaultClientSendsNoUserAgentAndNoCredential) {
  auto r = Client().send_blocking(Request::get(fake.url("/health")));
  ASSERT_TRUE(r.has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("Cookie"));
}

// The service parses the form back into parts, so the checks cover what was sent over the wire and
// not the Multipart object.
TEST_F(ClientTest, MultipartPartsKeepTheirOrderNamesAndTypes) {
  Multipart form;
  // The file content holds a zero byte, so its length of 6 is given. Taken as a C string it would
  // end after the 4 bytes of RIFF.
  ASSERT_TRUE(
      form.file("file", Bytes::copy_from(std::string_view("RIFF\0\x01", 6)), "audio.wav", "audio/wav").has_value());
  form.text("model", "whisper").text("language", "fr").text("response_format", "json");
  auto r =
      send(client_with_timeout(5s), Request::post(fake.url("/v1/audio/transcriptions")).multipart(std::move(form)));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->status(), 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only the start is compared, so the test does not depend on the boundary's value.
  EXPECT_THAT(*reqs[0].header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  const auto& parts = reqs[0].parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "audio.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].data, std::string("RIFF\0\x01", 6));
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].data, "whisper");
  // Plain text fields must carry neither a file name nor a type; the optionals tell absent from
  // empty.
  EXPECT_FALSE(parts[1].file_name.has_value());
  EXPECT_FALSE(parts[1].content_type.has_value());
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[3].name, "response_format");
  EXPECT_EQ(parts[3].data, "json");
}

// A type needs text on both sides of the slash, and a parameter needs a value: "audio/wav; x" is
// refused while "text/plain; charset=utf-8" passes. A refused file must leave the form without a
// part.
TEST(Multipart, RefusesInvalidContentType) {
  for (const char* bad : {"", "audio", "audio/", "/wav", "audio wav", "audio/wav; x"}) {
    Multipart form;
    auto r = form.file("file", Bytes(), "a.wav", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "builder error");
    EXPECT_TRUE(form.parts().empty());
  }
  for (const char* good : {"audio/wav", "application/pdf", "text/plain; charset=utf-8"}) {
    Multipart form;
    EXPECT_TRUE(form.file("file", Bytes(), "a", good).has_value()) << good;
  }
}

TEST_F(ClientTest, RefusedConnectionIsAConnectError) {
  // Nothing listens on this port, so the connection itself is refused and the error must be marked
  // as a connect error, not as a timeout.
  uint16_t port = pvtest::unused_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/embeddings";
  auto r = send(client_with_timeout(5s), Request::post(url).json("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
  EXPECT_EQ(r.error().display(), "error sending request for url (" + url + ")");
}

// The reply comes after 2000ms and the limit is 200ms, a margin wide enough for a slow machine.
// The text is the same as for other send failures, so only is_timeout tells them apart.
TEST_F(ClientTest, TimeLimitBeforeTheHeadIsATimeout) {
  fake.set_reply("GET", "/slow", pvtest::Reply::text(200, "late").after(2000ms));
  auto r = send(client_with_timeout(200ms), Request::get(fake.url("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_FALSE(r.error().is_connect());
  EXPECT_EQ(r.error().display(), "error sending request for url (" + fake.url("/slow") + ")");
}

// The connection was made and then lost before a head arrived, so the kind is Request and neither
// the connect nor the timeout flag is set.
TEST_F(ClientTest, ConnectionDroppedBeforeTheHeadIsASendError) {
  fake.set_reply("GET", "/drop", pvtest::Reply::dropped());
  auto r = send(client_with_timeout(5s), Request::get(fake.url("/drop")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Request);
  EXPECT_FALSE(r.error().is_timeout());
  EXPECT_FALSE(r.error().is_connect());
}

// A response head that arrives makes send succeed, even with status 500. The failure of the body
// is kept with the response and comes out when the body is read.
TEST_F(ClientTest, BodyFailuresAreReportedWhenTheBodyIsRead) {
  pvtest::Reply cut = pvtest::Reply::text(500, std::string(100, 'x'));
  // The body is 100 bytes long and the service stops after 10, so the client sees it end too
  // early.
  cut.cut_body_after = 10;
  fake.set_reply("GET", "/cut", cut);
  pvtest::Reply slow_body = pvtest::Reply::text(200, "corps");
  slow_body.body_delay = 2000ms;
  fake.set_reply("GET", "/slow-body", slow_body);

  // The 300ms limit leaves time for the head, which is sent at once, and runs out during the
  // 2000ms wait before the second body.
  Client client = client_with_timeout(300ms);
  auto r = send(client, Request::get(fake.url("/cut")));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->status(), 500);
  // Reading again must give the error again: text() is called twice and bytes() once on the same
  // response.
  ASSERT_FALSE(r->text().has_value());
  EXPECT_EQ(r->text().error().display(), "request or response body error for url (" + fake.url("/cut") + ")");
  EXPECT_FALSE(r->bytes().has_value());

  auto s = send(client, Request::get(fake.url("/slow-body")));
  ASSERT_TRUE(s.has_value()) << s.error().debug();
  EXPECT_EQ(s->status(), 200);
  ASSERT_FALSE(s->bytes().has_value());
  // A time limit that runs out during the body sets both marks, so callers can ask about the phase
  // and the cause separately.
  EXPECT_TRUE(s->bytes().error().is_body());
  EXPECT_TRUE(s->bytes().error().is_timeout());
}

TEST_F(ClientTest, LimitsInSecondsOfAnySizeLetAnAnswerArrive) {
  // Configuration files give limits as whole seconds; however large, a limit
  // must not turn into a short one.
  pvtest::Reply late = pvtest::Reply::text(200, "tard");
  // The delay makes the answer miss a limit that came out close to zero; an immediate reply could
  // slip in before it.
  late.delay = 150ms;
  fake.set_reply("GET", "/late", late);
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t seconds;
    std::chrono::milliseconds limit;
  };
  // Large values must stop at 2147483647 seconds. huge / 1000 + 1 is the smallest count whose
  // product with 1000 no longer fits in 64 bits: 18446744073709552 * 1000 would wrap around to
  // 384ms.
  const Case cases[] = {
      {0, 0ms},
      {30, 30000ms},
      {uint64_t(std::numeric_limits<int32_t>::max()), std::chrono::milliseconds(int64_t(2147483647) * 1000)},
      {huge / 1000 + 1, std::chrono::milliseconds(int64_t(2147483647) * 1000)},
      {huge, std::chrono::milliseconds(int64_t(2147483647) * 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(timeout_of_seconds(c.seconds), c.limit);
    // For 0 only the conversion is checked. From 30 upwards a real request has to succeed within
    // the limit.
    if (c.seconds < 30) continue;
    auto r = send(client_with_timeout(timeout_of_seconds(c.seconds)), Request::get(fake.url("/late")));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->text().value(), "tard");
  }
}

// These requests are refused before anything is sent. Control characters in a header value count
// as errors, since a newline would end the header line early.
TEST_F(ClientTest, BuilderErrors) {
  Client client = client_with_timeout(5s);
  struct Case {
    Request req;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Request::get(""), "builder error"});
  cases.push_back({Request::get("pas une url"), "builder error"});
  cases.push_back({Request::get(fake.url("/health")).header("Authorization", "Bearer a\nb"), "builder error"});
  cases.push_back(
      {Request::get(fake.url("/health")).header("Authorization", std::string("Bearer \x7f")), "builder error"});
  // This URL can be parsed and fails on its scheme, so the error names it. The URLs above that
  // cannot be parsed, and the bad header values, give an error without a URL.
  cases.push_back({Request::get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)"});
  for (auto& c : cases) {
    // Copied first because the request is moved into send, and the failure messages still need the
    // URL.
    std::string url = c.req.url;
    auto r = send(client, std::move(c.req));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().is_builder()) << url;
    EXPECT_EQ(r.error().display(), c.text) << url;
  }
  // A tab is allowed in a header value.
  EXPECT_TRUE(send(client, Request::get(fake.url("/health")).header("X-T", "a\tb")).has_value());
  // Only the request with the tab reached the service; the five refused ones were never sent.
  EXPECT_EQ(fake.request_count(), 1u);
}

// A URL that ends after the port is reported with the path "/" added. The port is unused so that
// the request fails and the error's URL can be read.
TEST_F(ClientTest, UrlWithoutPathIsShownWithSlash) {
  uint16_t port = pvtest::unused_port();
  auto r = send(client_with_timeout(5s), Request::get("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().url(), "http://127.0.0.1:" + std::to_string(port) + "/");
}

TEST(DecodeText, CharsetsBomAndReplacement) {
  // A lone E9 is no valid UTF-8 and becomes EF BF BD, the replacement character. The label
  // iso-8859-1 is read as windows-1252, so 93 becomes a curly quote. A byte order mark beats the
  // label and is removed; the UTF-16 sample needs its length of 6 because it contains zero bytes.
  // A sequence cut short, F0 9F 98 before z, gives one replacement, while C0 AF gives two because
  // neither byte can start a character.
  struct Case {
    std::string bytes;
    std::string charset;
    std::string text;
  } cases[] = {
      {"caf\xc3\xa9", "", "café"},
      {"caf\xe9", "", "caf\xEF\xBF\xBD"},
      {"caf\xe9", "iso-8859-1", "café"},
      {"\x93ok\x94", "windows-1252", "\xE2\x80\x9Cok\xE2\x80\x9D"},
      {"\x93ok\x94", "ISO-8859-1", "\xE2\x80\x9Cok\xE2\x80\x9D"},
      {"\xEF\xBB\xBFhi", "iso-8859-1", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {"caf\xc3\xa9", "x-unknown-charset", "café"},
      {"a\xF0\x9F\x98\x80z", "utf-8", "a\xF0\x9F\x98\x80z"},
      {"a\xF0\x9F\x98z", "utf-8", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.bytes;
  // The name comes back in lower case, without quotes, and ends at the next parameter. With no
  // charset the result is empty, which decode_text reads as UTF-8 when no byte order mark is
  // present.
  EXPECT_EQ(charset_of("text/html; charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(charset_of("text/html;charset=utf-8;q=1"), "utf-8");
  EXPECT_EQ(charset_of("text/html"), "");
}

// The same bytes are served twice with different types. Without a charset each E9 becomes a
// replacement character in text(), while bytes() returns the body as it came.
TEST_F(ClientTest, TextFollowsTheAnswerCharset) {
  fake.serve("/latin", pvtest::Reply::text(200, "\xe9t\xe9", "text/html; charset=ISO-8859-1"));
  fake.serve("/none", pvtest::Reply::text(200, "\xe9t\xe9", "text/html"));
  Client client = client_with_timeout(5s);
  EXPECT_EQ(send(client, Request::get(fake.url("/latin")))->text().value(), "été");
  EXPECT_EQ(send(client, Request::get(fake.url("/none")))->text().value(), "\xEF\xBF\xBDt\xEF\xBF\xBD");
  auto bytes = send(client, Request::get(fake.url("/none")))->bytes().value();
  EXPECT_EQ(bytes.view(), "\xe9t\xe9");
}

TEST_F(ClientTest, BlockingGetWithTimeLimit) {
  // The line end at the end of the body must survive, so callers that want a bare value have to
  // trim it themselves.
  fake.serve("/key", pvtest::Reply::text(200, "abc\r\n"));
  fake.serve("/never", pvtest::Reply::text(200, "x").after(3000ms));
  auto ok = blocking_get(fake.url("/key"), 2000ms);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text().value(), "abc\r\n");
  // A 404 is an answer, not a failure: the result holds a response and the caller has to check its
  // status.
  auto missing = blocking_get(fake.url("/absent"), 2000ms);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status(), 404);
  auto slow = blocking_get(fake.url("/never"), 200ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is_timeout());
  // An empty URL fails while the request is built, so the error is a builder error and not a
  // timeout.
  auto empty = blocking_get("", 200ms);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "builder error");
}

TEST_F(ClientTest, HeadOnlyAndBodyLimit) {
  fake.serve("/big", pvtest::Reply::text(200, std::string(10000, 'a')));
  Client client = client_with_timeout(5s);
  Request head = Request::get(fake.url("/big"));
  // The length comes from the response head, so it is known although no body is wanted. bytes()
  // must still succeed and not report a missing body.
  head.head_only = true;
  auto h = send(client, std::move(head));
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  EXPECT_EQ(h->status(), 200);
  EXPECT_EQ(h->content_length(), 10000u);
  EXPECT_TRUE(h->bytes().has_value());

  Request limited = Request::get(fake.url("/big"));
  // The limit applies to the body: send succeeds with the head and the error appears in bytes(),
  // with the limit of 100 named in its detail.
  limited.max_body_bytes = 100;
  auto l = send(client, std::move(limited));
  ASSERT_TRUE(l.has_value());
  ASSERT_FALSE(l->bytes().has_value());
  EXPECT_TRUE(l->bytes().error().is_body());
  EXPECT_THAT(l->bytes().error().detail(), HasSubstr("100"));

  Request enough = Request::get(fake.url("/big"));
  // The limit is inclusive: a body of exactly 10000 bytes passes a limit of 10000.
  enough.max_body_bytes = 10000;
  EXPECT_EQ(send(client, std::move(enough))->bytes()->size(), 10000u);
}

// A redirect to another scheme and one that leads back to itself must both end as redirect errors.
// For /loop it is the client's limit on redirects that ends the chase.
TEST_F(ClientTest, RedirectsOnlyToHttp) {
  fake.serve("/moved", pvtest::Reply::text(302, "").with_header("Location", "/target"));
  fake.serve("/target", pvtest::Reply::text(200, "arrivé"));
  fake.serve("/to-file", pvtest::Reply::text(302, "").with_header("Location", "file:///etc/passwd"));
  fake.serve("/loop", pvtest::Reply::text(302, "").with_header("Location", "/loop"));
  Client client = client_with_timeout(5s);
  auto r = send(client, Request::get(fake.url("/moved")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->text().value(), "arrivé");
  // The response reports the URL that finally answered, not the one first asked for.
  EXPECT_EQ(r->url(), fake.url("/target"));

  for (const char* path : {"/to-file", "/loop"}) {
    auto e = send(client, Request::get(fake.url(path)));
    ASSERT_FALSE(e.has_value()) << path;
    EXPECT_TRUE(e.error().is_redirect()) << path << " " << e.error().debug();
    EXPECT_THAT(e.error().display(), HasSubstr("error following redirect for url ("));
  }

  ClientOptions no_follow;
  // With 0 the client does not follow at all and hands back the 302 itself as a normal answer,
  // where running past a larger limit is an error.
  no_follow.max_redirects = 0;
  auto n = send(Client::build(no_follow).value(), Request::get(fake.url("/moved")));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->status(), 302);
}

TEST(ClientHttps, ExtraCaIsTrustedAndVerificationStaysOn) {
  pvtest::FakeService tls({.tls = true});
  // With an empty path the options below would name no CA, so the test checks the path before
  // relying on it.
  ASSERT_FALSE(tls.ca_file().empty());
  ClientOptions with_ca;
  with_ca.timeout = 5s;
  with_ca.extra_ca_file = tls.ca_file();
  Client trusted = Client::build(with_ca).value();
  auto ok = send(trusted, Request::get(tls.url("/health")));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(ok->status(), 200);
  auto blocking = trusted.send_blocking(Request::get(tls.url("/health")));
  ASSERT_TRUE(blocking.has_value()) << blocking.error().debug();

  // Without the test CA the certificate is refused.
  auto refused = send(client_with_timeout(5s), Request::get(tls.url("/health")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Request);
  // The TCP connection was made and the failure came in the TLS handshake, so this is a send error
  // without the connect mark.
  EXPECT_FALSE(refused.error().is_connect());

  // Trusting one test CA does not trust another one's certificates.
  pvtest::FakeService other({.tls = true});
  auto foreign = send(trusted, Request::get(other.url("/health")));
  EXPECT_FALSE(foreign.has_value());
  // The handshake fails before a request is written, so the service with the foreign certificate
  // sees none.
  EXPECT_EQ(other.request_count(), 0u);
  // The two are the awaited and the blocking request of the trusting client; the refused one never
  // got through.
  EXPECT_EQ(tls.request_count(), 2u);
}

TEST(ClientHttps, ProcessWideTestCaReachesClientsBuiltLater) {
  pvtest::FakeService tls({.tls = true});
  // This setting belongs to the whole process, so it reaches clients that were given no CA in
  // their options, the default-constructed one included.
  set_test_extra_ca_file(tls.ca_file());
  auto with_test_ca = send(client_with_timeout(5s), Request::get(tls.url("/health")));
  auto default_client = Client().send_blocking(Request::get(tls.url("/health")));
  // Cleared before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave the CA set for the tests that follow.
  set_test_extra_ca_file("");
  ASSERT_TRUE(with_test_ca.has_value()) << with_test_ca.error().debug();
  EXPECT_EQ(with_test_ca->status(), 200);
  EXPECT_TRUE(default_client.has_value());
  EXPECT_FALSE(send(client_with_timeout(5s), Request::get(tls.url("/health"))).has_value());
}

// The file is loaded while the client is built, so a bad path shows up there and not at the first
// request. /etc/hostname stands for a file that exists but holds no certificate.
TEST(ClientHttps, UnreadableCaFileIsABuilderError) {
  ClientOptions o;
  o.extra_ca_file = "/nonexistent/ca.pem";
  auto c = Client::build(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "builder error");
  o.extra_ca_file = "/etc/hostname";
  EXPECT_FALSE(Client::build(o).has_value());
}

TEST_F(ClientTest, CancellingTheAwaitAbandonsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  fake.set_reply("GET", "/slow", pvtest::Reply::text(200, "late").after(3000ms));
  Client client = client_with_timeout(10s);
  // The lambda is a coroutine that captures by reference, so task, client and fake must outlive
  // it; run finishes it before they leave scope.
  auto task = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    // The || operator cancels the slower side and waits for it to finish before it returns. Index
    // 1 means that the 100ms timer won, so the transfer had to react to the cancellation.
    auto winner =
        co_await (client.send(Request::get(fake.url("/slow"))) || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index() == 1;
  };
  // The reply would take 3000ms, so finishing within 2500ms proves that nobody waited for it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(task()));
  // The race returns once the transfer has been abandoned, long before the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ClientTest, ConcurrentRequestsAllComplete) {
  Client client = client_with_timeout(5s);
  auto task = [&]() -> boost::asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator starts all three before waiting, so the transfers overlap on one client, and
    // it returns once each has completed.
    auto [a, b, c] = co_await (client.send(Request::get(fake.url("/health"))) &&
                               client.send(Request::get(fake.url("/v1/collections"))) &&
                               client.send(Request::get(fake.url("/absent"))));
    co_return a->status() + b->status() + c->status();
  };
  // The sum of 804 needs each status to be right, and the 404 counts as a completed answer like
  // the others.
  EXPECT_EQ(run(task()), 200 + 200 + 404);
  EXPECT_EQ(fake.request_count(), 3u);
}

}  // namespace
}  // namespace pv::http
