// The control channel: messages from the page read by the channel's rules,
// the commands they carry through the command queue (put, give back, take
// with and without waiting), checked against a plain list.
#include <fuzzer/FuzzedDataProvider.h>

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "webrtc/command_queue.hpp"
#include "webrtc/control_protocol.hpp"

using namespace korvane::webrtc;
using namespace korvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  asio::io_context io;
  CommandQueue queue;
  std::deque<std::string> model;
  auto check = [&](const std::optional<std::string>& got) {
    if (model.empty()) {
      if (got) __builtin_trap();
      return;
    }
    if (!got || *got != model.front()) __builtin_trap();
    model.pop_front();
  };
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string text = in.ConsumeRandomLengthString(kMaxControlMessageBytes + 16);
        const ControlMessage msg = parse_control_message(text);
        korvane::text::escape_for_log(text);
        if (msg.kind != ControlMessage::Kind::Command) break;
        if (msg.command.empty()) __builtin_trap();  // an empty command is no command
        korvane::text::escape_for_log(msg.command);
        korvane::text::escape_for_log(python_str(msg.value));
        queue.put(msg.command);
        model.push_back(msg.command);
        break;
      }
      case 4: check(queue.try_take()); break;
      case 5: {
        const std::string back = in.ConsumeRandomLengthString(64);
        queue.put_front(back);
        model.push_front(back);
        break;
      }
      case 6: {
        std::optional<std::string> got;
        bool done = false;
        asio::co_spawn(io, queue.take(0.0), [&](std::exception_ptr e, std::optional<std::string> r) {
          if (e) __builtin_trap();
          got = std::move(r);
          done = true;
        });
        io.restart();
        io.run();
        if (!done) __builtin_trap();
        check(got);
        break;
      }
      default:
        if (queue.size() != model.size()) __builtin_trap();
        break;
    }
  }
  while (!model.empty()) check(queue.try_take());
  check(queue.try_take());
  return 0;
}
