/* Companion bridge library.
 *
 * varek-core opens this library before it runs a graph and compares the word
 * returned by varek_python_bridge_abi() with the Python embedded in the
 * program: bits 31-24 major, 23-16 minor, bit 15 set for a free-threaded
 * (GIL-disabled) build, bits 14-0 zero. */
#include <Python.h>
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t varek_python_bridge_abi(void) {
  uint32_t word = ((uint32_t)PY_MAJOR_VERSION << 24) | ((uint32_t)PY_MINOR_VERSION << 16);
#ifdef Py_GIL_DISABLED
  word |= 1u << 15;
#endif
  return word;
}
