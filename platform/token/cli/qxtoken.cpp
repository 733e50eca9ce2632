// qxtoken: sets up and edits the emulated token's state directory.
#include "qxstate.h"

#include <qx/qxpkcs11ext.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using qxemu::state::json;
namespace st = qxemu::state;

namespace {

const char* kUsage = R"(usage: qxtoken [--dir DIR] COMMAND ...
The directory defaults to $QXEMU_STATE_DIR.
  init [SLOTS]                  create the directory with SLOTS empty slots (4)
  slots N                       set the slot count
  slot-description SLOT TEXT    set a slot's description
  add PROFILE [SLOT] [NAME]     new factory token (sorna, sorna-sc, trel, dakel2,
                                foreign), inserted into SLOT unless it is "-"
  insert NAME SLOT              insert a token into an empty slot
  remove SLOT                   take the token out of a slot
  move FROM TO                  move a token to another slot
  list                          slots and tokens
  show NAME                     a token's state (PINs are stored hashed)
  set NAME KEY VALUE            set a token field (label, serial, tokenType,
                                userLeft, extFlags, writeProtected, ...); numbers
                                and true/false are stored as such
  pin NAME user|so PIN          set a PIN
  journal NAME HEX              replace the journal bytes
  logout NAME                   log every process out of the token
  fault FUNCTION RV [always] [slot=N] [mechanism=M] [remove] [at=N]
                                inject a failure (RV and M in decimal or 0x hex);
                                remove: the call runs (RV 0), then the token of
                                the slot leaves it; at=N: at the N-th call of the
                                first process to see it, whatever the function
  clear-faults                  drop every injected failure
  event SLOT [COUNT]            queue fake slot events
)";

[[noreturn]] void usage(const std::string& why = {}) {
  if (!why.empty()) std::cerr << "qxtoken: " << why << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

unsigned long number(const std::string& s) {
  try {
    size_t pos = 0;
    unsigned long v = std::stoul(s, &pos, 0);
    if (pos != s.size()) usage("not a number: " + s);
    return v;
  } catch (const std::exception&) {
    usage("not a number: " + s);
  }
}

json valueOf(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])))) {
    try {
      size_t pos = 0;
      unsigned long v = std::stoul(s, &pos, 0);
      if (pos == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return s;
}

template <typename F>
void editConfig(const std::string& dir, F&& f) {
  st::DirLock lock(dir);
  json c = st::readJson(st::configPath(dir));
  f(c);
  st::writeJsonAtomic(st::configPath(dir), c);
}

template <typename F>
void editToken(const std::string& dir, const std::string& name, F&& f) {
  if (!st::validTokenName(name)) usage("bad token name " + name);
  st::DirLock lock(dir);
  json t = st::readJson(st::tokenPath(dir, name));
  f(t);
  st::writeJsonAtomic(st::tokenPath(dir, name), t);
}

void list(const std::string& dir) {
  st::DirLock lock(dir);
  json c = st::readJson(st::configPath(dir));
  auto& slots = c["slots"];
  for (size_t i = 0; i < slots.size(); ++i) {
    std::cout << "slot " << i << " (" << st::jstr(slots[i], "description") << "): ";
    if (!slots[i]["token"].is_string()) {
      std::cout << "empty\n";
      continue;
    }
    std::string name = slots[i]["token"].get<std::string>();
    try {
      json t = st::readJson(st::tokenPath(dir, name));
      std::cout << name << " - \"" << st::jstr(t, "label") << "\", " << st::jstr(t, "manufacturer") << " "
                << st::jstr(t, "model") << ", serial " << st::jstr(t, "serial") << ", user PIN tries left "
                << st::ju64(t, "userLeft", 10) << "\n";
    } catch (const st::StateError& e) {
      std::cout << name << " - unreadable (" << e.what() << ")\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  if (const char* env = std::getenv(st::kStateDirEnv)) dir = env;
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") usage();
  if (dir.empty()) usage("no state directory (--dir or QXEMU_STATE_DIR)");
  const std::string cmd = args[0];
  auto need = [&](size_t n) {
    if (args.size() < n + 1) usage(cmd + " needs " + std::to_string(n) + " argument(s)");
  };
  try {
    if (cmd == "init") {
      st::initDir(dir, args.size() > 1 ? static_cast<unsigned>(number(args[1])) : 4);
    } else if (cmd == "slots") {
      need(1);
      editConfig(dir, [&](json& c) { st::resizeSlots(c, static_cast<unsigned>(number(args[1]))); });
    } else if (cmd == "slot-description") {
      need(2);
      editConfig(dir, [&](json& c) { c["slots"].at(number(args[1]))["description"] = args[2]; });
    } else if (cmd == "add") {
      need(1);
      std::optional<unsigned> slot = 0u;
      if (args.size() > 2) slot = args[2] == "-" ? std::nullopt : std::optional<unsigned>(number(args[2]));
      std::string name = args.size() > 3 ? args[3] : std::string();
      if (!st::knownProfile(args[1])) usage("unknown profile " + args[1]);
      editConfig(dir, [&](json& c) { std::cout << st::addToken(dir, c, args[1], slot, name) << "\n"; });
    } else if (cmd == "insert") {
      need(2);
      if (!st::stampOf(st::tokenPath(dir, args[1])).exists) usage("no token " + args[1]);
      editConfig(dir, [&](json& c) { st::insertToken(c, args[1], static_cast<unsigned>(number(args[2]))); });
    } else if (cmd == "remove") {
      need(1);
      editConfig(dir, [&](json& c) {
        auto n = st::removeToken(c, static_cast<unsigned>(number(args[1])));
        if (n) std::cout << *n << "\n";
      });
    } else if (cmd == "move") {
      need(2);
      editConfig(dir, [&](json& c) {
        auto n = st::removeToken(c, static_cast<unsigned>(number(args[1])));
        if (!n) throw st::StateError("slot " + args[1] + " is empty");
        st::insertToken(c, *n, static_cast<unsigned>(number(args[2])));
      });
    } else if (cmd == "list") {
      list(dir);
    } else if (cmd == "show") {
      need(1);
      if (!st::validTokenName(args[1])) usage("bad token name " + args[1]);
      st::DirLock lock(dir);
      std::cout << st::readJson(st::tokenPath(dir, args[1])).dump(1) << "\n";
    } else if (cmd == "set") {
      need(3);
      if (args[2] == "userPin" || args[2] == "soPin") usage("use the pin command for PINs");
      editToken(dir, args[1], [&](json& t) { t[args[2]] = valueOf(args[3]); });
    } else if (cmd == "pin") {
      need(3);
      if (args[2] != "user" && args[2] != "so") usage("pin NAME user|so PIN");
      editToken(dir, args[1], [&](json& t) { t[args[2] == "so" ? "soPin" : "userPin"] = st::hashPin(args[3]); });
    } else if (cmd == "journal") {
      need(2);
      st::fromHex(args[2]);
      editToken(dir, args[1], [&](json& t) { t["journal"] = args[2]; });
    } else if (cmd == "logout") {
      need(1);
      editToken(dir, args[1], [&](json& t) { t["logoutEpoch"] = st::ju64(t, "logoutEpoch") + 1; });
    } else if (cmd == "fault") {
      need(2);
      json f{{"function", args[1]}, {"rv", number(args[2])}, {"once", true}};
      for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "always")
          f["once"] = false;
        else if (args[i].rfind("slot=", 0) == 0)
          f["slot"] = number(args[i].substr(5));
        else if (args[i].rfind("mechanism=", 0) == 0)
          f["mechanism"] = number(args[i].substr(10));
        else if (args[i] == "remove")
          f["remove"] = true;
        else if (args[i].rfind("at=", 0) == 0)
          f["nth"] = number(args[i].substr(3));
        else
          usage("unknown fault option " + args[i]);
      }
      editConfig(dir, [&](json& c) { c["faults"].push_back(f); });
    } else if (cmd == "clear-faults") {
      editConfig(dir, [&](json& c) { c["faults"] = json::array(); });
    } else if (cmd == "event") {
      need(1);
      unsigned long n = args.size() > 2 ? number(args[2]) : 1;
      editConfig(dir, [&](json& c) {
        for (unsigned long i = 0; i < n; ++i) c["events"].push_back(number(args[1]));
      });
    } else {
      usage("unknown command " + cmd);
    }
  } catch (const st::StateError& e) {
    std::cerr << "qxtoken: " << e.what() << "\n";
    return 1;
  } catch (const json::exception& e) {
    std::cerr << "qxtoken: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
