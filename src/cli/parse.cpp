#include "cli/parse.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>
#include <string_view>

#include "common/text.hpp"
#include "common/version.hpp"

namespace fw::cli {
namespace {

constexpr const char* kProgram = "ferrowick";
constexpr const char* kAbout = "ferrowick daemon for Quorvane management plane";
constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Option names that are flags anywhere in the tree, and option names that take a value.
// The pre-scan below needs both to tell a flag from an option value.
constexpr std::string_view kFlagNames[] = {"--once", "--dry-run", "--keep-tarball", "--force",
                                           "--json", "--yes",     "--help",         "--version"};
constexpr std::string_view kValueOptionNames[] = {"--config", "--file",  "--input",   "--output",
                                                  "--socket", "--limit", "--after-id"};

template <size_t N>
bool contains(const std::string_view (&names)[N], std::string_view s) {
  for (std::string_view n : names)
    if (n == s) return true;
  return false;
}

// Help texts end with the default, as "[default: X]".
std::string with_default(std::string help, std::string_view def) {
  if (!help.empty()) help += ' ';
  help += "[default: ";
  help += def;
  help += ']';
  return help;
}

// `--socket ""` would otherwise be accepted as an empty path.
CLI::Validator non_empty_path() {
  return CLI::Validator(
      [](std::string& s) { return s.empty() ? std::string("a path must not be empty") : std::string(); }, "", "");
}

// Text values must be valid UTF-8; paths need not be.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& s) {
        return text::is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 was detected in the value");
      },
      "", "");
}

// Only plain decimal digits in 0..4294967295: no sign, no blanks, no radix prefix, no
// octal reading of leading zeros.
std::optional<uint32_t> parse_u32_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

CLI::Validator u32_decimal() {
  return CLI::Validator(
      [](std::string& s) {
        if (parse_u32_decimal(s)) return std::string();
        return "'" + text::utf8_lossy(s) + "' is not a decimal integer in 0..4294967295";
      },
      "", "");
}

// A usage error found outside CLI11; formatted and exited through it like its own errors.
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(std::string msg)
      : CLI::ParseError("UsageError", std::move(msg), CLI::ExitCodes::ArgumentMismatch) {}
};

// Whether an argument would be read as an option rather than a value. A lone "-" is a value
// (by convention standard input or output).
bool looks_like_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// CLI11 accepts `--once=true` for a flag. Refuse any value attached to a flag.
void refuse_flag_value(const std::string& a) {
  if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
    size_t eq = a.find('=');
    if (eq == std::string::npos) return;
    std::string_view name(a.data(), eq);
    if (contains(kFlagNames, name))
      throw UsageError(std::string(name) + ": a flag takes no value, but '" + text::utf8_lossy(a.substr(eq + 1)) +
                       "' was given");
  } else if (a.size() > 2 && (a[1] == 'h' || a[1] == 'V')) {
    throw UsageError("-" + std::string(1, a[1]) + ": a flag takes no value, but '" + text::utf8_lossy(a.substr(2)) +
                     "' was given");
  }
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return kProgram;
  std::string_view a0 = args[0];
  size_t slash = a0.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? a0 : a0.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return kProgram;
  return text::utf8_lossy(base);
}

// The whole tree with the variables its options are bound to. CLI11 apps parse once, so a
// fresh tree is built for every parse.
class Tree {
 public:
  explicit Tree(std::string name) : app_(kAbout, std::move(name)) { build(); }

  Result<Cli, ParserExit> parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    if (args.empty()) argv.push_back(kProgram);
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
      scan(args);
      app_.parse(static_cast<int>(argv.size()), argv.data());
      check_config_once();
      refuse_subcommand_after_mark();
    } catch (const CLI::ParseError& e) {
      return exit_for(e);
    }
    if (auto help = help_request()) return *help;
    return decode();
  }

 private:
  // What the arguments before the first "--" select, read ahead of CLI11: it would take the
  // next argument as an option's value even when that is another option, and it still matches
  // subcommand names after "--".
  struct Scan {
    size_t selected = 0;      // subcommands named before "--"
    size_t last_name = 0;     // index of the argument naming the innermost of them (0: none)
    size_t args = 0;          // number of arguments, the invocation name included
    std::vector<std::string> after_mark;  // the arguments after "--", all of them values
  };

  void scan(const std::vector<std::string>& args) {
    scan_ = Scan{};
    scan_.args = args.size();
    CLI::App* level = &app_;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        scan_.after_mark.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return;
      }
      if (contains(kValueOptionNames, a)) {
        if (i + 1 < args.size() && looks_like_option(args[i + 1]))
          throw UsageError("a value is required for '" + a + "' but none was supplied");
        ++i;  // its value
        continue;
      }
      if (looks_like_option(a)) {
        refuse_flag_value(a);
        continue;
      }
      // A value: the name of a subcommand where the current command has subcommands.
      for (CLI::App* sub : level->get_subcommands({})) {
        if (sub->get_name() != a) continue;
        level = sub;
        ++scan_.selected;
        scan_.last_name = i;
        break;
      }
    }
  }

  // Every subcommand CLI11 ran, also those it took up on its own (which it does not list
  // among the selected ones).
  static size_t parsed_subcommands(CLI::App* a, std::vector<std::string>& names) {
    size_t n = 0;
    for (CLI::App* s : a->get_subcommands({})) {
      if (!s->parsed()) continue;
      names.push_back(s->get_name());
      n += 1 + parsed_subcommands(s, names);
    }
    return n;
  }

  // After "--" every argument is a value: a subcommand CLI11 selected there is unexpected.
  void refuse_subcommand_after_mark() {
    std::vector<std::string> names;
    if (parsed_subcommands(&app_, names) <= scan_.selected) return;
    for (const std::string& a : scan_.after_mark) {
      if (std::find(names.begin(), names.end(), a) != names.end())
        throw CLI::ExtrasError(std::vector<std::string>{a});
    }
    throw CLI::ExtrasError(std::vector<std::string>{scan_.after_mark.empty() ? names.back() : scan_.after_mark[0]});
  }

  CLI::Option* add_config(CLI::App* a) {
    CLI::Option* o = a->add_option("--config", cli_.config, with_default("Path to the configuration file", kDefaultConfigPath));
    o->type_name("CONFIG")->check(non_empty_path());
    config_opts_.push_back(o);
    return o;
  }

  CLI::App* add_help_command(CLI::App* parent, std::vector<std::string>& topics) {
    CLI::App* h = parent->add_subcommand("help", kHelpCommandAbout);
    h->add_option("COMMAND", topics, "Print help for the subcommand(s)")->type_name("");
    helps_.push_back({h, &topics});
    return h;
  }

  void add_socket(CLI::App* a, std::string& target, std::string help) {
    a->add_option("--socket", target, with_default(std::move(help), kDefaultSocketPath))
        ->type_name("SOCKET")
        ->check(non_empty_path());
  }

  void add_id(CLI::App* a, std::string& target) {
    a->add_option("ID", target)->required()->type_name("")->check(utf8_text());
  }

  void build() {
    const std::string version_line = std::string(kProgram) + " " + std::string(kVersion);
    app_.set_version_flag("-V,--version", version_line, "Print version");
    app_.require_subcommand(0, 1);
    add_config(&app_);

    // run
    run_cmd_ = app_.add_subcommand("run", "Run the daemon. With --once, execute exactly one iteration and exit");
    add_config(run_cmd_);
    CLI::Option* once = run_cmd_->add_flag("--once", run_.once, "Execute one collection iteration and exit");
    CLI::Option* dry = run_cmd_->add_flag("--dry-run", run_.dry_run,
                                          "Build the tarball in a tempdir and discard. Requires --once");
    dry->needs(once);
    run_cmd_
        ->add_flag("--keep-tarball", run_.keep_tarball,
                   "Keep the dry-run tempdir (tarball + manifest) so it can be inspected after the daemon exits. "
                   "The path is printed to stderr. Requires --dry-run")
        ->needs(dry);

    // config
    config_cmd_ = app_.add_subcommand("config", "Operate on configuration files");
    config_cmd_->require_subcommand(1, 1);
    add_config(config_cmd_);
    validate_cmd_ = config_cmd_->add_subcommand("validate", "Parse and validate a configuration file");
    add_config(validate_cmd_);
    validate_cmd_->add_option("--file", validate_.file, with_default("", kDefaultConfigPath))
        ->type_name("FILE")
        ->check(non_empty_path());
    migrate_cmd_ = config_cmd_->add_subcommand("migrate", "Convert a legacy nimbrel.json to TOML");
    add_config(migrate_cmd_);
    migrate_cmd_->add_option("--input", migrate_.input, with_default("", kDefaultLegacyInput))
        ->type_name("INPUT")
        ->check(non_empty_path());
    output_opt_ = migrate_cmd_->add_option("--output", migrate_output_,
                                           "Path to write the resulting TOML. If omitted, writes to stdout");
    output_opt_->type_name("OUTPUT")->check(non_empty_path());
    migrate_cmd_->add_flag("--force", migrate_.force, "Allow overwriting an existing --output target");
    add_help_command(config_cmd_, config_help_topics_);

    // status
    status_cmd_ = app_.add_subcommand("status", "Show daemon status (queue, sender, scheduler)");
    add_config(status_cmd_);
    add_socket(status_cmd_, status_.socket, "Operator socket path");
    status_cmd_->add_flag("--json", status_.json, "Emit JSON instead of human-readable summary");

    // dl
    dl_cmd_ = app_.add_subcommand("dl", "Inspect and operate on dead-letter messages");
    dl_cmd_->require_subcommand(1, 1);
    add_config(dl_cmd_);

    list_cmd_ = dl_cmd_->add_subcommand("list", "List dead-letter rows (newest first)");
    add_config(list_cmd_);
    list_cmd_->add_option("--limit", limit_text_, with_default("", std::to_string(kDefaultDlListLimit)))
        ->type_name("LIMIT")
        ->check(u32_decimal());
    after_id_opt_ = list_cmd_->add_option("--after-id", after_id_text_);
    after_id_opt_->type_name("AFTER_ID")->check(utf8_text());
    add_socket(list_cmd_, list_.socket, "");

    inspect_cmd_ = dl_cmd_->add_subcommand("inspect", "Inspect one dead-letter row in detail");
    add_config(inspect_cmd_);
    add_id(inspect_cmd_, inspect_.id);
    add_socket(inspect_cmd_, inspect_.socket, "");

    replay_cmd_ = dl_cmd_->add_subcommand("replay", "Move a dead-letter row back to Pending state");
    add_config(replay_cmd_);
    add_id(replay_cmd_, replay_.id);
    add_socket(replay_cmd_, replay_.socket, "");

    discard_cmd_ = dl_cmd_->add_subcommand("discard", "Permanently delete a dead-letter row + its spool tarball");
    add_config(discard_cmd_);
    add_id(discard_cmd_, discard_.id);
    discard_cmd_->add_flag("--yes", discard_.yes, "Acknowledge destructive action");
    add_socket(discard_cmd_, discard_.socket, "");

    export_cmd_ = dl_cmd_->add_subcommand("export", "Export the spool tarball to /var/lib/ferrowick/exports/<dst>");
    add_config(export_cmd_);
    add_id(export_cmd_, export_.id);
    export_cmd_->add_option("DST", export_.dst, "Relative path under /var/lib/ferrowick/exports/")
        ->required()
        ->type_name("")
        ->check(utf8_text());
    add_socket(export_cmd_, export_.socket, "");
    add_help_command(dl_cmd_, dl_help_topics_);

    add_help_command(&app_, top_help_topics_);

    // No option may be given twice anywhere in the tree.
    set_throw_policy(&app_);
  }

  static void set_throw_policy(CLI::App* a) {
    for (CLI::Option* o : a->get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    for (CLI::App* s : a->get_subcommands({})) set_throw_policy(s);
  }

  // --config sits on every level, all bound to one value; it may still be given only once.
  void check_config_once() const {
    size_t n = 0;
    for (const CLI::Option* o : config_opts_) n += o->count();
    if (n > 1) throw CLI::ArgumentMismatch::AtMost("--config", 1, n);
  }

  ParserExit exit_for(const CLI::ParseError& e) {
    // `config` or `dl` without a subcommand: CLI11 reports the missing subcommand before any
    // unexpected argument, so report those first; with nothing at all after the command's
    // name, its help is the error.
    if (e.get_name() == "RequiredError") {
      for (CLI::App* group : {config_cmd_, dl_cmd_}) {
        if (!group->parsed() || !group->get_subcommands().empty()) continue;
        std::vector<std::string> extras = group->remaining();
        if (!extras.empty()) return exit_for(CLI::ExtrasError(reversed(std::move(extras))));
        if (scan_.last_name + 1 == scan_.args) return ParserExit{2, group->help(app_.get_name())};
        if (!scan_.after_mark.empty()) return exit_for(CLI::ExtrasError(reversed(scan_.after_mark)));
      }
    }
    std::ostringstream out, err;
    int rc = app_.exit(e, out, err);
    if (rc == 0) return ParserExit{0, out.str()};
    return ParserExit{2, err.str()};
  }

  // `help [COMMAND...]` on the program, `config` and `dl`.
  std::optional<Result<Cli, ParserExit>> help_request() {
    for (const HelpCommand& h : helps_) {
      if (!h.app->parsed()) continue;
      CLI::App* target = h.app->get_parent();
      for (const std::string& topic : *h.topics) {
        CLI::App* next = nullptr;
        try {
          next = target->get_subcommand(topic);
        } catch (const CLI::OptionNotFound&) {
        }
        if (next == nullptr) {
          std::ostringstream out, err;
          app_.exit(UsageError("unrecognized subcommand '" + text::utf8_lossy(topic) + "'"), out, err);
          return Result<Cli, ParserExit>(ParserExit{2, err.str()});
        }
        target = next;
      }
      return Result<Cli, ParserExit>(
          ParserExit{0, app_.get_formatter()->make_help(target, usage_name(target), CLI::AppFormatMode::Normal)});
    }
    return std::nullopt;
  }

  // CLI11 lists unexpected arguments from the last to the first (it keeps them in a stack).
  static std::vector<std::string> reversed(std::vector<std::string> v) {
    std::reverse(v.begin(), v.end());
    return v;
  }

  static std::string usage_name(const CLI::App* a) {
    std::string name = a->get_name();
    for (const CLI::App* p = a->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
    return name;
  }

  Cli decode() {
    Cli out = cli_;
    if (run_cmd_->parsed()) {
      out.command = run_;
    } else if (config_cmd_->parsed()) {
      if (validate_cmd_->parsed()) {
        out.command = ConfigCommand(validate_);
      } else {
        ConfigMigrate m = migrate_;
        if (output_opt_->count() > 0) m.output = migrate_output_;
        out.command = ConfigCommand(std::move(m));
      }
    } else if (status_cmd_->parsed()) {
      out.command = status_;
    } else if (dl_cmd_->parsed()) {
      if (list_cmd_->parsed()) {
        DlList l = list_;
        l.limit = parse_u32_decimal(limit_text_).value_or(kDefaultDlListLimit);
        if (after_id_opt_->count() > 0) l.after_id = after_id_text_;
        out.command = DlCommand(std::move(l));
      } else if (inspect_cmd_->parsed()) {
        out.command = DlCommand(inspect_);
      } else if (replay_cmd_->parsed()) {
        out.command = DlCommand(replay_);
      } else if (discard_cmd_->parsed()) {
        out.command = DlCommand(discard_);
      } else {
        out.command = DlCommand(export_);
      }
    }
    return out;
  }

  struct HelpCommand {
    CLI::App* app;
    std::vector<std::string>* topics;
  };

  CLI::App app_;
  Cli cli_;
  Run run_;
  ConfigValidate validate_;
  ConfigMigrate migrate_;
  std::string migrate_output_;
  StatusCmd status_;
  DlList list_;
  std::string limit_text_ = std::to_string(kDefaultDlListLimit);
  std::string after_id_text_;
  DlInspect inspect_;
  DlReplay replay_;
  DlDiscard discard_;
  DlExport export_;
  std::vector<std::string> top_help_topics_, config_help_topics_, dl_help_topics_;
  Scan scan_;

  std::vector<CLI::Option*> config_opts_;
  std::vector<HelpCommand> helps_;
  CLI::Option* output_opt_ = nullptr;
  CLI::Option* after_id_opt_ = nullptr;
  CLI::App* run_cmd_ = nullptr;
  CLI::App* config_cmd_ = nullptr;
  CLI::App* validate_cmd_ = nullptr;
  CLI::App* migrate_cmd_ = nullptr;
  CLI::App* status_cmd_ = nullptr;
  CLI::App* dl_cmd_ = nullptr;
  CLI::App* list_cmd_ = nullptr;
  CLI::App* inspect_cmd_ = nullptr;
  CLI::App* replay_cmd_ = nullptr;
  CLI::App* discard_cmd_ = nullptr;
  CLI::App* export_cmd_ = nullptr;
};

}  // namespace

Result<Cli, ParserExit> parse_cli(const std::vector<std::string>& args) {
  try {
    Tree tree(program_name(args));
    return tree.parse(args);
  } catch (...) {
    // Building the tree does not fail for this fixed tree; keep any library surprise inside.
    return ParserExit{2, "error: " + exception_text(std::current_exception()) + "\n"};
  }
}

}  // namespace fw::cli
