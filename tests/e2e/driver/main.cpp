// e2e_driver: drives and reads the windows and registry of programs running
// under the same Wine prefix, for the end-to-end tests.
//
//   e2e_driver serve [SEND_MS]  reads one request a line on stdin and writes
//                               one JSON answer a line on stdout, until EOF
//                               or the line "quit"; SEND_MS: how long a send
//                               to another program's window may wait
//   e2e_driver COMMAND ARGS...  runs one command (arguments taken as they
//                               are) and exits 0 when it succeeded
//
// A request line is the command name and its arguments separated by tabs,
// each percent-encoded. An answer is {"ok": true, ...} or
// {"ok": false, "error": TEXT, "code": N}. The commands are listed at the top
// of each module's source.

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "command_line.h"
#include "driver_error.h"
#include "window_util.h"

namespace {

std::string Execute(const CommandTable& table,
                    const std::vector<std::string>& fields) {
  try {
    if (fields.empty() || fields[0].empty()) throw DriverError("no command");
    const auto found = table.find(fields[0]);
    if (found == table.end())
      throw DriverError("unknown command: " + fields[0]);
    const JsonObject answer =
        found->second(Args(fields.begin() + 1, fields.end()));
    return "{\"ok\":true" +
           (answer.members().empty() ? "" : "," + answer.members()) + "}";
  } catch (const DriverError& error) {
    return JsonObject()
        .Add("ok", false)
        .Add("error", error.what())
        .Add("code", static_cast<long long>(error.code()))
        .str();
  } catch (const std::exception& error) {
    return JsonObject()
        .Add("ok", false)
        .Add("error", error.what())
        .Add("code", 0)
        .str();
  }
}

void Answer(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  CommandTable table;
  AddWindowCommands(table);
  AddControlCommands(table);
  AddMessageBoxCommands(table);
  AddIconCommands(table);
  AddRegistryCommands(table);
  AddWatchCommands(table);
  AddReferenceRequestCommands(table);
  AddSystemInfoCommands(table);
  AddInjectCommands(table);

  if (argc >= 2 && std::string(argv[1]) == "serve") {
    if (argc >= 3) {
      long long send_ms = 0;
      try {
        send_ms = ParseNumber(argv[2]);
      } catch (const DriverError&) {
      }
      if (send_ms <= 0 || send_ms > 600000) {
        std::fprintf(stderr, "serve: bad send time-out: %s ms\n", argv[2]);
        return 2;
      }
      SetSendTimeoutMs(static_cast<UINT>(send_ms));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") break;
      Answer(Execute(table, SplitRequest(line)));
    }
    return 0;
  }
  std::vector<std::string> fields(argv + 1, argv + argc);
  const std::string answer = Execute(table, fields);
  Answer(answer);
  return answer.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}
