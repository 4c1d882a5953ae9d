// The operator commands against a running daemon's control socket: status, and the whole life
// of a dead letter (list, inspect, export, replay, discard); a control socket that cannot be
// set up.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "deliver/support/endpoint.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;
using deliver::testing::Endpoint;

// The exports directory is fixed below /var/lib. The daemon runs in a mount namespace of its
// own in which a temporary directory stands in for /var/lib, so that an export never touches
// the host's; only root may make one, so elsewhere the export is not tried.
bool private_var_lib(DaemonProcess::Options& o, const std::string& stand_in) {
  if (::geteuid() != 0) return false;
  const ProcessResult probe = run_command({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
  if (probe.status != 0) return false;
  o.prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$0\" /var/lib && exec \"$@\"", stand_in};
  return true;
}

std::string dl_line(const std::string& id, const std::string& at, const std::string& attempts,
                    const std::string& bytes, const std::string& reason) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-38s %-22s %-8s %-10s %s\n", id.c_str(), at.c_str(), attempts.c_str(),
                bytes.c_str(), reason.c_str());
  return buf;
}

class Operator : public ::testing::Test {
 protected:
  std::string message(const std::string& column) const {
    return setup_.value("SELECT " + column + " FROM outbox_messages");
  }

  ServiceSetup setup_;
};

TEST_F(Operator, StatusAndEveryDeadLetterCommandAgainstTheRunningDaemon) {
  Endpoint ep;
  ep.plan(json::array({{{"body", "status=FAIL: quota"}}}));  // every upload is refused
  const std::string cfg =
      setup_.config("kind = \"http\"\nidle_poll = \"100ms\"\nendpoint_primary = \"" + ep.url() + "\"\n");
  DaemonProcess::Options opts = setup_.run(cfg);
  const std::string var_lib = setup_.dir() + "/var-lib";
  ASSERT_EQ(::mkdir(var_lib.c_str(), 0755), 0);
  const bool can_export = private_var_lib(opts, var_lib);
  DaemonProcess d(opts);
  ASSERT_TRUE(d.wait_for("operator listener up"));
  ASSERT_TRUE(eventually([&] { return message("status") == "DeadLetter"; })) << d.stderr_text();
  const std::string id = message("id"), run_id = message("run_id"), path = message("payload_path");
  const std::string size = message("payload_size"), at = message("dead_lettered_at");
  const std::string archive = read_file(path);

  struct stat st {};
  ASSERT_EQ(::stat(setup_.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // status, as text and as JSON. Every tick after the first collection is skipped by the
  // report-period gate; once one has been, the scheduler's last outcome stays as it is.
  ProcessResult text;
  ASSERT_TRUE(eventually(
      [&] {
        text = setup_.client({"status"});
        return text.out.find("  last_outcome:      Some(\"skipped_period\")\n") != std::string::npos;
      },
      std::chrono::milliseconds(100)))
      << describe(text);
  ASSERT_EQ(text.status, 0) << describe(text);
  for (const std::string line :
       {"daemon:\n", "  version:           0.1.10\n", "  host_uuid:         9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b\n",
        "  health_state:      ok\n", "  pending_count:     0\n", "  dead_letter_count: 1\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "in\n" << text.out;
  const ProcessResult as_json = setup_.client({"status", "--json"});
  ASSERT_EQ(as_json.status, 0) << describe(as_json);
  const json s = json::parse(as_json.out);
  EXPECT_EQ(s["daemon"]["host_uuid"], "9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(s["outbox"]["dead_letter_count"], 1);
  EXPECT_EQ(s["outbox"]["dead_letter_bytes"], archive.size());
  EXPECT_EQ(s["sender"]["last_successful_send_seconds"], 0);
  EXPECT_EQ(s["scheduler"]["last_outcome"], "skipped_period");

  // dl list: the header and the one row.
  const ProcessResult list = setup_.client({"dl", "list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(list.out, dl_line("id", "dead_lettered_at", "attempts", "bytes", "reason") +
                          dl_line(id, at, "1", size, "rejected_by_server"));

  // dl inspect: the record and the manifest read from the archive.
  const ProcessResult inspect = setup_.client({"dl", "inspect", id});
  ASSERT_EQ(inspect.status, 0) << describe(inspect);
  const json row = json::parse(inspect.out);
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["run_id"], run_id);
  EXPECT_EQ(row["payload_path"], path);
  EXPECT_EQ(row["payload_sha256"], message("payload_sha256"));
  EXPECT_EQ(row["payload_size"], archive.size());
  EXPECT_EQ(row["reason"], "rejected_by_server");
  EXPECT_EQ(row["last_error"], "rejected_by_server");
  EXPECT_TRUE(row["manifest"].is_object()) << inspect.out;

  // dl export: a copy of the archive under the exports directory.
  if (can_export) {
    const std::string sub = "reports";
    const ProcessResult exported = setup_.client({"dl", "export", id, sub + "/report.tar.gz"});
    ASSERT_EQ(exported.status, 0) << describe(exported);
    EXPECT_EQ(exported.out, "exported " + size + " bytes to " + sub + "/report.tar.gz\n");
    EXPECT_EQ(read_file(var_lib + "/ferrowick/exports/" + sub + "/report.tar.gz"), archive);
    // The same destination again is refused.
    const ProcessResult again = setup_.client({"dl", "export", id, sub + "/report.tar.gz"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, std::string("ferrowick: InvalidArgs: invalid args: destination already exists: ") +
                             "/var/lib/ferrowick/exports/" + sub + "/report.tar.gz\n");
  }

  // dl replay: the report is sent once more, and refused once more.
  const ProcessResult replay = setup_.client({"dl", "replay", id});
  ASSERT_EQ(replay.status, 0) << describe(replay);
  EXPECT_EQ(replay.out, "ok: replay\n");
  ASSERT_TRUE(eventually([&] { return ep.requests() == 2 && message("status") == "DeadLetter"; }))
      << d.stderr_text();
  EXPECT_EQ(ep.header(2, "Idempotency-Key"), run_id);

  // dl discard: only with --yes; the row and its archive are gone.
  const ProcessResult refused = setup_.client({"dl", "discard", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ferrowick: dl discard requires --yes (destructive)\n");
  const ProcessResult discard = setup_.client({"dl", "discard", "--yes", id});
  ASSERT_EQ(discard.status, 0) << describe(discard);
  EXPECT_EQ(discard.out, "ok: discard\n");
  EXPECT_EQ(message("id"), "(no row)");
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(setup_.client({"dl", "list"}).out, dl_line("id", "dead_lettered_at", "attempts", "bytes", "reason"));
  const ProcessResult gone = setup_.client({"dl", "inspect", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "ferrowick: NotFound: not found\n");

  // Every answered verb left its audit event.
  long audited = 0;
  for (const json& e : d.events())
    audited += e.value("target", "") == "ferrowick.operator.audit" && e["fields"].value("message", "") == "operator verb";
  EXPECT_GE(audited, 7);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_FALSE(file_exists(setup_.socket()));
}

TEST_F(Operator, AControlSocketThatCannotBeSetUpIsLoggedAndTheDaemonRunsOn) {
  // The socket's directory would have to be made below a regular file.
  write_file(setup_.dir() + "/file", "");
  const std::string cfg = setup_.config("kind = \"disabled\"\n", 0, setup_.dir() + "/file/sub/control.sock");
  DaemonProcess d(setup_.run(cfg, 3600));
  const auto failed = d.wait_for("operator listener failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "ERROR");
  EXPECT_EQ((*failed)["target"], "ferrowick.operator");
  EXPECT_EQ((*failed)["fields"]["error"], "mkdir " + setup_.dir() + "/file/sub: Not a directory (os error 20)");
  ASSERT_TRUE(d.wait_for("ready"));

  const ProcessResult status = setup_.client({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "ferrowick: connect: Not a directory (os error 20)\n");

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

}  // namespace
}  // namespace fw::test
