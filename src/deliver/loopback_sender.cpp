/*
 * Logs the row's identifiers, payload path, size, hash and attempt count, then reports it as Sent
 * with no response text or identifier, without touching network or payload.
 */
#include "deliver/loopback_sender.hpp"

#include "common/log.hpp"

namespace fw::deliver {

boost::asio::awaitable<SendOutcome> LoopbackSender::send(outbox::OutboxRow row) {
  FW_INFO("ferrowick.sender.loopback", "loopback send (would deliver to real endpoint in sub-project E)",
          {"id", row.id.to_string()}, {"run_id", row.run_id.to_string()}, {"path", row.payload_path},
          {"size_bytes", row.payload_size}, {"sha256", outbox::hex_sha256(row.payload_sha256)},
          {"attempts", row.attempts});
  co_return SendOutcome(Sent{});
}

}  // namespace fw::deliver
