// Test-only: ProcessPrng, the one export of Windows' bcryptprimitives.dll
// that programs built with Go 1.22 or newer load at start-up. wine 8 has no
// such DLL; the real-engine tests install this one into the prefix's system
// folder (Go loads it from there only).

#include <windows.h>

#include <bcrypt.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return FALSE;
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
