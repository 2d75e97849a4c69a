// A server's host as the screens show it. URL-form share links keep an
// international name percent-encoded ("%D0%BF..."); the record stays as it
// is, and the page shows the name decoded.

/** The host with its percent escapes decoded when they spell UTF-8 text; otherwise as it is. */
export function displayHost(address: string | undefined): string {
  if (!address) return "";
  if (!address.includes("%")) return address;
  try {
    return decodeURIComponent(address);
  } catch {
    return address;
  }
}
