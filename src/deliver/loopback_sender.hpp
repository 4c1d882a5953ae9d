// The transport for machines without a collection endpoint: it logs what would have been
// uploaded and reports it as sent, so the whole delivery path runs without network traffic.
#pragma once

#include "deliver/outcome.hpp"

namespace fw::deliver {

class LoopbackSender final : public Sender {
 public:
  boost::asio::awaitable<SendOutcome> send(outbox::OutboxRow row) override;
};

}  // namespace fw::deliver
