/*
 * Derives a text identity for the machine by trying sources in a fixed order and returning at the
 * first that yields text. Sources carries replaceable lookups; an empty function falls back to the
 * system one, so GetHostID just passes a default Sources. The environment comes first, then the id
 * file, then the interfaces. A source that is missing or blank is passed over silently, and the
 * final answer may be empty.
 */
#include "pkg/hostid/hostid.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vivodareze::hostid {
namespace {

std::string Trim(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  // The reverse iterator's base() points just past the last non-blank character, so only the tail
  // is erased; a text of blanks is already empty here.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

std::optional<std::string> SystemGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<Interface> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<unsigned, Interface> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    unsigned index = if_nametoindex(a->ifa_name);
    // getifaddrs lists an interface once per address, so entries with the same index are merged
    // into one Interface that collects the addresses.
    Interface& iface = by_index[index];
    iface.name = a->ifa_name;
    iface.up = (a->ifa_flags & IFF_UP) != 0;
    iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // The entry may carry no address; the interface is still recorded with its flags.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) iface.addrs.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) iface.addrs.emplace_back(text);
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

std::string GetHostIDFrom(const Sources& sources) {
  auto getenv = sources.getenv ? sources.getenv : SystemGetenv;
  for (const char* name : {"HOST", "NODE_NAME"}) {
    if (auto v = getenv(name); v && !v->empty()) return *v;
  }
  if (!sources.machine_id_path.empty()) {
    std::ifstream in(sources.machine_id_path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string id = Trim(ss.str());
      if (!id.empty()) return id;
    }
  }
  auto interfaces = sources.interfaces ? sources.interfaces() : SystemInterfaces();
  for (const Interface& iface : interfaces) {
    if (!iface.up || iface.loopback || iface.addrs.empty()) continue;
    return iface.addrs.front();
  }
  return "";
}

std::string GetHostID() { return GetHostIDFrom(Sources{}); }

}  // namespace vivodareze::hostid
