#include "platform/redis/command.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <new>

namespace platform::redis {

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  // Small commands (the common case) avoid the two vector allocations.
  constexpr std::size_t kInline = 8;
  const char* inline_argv[kInline];
  std::size_t inline_len[kInline];
  std::vector<const char*> heap_argv;
  std::vector<std::size_t> heap_len;
  const char** argv = inline_argv;
  std::size_t* argv_len = inline_len;
  if (args.size() > kInline) {
    heap_argv.resize(args.size());
    heap_len.resize(args.size());
    argv = heap_argv.data();
    argv_len = heap_len.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    argv_len[i] = args[i].size();
  }
  char* formatted = nullptr;
  const int size =
      redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv, argv_len);
  if (size < 0 || formatted == nullptr) throw std::bad_alloc();
  out.append(formatted, static_cast<std::size_t>(size));
  redisFreeCommand(formatted);
}

}  // namespace platform::redis
