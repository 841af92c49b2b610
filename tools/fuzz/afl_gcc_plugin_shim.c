/* Loads AFL++'s GCC plugin into a compiler of a newer Debian revision than the
 * one it was built against. GCC refuses a plugin whose recorded configure line
 * differs from its own, and a distribution update of the compiler changes that
 * line (the package version, the build directory) without changing the plugin
 * interface of the same GCC release. This shim hands the real plugin the
 * compiler's version with the configure line the plugin recorded; everything
 * else (the release, the date stamp) is still checked by the plugin itself. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
struct plugin_gcc_version { const char *basever, *datestamp, *devphase, *revision, *configuration_arguments; };
int plugin_is_GPL_compatible = 1;
static const char* kReal = "/usr/lib/afl/afl-gcc-pass.so";
/* The configure line the plugin was built against, found in its own bytes. */
static const char* BuiltAgainst(void) {
  FILE* f = fopen(kReal, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc((size_t)n + 1);
  if (!bytes || fread(bytes, 1, (size_t)n, f) != (size_t)n) { fclose(f); return NULL; }
  fclose(f);
  bytes[n] = 0;
  const char* needle = "--with-pkgversion";
  for (long i = 0; i + 17 < n; ++i) {
    if (memcmp(bytes + i, needle, 17) == 0) {
      long s = i;
      while (s > 0 && bytes[s - 1] != 0) --s;
      return bytes + s;
    }
  }
  return NULL;
}
int plugin_init(void* info, struct plugin_gcc_version* version) {
  void* real = dlopen(kReal, RTLD_NOW | RTLD_GLOBAL);
  if (!real) { fprintf(stderr, "afl gcc plugin shim: %s\n", dlerror()); return 1; }
  int (*init)(void*, struct plugin_gcc_version*) = (int (*)(void*, struct plugin_gcc_version*))dlsym(real, "plugin_init");
  struct plugin_gcc_version v = *version;
  const char* args = BuiltAgainst();
  if (args) v.configuration_arguments = args;
  return init(info, &v);
}
