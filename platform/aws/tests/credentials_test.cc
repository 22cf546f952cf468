#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "fake_service/fake_service.h"
#include "pv/aws/credentials.h"

namespace pv::aws {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;

Env env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir {
 public:
  TempDir() : p_(fs::temp_directory_path() / ("pv-aws-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(p_);
  }
  ~TempDir() { fs::remove_all(p_); }
  std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(p_ / name) << text;
    return (p_ / name).string();
  }

 private:
  fs::path p_;
};

TEST(CredentialsTest, EnvironmentAndProfiles) {
  auto env =
      block_on(environment_provider(
                   env_of({{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_SESSION_TOKEN", "TK"}}))
                   ->provide());
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env.value().access_key_id, "AK");
  EXPECT_EQ(env.value().session_token.value(), "TK");
  EXPECT_FALSE(block_on(environment_provider(env_of({{"AWS_ACCESS_KEY_ID", "AK"}}))->provide()).has_value());

  TempDir dir;
  auto creds = dir.file("credentials",
                        "[default]\naws_access_key_id = D1\naws_secret_access_key = D2\n\n"
                        "[work]\n aws_access_key_id=W1\naws_secret_access_key=W2\n");
  auto config = dir.file("config", "[profile work]\nregion = eu-west-3\n");
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "D1"}, {"work", "W1"}, {"absent", std::nullopt}}) {
    std::map<std::string, std::string> vars{{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", config}};
    if (c.profile) vars["AWS_PROFILE"] = *c.profile;
    auto r = block_on(profile_provider(env_of(vars))->provide());
    EXPECT_EQ(r.has_value(), c.key.has_value()) << c.profile.value_or("default");
    if (r && c.key) {
      EXPECT_EQ(r.value().access_key_id, *c.key);
    }
  }
  EXPECT_EQ(default_region(env_of({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "work"}})).value(), "eu-west-3");
  EXPECT_EQ(default_region(env_of({{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "x"}})).value(), "us-east-2");
  EXPECT_FALSE(default_region(env_of({{"HOME", "/nonexistent"}})).has_value());
}

TEST(CredentialsTest, ContainerAndInstanceMetadataOnLoopback) {
  pvtest::FakeService svc;
  const std::string json =
      R"({"AccessKeyId":"CK","SecretAccessKey":"CS","Token":"CT","Expiration":"2030-01-02T03:04:05Z"})";
  svc.set_reply("GET", "/creds", pvtest::Reply::json(200, json));
  auto c = block_on(container_provider(env_of({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", svc.url("/creds")},
                                               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "auth-1"}}))
                        ->provide());
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c.value().access_key_id, "CK");
  EXPECT_TRUE(c.value().expiry.has_value());
  EXPECT_EQ(svc.requests_to("/creds").at(0).header("Authorization").value(), "auth-1");

  svc.set_reply("PUT", "/latest/api/token", pvtest::Reply::text(200, "tok-123"));
  svc.set_reply("GET", "/latest/meta-data/iam/security-credentials/", pvtest::Reply::text(200, "role-a\n"));
  svc.set_reply("GET", "/latest/meta-data/iam/security-credentials/role-a", pvtest::Reply::json(200, json));
  auto i =
      block_on(instance_metadata_provider(env_of({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", svc.base_url()}}))->provide());
  ASSERT_TRUE(i.has_value()) << i.error().display();
  EXPECT_EQ(i.value().secret_access_key, "CS");
  auto role_reqs = svc.requests_to("/latest/meta-data/iam/security-credentials/role-a");
  ASSERT_EQ(role_reqs.size(), 1u);
  EXPECT_EQ(role_reqs[0].header("x-aws-ec2-metadata-token").value(), "tok-123");
}

TEST(CredentialsTest, WebIdentityAndTheChainOrder) {
  pvtest::FakeService svc;
  svc.set_reply("POST", "/",
                pvtest::Reply::text(200,
                                    "<AssumeRoleWithWebIdentityResponse><Credentials><AccessKeyId>WK</AccessKeyId>"
                                    "<SecretAccessKey>WS</SecretAccessKey><SessionToken>WT</SessionToken>"
                                    "</Credentials></AssumeRoleWithWebIdentityResponse>",
                                    "text/xml"));
  TempDir dir;
  auto token = dir.file("token", "jwt-value\n");
  std::map<std::string, std::string> vars{{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                                          {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                          {"AWS_ENDPOINT_URL_STS", svc.url("/")},
                                          {"HOME", "/nonexistent"},
                                          {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto chain = default_chain(env_of(vars));
  auto r = block_on(chain->provide());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().access_key_id, "WK");
  EXPECT_NE(svc.requests().at(0).body.find("WebIdentityToken=jwt-value"), std::string::npos);

  vars["AWS_ACCESS_KEY_ID"] = "EK";
  vars["AWS_SECRET_ACCESS_KEY"] = "ES";
  EXPECT_EQ(block_on(default_chain(env_of(vars))->provide()).value().access_key_id, "EK") << "environment comes first";

  auto none =
      block_on(default_chain(env_of({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}}))->provide());
  ASSERT_FALSE(none.has_value());
  for (auto name : {"Environment", "Profile", "WebIdentityToken", "EcsContainer", "Ec2InstanceMetadata"})
    EXPECT_NE(none.error().display().find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace pv::aws
