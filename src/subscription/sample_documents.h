/*
 * Builds synthetic feed text in memory from nothing but a server count, so the same count gives
 * the same bytes on each run. The server index drives host names, ports, labels and the choice of
 * protocol. The Base64 document joins the output of link_at and then encodes it, while the two
 * JSON builders assemble their entries in their own loops. The functions share no state and may be
 * called in any order.
 */
#pragma once

// The subscription documents of the parser benchmark, which tests also read:
// of `servers` servers each, a Base64 link list of the six schemes in turn, a
// sing-box outbound list and a SIP008 document, with the options real feeds
// carry.

#include <string>

#include "base/base64.h"

namespace subscription::sample_documents {

// Returns a std::string so that a literal can be joined to a number: "node" + n(7) gives "node7",
// whereas "node" + 7 would be pointer arithmetic.
inline std::string n(int i) { return std::to_string(i); }

// The six schemes in turn, with the options real feeds carry.
inline std::string link_at(int i) {
  const std::string host = "node" + n(i) + ".example.net";
  // Ports stay within 65535 only up to index 55535.
  const std::string port = n(10000 + i);
  // The sum keeps the suffix at four digits for any index from 0 up, which completes the 12-digit
  // last group of the UUID. Index 42 gives 1042; index 9000 wraps to 1000, so ids repeat after
  // 9000 servers.
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b3" + n(1000 + i % 9000);
  switch (i % 6) {
    case 0:
      return "vless://" + id + "@" + host + ":" + port +
             "?encryption=none&security=reality&sni=www.example.com&fp=chrome"
             "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
             "&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo%20" +
             n(i);
    case 1:
      // The whole vmess configuration is Base64 JSON, with the port as a string. Inside
      // base64_document it is therefore encoded twice.
      return "vmess://" +
             base::base64::encode(R"({"v":"2","ps":"HK )" + n(i) + R"(","add":")" + host +
                                  R"(","port":")" + port + R"(","id":")" + id +
                                  R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" +
                                  host + R"(","path":"/ray","tls":"tls","sni":")" + host + R"("})");
    case 2:
      return "trojan://p4ss-" + n(i) + "@" + host + ":" + port + "?security=tls&sni=" + host +
             "&type=grpc&serviceName=grpc-" + n(i) + "#US%20" + n(i);
    case 3:
      // Only the method and password are encoded here; host, port and label stay readable.
      return "ss://" + base::base64::encode("2022-blake3-aes-128-gcm:c2VjcmV0LSIk" + n(i)) + "@" +
             host + ":" + port + "#SG%20" + n(i);
    case 4:
      return "hysteria2://hy-" + n(i) + "@" + host + ":" + port + "/?sni=" + host +
             "&obfs=salamander&obfs-password=ob" + n(i) + "&insecure=0#DE%20" + n(i);
    // Reached when the remainder is 5, so index 5 is the first tuic link.
    default:
      return "tuic://" + id + ":tp" + n(i) + "@" + host + ":" + port +
             "?congestion_control=bbr&alpn=h3&sni=" + host + "#NL%20" + n(i);
  }
}

// Wrapped at 76 columns with CRLF, as most panels serve it.
inline std::string base64_document(int servers) {
  std::string links;
  // Each link ends with a newline, the last one included.
  for (int i = 0; i < servers; ++i) links += link_at(i) + "\n";
  std::string encoded = base::base64::encode(links);
  std::string wrapped;
  // A 76-character row holds 19 whole Base64 groups, or 57 bytes, so rows cut through links and
  // must be joined before links are split. substr shortens the last row: 100 characters become
  // rows of 76 and 24, each followed by CRLF.
  for (std::size_t at = 0; at < encoded.size(); at += 76)
    wrapped += encoded.substr(at, 76) + "\r\n";
  return wrapped;
}

inline std::string singbox_document(int servers) {
  std::string text = "{\n  \"outbounds\": [\n";
  for (int i = 0; i < servers; ++i) {
    const std::string host = "node" + n(i) + ".example.net";
    // Ends with a comma and a space, so each case below must continue with another key.
    const std::string common = R"("tag": "node-)" + n(i) + R"(", "server": ")" + host +
                               R"(", "server_port": )" + n(10000 + i) + ", ";
    std::string outbound;
    // The cycle here is four types, not the six of link_at, so index 4 is vless again while
    // link_at(4) is hysteria2.
    switch (i % 4) {
      case 0:
        // The three closing braces end reality, tls and the outbound itself.
        outbound =
            R"({"type": "vless", )" + common +
            R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision", )"
            R"("tls": {"enabled": true, "server_name": "www.example.com", "utls": )"
            R"({"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, )"
            R"("public_key": "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc", "short_id": "6ba8"}}})";
        break;
      case 1:
        outbound = R"({"type": "vmess", )" + common +
                   R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "alter_id": 0, )"
                   R"("security": "auto", "transport": {"type": "ws", "path": "/ray", )"
                   R"("headers": {"Host": ")" +
                   host + R"("}}})";
        break;
      case 2:
        outbound = R"({"type": "trojan", )" + common +
                   R"("password": "p4ss", )"
                   R"("tls": {"enabled": true, "server_name": ")" +
                   host + R"("}})";
        break;
      default:
        outbound = R"({"type": "hysteria2", )" + common +
                   R"("password": "hy", )"
                   R"("obfs": {"type": "salamander", "password": "ob"}, )"
                   R"("tls": {"enabled": true, "server_name": ")" +
                   host + R"("}})";
    }
    // A comma after each entry is valid because the two fixed outbounds always follow, even with
    // zero servers.
    text += "    " + outbound + ",\n";
  }
  // Real documents end with the plain outbounds, which the parser skips.
  return text + "    {\"type\": \"direct\", \"tag\": \"direct\"},\n" +
         "    {\"type\": \"block\", \"tag\": \"block\"}\n  ]\n}\n";
}

// SIP008 as panels serve it: pretty-printed, with the optional keys.
inline std::string sip008_document(int servers) {
  std::string text = "{\n  \"version\": 1,\n  \"servers\": [\n";
  for (int i = 0; i < servers; ++i) {
    // Nothing follows the last server in this array, so the comma goes before each entry but the
    // first. Zero servers leave an empty array, which is still valid JSON.
    if (i > 0) text += ",\n";
    text += R"(    {"id": "27b8a625-4f4b-4428-9f0f-8a2317e4)" + n(1000 + i % 9000) +
            R"(", "remarks": "Node )" + n(i) + R"(", "server": "node)" + n(i) +
            R"(.example.net", "server_port": )" + n(10000 + i) + R"(, "password": "c2VjcmV0LSIk)" +
            n(i) + R"(", "method": "chacha20-ietf-poly1305", "plugin": "", "plugin_opts": ""})";
  }
  // Both byte counts exceed 32 bits, so a reader that uses them needs 64-bit integers.
  return text + "\n  ],\n  \"bytes_used\": 274877906944,\n  \"bytes_remaining\": 824633720832\n}\n";
}

}  // namespace subscription::sample_documents
