#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "config/load.hpp"

namespace fw::config {
namespace {

TEST(ConfigErrorText, VariantsDisplayDebugAndChain) {
  const ConfigError nf = ConfigError::NotFound{"/etc/x.toml"};
  EXPECT_EQ(nf.to_string(), "config file not found: /etc/x.toml");
  EXPECT_EQ(nf.debug(), "NotFound { path: \"/etc/x.toml\" }");
  EXPECT_EQ(nf.into_error().chain(), std::vector<std::string>{nf.to_string()});

  const ConfigError v = ConfigError::Validation{"outbox.max_attempts", "must be >= 1"};
  EXPECT_EQ(v.to_string(), "validation failed at outbox.max_attempts: must be >= 1");
  EXPECT_EQ(v.debug(),
            "Validation { field: \"outbox.max_attempts\", reason: \"must be >= 1\" }");
  EXPECT_EQ(v.into_error().chain().size(), 1u);

  auto read = parse_config_text("daemon = 5\n");
  ASSERT_FALSE(read.has_value());
  const ConfigError p = ConfigError::Parse{"c.toml", read.error()};
  EXPECT_EQ(p.to_string(), "failed to parse c.toml: " + read.error().report());
  EXPECT_EQ(p.into_error().chain(),
            (std::vector<std::string>{p.to_string(), read.error().report()}));
  EXPECT_EQ(p.debug(),
            "Parse { path: \"c.toml\", source: TomlReadError { message: \"invalid type: integer "
            "`5`, expected struct DaemonConfig\", key_path: [\"daemon\"], line: 1, column: 10, "
            "span: Some(9..10) } }");
}

TEST(ConfigErrorText, BalancerModeNotImplemented) {
  const BalancerModeNotImplemented e{debug_name(BalancerMode::LastDay)};
  EXPECT_EQ(e.to_string(),
            "balancer_mode = LastDay is not yet implemented in sub-project C (lands in J)");
  EXPECT_EQ(e.into_error().chain(), std::vector<std::string>{e.to_string()});
  EXPECT_EQ(e.debug(), "BalancerModeNotImplemented { mode: \"LastDay\" }");
  EXPECT_STREQ(debug_name(BalancerMode::Default), "Default");
  EXPECT_STREQ(debug_name(BalancerMode::Off), "Off");
}

TEST(ConfigErrorText, ReportWithoutAQuotablePosition) {
  const TomlReadError e("boom", {}, {7, 1}, std::nullopt,
                        std::make_shared<const std::string>("a = 1\n"));
  EXPECT_EQ(e.report(), "TOML parse error at line 7, column 1\nboom");
  EXPECT_EQ(e.span(), std::nullopt);
  // At the very end of a line without a final line feed.
  const TomlReadError end("eof", {}, {1, 6}, std::nullopt,
                          std::make_shared<const std::string>("a = \""));
  EXPECT_EQ(end.report(), "TOML parse error at line 1, column 6\n  |\n1 | a = \"\n  |      ^\neof");
}

TEST(ConfigErrorText, ReportAtACarriageReturnThatEndsTheText) {
  // The position stands past the quoted part of the line, which leaves the carriage return out;
  // a stray carriage return inside a line shows as a replacement character.
  const TomlReadError at_end("cr", {}, {2, 2}, std::nullopt,
                             std::make_shared<const std::string>("# comment\r\n\r"));
  EXPECT_EQ(at_end.report(), "TOML parse error at line 2, column 2\n  |\n2 | \n  | ^\ncr");
  const TomlReadError inside("cr", {}, {1, 2}, std::nullopt,
                             std::make_shared<const std::string>("a\rb = 1\n"));
  EXPECT_EQ(inside.report(), "TOML parse error at line 1, column 2\n  |\n1 | a\xEF\xBF\xBD" "b = 1\n  |  ^\ncr");
}

}  // namespace
}  // namespace fw::config
