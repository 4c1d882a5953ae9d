// Reading one JSON value from text, as the plugin outputs are read: white space around the
// value allowed, nothing else before or after it (not even a byte-order mark; a NUL byte after
// it ends the text, as it did for the library reader these outputs had before), arrays and
// objects nested at most 127 levels deep, later duplicate keys win, integers exact where they
// fit 64 bits.
//
// A plugin output can be tens of megabytes of small objects (a package or file inventory). It
// is read in one pass into a `CompactJson`, which holds the value in about the size of its text,
// and written once from there; a tree of nodes would take ten times the text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace fw::collect {

// Text written piece by piece: it collects in `text()`, and whenever step() finds `chunk` bytes
// or more there (and at flush()), they are handed to the drain and dropped. Without a drain
// everything stays in `text()`.
class TextOut {
 public:
  using Drain = std::function<void(std::string_view)>;
  explicit TextOut(Drain drain = {}, size_t chunk = 64 * 1024) : drain_(std::move(drain)), chunk_(chunk) {}

  std::string& text() { return text_; }
  void step() {
    if (drain_ && text_.size() >= chunk_) flush();
  }
  void flush() {
    if (!drain_ || text_.empty()) return;
    drain_(text_);
    text_.clear();
  }

 private:
  Drain drain_;
  size_t chunk_;
  std::string text_;
};

// One JSON value in a compact form: scalars and keys as a tag and their bytes, containers with
// their length, so that a value is read once and written once, in time and memory linear in
// its size.
class CompactJson {
 public:
  bool is_object() const;
  // True when the value is an object with a member named `key`.
  bool has_member(std::string_view key) const;
  // The value as a tree.
  nlohmann::json to_json() const;
  // Appends the value as the report document writes values (the form of json::dump): members
  // of every object in ascending byte order of their keys, of members with the same key only
  // the last; with `indent` spaces per level, the value standing at nesting level `level`.
  void write(TextOut& out, int indent, int level) const;
  // The bytes the value takes.
  size_t size_bytes() const { return bytes_.size(); }
  // Gives back the room reserved while the value was read.
  void shrink_to_fit();

 private:
  friend Result<CompactJson, std::string> read_json_value(std::string_view text);
  std::string bytes_;
};

// The error is the text the library reader that once read plugin outputs (nlohmann-json 3.11)
// gives for the fault.
Result<CompactJson, std::string> read_json_value(std::string_view text);

}  // namespace fw::collect
