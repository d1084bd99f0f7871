/*
 * Turns a type and a file name into one cached path, taking a name that starts with '/' as given
 * and placing others under the directory reg_instdir chooses.
 */
#include "registry.h"

#include "qzdebug.h"
#include "stringcache.h"

extern "C" const char *reg_mkpath(RegPathType type, const char *name) {
  if (gDebugFlags != 0)
    trace_enter(__FILE__, __LINE__, "reg_mkpath", "type: %d, name: \"%s\"", (int)type,
                name != NULL ? name : "null");
  if (name != NULL && name[0] == '/') {
    const char *abs = cache_string(name);
    if (gDebugFlags != 0)
      trace_exit(__FILE__, __LINE__, "reg_mkpath", "Returning absolute path: \"%s\"", abs);
    return abs;
  }
  const char *dir = reg_instdir(type);
  if (dir == NULL) {
    if (gDebugFlags != 0)
      trace_exit(__FILE__, __LINE__, "reg_mkpath", "Returning path: \"null\"");
    return NULL;
  }
  // With the bin type redirected to "/x", the name "tool" gives "/x/bin/tool".
  const char *path = cache_path_join(dir, name);
  if (gDebugFlags != 0)
    trace_exit(__FILE__, __LINE__, "reg_mkpath", "Returning path: \"%s\"", path);
  return path;
}
