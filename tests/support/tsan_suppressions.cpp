// The thread sanitizer reads its default suppressions from this function. The loopback test
// server is cpp-httplib's prebuilt, uninstrumented library: the sanitizer sees its memory
// accesses through intercepted calls but not the atomics that order them, and reports races
// between its own worker threads. Those reports are about the test server, not about us.
// Visible, so that the sanitizer runtime finds it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
