#include "utils/func_name.h"

#include <string_view>
#include <unordered_map>

#include "platform/log/func_name.h"

namespace utils {

std::string GetFuncName(std::source_location loc) {
  // function_name() is a literal per function, so its address keys a cache that
  // stays as small as the set of calling functions; per thread, so no lock.
  thread_local std::unordered_map<const char*, std::string> names;
  const char* pretty = loc.function_name();
  auto it = names.find(pretty);
  if (it == names.end()) it = names.emplace(pretty, platform::log::TrimFunctionName(pretty)).first;
  return it->second;
}

}  // namespace utils
