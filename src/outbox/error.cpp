/*
 * Turns each outbox store error case into its display text and into an Error; only the Database
 * and ExportIo cases carry a cause built from their source text.
 */
#include "outbox/error.hpp"

#include "common/text.hpp"

namespace fw::outbox {

std::string OutboxStoreError::to_string() const {
  struct Visitor {
    std::string operator()(const Database& e) const { return "database error: " + e.source.message; }
    std::string operator()(const LeaseStolen& e) const {
      return "lease stolen on message " + e.id.to_string() + ": expected owner " + e.expected + ", found " +
             text::debug_option_str(e.actual);
    }
    std::string operator()(const NotFound& e) const { return "outbox message not found: " + e.id.to_string(); }
    std::string operator()(const ExportIo& e) const { return "dead-letter export I/O failed: " + e.source; }
  };
  // std::visit calls the overload for whichever case is held, so adding a case without an overload
  // here fails to compile.
  return std::visit(Visitor{}, v_);
}

Error OutboxStoreError::into_error() const {
  // The cause holds the bare source message, while the outer text also carries the "database
  // error:" prefix.
  if (const auto* d = get_if<Database>()) return Error(to_string(), Error(d->source.message));
  if (const auto* e = get_if<ExportIo>()) return Error(to_string(), Error(e->source));
  return Error(to_string());
}

}  // namespace fw::outbox
