// The operator verbs as the control socket server calls them, and their one implementation over
// the outbox, the daemon's health state and its status board.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/health.hpp"
#include "common/uuid.hpp"
#include "control/protocol.hpp"
#include "control/records.hpp"

namespace fw::control {

using OpResult = Result<ResultValue, OperatorError>;

// The six verbs. Verbs of different connections run concurrently; an implementation serialises
// what needs it.
class OperatorService {
 public:
  virtual ~OperatorService() = default;
  virtual boost::asio::awaitable<OpResult> status() = 0;
  virtual boost::asio::awaitable<OpResult> dl_list(DlListArgs args) = 0;
  virtual boost::asio::awaitable<OpResult> dl_inspect(Uuid id) = 0;
  virtual boost::asio::awaitable<OpResult> dl_replay(Uuid id) = 0;
  virtual boost::asio::awaitable<OpResult> dl_discard(Uuid id) = 0;
  virtual boost::asio::awaitable<OpResult> dl_export(Uuid id, std::string dst) = 0;
};

// Calls the operation that `request` names with its arguments.
boost::asio::awaitable<OpResult> dispatch(std::shared_ptr<OperatorService> service, Request request);

}  // namespace fw::control
