#include "pv/aws/credentials.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <fmt/format.h>

#include "pv/http/client.h"
#include "pv/json/codec.h"
#include "pv/json/value.h"

namespace pv::aws {

namespace {

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::optional<std::string> non_empty(const Env& env, const std::string& name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::string home_file(const Env& env, const char* var, const char* rel) {
  if (auto v = non_empty(env, var)) return *v;
  auto home = non_empty(env, "HOME").value_or("");
  return home + rel;
}

// "2024-01-01T00:00:00Z" and the same with fractions of a second.
std::optional<std::chrono::system_clock::time_point> parse_time(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class Static : public CredentialProvider {
 public:
  explicit Static(Credentials c) : c_(std::move(c)) {}
  std::string name() const override { return "Static"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override { co_return c_; }

 private:
  Credentials c_;
};

class Environment : public CredentialProvider {
 public:
  explicit Environment(Env env) : env_(std::move(env)) {}
  std::string name() const override { return "Environment"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    auto id = non_empty(env_, "AWS_ACCESS_KEY_ID");
    auto secret = non_empty(env_, "AWS_SECRET_ACCESS_KEY");
    if (!id || !secret) co_return pv::Err(pv::BoxError::msg("no AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set"));
    Credentials c{*id, *secret, non_empty(env_, "AWS_SESSION_TOKEN")};
    co_return c;
  }

 private:
  Env env_;
};

class Profile : public CredentialProvider {
 public:
  explicit Profile(Env env) : env_(std::move(env)) {}
  std::string name() const override { return "Profile"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    std::string profile = non_empty(env_, "AWS_PROFILE").value_or("default");
    for (auto [var, rel] : {std::pair{"AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"},
                            std::pair{"AWS_CONFIG_FILE", "/.aws/config"}}) {
      auto entries = read_profile(home_file(env_, var, rel), profile);
      if (!entries) continue;
      Credentials c;
      for (auto& [k, v] : *entries) {
        if (k == "aws_access_key_id") c.access_key_id = v;
        if (k == "aws_secret_access_key") c.secret_access_key = v;
        if (k == "aws_session_token") c.session_token = v;
      }
      if (!c.access_key_id.empty() && !c.secret_access_key.empty()) co_return c;
    }
    co_return pv::Err(pv::BoxError::msg(fmt::format("no credentials in profile {}", profile)));
  }

 private:
  Env env_;
};

pv::Result<Credentials, pv::BoxError> credentials_from_json(const std::string& body, const char* id_key,
                                                            const char* secret_key, const char* token_key,
                                                            const char* expiry_key) {
  auto v = pv::json::from_str<pv::json::Value>(body);
  if (!v) return pv::Err(pv::BoxError::msg("credentials response is not JSON"));
  auto text = [&](const char* k) -> std::optional<std::string> {
    const pv::json::Value* f = v.value().find(k);
    if (f && f->is_string()) return f->as_string();
    return std::nullopt;
  };
  auto id = text(id_key), secret = text(secret_key);
  if (!id || !secret) return pv::Err(pv::BoxError::msg("credentials response lacks the key pair"));
  Credentials c{*id, *secret, text(token_key)};
  if (auto e = text(expiry_key)) c.expiry = parse_time(*e);
  return c;
}

Task<pv::Result<pv::http::Response, pv::BoxError>> fetch(pv::http::Request req) {
  auto client = pv::http::Client::with_timeout(std::chrono::seconds(5));
  if (!client) co_return pv::Err(pv::BoxError::msg(client.error().display()));
  auto r = co_await client.value().send(std::move(req));
  if (!r) co_return pv::Err(pv::BoxError::msg(r.error().display()));
  if (!r.value().is_success())
    co_return pv::Err(pv::BoxError::msg(fmt::format("credentials endpoint answered {}", r.value().status())));
  co_return std::move(r).value();
}

class Container : public CredentialProvider {
 public:
  explicit Container(Env env) : env_(std::move(env)) {}
  std::string name() const override { return "EcsContainer"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    std::string url;
    if (auto full = non_empty(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI"))
      url = *full;
    else if (auto rel = non_empty(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"))
      url = "http://169.254.170.2" + *rel;
    else
      co_return pv::Err(pv::BoxError::msg("no container credentials endpoint set"));
    auto req = pv::http::Request::get(url);
    if (auto token = non_empty(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) req.header("Authorization", *token);
    auto r = co_await fetch(std::move(req));
    if (!r) co_return pv::Err(std::move(r).error());
    auto body = r.value().text();
    if (!body) co_return pv::Err(pv::BoxError::msg(body.error().display()));
    co_return credentials_from_json(body.value(), "AccessKeyId", "SecretAccessKey", "Token", "Expiration");
  }

 private:
  Env env_;
};

class InstanceMetadata : public CredentialProvider {
 public:
  explicit InstanceMetadata(Env env) : env_(std::move(env)) {}
  std::string name() const override { return "Ec2InstanceMetadata"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    if (non_empty(env_, "AWS_EC2_METADATA_DISABLED").value_or("") == "true")
      co_return pv::Err(pv::BoxError::msg("instance metadata disabled"));
    std::string base = non_empty(env_, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!base.empty() && base.back() == '/') base.pop_back();
    pv::http::Request tok;
    tok.method = "PUT";
    tok.url = base + "/latest/api/token";
    tok.header("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto token = co_await fetch(std::move(tok));
    if (!token) co_return pv::Err(std::move(token).error());
    std::string t = trim(token.value().text().value_or(""));
    auto role_req = pv::http::Request::get(base + "/latest/meta-data/iam/security-credentials/");
    role_req.header("x-aws-ec2-metadata-token", t);
    auto role = co_await fetch(std::move(role_req));
    if (!role) co_return pv::Err(std::move(role).error());
    std::string name = trim(role.value().text().value_or(""));
    if (auto nl = name.find('\n'); nl != std::string::npos) name = trim(name.substr(0, nl));
    if (name.empty()) co_return pv::Err(pv::BoxError::msg("no instance role"));
    auto creds_req = pv::http::Request::get(base + "/latest/meta-data/iam/security-credentials/" + name);
    creds_req.header("x-aws-ec2-metadata-token", t);
    auto creds = co_await fetch(std::move(creds_req));
    if (!creds) co_return pv::Err(std::move(creds).error());
    co_return credentials_from_json(creds.value().text().value_or(""), "AccessKeyId", "SecretAccessKey", "Token",
                                    "Expiration");
  }

 private:
  Env env_;
};

std::optional<std::string> xml_text(const std::string& body, const std::string& tag) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t a = body.find(open);
  if (a == std::string::npos) return std::nullopt;
  a += open.size();
  size_t b = body.find(close, a);
  if (b == std::string::npos) return std::nullopt;
  return body.substr(a, b - a);
}

class WebIdentity : public CredentialProvider {
 public:
  explicit WebIdentity(Env env) : env_(std::move(env)) {}
  std::string name() const override { return "WebIdentityToken"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    auto file = non_empty(env_, "AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role = non_empty(env_, "AWS_ROLE_ARN");
    if (!file || !role) co_return pv::Err(pv::BoxError::msg("no web identity token file and role set"));
    std::ifstream in(*file);
    if (!in) co_return pv::Err(pv::BoxError::msg(fmt::format("cannot read web identity token file {}", *file)));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string token = trim(ss.str());
    std::string session = non_empty(env_, "AWS_ROLE_SESSION_NAME").value_or("parlevox");
    std::string endpoint =
        non_empty(env_, "AWS_ENDPOINT_URL_STS")
            .value_or(fmt::format("https://sts.{}.amazonaws.com", default_region(env_).value_or("us-east-1")));
    std::string body = fmt::format(
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&WebIdentityToken={}",
        uri_encode(*role, false), uri_encode(session, false), uri_encode(token, false));
    auto req = pv::http::Request::post(endpoint);
    req.raw(pv::Bytes::from_string(std::move(body)), "application/x-www-form-urlencoded");
    auto r = co_await fetch(std::move(req));
    if (!r) co_return pv::Err(std::move(r).error());
    std::string text = r.value().text().value_or("");
    auto id = xml_text(text, "AccessKeyId"), secret = xml_text(text, "SecretAccessKey");
    if (!id || !secret) co_return pv::Err(pv::BoxError::msg("token service answer lacks credentials"));
    Credentials c{*id, *secret, xml_text(text, "SessionToken")};
    if (auto e = xml_text(text, "Expiration")) c.expiry = parse_time(*e);
    co_return c;
  }

 private:
  Env env_;
};

class Chain : public CredentialProvider {
 public:
  explicit Chain(std::vector<CredentialProviderPtr> m) : members_(std::move(m)) {}
  std::string name() const override { return "Chain"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    std::string tried;
    for (const auto& m : members_) {
      auto r = co_await m->provide();
      if (r) co_return r;
      tried += fmt::format("{}{}: {}", tried.empty() ? "" : "; ", m->name(), r.error().display());
    }
    co_return pv::Err(pv::BoxError::msg("no provider in the chain gave credentials (" + tried + ")"));
  }

 private:
  std::vector<CredentialProviderPtr> members_;
};

}  // namespace

Env process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

CredentialProviderPtr static_provider(Credentials c) { return std::make_shared<Static>(std::move(c)); }
CredentialProviderPtr environment_provider(Env env) { return std::make_shared<Environment>(std::move(env)); }
CredentialProviderPtr profile_provider(Env env) { return std::make_shared<Profile>(std::move(env)); }
CredentialProviderPtr web_identity_provider(Env env) { return std::make_shared<WebIdentity>(std::move(env)); }
CredentialProviderPtr container_provider(Env env) { return std::make_shared<Container>(std::move(env)); }
CredentialProviderPtr instance_metadata_provider(Env env) { return std::make_shared<InstanceMetadata>(std::move(env)); }
CredentialProviderPtr chain_provider(std::vector<CredentialProviderPtr> members) {
  return std::make_shared<Chain>(std::move(members));
}
CredentialProviderPtr default_chain(Env env) {
  return chain_provider({environment_provider(env), profile_provider(env), web_identity_provider(env),
                         container_provider(env), instance_metadata_provider(env)});
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_profile(const std::string& file,
                                                                             const std::string& profile) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool inside = false, found = false;
  std::vector<std::pair<std::string, std::string>> out;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name = trim(t.substr(1, t.size() - 2));
      if (name.rfind("profile ", 0) == 0) name = trim(name.substr(8));
      inside = name == profile;
      found |= inside;
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  if (!found) return std::nullopt;
  return out;
}

std::optional<std::string> default_region(Env env) {
  if (auto r = non_empty(env, "AWS_REGION")) return r;
  if (auto r = non_empty(env, "AWS_DEFAULT_REGION")) return r;
  std::string profile = non_empty(env, "AWS_PROFILE").value_or("default");
  for (auto [var, rel] :
       {std::pair{"AWS_CONFIG_FILE", "/.aws/config"}, std::pair{"AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"}}) {
    if (auto entries = read_profile(home_file(env, var, rel), profile)) {
      for (auto& [k, v] : *entries)
        if (k == "region" && !v.empty()) return v;
    }
  }
  return std::nullopt;
}

}  // namespace pv::aws
