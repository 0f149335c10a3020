/* Stand-in bridge libraries for the driver's ABI check. BRIDGE_MODE picks
 * what varek_python_bridge_abi() reports relative to the Python this test
 * suite is built against:
 *   0 matching word, 1 free-threaded bit set, 2 wrong minor,
 *   3 the function is not exported at all. */
#include <Python.h>
#include <stdint.h>

#define WORD(major, minor) (((uint32_t)(major) << 24) | ((uint32_t)(minor) << 16))

#if BRIDGE_MODE == 3
__attribute__((visibility("default"))) int varek_unrelated_symbol(void) { return 7; }
#else
__attribute__((visibility("default"))) uint32_t varek_python_bridge_abi(void) {
#if BRIDGE_MODE == 0
  return WORD(PY_MAJOR_VERSION, PY_MINOR_VERSION);
#elif BRIDGE_MODE == 1
  return WORD(PY_MAJOR_VERSION, PY_MINOR_VERSION) | (1u << 15);
#else
  return WORD(PY_MAJOR_VERSION, PY_MINOR_VERSION + 1);
#endif
}
#endif
