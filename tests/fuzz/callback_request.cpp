// The login's callback server: the bytes a client sends, in the chunks the
// socket hands over, up to the server's reply, with the login's own handler
// (a GET of "/callback" with a "username" field).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "login/callback_server.hpp"
#include "login/form.hpp"

using namespace korvane::login;

namespace {

std::string login_handler(const HttpRequest& request) {
  ReplyWriter reply;
  if (request.target.rfind("/callback", 0) != 0) {
    reply.send_error(404);
    return reply.take();
  }
  const FormFields fields = parse_form(query_of(request.target));
  const auto it = fields.find("username");
  if (it == fields.end()) {
    reply.send_error(400, "Missing username");
    return reply.take();
  }
  const std::string shown = korvane::text::escape_for_log(it->second.front());
  reply.send_response(200);
  reply.send_header("Content-type", "text/html; charset=utf-8");
  reply.send_header("X-Name", shown);  // header text is made safe by the writer
  reply.end_headers();
  reply.write(shown);
  return reply.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool closes_early = in.ConsumeBool();
  std::string received;
  bool done = false;
  while (!done && in.remaining_bytes() > 0) {
    const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    received += in.ConsumeBytesAsString(chunk);
    done = CallbackServer::request_read(received);
  }
  if (!done && !closes_early) return 0;  // the client went silent: dropped at the deadline
  const std::string reply = CallbackServer::reply_for(received, !done, login_handler);
  if (!reply.empty() && reply.rfind("HTTP/", 0) != 0) __builtin_trap();
  // The head of a reply never carries a line break that the client sent.
  const std::size_t head_end = reply.find("\r\n\r\n");
  const std::string head = reply.substr(0, head_end);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) __builtin_trap();
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) __builtin_trap();
  }
  return 0;
}
