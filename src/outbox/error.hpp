// The single error type of the outbox store.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/uuid.hpp"
#include "outbox/sqlite.hpp"

namespace fw::outbox {

class OutboxStoreError {
 public:
  // A statement, transaction step, pool wait, migration or row conversion failed.
  struct Database {
    DbError source;
  };
  // The message exists but is not leased to the caller.
  struct LeaseStolen {
    Uuid id;
    std::string expected;
    std::optional<std::string> actual;
  };
  // No message (or no dead letter, for the dead-letter operations) has the id.
  struct NotFound {
    Uuid id;
  };
  // Copying or renaming a dead-letter export failed; `source` is the I/O error's text.
  // `destination_exists` when the destination's name was taken at the moment the export was to
  // get it (the export replaces nothing).
  struct ExportIo {
    std::string source;
    bool destination_exists = false;
  };

  OutboxStoreError(Database v) : v_(std::move(v)) {}
  OutboxStoreError(DbError e) : v_(Database{std::move(e)}) {}
  OutboxStoreError(LeaseStolen v) : v_(std::move(v)) {}
  OutboxStoreError(NotFound v) : v_(std::move(v)) {}
  OutboxStoreError(ExportIo v) : v_(std::move(v)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The display text:
  //   "database error: {source}"
  //   "lease stolen on message {id}: expected owner {expected}, found {actual}"  (actual: None / Some("..."))
  //   "outbox message not found: {id}"
  //   "dead-letter export I/O failed: {source}"
  std::string to_string() const;
  // The display text as an Error. Database and ExportIo name their source as the cause, so it
  // follows the display text in the chain (and therefore shows twice in the printed chain, once
  // inside the text and once as the cause); LeaseStolen and NotFound have no cause.
  Error into_error() const;

 private:
  std::variant<Database, LeaseStolen, NotFound, ExportIo> v_;
};

template <class T>
using StoreResult = Result<T, OutboxStoreError>;

}  // namespace fw::outbox
