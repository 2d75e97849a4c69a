/*
 * Flattens the CSP table into one policy text, such as "default-src 'self'; script-src 'self'".
 */
#include "host/app_config.h"

namespace host::app_config {

std::string csp_text() {
  std::string text;
  for (const CspDirective& directive : CSP) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (std::string_view source : directive.sources) {
      // Skipping unused slots avoids stray blanks.
      if (source.empty()) continue;
      text += ' ';
      text += source;
    }
  }
  return text;
}

}  // namespace host::app_config
