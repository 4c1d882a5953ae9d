#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "config/host.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace fw::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr const char* kDigits = "0123456789abcdef0123456789abcdef";
constexpr const char* kHyphenated = "01234567-89ab-cdef-0123-456789abcdef";

class HostIdentityTest : public ::testing::Test {
 protected:
  // Each test starts with neither variable set and no host files.
  ScopedEnv uuid_env_{"QOZ_HOST_UUID", std::nullopt};
  ScopedEnv product_env_{"QOZ_PRODUCT", std::nullopt};
  TempDir dir_;
  HostPaths paths_{dir_.file("machine-id"), dir_.file("redhat-release")};

  Result<HostIdentity, HostError> run(const Config& cfg = {}) { return host_identity(cfg, paths_); }
  std::string malformed_value(const Result<HostIdentity, HostError>& r) {
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return "<ok>";
    const auto* m = r.error().get_if<HostError::MachineIdMalformed>();
    EXPECT_NE(m, nullptr) << r.error().debug();
    return m ? m->value : "<other>";
  }
};

TEST_F(HostIdentityTest, MachineIdFileGivesTheUuid) {
  dir_.write("machine-id", std::string(kDigits) + "\n");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->host_uuid.to_string(), kHyphenated);
  EXPECT_EQ(r->version, "0.1.10");
  EXPECT_FALSE(r->cluster_uuid);
  EXPECT_FALSE(r->primary_brand);

  dir_.write("machine-id", "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(run()->host_uuid.to_string(), kHyphenated);
}

TEST_F(HostIdentityTest, EnvironmentTakesPrecedenceAndIsTrimmed) {
  // No machine-id file exists: it must not be consulted.
  ScopedEnv env("QOZ_HOST_UUID", "  " + std::string(kDigits) + "\t\n");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->host_uuid.to_string(), kHyphenated);
  // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is trimmed as well.
  ScopedEnv uni("QOZ_HOST_UUID", "\xC2\xA0" + std::string(kDigits) + "\xE3\x80\x80");
  EXPECT_EQ(run()->host_uuid.to_string(), kHyphenated);
}

TEST_F(HostIdentityTest, MalformedIdentities) {
  dir_.write("machine-id", kDigits);  // a good file that the variable overrides
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {kHyphenated, kHyphenated},
      {std::string(kDigits).substr(1), std::string(kDigits).substr(1)},
      {std::string(kDigits) + "0", std::string(kDigits) + "0"},
      {"g123456789abcdef0123456789abcdef", "g123456789abcdef0123456789abcdef"},
      {" 0123456789abcdef 0123456789abcdef ", "0123456789abcdef 0123456789abcdef"},
      {"０123456789abcdef0123456789abcde", "０123456789abcdef0123456789abcde"},  // full-width 0
  };
  for (const auto& [value, refused] : cases) {
    ScopedEnv env("QOZ_HOST_UUID", value);
    auto r = run();
    EXPECT_EQ(malformed_value(r), refused) << value;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "/etc/machine-id is malformed: " + refused);
    }
  }
}

TEST_F(HostIdentityTest, EnvironmentValueThatIsNotUtf8FallsBackToTheFile) {
  ScopedEnv env("QOZ_HOST_UUID", "\xff\xfe");
  dir_.write("machine-id", kDigits);
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->host_uuid.to_string(), kHyphenated);
}

TEST_F(HostIdentityTest, UnreadableMachineIdIsNotFoundWithItsCauseTwice) {
  auto r = run();
  ASSERT_FALSE(r.has_value());
  const auto* nf = r.error().get_if<HostError::MachineIdNotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->source, os_error_text(ENOENT));
  EXPECT_EQ(r.error().to_string(), "/etc/machine-id not found: " + os_error_text(ENOENT));
  EXPECT_EQ(r.error().into_error().chain(),
            (std::vector<std::string>{r.error().to_string(), os_error_text(ENOENT)}));

  dir_.write("machine-id", "\xff\xfe");
  r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "/etc/machine-id not found: stream did not contain valid UTF-8");

  HostPaths dir_paths{dir_.path(), paths_.release};
  r = host_identity(Config{}, dir_paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "/etc/machine-id not found: " + os_error_text(EISDIR));
}

TEST_F(HostIdentityTest, ClusterSource) {
  dir_.write("machine-id", kDigits);
  const Uuid cluster = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  Config none;
  none.cluster.cluster_uuid_value = cluster;
  EXPECT_EQ(run(none)->cluster_uuid, std::nullopt);

  Config fixed;
  fixed.cluster.cluster_uuid_source = ClusterUuidSource::Static;
  fixed.cluster.cluster_uuid_value = cluster;
  EXPECT_EQ(run(fixed)->cluster_uuid, cluster);

  fixed.cluster.cluster_uuid_value.reset();
  auto r = run(fixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "cluster_uuid_source = \"static\" requires cluster_uuid_value to be set");
  EXPECT_EQ(r.error().debug(), "StaticClusterUuidMissingValue");

  Config xml;
  xml.cluster.cluster_uuid_source = ClusterUuidSource::DispatcherXml;
  r = run(xml);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "cluster_uuid_source = \"dispatcher_xml\" is not supported in sub-project C (lands in J "
            "once a working source is identified)");
  EXPECT_EQ(r.error().into_error().chain().size(), 1u);

  // A bad machine identity is reported before the cluster source.
  dir_.write("machine-id", "nope");
  EXPECT_EQ(malformed_value(run(xml)), "nope");
}

TEST_F(HostIdentityTest, ProductFlag) {
  dir_.write("machine-id", kDigits);
  dir_.write("redhat-release", "Vellumor Linux release 9\n");
  const std::pair<std::string, bool> env_cases[] = {
      {"vellumor", true}, {"Vellumor", true}, {"VELLUMOR", true}, {"  vellumor\n", true},
      {"\xC2\xA0Vellumor", true}, {"", false}, {"vellumor linux", false}, {"other", false},
  };
  // The variable alone decides; the release file (which names the product) is not read.
  for (const auto& [value, want] : env_cases) {
    ScopedEnv env("QOZ_PRODUCT", value);
    auto r = run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->primary_brand, want) << value;
  }

  const std::pair<std::string, bool> file_cases[] = {
      {"Vellumor Linux release 9\n", true},
      {"Some OS\nbased on Vellumor\n", true},
      {"vellumor linux\n", false},
      {"VELLUMOR\n", false},
      {"Vellu\xffmor Vellumor", false},  // not UTF-8: unreadable, so false
  };
  for (const auto& [content, want] : file_cases) {
    dir_.write("redhat-release", content);
    auto r = run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->primary_brand, want) << content;
  }
  std::filesystem::remove(paths_.release);
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->primary_brand);
}

TEST(HostErrorText, Debug) {
  EXPECT_EQ(HostError(HostError::MachineIdMalformed{"ab\"c"}).debug(),
            "MachineIdMalformed { value: \"ab\\\"c\" }");
  EXPECT_EQ(HostError(HostError::MachineIdNotFound{"x (os error 2)"}).debug(),
            "MachineIdNotFound { source: \"x (os error 2)\" }");
  EXPECT_EQ(HostError(HostError::DispatcherXmlNotSupported{}).debug(), "DispatcherXmlNotSupported");
}

}  // namespace
}  // namespace fw::config
