// Under ThreadSanitizer: the HTTP server library of the tests is a prebuilt, uninstrumented
// shared library, so its thread pool's hand-offs look like races. They are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
